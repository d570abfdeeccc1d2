"""A hostile outbound: what a less trusted user who may write the outbound
can plant there, or swap while Tarv runs, to make it read, move, append to
or block what is not hers. Each case runs Tarv as the mail user (here
"nobody") and as root, and ends with the victim's files as they were."""

import ctypes
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import time
import unittest

from harness import (BANNER, BIN, NOBODY, ROOT, RUNNER, WINDOWS, OutboundCase, posix_only,
                     started_ago, summary)

HOST = socket.gethostname()


def dead_pid():
    if WINDOWS:
        return 4000000
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def users():
    """Who runs Tarv: the mail user (nobody, where the tests run as root) and
    root, who no permission stops."""
    return ["nobody", "root"] if ROOT else ["self"]


class Hostile(OutboundCase):
    def setUp(self):
        super().setUp()
        # The victim: files of the mail user (or root) outside the outbound,
        # and a list of its own that names them.
        self.write("victim/secret", "^/etc/shadow\r\nmy password\r\n")
        self.write("victim/data/v1", b"victim one")
        self.write("victim/data/v2", b"victim two")
        self.victim_list = "^%s\r\n#%s\r\n" % (self.path("victim/data/v1"),
                                                self.path("victim/data/v2"))
        self.write("victim/hub.flo", self.victim_list)
        self.write("victim/pnt/00000001.flo", self.victim_list)

    def victim(self):
        """Every byte of the victim's files, and their modes."""
        found = {}
        for top, dirs, names in os.walk(self.path("victim")):
            for name in names:
                full = os.path.join(top, name)
                with open(full, "rb") as f:
                    found[os.path.relpath(full, self.root)] = (f.read(),
                                                               stat.S_IMODE(os.lstat(full).st_mode))
        return found

    def as_user(self, user):
        """The command prefix that runs a program as user, everything below
        the scratch directory made that user's first."""
        if user != "nobody":
            return []
        for top, dirs, names in os.walk(self.root):
            for name in dirs + names:
                os.lchown(os.path.join(top, name), NOBODY, NOBODY)
        os.chown(self.root, NOBODY, NOBODY)
        return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]

    def tarv(self, user, *args, timeout=60):
        """One run as user, without touching the files first (a racing
        process may be swapping them)."""
        proc = subprocess.run(self.prefix + RUNNER + [BIN] + list(args), cwd=self.root,
                              env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)
        out = proc.stdout.decode("latin-1")
        self.assertReasons(out, proc.stderr.decode("latin-1"))
        return out

    def racer(self, script, *args):
        """A real process of its own, as the user Tarv runs as, that runs
        script (Python) until it is stopped."""
        proc = subprocess.Popen(self.prefix + [sys.executable, "-c", script] + list(args),
                                cwd=self.root, stdin=subprocess.DEVNULL)
        self.addCleanup(self.stop, proc)
        time.sleep(0.2)
        self.assertIsNone(proc.poll(), "the racer runs")
        return proc

    def stop(self, proc):
        proc.kill()
        proc.wait()

    def head(self, flo=None):
        return BANNER + "\nUsing input file: %s\n" % (flo or self.flo)

    def empty(self, *dirs):
        """Removes whatever an earlier case left in the scratch directories."""
        for rel in dirs:
            for name in os.listdir(self.path(rel)):
                full = self.path(rel + "/" + name)
                if os.path.isdir(full) and not os.path.islink(full):
                    subprocess.run(["rm", "-r", full], check=True)
                else:
                    os.remove(full)


