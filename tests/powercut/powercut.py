"""Mounts the power-cut file system (tarv-powercut-fs) for a test, cuts its
power and mounts it again, as a machine that lost power boots again.

The file system keeps, beside what the programs see, what a disk would still
hold after a power cut: a file's bytes as of its last fsync, a directory's
names as of its last fsync (and, unless mounted with "strict_names", a file's
own names as of its fsync, as ext4's journal commits them). syncfs() and
sync() never reach a FUSE server, so they make nothing durable, as on every
FUSE file system. A cut throws away everything that is not durable.

The binary comes from TARV_POWERCUT_FS (set by CMake; empty when it was not
built), else from the default build directory.
"""

import contextlib
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_configured = os.environ.get("TARV_POWERCUT_FS")
BINARY = os.path.abspath(_configured) if _configured else os.path.join(
    HERE, "..", "..", "build", "tests", "powercut", "tarv-powercut-fs")
CONTROL = ".powercut"
ROOT = hasattr(os, "geteuid") and os.geteuid() == 0

_libc = ctypes.CDLL(None, use_errno=True) if sys.platform.startswith("linux") else None


def unavailable():
    """Why the file system cannot be mounted here, or None."""
    if not sys.platform.startswith("linux"):
        return "needs Linux's FUSE"
    if _configured == "":
        return "tarv-powercut-fs was not built (no libfuse3 found at configure time)"
    if not os.access(BINARY, os.X_OK):
        return "tarv-powercut-fs not found at %s" % BINARY
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as e:
        return "/dev/fuse cannot be opened here: %s" % e.strerror
    if not ROOT:
        helper = shutil.which("fusermount3")
        if helper is None:
            return "needs fusermount3 to mount as a user"
        if not os.stat(helper).st_mode & 0o4000:
            return "fusermount3 is not set-user-ID here"
    return None


REASON = unavailable()
# Set where the tests must run (scripts/test, as root with /dev/fuse): a
# missing build or package then fails the tests rather than skipping them.
REQUIRED = os.environ.get("TARV_POWERCUT_REQUIRED") == "1"


def needs_fuse(cls):
    """Skips a test class, saying why, where the file system cannot be
    mounted; fails it instead where it is required."""
    if REASON is None:
        return cls
    if not REQUIRED:
        return unittest.skip(REASON)(cls)

    def fail(self):
        self.fail("the power-cut tests must run here, but " + REASON)

    cls.setUp = fail
    return cls


class Stats:
    """What the file system counted: cuts, and every fsync, fdatasync and
    fsyncdir request by the path its file had then."""

    def __init__(self, text):
        self.cuts = 0
        self.requests = {}
        for line in text.splitlines():
            if line.startswith("cuts "):
                self.cuts = int(line[5:])
                continue
            request, number, path = line.split(" ", 2)
            self.requests[(request, path)] = int(number)

    def count(self, request, path=None):
        return sum(n for (r, p), n in self.requests.items()
                   if r == request and (path is None or p == path))

    def paths(self, request):
        return sorted(p for (r, p) in self.requests if r == request)


