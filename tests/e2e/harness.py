"""Runs the built tarv in scratch directories and compares what it prints,
its exit status and the files it leaves, byte for byte.

The binary comes from TARV_BIN and an optional command to put before it from
TARV_RUNNER (for example "wine" for a Windows build), so the same suite can
test any build of the program.
"""

import contextlib
import fcntl
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.abspath(os.environ.get("TARV_BIN") or os.path.join(HERE, "..", "..", "build", "tarv"))
RUNNER = shlex.split(os.environ.get("TARV_RUNNER", ""))
WINDOWS = BIN.lower().endswith(".exe")
WINE = WINDOWS and any(os.path.basename(part).startswith("wine") for part in RUNNER)
# The Windows tests' program that holds a file open (tests/support/hold_open.cc).
HOLD_OPEN = os.environ.get("TARV_HOLD_OPEN", "")
ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
NOBODY = 65534

BANNER = (
    "Tarv, 1.0 10-27-95\n"
    "Free software, provided as is, without warranty of any kind.\n"
    "Written and maintained by the Tarv developers;\n"
    "send reports with the console output and the list to the Tarv tracker.\n"
    "\n"
)

USAGE = (
    "\nUsage:\tTarv -f<floname> -d<path> [-l<logname>]\n\n"
    "  -f<flofile>  = Bink/Opus style .flo file list\n"
    "  -d<path>     = Destination directory\n"
    "  -l<logname> = (Opt) Logfile name (default: Tarv.Log)\n"
    "  -t          = (Opt) Test mode only\n"
    "\nPlease refer to documentation for additional information.\n"
)

