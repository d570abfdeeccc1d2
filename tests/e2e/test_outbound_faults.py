"""tarv-outbound killed, stopped, cut off and raced: a sweep killed at every
system call of a clean sweep (on the disk, and on the power-cut file system,
where no file is made without a name), and killed, stopped by SIGTERM or
killed with the power cut at random moments, each followed by ordinary
sweeps; and sweeps raced by real processes that swap a point or a zone
directory for a link to another node's, swap a list for a FIFO, move the log
away as logrotate does, start a second sweep at the same moment, or toss mail
for the swept node (crashmail).

After every sweep, killed or not, every byte of every source is whole at the
source or under its name in the hold, nothing under a name there is partial,
and every line is still in its list or its file is in the hold. Once the
ordinary sweeps are done every list is finished (only the lines of missing
files stay) and nothing of Tarv's is left in the outbound, the hold or the
state directory: the tree holds exactly the files a clean sweep leaves.

The kills at every call are strace's, as in test_sweep: its "when=N" is the
N-th call of that name in a thread, so the states are taken from a clean
sweep's trace, one for each (name, number among its thread's calls of that
name). The sweeps run as the mail user, the racers too (they stand for a
writer of the outbound). The random moments come from a seed that a failure
names; TARV_SEED=<n> picks them again.

Three faults found here have tests of their own: ListReplacedAsItIsOpened,
StopDuringACommit and SmallLimitOfOpenFiles.
"""

import collections
import concurrent.futures
import os
import random
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest
import zipfile

import harness
import test_outbound
from harness import ROOT, posix_only
from test_outbound import CRASHMAIL, SCRIPT, UNZIP, ZIP, SweepCase
from test_peers import message_body, messages_in, packet
from test_sweep import parse_trace, specs_of

import powercut  # noqa: E402 (put on the path by test_sweep)

STRACE = shutil.which("strace")
# A sweep waits at most a few seconds for a list another holds: one still
# going after this hangs.
SWEEP_SECONDS = 60
ORDINARY_SWEEPS = 3
WORKERS = 8
LOG_BEGIN = "Begin 1.0 10-27-95"


def setUpModule():
    test_outbound.setUpModule()


def tearDownModule():
    test_outbound.tearDownModule()


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
        return None
    except OSError:
        # A FIFO swapped in, say: no bytes of a regular file.
        return None