@posix_only("plants symbolic links, FIFOs and hard links as the host makes them")
class PlantedLinks(Hostile):
    def refused(self, flo):
        return self.head(flo) + "Couldn't open input file: %s ... Aborting\n" % flo

    def test_a_list_that_is_a_link_is_refused_and_nothing_of_its_target_shows(self):
        cases = [("a link to a private file", "secret", self.flo),
                 ("a link to another list", "hub.flo", self.flo),
                 ("a hard link to another list", "hard", self.flo),
                 ("a point directory that is a link", "pnt",
                  self.e + "\\OUT\\00C9014A.PNT\\00000001.FLO")]
        for user in users():
            for what, target, flo in cases:
                for mode in ([], ["-t"]):
                    with self.subTest(user=user, case=what, mode=mode):
                        for name in ("e/out/hub.flo", "e/out/00c9014a.pnt", "tarv.log"):
                            if os.path.lexists(self.path(name)):
                                os.remove(self.path(name))
                        if target == "hard":
                            os.link(self.path("victim/hub.flo"), self.path("e/out/hub.flo"))
                        elif target == "pnt":
                            os.symlink(self.path("victim/pnt"), self.path("e/out/00c9014a.pnt"))
                        else:
                            os.symlink(self.path("victim/" + target), self.path("e/out/hub.flo"))
                        before = self.victim()
                        self.prefix = self.as_user(user)
                        out = self.tarv(user, *mode, "-f" + flo, "-d" + self.hold, "-l")
                        self.assertEqual(self.refused(flo), out)
                        self.assertEqual(before, self.victim())
                        self.assertEqual([], os.listdir(self.path("d/hold")))
                        self.assertEqual(
                            b"\r\n\r\n_ STAMP Tarv Begin 1.0 10-27-95"
                            b"\r\n_ STAMP Tarv Input file: " + flo.encode() +
                            b"\r\n_ STAMP Tarv Couldn't open input file: " + flo.encode() +
                            b"\r\n_ STAMP Tarv End", self.log("tarv.log"))

    def test_links_above_the_lists_own_directory_are_the_operators_and_are_followed(self):
        # The drive's own directory, and directories above the list's own,
        # may be links the operator made (an outbound moved to another
        # disk): the rule is about the list and the directory that holds it.
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/hub.flo", "^%s\\OUT\\A.PKT\r\n" % self.e)
        os.symlink(self.path("e/out"), self.path("outlink"))
        os.symlink(self.path("e"), self.path("elink"))
        for drive, flo in (("outlink", "O:\\HUB.FLO"), ("elink", "O:\\OUT\\HUB.FLO")):
            with self.subTest(drive=drive):
                self.write("e/out/a.pkt", b"a")
                self.write("e/out/hub.flo", "^%s\\OUT\\A.PKT\r\n" % self.e)
                self.env["TARV_DRIVE_O"] = self.path(drive)
                result = self.run_tarv("-f" + flo, "-d" + self.hold)
                self.assertRun(result, 1, self.head(flo) + "Processing: ^%s\\OUT\\A.PKT\n" % self.e +
                               "Source file deleted: %s\\OUT\\A.PKT\n" % self.e +
                               "Deleting input file: %s\n" % flo + summary(1))
                os.remove(self.path("d/hold/A.PKT"))

    def test_a_log_that_is_a_link_a_second_name_or_no_file_is_not_written(self):
        self.write("e/out/hub.flo", "%s\\OUT\\NONE.PKT\r\n" % self.e)
        self.write("victim/.profile", b"echo hello\n")
        cases = [("a link to a victim's file", lambda p: os.symlink(self.path("victim/.profile"), p)),
                 ("a dangling link", lambda p: os.symlink(self.path("victim/new"), p)),
                 ("a second name of a victim's file", lambda p: os.link(self.path("victim/.profile"),
                                                                        p)),
                 ("a FIFO, which would wait for a reader", os.mkfifo)]
        for user in users():
            for what, plant in cases:
                with self.subTest(user=user, case=what):
                    if os.path.lexists(self.path("tarv.log")):
                        os.remove(self.path("tarv.log"))
                    plant(self.path("tarv.log"))
                    before = self.victim()
                    self.prefix = self.as_user(user)
                    out = self.tarv(user, "-f" + self.flo, "-d" + self.hold, "-l", timeout=20)
                    self.assertEqual(BANNER + "Could not open logfile: tarv.log ... Logging disabled\n"
                                     "\nUsing input file: %s\n" % self.flo +
                                     "Processing: %s\\OUT\\NONE.PKT\n" % self.e +
                                     "Couldn't open or nonexistant file: %s\\OUT\\NONE.PKT - "
                                     "Skipping\n" % self.e +
                                     "Updating input file: %s\n" % self.flo + summary(1), out)
                    self.assertEqual(before, self.victim())
                    self.assertFalse(os.path.lexists(self.path("victim/new")))

    def test_a_new_log_is_readable_by_its_group_at_most_and_an_old_one_keeps_its_mode(self):
        self.write("e/out/hub.flo", "%s\\OUT\\NONE.PKT\r\n" % self.e)
        for umask, want in ((0o022, 0o640), (0o002, 0o640), (0o077, 0o600)):
            with self.subTest(umask=oct(umask)):
                if self.exists("tarv.log"):
                    os.remove(self.path("tarv.log"))
                self.run_tarv("-f" + self.flo, "-d" + self.hold, "-l", umask=umask)
                self.assertEqual(want, stat.S_IMODE(os.stat(self.path("tarv.log")).st_mode))
        for mode in (0o600, 0o644, 0o660):
            with self.subTest(existing=oct(mode)):
                os.chmod(self.path("tarv.log"), mode)
                self.run_tarv("-f" + self.flo, "-d" + self.hold, "-l")
                self.assertEqual(mode, stat.S_IMODE(os.stat(self.path("tarv.log")).st_mode))


