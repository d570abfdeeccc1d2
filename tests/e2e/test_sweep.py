"""A fault at every system call of one small mixed run, then ordinary runs.

The fault is strace's: the run killed at that call, or that one call failing
with EIO, or that call failing with EIO from there on. After every state
nothing is lost and no failure was reported as success; after the ordinary
runs the list is finished, no source is left behind that it no longer names,
nothing of Tarv's is left in the outbound, the destination or the current
directory, and only the copies of one commit were sent twice.

strace counts the calls of each thread and of each system call apart: its
"when=N" is the N-th call of that name in a thread, not the N-th call of the
run. So the states are taken from a clean run's trace, one for each call as
(its name, its number among its thread's calls of that name). The commit
thread's calls are each the first of their name in their thread; where the
main thread made a call of that name before, the fault lands there instead.
For a kill that leaves the same files: a kill keeps the page cache, and those
threads only sync.

A fault a sweep once found has a test method of its own, at the very state
that showed it. A busy flag that names a Tarv run of this host whose process
is gone never stops the next run; one that does not say whose it is (the
faulted run could not write its line, nor remove it) stops it for ten
minutes, as it would stop any program: the sweeps age such a flag to go on,
and count it.
"""

import concurrent.futures
import os
import re
import shutil
import socket
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import BANNER, TarvCase, posix_only, summary

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "powercut"))
import powercut  # noqa: E402

STRACE = shutil.which("strace")

# "^", "#", "@" and plain lines, a missing file, sizes 0, 1, 5000 and 70000
# (on both sides of the 64 KiB from which a copy's write-back is begun), two
# sources cut to one 8.3 name (the second line stays for good; or the first,
# where a fault lets the second take the name first) and one source named
# twice.
# (prefix, path after E:\OUT\, file in e/out, name in d/hold, its bytes)
MIX = [
    ("^", "A.PKT", "a.pkt", "A.PKT", bytes(range(256)) * 19 + b"a" * 136),
    ("#", "B.PKT", "b.pkt", "B.PKT", b"b-70000-" * 8750),
    ("", "C.TXT", "c.txt", "C.TXT", b"c"),
    ("^", "GONE.PKT", None, "GONE.PKT", None),
    ("^", "ZERO.PKT", "zero.pkt", "ZERO.PKT", b""),
    ("#", "NEWSLETTER1.ARC", "newsletter1.arc", "NEWSLETT.ARC", b"n1" * 2500),
    ("^", "NEWSLETTER2.ARC", "newsletter2.arc", "NEWSLETT.ARC", b"2"),
    ("", "D.ZIP", "d.zip", "D.ZIP", b"d-70000-" * 8750),
    ("^", "E.PKT", "e.pkt", "E.PKT", b"e"),
    ("@", "C.TXT", "c.txt", "C.TXT", b"c"),
]
LINES = ["%sE:\\OUT\\%s" % (prefix, path) for prefix, path, _, _, _ in MIX]
LIST = "".join(line + "\r\n" for line in LINES).encode()
SOURCES = {name: data for _, _, name, _, data in MIX if name}
GONE = 3
RIVALS = (5, 6)
FLO = "E:\\OUT\\HUB.FLO"
HOLD = "D:\\HOLD\\"
# The one failure of a clean run, and its reason.
CLEAN_ERR = b"tarv: E:\\OUT\\GONE.PKT: No such file or directory\n"
CLEAN_OUT = (BANNER + "\nUsing input file: %s\n" % FLO + "".join(
    "Processing: %s\n" % line + report for line, report in zip(LINES, [
        "Source file deleted: E:\\OUT\\A.PKT\n",
        "Source file truncated: E:\\OUT\\B.PKT\n",
        "Source file copied to: D:\\HOLD\\C.TXT\n",
        "Couldn't open or nonexistant file: E:\\OUT\\GONE.PKT - Skipping\n",
        "Source file deleted: E:\\OUT\\ZERO.PKT\n",
        "Source file truncated: E:\\OUT\\NEWSLETTER1.ARC\n",
        "Destination file exists: D:\\HOLD\\NEWSLETT.ARC - Skipping\n",
        "Source file copied to: D:\\HOLD\\D.ZIP\n",
        "Source file deleted: E:\\OUT\\E.PKT\n",
        "Source file copied to: D:\\HOLD\\C.TXT\n"])) +
    "Updating input file: %s\n" % FLO + summary(10))