def payload(name, size):
    """Bytes that say whose they are, so that a misplaced copy shows."""
    unit = ("<%s>" % name).encode()
    return (unit * (size // len(unit) + 1))[:size]


# One line of a list: its list (below the scratch root), its prefix, its
# source (below the root), its name in the hold and its bytes (None: the
# file is missing and the line stays for good). A foreign source is root's,
# which the sweep copies (and deletes) rather than moves.
Entry = collections.namedtuple("Entry", "list prefix source target data foreign")


def entry(lst, prefix, source, data, foreign=False):
    return Entry(lst, prefix, source, os.path.basename(source), data, foreign)


# A line of the system's reason for a failure of a list's, told after it:
# "tarv-outbound: <list>: <what failed>: <reason>".
REASON = re.compile(r"^tarv-outbound: (/[^:]*): (/[^:]*): ([^:]+)\n", re.M)


class Done:
    def __init__(self, status, out, err, seconds, stopped=None, calls=None, trace=""):
        self.status = status
        self.out = out
        # The reasons apart from the rest of standard error, which the tests
        # compare as it is: (list, what failed, reason).
        self.reasons = REASON.findall(err)
        self.err = REASON.sub("", err)
        self.seconds = seconds
        self.stopped = stopped  # why the sweep had to be stopped, or None
        self.calls = calls or []
        self.trace = trace

    def outcome(self):
        return (self.out, self.err, self.status)


class Scene:
    """An outbound of the entries' lists, their files, the hold, state and log
    directories below root, and the configuration naming them and nodes."""

    def __init__(self, root, user, entries, nodes, crlf=()):
        self.root = root
        self.user = user
        self.entries = list(entries)
        self.nodes = nodes
        self.crlf = set(crlf)  # the lists written with CR LF, as a DOS tosser does
        self.lists = sorted({e.list for e in self.entries})
        self.conf = self.path("outbound.conf")
        self.logfile = self.path("log/tarv.log")
        self.files_limit = None  # the sweeps' limit of open files, as a container sets it
        self.unworked = False  # a stopped sweep told lists as not worked to their end

    def path(self, rel):
        return os.path.join(self.root, *rel.split("/"))

    def line(self, e):
        return e.prefix + self.path(e.source)

    def make(self):
        shutil.rmtree(self.root, ignore_errors=True)
        for rel in ("spool/outb", "spool/outb.003", "hold", "state", "log", "files"):
            os.makedirs(self.path(rel), exist_ok=True)
        for e in self.entries:
            os.makedirs(os.path.dirname(self.path(e.list)), exist_ok=True)
            if e.data is not None:
                with open(self.path(e.source), "wb") as f:
                    f.write(e.data)
        for lst in self.lists:
            end = "\r\n" if lst in self.crlf else "\n"
            with open(self.path(lst), "w") as f:
                f.write("".join(self.line(e) + end for e in self.entries if e.list == lst))
        with open(self.conf, "w") as f:
            f.write("outbound %s\nzone 2\nhold %s\nstate %s\nlog %s\nuser %s\n" %
                    (self.path("spool/outb"), self.path("hold"), self.path("state"),
                     self.logfile, self.user.pw_name))
            f.write("".join("node %s\n" % n for n in self.nodes))
        self.own()
        self.made = self.tree()

    def own(self):
        """As the mailer and the tosser leave it: the mail user's, but for
        the foreign sources."""
        if not ROOT:
            return
        for top, dirs, names in os.walk(self.root):
            for name in dirs + names:
                os.lchown(os.path.join(top, name), self.user.pw_uid, self.user.pw_gid)
        os.chown(self.root, self.user.pw_uid, self.user.pw_gid)
        for e in self.entries:
            if e.foreign and os.path.exists(self.path(e.source)):
                os.chown(self.path(e.source), 0, 0)

    def as_user(self):
        if not ROOT:
            return []
        return ["setpriv", "--reuid=%d" % self.user.pw_uid, "--regid=%d" % self.user.pw_gid,
                "--init-groups", "--"]

    def command(self):
        return [os.path.join(test_outbound.STAGE, SCRIPT), "-c", self.conf]

    def env(self, traced=False):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
        if traced:
            # The leak checker cannot work under a tracer.
            env["ASAN_OPTIONS"] = "detect_leaks=0"
        return env

    def start(self, strace=None, trace=None):
        if strace is not None:
            command = [STRACE, "-f", "-qq", "-y", "-o", trace] + \
                (["-u", self.user.pw_name] if ROOT else []) + list(strace) + self.command()
        else:
            command = self.as_user() + self.command()
        limit = self.files_limit

        def limited():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        return subprocess.Popen(command, cwd=self.root, env=self.env(strace is not None),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True,
                                preexec_fn=limited)

    def sweep(self, strace=None, kill_after=None, how=signal.SIGKILL):
        """One sweep: under strace with its options when asked, sent the
        signal how (a kill) after kill_after seconds when asked, killed when
        it hangs."""
        trace = self.root + ".trace"
        began = time.monotonic()
        proc = self.start(strace, trace if strace is not None else None)
        stopped = None
        if kill_after is not None:
            time.sleep(kill_after)
            kill(proc, how)
        try:
            out, err = proc.communicate(timeout=SWEEP_SECONDS)
        except subprocess.TimeoutExpired:
            stopped = "hangs: still going after %d s" % SWEEP_SECONDS
            kill(proc)
            out, err = proc.communicate()
        done = Done(proc.returncode, out.decode("latin-1"), err.decode("latin-1"),
                    time.monotonic() - began, stopped)
        # A reason out of place fails whatever compares standard error.
        for problem in self.check_reasons(done):
            done.err += "(%s)\n" % problem
        if strace is not None:
            done.trace = (read_or_none(trace) or b"").decode("latin-1")
            done.calls = parse_trace(done.trace)
            if os.path.exists(trace):
                os.remove(trace)
        return done

    # What the files hold.
    def list_lines(self, lst):
        data = read_or_none(self.path(lst))
        if data is None:
            return None
        return [l[:-1] if l.endswith(b"\r") else l for l in data.split(b"\n")]

    def copy(self, e):
        return read_or_none(self.path("hold/" + e.target))

    def check_whole(self, when):
        """Every source's bytes whole at the source or in the hold; no partial
        file under a name there; every line in its list or its file in the
        hold."""
        problems = []
        lists = {lst: self.list_lines(lst) for lst in self.lists}
        for e in self.entries:
            line = self.line(e).encode()
            listed = lists[e.list] is not None and line in lists[e.list]
            if e.data is None:
                if not listed:
                    problems.append("%s: the line %s of a missing file left %s" %
                                    (when, self.line(e), e.list))
                continue
            copied = self.copy(e) == e.data
            if read_or_none(self.path(e.source)) != e.data and not copied:
                problems.append("%s: the bytes of %s are whole neither at the source nor in "
                                "the hold" % (when, e.source))
            if not listed and not copied:
                problems.append("%s: the line %s left %s without its file in the hold" %
                                (when, self.line(e), e.list))
        for name in os.listdir(self.path("hold")):
            if name.startswith("."):
                continue  # a temporary copy, no name of a copy
            data = read_or_none(self.path("hold/" + name))
            if not any(e.target == name and e.data == data for e in self.entries):
                problems.append("%s: hold/%s holds %d bytes that are no source's whole" %
                                (when, name, len(data or b"")))
        return problems

    def list_of(self, target):
        return next((e.list for e in self.entries if e.target == target), None)

    def expected_list(self, lst):
        stay = [self.line(e) + "\r\n" for e in self.entries if e.list == lst and e.data is None]
        return "".join(stay).encode() if stay else None

    def finished(self):
        return all(read_or_none(self.path(lst)) == self.expected_list(lst) for lst in self.lists)

    def check_reasons(self, done):
        """Reasons are told only of the lists the sweep told of, and a list
        whose lines stay is told its missing files' reason, one each."""
        told = {lst: text for lst, text in self.stay_lines().items() if text in done.out}
        problems = []
        for lst, what, reason in done.reasons:
            if lst not in done.out:
                problems.append("a reason of a list not told: %s: %s" % (lst, what))
        for lst in told:
            gone = [(self.path(lst), self.path(e.source), "No such file or directory")
                    for e in self.entries if e.list == lst and e.data is None]
            if [r for r in done.reasons if r[0] == self.path(lst)] != gone:
                problems.append("the reasons of %s: %r" % (lst, done.reasons))
        return problems

    def stay_lines(self):
        """What a sweep says of the lists in which lines stay, one line each."""
        told = {}
        for lst in self.lists:
            n = sum(1 for e in self.entries if e.list == lst and e.data is None)
            if n:
                told[lst] = "%s: %d line%s stay%s (see %s)\n" % (
                    self.path(lst), n, "" if n == 1 else "s", "s" if n == 1 else "", self.logfile)
        return told

    def tree(self):
        """Every file and directory below root (directories end in "/")."""
        found = set()
        for top, dirs, names in os.walk(self.root):
            rel = os.path.relpath(top, self.root).replace(os.sep, "/")
            prefix = "" if rel == "." else rel + "/"
            found |= {prefix + n for n in names}
            # A link is listed as a file, whatever it leads to.
            found |= {prefix + d + ("" if os.path.islink(os.path.join(top, d)) else "/")
                      for d in dirs}
        return found

    def expected_tree(self):
        """The files a finished sweep leaves: the lists of lines that stay, the
        sources that stay, the copies, the log, the sweep's lock and memory,
        and the directories made."""
        wanted = {r for r in self.made if r.endswith("/")} | {"outbound.conf", "log/tarv.log",
                                                             "state/tarv-outbound.lock",
                                                             "state/tarv-outbound.kept"}
        wanted |= {lst for lst in self.lists if self.expected_list(lst) is not None}
        for e in self.entries:
            if e.data is None:
                continue
            wanted.add("hold/" + e.target)
            if e.prefix not in ("^", "-"):
                wanted.add(e.source)
        return wanted

    def check_finished(self, besides=()):
        """Every list finished, every source as its line asks, every copy
        whole, and nothing else below root but what stands besides (files,
        or directories ending in "/")."""
        problems = []
        for lst in self.lists:
            data = read_or_none(self.path(lst))
            if data != self.expected_list(lst):
                problems.append("not finished: %s holds %r" % (lst, data))
        for e in self.entries:
            if e.data is None:
                continue
            if self.copy(e) != e.data:
                problems.append("no whole copy of %s in the hold" % e.source)
            source = read_or_none(self.path(e.source))
            left = {"^": None, "-": None, "#": b""}.get(e.prefix, e.data)
            if source != left:
                problems.append("the source %s (line %s) holds %s" %
                                (e.source, self.line(e), "nothing" if source is None
                                 else "%d bytes" % len(source)))
        found, wanted = self.tree(), self.expected_tree() | set(besides)
        if found - wanted:
            problems.append("left behind: %s" % " ".join(sorted(found - wanted)))
        if wanted - found:
            problems.append("missing: %s" % " ".join(sorted(wanted - found)))
        return problems

    def log_text(self):
        return read_or_none(self.logfile) or b""

    def check_stopped(self, done):
        """A sweep sent a stop ends and says so; its status is 2 where it told
        a list that keeps a line, else 3 (to be tried again). Every list it
        worked to its end before the stop that keeps a line is told; one the
        stop came to while it was read is updated with its unread lines and
        need not be (the next sweep works it). A sweep that ended before the
        signal came says nothing of it; one the signal reached before it
        looked for one had begun nothing. A stop that comes while the pass
        commits its last batches has every list it left told as "not worked
        to its end" and the status 2 (see StopDuringACommit): counted, not
        failed here."""
        told = set(self.stay_lines().values())
        unworked = {"%s: not worked to its end (see %s)\n" % (self.path(lst), self.logfile)
                    for lst in self.lists}
        lines = done.out.splitlines(keepends=True)
        self.unworked = bool(set(lines) & unworked)
        allowed = [("tarv-outbound: stopped; the next sweep goes on from here\n",
                    2 if lines else 3), ("", 2 if told else 0), ("", -signal.SIGTERM)]
        problems = []
        if not set(lines) <= told | unworked or (done.err, done.status) not in allowed:
            problems.append("the stopped sweep: %r" % (done.outcome(),))
        for lst, line in self.stay_lines().items():
            if lst in self.worked_to_end() and line not in lines:
                problems.append("the stopped sweep did not tell %r" % line)
        return problems

    def worked_to_end(self):
        """The lists the log shows updated by a pass no stop came to."""
        lists = set()
        for block in self.log_text().split(b" Tarv Begin "):
            if b" Tarv Stop requested: " in block:
                continue
            for lst in self.lists:
                if b" Tarv Updated input file: %s\r\n" % self.path(lst).encode() in block:
                    lists.add(lst)
        return lists

    def check_ordinary(self, done, what):
        """An ordinary sweep ends, says nothing on standard error, and says
        only that lines stay, of lists in which they do."""
        problems = []
        if done.stopped:
            problems.append("%s %s" % (what, done.stopped))
            return problems
        told = set(self.stay_lines().values())
        lines = done.out.splitlines(keepends=True)
        status = 2 if told else 0
        if done.err or done.status != status or not set(lines) <= told or \
                len(lines) != len(set(lines)):
            problems.append("%s: %r" % (what, done.outcome()))
        return problems


def kill(proc, how=signal.SIGKILL):
    try:
        os.killpg(proc.pid, how)
    except ProcessLookupError:
        pass


def in_pool(work, items, workers=WORKERS):
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(work, items))


class SweepState:
    """A scene swept once with a fault (a kill at a call, or after a delay),
    then by ordinary sweeps until every list is finished."""

    def __init__(self, scene, strace=None, kill_after=None, spec=None, on_made=None,
                 on_faulted=None, how=signal.SIGKILL):
        self.scene = scene
        self.signal = how
        self.on_made = on_made  # called once the scene is made
        # Called once the faulted sweep is over; says what it did.
        self.on_faulted = on_faulted
        self.strace = strace
        self.kill_after = kill_after
        self.spec = spec
        self.problems = []
        self.outs = []
        self.landed = False
        self.killed = False
        self.copied = 0  # the files in the hold after the faulted sweep

    def go(self):
        s = self.scene
        s.make()
        if self.on_made:
            self.on_made()
        faulted = s.sweep(self.strace, self.kill_after, self.signal)
        self.faulted = faulted
        self.how = self.on_faulted() if self.on_faulted else ""
        self.copied = len([n for n in os.listdir(s.path("hold")) if not n.startswith(".")])
        self.killed = faulted.status == -signal.SIGKILL
        if faulted.stopped:
            self.problems.append("the faulted sweep %s" % faulted.stopped)
        if self.signal != signal.SIGKILL:
            self.problems += s.check_stopped(faulted)
        if self.spec is not None:
            self.landed = self.killed and landed_at(faulted, self.spec)
        self.outs.append(faulted.out)
        self.problems += s.check_whole("after the faulted sweep")
        for n in range(1, ORDINARY_SWEEPS + 1):
            done = s.sweep()
            self.outs.append(done.out)
            what = "ordinary sweep %d" % n
            self.problems += s.check_ordinary(done, what) + s.check_whole("after " + what)
            if done.stopped or s.finished():
                break
        self.problems += s.check_finished()
        # Every line that stays is told, by the faulted sweep if not by the
        # next one.
        for lst, told in s.stay_lines().items():
            if not any(told in out for out in self.outs):
                self.problems.append("never told: %r" % told)
        return self

    def describe(self):
        if self.spec:
            head = "killed at %s#%d: %s" % (self.spec + (self.landed,))
        elif self.kill_after is None:
            head = "a whole sweep" + self.how
        else:
            head = "killed after %.3f s: %s, %d files in the hold%s" % (
                self.kill_after, self.killed, self.copied, self.how)
        lines = [head] + ["    " + p for p in self.problems[:8]]
        lines += ["    faulted sweep: %r" % (self.faulted.outcome(),)]
        if self.faulted.calls:
            lines += ["    its last calls:"] + ["      " + c[2][:160]
                                                 for c in self.faulted.calls[-4:]]
        return "\n".join(lines)


def named_between_barriers(calls):
    """The names given in the hold, by link or rename, in groups that no
    commit (syncfs, fsync, fdatasync of any thread) parts."""
    groups, group = [], []
    for _, name, line in calls:
        m = re.match(r'(linkat|renameat2?)\(.*(?:/hold>, |/hold/)"?([^"/,]+)"?.* = 0$', line)
        if m:
            group.append(m.group(2))
        elif name in ("syncfs", "fsync", "fdatasync") and group:
            groups.append(group)
            group = []
    return groups + [group] if group else groups


def landed_at(done, spec):
    """Whether the kill came at the call of spec: the spec-th call of its
    name in a thread ended the trace of that thread unfinished."""
    name, count = spec
    counts = collections.Counter()
    last = {}
    for i, (tid, called, line) in enumerate(done.calls):
        counts[(tid, called)] += 1
        last[tid] = (called, counts[(tid, called)], line)
    return any(c == name and n == count and line.endswith("= ?")
               for c, n, line in last.values())


def three_lists():
    """Three lists of three nodes in the outbound, a point's directory and
    another zone's, worked through one pass, and the first node's crash list,
    worked through a second (two lists of one node never share one): "^"
    moved (the mail user's own files) and copied (root's), "#", plain and "@"
    lines, sizes on both sides of the 64 KiB from which a copy's write-back
    is begun, and a missing file whose line stays."""
    outb, pnt, z3 = ("spool/outb/00c90003.flo", "spool/outb/00c90003.pnt/00000001.flo",
                     "spool/outb.003/0279010b.flo")
    crash = "spool/outb/00c90003.clo"
    entries = [
        entry(outb, "^", "spool/outb/00c90003.mo0", payload("mo0", 3000)),
        entry(outb, "#", "files/news.tic", payload("tic", 300)),
        entry(outb, "", "files/nodelist.a51", payload("a51", 5)),
        entry(pnt, "^", "files/p1.zip", payload("p1", 70000)),
        entry(pnt, "", "files/gone.zip", None),
        entry(pnt, "#", "files/p1.tic", payload("p1t", 100)),
        entry(z3, "^", "files/z3.pkt", payload("z3", 4096), foreign=True),
        entry(z3, "@", "files/z3.txt", payload("z3t", 1)),
        entry(crash, "^", "spool/outb/00c90003.mo1", payload("mo1", 2000)),
        entry(crash, "#", "files/crash.tic", payload("crash", 10)),
    ]
    return entries, ["2:201/3 2:201/3.1 3:633/267"], [pnt, z3, crash]


def many_lists(count=50):
    """count lists: most in the outbound, five of points and five of zone 3,
    each a moved bundle, a truncated file and a plain one of sizes up to
    100 KiB; every tenth also names a missing file. Every seventh node of
    the outbound has a crash list too, which a later pass works."""
    rng = random.Random(4711)
    entries, nodes, crlf = [], [], []
    for i in range(count):
        if i < count - 10:
            base, lst = "00c9%04x" % (100 + i), "spool/outb/00c9%04x.flo" % (100 + i)
            nodes.append("2:201/%d" % (100 + i))
        elif i < count - 5:
            point = i - (count - 10) + 1
            base = "p%07x" % point
            lst = "spool/outb/00c90003.pnt/%08x.flo" % point
            nodes.append("2:201/3.%d" % point)
            crlf.append(lst)
        else:
            node = 300 + i
            base, lst = "0279%04x" % node, "spool/outb.003/0279%04x.flo" % node
            nodes.append("3:633/%d" % node)
            crlf.append(lst)
        size = lambda: rng.choice([0, 1, 4096, 70000, rng.randrange(100000)])
        entries += [
            entry(lst, "^", "spool/outb/%s.pkt" % base, payload(base + "pkt", size())),
            entry(lst, "#", "files/%s.tic" % base, payload(base + "tic", size())),
            entry(lst, "", "files/%s.txt" % base, payload(base + "txt", size())),
        ]
        if i % 10 == 0:
            entries.append(entry(lst, "", "files/%s.gone" % base, None))
        if i % 7 == 0 and i < count - 10:
            crash = lst[:-3] + "clo"
            entries += [
                entry(crash, "^", "spool/outb/%s.mo0" % base, payload(base + "mo0", size())),
                entry(crash, "", "files/%s.nws" % base, payload(base + "nws", size()))]
    return entries, [" ".join(nodes[i:i + 10]) for i in range(0, len(nodes), 10)], crlf


def sketch(outcomes, root):
    """Outcomes counted, (out, err, status) -> n, as lines with the scratch
    root left out."""
    return "".join("\n    %d sweeps: %r" % (n, tuple(x.replace(root, "...") if isinstance(x, str)
                                                   else x for x in outcome))
                   for outcome, n in sorted(outcomes.items(), key=lambda o: -o[1]))


def assert_killed_and_whole(case, seed, states):
    """Enough of the sweeps were cut short to show something, and none of
    them lost anything."""
    case.assertGreater(sum(s.killed for s in states), case.ROUNDS // 3)
    case.assertEqual([], [s for s in states if s.problems],
                     "seed %d: " % seed + report(states, "sweeps"))


def report(states, what):
    bad = [s for s in states if s.problems]
    return "%d of %d %s with problems; the first:\n%s" % (
        len(bad), len(states), what, "\n".join(s.describe() for s in bad[:6]))


@posix_only("the sweep runs the POSIX build")
@unittest.skipIf(STRACE is None, "needs strace")
class KilledAtEveryCall(SweepCase):
    def slots(self):
        """Where the states' roots lie."""
        return self.root

    def scene(self, slot):
        entries, nodes, crlf = three_lists()
        return Scene(os.path.join(self.slots(), slot), self.user, entries, nodes, crlf)

    def check_clean_trace(self, calls):
        pass

    def test_a_kill_at_every_call_of_a_three_list_sweep_loses_nothing(self):
        # The clean sweep, traced as the faulted ones are. Each state's root
        # is a slot of the same depth and name length, so that its listings
        # and paths take the same calls.
        clean = self.scene("w00")
        clean.make()
        done = clean.sweep(("-e", "trace=all"))
        told = "".join(clean.stay_lines().values())
        self.assertEqual((told, "", 2), done.outcome())
        self.assertEqual([], clean.check_finished())
        if not done.calls:
            self.skipTest("strace traces nothing here: %r" % done.err[-300:])
        # The entries of the three lists share batches: the copies of more
        # than one list are named between the same two barriers.
        self.assertTrue(any(len({clean.list_of(n) for n in names}) > 1
                            for names in named_between_barriers(done.calls)),
                        named_between_barriers(done.calls))
        self.check_clean_trace(done.calls)
        start = 0
        if harness.sanitized():
            # The sanitizer runtime's own set-up, before the program reads its
            # configuration, touches no file of the sweep's.
            start = next(i for i, c in enumerate(done.calls) if "outbound.conf" in c[2])
        specs = specs_of(done.calls, start)
        self.assertGreater(len(specs), 300)
        shutil.rmtree(clean.root)

        free = ["w%02d" % i for i in range(WORKERS)]
        lock = threading.Lock()

        def one(spec):
            with lock:
                slot = free.pop()
            try:
                return SweepState(self.scene(slot), ("-e", "inject=%s:signal=KILL:when=%d" % spec),
                                  spec=spec).go()
            finally:
                shutil.rmtree(os.path.join(self.slots(), slot), ignore_errors=True)
                with lock:
                    free.append(slot)

        states = in_pool(one, specs)
        print("\n%d states, %d killed, %d at the call aimed at; %d with problems" %
              (len(states), sum(s.killed for s in states), sum(s.landed for s in states),
               sum(bool(s.problems) for s in states)), file=sys.stderr)
        # Every call of the main thread is hit; a commit thread's calls only
        # where the main thread made none of that name before.
        self.assertGreater(sum(s.landed for s in states), len(states) * 0.9)
        self.assertEqual([], [s for s in states if s.problems], report(states, "states"))


@posix_only("the sweep runs the POSIX build")
@powercut.needs_fuse
@unittest.skipIf(STRACE is None, "needs strace")
class KilledAtEveryCallWithoutUnnamedFiles(KilledAtEveryCall):
    """The same on a file system without files without a name and without a
    commit of its whole volume, the power-cut one (whose power is never cut
    here): every flag is made under a name of its own and renamed, every
    copy made in .tarv-tmp and renamed, every file committed by an fsync of
    its own."""

    def setUp(self):
        super().setUp()
        self.fs = powercut.mount(self, self.root)
        os.makedirs(self.fs.path("s"))

    def slots(self):
        return self.fs.path("s")

    def check_clean_trace(self, calls):
        texts = [c[2] for c in calls]
        self.assertTrue(any(re.search(r'"\.tarv-\d+-\d+\.tmp"', t) for t in texts))
        self.assertTrue(any(re.search(r'"00000001\.bsy\.\d+\.new"', t) for t in texts))
        self.assertFalse(any(c[1] == "syncfs" for c in calls))


@posix_only("the sweep runs the POSIX build")
class KilledAtRandomMoments(SweepCase):
    ROUNDS = 20

    def test_a_sweep_of_fifty_lists_killed_at_random_moments_loses_nothing(self):
        entries, nodes, crlf = many_lists()
        clean = Scene(self.path("w00"), self.user, entries, nodes, crlf)
        # The moments lie within the shortest of three clean sweeps.
        seconds = []
        for _ in range(3):
            clean.make()
            done = clean.sweep()
            self.assertEqual((sorted(clean.stay_lines().values()), "", 2),
                             (sorted(done.out.splitlines(keepends=True)), done.err, done.status))
            self.assertEqual([], clean.check_finished())
            seconds.append(done.seconds)
        shutil.rmtree(clean.root)
        seed = int(os.environ.get("TARV_SEED") or time.time())
        rng = random.Random(seed)
        delays = [rng.uniform(0, min(seconds)) for _ in range(self.ROUNDS)]

        def one(i):
            scene = Scene(self.path("w%02d" % (i + 1)), self.user, entries, nodes, crlf)
            try:
                return SweepState(scene, kill_after=delays[i]).go()
            finally:
                shutil.rmtree(scene.root, ignore_errors=True)

        states = in_pool(one, range(self.ROUNDS))
        print("\nseed %d (TARV_SEED): a clean sweep took %.3f s; of %d sweeps %d were killed, "
              "with these numbers of the %d files in the hold: %s; %d with problems" %
              (seed, min(seconds), len(states), sum(s.killed for s in states),
               sum(e.data is not None for e in entries),
               sorted(s.copied for s in states if s.killed), sum(bool(s.problems) for s in states)),
              file=sys.stderr)
        assert_killed_and_whole(self, seed, states)


@posix_only("the sweep runs the POSIX build")
class StoppedAtRandomMoments(SweepCase):
    """As systemd stops the service: SIGTERM to every process of it."""

    ROUNDS = 12

    def test_a_sweep_stopped_at_a_random_moment_ends_and_the_next_goes_on(self):
        entries, nodes, crlf = many_lists()
        clean = Scene(self.path("w00"), self.user, entries, nodes, crlf)
        clean.make()
        seconds = clean.sweep().seconds
        shutil.rmtree(clean.root)
        seed = int(os.environ.get("TARV_SEED") or time.time())
        rng = random.Random(seed)
        # In the first part of a sweep's time, where its work is.
        delays = [rng.uniform(0, 0.8 * seconds) for _ in range(self.ROUNDS)]

        def one(i):
            scene = Scene(self.path("w%02d" % (i + 1)), self.user, entries, nodes, crlf)
            try:
                return SweepState(scene, kill_after=delays[i], how=signal.SIGTERM).go()
            finally:
                shutil.rmtree(scene.root, ignore_errors=True)

        states = in_pool(one, range(self.ROUNDS))
        print("\nseed %d (TARV_SEED): %d sweeps stopped, by status: %s; %d told lists as not "
              "worked to their end" %
              (seed, len(states), dict(collections.Counter(s.faulted.status for s in states)),
               sum(s.scene.unworked for s in states)), file=sys.stderr)
        self.assertGreater(sum("stopped" in s.faulted.err for s in states), self.ROUNDS // 3)
        self.assertEqual([], [s for s in states if s.problems],
                         "seed %d: " % seed + report(states, "sweeps"))


# The racers: real processes of their own, as the mail user, each swapping
# two names with renameat2(RENAME_EXCHANGE), so that one of them always
# stands under each name, as fast as they can or a moment apart, until they
# are killed.
EXCHANGE = """
import ctypes, random, sys, time
libc = ctypes.CDLL(None, use_errno=True)
names = [p.encode() for p in sys.argv[1:]]
while True:
    for a, b in zip(names[::2], names[1::2]):
        if random.random() < 0.5:
            libc.renameat2(-100, a, -100, b, 2)
    if random.random() < 0.5:
        time.sleep(random.random() * 0.001)
"""

# The log moved away as logrotate moves it, each time under a name of its
# own: renamed, and on every other turn a new empty log made rw-r----- at
# once (its "create"), else left for the sweep to make (its "nocreate").
ROTATE = """
import os, random, sys, time
log = sys.argv[1]
n = 0
while True:
    time.sleep(random.random() * 0.02)
    n += 1
    try:
        os.rename(log, "%s.%d" % (log, n))
    except FileNotFoundError:
        continue
    if n % 2:
        try:
            os.close(os.open(log, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o640))
        except FileExistsError:
            pass
"""


def exchange(a, b):
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(-100, a.encode(), -100, b.encode(), 2) != 0:
        raise OSError(ctypes.get_errno(), "renameat2 %s %s" % (a, b))


def is_fifo(path):
    return os.path.lexists(path) and stat.S_ISFIFO(os.lstat(path).st_mode)


def files_below(top):
    """Every file below top with its bytes (a FIFO as "fifo")."""
    found = {}
    for d, dirs, names in os.walk(top):
        for name in names:
            full = os.path.join(d, name)
            found[os.path.relpath(full, top)] = "fifo" if is_fifo(full) else read_or_none(full)
    return found


@posix_only("the sweep runs the POSIX build")
class Races(SweepCase):
    SWEEPS = 40

    def racer(self, scene, script, *args):
        proc = subprocess.Popen(scene.as_user() + [sys.executable, "-c", script] + list(args),
                                cwd=scene.root, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        self.addCleanup(self.stop, proc)
        time.sleep(0.1)
        self.assertIsNone(proc.poll(), "the racer runs")
        return proc

    def stop(self, proc):
        kill(proc)
        proc.wait()

    def hold_still(self, proc):
        """The racer stopped, between two of its calls (a stop signal is
        only sent by kill; it takes a moment)."""
        os.kill(proc.pid, signal.SIGSTOP)
        deadline = time.monotonic() + 10
        while True:
            with open("/proc/%d/stat" % proc.pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "T":
                    return
            self.assertLess(time.monotonic(), deadline, "the racer does not stop")
            time.sleep(0.001)

    def add(self, scene, lst, prefix, source, data, real_list=None):
        """A new line and its file, as a tosser adds them: appended to the
        list (at real_list, where it stands now), both the mail user's."""
        e = entry(lst, prefix, source, data)
        scene.entries.append(e)
        if lst not in scene.lists:
            scene.lists.append(lst)
        with open(scene.path(source), "wb") as f:
            f.write(data)
        path = real_list or scene.path(lst)
        with open(path, "ab") as f:
            f.write(scene.line(e).encode() + b"\r\n")
        if ROOT:
            for p in (scene.path(source), path):
                os.chown(p, scene.user.pw_uid, scene.user.pw_gid)
        return e

    def assertEnded(self, done, what):
        self.assertIsNone(done.stopped, what)

    def test_a_point_or_zone_directory_swapped_for_a_link_never_leads_to_another_nodes(self):
        # The point 2:201/3.1 and zone 3's 3:633/267 are swept; the
        # directories of 2:201/1's points and of zone 5, beside them, are not.
        # Their lists have the same names as the swept ones.
        scene = Scene(self.path("w00"), self.user, [], ["2:201/3.1 3:633/267"])
        scene.make()
        pnt, z3 = "spool/outb/00c90003.pnt", "spool/outb.003"
        for victim in ("spool/outb/00c90001.pnt/00000001.flo", "spool/outb.005/0279010b.flo"):
            os.makedirs(os.path.dirname(scene.path(victim)))
            name = os.path.basename(os.path.dirname(victim))
            with open(scene.path("files/%s.pkt" % name), "wb") as f:
                f.write(payload(name, 5000))
            with open(scene.path(victim), "w") as f:
                f.write("^%s\r\n#%s\r\n" % (scene.path("files/%s.pkt" % name),
                                            scene.path("files/%s.pkt" % name)))
        os.makedirs(scene.path(pnt))
        os.symlink("00c90001.pnt", scene.path("spool/outb/swap-pnt"))
        os.symlink("outb.005", scene.path("spool/swap-zone"))
        scene.own()
        scene.made = scene.tree()
        victims = {d: files_below(scene.path(d)) for d in ("spool/outb/00c90001.pnt",
                                                           "spool/outb.005")}
        victim_files = {n: read_or_none(scene.path("files/" + n))
                        for n in ("00c90001.pnt.pkt", "outb.005.pkt")}
        pairs = [(scene.path(pnt), scene.path("spool/outb/swap-pnt")),
                 (scene.path(z3), scene.path("spool/swap-zone"))]
        racer = self.racer(scene, EXCHANGE, *[p for pair in pairs for p in pair])
        seen = collections.Counter()
        problems = []
        for i in range(self.SWEEPS):
            # The racer held still while the tosser adds a line to each list,
            # in the real directory, wherever it stands.
            self.hold_still(racer)
            reals = [b if os.path.islink(a) else a for a, b in pairs]
            for lst, real, name in (("spool/outb/00c90003.pnt/00000001.flo", reals[0], "p"),
                                    ("spool/outb.003/0279010b.flo", reals[1], "z")):
                self.add(scene, lst, "^", "files/%s%d.pkt" % (name, i), payload(name, 100 + i),
                         os.path.join(real, os.path.basename(lst)))
            os.kill(racer.pid, signal.SIGCONT)
            done = scene.sweep()
            self.assertEnded(done, "sweep %d" % i)
            seen[(done.out, done.err, done.status)] += 1
        self.stop(racer)
        for a, b in pairs:
            if os.path.islink(a):
                exchange(a, b)
        problems += scene.check_whole("after the raced sweeps")
        # Once the racer is gone, the next sweep finishes both lists.
        done = scene.sweep()
        self.assertEqual(("", "", 0), done.outcome())
        problems += scene.check_finished(["spool/outb/swap-pnt", "spool/swap-zone",
                                          "spool/outb/00c90001.pnt/00000001.flo",
                                          "spool/outb.005/0279010b.flo",
                                          "files/00c90001.pnt.pkt", "files/outb.005.pkt"])
        outb = self.path("w00/spool")
        link_left_alone = {"tarv-outbound: %s/outb/00c90003.pnt: a symbolic link, left alone\n"
                           % outb, "tarv-outbound: %s/outb.003: a symbolic link, left alone\n"
                           % outb}
        for (out, err, status), n in seen.items():
            lines = set(err.splitlines(keepends=True))
            if out or not lines <= link_left_alone or status != (2 if err else 0):
                problems.append("%d sweeps: %r" % (n, (out, err, status)))
        print("\nraced sweeps:" + sketch(seen, scene.root), file=sys.stderr)
        # Nothing of the other nodes' was worked, nor made beside their lists.
        self.assertEqual(victims, {d: files_below(scene.path(d)) for d in victims})
        self.assertEqual(victim_files, {n: read_or_none(scene.path("files/" + n))
                                        for n in victim_files})
        self.assertNotIn(b"pnt.pkt", scene.log_text())
        self.assertNotIn(b"outb.005", scene.log_text())
        self.assertEqual([], problems)
        # The race was run: some sweeps found a link, some worked the lists.
        self.assertTrue(any(err for _, err, _ in seen), seen)
        self.assertTrue(any(not err for _, err, _ in seen), seen)

    def test_a_list_swapped_for_a_fifo_and_back_hangs_nothing_and_loses_nothing(self):
        # The tosser adds a line before every sweep; the racer swaps the list
        # for a FIFO of its own and back.
        lst = "spool/outb/00c90003.flo"
        scene = Scene(self.path("w00"), self.user, [], ["2:201/3"])
        scene.make()
        a, b = scene.path(lst), scene.path("spool/outb/swap.fifo")
        os.mkfifo(b)
        scene.own()
        scene.made = scene.tree()
        racer = self.racer(scene, EXCHANGE, a, b)
        seen = collections.Counter()
        destroyed = []  # how the FIFO went, and when
        problems = []
        for i in range(self.SWEEPS):
            self.hold_still(racer)
            if is_fifo(a):
                exchange(a, b)
            if not is_fifo(b):
                # The FIFO is gone: the sweep replaced or removed what stood
                # under the list's name. Whatever list it left under the
                # racer's name holds no line that the list does not.
                left = read_or_none(b)
                lines = scene.list_lines(lst) or []
                lost = [l for l in (left or b"").replace(b"\r", b"").split(b"\n")
                        if l and not l.startswith(b"~") and l not in lines]
                destroyed.append((i, "replaced" if left is not None else "removed", lost))
                if os.path.lexists(b):
                    os.remove(b)
                os.mkfifo(b)
                if ROOT:
                    os.chown(b, scene.user.pw_uid, scene.user.pw_gid)
            problems += scene.check_whole("before sweep %d" % i)
            self.add(scene, lst, "^", "files/f%d.pkt" % i, payload("f%d" % i, 3000))
            os.kill(racer.pid, signal.SIGCONT)
            done = scene.sweep()
            self.assertEnded(done, "sweep %d" % i)
            seen[(done.out, done.err, done.status)] += 1
        self.stop(racer)
        if is_fifo(a):
            exchange(a, b)
        problems += scene.check_whole("after the raced sweeps")
        done = scene.sweep()
        self.assertEqual(("", "", 0), done.outcome())
        problems += scene.check_finished(["spool/outb/swap.fifo"])
        # A list replaced again and again as the sweep takes it is another
        # program's: busy, for the next sweep. A list that the FIFO stood for
        # as it was opened, and that stands again by the time the sweep says
        # why, is told as one it may not write (see
        # ListReplacedAsItIsOpened).
        allowed = {("", "tarv-outbound: %s: not a regular file, left alone\n" % a, 2),
                   ("%s: the node is busy, left to the next sweep\n" % a, "", 3),
                   ("", "tarv-outbound: %s: cannot be written (owner %s, mode 0644), left alone\n"
                    % (a, scene.user.pw_name), 2),
                   ("", "", 0)}
        for outcome, n in seen.items():
            if outcome not in allowed:
                problems.append("%d sweeps: %r" % (n, outcome))
        print("\nraced sweeps:%s\n    the FIFO replaced or removed by the sweep before sweep %s" %
              (sketch(seen, scene.root), [d[0] for d in destroyed]), file=sys.stderr)
        self.assertEqual([], [d for d in destroyed if d[2]], "lines left only in a file no list's")
        self.assertEqual([], problems)
        self.assertTrue(any(err for _, err, _ in seen), seen)
        self.assertTrue(any(not err for _, err, _ in seen), seen)

    def test_the_log_moved_away_as_sweeps_run_keeps_every_block_whole(self):
        # Five lists whose lines stay (each a missing file's), so that every
        # sweep writes a block for each; the rotator renames the log under a
        # new name every few milliseconds, and makes the new one itself on
        # every other turn.
        entries = [entry("spool/outb/00c9%04x.flo" % n, "", "files/gone%d.zip" % n, None)
                   for n in range(10, 15)]
        scene = Scene(self.path("w00"), self.user, entries,
                      [" ".join("2:201/%d" % n for n in range(10, 15))])
        scene.make()
        racer = self.racer(scene, ROTATE, scene.logfile)
        outcomes = []
        for i in range(self.SWEEPS):
            done = scene.sweep()
            self.assertEnded(done, "sweep %d" % i)
            outcomes.append(done.outcome())
        self.stop(racer)
        told = sorted(scene.stay_lines().values())
        self.assertEqual([(told, "", 2)] + [([], "", 2)] * (self.SWEEPS - 1),
                         [(sorted(o.splitlines(keepends=True)), e, s) for o, e, s in outcomes])
        block = lambda e: [LOG_BEGIN, "Input file: %s" % scene.path(e.list),
                           "Processing: %s" % scene.line(e),
                           "Couldn't open or nonexistant file: %s - Skipped" % scene.line(e),
                           "Updated input file: %s" % scene.path(e.list), "Files processed: 1",
                           "End"]
        wanted = {tuple(block(e)): e.list for e in entries}
        logs = sorted(n for n in os.listdir(scene.path("log")))
        found = collections.Counter()
        problems = []
        for name in logs:
            full = scene.path("log/" + name)
            st = os.stat(full)
            if (stat.S_IMODE(st.st_mode), st.st_uid) != (0o640, scene.user.pw_uid):
                problems.append("%s: mode %o, owner %d" % (name, st.st_mode, st.st_uid))
            text = harness.STAMP.sub(b"_ STAMP Tarv ", read_or_none(full))
            # Blocks, each a bare line end and its entries; nothing else.
            if not re.fullmatch(rb"(\r\n(\r\n_ STAMP Tarv [^\r\n]*)+)*", text):
                problems.append("%s is no run of whole blocks: %r" % (name, text[:300]))
                continue
            for b in text.split(b"\r\n\r\n")[1:]:
                messages = tuple(m.decode() for m in re.findall(rb"_ STAMP Tarv ([^\r\n]*)", b))
                if messages in wanted:
                    found[wanted[messages]] += 1
                else:
                    problems.append("%s: a block cut or mixed: %r" % (name, messages))
        print("\n%d sweeps, the log in %d files" % (self.SWEEPS, len(logs)), file=sys.stderr)
        self.assertEqual([], problems)
        self.assertEqual({e.list: self.SWEEPS for e in entries}, dict(found))
        self.assertGreater(len(logs), self.SWEEPS // 4, "the log was moved away as sweeps ran")

    def test_two_sweeps_started_at_once_move_every_file_once(self):
        entries, nodes, crlf = many_lists(100)

        def one(i):
            scene = Scene(self.path("w%02d" % i), self.user, entries, nodes, crlf)
            scene.make()
            moved = {e.target: os.lstat(scene.path(e.source)).st_ino
                     for e in entries if e.prefix == "^" and e.data is not None}
            procs = [scene.start(), scene.start()]
            dones = []
            for proc in procs:
                try:
                    out, err = proc.communicate(timeout=SWEEP_SECONDS)
                except subprocess.TimeoutExpired:
                    kill(proc)
                    out, err = proc.communicate()
                    err += b"(hangs)"
                done = Done(proc.returncode, out.decode("latin-1"), err.decode("latin-1"), 0)
                for problem in scene.check_reasons(done):
                    done.err += "(%s)\n" % problem
                dones.append(done.outcome())
            problems = scene.check_whole("after both sweeps") + scene.check_finished()
            told = sorted(scene.stay_lines().values())
            other = ("", "tarv-outbound: another sweep is running in %s\n" % scene.path("state"), 3)
            lines = sorted(l for out, _, _ in dones for l in out.splitlines(keepends=True))
            if lines != told or any(d[1:] != ("", 2) and d != other for d in dones):
                problems.append("the sweeps: %r" % dones)
            # Each file once: moved (the very file), copied, truncated or
            # deleted by one sweep alone.
            log = scene.log_text().decode("latin-1")
            for e in entries:
                if e.data is None:
                    continue
                said = {"^": "Source file deleted: %s" % scene.path(e.source),
                        "#": "Source file truncated: %s" % scene.path(e.source),
                        # The target as the pass forms it: the hold, a
                        # backslash, the name.
                        "": "Source file copied to: %s\\%s" % (scene.path("hold"), e.target)}
                if log.count(" Tarv %s\r\n" % said[e.prefix]) != 1:
                    problems.append("%s: %d times %r" % (e.source, log.count(said[e.prefix]),
                                                         said[e.prefix]))
            for target, ino in moved.items():
                if os.lstat(scene.path("hold/" + target)).st_ino != ino:
                    problems.append("hold/%s is not the file moved" % target)
            shutil.rmtree(scene.root, ignore_errors=True)
            return problems, sum(d == other for d in dones)

        rounds = in_pool(one, range(20))
        print("\n20 rounds; in %d one sweep found the other running" %
              sum(n for _, n in rounds), file=sys.stderr)
        self.assertEqual([], [p for p, _ in rounds if p])
        self.assertGreater(sum(n for _, n in rounds), 10)


@posix_only("the sweep runs the POSIX build")
@unittest.skipIf(STRACE is None, "needs strace")
class ListReplacedAsItIsOpened(SweepCase):
    """A list that a FIFO stands for as the sweep opens it, and that stands
    again under its name by the time the sweep says why it was not worked:
    the sweep's own calls are held up by strace (the open of the list, then
    the close of what it opened) while another process swaps the names."""

    DELAY = 1.5  # seconds each call is held up

    def test_what_the_sweep_says_of_it_is_true(self):
        lst = "spool/outb/00c90003.flo"
        scene = Scene(self.path("w00"), self.user,
                      [entry(lst, "^", "files/a.pkt", payload("a", 100))], ["2:201/3"])
        scene.make()
        clean = scene.sweep(("-e", "trace=all"))
        self.assertEqual(("", "", 0), clean.outcome())
        calls = clean.calls
        at = next(i for i, c in enumerate(calls)
                  if c[1] == "openat" and '"00c90003.flo", O_RDWR' in c[2])
        tid = calls[at][0]
        opens = sum(1 for t, n, _ in calls[:at + 1] if (t, n) == (tid, "openat"))
        closes = sum(1 for t, n, _ in calls[:at] if (t, n) == (tid, "close")) + 1
        scene.make()
        a, b = scene.path(lst), scene.path("spool/outb/swap.fifo")
        os.mkfifo(b)
        scene.own()
        delay = int(self.DELAY * 1e6)
        proc = scene.start(("-e", "inject=openat:delay_enter=%d:when=%d" % (delay, opens),
                            "-e", "inject=close:delay_enter=%d:when=%d" % (delay, closes)),
                           scene.root + ".trace")
        self.addCleanup(lambda: (kill(proc), proc.wait()))
        # The list's block begins just before it is opened.
        deadline = time.monotonic() + SWEEP_SECONDS
        while b"Input file: " not in scene.log_text():
            self.assertLess(time.monotonic(), deadline, "the sweep never reached the list")
            time.sleep(0.01)
        time.sleep(self.DELAY / 2)
        exchange(a, b)  # a FIFO as the list is opened
        time.sleep(self.DELAY)
        exchange(a, b)  # the list again as the sweep says why
        out, err = proc.communicate(timeout=SWEEP_SECONDS)
        os.remove(scene.root + ".trace")
        out, err = out.decode(), err.decode()
        self.assertIn(b" Tarv Couldn't open input file: %s\r\n" % a.encode(), scene.log_text())
        self.assertEqual("^%s\n" % scene.path("files/a.pkt"), read_or_none(a).decode())
        # What it refused, as the refusal found it: not what stands there
        # once it says so.
        self.assertEqual(("", "tarv-outbound: %s: not a regular file, left alone\n" % a, 2),
                         (out, err, proc.returncode))


@posix_only("the sweep runs the POSIX build")
@powercut.needs_fuse
class PowerCutAtRandomMoments(SweepCase):
    """The fifty lists on the power-cut file system, their files long on
    disk: a sweep killed at a random moment and the power cut with it (the
    kill first, as a machine without power runs nothing), the machine booted
    again, then ordinary sweeps."""

    ROUNDS = 12

    def scene_on(self, name):
        fs = powercut.PowercutFs(self.path(name), self.path(name + ".image"))
        fs.mount()
        self.addCleanup(fs.close)
        entries, nodes, crlf = many_lists()
        return fs, Scene(fs.path("w"), self.user, entries, nodes, crlf)

    def cut_state(self, name, kill_after, by_signal):
        fs, scene = self.scene_on(name)

        def cut():
            if by_signal:
                fs.cut_by_signal()
            else:
                fs.cut()
            fs.remount()
            return ", power cut (%s)" % ("SIGUSR1" if by_signal else "control file")

        try:
            return SweepState(scene, kill_after=kill_after, on_made=fs.sync,
                              on_faulted=cut).go()
        finally:
            fs.close()
            for path in (fs.image, fs.errors):
                if os.path.exists(path):
                    os.remove(path)

    def test_a_power_cut_at_a_random_moment_of_a_sweep_loses_nothing(self):
        fs, clean = self.scene_on("clean")
        clean.make()
        fs.sync()
        done = clean.sweep()
        self.assertEqual((sorted(clean.stay_lines().values()), "", 2),
                         (sorted(done.out.splitlines(keepends=True)), done.err, done.status))
        self.assertEqual([], clean.check_finished())
        fs.close()
        # The power cut just after a whole sweep: what it had not committed
        # (its lists' removals, its flags', its records', the log) may come
        # back, and the next sweeps finish it.
        after_whole = self.cut_state("whole", None, False)
        self.assertEqual([], after_whole.problems, after_whole.describe())
        seed = int(os.environ.get("TARV_SEED") or time.time())
        rng = random.Random(seed)
        # Moments in the first part of a sweep's time: the end of the clean
        # sweep's time is mostly the process going away.
        delays = [rng.uniform(0, 0.8 * done.seconds) for _ in range(self.ROUNDS)]
        states = in_pool(lambda i: self.cut_state("fs%02d" % i, delays[i], i % 2 == 0),
                         range(self.ROUNDS))
        print("\nseed %d (TARV_SEED): a clean sweep took %.3f s; of %d sweeps %d were killed "
              "with the power, with these numbers of the %d files in the hold after the cut: "
              "%s; %d with problems" %
              (seed, done.seconds, len(states), sum(s.killed for s in states),
               sum(e.data is not None for e in clean.entries),
               sorted(s.copied for s in states if s.killed), sum(bool(s.problems) for s in states)),
              file=sys.stderr)
        assert_killed_and_whole(self, seed, states)


@posix_only("the sweep runs the POSIX build")
@unittest.skipIf(not (CRASHMAIL and ZIP and UNZIP),
                 "crashmail (with zip and unzip) is not installed")
class TossedWhileSwept(SweepCase):
    """Sweeps in a loop beside a real crashmail that tosses echomail for the
    swept node 2:201/3: crashmail packs it into bundles in the outbound and
    lists them in 00c90003.flo, under the node's busy flag, which it honours
    as the sweep does. A line of a missing file stays in the list, so that
    every sweep takes the flag and replaces the list."""

    ROUNDS, PER_PACKET = 8, 5

    def test_no_mail_is_lost_while_sweeps_run_in_a_loop(self):
        lst = "spool/outb/00c90003.flo"
        scene = Scene(self.path("w00"), self.user, [entry(lst, "", "files/gone.zip", None)],
                      ["2:201/3"])
        scene.make()
        for rel in ("cm/inb", "cm/tmp", "cm/pkt", "cm/bad"):
            os.makedirs(scene.path(rel))
        with open(scene.path("cm/crashmail.prefs"), "w") as f:
            f.write("\n".join([
                'SYSOP "Sysop"', 'LOGFILE "%s"' % scene.path("cm/crashmail.log"), "LOGLEVEL 3",
                'DUPEFILE "%s" 200' % scene.path("cm/dupes"), "DUPEMODE BAD", "DEFAULTZONE 2",
                'INBOUND "%s"' % scene.path("cm/inb"), 'OUTBOUND "%s"' % scene.path("spool/outb"),
                'TEMPDIR "%s"' % scene.path("cm/tmp"), 'CREATEPKTDIR "%s"' % scene.path("cm/pkt"),
                'PACKETDIR "%s"' % scene.path("spool/outb"),
                'STATSFILE "%s"' % scene.path("cm/stats"), "MAXPKTSIZE 50", "MAXBUNDLESIZE 100",
                'PACKER "ZIP" "%s -q -j %%a %%f" "%s -q -j %%a" "PK"' % (ZIP, UNZIP),
                "AKA 2:201/330", 'DOMAIN "FidoNet"', 'NODE 2:201/2 "ZIP" ""',
                'NODE 2:201/3 "ZIP" ""', 'AREA "BAD" 2:201/330 MSG "%s"' % scene.path("cm/bad"),
                'AREA "TEST" 2:201/330', "EXPORT 2:201/2 2:201/3", ""]))
        scene.own()
        tossed, outcomes, tosses = {}, [], []
        stop = threading.Event()

        def sweeps():
            while True:
                last = stop.is_set()
                outcomes.append(scene.sweep())
                if last:
                    return
                time.sleep(random.random() * 0.02)

        def toss():
            done = subprocess.run(scene.as_user() + [CRASHMAIL, "SETTINGS",
                                                     scene.path("cm/crashmail.prefs"), "TOSS"],
                                  cwd=scene.path("cm"), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=SWEEP_SECONDS)
            self.assertEqual(0, done.returncode, done.stdout)
            tosses.append(done.stdout)

        loop = threading.Thread(target=sweeps)
        loop.start()
        try:
            for n in range(self.ROUNDS):
                serials = range(n * self.PER_PACKET + 1, (n + 1) * self.PER_PACKET + 1)
                for serial in serials:
                    tossed[serial] = message_body(serial)
                inbound = scene.path("cm/inb/%08x.pkt" % (n + 1))
                with open(inbound, "wb") as f:
                    f.write(packet(serials))
                # The packet alone: the sweeps beside make and remove files
                # of their own in the tree as it would be walked.
                if ROOT:
                    os.chown(inbound, scene.user.pw_uid, scene.user.pw_gid)
                toss()
                # crashmail names its packets after the second (see
                # test_peers): one toss a second.
                time.sleep(1.1)
        finally:
            stop.set()
            loop.join(timeout=4 * SWEEP_SECONDS)
        self.assertFalse(loop.is_alive())
        # What a busy node kept back is packed now, and swept.
        toss()
        outcomes.append(scene.sweep())
        allowed = {("", "", 2), (scene.stay_lines()[lst], "", 2),
                   ("%s: the node is busy, left to the next sweep\n" % scene.path(lst), "", 3)}
        seen = collections.Counter(d.outcome() for d in outcomes)
        log = scene.log_text()
        print("\n%d sweeps beside %d tosses, by status: %s; crashmail found the node busy %d "
              "times; %d bundles moved, %d found their name taken in the hold" %
              (len(outcomes), self.ROUNDS + 1, {k[2]: n for k, n in seen.items()},
               sum(b"busy" in t for t in tosses),
               log.count(b" Tarv Source file deleted: "),
               log.count(b" Tarv Destination file exists: ")), file=sys.stderr)
        self.assertEqual({}, {k: n for k, n in seen.items() if k not in allowed})
        self.assertIn(b" Tarv Source file deleted: ", scene.log_text())
        found = collections.defaultdict(list)
        for top in ("hold", "spool/outb", "cm/pkt", "cm/inb"):
            for name in sorted(os.listdir(scene.path(top))):
                data = read_or_none(scene.path(top + "/" + name)) or b""
                if data[:2] == b"PK":
                    with zipfile.ZipFile(scene.path(top + "/" + name)) as bundle:
                        parts = [bundle.read(member) for member in bundle.namelist()]
                elif name.lower().endswith(".pkt"):
                    parts = [data]
                else:
                    continue
                for part in parts:
                    for serial, texts in messages_in(part).items():
                        found[serial] += texts
        self.assertEqual(sorted(tossed), sorted(found), "every message")
        for serial, texts in found.items():
            self.assertEqual(1, len(texts), "message %d more than once" % serial)
            self.assertIn(tossed[serial], texts[0])
        self.assertEqual([], os.listdir(scene.path("cm/bad")))
        # The last sweep took every bundle: the outbound holds nothing of
        # the node's but its list of the line that stays, and nothing of
        # Tarv's.
        self.assertEqual(["00c90003.flo"], sorted(n for n in os.listdir(scene.path("spool/outb"))
                                                  if n.lower().startswith("00c90003")))
        self.assertEqual(scene.expected_list(lst), read_or_none(scene.path(lst)))


@posix_only("the sweep runs the POSIX build")
@unittest.skipIf(STRACE is None, "needs strace")
class StopDuringACommit(SweepCase):
    """A stop that comes while the pass commits a batch (each commit of the
    volume held up by strace for a while) ends the sweep as any stop does:
    the list left as it was, for the next sweep."""

    DELAY = 1.5  # seconds each commit is held up

    def test_is_a_stop(self):
        lst = "spool/outb/00c90003.flo"
        scene = Scene(self.path("w00"), self.user,
                      [entry(lst, "^", "files/a.pkt", payload("a", 100))], ["2:201/3"])
        scene.make()
        trace = scene.root + ".trace"
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        proc = scene.start(("-e", "inject=syncfs:delay_enter=%d:when=1" % (self.DELAY * 1e6)),
                           trace)
        self.addCleanup(lambda: (kill(proc), proc.wait()))
        # The batch's record is made just before its first commit.
        deadline = time.monotonic() + SWEEP_SECONDS
        while not os.path.exists(scene.path("spool/outb/00c90003.tvr")):
            self.assertLess(time.monotonic(), deadline, "the sweep never reached the batch")
            time.sleep(0.01)
        kill(proc, signal.SIGTERM)
        out, err = proc.communicate(timeout=SWEEP_SECONDS)
        self.assertIn(b" Tarv Stop requested: SIGTERM - Stopped\r\n", scene.log_text())
        self.assertEqual(b"^%s\n" % scene.path("files/a.pkt").encode(),
                         read_or_none(scene.path(lst)))
        self.assertEqual([], os.listdir(scene.path("hold")))
        self.assertEqual((b"", b"tarv-outbound: stopped; the next sweep goes on from here\n", 3),
                         (out, err, proc.returncode))


@posix_only("the sweep runs the POSIX build")
class SmallLimitOfOpenFiles(SweepCase):
    """A sweep in a container whose limit of open files is small: it takes
    fewer lists into each pass, and works every list all the same."""

    LIMIT = 48

    def test_every_list_is_worked_in_one_sweep(self):
        entries, nodes, crlf = many_lists()
        scene = Scene(self.path("w00"), self.user, entries, nodes, crlf)
        scene.make()
        scene.files_limit = self.LIMIT
        done = scene.sweep()
        # A pass that left its first list's log open held one descriptor more
        # for every group, until a later group's copies, keep files or lists
        # could not be opened.
        self.assertEqual((sorted(scene.stay_lines().values()), "", 2),
                         (sorted(done.out.splitlines(keepends=True)), done.err, done.status))
        self.assertEqual([], scene.check_finished())


if __name__ == "__main__":
    unittest.main()