def renameat2_exchange():
    libc = ctypes.CDLL(None, use_errno=True)
    exchange = 2  # RENAME_EXCHANGE
    def swap(a, b):
        if libc.renameat2(-100, a.encode(), -100, b.encode(), exchange) != 0:
            raise OSError(ctypes.get_errno(), "renameat2")
    return swap


# The racers: each swaps one name between a harmless file of the attacker's
# and a link to the victim's, as fast as it can, until it is killed.
SWAP_FILE = """
import os, sys
name, target, real = sys.argv[1:4]
data = open(real, "rb").read()
while True:
    try:
        os.symlink(target, name + ".l")
        os.replace(name + ".l", name)
        with open(name + ".r", "wb") as f:
            f.write(data)
        os.replace(name + ".r", name)
    except OSError:
        pass
"""

SWAP_DIR = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = [p.encode() for p in sys.argv[1:3]]
while True:
    libc.renameat2(-100, a, -100, b, 2)
"""


@posix_only("races real processes with the host's own calls")
class Races(Hostile):
    RUNS = 120

    def test_a_list_swapped_with_a_link_to_another_list_never_reaches_it(self):
        self.write("mine.flo", "%s\\OUT\\NONE.PKT\r\n" % self.e)
        for user in users():
            with self.subTest(user=user):
                before = self.victim()
                self.prefix = self.as_user(user)
                racer = self.racer(SWAP_FILE, self.path("e/out/hub.flo"),
                                   self.path("victim/hub.flo"), self.path("mine.flo"))
                seen = set()
                for _ in range(self.RUNS):
                    out = self.tarv(user, "-f" + self.flo, "-d" + self.hold)
                    self.assertNotIn(self.path("victim"), out)
                    # A list replaced again and again as the run takes it is
                    # another program's: given up on, in use.
                    seen.add("refused" if "Couldn't open input file" in out or
                             "Input file in use" in out else
                             "worked" if "Updating input file" in out else out)
                self.stop(racer)
                self.assertEqual(before, self.victim())
                self.assertEqual([], os.listdir(self.path("d/hold")))
                self.assertLessEqual(seen, {"refused", "worked"})

    def test_a_log_swapped_with_a_link_to_a_victims_file_never_grows_it(self):
        self.write("e/out/hub.flo", "%s\\OUT\\NONE.PKT\r\n" % self.e)
        self.write("victim/.profile", b"echo hello\n")
        self.write("mine.log", b"")
        for user in users():
            with self.subTest(user=user):
                before = self.victim()
                self.prefix = self.as_user(user)
                racer = self.racer(SWAP_FILE, self.path("tarv.log"),
                                   self.path("victim/.profile"), self.path("mine.log"))
                for _ in range(self.RUNS):
                    self.tarv(user, "-f" + self.flo, "-d" + self.hold, "-l")
                self.stop(racer)
                self.assertEqual(before, self.victim())

    def test_a_source_directory_swapped_with_a_link_destroys_only_what_it_copied(self):
        # Each "^" line names a file of the attacker's own in her directory
        # mdir, which she exchanges, as fast as she can, with a link to the
        # victim's directory of files under the same names. A source's
        # directory is held wherever its path leads as the source is opened
        # (a link too: the line could name the victim's directory as well),
        # and the source is destroyed only in that very directory: whatever
        # file goes, its bytes are in the hold, and no file goes whose bytes
        # are not.
        count = 200
        self.mkdir("victim/many")
        lines = "".join("^%s\\OUT\\MDIR\\V%d\r\n" % (self.e, i) for i in range(count))
        for user in users():
            with self.subTest(user=user):
                self.empty("d/hold")
                # The names as they were before the last race swapped them.
                for name in ("e/out/mdir", "e/out/swap"):
                    if os.path.islink(self.path(name)):
                        os.remove(self.path(name))
                    else:
                        shutil.rmtree(self.path(name), ignore_errors=True)
                self.mkdir("e/out/mdir")
                os.symlink(self.path("victim/many"), self.path("e/out/swap"))
                for i in range(count):
                    self.write("victim/many/v%d" % i, b"victim %d" % i)
                    self.write("e/out/mdir/v%d" % i, b"mine %d" % i)
                self.write("e/out/hub.flo", lines)
                self.prefix = self.as_user(user)
                racer = self.racer(SWAP_DIR, self.path("e/out/mdir"), self.path("e/out/swap"))
                for _ in range(3):
                    self.tarv(user, "-f" + self.flo, "-d" + self.hold)
                self.stop(racer)
                # The racer may have left either name as either directory.
                dirs = [os.path.realpath(self.path(n)) for n in ("e/out/mdir", "e/out/swap")]
                mine = [d for d in dirs if not d.endswith("/victim/many")][0]
                for i in range(count):
                    held = self.path("d/hold/V%d" % i)
                    copy = open(held, "rb").read() if os.path.exists(held) else None
                    for where, data in ((self.path("victim/many"), b"victim %d" % i),
                                        (mine, b"mine %d" % i)):
                        if not os.path.exists(os.path.join(where, "v%d" % i)):
                            self.assertEqual(data, copy, "v%d went from %s" % (i, where))
                for name in os.listdir(self.path("d/hold")):
                    self.assertRegex(self.read("d/hold/" + name), rb"^(mine|victim) \d+$", name)

    def test_a_destination_swapped_with_a_link_never_gets_a_copy_in_the_victims_directory(self):
        # The destination D:\SUB is the attacker's to rename: she exchanges
        # it, as fast as she can, with a link to the victim's directory.
        # Every copy lands in the directory held when the run began.
        count = 20
        for i in range(count):
            self.write("e/out/m%d" % i, b"mine %d" % i)
        os.symlink(self.path("victim/data"), self.path("d/swap"))
        lines = "".join("%s\\OUT\\M%d\r\n" % (self.e, i) for i in range(count))
        for user in users():
            with self.subTest(user=user):
                self.mkdir("d/sub")
                before = self.victim()
                self.prefix = self.as_user(user)
                racer = self.racer(SWAP_DIR, self.path("d/sub"), self.path("d/swap"))
                for _ in range(self.RUNS // 4):
                    self.write("e/out/hub.flo", lines)
                    self.tarv(user, "-f" + self.flo, "-d" + self.d + "\\SUB")
                self.stop(racer)
                self.assertEqual(before, self.victim())
                real = "d/sub" if not os.path.islink(self.path("d/sub")) else "d/swap"
                self.assertLessEqual(set(os.listdir(self.path(real))),
                                     {"M%d" % i for i in range(count)})
                if real == "d/swap":
                    renameat2_exchange()(self.path("d/sub"), self.path("d/swap"))
                subprocess.run(["rm", "-r", self.path("d/sub")], check=True)

    def test_a_point_directory_swapped_with_a_link_never_reaches_the_victims_list(self):
        self.mkdir("e/out/00c9014a.pnt")
        self.write("e/out/00c9014a.pnt/00000001.flo", "%s\\OUT\\NONE.PKT\r\n" % self.e)
        os.symlink(self.path("victim/pnt"), self.path("e/out/swap"))
        renameat2_exchange()(self.path("e/out/00c9014a.pnt"), self.path("e/out/swap"))
        renameat2_exchange()(self.path("e/out/00c9014a.pnt"), self.path("e/out/swap"))
        flo = self.e + "\\OUT\\00C9014A.PNT\\00000001.FLO"
        for user in users():
            with self.subTest(user=user):
                before = self.victim()
                self.prefix = self.as_user(user)
                racer = self.racer(SWAP_DIR, self.path("e/out/00c9014a.pnt"),
                                   self.path("e/out/swap"))
                for _ in range(self.RUNS):
                    out = self.tarv(user, "-f" + flo, "-d" + self.hold)
                    self.assertNotIn(self.path("victim"), out)
                self.stop(racer)
                self.assertEqual(before, self.victim())
                self.assertEqual([], os.listdir(self.path("d/hold")))


class BusyFlags(Hostile):
    def setUp(self):
        super().setUp()
        self.write("e/out/a.pkt", b"a")
        self.data = ("^%s\\OUT\\A.PKT\r\n" % self.e).encode()

    def flag(self, name, text, hours_ago=0.0):
        self.write("e/out/" + name, text)
        when = time.time() - hours_ago * 3600
        os.utime(self.path("e/out/" + name), (when, when))

    def moved(self):
        return self.head() + "Processing: ^%s\\OUT\\A.PKT\n" % self.e + \
            "Source file deleted: %s\\OUT\\A.PKT\n" % self.e + \
            "Deleting input file: %s\n" % self.flo + summary(1)

    def busy(self, ext="BSY"):
        return self.head() + "Outbound busy: %s ... Aborting\n" % (self.flo[:-3] + ext)

    def run_case(self, expected, env=None):
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/hub.flo", self.data)
        saved = dict(self.env)
        self.env.update(env or {})
        try:
            result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
        finally:
            self.env = saved
        self.assertRun(result, 1 if expected == self.moved() else 0, expected)
        if expected == self.moved():
            self.assertEqual({"d/hold/A.PKT": b"a"}, self.files_but_victim())

    def files_but_victim(self):
        return {k: v for k, v in self.files().items() if not k.startswith("victim/")}

    def test_a_flag_goes_stale_by_its_age_whatever_its_process(self):
        own = "%d tarv %s\n" % (dead_pid(), HOST)
        # The process that never ends is process 1, started at boot; a flag
        # it holds is dated after that, as no process holds a flag written
        # before it started (on a host booted less than an hour ago, the
        # flags held are younger than asked).
        since_boot = 24 if WINDOWS else (started_ago(1) - 120) / 3600
        held = lambda hours: min(hours, since_boot)
        cases = [
            # A flag that names a process that never ends, untouched for longer
            # than the limit (12 hours unless set), is stale.
            ("hub.bsy", " 1\n", 13, {}, self.moved()),
            ("hub.bsy", "%d\n" % os.getpid(), 13, {}, self.moved()),
            ("hub.bsy", " 1\n", held(11), {}, self.busy()),
            ("hub.bsy", " 1\n", 2, {"TARV_FLAG_MAX_AGE": "3600"}, self.moved()),
            ("hub.bsy", " 1\n", held(0.5), {"TARV_FLAG_MAX_AGE": "3600"}, self.busy()),
            # A limit that is no whole number of seconds, or shorter than a
            # live holder's touch, is not taken.
            ("hub.bsy", " 1\n", held(2), {"TARV_FLAG_MAX_AGE": "1h"}, self.busy()),
            ("hub.bsy", " 1\n", 0.01, {"TARV_FLAG_MAX_AGE": "30"}, self.busy()),
            # A mailer's call flag goes stale by the same rules, and goes.
            ("hub.csy", " 1\n", 13, {}, self.moved()),
            ("hub.csy", "%d\n" % dead_pid(), 0.2, {}, self.moved()),
            ("hub.csy", "%d\n" % dead_pid(), 0.1, {}, self.busy("CSY")),
            # A Tarv run's flag of this host is stale as soon as its process
            # is gone; one of another host, or of a live process, is not.
            ("hub.bsy", own, 0, {}, self.moved()),
            ("hub.bsy", "%d tarv %s\n" % (dead_pid(), "elsewhere"), 0, {}, self.busy()),
            ("hub.bsy", "%d tarv %s\n" % (os.getpid(), HOST), 0, {}, self.busy()),
            ("hub.bsy", own.rstrip("\n") + " x\n", 0, {}, self.busy()),
        ]
        for name, text, hours, env, expected in cases:
            if WINDOWS and (text.strip() in ("1", str(os.getpid())) or " tarv " in text):
                continue  # a Windows process cannot see this one, nor this host's name
            with self.subTest(flag=name, text=text, hours=hours, env=env):
                self.empty("e/out", "d/hold")
                self.flag(name, text, hours)
                self.run_case(expected, env)

    @posix_only("plants symbolic links and FIFOs")
    def test_a_flag_that_is_not_a_file_says_so_and_is_replaced_leaving_nothing(self):
        not_file = self.head() + "Busy flag is not a file: %s\n" % (self.flo[:-3] + "BSY") + \
            "Couldn't create busy flag: %s ... Aborting\n" % (self.flo[:-3] + "BSY")
        not_call = self.head() + "Busy flag is not a file: %s\n" % (self.flo[:-3] + "CSY") + \
            self.busy("CSY")[len(self.head()):]

        def link(target):
            return lambda p: os.symlink(target, p)

        def full_dir(p):
            os.mkdir(p)
            with open(os.path.join(p, "inside"), "wb") as f:
                f.write(b"kept")
        cases = [("a dangling link", "hub.bsy", link(self.path("victim/nowhere")), 0, not_file,
                  False),
                 ("a link to a victim's file", "hub.bsy", link(self.path("victim/secret")), 0,
                  not_file, False),
                 ("a directory", "hub.bsy", os.mkdir, 0, not_file, False),
                 ("a directory as the call flag", "hub.csy", os.mkdir, 0, not_call, False),
                 ("an old dangling link", "hub.bsy", link(self.path("victim/nowhere")), 0.2,
                  self.moved(), True),
                 ("an old link to a victim's file", "hub.bsy", link(self.path("victim/secret")),
                  0.2, self.moved(), True),
                 ("an old FIFO", "hub.bsy", os.mkfifo, 0.2, self.moved(), True),
                 ("an old empty directory", "hub.bsy", os.mkdir, 0.2, self.moved(), True),
                 ("an old directory that holds a file", "hub.bsy", full_dir, 0.2, not_file,
                  False)]
        for user in users():
            for what, name, plant, hours, expected, gone in cases:
                with self.subTest(user=user, case=what):
                    self.empty("e/out", "d/hold")
                    self.write("e/out/a.pkt", b"a")
                    self.write("e/out/hub.flo", self.data)
                    plant(self.path("e/out/" + name))
                    when = time.time() - hours * 3600
                    os.utime(self.path("e/out/" + name), (when, when), follow_symlinks=False)
                    before = self.victim()
                    self.prefix = self.as_user(user)
                    out = self.tarv(user, "-f" + self.flo, "-d" + self.hold)
                    self.assertEqual(expected, out)
                    self.assertEqual(before, self.victim())
                    left = sorted(os.listdir(self.path("e/out")))
                    if gone:
                        self.assertEqual([], left)
                        self.assertEqual(["A.PKT"], os.listdir(self.path("d/hold")))
                    else:
                        # Nothing moved aside, nothing else touched.
                        self.assertEqual(sorted(["a.pkt", "hub.flo", name]), left)
                        path = self.path("e/out/" + name)
                        if os.path.isdir(path) and not os.path.islink(path):
                            self.assertIn(os.listdir(path), ([], ["inside"]))

    def test_names_a_dead_run_left_aside_are_swept_and_a_live_flag_put_back(self):
        gone, live = dead_pid(), os.getpid()
        stale = "%d\n" % dead_pid()
        cases = [
            # A stale flag a run moved aside and could not remove, or was
            # killed before removing: it goes.
            ({"hub.bsy.%d" % gone: (stale, 1)}, self.moved(), {}),
            ({"HUB.BSY.%d" % gone: (stale, 1), "hub.csy.%d" % gone: (stale, 1)}, self.moved(), {}),
            # A run still at it keeps its own; so do names of other lists.
            ({"hub.bsy.%d" % live: (stale, 1), "hubx.bsy.%d" % gone: (stale, 1),
              "hub.bsy.x%d" % gone: (stale, 1)}, self.moved(),
             {"e/out/hub.bsy.%d" % live: stale.encode(), "e/out/hubx.bsy.%d" % gone:
              stale.encode(), "e/out/hub.bsy.x%d" % gone: stale.encode()}),
            # A live flag that a killed run had moved aside is put back, and
            # holds the node again.
            ({"hub.bsy.%d" % gone: ("%d\n" % live, 0)}, self.busy(),
             {"e/out/hub.bsy": ("%d\n" % live).encode()}),
        ]
        if WINDOWS:
            cases = cases[:2]
        # A flag a run was making when it died, under "<flag>.<pid>.new": it
        # never held the node, empty, half written or whole, and goes, even
        # where it reads as a live flag, or where its process id now names a
        # process started after it was written; one whose maker is at it
        # stays, and so do names of other forms.
        own = "%d tarv %s\n" % (gone, HOST)
        later = None if WINDOWS else subprocess.Popen(["sleep", "60"])
        if later:
            self.addCleanup(later.wait)
            self.addCleanup(later.kill)
        cases += [
            ({"hub.bsy.%d.new" % gone: ("", 0)}, self.moved(), {}),
            ({"hub.bsy.%d.new" % gone: (own[:3], 0), "HUB.BSY.%d.NEW" % gone: (own, 0),
              "hub.csy.%d.new" % gone: ("", 0)}, self.moved(), {}),
            ({"hub.bsy.%d.new" % gone: ("%d\n" % live, 0)}, self.moved(), {}),
            ({"hub.bsy.%d.new" % live: ("", 0), "hub.bsy.%d.old" % gone: ("", 0),
              "hub.bsy.%d.new.x" % gone: ("", 0)}, self.moved(),
             {"e/out/hub.bsy.%d.new" % live: b"", "e/out/hub.bsy.%d.old" % gone: b"",
              "e/out/hub.bsy.%d.new.x" % gone: b""}),
            ({"hub.bsy.%d.new" % (later.pid if later else 0): (own, 1)}, self.moved(), {}),
        ][:2 if WINDOWS else 5]
        for planted, expected, stays in cases:
            with self.subTest(planted=sorted(planted)):
                self.empty("e/out", "d/hold")
                self.write("e/out/a.pkt", b"a")
                self.write("e/out/hub.flo", self.data)
                for name, (text, hours) in planted.items():
                    self.flag(name, text, hours)
                result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
                self.assertRun(result, 1 if expected == self.moved() else 0, expected)
                left = {k: v for k, v in self.files_but_victim().items()
                        if k.startswith("e/out/") and k not in ("e/out/a.pkt", "e/out/hub.flo")}
                self.assertEqual(stays, left)

    @posix_only("kills a real run between its calls with strace")
    @unittest.skipIf(subprocess.run(["which", "strace"], capture_output=True).returncode != 0,
                     "needs strace")
    def test_a_run_killed_as_it_moves_a_stale_flag_aside_or_failing_to_remove_it_leaves_it_to_the_next(self):
        for how in ("killed", "removal fails"):
            with self.subTest(how=how):
                self.empty("e/out", "d/hold")
                self.write("e/out/a.pkt", b"a")
                self.write("e/out/hub.flo", self.data)
                self.flag("hub.bsy", "%d\n" % dead_pid(), 1)
                if how == "killed":
                    # The move aside is done, then the run waits there and dies.
                    inject = ["-e", "trace=rename,renameat,renameat2", "-e",
                              "inject=rename,renameat,renameat2:delay_exit=30000000:when=1"]
                else:
                    inject = ["-e", "trace=unlink,unlinkat", "-e",
                              "inject=unlink,unlinkat:error=EACCES:when=1"]
                command = ["strace", "-qq", "-f", "-o", "/dev/null"] + inject + \
                    [BIN, "-f" + self.flo, "-d" + self.hold]
                proc = subprocess.Popen(command, cwd=self.root, env=dict(
                    self.env, ASAN_OPTIONS="detect_leaks=0"), stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, start_new_session=True)
                if how == "killed":
                    deadline = time.monotonic() + 30
                    aside = []
                    while not aside and time.monotonic() < deadline:
                        aside = [n for n in os.listdir(self.path("e/out"))
                                 if re.match(r"hub\.bsy\.\d+$", n)]
                        time.sleep(0.01)
                    self.assertEqual(1, len(aside))
                    pid = int(aside[0].split(".")[-1])
                    os.kill(pid, 9)
                    # strace would keep the dead run until its delay is out:
                    # it goes now, and the run is gone once reaped (until
                    # then the flag moved aside is a live one's).
                    os.killpg(proc.pid, 9)
                    until = time.monotonic() + 30
                    while os.path.exists("/proc/%d" % pid) and time.monotonic() < until:
                        time.sleep(0.01)
                proc.communicate(timeout=60)
                asides = [n for n in os.listdir(self.path("e/out")) if n.startswith("hub.bsy.")]
                self.assertEqual(1, len(asides), os.listdir(self.path("e/out")))
                for name in os.listdir(self.path("d/hold")):
                    os.remove(self.path("d/hold/" + name))
                # The next run sweeps it away.
                self.write("e/out/a.pkt", b"a")
                self.write("e/out/hub.flo", self.data)
                result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
                self.assertRun(result, 1, self.moved())
                self.assertEqual({"d/hold/A.PKT": b"a"}, self.files_but_victim())


class ListContent(Hostile):
    def test_control_bytes_show_as_question_marks_and_the_list_keeps_its_bytes(self):
        # A forged report, the clearing of a line, a window title and the
        # clipboard (OSC 52): none of it may reach a terminal.
        forged = ("%s\\OUT\\X\x1b[2K\x1b[1GSource file deleted: /etc/passwd\x1b]0;owned\x07"
                  "\x1b]52;c;ZWNobyBoaQ==\x07\x7f\x01\x1f" % self.e)
        shown = ("%s\\OUT\\X?[2K?[1GSource file deleted: /etc/passwd?]0;owned??]52;c;ZWNobyBoaQ"
                 "==????" % self.e)
        # Without such bytes, nothing changes: a TAB, high bytes and "%".
        plain = "%s\\OUT\\Y\tZ \xe9\xff %%s.PKT" % self.e
        # A NUL would cut the text short, so that an existing file's line
        # read as a missing one: it is shown, as every byte after it.
        self.write("e/out/a.pkt", b"a")
        nul = "^%s\\OUT\\A.PKT\x00 and more" % self.e
        nul_shown = "^%s\\OUT\\A.PKT? and more" % self.e
        data = (forged + "\r\n" + plain + "\r\n" + nul + "\r\n").encode("latin-1")
        self.write("e/out/hub.flo", data)
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold, "-l")
        self.assertRun(result, 3, self.head() +
                       "Processing: %s\n" % shown +
                       "Couldn't open or nonexistant file: %s - Skipping\n" % shown +
                       "Processing: %s\n" % plain +
                       "Couldn't open or nonexistant file: %s - Skipping\n" % plain +
                       "Processing: %s\n" % nul_shown +
                       "Couldn't open or nonexistant file: %s - Skipping\n" % nul_shown[1:] +
                       "Updating input file: %s\n" % self.flo + summary(3))
        self.assertEqual(b"a", self.read("e/out/a.pkt"))
        self.assertEqual(data, self.read("e/out/hub.flo"))
        log = self.log("tarv.log").decode("latin-1")
        self.assertIn("\r\n_ STAMP Tarv Processing: %s\r\n" % shown, log)
        self.assertIn("\r\n_ STAMP Tarv Couldn't open or nonexistant file: %s - Skipped\r\n" % shown,
                      log)
        self.assertIn("\r\n_ STAMP Tarv Processing: %s\r\n" % plain, log)
        self.assertFalse(re.search("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]", log), log)

    def test_paths_below_a_file_are_skipped_and_kept_whole(self):
        # Each line a distinct path of 4,000 bytes below a regular file, as a
        # list that made the directory cache grow without bound had them (the
        # benchmark measures the memory).
        self.write("e/out/file", b"not a directory")
        lines = ["%s\\OUT\\FILE\\%d%s" % (self.e, i, "\\A" * 1990) for i in range(100)]
        data = "".join(l + "\r\n" for l in lines).encode()
        self.write("e/out/hub.flo", data)
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
        self.assertRun(result, 100, self.head() + "".join(
            "Processing: %s\nCouldn't open or nonexistant file: %s - Skipping\n" % (l, l)
            for l in lines) + "Updating input file: %s\n" % self.flo + summary(100))
        self.assertEqual(data, self.read("e/out/hub.flo"))


if __name__ == "__main__":
    unittest.main()