DONE = re.compile(r"^Source file (copied to|deleted|truncated): (.*)$")
ORDINARY_RUNS = 3
# A run waits at most 20 seconds for a lock; one still going after this hangs.
RUN_SECONDS = 30
# A faulted run that makes this many times the calls of a clean run spins.
SPIN_FACTOR = 10
# A failed exit of the commit thread is retried by the C library for ever.
NOT_FAILED_FROM_ON = {"exit"}


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
        return None


def parse_trace(text):
    """The calls of a trace in the order they began: (thread, name, text),
    a call that another thread's call interrupted put back together."""
    calls, begun = [], {}
    for line in text.splitlines():
        m = re.match(r"(\d+) +(.*)$", line)
        if not m:
            continue
        tid, rest = m.groups()
        resumed = re.match(r"<\.\.\. \w+ resumed>(.*)$", rest)
        if resumed:
            if tid in begun:
                at = begun.pop(tid)
                calls[at] = (tid, calls[at][1], calls[at][2] + resumed.group(1))
            continue
        m = re.match(r"(\w+)\(", rest)
        if not m:
            continue  # a signal or an exit
        if rest.endswith(" <unfinished ...>"):
            begun[tid] = len(calls)
            rest = rest[:-len(" <unfinished ...>")]
        calls.append((tid, m.group(1), rest))
    return calls


def specs_of(calls, start=0):
    """For each call from start on, as strace's injection counts it: its name
    and its number among its thread's calls of that name; each spelling once,
    in the run's order."""
    seen, counts, specs = set(), {}, []
    for i, (tid, name, _) in enumerate(calls):
        counts[(tid, name)] = counts.get((tid, name), 0) + 1
        spec = (name, counts[(tid, name)])
        if i >= start and spec not in seen:
            seen.add(spec)
            specs.append(spec)
    return specs


def spec_at(calls, index):
    tid, name, _ = calls[index]
    return name, sum(1 for t, n, _ in calls[:index + 1] if (t, n) == (tid, name))


def sanitized():
    """A sanitizer build: its runtime makes a few hundred calls of its own
    before the program starts."""
    with open(harness.BIN, "rb") as f:
        return b"__asan_init" in f.read()


