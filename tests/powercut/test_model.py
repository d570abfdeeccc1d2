"""The power-cut file system loses what a real power cut loses, keeps what
one keeps, and otherwise behaves as a disk: these tests hold the model to
that before any test of Tarv relies on it."""

import errno
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import powercut
from powercut import fsync_path, needs_fuse, renameat2, syncfs, write_file

NOBODY = 65534

# The three models: ext4's (a file's fsync commits its own names too), the
# strict one (only a directory's fsync commits its names) and the harder one
# (every name survives a cut, pointing at its file's durable bytes).
VARIANTS = {
    "ext4": (),
    "strict": ("strict_names",),
    "names": ("names_without_data",),
}

# The durable state every case starts from.
FIXTURE = {"d": None, "d/old": b"old", "e": None}


def tree(changes=None, gone=()):
    """FIXTURE with the files of changes added or changed and those named in
    gone removed."""
    result = dict(FIXTURE)
    result.update(changes or {})
    for name in gone:
        del result[name]
    return result


def same(t):
    return {variant: t for variant in VARIANTS}


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tarv-powercut-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        os.chmod(self.scratch, 0o755)

    def mount(self, *options):
        self.fs = powercut.mount(self, self.scratch, *options)
        return self.fs

    def p(self, rel):
        return self.fs.path(rel)


@needs_fuse
class WhatACutKeeps(Scratch):
    """Each case starts from FIXTURE on disk, does its steps, reads back
    every file (so that the kernel has them cached), cuts the power, and
    compares the whole tree; then it reboots and compares again."""

    def cases(self):
        fs = self
        w = lambda rel, data, sync=False: write_file(fs.p(rel), data, sync)

        def append(rel, data):
            with open(fs.p(rel), "ab") as f:
                f.write(data)

        def rename(a, b):
            os.rename(fs.p(a), fs.p(b))

        def fsync(rel):
            fsync_path(fs.p(rel))

        def new_file_then_syncfs():
            w("d/new", b"new")
            syncfs(fs.p("d/new"))

        def copy_named_after_its_sync():
            w("d/.tmp", b"copy", sync=True)
            renameat2(fs.p("d/.tmp"), fs.p("d/COPY"), powercut.RENAME_NOREPLACE)
            fsync("d")

        def copy_named_before_its_sync():
            w("d/.tmp", b"copy")
            rename("d/.tmp", "d/COPY")

        def file_in_new_directories():
            os.makedirs(fs.p("d/sub/deeper"))
            w("d/sub/deeper/f", b"f", sync=True)

        def same_size_rewrite_with_its_time_put_back():
            # Neither the size nor the time tells the kernel that the bytes
            # changed: only what the cut does to its cache shows.
            st = os.stat(fs.p("d/old"))
            with open(fs.p("d/old"), "r+b") as f:
                f.write(b"NEW")
            os.utime(fs.p("d/old"), ns=(st.st_atime_ns, st.st_mtime_ns))

        def list_replaced():
            w("d/old.new", b"list", sync=True)
            rename("d/old.new", "d/old")

        new = tree({"d/new": b"new"})
        renamed = tree({"d/renamed": b"old"}, gone=["d/old"])
        moved = tree({"e/moved": b"old"}, gone=["d/old"])
        linked = tree({"e/link": b"old"})
        deeper = tree({"d/sub": None, "d/sub/deeper": None, "d/sub/deeper/f": b"f"})
        return [
            ("a new file never synced", lambda: w("d/new", b"new"),
             {"ext4": FIXTURE, "strict": FIXTURE, "names": tree({"d/new": b""})}),
            ("a new file synced", lambda: w("d/new", b"new", sync=True),
             {"ext4": new, "strict": FIXTURE, "names": new}),
            ("a new file and its directory synced",
             lambda: (w("d/new", b"new", sync=True), fsync("d")), same(new)),
            ("a new file whose directory alone is synced",
             lambda: (w("d/new", b"new"), fsync("d")), same(tree({"d/new": b""}))),
            ("syncfs() after a new file", new_file_then_syncfs,
             {"ext4": FIXTURE, "strict": FIXTURE, "names": tree({"d/new": b""})}),
            ("an append after the last fsync", lambda: append("d/old", b" more"), same(FIXTURE)),
            ("a rewrite synced, then an append",
             lambda: (w("d/old", b"new", sync=True), append("d/old", b" more")),
             same(tree({"d/old": b"new"}))),
            ("a rewrite of the same size, its time put back",
             same_size_rewrite_with_its_time_put_back, same(FIXTURE)),
            ("a truncation not synced", lambda: os.truncate(fs.p("d/old"), 0), same(FIXTURE)),
            ("a rename not synced", lambda: rename("d/old", "d/renamed"),
             {"ext4": FIXTURE, "strict": FIXTURE, "names": renamed}),
            ("a rename and its directory synced",
             lambda: (rename("d/old", "d/renamed"), fsync("d")), same(renamed)),
            ("a rename and its file synced",
             lambda: (rename("d/old", "d/renamed"), fsync("d/renamed")),
             {"ext4": renamed, "strict": FIXTURE, "names": renamed}),
            ("an unlink not synced", lambda: os.unlink(fs.p("d/old")),
             {"ext4": FIXTURE, "strict": FIXTURE, "names": tree(gone=["d/old"])}),
            ("an unlink and its directory synced",
             lambda: (os.unlink(fs.p("d/old")), fsync("d")), same(tree(gone=["d/old"]))),
            # A move is one step: never both names after a cut, never none.
            ("a move synced in its new directory",
             lambda: (rename("d/old", "e/moved"), fsync("e")), same(moved)),
            ("a move synced in its old directory",
             lambda: (rename("d/old", "e/moved"), fsync("d")), same(moved)),
            ("a file synced in new directories", file_in_new_directories,
             {"ext4": deeper, "strict": FIXTURE, "names": deeper}),
            ("a copy synced, then named without replacing, its directory synced",
             copy_named_after_its_sync, same(tree({"d/COPY": b"copy"}))),
            ("a copy named before its data is synced", copy_named_before_its_sync,
             {"ext4": FIXTURE, "strict": FIXTURE, "names": tree({"d/COPY": b""})}),
            ("a synced new file renamed over an old one", list_replaced,
             {"ext4": tree({"d/old.new": b"list"}), "strict": FIXTURE,
              "names": tree({"d/old": b"list"})}),
            ("a hard link not synced", lambda: os.link(fs.p("d/old"), fs.p("e/link")),
             {"ext4": FIXTURE, "strict": FIXTURE, "names": linked}),
            ("a hard link and its file synced",
             lambda: (os.link(fs.p("d/old"), fs.p("e/link")), fsync("d/old")),
             {"ext4": linked, "strict": FIXTURE, "names": linked}),
            ("a symbolic link and its directory synced",
             lambda: (os.symlink("old", fs.p("d/sym")), fsync("d")),
             same(tree({"d/sym": ("link", "old")}))),
        ]

    def test_each_case_in_each_model(self):
        for name, steps, expected in self.cases():
            for variant, options in VARIANTS.items():
                with self.subTest(name, model=variant):
                    self.run_case(steps, options, expected[variant])

    def run_case(self, steps, options, expected):
        scratch = tempfile.mkdtemp(dir=self.scratch)
        with powercut.mounted(scratch, *options) as fs:
            self.fs = fs
            write_file(fs.path("d/old"), b"old")
            os.mkdir(fs.path("e"))
            fs.sync()
            fs.reset()
            steps()
            fs.tree()
            fs.cut()
            self.assertEqual(expected, fs.tree(), "after the cut")
            fs.remount()
            self.assertEqual(expected, fs.tree(), "after the reboot")