STAMP = re.compile(
    rb"_ (0[1-9]|[12][0-9]|3[01]) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    rb"([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] Tarv "
)


def log_block(*entries):
    """The bytes a run appends to its log: the bare line end, then every
    entry on its own line, with no line end after the last."""
    return b"\r\n" + b"".join(b"\r\n_ STAMP Tarv " + e.encode("latin-1") for e in entries)


def summary(count):
    return "\n\nFiles processed: %d\n" % count


# The failures whose cause the system gives, as standard output shows them:
# each has one line "tarv: <what failed>: <reason>" on standard error.
FAILURES = re.compile(
    r"^(?:Could not open logfile: (.*) \.\.\. Logging disabled"
    r"|Couldn't open input file: (.*) \.\.\. Aborting"
    r"|Couldn't create busy flag: (.*) \.\.\. Aborting"
    r"|Couldn't open keep file: (.*) - Stopping"
    r"|Error writing keep file: (.*) - Stopping"
    r"|Error reading input file: (.*) - Stopping"
    r"|Error reading batch record: (.*) - Stopping"
    r"|Couldn't open or nonexistant file: (.*) - Skipping"
    r"|Couldn't open destination file: (.*) - Skipping"
    r"|Error copying to destination file: (.*) - Skipping"
    r"|Error deleting temporary file: (.*)"
    r"|Error truncating source file: (.*)"
    r"|Error deleting source file: (.*)"
    r"|Error updating input file: (.*)"
    r"|Error deleting input file: (.*))$", re.M)
REASON = re.compile(r"^tarv: (.*): ([^:\n]+)$")


def failures_of(out):
    """What each failure standard output reports names, in order."""
    return [next(g for g in m.groups() if g is not None) for m in FAILURES.finditer(out)]


def reasons_of(err):
    """Standard error as (what failed, reason) pairs; None for a line that is
    not one."""
    found = []
    for line in err.splitlines():
        m = REASON.match(line)
        found.append((m.group(1), m.group(2)) if m else None)
    return found


@contextlib.contextmanager
def installing_from(build):
    """One install (or package) at a time from a build directory: each
    writes its list of what it installed there, and suites start at once."""
    with open(os.path.join(build, "tarv-e2e-install.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


class Result:
    def __init__(self, status, out, err):
        self.status = status
        self.out = out
        self.err = err


class TarvCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tarv-e2e-")
        # A cleanup, not tearDown: cleanups run last and in reverse order, so
        # whatever a test mounts below the scratch directory (and unmounts in
        # its own cleanup) is gone before the directory is removed.
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        os.chmod(self.root, 0o755)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
        if WINDOWS:
            self.env["WINEDEBUG"] = "-all"
            # Wine finds its running server below TMPDIR.
            for name in ("HOME", "WINEPREFIX", "DISPLAY", "TMPDIR"):
                if name in os.environ:
                    self.env[name] = os.environ[name]

    # Files, by path relative to the scratch directory.
    def path(self, rel):
        return os.path.join(self.root, *rel.split("/"))

    def write(self, rel, data):
        full = self.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("latin-1"))

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def exists(self, rel):
        return os.path.lexists(self.path(rel))

    def mkdir(self, rel):
        os.makedirs(self.path(rel), exist_ok=True)

    def share(self, rel):
        """A directory others may change too (group-writable): a "^" file
        there is moved by a second name, the first removed after its mark,
        rather than renamed."""
        os.chmod(self.path(rel), 0o775)

    def files(self):
        """Every file below the scratch directory, with its bytes."""
        found = {}
        for top, dirs, names in os.walk(self.root):
            for name in names:
                full = os.path.join(top, name)
                rel = os.path.relpath(full, self.root).replace(os.sep, "/")
                with open(full, "rb") as f:
                    found[rel] = f.read()
        return found

    def drive(self, letter, rel=None):
        """A DOS drive for the directory rel: on POSIX through the drive
        setting, under Windows as the directory's own Windows path."""
        rel = rel or letter.lower()
        self.mkdir(rel)
        if WINDOWS:
            return "Z:" + self.path(rel).replace("/", "\\").upper()
        self.env["TARV_DRIVE_" + letter] = self.path(rel)
        return letter + ":"

    def wine_prefix(self):
        prefix = os.environ.get("WINEPREFIX") or os.path.join(os.path.expanduser("~"), ".wine")
        if not os.path.isdir(os.path.join(prefix, "dosdevices")):
            self.skipTest("no Wine prefix at %s" % prefix)
        return prefix

    def wine_drive(self, rel):
        """A drive letter of its own for the directory rel, under Wine: a
        link in the prefix's dosdevices, taken for this test alone (a letter
        that another suite holds is passed over) and removed after it."""
        self.mkdir(rel)
        devices = os.path.join(self.wine_prefix(), "dosdevices")
        for letter in "mnopqrstuvwxy":
            link = os.path.join(devices, letter + ":")
            try:
                os.symlink(self.path(rel), link)
            except FileExistsError:
                continue
            self.addCleanup(os.unlink, link)
            return letter.upper() + ":"
        self.skipTest("no drive letter free in the Wine prefix")

    def log(self, rel):
        """The log with every time stamp checked and replaced by STAMP."""
        data = self.read(rel)
        return STAMP.sub(b"_ STAMP Tarv ", data)

    def mount_small(self, rel, kib):
        """A real file system of kib KiB at rel, to run out of room on (as root)."""
        self.mkdir(rel)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk" % kib, "tmpfs",
                               self.path(rel)], stderr=subprocess.PIPE)
        if done.returncode != 0:
            self.skipTest("cannot mount tmpfs here: %s" % done.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.path(rel)])

    def run_tarv(self, *args, cwd=None, as_nobody=False, chown=True, **popen):
        """A run; as_nobody, as the user nobody, every file below the scratch
        directory made nobody's first unless not chown."""
        command = RUNNER + [BIN] + list(args)
        if as_nobody and ROOT:
            for top, dirs, names in os.walk(self.root):
                for name in dirs + names:
                    if chown:
                        os.lchown(os.path.join(top, name), NOBODY, NOBODY)
            if chown:
                os.chown(self.root, NOBODY, NOBODY)
            command = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                       "--clear-groups"] + command
        popen.setdefault("stdout", subprocess.PIPE)
        run = lambda: subprocess.run(command, cwd=self.path(cwd) if cwd else self.root,
                                     env=self.env, stdin=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True,
                                     timeout=120, **popen)
        proc = run()
        if WINDOWS and proc.stdout == b"":
            # Tarv prints its banner before anything else, so no output at
            # all means the emulator never started it (seen once under a
            # fresh Wine prefix with many runs at once). Say so and try again.
            print("\nrunner started nothing (status %d, %r); once more" %
                  (proc.returncode, proc.stderr[-300:]), file=sys.stderr)
            proc = run()
        out = proc.stdout.decode("latin-1") if proc.stdout is not None else None
        if WINDOWS and out is not None:
            # The console keeps the host's own line end; compare past it.
            self.assertEqual(out.count("\n"), out.count("\r\n"), "Windows console line ends")
            out = out.replace("\r\n", "\n")
        if not WINDOWS and out is not None:
            self.assertReasons(out, proc.stderr.decode("latin-1"))
        return Result(proc.returncode, out, proc.stderr)

    def assertReasons(self, out, err):
        """Standard error holds the system's reason for each failure standard
        output reports, one line each, in order, and nothing else."""
        reasons = reasons_of(err)
        self.assertNotIn(None, reasons, "standard error holds only reasons: %r" % err)
        self.assertEqual(failures_of(out), [what for what, _ in reasons],
                         "one reason for each failure: %r" % err)

    def assertRun(self, result, status, text):
        self.assertEqual(text, result.out)
        self.assertEqual(status, result.status)