class State:
    """One starting point: a scratch outbound, destination and current
    directory; a run with a fault injected, then ordinary runs."""

    def __init__(self, root, spec, fault, spin_bytes=None):
        self.root = root
        self.spec = spec
        self.fault = fault  # "kill", "eio" (that call once), "eio+" (from it on)
        self.spin_bytes = spin_bytes
        self.problems = []  # (kind, text)
        self.consoles = []  # (run, console text)
        self.calls = []
        self.landed = None  # (index in the faulted run's trace, the call's name)
        self.hit = None  # the call hit, as traced
        self.blocked = 0  # runs that found the faulted run's flag and stopped
        self.named_unmarked = set()
        self.sent_twice = set()
        self.inodes = {}
        self.flag_left = False
        self.failed_kept = set()
        # strace's options that make the host what the state needs (one
        # without files without a name, say): for every run, and for the
        # faulted run when not None.
        self.host_setup = ()
        self.faulted_setup = None

    def path(self, rel):
        return os.path.join(self.root, *rel.split("/"))

    def problem(self, kind, text):
        self.problems.append((kind, text))

    def make(self):
        shutil.rmtree(self.root, ignore_errors=True)
        for rel in ("e/out", "d/hold", "cwd"):
            os.makedirs(self.path(rel))
        for name, data in SOURCES.items():
            with open(self.path("e/out/" + name), "wb") as f:
                f.write(data)
        with open(self.path("e/out/hub.flo"), "wb") as f:
            f.write(LIST)

    def run(self, strace=(), what="run", setup=None):
        """Runs Tarv, under strace when asked: (status, console, standard
        error), the status None when the run had to be stopped. The host's
        set-up (setup, else the state's own) runs under strace too, not
        traced."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
               "TARV_DRIVE_E": self.path("e"), "TARV_DRIVE_D": self.path("d")}
        trace = self.path("trace")
        setup = self.host_setup if setup is None else setup
        command = []
        if strace or setup:
            command = [STRACE, "-f", "-qq", "-y", "-o", trace if strace else os.devnull] + \
                list(setup) + list(strace)
            # The leak checker cannot work under a tracer.
            env["ASAN_OPTIONS"] = "detect_leaks=0"
        proc = subprocess.Popen(command + harness.RUNNER + [harness.BIN, "-f" + FLO, "-d" + HOLD],
                                cwd=self.path("cwd"), env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        began = time.monotonic()
        stopped = None
        while True:
            try:
                out, err = proc.communicate(timeout=0.2)
                break
            except subprocess.TimeoutExpired:
                # strace may not have made its trace yet on a busy machine.
                traced = os.path.getsize(trace) if strace and os.path.exists(trace) else 0
                if strace and self.spin_bytes and traced > self.spin_bytes:
                    stopped = "spins: more than %d times the calls of a clean run" % SPIN_FACTOR
                elif time.monotonic() - began > RUN_SECONDS:
                    stopped = "hangs: still going after %d s" % RUN_SECONDS
                if stopped:
                    os.killpg(proc.pid, signal.SIGKILL)
                    out, err = proc.communicate()
                    break
        out = out.decode("latin-1")
        if strace:
            text = (read_or_none(trace) or b"").decode("latin-1")
            os.remove(trace)
            self.trace_bytes = len(text)
            self.calls = parse_trace(text)
            if self.spec:
                self.find_landing(text)
            if stopped:
                counts = {}
                for _, name, _ in self.calls:
                    counts[name] = counts.get(name, 0) + 1
                stopped += " (%s)" % ", ".join(
                    "%d %s" % (n, name) for name, n in
                    sorted(counts.items(), key=lambda c: -c[1])[:4])
        if stopped:
            self.problem("hang", "%s %s" % (what, stopped))
            # Gone only once reaped: until then its flag is a live one's.
            for pid in {proc.pid} | {int(tid) for tid, _, _ in self.calls[:1]}:
                until = time.monotonic() + 10
                while time.monotonic() < until and os.path.exists("/proc/%d" % pid):
                    time.sleep(0.02)
            return None, out, err
        return proc.returncode, out, err

    def find_landing(self, text):
        name = self.spec[0]
        last = {tid: i for i, (tid, _, _) in enumerate(self.calls)}
        for i, (tid, called, line) in enumerate(self.calls):
            if self.fault == "kill":
                hit = called == name and last[tid] == i and line.endswith("= ?") and \
                    re.search(r"^%s +\+\+\+ killed by SIGKILL" % tid, text, re.M) is not None
            else:
                hit = line.endswith("(INJECTED)")
            if hit:
                self.landed = (i, called)
                self.hit = line[:200]
                return

    # What the files hold.
    def source(self, i):
        return read_or_none(self.path("e/out/" + MIX[i][2]))

    def target(self, i):
        return read_or_none(self.path("d/hold/" + MIX[i][3]))

    def list_lines(self):
        data = read_or_none(self.path("e/out/hub.flo"))
        return None if data is None else data.split(b"\r\n")

    def pending(self, i):
        """The line reads as not done in the list."""
        lines = self.list_lines()
        return lines is not None and LINES[i].encode() in lines

    def check_files(self, when):
        """Every source's bytes are whole at the source or under its name in
        the destination, and nothing under a name there is empty or partial."""
        for name, data in SOURCES.items():
            targets = {m[3] for m in MIX if m[2] == name}
            if read_or_none(self.path("e/out/" + name)) != data and \
                    all(read_or_none(self.path("d/hold/" + t)) != data for t in targets):
                self.problem("lost", "%s: the bytes of %s are whole neither at the source nor "
                             "in the destination" % (when, name))
        for t in os.listdir(self.path("d/hold")):
            if t.startswith("."):
                continue  # a temporary file, no name of a copy
            data = read_or_none(self.path("d/hold/" + t))
            if not any(m[3] == t and m[4] == data for m in MIX):
                self.problem("partial", "%s: %s holds %d bytes that are no source's whole" %
                             (when, t, len(data or b"")))

    def reports(self, out):
        """(line index or None, report, what was done) of each success a
        console reports. One before the first "Processing:" line is of a
        source destroyed for a batch that a killed run left."""
        current = None
        for text in out.splitlines():
            if text.startswith("Processing: "):
                shown = text[len("Processing: "):]
                current = LINES.index(shown) if shown in LINES else -1
                continue
            m = DONE.match(text)
            if not m:
                continue
            what, path = m.groups()
            if current is None:
                hits = [i for i, x in enumerate(MIX) if x[0] in "^#" and
                        "E:\\OUT\\" + x[1] == path]
                yield (hits[0] if len(hits) == 1 else None), text, what
            elif current >= 0:
                yield current, text, what

    def failures(self, out):
        """The lines whose failure a console reports."""
        current, failed = None, set()
        for text in out.splitlines():
            if text.startswith("Processing: "):
                shown = text[len("Processing: "):]
                current = LINES.index(shown) if shown in LINES else None
            elif current is not None and re.match(r"(Error|Couldn't|Source file changed)", text):
                failed.add(current)
        return failed

    def check_reports(self, run, out):
        """Every success a run reported holds for the files it left."""
        self.consoles.append((run, out))
        for i, said, what in self.reports(out):
            if i is None:
                self.problem("false", "run %s reported %r of no line" % (run, said))
                continue
            if what == "deleted" and self.source(i) is not None:
                self.problem("false", "run %s reported %r, but the source is still there" %
                             (run, said))
            if what == "truncated" and self.source(i) != b"":
                self.problem("false", "run %s reported %r, but the source is not empty" %
                             (run, said))
            if self.target(i) != MIX[i][4]:
                self.problem("false", "run %s reported %r, but no whole copy is under %s" %
                             (run, said, MIX[i][3]))
        if "\nDeleting input file: " in out and "Error updating input file" not in out and \
                os.path.lexists(self.path("e/out/hub.flo")):
            self.problem("false", "run %s reported the list deleted, but it is there" % run)

    def look_after_fault(self):
        """The copies that the faulted run named while none of their lines
        reads as done: a collector of the destination takes them, and a later
        run sends them again."""
        for t in os.listdir(self.path("d/hold")):
            if t.startswith("."):
                continue  # temporary copies, no names of copies
            full = self.path("d/hold/" + t)
            self.inodes[t] = os.lstat(full).st_ino
            data = read_or_none(full)
            lines = [i for i, m in enumerate(MIX) if m[3] == t and m[4] == data]
            if lines and all(self.pending(i) for i in lines):
                self.named_unmarked.add(t)
        self.flag_left = os.path.lexists(self.path("e/out/hub.bsy"))

    def named_groups(self):
        """The names the faulted run gave, in groups that no barrier parts. A
        moved file has its name before its batch's first barrier and its
        mark after the second, as the copies of that batch: it counts with
        the names given after that first barrier. A renamed file has its name
        after the second barrier and its mark with the third, as the copies
        named before that second barrier: it counts with them."""
        groups, group, moved = [], [], []
        opened = {}  # descriptor to the file it was opened on
        for _, name, line in self.calls:
            o = re.search(r" = (\d+)<([^>]*)>$", line)
            if o:
                opened[o.group(1)] = o.group(2)
            # A name given by path, or within the destination held open; a
            # moved file is linked by its descriptor, opened in the outbound
            # (or through /proc).
            m = re.search(r'^(linkat|renameat2)\(.*/hold(?:/|>, ")([^"/]+)".* = 0$', line)
            fd = re.match(r'linkat\((\d+)<|linkat\(AT_FDCWD<[^>]*>, "/proc/self/fd/(\d+)"', line)
            source = fd and opened.get(fd.group(1) or fd.group(2), "")
            renamed = re.search(r'^renameat2\(\d+<[^>]*/e/out>, "[^"]*", \d+<[^>]*/hold>, '
                                r'"([^"/]+)".* = 0$', line)
            if renamed and not group and groups:
                groups[-1].append(renamed.group(1))
            elif m and source and "/e/out/" in source:
                moved.append(m.group(2))
            elif m:
                group.append(m.group(2))
            elif name in ("fsync", "fdatasync", "syncfs") and group:
                groups.append(moved + group)
                group, moved = [], []
        group = moved + group
        return groups + [group] if group else groups

    def finished(self):
        """The list holds only lines that stay for good, and no batch record
        is left to finish."""
        lines = self.list_lines()
        return lines is not None and \
            set(lines) - {b""} <= {LINES[i].encode() for i in (GONE,) + RIVALS} and \
            not os.path.lexists(self.path("e/out/hub.tvr"))

    def flag_says_whose(self):
        """Whether the busy flag names a Tarv run of this host, as Tarv's own
        flags do."""
        try:
            with open(self.path("e/out/hub.bsy"), "rb") as f:
                text = f.read()
        except OSError:
            return False
        return re.match(rb"\d+ tarv %s\n$" % re.escape(socket.gethostname().encode()),
                        text) is not None

    def check_reasons(self, what, out, err):
        """Standard error holds the system's reason for each failure the
        console reports, and nothing else."""
        err = err.decode("latin-1")
        reasons = harness.reasons_of(err)
        if None in reasons or harness.failures_of(out) != [w for w, _ in reasons]:
            self.problem("stderr", "%s wrote %r to standard error, for the failures %r" %
                         (what, err[:300], harness.failures_of(out)))

    def ordinary_runs(self):
        runs = 0
        while runs < ORDINARY_RUNS:
            status, out, err = self.run(what="ordinary run %d" % (runs + 1))
            if status is None:
                self.consoles.append((runs + 1, out))
                return
            if "Outbound busy: E:\\OUT\\HUB.BSY ... Aborting" in out:
                if self.blocked or not self.flag_left or self.flag_says_whose():
                    self.problem("busy", "run %d found the outbound busy" % (runs + 1))
                    return
                # A flag that says nobody's name: stale once ten minutes old.
                # Aged here, and counted.
                self.blocked += 1
                past = time.time() - 11 * 60
                os.utime(self.path("e/out/hub.bsy"), (past, past))
                continue
            runs += 1
            self.check_reasons("run %d" % runs, out, err)
            self.check_reports(runs, out)
            self.check_files("after ordinary run %d" % runs)
            if self.finished():
                return

    def check_finished(self):
        """The list finished, nothing left behind, at most one commit's copies
        sent twice."""
        lines = self.list_lines()
        winner = [i for i in RIVALS if self.target(i) == MIX[i][4]]
        stay = [GONE] + [i for i in RIVALS if i not in winner[:1]]
        expected = b"".join(LINES[i].encode() + b"\r\n" for i in stay)
        if lines is None or b"\r\n".join(lines) != expected:
            self.problem("unfinished", "the list is not finished: %r" %
                         (None if lines is None else b"\r\n".join(lines)))
            return
        for i, (prefix, _, name, target, data) in enumerate(MIX):
            if name is None or i in stay:
                continue
            if self.target(i) != data:
                self.problem("unfinished", "line %d left the list without a whole copy under %s"
                             % (i, target))
            source = self.source(i)
            if prefix == "^" and source is not None:
                self.problem("unfinished", "the source of line %d (%s) is left behind" % (i, name))
            if prefix == "#" and source != b"":
                self.problem("unfinished", "the \"#\" file of line %d (%s) is left whole" %
                             (i, name))
            if prefix in ("", "@") and source != data:
                self.problem("unfinished", "the plain source of line %d (%s) changed" % (i, name))
        wanted = {"e/out/hub.flo"}
        wanted |= {"d/hold/" + MIX[i][3] for i in range(len(MIX)) if i not in stay}
        wanted |= {"e/out/" + m[2] for i, m in enumerate(MIX)
                   if m[2] and (m[0] in ("", "@", "#") or i in stay)}
        # Directories too: the one of temporary copies must be gone.
        wanted |= {"e/", "e/out/", "d/", "d/hold/", "cwd/"}
        found = set()
        for top, dirs, names in os.walk(self.root):
            for name in names:
                found.add(os.path.relpath(os.path.join(top, name), self.root).replace(os.sep, "/"))
            for name in dirs:
                found.add(os.path.relpath(os.path.join(top, name), self.root).replace(os.sep, "/")
                          + "/")
        if found - wanted:
            self.problem("leftover", "left behind: %s" % " ".join(sorted(found - wanted)))
        if wanted - found:
            self.problem("unfinished", "missing: %s" % " ".join(sorted(wanted - found)))
        # Sent twice: a line reported done by two runs, a copy named again, or
        # one named without its mark.
        done_in = {}
        for run, out in self.consoles:
            for i, _, _ in self.reports(out):
                if i is not None:
                    done_in.setdefault(i, set()).add(run)
        self.sent_twice = {MIX[i][3] for i, runs in done_in.items() if len(runs) > 1}
        self.sent_twice |= {t for t, ino in self.inodes.items()
                            if os.path.lexists(self.path("d/hold/" + t)) and
                            os.lstat(self.path("d/hold/" + t)).st_ino != ino}
        twice = self.sent_twice | self.named_unmarked
        if self.fault == "kill" and self.sent_twice:
            # A copy that a killed run named before its mark is the very file
            # the next run counts as done, never one it makes again.
            self.problem("twice", "copied again after the kill: %s" % sorted(self.sent_twice))
        if self.fault != "kill":
            # A failed destruction keeps its line and its copy, and says so:
            # the copy goes again, as any line that stays does.
            self.failed_kept = twice & {MIX[i][3] for i in self.failures(self.consoles[0][1])}
            twice -= self.failed_kept
        if twice and not any(twice <= set(g) for g in self.named_groups()):
            self.problem("twice", "copies sent twice beyond one commit: %s (named without their "
                         "marks: %s; the names between barriers: %s)" %
                         (sorted(twice), sorted(self.named_unmarked), self.named_groups()))

    def go(self):
        self.make()
        name, count = self.spec
        action = "signal=KILL" if self.fault == "kill" else "error=EIO"
        when = "%d+" % count if self.fault == "eio+" else "%d" % count
        status, out, err = self.run(("-e", "inject=%s:%s:when=%s" % (name, action, when)),
                                    "the faulted run", self.faulted_setup)
        self.faulted_status = status
        # A fault before the program's first output is the loader's; one in
        # a write of its output loses what the check compares.
        output = self.hit is not None and re.match(r"writev?\([12]<", self.hit)
        if status is not None and status >= 0 and out.startswith(BANNER) and not output:
            self.check_reasons("the faulted run", out, err)
        self.check_reports("faulted", out)
        self.check_files("after the faulted run")
        self.look_after_fault()
        self.ordinary_runs()
        self.check_finished()
        return self


# Faults of today's Tarv, each shown by a test_fault_* method below; a sweep
# counts the states they explain rather than failing on them. Each names the
# kinds of problem it explains and how to tell it from the faulted run's calls.
def describe(state):
    """A state's fault, the call it hit, its problems and its consoles."""
    lines = ["%s at %s#%d, call %s of the faulted run: %s" %
             (state.fault, state.spec[0], state.spec[1], state.landed and state.landed[0],
              state.hit)]
    lines += ["    %s: %s" % p for p in state.problems[:6]]
    lines += ["    console of run %s: %r" % (run, out[out.find("\nUsing") + 1:][:1500])
              for run, out in state.consoles]
    return "\n".join(lines)