@needs_fuse
class Barriers(Scratch):
    def test_only_fsync_and_fsyncdir_reach_the_server(self):
        fs = self.mount()
        os.mkdir(self.p("d"))
        write_file(self.p("d/f"), b"data")
        syncfs(self.p("d/f"))
        os.sync()
        self.assertEqual({}, fs.stats().requests)
        fd = os.open(self.p("d/f"), os.O_RDONLY)
        try:
            os.fsync(fd)
            os.fdatasync(fd)
        finally:
            os.close(fd)
        fsync_path(self.p("d"))
        # Counted by the path the file had when it was synced.
        os.rename(self.p("d/f"), self.p("d/g"))
        fsync_path(self.p("d/g"))
        self.assertEqual({("fsync", "/d/f"): 1, ("fdatasync", "/d/f"): 1,
                          ("fsyncdir", "/d"): 1, ("fsync", "/d/g"): 1}, fs.stats().requests)
        fs.reset()
        self.assertEqual({}, fs.stats().requests)

    def test_a_reboot_changes_nothing_but_a_cut_after_it_still_loses(self):
        fs = self.mount()
        write_file(self.p("kept"), b"kept", sync=True)
        write_file(self.p("lost"), b"lost")
        fs.remount()
        self.assertEqual({"kept": b"kept", "lost": b"lost"}, fs.tree())
        fs.cut()
        self.assertEqual({"kept": b"kept"}, fs.tree())

    def test_sigusr1_cuts(self):
        fs = self.mount()
        write_file(self.p("kept"), b"kept", sync=True)
        write_file(self.p("lost"), b"lost")
        fs.cut_by_signal()
        self.assertEqual({"kept": b"kept"}, fs.tree())
        self.assertEqual(1, fs.stats().cuts)

    def test_the_control_file(self):
        fs = self.mount()
        write_file(self.p("f"), b"f")
        # A misspelt command does nothing at all, not even the good one.
        with self.assertRaises(OSError) as caught:
            fs.command("sync", "cutt")
        self.assertEqual(errno.EINVAL, caught.exception.errno)
        self.assertEqual(["f"], os.listdir(self.p("")))
        for call in (lambda: os.unlink(self.p(".powercut")),
                     lambda: os.rename(self.p(".powercut"), self.p("x"))):
            with self.assertRaises(OSError) as caught:
                call()
            self.assertEqual(errno.EPERM, caught.exception.errno)
        with self.assertRaises(FileExistsError):
            os.open(self.p(".powercut"), os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        fs.cut()
        self.assertEqual({}, fs.tree())
        self.assertEqual(1, fs.stats().cuts)


@needs_fuse
class Calls(Scratch):
    """The calls Tarv and the tests make work as on a disk."""

    def setUp(self):
        super().setUp()
        self.mount()
        os.mkdir(self.p("d"))

    def assertErrno(self, code, call, *args):
        with self.assertRaises(OSError) as caught:
            call(*args)
        self.assertEqual(code, caught.exception.errno, os.strerror(caught.exception.errno))

    def test_unnamed_files_are_refused_so_that_a_temporary_name_is_used(self):
        self.assertErrno(errno.EOPNOTSUPP, os.open, self.p("d"), os.O_TMPFILE | os.O_WRONLY,
                         0o600)

    def test_creation_and_writes(self):
        write_file(self.p("d/f"), b"0123456789")
        self.assertErrno(errno.EEXIST, os.open, self.p("d/f"),
                         os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        fd = os.open(self.p("d/f"), os.O_WRONLY | os.O_APPEND)
        os.write(fd, b"ab")
        os.lseek(fd, 0, os.SEEK_SET)
        os.write(fd, b"cd")  # O_APPEND writes at the end wherever the offset is
        os.close(fd)
        fd = os.open(self.p("d/f"), os.O_RDWR)
        self.assertEqual(b"0123456789abcd", os.pread(fd, 100, 0))
        os.pwrite(fd, b"XY", 3)
        self.assertEqual(b"12XY5", os.pread(fd, 5, 1))
        os.ftruncate(fd, 4)
        self.assertEqual(b"012X", os.pread(fd, 100, 0))
        os.ftruncate(fd, 6)
        os.close(fd)
        self.assertEqual({"f": b"012X\0\0"}, self.fs.tree("d"))
        os.truncate(self.p("d/f"), 2)
        fd = os.open(self.p("d/g"), os.O_RDWR | os.O_CREAT)
        os.posix_fallocate(fd, 0, 5)
        os.close(fd)
        self.assertEqual({"f": b"01", "g": b"\0" * 5}, self.fs.tree("d"))
        st = os.stat(self.p("d/g"))
        self.assertGreaterEqual(st.st_blocks * 512, st.st_size, "no holes: Tarv copies it whole")

    def test_links_and_names(self):
        write_file(self.p("d/a"), b"a")
        write_file(self.p("d/b"), b"b")
        os.link(self.p("d/a"), self.p("d/hard"))
        self.assertEqual(2, os.stat(self.p("d/a")).st_nlink)
        self.assertEqual(os.stat(self.p("d/a")).st_ino, os.stat(self.p("d/hard")).st_ino)
        os.symlink("a", self.p("d/soft"))
        self.assertEqual("a", os.readlink(self.p("d/soft")))
        with open(self.p("d/soft"), "rb") as f:
            self.assertEqual(b"a", f.read())
        self.assertErrno(errno.EEXIST, renameat2, self.p("d/b"), self.p("d/a"),
                         powercut.RENAME_NOREPLACE)
        renameat2(self.p("d/a"), self.p("d/b"), powercut.RENAME_EXCHANGE)
        renameat2(self.p("d/b"), self.p("d/c"), powercut.RENAME_NOREPLACE)
        os.rename(self.p("d/c"), self.p("d/a"))  # over an existing name
        self.assertEqual({"a": b"a", "hard": b"a", "soft": ("link", "a")}, self.fs.tree("d"))
        os.makedirs(self.p("x/y"))
        self.assertErrno(errno.ENOTEMPTY, os.rmdir, self.p("x"))
        self.assertErrno(errno.ENOTEMPTY, os.rename, self.p("d"), self.p("x"))
        self.assertErrno(errno.EINVAL, os.rename, self.p("x"), self.p("x/y/z"))
        self.assertErrno(errno.EISDIR, os.rename, self.p("d/a"), self.p("x/y"))
        self.assertErrno(errno.ENAMETOOLONG, write_file, self.p("d/" + "n" * 256), b"")
        # Many names, more than one reading of the directory holds.
        for i in range(300):
            write_file(self.p("x/y/%03d" % i), b"")
        self.assertEqual(["%03d" % i for i in range(300)], sorted(os.listdir(self.p("x/y"))))
        self.assertEqual(4, os.stat(self.p("")).st_nlink)  # ".", "..", d and x

    def test_an_unlinked_open_file_lives_on(self):
        write_file(self.p("d/f"), b"f")
        fd = os.open(self.p("d/f"), os.O_RDWR)
        os.unlink(self.p("d/f"))
        os.pwrite(fd, b"g", 1)
        self.assertEqual(b"fg", os.pread(fd, 10, 0))
        self.assertEqual(0, os.fstat(fd).st_nlink)
        os.close(fd)
        self.assertEqual([], os.listdir(self.p("d")))

    def test_attributes(self):
        write_file(self.p("d/f"), b"f")
        os.utime(self.p("d/f"), ns=(1000000000123, 2000000000456))
        self.assertEqual(2000000000456, os.stat(self.p("d/f")).st_mtime_ns)
        os.utime(self.p("d/f"))  # now, as Tarv touches its busy flag
        self.assertGreater(os.stat(self.p("d/f")).st_mtime_ns, 2000000000456)
        os.chmod(self.p("d/f"), 0o640)
        self.assertEqual(0o100640, os.stat(self.p("d/f")).st_mode)
        if powercut.ROOT:
            os.chown(self.p("d/f"), NOBODY, NOBODY)
            st = os.stat(self.p("d/f"))
            self.assertEqual((NOBODY, NOBODY), (st.st_uid, st.st_gid))
        vfs = os.statvfs(self.p(""))
        self.assertEqual(255, vfs.f_namemax)
        self.assertGreater(vfs.f_bavail, 0)

    def test_copy_file_range(self):
        data = bytes(range(256)) * 1000
        write_file(self.p("d/src"), data)
        src = os.open(self.p("d/src"), os.O_RDONLY)
        dst = os.open(self.p("d/dst"), os.O_WRONLY | os.O_CREAT)
        done = 0
        while done < len(data):
            n = os.copy_file_range(src, dst, len(data) - done)
            self.assertGreater(n, 0)
            done += n
        os.close(src)
        os.close(dst)
        self.assertEqual({"src": data, "dst": data}, self.fs.tree("d"))

    def test_flock_excludes_another_process(self):
        write_file(self.p("d/f"), b"")
        probe = ("import fcntl, sys\n"
                 "f = open(sys.argv[1], 'rb')\n"
                 "try:\n"
                 "    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                 "except BlockingIOError:\n"
                 "    sys.exit(1)\n")
        take = lambda: subprocess.run([sys.executable, "-c", probe, self.p("d/f")]).returncode
        with open(self.p("d/f"), "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.assertEqual(1, take(), "the lock is held")
        self.assertEqual(0, take(), "the lock is free")

    @unittest.skipUnless(powercut.ROOT and shutil.which("setpriv"),
                         "needs root and setpriv to run as another user")
    def test_permissions_bind_other_users(self):
        write_file(self.p("d/f"), b"f")
        os.mkdir(self.p("open"))
        os.chmod(self.p("open"), 0o777)
        probe = ("import os, sys\n"
                 "for path in sys.argv[1:]:\n"
                 "    try:\n"
                 "        os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o644))\n"
                 "        print(path, 'ok')\n"
                 "    except OSError as e:\n"
                 "        print(path, e.errno)\n")
        done = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                               "--clear-groups", sys.executable, "-c", probe, self.p("d/f"),
                               self.p("d/new"), self.p("open/new")],
                              stdout=subprocess.PIPE, check=True)
        self.assertEqual("%s %d\n%s %d\n%s ok\n" % (self.p("d/f"), errno.EACCES, self.p("d/new"),
                                                  errno.EACCES, self.p("open/new")),
                         done.stdout.decode())
        st = os.stat(self.p("open/new"))
        self.assertEqual((NOBODY, NOBODY), (st.st_uid, st.st_gid))


if __name__ == "__main__":
    unittest.main()