class PowercutFs:
    """One mount, at mountpoint, whose state lives on in image across
    unmounts."""

    def __init__(self, mountpoint, image, options=()):
        self.mountpoint = mountpoint
        self.image = image
        self.options = list(options)
        self.proc = None
        self.errors = image + ".stderr"

    def path(self, rel=""):
        return os.path.join(self.mountpoint, *[p for p in rel.split("/") if p])

    def mount(self):
        os.makedirs(self.mountpoint, exist_ok=True)
        command = [BINARY, "-o", ",".join(["image=" + self.image] + self.options),
                   self.mountpoint]
        with open(self.errors, "ab") as errors:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=errors,
                                         start_new_session=True)
        # The server says so once the mount is in place.
        ready = self.proc.stdout.readline()
        if ready != b"ready\n":
            status = self.proc.wait()
            self.proc = None
            raise RuntimeError("tarv-powercut-fs did not mount %s (status %d): %s" %
                               (self.mountpoint, status, self.stderr()))

    def stderr(self):
        try:
            with open(self.errors, "rb") as f:
                return f.read().decode("utf-8", "replace").strip()
        except FileNotFoundError:
            return ""

    def unmount(self):
        """A clean unmount: the server writes its whole state, durable or
        not, to the image, so that mounting again changes nothing."""
        if self.proc is None:
            return
        # A process another thread forks holds the test's open files in the
        # mount for a moment, until it execs: busy, only for that moment.
        deadline = time.monotonic() + 10
        while True:
            done = subprocess.run(_unmount_command(self.mountpoint), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            busy = b"busy" in done.stdout
            if done.returncode == 0 or not busy or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if done.returncode != 0:
            raise RuntimeError("cannot unmount %s: %s" %
                               (self.mountpoint, done.stdout.decode().strip()))
        status = self.proc.wait(timeout=120)
        self.proc.stdout.close()
        self.proc = None
        if status != 0:
            raise RuntimeError("tarv-powercut-fs ended with status %d: %s" %
                               (status, self.stderr()))

    def remount(self):
        """The machine boots again: the kernel keeps nothing of the mount."""
        self.unmount()
        self.mount()

    def close(self):
        """Unmounts whatever state the test left (for cleanups): lazily when
        something still holds the mount, and the server is stopped."""
        if self.proc is None:
            return
        done = subprocess.run(_unmount_command(self.mountpoint), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            subprocess.run(_unmount_command(self.mountpoint, lazy=True),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc = None

    def command(self, *words):
        fd = os.open(self.path(CONTROL), os.O_WRONLY)
        try:
            os.write(fd, (" ".join(words) + "\n").encode())
        finally:
            os.close(fd)

    def cut(self):
        """The power goes: every byte and name that is not durable is lost."""
        self.command("cut")

    def cut_by_signal(self):
        """The same cut, by SIGUSR1; returns once the server has made it."""
        before = self.stats().cuts
        os.kill(self.proc.pid, signal.SIGUSR1)
        # The signal is taken by a thread of the server's own; wait until it
        # has counted the cut (a wait, not a measure of time).
        for _ in range(6000):
            if self.stats().cuts > before:
                return
            time.sleep(0.01)
        raise RuntimeError("tarv-powercut-fs did not cut on SIGUSR1")

    def sync(self):
        """Makes everything durable without counting it: a fixture that has
        long been on disk."""
        self.command("sync")

    def reset(self):
        """Starts the counts again."""
        self.command("reset")

    def stats(self):
        with open(self.path(CONTROL), "rb") as f:
            return Stats(f.read().decode("utf-8", "surrogateescape"))

    def tree(self, rel=""):
        """Everything below rel: every directory as None, every file with its
        bytes, every symbolic link as ("link", target)."""
        found = {}
        top = self.path(rel)
        for here, dirs, names in os.walk(top):
            for name in dirs + names:
                full = os.path.join(here, name)
                key = os.path.relpath(full, top)
                if os.path.islink(full):
                    found[key] = ("link", os.readlink(full))
                elif name in dirs:
                    found[key] = None
                else:
                    with open(full, "rb") as f:
                        found[key] = f.read()
        return found


def _unmount_command(mountpoint, lazy=False):
    if shutil.which("fusermount3") is not None:
        return ["fusermount3", "-u"] + (["-z"] if lazy else []) + [mountpoint]
    return ["umount"] + (["-l"] if lazy else []) + [mountpoint]


def mount(case, scratch, *options, name="fs"):
    """Mounts a fresh file system at scratch/name for a unittest case, to be
    unmounted by the case's cleanups."""
    fs = PowercutFs(os.path.join(scratch, name), os.path.join(scratch, name + ".image"),
                    options)
    fs.mount()
    case.addCleanup(fs.close)
    return fs


@contextlib.contextmanager
def mounted(scratch, *options, name="fs"):
    """The same as a context manager: yields the mounted file system."""
    fs = PowercutFs(os.path.join(scratch, name), os.path.join(scratch, name + ".image"),
                    options)
    fs.mount()
    try:
        yield fs
    finally:
        fs.close()


# The calls Python's os module lacks.

def _check(result, what):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), what)


def syncfs(path):
    """syncfs() on the file system that holds path."""
    fd = os.open(path, os.O_RDONLY)
    try:
        _check(_libc.syncfs(fd), path)
    finally:
        os.close(fd)


RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2


def renameat2(old, new, flags):
    _check(_libc.renameat2(-100, os.fsencode(old), -100, os.fsencode(new),
                           ctypes.c_uint(flags)), old)


def fsync_path(path):
    """fsync() on a file or a directory by its path."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_file(path, data, sync=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, data)
        if sync:
            os.fsync(fd)
    finally:
        os.close(fd)