def sweep_workers():
    return max(1, min(12, (os.cpu_count() or 2) - 1))


@posix_only("strace of the POSIX build; a run killed under Wine can leave its server stuck")
@unittest.skipIf(STRACE is None, "needs strace")
class Sweep(TarvCase):
    @classmethod
    def make_scratch(cls):
        return tempfile.mkdtemp(prefix="tarv-sweep-")

    @classmethod
    def setUpClass(cls):
        cls.scratch = cls.make_scratch()
        os.chmod(cls.scratch, 0o755)
        # The clean run, traced as the faulted runs are. Each state's scratch
        # directory is at the same depth as this one and in a directory of
        # few entries, so that the listings Tarv reads take the same calls.
        state = cls.state(None, None)
        state.make()
        try:
            cls.clean_done = state.run(("-e", "trace=all"), "the clean run")
        except BaseException:
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise
        cls.clean = state.calls
        shutil.rmtree(state.root)
        if not cls.clean:
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise unittest.SkipTest("strace traces nothing here: %r" % cls.clean_done[2][-300:])
        start = 0
        if sanitized():
            # The sanitizer runtime's own set-up comes before the program's
            # first output, and touches no file; the plain build's sweep
            # covers the C library's start there.
            start = next(i for i, (_, name, line) in enumerate(cls.clean)
                         if name == "write" and "Tarv, 1.0" in line)
        cls.specs = specs_of(cls.clean, start)
        cls.spin_bytes = SPIN_FACTOR * state.trace_bytes

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def state(cls, spec, fault, slot="w00"):
        return State(os.path.join(cls.scratch, slot), spec, fault,
                     getattr(cls, "spin_bytes", None))

    def sweep(self, fault, specs):
        free = ["w%02d" % i for i in range(sweep_workers())]
        lock = threading.Lock()

        def one(spec):
            with lock:
                slot = free.pop()
            try:
                return self.state(spec, fault, slot).go()
            finally:
                shutil.rmtree(os.path.join(self.scratch, slot), ignore_errors=True)
                with lock:
                    free.append(slot)

        with concurrent.futures.ThreadPoolExecutor(len(free)) as pool:
            states = list(pool.map(one, specs))
        bad = [s for s in states if s.problems]
        twice = [s for s in states if s.sent_twice | s.named_unmarked]
        print("\n%s: %d states, %d calls hit; in %d the next run found the faulted run's own "
              "busy flag, which said nobody's name, and stopped (the flag was aged to go on); "
              "in %d copies went twice, "
              "all of one commit; in %d a copy goes again as its reported failed destruction "
              "kept it; %d with problems" %
              (fault, len(states), len({s.landed for s in states if s.landed}),
               sum(s.blocked for s in states), sum(not s.failed_kept for s in twice),
               sum(bool(s.failed_kept) for s in states), len(bad)), file=sys.stderr)
        if bad:
            self.fail("%d of %d states with problems; the first:\n%s" %
                      (len(bad), len(states), "\n".join(describe(s) for s in bad[:10])))
        return states

    def test_clean_run(self):
        """The mixed run as the sweeps count its calls."""
        self.assertEqual((10, CLEAN_OUT, CLEAN_ERR), self.clean_done)
        self.assertGreater(len(self.specs), 200)

    def test_kill_at_every_call(self):
        self.sweep("kill", self.specs)

    def test_eio_of_one_call_at_every_call(self):
        self.sweep("eio", self.specs)

    def test_eio_from_every_call_on(self):
        self.sweep("eio+", [s for s in self.specs if s[0] not in NOT_FAILED_FROM_ON])

    # Faults found by the sweeps: each fails until Tarv is mended.
    def fault_state(self, fault, pattern, then=None):
        """The state of the fault at the clean run's first call that matches
        pattern, or at the first call of its thread after it that matches
        then."""
        at = next(i for i, (_, _, line) in enumerate(self.clean) if re.search(pattern, line))
        if then:
            tid = self.clean[at][0]
            at = next(i for i in range(at + 1, len(self.clean))
                      if self.clean[i][0] == tid and re.search(then, self.clean[i][2]))
        state = self.state(spec_at(self.clean, at), fault)
        self.addCleanup(shutil.rmtree, state.root, ignore_errors=True)
        return state.go()

    def assertNoProblems(self, state):
        if state.problems:
            self.fail(describe(state))

    def test_a_close_failing_after_a_truncation_that_worked_is_no_failure(self):
        """The truncation of B.PKT worked and its close failed: the
        truncation is done, and reported so, rather than a line kept that
        every later run would find "Destination file exists" for."""
        state = self.fault_state("eio", r"^ftruncate\(\d+<[^>]*/e/out/b\.pkt>, 0\) = 0$",
                                 r"^close\(\d+<[^>]*/e/out/b\.pkt>\)")
        self.assertNotIn("Error truncating source file: E:\\OUT\\B.PKT\n", state.consoles[0][1])
        self.assertNoProblems(state)

    def test_a_keep_file_that_cannot_be_looked_at_ends_the_run(self):
        """Looking at the keep file's name fails from once it is locked on:
        the run gives up after a few tries and reports it, rather than take
        the lock again and again for ever while it holds the list's lock and
        a busy flag."""
        state = self.fault_state("eio+", r"^flock\(\d+<[^>]*/tmpflo\.\$\$\$>, LOCK_EX",
                                 r'^newfstatat\(AT_FDCWD<[^>]*>, "\./tmpflo\.\$\$\$", ')
        self.assertNoProblems(state)

    def test_a_killed_runs_own_flag_never_stops_the_next_run(self):
        """A run killed as its first source goes leaves its busy flag; its
        process is gone and the flag names it as a Tarv run of this host, so
        the next run takes it for stale at once."""
        # A source is removed, or renamed, within its directory held open.
        state = self.fault_state("kill", r'^(unlinkat|renameat2)\(\d+<[^>]*/e/out>, "(a|zero)\.pkt"')
        self.assertEqual(0, state.blocked, "the next run found the killed run's own flag and said "
                         "\"Outbound busy\"")
        self.assertNoProblems(state)


