"""Tarv on a file system that loses at a power cut whatever was not made
durable (tests/powercut/): the outbound, the destination and the current
directory all on it, a clean run, the power cut, a reboot, and ordinary runs
after it; and a long run stopped at random moments, by a kill with the power
cut or by a kill alone, then ordinary runs until its list is done."""

import collections
import functools
import os
import socket
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import time
import unittest

import harness
from harness import BANNER, BIN, RUNNER, WINDOWS, TarvCase, summary

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "powercut"))
import powercut  # noqa: E402

# A small mixed list: every prefix, sizes on both sides of one FUSE write
# (128 KiB), every file's bytes its own.
ENTRIES = [
    ("^", "A.PKT", 1),
    ("#", "B.ARC", 300),
    ("", "C.TIC", 70),
    ("^", "D.PKT", 200 * 1024),
    ("", "E.ZIP", 130 * 1024),
    ("#", "F.ARC", 5),
    ("^", "G.PKT", 4096),
    ("", "H.TXT", 1),
    ("#", "I.ARC", 64 * 1024),
]

MODELS = {"ext4": (), "strict": ("strict_names",), "names": ("names_without_data",)}


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def data_of(name, size):
    seed = name.encode()
    return (seed * (size // len(seed) + 1))[:size]


@unittest.skipIf(WINDOWS, "the power-cut file system is a Linux FUSE file system")
@powercut.needs_fuse
class PowerCut(TarvCase):
    def mount(self, *options, name="fs"):
        self.fs = powercut.mount(self, self.root, *options, name=name)
        for rel in ("e/out", "d/hold", "cwd"):
            os.makedirs(self.fs.path(rel))
        self.env["TARV_DRIVE_E"] = self.fs.path("e")
        self.env["TARV_DRIVE_D"] = self.fs.path("d")
        self.flo = "E:\\OUT\\HUB.FLO"
        self.hold = "D:\\HOLD\\"
        self.lines = "".join("%sE:\\OUT\\%s\r\n" % (prefix, name) for prefix, name, _ in ENTRIES)
        for _, name, size in ENTRIES:
            powercut.write_file(self.fs.path("e/out/" + name.lower()), data_of(name, size))
        powercut.write_file(self.fs.path("e/out/hub.flo"), self.lines.encode())
        # The outbound has long been on disk when Tarv starts.
        self.fs.sync()
        self.fs.reset()

    def run_list(self):
        return self.run_tarv("-f" + self.flo, "-d" + self.hold,
                             cwd=os.path.relpath(self.fs.path("cwd"), self.root))

    def clean_run(self):
        out = ""
        for prefix, name, _ in ENTRIES:
            source = "E:\\OUT\\" + name
            out += "Processing: %s%s\n" % (prefix, source)
            out += {"^": "Source file deleted: %s\n" % source,
                    "#": "Source file truncated: %s\n" % source,
                    "": "Source file copied to: %s%s\n" % (self.hold, name)}[prefix]
        self.assertRun(self.run_list(), len(ENTRIES),
                       BANNER + "\nUsing input file: %s\n" % self.flo + out +
                       "Deleting input file: %s\n" % self.flo + summary(len(ENTRIES)))

    def after_a_clean_run(self):
        """What a run on a disk leaves, byte for byte."""
        left = {"cwd": None, "d": None, "d/hold": None, "e": None, "e/out": None}
        for prefix, name, size in ENTRIES:
            left["d/hold/" + name] = data_of(name, size)
            if prefix != "^":
                left["e/out/" + name.lower()] = b"" if prefix == "#" else data_of(name, size)
        return left

    def cut_and_reboot(self):
        self.fs.cut()
        self.fs.remount()

    def ordinary_run(self):
        # An operator waits out the flag a cut may have brought back (its
        # process is gone; it is stale after 10 minutes).
        for name in os.listdir(self.fs.path("e/out")):
            if name.lower().endswith(".bsy"):
                past = time.time() - 11 * 60
                os.utime(self.fs.path("e/out/" + name), (past, past))
        return self.run_list()

    def test_a_run_leaves_what_it_leaves_on_a_disk(self):
        self.mount()
        self.clean_run()
        self.assertEqual(self.after_a_clean_run(), self.fs.tree())
        # And the rig itself: what is durable comes back whole after a cut,
        # and a run after the reboot finds the list gone.
        self.fs.sync()
        self.cut_and_reboot()
        self.assertEqual(self.after_a_clean_run(), self.fs.tree())
        self.assertRun(self.ordinary_run(), 0, BANNER + "\nUsing input file: %s\n" % self.flo +
                       "Couldn't open input file: %s ... Aborting\n" % self.flo)
        self.assertEqual(self.after_a_clean_run(), self.fs.tree())

    def problems_after_a_cut(self):
        """The faults a power cut right after a clean run leaves, after the
        reboot and two ordinary runs, as readable lines."""
        self.clean_run()
        stats = self.fs.stats()
        self.cut_and_reboot()
        problems = []
        self.check_nothing_lost(problems, "after the cut")
        for _ in range(2):
            self.ordinary_run()
        self.check_nothing_lost(problems, "after two more runs")
        kept = (read_or_none(self.fs.path("e/out/hub.flo")) or b"").decode("latin-1")
        for prefix, name, size in ENTRIES:
            line = "%sE:\\OUT\\%s" % (prefix, name)
            copy = read_or_none(self.fs.path("d/hold/" + name))
            if line in kept.splitlines():
                problems.append("%s: line stuck in the list" % line)
            elif copy != data_of(name, size):
                state = "missing" if copy is None else "%d of %d bytes" % (len(copy), size)
                problems.append("%s: line gone, copy %s" % (line, state))
        requests = "; ".join("%s %d %s" % (r, n, p) for (r, p), n in sorted(stats.requests.items()))
        return problems, requests

    def check_nothing_lost(self, problems, when):
        for prefix, name, size in ENTRIES:
            data = data_of(name, size)
            where = [self.fs.path("e/out/" + name.lower()), self.fs.path("d/hold/" + name)]
            if not any(read_or_none(p) == data for p in where):
                problems.append("%s%s: lost %s" % (prefix, name, when))

    # A FUSE FAT file system cannot change a file's mode or owner (ENOSYS):
    # its mount decides who may read what. Tarv's own copies and its list's
    # new contents are kept there all the same.
    def test_a_file_system_whose_mount_fixes_the_modes_stops_nothing(self):
        self.mount("no_modes")
        powercut.write_file(self.fs.path("e/out/hub.flo"),
                            (self.lines + "E:\\OUT\\MISSING.PKT\r\n").encode())
        out = ""
        for prefix, name, _ in ENTRIES:
            source = "E:\\OUT\\" + name
            out += "Processing: %s%s\n" % (prefix, source)
            out += {"^": "Source file deleted: %s\n" % source,
                    "#": "Source file truncated: %s\n" % source,
                    "": "Source file copied to: %s%s\n" % (self.hold, name)}[prefix]
        out += ("Processing: E:\\OUT\\MISSING.PKT\n"
                "Couldn't open or nonexistant file: E:\\OUT\\MISSING.PKT - Skipping\n")
        self.assertRun(self.run_list(), len(ENTRIES) + 1,
                       BANNER + "\nUsing input file: %s\n" % self.flo + out +
                       "Updating input file: %s\n" % self.flo + summary(len(ENTRIES) + 1))
        left = self.after_a_clean_run()
        left["e/out/hub.flo"] = b"E:\\OUT\\MISSING.PKT\r\n"
        self.assertEqual(left, self.fs.tree())

    # syncfs() never reaches a FUSE server: only each file's own fsync
    # commits anything there, and that is what a run must do on it.
    def test_a_power_cut_after_a_clean_run_loses_nothing(self):
        for model, options in MODELS.items():
            with self.subTest(model=model):
                self.mount(*options, name="fs-" + model)
                problems, requests = self.problems_after_a_cut()
                self.fs.close()
                self.assertEqual([], problems, "requests the file system saw: " + requests)

    # A run killed after it emptied or removed sources, before it committed
    # that, leaves the next run lines that read as done: before that run
    # drops them, what they left behind (an emptied file, a removed name) is
    # on disk, so that a cut after it brings back no source whose line is
    # gone.
    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    def test_a_run_after_a_kill_commits_what_the_killed_run_destroyed(self):
        truncations = sum(1 for prefix, _, _ in ENTRIES if prefix == "#")
        for model, options in MODELS.items():
            for kill_at in range(1, truncations + 1):
                with self.subTest(model=model, kill_at=kill_at):
                    self.mount(*options, name="fs-%s-%d" % (model, kill_at))
                    killed = subprocess.run(
                        ["strace", "-f", "-qq", "-o", os.devnull, "-e",
                         "inject=ftruncate:signal=KILL:when=%d" % kill_at, BIN,
                         "-f" + self.flo, "-d" + self.hold], cwd=self.fs.path("cwd"),
                        env=dict(self.env, ASAN_OPTIONS="detect_leaks=0"),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
                    self.assertNotEqual(0, killed.returncode)
                    self.ordinary_run()
                    self.cut_and_reboot()
                    problems = []
                    self.check_nothing_lost(problems, "after the cut")
                    for _ in range(2):
                        self.ordinary_run()
                    self.check_nothing_lost(problems, "after two more runs")
                    self.assertIsNone(read_or_none(self.fs.path("e/out/hub.flo")))
                    for prefix, name, size in ENTRIES:
                        source = read_or_none(self.fs.path("e/out/" + name.lower()))
                        if prefix == "#" and source != b"":
                            problems.append("#%s: its line gone, the file %s" % (
                                name, "gone" if source is None else "whole again"))
                        if prefix == "^" and source is not None:
                            problems.append("^%s: its line gone, the file back" % name)
                    self.fs.close()
                    self.assertEqual([], problems)


    def test_a_list_whose_zeros_are_left_out_is_whole_after_a_power_cut(self):
        """The new list leaves out the zeros of a kept line and of what
        follows the Ctrl-Z, its length set for the ones it ends in: after a
        clean run and a power cut it is there, byte for byte."""
        zeros, tail = b"\0" * 200000, b"\0" * 150000
        for model, options in MODELS.items():
            with self.subTest(model=model):
                self.mount(*options, name="fs-" + model)
                powercut.write_file(self.fs.path("e/out/hub.flo"),
                                    b"MISSING\r\n^E:\\OUT\\A.PKT\r\n" + zeros + b"Z\r\n\x1a" +
                                    tail)
                self.fs.sync()
                self.fs.reset()
                result = self.run_list()
                self.assertIn("Source file deleted: E:\\OUT\\A.PKT\n", result.out)
                done = b"MISSING\r\n" + zeros + b"Z\r\n\x1a" + tail
                self.assertEqual(done, read_or_none(self.fs.path("e/out/hub.flo")))
                self.cut_and_reboot()
                self.assertEqual(done, read_or_none(self.fs.path("e/out/hub.flo")))
                self.assertEqual(data_of("A.PKT", 1), read_or_none(self.fs.path("d/hold/A.PKT")))
                # The busy flag's removal may be undone by the cut (the next
                # run takes it for stale); the new list's name is its own.
                self.assertNotIn("hub.tv$", os.listdir(self.fs.path("e/out")))
                self.fs.close()

# --- Power cuts and kills at random moments of a long run ---

Entry = collections.namedtuple("Entry", "prefix folder name size missing")

# Where the node's files lie: the outbound with the list, a directory of
# files sent from elsewhere, the destination and the current directory.
FOLDERS = ("e/out", "e/files", "d/hold", "cwd")


def target_of(name):
    """The 8.3 name a copy takes."""
    stem, dot, ext = name.partition(".")
    return stem[:8] + (dot + ext[:3] if dot else "")


def busy_list():
    """The list of a busy node, the same every time: the small list above,
    then enough entries of every prefix that a run takes a while, so that a
    moment picked at random may fall on any step of it. Sizes from nothing to
    past two FUSE writes, long names cut to 8.3, sources beside the list and
    in a directory of their own, lines that name no file and so stay for good,
    and lines marked as sent. Each line that stays, or is dropped, ends a
    batch."""
    rng = random.Random(17)
    entries = [Entry(prefix, "OUT", name, size, False) for prefix, name, size in ENTRIES]
    sizes = [0, 1, 100, 1000, 4096, 4097, 30000, 128 * 1024, 300 * 1024]
    weights = [2, 6, 10, 10, 8, 4, 6, 2, 1]
    for i in range(200):
        prefix = rng.choice(("^", "^", "#", ""))
        stem = "N%03d" % i + ("LONGNAME" if rng.random() < 0.2 else "")
        name = stem + rng.choice((".PKT", ".ARC", ".TIC", ".ZIP", ".ARCHIVE"))
        folder = "FILES" if rng.random() < (0.5 if prefix == "" else 0.2) else "OUT"
        entries.append(Entry(prefix, folder, name, rng.choices(sizes, weights)[0],
                             rng.random() < 0.05))
        if i % 70 == 35:
            # A line a mailer marked as sent: dropped without a transfer.
            entries.append(Entry("~", "OUT", "SENT%03d.PKT" % i, 0, True))
    return entries


@functools.lru_cache(maxsize=None)
def bytes_of(entry):
    """An entry's bytes: its own all through, so that a piece of the wrong
    file, or from the wrong place in it, shows."""
    return random.Random(entry.name).randbytes(entry.size)


def line_of(entry):
    return "%sE:\\%s\\%s" % (entry.prefix, entry.folder, entry.name)


def source_of(entry):
    return "e/%s/%s" % (entry.folder.lower(), entry.name.lower())


def copy_of(entry):
    return "d/hold/" + target_of(entry.name)


def state_of(data, size):
    return "missing" if data is None else "%d of %d bytes" % (len(data), size)


# Tarv's own files, none of which may outlive the runs that finish a list:
# the list's new contents, the record of a batch, the busy flag, the name a
# stale one is put aside under and the one a new one is written under (here,
# on FUSE, every run's), a copy's temporary name and their directory, the
# keep file.
TARV_FILES = re.compile(r"\.(tv\$|tvr|bsy|bsy\.\d+|bsy\.\d+\.new|csy)$|^\.tarv-.*\.tmp$|"
                        r"^tmpflo\.\$\$\$$|^\.tarv-tmp$", re.IGNORECASE)


def sketch(console):
    """A run's console in short: how far it got."""
    lines = [line for line in console.splitlines() if line.strip()]
    begun = sum(1 for line in lines if line.startswith("Processing: "))
    return "%d entries begun, last line %r" % (begun, lines[-1] if lines else "")


class Trial:
    """One run stopped at a moment its seed picks, and what came of it."""

    def __init__(self, seed):
        self.seed = seed
        self.rng = random.Random(seed)
        self.fraction = self.rng.random()
        self.open_files = self.rng.choice((None, 128))
        self.problems = []
        self.story = []

    def limit(self):
        if self.open_files is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.open_files, self.open_files))

    def failed(self, problem):
        self.problems.append(problem)

    def told(self, text):
        self.story.append(text)

    def report(self):
        return "TARV_POWERCUT_SEED=%d (moment %.3f of a clean run%s): %s\n    %s" % (
            self.seed, self.fraction,
            "" if self.open_files is None else ", at most %d open files" % self.open_files,
            "; ".join(self.problems[:12] + ["..."] * (len(self.problems) > 12)) +
            " (%d problems)" % len(self.problems), "\n    ".join(self.story))


@unittest.skipIf(WINDOWS, "the power-cut file system is a Linux FUSE file system")
@powercut.needs_fuse
class RandomMoments(TarvCase):
    """A long mixed run stopped at a random moment: killed outright with the
    power cut at once (the machine is gone), or only killed (the page cache
    kept); then ordinary runs until the list is done.

    The moments come from seeds: TARV_POWERCUT_SEED=<n> starts the trials at
    seed n (a failure names its trial's seed) and TARV_POWERCUT_TRIALS sets
    the number of trials of each kind. A seed picks a moment as a share of a
    clean run's length, measured here, so on another machine the same seed
    falls on about the same step of the run, not on the very same call."""

    TRIALS = 5
    RUNS = 3

    def setUp(self):
        super().setUp()
        self.entries = busy_list()
        self.present = [e for e in self.entries if not e.missing]
        self.stays = "".join(line_of(e) + "\r\n" for e in self.entries
                             if e.missing and e.prefix != "~").encode()
        chosen = os.environ.get("TARV_POWERCUT_SEED")
        self.base_seed = int(chosen) if chosen else random.SystemRandom().randrange(1 << 31)
        self.trials = int(os.environ.get("TARV_POWERCUT_TRIALS", self.TRIALS))
        self.mounts = 0
        self.fixture = None

    # The file system and the node's files on it.

    def mount(self, options):
        """A file system of its own holding the node's files, long on disk.
        They are written once, and every mount starts from a copy of the
        image the first one left."""
        self.mounts += 1
        name = "fs%d" % self.mounts
        fs = powercut.PowercutFs(os.path.join(self.root, name),
                                 os.path.join(self.root, name + ".image"), options)
        if self.fixture is not None:
            shutil.copyfile(self.fixture, fs.image)
        fs.mount()
        self.addCleanup(fs.close)
        self.env["TARV_DRIVE_E"] = fs.path("e")
        self.env["TARV_DRIVE_D"] = fs.path("d")
        if self.fixture is not None:
            return fs
        for rel in FOLDERS:
            os.makedirs(fs.path(rel))
        for e in self.present:
            powercut.write_file(fs.path(source_of(e)), bytes_of(e))
        lines = "".join(line_of(e) + "\r\n" for e in self.entries)
        powercut.write_file(fs.path("e/out/hub.flo"), lines.encode("latin-1"))
        fs.sync()
        fs.unmount()
        self.fixture = os.path.join(self.root, "fixture.image")
        shutil.copyfile(fs.image, self.fixture)
        fs.mount()
        return fs

    def unmount(self, fs):
        fs.close()
        for path in (fs.image, fs.errors):
            if os.path.exists(path):
                os.remove(path)

    def files(self, fs):
        """Every file of the node, by path, with its bytes; a directory in a
        folder (the one of temporary copies) as None, and its files."""
        found = {}
        for folder in FOLDERS:
            for name in os.listdir(fs.path(folder)):
                rel = folder + "/" + name
                if os.path.isdir(fs.path(rel)) and not os.path.islink(fs.path(rel)):
                    found[rel] = None
                    for inner in os.listdir(fs.path(rel)):
                        found[rel + "/" + inner] = read_or_none(fs.path(rel + "/" + inner))
                else:
                    found[rel] = read_or_none(fs.path(rel))
        return found

    # Runs.

    def start(self, fs, trial):
        """Tarv on the list, in the background; its console and its standard
        error go to files of the scratch directory. A trial may give its runs
        a low limit of open files, as a small container does: a batch then
        holds far fewer copies, so that a run commits many batches."""
        out = open(os.path.join(self.root, "console"), "w+b")
        err = open(os.path.join(self.root, "stderr"), "w+b")
        try:
            proc = subprocess.Popen(RUNNER + [BIN, "-fE:\\OUT\\HUB.FLO", "-dD:\\HOLD\\"],
                                    cwd=fs.path("cwd"), env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    start_new_session=True, preexec_fn=trial.limit)
        except BaseException:
            out.close()
            err.close()
            raise
        proc.files = (out, err)
        return proc

    def outputs(self, proc, trial, what, whole=True):
        """The run's console. Standard error holds the system's reasons for
        the failures the console reports, one each, and nothing else (of a
        run killed, not whole, what it told so far)."""
        out, err = proc.files
        for f in proc.files:
            f.seek(0)
        console = out.read().decode("latin-1")
        errors = err.read().decode("latin-1")
        out.close()
        err.close()
        reasons = harness.reasons_of(errors)
        whats = [w for w, _ in reasons if w is not None] if None not in reasons else None
        if whats is None or (whole and whats != harness.failures_of(console)):
            trial.failed("%s wrote to standard error: %r" % (what, errors[:300]))
        return console

    def kill(self, proc):
        """SIGKILL to the run's own process group, while it is still there."""
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()

    def run_to_end(self, fs, trial, what):
        proc = self.start(fs, trial)
        try:
            proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.kill(proc)
            trial.failed("%s did not end in 120 s" % what)
        console = self.outputs(proc, trial, what)
        trial.told("%s: %s" % (what, sketch(console)))
        return console

    def stop_at(self, fs, trial, delay, cut, what):
        """Kills a run after delay seconds; with cut, the power goes with it
        and the machine boots again. The kill comes first and is waited for,
        so that the run does nothing after the cut, as a machine without
        power runs nothing (a request the server is answering at the kill is
        answered before the process is gone)."""
        proc = self.start(fs, trial)
        time.sleep(delay)
        ended = proc.poll() is not None
        if not ended:
            self.kill(proc)
        console = self.outputs(proc, trial, what, whole=ended)
        how = ""
        if cut:
            by_signal = trial.rng.random() < 0.5
            if by_signal:
                fs.cut_by_signal()
            else:
                fs.cut()
            fs.remount()
            how = ", power cut (%s), reboot" % ("SIGUSR1" if by_signal else "control file")
        trial.told("%s %s after %.3f s%s: %s" % (what, "ended" if ended else "killed", delay,
                                                 how, sketch(console)))

    def age_flags(self, fs, trial):
        """A killed run's flag that names it (a Tarv run of this host, its
        process gone) holds no run. One that a kill left before its line was
        written says nobody's name: an operator waits that out (it is stale
        after 10 minutes), as with any program's."""
        own = re.compile(rb"\d+ tarv %s\n$" % re.escape(socket.gethostname().encode()))
        for folder in ("e/out", "e/files"):
            for name in os.listdir(fs.path(folder)):
                if name.lower().endswith(".bsy") and \
                        not own.match(read_or_none(fs.path(folder + "/" + name)) or b""):
                    past = time.time() - 11 * 60
                    os.utime(fs.path(folder + "/" + name), (past, past))
                    trial.told("flag %s, which says nobody's name, aged" % name)

    # What must hold.

    def check_nothing_lost(self, files, trial, when):
        """Every source's bytes are whole at the source or in its copy."""
        for e in self.present:
            data = bytes_of(e)
            if data != files.get(source_of(e)) and data != files.get(copy_of(e)):
                trial.failed("%s: lost %s" % (line_of(e), when))

    def check_lines_gone_whole(self, files, trial, when):
        """Every line that has left the list, or reads as done in it, has its
        copy whole under its name."""
        listed = (files.get("e/out/hub.flo") or b"").decode("latin-1").splitlines()
        for e in self.present:
            copy = files.get(copy_of(e))
            if line_of(e) not in listed and copy != bytes_of(e):
                trial.failed("%s: line gone %s, copy %s" %
                             (line_of(e), when, state_of(copy, e.size)))

    def check_done(self, files, trial, destroyed):
        """After the runs: only the lines that stay for good are left, every
        file in the destination is a whole copy, nothing of Tarv's is left
        behind and no source is changed but as its line asks; with destroyed,
        every source is as its line asked: gone, empty or as it was."""
        kept = files.get("e/out/hub.flo")
        if kept != (self.stays or None):
            staying = self.stays.decode("latin-1").splitlines()
            stuck = [line for line in (kept or b"").decode("latin-1").splitlines()
                     if line not in staying]
            trial.failed("list not done: %s" % (
                "%d lines stuck, the first %r" % (len(stuck), stuck[:3]) if stuck else
                "it holds %s" % state_of(kept, len(self.stays))))
        sources = {source_of(e): e for e in self.present}
        copies = {copy_of(e): e for e in self.present}
        for e in self.present:
            if copy_of(e) not in files:
                trial.failed("%s: no copy" % line_of(e))
        for rel in sorted(files):
            name = os.path.basename(rel)
            if rel in copies:
                e = copies[rel]
                if files[rel] != bytes_of(e):
                    trial.failed("%s: copy %s under its name" %
                                 (line_of(e), state_of(files[rel], e.size)))
            elif TARV_FILES.search(name):
                trial.failed("%s left behind" % rel)
            elif rel not in sources and rel != "e/out/hub.flo":
                trial.failed("%s: a file nobody made" % rel)
        for rel, e in sources.items():
            data = files.get(rel)
            # A plain source is never touched, a "#" one never removed, and
            # a source is emptied or removed whole or not at all.
            whole = bytes_of(e)
            fine = {"": (whole,), "#": (whole, b""), "^": (whole, None)}[e.prefix]
            if destroyed:
                fine = fine[-1:]
            if data not in fine:
                trial.failed("%s: source %s" % (line_of(e), "left whole" if data == whole else
                                                state_of(data, e.size)))

    def check_stopped(self, fs, trial, when):
        files = self.files(fs)
        self.check_nothing_lost(files, trial, when)
        self.check_lines_gone_whole(files, trial, when)
        trial.told("%s: %s" % (when, self.found(files)))

    def found(self, files):
        """What a stopped run left, in short, for the story of a trial."""
        listed = (files.get("e/out/hub.flo") or b"").decode("latin-1").splitlines()
        sent = sum(1 for e in self.entries if e.prefix == "~")
        marked = sum(1 for line in listed if line.startswith("~")) - sent
        copies = partial = 0
        for e in self.present:
            copy = files.get(copy_of(e))
            if copy is not None:
                copies += 1
                partial += copy != bytes_of(e)
        ours = sorted(rel for rel in files if TARV_FILES.search(os.path.basename(rel)))
        return "list %s, %d marked; %d copies, %d of them not whole; %s" % (
            "%d lines" % len(listed) if "e/out/hub.flo" in files else "gone", marked, copies,
            partial, ", ".join(ours) or "no file of Tarv's")

    def finish(self, fs, trial, destroyed):
        """Ordinary runs, as cron makes them, until the list holds only the
        lines that stay for good and nothing of Tarv's is left (at least one,
        at most RUNS); then what must hold once a list is done."""
        for n in range(1, self.RUNS + 1):
            self.age_flags(fs, trial)
            self.run_to_end(fs, trial, "run %d" % n)
            names = [name for folder in FOLDERS for name in os.listdir(fs.path(folder))]
            if read_or_none(fs.path("e/out/hub.flo")) == (self.stays or None) and \
                    not any(TARV_FILES.search(name) for name in names):
                break
        files = self.files(fs)
        self.check_nothing_lost(files, trial, "after the runs")
        self.check_done(files, trial, destroyed)
        self.unmount(fs)

    # The trials.

    def clean_trial(self, options, seed):
        """A clean run, timed: the length the random moments are shares of.
        Then the power cut after it, and the runs after the reboot."""
        trial = Trial(seed)
        trial.fraction, trial.open_files = 1.0, None
        fs = self.mount(options)
        began = time.monotonic()
        self.run_to_end(fs, trial, "clean run")
        span = time.monotonic() - began
        self.check_done(self.files(fs), trial, destroyed=True)
        fs.cut()
        fs.remount()
        trial.told("power cut, reboot")
        self.check_stopped(fs, trial, "at the reboot")
        self.finish(fs, trial, destroyed=True)
        return span, trial

    def cut_trial(self, options, seed, span):
        """A run killed at a random moment with the power; a third of the
        time the first run after the reboot, which finishes what the cut
        left, goes the same way."""
        trial = Trial(seed)
        fs = self.mount(options)
        self.stop_at(fs, trial, trial.fraction * span, True, "run")
        self.check_stopped(fs, trial, "at the reboot")
        if trial.rng.random() < 1 / 3:
            self.age_flags(fs, trial)
            self.stop_at(fs, trial, trial.rng.random() * span, True, "next run")
            self.check_stopped(fs, trial, "at the second reboot")
        # What a cut at a random moment must leave: nothing lost, no line
        # stuck, nothing partial under a name, and, once the runs after the
        # reboot are done, every destruction their lines asked for.
        self.finish(fs, trial, destroyed=True)
        return trial

    def kill_trial(self, seed, span):
        """A run killed at a random moment; the machine goes on."""
        trial = Trial(seed)
        fs = self.mount(())
        self.stop_at(fs, trial, trial.fraction * span, False, "run")
        self.check_stopped(fs, trial, "after the kill")
        self.finish(fs, trial, destroyed=True)
        return trial

    def judge(self, trials, what):
        failed = [t.report() for t in trials if t.problems]
        if failed:
            self.fail("%d of %d %s failed:\n  %s" % (len(failed), len(trials), what,
                                                      "\n  ".join(failed)))

    # A cut may bring back a truncation or a removal not yet on the disk; the
    # runs after the reboot finish it from the record, which knows its files
    # by their numbers on the volume, whatever number the volume has after
    # the reboot.
    def test_a_power_cut_at_a_random_moment_loses_nothing(self):
        for model, options in MODELS.items():
            with self.subTest(model=model):
                span, clean = self.clean_trial(options, self.base_seed)
                trials = [clean] + [self.cut_trial(options, self.base_seed + k, span)
                                    for k in range(self.trials)]
                self.judge(trials, "trials on the %s model (a clean run %.2f s)" % (model, span))

    def test_a_kill_at_a_random_moment_leaves_nothing_behind(self):
        span, clean = self.clean_trial((), self.base_seed)
        trials = [clean] + [self.kill_trial(self.base_seed + k, span)
                            for k in range(self.trials)]
        self.judge(trials, "kill trials (a clean run %.2f s)" % span)

    # A cut must not bring back what a run destroyed while the list that
    # named it is gone for good: a "#" source whole again, or a "^" source
    # outside the list's directory, to which a tosser would append new mail
    # and send the old messages again.
    def test_a_power_cut_after_a_clean_run_undoes_no_destruction(self):
        trials = []
        for model, options in MODELS.items():
            trial = Trial(self.base_seed)
            trial.fraction, trial.open_files = 1.0, None
            trial.told("model %s" % model)
            fs = self.mount(options)
            self.run_to_end(fs, trial, "clean run")
            fs.cut()
            fs.remount()
            trial.told("power cut, reboot")
            self.finish(fs, trial, destroyed=True)
            trials.append(trial)
        self.judge(trials, "clean runs cut after their end")

    # The flag of a Tarv run of this host whose process is gone holds the
    # node for no run, after a kill and after a cut that brought the flag
    # back.
    def test_a_dead_runs_own_flag_blocks_no_run(self):
        trial = Trial(self.base_seed)
        trial.open_files = None
        fs = self.mount(())
        proc = self.start(fs, trial)
        # Waits until the run has its flag (a wait, not a measure of time).
        flag = fs.path("e/out/hub.bsy")
        for _ in range(12000):
            if os.path.exists(flag) or proc.poll() is not None:
                break
            time.sleep(0.005)
        self.kill(proc)
        self.outputs(proc, trial, "run", whole=False)
        blocked = []
        if not os.path.exists(flag):
            self.skipTest("the run ended before it could be killed with its flag")
        if "Outbound busy" in self.run_to_end(fs, trial, "run after the kill"):
            blocked.append("after a kill")
        self.unmount(fs)
        fs = self.mount(())
        self.run_to_end(fs, trial, "clean run")
        fs.cut()
        fs.remount()
        if not os.path.exists(fs.path("e/out/hub.bsy")):
            self.skipTest("the cut took the flag away")
        if "Outbound busy" in self.run_to_end(fs, trial, "run after the cut"):
            blocked.append("after a cut")
        self.assertEqual([], blocked)


if __name__ == "__main__":
    unittest.main()