class OutboundCase(TarvCase):
    """An outbound on drive E: (list E:\\OUT\\HUB.FLO) and a destination
    D:\\HOLD\\, both empty."""

    def setUp(self):
        super().setUp()
        self.e = self.drive("E")
        self.d = self.drive("D")
        self.mkdir("d/hold")
        self.mkdir("e/out")
        self.flo = self.e + "\\OUT\\HUB.FLO"
        self.hold = self.d + "\\HOLD\\"


def sanitized():
    """A sanitizer build, whose runtime reserves far more address space than
    a limit on it allows."""
    with open(BIN, "rb") as f:
        return b"__asan_init" in f.read()


def strace_calls(path):
    """The calls an "strace -f -o path" log holds, one line each, in the order
    they ended: a call that another thread's call cut in two (its start
    "<unfinished ...>", its end "<... resumed>") is put together where it
    ended."""
    with open(path) as f:
        lines = f.read().splitlines()
    calls, begun = [], {}
    for line in lines:
        pid, _, text = line.partition(" ")
        text = text.lstrip()
        if text.endswith(" <unfinished ...>"):
            begun[pid] = text[:-len(" <unfinished ...>")]
        elif text.startswith("<...") and "resumed>" in text and pid in begun:
            end = re.sub(r"^(\S*)\s+= ", r"\1 = ", text.split("resumed>", 1)[1].lstrip())
            calls.append(pid + " " + begun.pop(pid) + end)
        else:
            calls.append(line)
    return calls


def posix_only(reason):
    return unittest.skipIf(WINDOWS, reason)


def needs_unprivileged_user():
    """Permissions bind only a user that is not root."""
    if WINDOWS:
        return unittest.skip("needs POSIX permissions and an unprivileged user")
    if ROOT and shutil.which("setpriv") is None:
        return unittest.skip("running as root without setpriv to drop privileges")
    return lambda f: f


def started_ago(pid):
    """Seconds since the process pid started, as the Linux host counts them."""
    with open("/proc/%d/stat" % pid) as f:
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/uptime") as f:
        up = float(f.read().split()[0])
    return up - ticks / os.sysconf("SC_CLK_TCK")