@powercut.needs_fuse
class SweepWithoutUnnamedFiles(Sweep):
    """The same sweeps where the file system has no unnamed files and no
    commit of its whole volume: on a FUSE file system (the power-cut one,
    whose power is never cut here), where every copy is made under a
    temporary name and renamed, and every file committed by an fsync of its
    own."""

    @classmethod
    def make_scratch(cls):
        cls.mount_root = tempfile.mkdtemp(prefix="tarv-sweep-fuse-")
        cls.fs = powercut.PowercutFs(os.path.join(cls.mount_root, "mnt"),
                                     os.path.join(cls.mount_root, "image"))
        cls.fs.mount()
        scratch = cls.fs.path("sweep")
        os.makedirs(scratch)
        return scratch

    @classmethod
    def setUpClass(cls):
        try:
            super().setUpClass()
        except BaseException:
            cls.unmount()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.unmount()

    @classmethod
    def unmount(cls):
        if getattr(cls, "fs", None) is not None:
            cls.fs.close()
            cls.fs = None
        shutil.rmtree(cls.mount_root, ignore_errors=True)

    def test_clean_run(self):
        super().test_clean_run()
        # What this sweep is for: every copy named, none unnamed.
        self.assertTrue(any(re.search(r'"\.tarv-\d+-\d+\.tmp"', line) for _, _, line in self.clean))
        self.assertFalse(any("O_TMPFILE" in line and "= -1" not in line
                             for _, _, line in self.clean))


def no_unnamed_files(calls):
    """strace's options for a host without files without a name, as one
    without /proc is: Tarv's look at /proc/self/fd, in the run whose calls
    are given, fails."""
    spec = next(spec_at(calls, i) for i, (_, name, line) in enumerate(calls)
                if name == "access" and '"/proc/self/fd"' in line)
    return ("-e", "inject=%s:error=ENOENT:when=%d" % spec)


def flag_not_unnamed(calls):
    """strace's options for a file system without such files, as FUSE is,
    to the busy flag: its unnamed open fails with EOPNOTSUPP."""
    spec = next(spec_at(calls, i) for i, (_, _, line) in enumerate(calls) if "O_TMPFILE" in line)
    return ("-e", "inject=%s:error=EOPNOTSUPP:when=%d" % spec)


def flag_making(calls):
    """The calls of a run's taking of its busy flag, as strace counts them:
    from the listing of the list's directory for the names that runs leave
    there to the timer that keeps the flag fresh."""
    first = next(i for i, (_, _, line) in enumerate(calls) if '"hub.csy"' in line)
    start = max(i for i in range(first)
                if re.match(r'openat\(\d+<[^>]*/e/out>, "\.", .*O_DIRECTORY', calls[i][2]))
    end = next(i for i in range(first, len(calls)) if calls[i][1] == "setitimer")
    return [spec_at(calls, i) for i in range(start, end + 1)]


@posix_only("strace of the POSIX build")
@unittest.skipIf(STRACE is None, "needs strace")
class FlagMaking(TarvCase):
    """A host without files without a name (FUSE, a chroot without /proc):
    the busy flag is written under a name of its own and renamed to the
    flag's. A run killed at any call of the flag's making leaves nothing that
    holds the node: the next run takes it at once, and the ordinary runs,
    on the same host, finish the list."""

    def states(self, setup, specs, host_setup):
        scratch = tempfile.mkdtemp(prefix="tarv-making-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        os.chmod(scratch, 0o755)
        free = ["w%02d" % i for i in range(sweep_workers())]
        lock = threading.Lock()

        def one(spec):
            with lock:
                slot = free.pop()
            try:
                state = State(os.path.join(scratch, slot), spec, "kill" if spec else None)
                state.host_setup, state.faulted_setup = host_setup, setup
                if spec is None:
                    state.make()
                    state.done = state.run(("-e", "trace=all"), "the clean run")
                    return state
                return state.go()
            finally:
                shutil.rmtree(os.path.join(scratch, slot), ignore_errors=True)
                with lock:
                    free.append(slot)

        with concurrent.futures.ThreadPoolExecutor(len(free)) as pool:
            return list(pool.map(one, specs))

    def test_a_kill_at_any_call_of_the_flags_making_leaves_nothing_that_holds_the_node(self):
        plain, = self.states((), [None], ())
        if not plain.calls:
            self.skipTest("strace traces nothing here")
        host = no_unnamed_files(plain.calls)
        failed = 0
        # Without /proc no file is made without a name; on FUSE the open of
        # one fails (a kill at an open there is the one above, as strace
        # fails or kills a call of one name at one count only).
        for what, setup, but in (("no /proc", host, None),
                                 ("the flag's unnamed open refused", flag_not_unnamed(plain.calls),
                                  "openat")):
            clean, = self.states(setup, [None], host)
            self.assertEqual((10, CLEAN_OUT, CLEAN_ERR), clean.done, what)
            self.assertTrue(any(re.search(r'"hub\.bsy\.\d+[.a-z]*", O_RDWR\|O_CREAT\|O_EXCL', line)
                                for _, _, line in clean.calls), "%s: no flag made by name" % what)
            specs = [s for s in flag_making(clean.calls) if s[0] != but]
            states = self.states(setup, specs, host)
            bad = [s for s in states if s.problems or s.blocked]
            print("\n%s: %d calls of the flag's making killed, %d with problems" %
                  (what, len(states), len(bad)), file=sys.stderr)
            for state in bad[:5]:
                print(describe(state) + ("\n    blocked %d runs" % state.blocked), file=sys.stderr)
            failed += len(bad)
        self.assertEqual(0, failed, "states in which the flag's making went wrong")


if __name__ == "__main__":
    unittest.main()
