"""The list as its own journal, and the outbound shared with mailers, tossers
and other runs: "~" marks, busy flags, locks, stop signals and real kills."""

import codecs
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import (BANNER, BIN, WINDOWS, OutboundCase, posix_only, sanitized, started_ago,
                     summary)

if not WINDOWS:
    import fcntl


def age_flags(case, minutes=11):
    """A run that was killed leaves its busy flag; mailers (and Tarv) take
    it for stale once its process is gone and it is old enough."""
    for name in ("e/out/hub.bsy", "e/out/HUB.BSY"):
        if case.exists(name):
            past = time.time() - minutes * 60
            os.utime(case.path(name), (past, past))


def dead_pid():
    if WINDOWS:
        return 4000000
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


class Marks(OutboundCase):
    def test_handled_lines_are_reported_dropped_and_not_counted(self):
        e = self.e
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/hub.flo", "~%s\\OUT\\OLD.PKT\r\n^%s\\OUT\\A.PKT\r\n~:\\OUT\\X.PKT\n" % (e, e))
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold, "-l")
        self.assertRun(result, 1, BANNER + "\nUsing input file: %s\n" % self.flo +
                       "Processing: ~%s\\OUT\\OLD.PKT\n" % e +
                       "Entry already handled: %s\\OUT\\OLD.PKT - Dropping\n" % e +
                       "Processing: ^%s\\OUT\\A.PKT\n" % e +
                       "Source file deleted: %s\\OUT\\A.PKT\n" % e +
                       "Processing: ~:\\OUT\\X.PKT\n"
                       "Entry already handled: :\\OUT\\X.PKT - Dropping\n"
                       "Deleting input file: %s\n" % self.flo + summary(1))
        log = self.log("tarv.log").decode("latin-1")
        self.assertIn("Tarv Entry already handled: %s\\OUT\\OLD.PKT - Dropped\r\n" % e, log)
        self.assertEqual({"d/hold/A.PKT": b"a"},
                         {k: v for k, v in self.files().items() if k != "tarv.log"})

    def test_lines_marked_sent_with_a_bang_are_dropped_as_tilde_lines_are(self):
        # "!" is the other mark of a line that was sent; the file it names is
        # neither copied nor touched, even where it exists.
        e = self.e
        self.write("e/out/old.pkt", b"old")
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/hub.flo", "!%s\\OUT\\OLD.PKT\r\n^%s\\OUT\\A.PKT\r\n!:\\OUT\\X.PKT\n"
                                    "~%s\\OUT\\OLD.PKT\r\n" % (e, e, e))
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold, "-l")
        self.assertRun(result, 1, BANNER + "\nUsing input file: %s\n" % self.flo +
                       "Processing: !%s\\OUT\\OLD.PKT\n" % e +
                       "Entry already handled: %s\\OUT\\OLD.PKT - Dropping\n" % e +
                       "Processing: ^%s\\OUT\\A.PKT\n" % e +
                       "Source file deleted: %s\\OUT\\A.PKT\n" % e +
                       "Processing: !:\\OUT\\X.PKT\n"
                       "Entry already handled: :\\OUT\\X.PKT - Dropping\n"
                       "Processing: ~%s\\OUT\\OLD.PKT\n" % e +
                       "Entry already handled: %s\\OUT\\OLD.PKT - Dropping\n" % e +
                       "Deleting input file: %s\n" % self.flo + summary(1))
        log = self.log("tarv.log").decode("latin-1")
        self.assertIn("Tarv Processing: !%s\\OUT\\OLD.PKT\r\n" % e +
                      "_ STAMP Tarv Entry already handled: %s\\OUT\\OLD.PKT - Dropped\r\n" % e,
                      log)
        self.assertEqual({"d/hold/A.PKT": b"a", "e/out/old.pkt": b"old"},
                         {k: v for k, v in self.files().items() if k != "tarv.log"})

    def test_test_mode_marks_nothing(self):
        self.write("e/out/a.pkt", b"a")
        data = ("~X\r\n^%s\\OUT\\A.PKT\r\n" % self.e).encode()
        self.write("e/out/hub.flo", data)
        result = self.run_tarv("-t", "-f" + self.flo, "-d" + self.hold)
        self.assertRun(result, 0, BANNER + "\nUsing input file: %s\n" % self.flo +
                       "Processing: ~X\n" +
                       "Processing: ^%s\\OUT\\A.PKT\n" % self.e + summary(0))
        self.assertEqual({"e/out/a.pkt": b"a", "e/out/hub.flo": data}, self.files())

    @posix_only("traces the host's system calls")
    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    def test_mark_is_on_disk_before_a_source_is_destroyed(self):
        e = self.e
        # An outbound others may change: a "^" source is linked, and its
        # first name removed after its mark (a rename is tested below).
        self.share("e/out")
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/b.pkt", b"b")
        self.write("e/out/c.pkt", b"c")
        lines = "^%s\\OUT\\A.PKT\r\n#%s\\OUT\\B.PKT\r\nMISSING\r\n^%s\\OUT\\C.PKT\r\n" % (e, e, e)
        self.write("e/out/hub.flo", lines)
        trace = self.path("trace")
        command = ["strace", "-f", "-qq", "-s", "4096", "-e", "signal=none", "-o", trace, "-e",
                   "trace=openat,pwrite64,fsync,fdatasync,ftruncate,truncate,unlink,unlinkat,"
                   "rename,renameat,renameat2,write,close,linkat"]
        result = subprocess.run(command + [os.environ.get("TARV_BIN") or "tarv",
                                           "-f" + self.flo, "-d" + self.hold, "-l"],
                                cwd=self.root, stdout=subprocess.PIPE,
                                # The leak checker cannot run under a tracer.
                                env=dict(self.env, ASAN_OPTIONS="detect_leaks=0"),
                                stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(4, result.returncode, result.stdout)
        with open(trace) as f:
            calls = [re.sub(r"^\d+ +", "", l) for l in f.read().splitlines()]
        paths = {}          # descriptor to the path it was opened on
        written = set()     # offsets whose mark was written
        committed = set()   # offsets whose mark reached the disk
        destroyed = []
        flag_fd = None
        said = {}           # what each descriptor was written, for the flag's line
        log_writes = 0
        for call in calls:
            # A flag without a name, written and committed, then linked under
            # its name, which a link never replaces.
            # Within the list's directory, held open.
            m = re.match(r'linkat\((\d+), "", (AT_FDCWD|\d+), "([^"]*)", AT_EMPTY_PATH\) = 0',
                         call) or \
                re.match(r'linkat\(AT_FDCWD, "/proc/self/fd/(\d+)", (AT_FDCWD|\d+), "([^"]*)", '
                         r'AT_SYMLINK_FOLLOW\) = 0', call)
            if m and (paths.get(m.group(2), "") + "/" + m.group(3)).endswith("out/hub.bsy"):
                flag_fd = m.group(1)
                self.assertRegex(said.get(flag_fd, ""), r'^write\(\d+, "\d+ tarv %s\\n", \d+\)' %
                                 re.escape(socket.gethostname()))
                continue
            # A file opened within a directory held open is named after it.
            m = re.match(r'openat\((AT_FDCWD|\d+), "([^"]*)", ([A-Z_|]+).*= (\d+)$', call)
            if m:
                at, path, flags, fd = m.groups()
                if at != "AT_FDCWD":
                    path = paths.get(at, "?") + "/" + path
                paths[fd] = path
                if path.endswith("out/hub.bsy") and "O_EXCL" in flags and "O_NOFOLLOW" in flags:
                    flag_fd = fd
                if re.search(r"out/b\.pkt$", path) and "O_TRUNC" in flags:
                    destroyed.append((call, set(committed)))
                continue
            m = re.match(r"(\w+)\((\d+)", call)
            fd_path = paths.get(m.group(2), "") if m else ""
            if call.startswith("write(") and m:
                said[m.group(2)] = call
            if call.startswith("write(") and fd_path.endswith("out/hub.bsy"):
                self.assertRegex(call, r'write\(\d+, "\d+ tarv %s\\n", \d+\)' %
                                 re.escape(socket.gethostname()))
            if call.startswith("write(") and fd_path.endswith("tarv.log"):
                # Every log entry reaches the file whole, in one write.
                log_writes += 1
                self.assertRegex(call, r'^write\(\d+, "(\\r\\n)?\\r\\n_ \d\d \w{3} '
                                 r'\d\d:\d\d:\d\d Tarv [^"]*", \d+\) = \d+$')
                self.assertEqual(1, call.count(" Tarv "), call)
            # A mark is written alone or within the bytes around it.
            m = re.match(r'pwrite64\((\d+), "((?:[^"\\]|\\.)*)", (\d+), (\d+)\)', call)
            if m and fd_path.endswith("hub.flo"):
                data = codecs.escape_decode(m.group(2).encode())[0]
                at = int(m.group(4))
                written |= {at + i for i in range(len(data)) if data[i:i + 1] == b"~"}
            if re.match(r"f(data)?sync\(", call) and fd_path.endswith("hub.flo"):
                committed |= written
            # A source is removed within its directory, held open.
            m = re.match(r'unlinkat\((\d+), "([^"]*)"', call)
            removed = paths.get(m.group(1), "?") + "/" + m.group(2) if m else ""
            if re.match(r'unlink(at)?\(.*out/[abc]\.pkt"', call) or \
                    re.search(r"out/[abc]\.pkt$", removed) or \
                    (call.startswith("ftruncate(") and re.search(r"out/b\.pkt$", fd_path)):
                destroyed.append((call, set(committed)))
        starts = [0, lines.index("#"), lines.index("^", 5)]
        self.assertEqual(3, len(destroyed), calls)
        self.assertEqual(13, log_writes)
        # The k-th source destroyed had its own mark, and every earlier one,
        # committed first.
        for k, (call, marks) in enumerate(destroyed):
            self.assertTrue(set(starts[:k + 1]) <= marks, (call, marks))
        self.assertIsNotNone(flag_fd, "the busy flag is made exclusively, never through a link")
        self.assertEqual(b"MISSING\r\n", self.read("e/out/hub.flo"))
        self.assertFalse(self.exists("e/out/hub.bsy"))


    @unittest.skipUnless(shutil.which("strace") and not WINDOWS, "needs strace")
    def test_a_rename_waits_for_its_record_and_is_committed_with_its_mark(self):
        """In an outbound this user alone may change, a "^" file of one name
        is renamed to its target, as mv would: only once its record, with the
        count of its batch, is committed, and the rename's two directories
        are committed before its mark is written, the mark before the list
        drops its line. Not a byte is copied."""
        e = self.e
        for name in ("a", "c"):
            self.write("e/out/%s.pkt" % name, name.encode() * 100)
        self.write("e/out/hub.flo", "^%s\\OUT\\A.PKT\r\nMISSING\r\n^%s\\OUT\\C.PKT\r\n" % (e, e))
        inodes = {n: os.stat(self.path("e/out/%s.pkt" % n)).st_ino for n in "ac"}
        trace = self.path("trace")
        result = subprocess.run(["strace", "-f", "-qq", "-y", "-o", trace, "-e",
                                 "trace=pwrite64,fsync,syncfs,renameat2,renameat,unlinkat,linkat,"
                                 "copy_file_range,sendfile,write", BIN, "-f" + self.flo,
                                 "-d" + self.hold], cwd=self.root, stdout=subprocess.PIPE,
                                env=dict(self.env, ASAN_OPTIONS="detect_leaks=0"), timeout=60)
        self.assertEqual(3, result.returncode)
        with open(trace) as f:
            calls = [re.sub(r"^\d+ +", "", c) for c in f.read().splitlines()]
        os.remove(trace)
        calls = [c for c in calls if not c.startswith("<...")]

        def at(pattern, after=0):
            for i, call in enumerate(calls[after:], after):
                if re.search(pattern, call):
                    return i
            self.fail("no %s after call %d in:\n%s" % (pattern, after, "\n".join(calls)))

        moved = []
        for name in ("A", "C"):
            renamed = at(r'^renameat2\(\d+<[^>]*/e/out>, "%s\.pkt", \d+<[^>]*/d/hold>, "%s\.PKT", '
                         r'RENAME_NOREPLACE\) = 0' % (name.lower(), name))
            # The record's count, written over its head, then committed.
            counted = max(i for i, c in enumerate(calls[:renamed])
                          if re.match(r'pwrite64\(\d+<[^>]*/hub\.tvr>, "TARV RECORD 2 ', c))
            at(r'^(fsync\(\d+<[^>]*/hub\.tvr>|syncfs\()', counted)
            self.assertLess(at(r'^(fsync\(\d+<[^>]*/hub\.tvr>|syncfs\()', counted), renamed)
            # Then both directories' commits, and only then its mark and the
            # list's commit: a line that reads as done on disk has its file
            # under its target name.
            dirs = max(at(r'^(fsync\(\d+<[^>]*/d/hold>|syncfs\()', renamed),
                       at(r'^(fsync\(\d+<[^>]*/e/out>|syncfs\()', renamed))
            marked = at(r'^pwrite64\(\d+<[^>]*/hub\.flo>, "~', renamed)
            self.assertLess(dirs, marked)
            done = at(r'^(fsync\(\d+<[^>]*/hub\.flo>|syncfs\()', marked)
            moved.append(done)
        # Only then does the list lose the lines.
        self.assertLess(max(moved), at(r'^renameat\(\d+<[^>]*/e/out>, "hub\.tv\$"'))
        self.assertEqual([], [c for c in calls if re.match(r"(copy_file_range|sendfile)\(", c) or
                              re.match(r"(write|linkat)\(\d+<[^>]*/d/hold", c) or
                              re.match(r"linkat\(.*/d/hold>", c)])
        for name in "ac":
            self.assertEqual(inodes[name], os.stat(self.path("d/hold/%s.PKT" % name.upper())).st_ino)
        self.assertEqual({"d/hold/A.PKT": b"a" * 100, "d/hold/C.PKT": b"c" * 100,
                          "e/out/hub.flo": b"MISSING\r\n"}, self.files())


class Limits(OutboundCase):
    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and not WINDOWS,
                         "needs root to mount a file system")
    def test_list_on_a_read_only_file_system_is_never_touched(self):
        self.mount_small("ro", 256)
        self.write("ro/a.pkt", b"a")
        self.write("ro/hub.flo", "^%s\\A.PKT\r\n" % self.drive("R", "ro"))
        subprocess.run(["mount", "-o", "remount,ro", self.path("ro")], check=True)
        flo = self.drive("R", "ro") + "\\HUB.FLO"
        before = self.files()
        result = self.run_tarv("-f" + flo, "-d" + self.hold)
        self.assertRun(result, 0, BANNER + "\nUsing input file: %s\n" % flo +
                       "Couldn't open input file: %s ... Aborting\n" % flo)
        self.assertEqual(before, self.files())

    @posix_only("POSIX permission bits")
    def test_replaced_list_keeps_its_permission_bits(self):
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/hub.flo", "^%s\\OUT\\A.PKT\r\nMISSING\r\n" % self.e)
        os.chmod(self.path("e/out/hub.flo"), 0o640)
        self.run_tarv("-f" + self.flo, "-d" + self.hold)
        self.assertEqual(b"MISSING\r\n", self.read("e/out/hub.flo"))
        self.assertEqual(0o640, os.stat(self.path("e/out/hub.flo")).st_mode & 0o7777)

    @posix_only("a POSIX file size limit")
    def test_file_size_limit_is_a_copy_failure_not_a_kill(self):
        import resource
        self.write("e/out/big.pkt", b"b" * (1 << 20))
        # A "#" entry is copied (a "^" one would be moved, nothing written).
        self.write("e/out/hub.flo", "#%s\\OUT\\BIG.PKT\r\n" % self.e)
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 10, 256 << 10))
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold, preexec_fn=limit)
        self.assertRun(result, 1, BANNER + "\nUsing input file: %s\n" % self.flo +
                       "Processing: #%s\\OUT\\BIG.PKT\n" % self.e +
                       "Error copying to destination file: %sBIG.PKT - Skipping\n" % self.hold +
                       "Updating input file: %s\n" % self.flo + summary(1))
        self.assertEqual(b"b" * (1 << 20), self.read("e/out/big.pkt"))
        self.assertEqual(("#%s\\OUT\\BIG.PKT\r\n" % self.e).encode(), self.read("e/out/hub.flo"))

    @posix_only("strace of the POSIX build")
    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    def test_a_list_that_cannot_be_replaced_stays_marked_and_the_keep_file_goes(self):
        """The new list fails as a real system call fails: its write on a
        full disk, its commit on a failing one, its rename where the
        directory refuses it. The list stays as it was, its handled line
        marked and its kept line as read; the keep file goes all the same,
        whether the run made it or an earlier one left it; the next run
        finishes the list."""
        line = "^%s\\OUT\\A.PKT" % self.e
        faults = (("write,pwrite64", "ENOSPC", True), ("fsync", "EIO", True),
                  ("rename,renameat,renameat2", "EACCES", False))
        for calls, error, on_new_list in faults:
            for left_before in (False, True):
                with self.subTest(calls=calls, left_before=left_before):
                    shutil.rmtree(self.root)
                    self.mkdir("d/hold")
                    self.write("e/out/a.pkt", b"a")
                    self.write("e/out/hub.flo", "MISSING\r\n%s\r\n" % line)
                    self.share("e/out")  # the move is a link, not a rename
                    if left_before:
                        self.write("tmpflo.$$$", b"lines an earlier run kept\r\n")
                    # The rename names the new list by a path relative to its
                    # directory, which strace cannot match: it is the run's
                    # only one, as the busy flag and the move are links.
                    only = ["-P", self.path("e/out/hub.tv$")] if on_new_list else []
                    command = ["strace", "-qq", "-f", "-o", os.devnull] + only + \
                        ["-e", "trace=" + calls, "-e", "inject=%s:error=%s:when=1" % (calls, error),
                         BIN, "-f" + self.flo, "-d" + self.hold]
                    result = subprocess.run(command, cwd=self.root, stdout=subprocess.PIPE,
                                            env=dict(self.env, ASAN_OPTIONS="detect_leaks=0"),
                                            timeout=120)
                    self.assertEqual(
                        BANNER + "\nUsing input file: %s\n" % self.flo +
                        "Processing: MISSING\n"
                        "Couldn't open or nonexistant file: MISSING - Skipping\n"
                        "Processing: %s\nSource file deleted: %s\n" % (line, line[1:]) +
                        "Updating input file: %s\n" % self.flo +
                        "Error updating input file: %s\n" % self.flo + summary(2),
                        result.stdout.decode())
                    self.assertEqual({"e/out/hub.flo": ("MISSING\r\n~" + line[1:] + "\r\n").encode(),
                                      "d/hold/A.PKT": b"a"}, self.files())
                    result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
                    self.assertIn("Processing: MISSING\n", result.out)
                    self.assertEqual({"e/out/hub.flo": b"MISSING\r\n", "d/hold/A.PKT": b"a"},
                                     self.files())


    @posix_only("holes as the host tells them, and strace of the POSIX build")
    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    def test_a_sparse_list_costs_the_run_no_disk_and_keeps_every_byte(self):
        """A 2 GiB list that is mostly holes costs its writer next to no disk,
        and so it costs the run: its keep file and its new list keep the
        holes (measured as the run is killed at the rename, and after a run
        that finishes), and every byte is as before: a long line with a hole
        in it and one of zeros alone kept whole, the handled line gone, the
        rest after the Ctrl-Z as it stood."""
        hole = 680 << 20
        self.write("e/out/a.pkt", b"a")
        line = ("^%s\\OUT\\A.PKT\r\n" % self.e).encode()
        written = [b"MISSING-1\r\n", b"X\r", hole, b"Y\r\n", line, hole, b"\n",
                   b"MISSING-2\r\n", b"\x1a", hole, b"after"]
        expected = [b"MISSING-1\r\n", b"X", hole, b"Y\r\n", hole, b"\r\n", b"MISSING-2\r\n",
                    b"\x1a", hole, b"after"]
        with open(self.path("e/out/hub.flo"), "wb") as f:
            for piece in written:
                if isinstance(piece, int):
                    f.seek(piece, os.SEEK_CUR)
                else:
                    f.write(piece)
        self.share("e/out")  # the move is a link: the list's is the run's one rename
        listed = os.stat(self.path("e/out/hub.flo"))
        if listed.st_blocks * 512 > listed.st_size // 1000:
            self.skipTest("this file system keeps no holes")

        def costs(rel):
            st = os.stat(self.path(rel))
            return st.st_blocks * 512, st.st_size

        # Killed as it would rename the new list over the old: the keep file
        # and the new list are whole, and cost next to nothing.
        killed = subprocess.run(["strace", "-qq", "-f", "-o", os.devnull, "-e",
                                 "trace=rename,renameat,renameat2", "-e",
                                 "inject=rename,renameat,renameat2:signal=KILL:when=1", BIN,
                                 "-f" + self.flo, "-d" + self.hold], cwd=self.root,
                                env=dict(self.env, ASAN_OPTIONS="detect_leaks=0"),
                                stdout=subprocess.DEVNULL, timeout=120)
        self.assertNotEqual(0, killed.returncode)
        kept = [b"MISSING-1\r\n", b"X", hole, b"Y\r\n", hole, b"\r\n", b"MISSING-2\r\n"]
        self.assertSparseBytes("tmpflo.$$$", kept)
        self.assertSparseBytes("e/out/hub.tv$", expected)
        for rel in ("tmpflo.$$$", "e/out/hub.tv$"):
            used, size = costs(rel)
            self.assertLess(used, size // 100, rel)
        # The next run finds the list as it was and finishes it.
        age_flags(self)
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
        self.assertIn("Processing: MISSING-2\n", result.out)
        self.assertSparseBytes("e/out/hub.flo", expected)
        used, size = costs("e/out/hub.flo")
        self.assertLess(used, size // 100)
        self.assertEqual(["hub.flo"], os.listdir(self.path("e/out")))
        self.assertFalse(self.exists("tmpflo.$$$"))
        self.assertEqual(b"a", self.read("d/hold/A.PKT"))

    def assertSparseBytes(self, rel, pieces):
        """The file holds pieces, each bytes or a number of zeros: the zeros
        are read only where the file holds data among them."""
        self.assertEqual(sum(p if isinstance(p, int) else len(p) for p in pieces),
                         os.stat(self.path(rel)).st_size, rel)
        fd = os.open(self.path(rel), os.O_RDONLY)
        self.addCleanup(os.close, fd)
        at = 0
        for piece in pieces:
            if not isinstance(piece, int):
                self.assertEqual(piece, os.pread(fd, len(piece), at), (rel, at))
                at += len(piece)
                continue
            end = at + piece
            while at < end:
                try:
                    data = os.lseek(fd, at, os.SEEK_DATA)
                except OSError:
                    break  # only a hole is left
                if data >= end:
                    break
                stop = min(os.lseek(fd, data, os.SEEK_HOLE), end)
                while data < stop:
                    chunk = os.pread(fd, min(stop - data, 1 << 20), data)
                    self.assertNotEqual(b"", chunk, (rel, data))
                    self.assertEqual(b"", chunk.strip(b"\0"), (rel, data))
                    data += len(chunk)
                at = stop
            at = end

    @posix_only("a POSIX limit of open files")
    def test_a_low_limit_of_open_files_shrinks_the_batches_not_the_work(self):
        # As in a small container: batches hold no more copies than the
        # process may open, down to one, and the whole list goes in one run.
        import resource
        count = 2000
        lines, data = [], {}
        for i in range(count):
            name = "f%04d.pkt" % i
            data[name] = b"%d" % i
            lines.append("%s%s\\OUT\\%s" % ("^#"[i % 2] if i % 3 else "", self.e, name.upper()))
        for limit in (16, 24, 40):
            with self.subTest(limit=limit):
                for name, bytes_ in data.items():
                    self.write("e/out/" + name, bytes_)
                shutil.rmtree(self.path("d/hold"))
                self.mkdir("d/hold")
                self.write("e/out/hub.flo", "".join(l + "\r\n" for l in lines))
                result = self.run_tarv(
                    "-f" + self.flo, "-d" + self.hold,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
                self.assertEqual(255, result.status)
                self.assertEqual([], [l for l in result.out.splitlines()
                                      if l.startswith(("Error", "Couldn't"))])
                self.assertTrue(result.out.endswith("Deleting input file: %s\n" % self.flo +
                                                    summary(count)))
                self.assertEqual(count, len(os.listdir(self.path("d/hold"))))

    @posix_only("a POSIX limit of memory")
    @unittest.skipIf(sanitized(), "a sanitizer's runtime needs more address space")
    def test_running_out_of_memory_ends_the_run_as_a_stop_does(self):
        # A hold of 300,000 files, read to find a name in any case (whose
        # names alone, read, take as much as the address space), and 16 MiB
        # of address space: the run stops before the entry it cannot finish,
        # touching nothing; a run with the memory finishes it.
        import resource
        for i in range(300000):
            os.close(os.open(self.path("d/hold/h%06d.pkt" % i), os.O_CREAT | os.O_WRONLY))
        self.write("e/out/a.pkt", b"a")
        data = ("^%s\\OUT\\A.PKT\r\n%s\\OUT\\MISSING.PKT\r\n" % (self.e, self.e)).encode()
        self.write("e/out/hub.flo", data)
        small = 16 << 20
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold, preexec_fn=lambda: (
            resource.setrlimit(resource.RLIMIT_AS, (small, small))))
        self.assertRun(result, 0, BANNER + "\nUsing input file: %s\n" % self.flo +
                       "Out of memory - Stopping\n" + summary(0))
        self.assertEqual(data, self.read("e/out/hub.flo"))
        self.assertEqual(b"a", self.read("e/out/a.pkt"))
        self.assertEqual(["a.pkt", "hub.flo"], sorted(os.listdir(self.path("e/out"))))
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
        self.assertEqual(2, result.status)
        self.assertEqual(b"a", self.read("d/hold/A.PKT"))


class Batches(OutboundCase):
    @posix_only("traces the host's system calls")
    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    def test_many_entries_share_few_barriers_and_report_as_one_at_a_time(self):
        e = self.e
        lines, expected = [], ""
        for i in range(2500):
            if i in (100, 1800):
                line = "^%s\\OUT\\GONE%d.PKT" % (e, i)
                report = "Couldn't open or nonexistant file: %s - Skipping\n" % line[1:]
            else:
                self.write("e/out/f%04d.pkt" % i, b"%d" % i)
                # A file with a second name is copied; one with one name is
                # moved, given its target name as a second one (the outbound
                # is one others may change).
                if i % 3 == 0:
                    os.link(self.path("e/out/f%04d.pkt" % i), self.path("e/out/x%04d" % i))
                line = "^%s\\OUT\\F%04d.PKT" % (e, i)
                report = "Source file deleted: %s\n" % line[1:]
            lines.append(line)
            expected += "Processing: %s\n" % line + report
        self.write("e/out/hub.flo", "".join(l + "\r\n" for l in lines))
        self.share("e/out")
        trace = self.path("trace")
        result = subprocess.run(["strace", "-f", "-qq", "-y", "-o", trace, "-e",
                                 "trace=syncfs,fsync,linkat,renameat2,unlink,unlinkat,openat",
                                 os.environ["TARV_BIN"], "-f" + self.flo, "-d" + self.hold],
                                cwd=self.root, stdout=subprocess.PIPE,
                                env=dict(self.env, ASAN_OPTIONS="detect_leaks=0"), timeout=300)
        self.assertEqual(BANNER + "\nUsing input file: %s\n" % self.flo + expected +
                         "Updating input file: %s\n" % self.flo + summary(2500),
                         result.stdout.decode())
        with open(trace) as f:
            calls = f.read().splitlines()
        os.remove(trace)
        commits = sum("syncfs(" in c for c in calls)
        # A batch ends at each failure and holds at most 1024 entries (fewer
        # when a second has passed): at least 4 commits, far fewer than the
        # 2498 entries; each commit syncs the batch's record with its copies,
        # then the destination directory for their names with the record's
        # count of batches, then the list for their marks.
        self.assertGreaterEqual(commits, 4)
        self.assertLessEqual(commits, 60)
        self.assertLessEqual(sum("fsync(" in c for c in calls), 4 * commits + 5)
        self.assertEqual([], [n for n in os.listdir(self.path("e/out")) if n.startswith("f")])
        # A batch's copies are committed while the next one is copied, by
        # another thread; every copy gets its name only after such a commit
        # has ended, and every source is deleted only after the destination
        # directory's commit that began once its copy had its name has ended.
        # A moved file has its second name at once, and its first is removed
        # only after a volume commit that began once it had it.
        # strace splits a call that another thread's call interrupts into its
        # start and its end.
        events, begun = [], {}
        for i, call in enumerate(calls):
            tid, text = call.split(None, 1)
            if text.endswith("<unfinished ...>"):
                begun[tid] = (i, text[:-len("<unfinished ...>")])
            elif text.startswith("<..."):
                first, head = begun.pop(tid)
                events.append((first, i, head.rstrip() + text.split(">", 1)[1]))
            else:
                events.append((i, i, text))
        commits = [(begin, end) for begin, end, text in events if text.startswith("syncfs(")]
        self.assertTrue(all(text.endswith("= 0") for _, _, text in events
                            if text.startswith("syncfs(")))
        name_commits = [(begin, end) for begin, end, text in events
                        if re.match(r"fsync\(\d+<[^>]*/hold>\) += 0", text)]
        named, moved = {}, set()
        removed = 0
        opened = {}  # descriptor to the file it was last opened on
        for begin, end, text in events:
            m = re.search(r"^openat\(.* = (\d+)<([^>]*)>$", text)
            if m:
                opened[m.group(1)] = m.group(2)
            # Named within the destination held open, and removed within
            # the source's directory held open.
            m = re.search(r'^(linkat|renameat2)\(.*/hold>, "(F\d{4})\.PKT".* = 0$', text)
            if m:
                name = m.group(2).lower()
                named[name] = end
                # A moved file is linked by its descriptor, or through /proc.
                fd = re.match(r'linkat\((\d+)<|linkat\(AT_FDCWD<[^>]*>, "/proc/self/fd/(\d+)"', text)
                fd = fd and (fd.group(1) or fd.group(2))
                if fd and opened.get(fd, "").endswith("/out/%s.pkt" % name):
                    moved.add(name)
                else:
                    self.assertTrue(any(c_end < begin for _, c_end in commits), text)
            m = re.search(r'^unlinkat\(\d+<.*/out>, "(f\d{4})\.pkt", 0\) += 0$', text)
            if m:
                removed += 1
                name = m.group(1)
                after = commits if name in moved else name_commits
                self.assertTrue(any(named[name] < c_begin and c_end < begin
                                    for c_begin, c_end in after), name)
        self.assertEqual(2498, len(named))
        self.assertEqual(2498, removed)
        self.assertEqual(2498 - 833, len(moved))


class BusyFlags(OutboundCase):
    def setUp(self):
        super().setUp()
        self.write("e/out/a.pkt", b"a")
        self.data = ("^%s\\OUT\\A.PKT\r\n" % self.e).encode()
        self.write("e/out/hub.flo", self.data)

    def flag(self, name, pid, minutes_ago=0):
        self.write("e/out/" + name, " %d\n" % pid)
        when = time.time() - minutes_ago * 60
        os.utime(self.path("e/out/" + name), (when, when))

    def test_a_live_flag_leaves_the_node_alone(self):
        # A live process that started before its flag, however old the flag
        # (process 1 started at boot).
        oldest = 30 if WINDOWS else min(30, started_ago(1) / 60 - 1)
        cases = [("hub.bsy", 1, oldest),
                 ("hub.csy", os.getpid(), 0),   # a mailer in a call
                 ("hub.bsy", dead_pid(), 5),    # its holder may live on another host
                 ("hub.bsy", 0, 9)]
        for name, pid, minutes in cases:
            if WINDOWS and minutes > 10:
                continue  # a Windows process cannot see this one
            with self.subTest(flag=name, minutes=minutes):
                self.flag(name, pid, minutes)
                before = self.files()
                result = self.run_tarv("-f" + self.flo, "-d" + self.hold, "-l")
                shown = self.flo[:-3] + name[-3:].upper()
                self.assertRun(result, 0, BANNER + "\nUsing input file: %s\n" % self.flo +
                               "Outbound busy: %s ... Aborting\n" % shown)
                after = self.files()
                log = self.log("tarv.log")
                del after["tarv.log"]
                self.assertEqual(before, after)
                self.assertTrue(log.endswith(("Tarv Outbound busy: %s\r\n_ STAMP Tarv End" %
                                              shown).encode()), log)
                os.remove(self.path("e/out/" + name))
                os.remove(self.path("tarv.log"))

    @posix_only("locks with the host's own calls from the test")
    def test_a_flag_in_the_lists_own_case_made_while_the_run_waits_holds_the_node(self):
        os.rename(self.path("e/out/hub.flo"), self.path("e/out/HUB.FLO"))
        fd = os.open(self.path("e/out/HUB.FLO"), os.O_RDWR)
        fcntl.flock(fd, fcntl.LOCK_EX)

        def mailer():
            self.flag("HUB.BSY", os.getpid())
            os.close(fd)
        threading.Timer(1.0, mailer).start()
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
        self.assertRun(result, 0, BANNER + "\nUsing input file: %s\n" % self.flo +
                       "Outbound busy: %s ... Aborting\n" % (self.flo[:-3] + "BSY"))
        self.assertEqual(b"a", self.read("e/out/a.pkt"))

    def test_a_list_named_like_a_flag_is_refused(self):
        for ext in ("bsy", "CSY", "tv$"):
            with self.subTest(ext=ext):
                self.write("e/out/node." + ext, self.data)
                flo = self.e + "\\OUT\\NODE." + ext.upper()
                result = self.run_tarv("-f" + flo, "-d" + self.hold)
                self.assertRun(result, 0, BANNER + "\nUsing input file: %s\n" % flo +
                               "Couldn't open input file: %s ... Aborting\n" % flo)
                self.assertEqual(self.data, self.read("e/out/node." + ext))
                os.remove(self.path("e/out/node." + ext))

    def test_a_stale_flag_is_replaced_and_removed_at_the_end(self):
        for content in (" %d\n" % dead_pid(), "garbage"):
            with self.subTest(content=content):
                self.write("e/out/a.pkt", b"a")
                self.write("e/out/hub.flo", self.data)
                self.write("e/out/hub.bsy", content)
                past = time.time() - 11 * 60
                os.utime(self.path("e/out/hub.bsy"), (past, past))
                result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
                self.assertEqual(1, result.status, result.out)
                self.assertEqual({"d/hold/A.PKT": b"a"}, self.files())

    # What a run prints that takes the node, and one that finds it held.
    def moved(self):
        return BANNER + "\nUsing input file: %s\n" % self.flo + \
            "Processing: ^%s\\OUT\\A.PKT\n" % self.e + \
            "Source file deleted: %s\\OUT\\A.PKT\n" % self.e + \
            "Deleting input file: %s\n" % self.flo + summary(1)

    def held(self, ext="BSY"):
        return BANNER + "\nUsing input file: %s\n" % self.flo + \
            "Outbound busy: %s ... Aborting\n" % (self.flo[:-3] + ext)

    def judged(self, name, plant, when, expected):
        """A flag planted as name and dated when (seconds since 1970), then
        one run: the node moved, leaving nothing in the outbound, or found
        held, with every file and the flag's date as they were."""
        for rel in os.listdir(self.path("e/out")):
            full = self.path("e/out/" + rel)
            if os.path.isdir(full) and not os.path.islink(full):
                shutil.rmtree(full)
            else:
                os.remove(full)
        for rel in os.listdir(self.path("d/hold")):
            os.remove(self.path("d/hold/" + rel))
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/hub.flo", self.data)
        flag = self.path("e/out/" + name)
        plant(flag)
        os.utime(flag, (when, when), follow_symlinks=False)
        def files():
            found = {}
            for top, dirs, names in os.walk(self.path("e")):
                for name in dirs + names:
                    full = os.path.join(top, name)
                    if os.path.islink(full):
                        found[full] = os.readlink(full)
                    elif os.path.isfile(full):
                        found[full] = self.read(os.path.relpath(full, self.root))
            found.update({"d/hold/" + n: self.read("d/hold/" + n)
                          for n in os.listdir(self.path("d/hold"))})
            return found
        before = files()
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
        self.assertRun(result, 1 if expected == self.moved() else 0, expected)
        if expected == self.moved():
            self.assertEqual([], os.listdir(self.path("e/out")))
            self.assertEqual({"d/hold/A.PKT": b"a"}, files())
            return
        else:
            self.assertEqual(before, files())
            self.assertEqual(int(when), int(os.lstat(flag).st_mtime))

    def test_a_flag_dated_ahead_is_as_old_as_it_is_far_from_now(self):
        """A clock set back after a flag was made dates it ahead: it grows
        stale by its distance from now as any flag does, in every form, and
        one a few seconds ahead is as fresh as one just made."""
        def text(data):
            def plant(path):
                with open(path, "wb") as f:
                    f.write(data.encode())
            return plant

        def link(path):
            os.symlink("nowhere", path)
        gone, live = text(" %d\n" % dead_pid()), text(" %d\n" % os.getpid())
        bsy = self.flo[:-3] + "BSY"
        not_file = BANNER + "\nUsing input file: %s\n" % self.flo + \
            "Busy flag is not a file: %s\n" % bsy + \
            "Couldn't create busy flag: %s ... Aborting\n" % bsy
        hour, in_2100 = 3600, 4102444800 - time.time()
        cases = [
            # Each form of flag an hour ahead: stale, as one an hour old.
            ("a dead process's flag", "hub.bsy", gone, hour, self.moved()),
            ("an empty flag", "hub.bsy", text(""), hour, self.moved()),
            ("a directory", "hub.bsy", os.mkdir, hour, self.moved()),
            ("a symbolic link", "hub.bsy", link, hour, self.moved()),
            ("a dead process's call flag", "hub.csy", gone, hour, self.moved()),
            # A live process's flag grows stale only past the age limit.
            ("a live process's flag", "hub.bsy", live, hour, self.held()),
            ("a live process's flag", "hub.bsy", live, in_2100, self.moved()),
            # A clock a little off: as good as new.
            ("a dead process's flag", "hub.bsy", gone, 30, self.held()),
            ("an empty flag", "hub.bsy", text(""), 30, self.held()),
            ("a directory", "hub.bsy", os.mkdir, 30, not_file),
            ("a dead process's call flag", "hub.csy", gone, 30, self.held("CSY")),
        ]
        for what, name, plant, ahead, expected in cases:
            if WINDOWS and plant in (link, live):
                continue  # no such link under Wine; a Windows process cannot see this one
            with self.subTest(flag=what, ahead=ahead):
                self.judged(name, plant, time.time() + ahead, expected)

    @posix_only("starts processes of the host and reads when they started")
    def test_a_process_that_started_after_the_flag_was_written_does_not_hold_it(self):
        """Process ids are reused: a live process that started after a flag
        was last written is not the one that wrote it, and once the flag is
        10 minutes old it holds the node no more than a dead one. Before that,
        and for a process that started before the flag, the flag holds."""
        host = socket.gethostname()
        # A name that holds ") " and digits, as a program may be called: the
        # fields of its stat line are counted from the last parenthesis.
        odd = self.path("bin/)) 1 2 3 4 5 6")
        os.makedirs(os.path.dirname(odd))
        os.symlink(shutil.which("sleep"), odd)

        def later(command, text):
            """A flag naming a process started once the flag is dated."""
            def plant(path):
                proc = subprocess.Popen([command, "60"])
                self.addCleanup(proc.wait)
                self.addCleanup(proc.kill)
                with open(path, "wb") as f:
                    f.write((text % proc.pid).encode())
            return plant

        def at_boot(text):
            def plant(path):
                with open(path, "wb") as f:
                    f.write((text % 1).encode())
            return plant
        own, other = "%%d tarv %s\n" % host, " %d\n"
        now = time.time()
        hour_ago = now - 3600
        cases = [
            ("a Tarv run's flag", "hub.bsy", later("sleep", own), hour_ago, self.moved()),
            ("another program's flag", "hub.bsy", later("sleep", other), hour_ago, self.moved()),
            ("a mailer's call flag", "hub.csy", later("sleep", other), hour_ago, self.moved()),
            ("a Tarv run's flag, its process oddly named", "hub.bsy", later(odd, own), hour_ago,
             self.moved()),
            # Younger than 10 minutes: held, as a share's clock may lag.
            ("a Tarv run's flag, 5 minutes old", "hub.bsy", later("sleep", own), now - 300,
             self.held()),
        ]
        for what, name, plant, when, expected in cases:
            with self.subTest(flag=what):
                self.judged(name, plant, when, expected)
        # A process that started before the flag was written holds it, at any
        # age: process 1, started at boot, a flag dated after that and more
        # than 10 minutes ago.
        when = time.time() - min(started_ago(1) - 60, 11 * 3600)
        for what, name, text, expected in [
                ("a Tarv run's flag", "hub.bsy", own, self.held()),
                ("another program's flag", "hub.bsy", other, self.held()),
                ("a mailer's call flag", "hub.csy", other, self.held("CSY"))]:
            with self.subTest(flag=what + " of a process started before it"):
                if when > time.time() - 15 * 60:
                    self.skipTest("process 1 started less than 16 minutes ago")
                self.judged(name, at_boot(text), when, expected)


@posix_only("locks with the host's own calls from the test")
class Locks(OutboundCase):
    def hold_lock(self, rel, seconds):
        fd = os.open(self.path(rel), os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(fd, fcntl.LOCK_EX)
        timer = threading.Timer(seconds, os.close, [fd])
        timer.start()
        self.addCleanup(timer.cancel)
        return timer

    def test_a_run_waits_for_another_to_let_go(self):
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/hub.flo", "^%s\\OUT\\A.PKT\r\n" % self.e)
        self.hold_lock("e/out/hub.flo", 1.5)
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
        self.assertEqual(1, result.status)
        self.assertEqual({"d/hold/A.PKT": b"a"}, self.files())

    def short_wait(self):
        """The runs wait a second for a lock, not the 20 seconds they would
        (test_lock_bounds shows those): the giving up is the same."""
        self.env["TARV_TEST_LOCK_WAIT"] = "1"

    def test_a_run_gives_up_after_a_bounded_wait_touching_nothing(self):
        """Another run on the same list, or in the same current directory."""
        self.short_wait()
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/hub.flo", "^%s\\OUT\\A.PKT\r\n" % self.e)
        self.mkdir("other")
        self.write("other/tmpflo.$$$", b"")
        self.hold_lock("e/out/hub.flo", 40)
        self.hold_lock("other/tmpflo.$$$", 40)
        before = self.files()
        runs = [subprocess.Popen([os.environ["TARV_BIN"], "-f" + self.flo, "-d" + self.hold],
                                 cwd=self.path(cwd), env=self.env, stdout=subprocess.PIPE)
                for cwd in ("", "other")]
        outs = [r.communicate(timeout=60)[0].decode() for r in runs]
        head = BANNER + "\nUsing input file: %s\n" % self.flo
        self.assertEqual(head + "Input file in use: %s ... Aborting\n" % self.flo, outs[0])
        self.assertEqual(0, runs[0].returncode)
        # The second run waited for the list first; once the list was free it
        # would wait for the keep file. Both locks are held: it gave up on
        # the list too.
        self.assertEqual(head + "Input file in use: %s ... Aborting\n" % self.flo, outs[1])
        self.assertEqual(before, self.files())

    def test_a_stop_ends_the_wait_for_another_run_at_once(self):
        """A run that waits for another's list or keep file gives up at a
        stop request as it would at the end of its wait, touching nothing."""
        head = BANNER + "\nUsing input file: %s\n" % self.flo
        cases = [("e/out/hub.flo", "Input file in use: %s ... Aborting\n" % self.flo),
                 ("tmpflo.$$$", "Keep file in use: tmpflo.$$$ ... Aborting\n")]
        for held, report in cases:
            with self.subTest(held=held):
                shutil.rmtree(self.root)
                self.mkdir("d/hold")
                self.write("e/out/a.pkt", b"a")
                self.write("e/out/hub.flo", "^%s\\OUT\\A.PKT\r\n" % self.e)
                self.write("tmpflo.$$$", b"")
                self.hold_lock(held, 60)
                before = self.files()
                run = subprocess.Popen([os.environ["TARV_BIN"], "-f" + self.flo, "-d" + self.hold],
                                       cwd=self.root, env=self.env, stdout=subprocess.PIPE)
                out = b""
                while b"Using input file: " not in out:
                    out += run.stdout.readline()
                # Well into the wait, which would last 20 seconds.
                time.sleep(1)
                os.kill(run.pid, signal.SIGINT)
                out += run.communicate(timeout=15)[0]
                self.assertEqual(head + report, out.decode())
                self.assertEqual(0, run.returncode)
                self.assertEqual(before, self.files())

    def test_keep_file_held_by_another_run(self):
        self.short_wait()
        self.write("e/out/hub.flo", b"MISSING\r\n")
        self.write("tmpflo.$$$", b"")
        self.hold_lock("tmpflo.$$$", 40)
        before = self.files()
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
        self.assertRun(result, 0, BANNER + "\nUsing input file: %s\n" % self.flo +
                       "Keep file in use: tmpflo.$$$ ... Aborting\n")
        self.assertEqual(before, self.files())


class Outbound(OutboundCase):
    """A mixed outbound: "^", "#" and plain lines, each file's bytes known."""

    def make(self, count, seed):
        rnd = random.Random(seed)
        self.expected = {}
        lines = []
        for i in range(count):
            kind = rnd.choice("^#c")
            name = "f%04d.pkt" % i
            data = ("%s-%d-" % (name, seed)).encode() * rnd.randint(1, 200)
            self.write("e/out/" + name, data)
            lines.append(("" if kind == "c" else kind) + "%s\\OUT\\F%04d.PKT" % (self.e, i))
            self.expected[name] = (kind, data)
        self.write("e/out/hub.flo", "".join(l + "\r\n" for l in lines))
        return lines

    def start(self, cwd=None):
        return subprocess.Popen(self.command(), cwd=self.path(cwd) if cwd else self.root,
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, start_new_session=True)

    def command(self):
        import harness
        return harness.RUNNER + [harness.BIN, "-f" + self.flo, "-d" + self.hold]

    def finish(self, runs=3):
        for _ in range(runs):
            age_flags(self)
            if not self.exists("e/out/hub.flo"):
                break
            self.run_tarv("-f" + self.flo, "-d" + self.hold)

    def assertNothingLost(self):
        """Every file where it belongs, with every byte; the list finished."""
        self.assertFalse(self.exists("e/out/hub.flo"), self.read("e/out/hub.flo")[:300]
                         if self.exists("e/out/hub.flo") else "")
        for name, (kind, data) in self.expected.items():
            target = "d/hold/" + name.upper()
            self.assertEqual(data, self.read(target), target)
            # A run killed between the marks and the destructions has them
            # finished by the next run: no source is left behind that the
            # finished list no longer names, and no "#" file stays whole.
            if kind == "^":
                self.assertFalse(self.exists("e/out/" + name), name)
            else:
                self.assertEqual(b"" if kind == "#" else data, self.read("e/out/" + name), name)
        left = set(self.files()) - {"e/out/" + n for n in self.expected} - \
            {"d/hold/" + n.upper() for n in self.expected} - {"tmpflo.$$$"}
        # A temporary copy left by a killed run is removed by a later run
        # only when it writes into that directory again; a run killed once
        # the list was finished leaves its busy flag, stale in time.
        left = {n for n in left if not n.startswith("d/hold/.tarv")} - {"e/out/hub.bsy"}
        self.assertEqual(set(), left)


class Kills(Outbound):
    @posix_only("a run killed under Wine can leave the emulator's server stuck")
    def test_kill_at_any_moment_then_ordinary_runs_lose_nothing(self):
        trials = 16
        for trial in range(trials):
            with self.subTest(trial=trial):
                shutil.rmtree(self.root)
                os.makedirs(self.path("d/hold"))
                os.makedirs(self.path("e/out"))
                self.make(120, trial)
                run = self.start()
                time.sleep(random.Random(trial).uniform(0.0, 0.4))
                os.killpg(run.pid, signal.SIGKILL)
                run.communicate()
                self.finish()
                self.assertNothingLost()

    @posix_only("a run killed under Wine can leave the emulator's server stuck")
    def test_kill_while_one_batch_is_committed_and_the_next_copied_loses_nothing(self):
        def fresh(seed):
            shutil.rmtree(self.root)
            os.makedirs(self.path("d/hold"))
            os.makedirs(self.path("e/out"))
            self.make(2600, seed)

        # Enough entries for three batches; the kills land anywhere in a run
        # as long as an unkilled one takes here.
        fresh(99)
        began = time.monotonic()
        self.start().communicate()
        took = time.monotonic() - began
        for trial in range(8):
            with self.subTest(trial=trial):
                fresh(200 + trial)
                run = self.start()
                time.sleep(random.Random(trial).uniform(0.0, took))
                os.killpg(run.pid, signal.SIGKILL)
                run.communicate()
                self.finish()
                self.assertNothingLost()

    @posix_only("sends a POSIX signal")
    def test_stop_signal_ends_the_run_after_the_entry_in_progress(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT"),
                          (signal.SIGHUP, "SIGHUP")):
            with self.subTest(signal=name):
                shutil.rmtree(self.root)
                os.makedirs(self.path("d/hold"))
                os.makedirs(self.path("e/out"))
                # Entries are committed in batches: the first reports come
                # with the first commit, and the signal lands in a later batch.
                self.make(3000, 7)
                run = self.start()
                while not run.stdout.readline().startswith(b"Processing: "):
                    pass
                os.kill(run.pid, sig)
                out, err = run.communicate(timeout=60)
                out = out.decode()
                self.assertIn("Stop requested: %s - Stopping\nUpdating input file: %s\n"
                              % (name, self.flo), out)
                self.assertFalse(self.exists("e/out/hub.bsy"))
                done = int(re.search(r"Files processed: (\d+)\n$", out).group(1))
                self.assertEqual(min(done, 255), run.returncode)
                self.assertLess(done, 3000)
                self.assertEqual(3000 - done, len(self.read("e/out/hub.flo").splitlines()))
                self.finish(1)
                self.assertNothingLost()

    @unittest.skipUnless(WINDOWS, "the console's Ctrl-C of the Windows build")
    def test_ctrl_c_in_the_middle_of_a_batch_loses_nothing(self):
        """Wine hands SIGINT to a console program as its Ctrl-C. The stop
        lands in a batch's commit, which it cuts short between two files'
        flushes: nothing is lost, and the list holds every line but those
        reported done."""
        lines = self.make(3000, 7)
        run = self.start()
        seen = []
        while not seen or not seen[-1].startswith(b"Processing: "):
            seen.append(run.stdout.readline())
            self.assertNotEqual(b"", seen[-1], "the run ended before its first entry")
        os.kill(run.pid, signal.SIGINT)
        out, err = run.communicate(timeout=60)
        out = b"".join(seen + [out]).decode().replace("\r\n", "\n")
        self.assertIn("Stop requested: CTRL-C - Stopping\nUpdating input file: %s\n" % self.flo,
                      out)
        self.assertFalse(self.exists("e/out/hub.bsy"))
        done = int(re.search(r"Files processed: (\d+)\n$", out).group(1))
        self.assertEqual(min(done, 255), run.returncode)
        self.assertLess(done, 3000)
        # The report that follows each line that is done tells what was done.
        reports = re.findall(r"^Processing: (.*)\n(.*)\n", out, re.M)
        handled = [line for line, then in reports
                   if re.match(r"Source file (deleted|truncated|copied to): ", then)]
        self.assertEqual([l for l in lines if l not in set(handled)],
                         self.read("e/out/hub.flo").decode().splitlines())
        # The batch the stop cut short is left as one entry at a time would
        # have left it, never reached: its entries are neither reported as
        # failed nor counted.
        self.assertNotIn("Error copying", out)
        self.assertEqual(len(handled), done)
        self.finish(1)
        self.assertNothingLost()


    @unittest.skipUnless(WINDOWS, "the console's Ctrl-C of the Windows build")
    def test_ctrl_c_at_any_moment_of_a_long_run_is_honoured_at_once_and_loses_nothing(self):
        """A Ctrl-C before the first entry is done, within the first batch,
        late in the run and at random moments: the run stops within a
        file's call or so (never running on to the end of a batch or of the
        list), "Stop requested" follows the last entry done, the list holds
        every line but those reported done, and nothing is lost."""
        # Several batches (a batch is cut after a second of copying), and a
        # run of one batch, whose end is the list's.
        count = 1500
        # Entries the run may finish between the Ctrl-C and its noticing
        # it: the handler runs on a thread the emulator makes for it.
        slack = 100
        moments = [(count, "done", k) for k in (0, 1, count // 4, count // 2, 3 * count // 4,
                                                count - 200)]
        moments += [(300, "done", 150), (300, "done", 225)]
        self.make(count, 50)
        run = self.start()
        run.stdout.readline()
        began = time.monotonic()
        run.communicate(timeout=120)
        took = time.monotonic() - began
        moments += [(count, "seconds", random.Random(seed).uniform(0, took)) for seed in (1, 2)]
        for trial, (lines, by, at) in enumerate(moments):
            with self.subTest(lines=lines, by=by, at=at):
                shutil.rmtree(self.root)
                os.makedirs(self.path("d/hold"))
                os.makedirs(self.path("e/out"))
                done, before = self.ctrl_c_at(self.make(lines, 60 + trial), by, at)
                self.assertLessEqual(done, before + slack)
                self.finish(1)
                self.assertNothingLost()

    @unittest.skipUnless(WINDOWS, "the console's Ctrl-C of the Windows build")
    def test_ctrl_c_ends_the_wait_for_another_run_at_once(self):
        """A run that waits for another's list gives up at a Ctrl-C, while
        the other still holds the list, touching nothing; the other run is
        not disturbed."""
        self.make(3000, 9)
        first = self.start()
        # Its output is not read on: once the pipe is full, the first run
        # waits there, holding the list, until the end of the test.
        while not first.stdout.readline().startswith(b"Processing: "):
            pass
        second = subprocess.Popen(self.command(), cwd=self.root, env=self.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  stdin=subprocess.DEVNULL, start_new_session=True)
        out = b""
        while b"Using input file: " not in out:
            line = second.stdout.readline()
            self.assertNotEqual(b"", line, "the second run ended before its list")
            out += line
        # Well into the wait, which would last 20 seconds.
        time.sleep(1)
        os.kill(second.pid, signal.SIGINT)
        out += second.communicate(timeout=15)[0]
        self.assertIsNone(first.poll(), "the first run let go of the list before the stop")
        self.assertEqual(BANNER + "\nUsing input file: %s\n" % self.flo +
                         "Input file in use: %s ... Aborting\n" % self.flo,
                         out.decode().replace("\r\n", "\n"))
        self.assertEqual(0, second.returncode)
        first.communicate(timeout=120)
        self.assertEqual(min(3000, 255), first.returncode)
        self.assertNothingLost()

    def ctrl_c_at(self, lines, by, at):
        """Sends Ctrl-C once the run has reported `at` entries done, or `at`
        seconds after its banner; checks what the run reported and left.
        Answers how many entries it did, and how many it had reported done
        as the Ctrl-C went: all it had written by then is read first, so
        that a reader that lags behind counts no entry done after it."""
        run = subprocess.Popen(self.command(), cwd=self.root, env=self.env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                               start_new_session=True)
        fd = run.stdout.fileno()
        got = bytearray()
        counted = {"upto": 0, "done": 0}
        done_report = re.compile(rb"^Source file (deleted|truncated|copied to): ", re.M)

        def take(wait):
            """Reads what the run wrote: one piece, waiting for it, or all
            that is there. False at its end."""
            while select.select([fd], [], [], None if wait else 0)[0]:
                piece = os.read(fd, 65536)
                if not piece:
                    return False
                got.extend(piece)
                if wait:
                    return True
            return True

        def reported():
            upto = got.rfind(b"\n") + 1
            counted["done"] += len(done_report.findall(got, counted["upto"], upto))
            counted["upto"] = max(upto, counted["upto"])
            return counted["done"]

        self.assertTrue(take(True), "the run printed nothing")
        if by == "seconds":
            time.sleep(at)
        else:
            while b"Using input file: " not in got or reported() < at:
                self.assertTrue(take(True), "the run ended before the stop")
        take(False)
        before = reported()
        os.kill(run.pid, signal.SIGINT)
        while take(True):
            pass
        run.stdout.close()
        run.wait(timeout=120)
        out = bytes(got).decode().replace("\r\n", "\n")
        self.assertFalse(self.exists("e/out/hub.bsy"))
        self.assertNotIn("Error", out)
        done = int(re.search(r"Files processed: (\d+)\n$", out).group(1))
        self.assertEqual(min(done, 255), run.returncode)
        reports = re.findall(r"^Processing: (.*)\n(.*)\n", out, re.M)
        handled = [line for line, then in reports
                   if re.match(r"Source file (deleted|truncated|copied to): ", then)]
        self.assertEqual(len(handled), done)
        self.assertEqual(len(reports), done, "an entry reported but not done")
        self.assertEqual(lines[:done], handled)
        if by == "done" or done < len(lines):
            # The stop follows the last entry done, before the list's
            # update; a list of which no line was done is left as it was.
            last = "Source file .*\n" if done else "Using input file: .*\n"
            update = ("Updating input file: %s\n" % re.escape(self.flo)) if done else ""
            self.assertRegex(out, r"%sStop requested: CTRL-C - Stopping\n%s\n\nFiles processed"
                             % (last, update))
            self.assertLess(done, len(lines))
            listed = self.read("e/out/hub.flo").decode().splitlines()
            self.assertEqual(lines[done:], listed)
        else:
            # The Ctrl-C came once the last entry was done.
            self.assertNotIn("Stop requested", out)
            self.assertFalse(self.exists("e/out/hub.flo"))
        return done, before


class Sharing(Outbound):
    def test_two_runs_on_one_list(self):
        # Fewer under Wine, where every run is far slower.
        self.make(120 if WINDOWS else 400, 3)
        runs = [self.start() for _ in range(2)]
        for r in runs:
            r.communicate(timeout=120)
        self.finish()
        self.assertNothingLost()

    def test_two_runs_in_one_current_directory(self):
        """Each run's kept lines go back to its own list, and only there."""
        for name in ("one", "two"):
            self.mkdir("e/" + name)
            self.write("e/%s/hub.flo" % name,
                       "".join("%s-MISSING-%d\r\n" % (name, i) for i in range(3000)))
        runs = [subprocess.Popen(self.command()[:-2] + ["-f%s\\%s\\HUB.FLO" % (self.e, n.upper()),
                                                        "-d" + self.hold],
                                 cwd=self.root, env=self.env, stdout=subprocess.DEVNULL)
                for n in ("one", "two")]
        for r in runs:
            r.wait(timeout=120)
        for name in ("one", "two"):
            self.assertEqual("".join("%s-MISSING-%d\r\n" % (name, i) for i in range(3000)).encode(),
                             self.read("e/%s/hub.flo" % name))

    def test_tosser_that_takes_the_flag_appends_while_runs_go_on(self):
        """A tosser appends under the node's busy flag, as tossers do, while
        cron-like runs follow each other: no appended line is lost."""
        self.make(60, 5)
        stop = threading.Event()
        appended = []

        def tosser():
            i = 0
            while not stop.is_set() and i < 400:
                try:
                    fd = os.open(self.path("e/out/hub.bsy"), os.O_CREAT | os.O_EXCL | os.O_WRONLY)
                except FileExistsError:
                    time.sleep(0.002)
                    continue
                os.write(fd, b"%d\n" % os.getpid())
                with open(self.path("e/out/hub.flo"), "ab") as f:
                    line = b"TOSSED-%d\r\n" % i
                    f.write(line)
                appended.append(line)
                os.close(fd)
                os.remove(self.path("e/out/hub.bsy"))
                i += 1
                time.sleep(0.001)

        thread = threading.Thread(target=tosser)
        thread.start()
        for _ in range(12):
            self.run_tarv("-f" + self.flo, "-d" + self.hold)
        stop.set()
        thread.join()
        kept = self.read("e/out/hub.flo").splitlines(keepends=True)
        tossed = [l for l in kept if l.startswith(b"TOSSED-")]
        self.assertEqual(sorted(appended), sorted(tossed))
        self.assertEqual(len(set(tossed)), len(tossed))

    @posix_only("pauses the run with a POSIX signal")
    def test_lines_appended_as_the_list_is_replaced_or_deleted_are_kept(self):
        """A writer that ignores the busy flag appends just as the run has
        read the list's end: its lines are never dropped, whatever the order."""
        for first, said, kept in ((b"MISSING\r\n", b"Updating input file: ", b"MISSING\r\n"),
                                  (b"", b"Deleting input file: ", b"")):
            with self.subTest(said=said):
                self.make(40, 9)
                with open(self.path("e/out/hub.flo"), "r+b") as f:
                    data = f.read()
                    f.seek(0)
                    f.write(first + data)
                run = self.start()
                while not run.stdout.readline().startswith(said):
                    pass
                os.kill(run.pid, signal.SIGSTOP)
                with open(self.path("e/out/hub.flo"), "ab") as f:
                    f.write(b"LATE-1\r\nLATE-2\n")
                os.kill(run.pid, signal.SIGCONT)
                run.communicate(timeout=60)
                self.assertEqual(kept + b"LATE-1\r\nLATE-2\n", self.read("e/out/hub.flo"))
                os.remove(self.path("e/out/hub.flo"))


    @posix_only("pauses the run with strace")
    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    def test_two_writers_appending_as_the_list_is_replaced_or_deleted_lose_no_line(self):
        """One writer holds the list open from before the run and appends
        through it, another appends to the list by its name. The run is
        paused just after the list's rename (or removal): the name leads to
        another file by then, and what the old one got is not yet carried
        over. Both write; the first stops; the run goes on while the second
        writes on, racing the run's carry. Every line of both is in the list
        at the end, whole and in its writer's order, after the line that
        stayed."""
        for how, call, pattern in (
                ("replaced", "rename,renameat,renameat2",
                 r'^renameat2?\(\d+, "hub\.tv\$", \d+, "hub\.flo"'),
                ("deleted", "unlink,unlinkat", r'^unlinkat\(\d+, "hub\.flo", 0\)')):
            for trial in range(4):
                with self.subTest(how=how, trial=trial):
                    self.race_late_writers(how, call, pattern, random.Random(trial))

    def race_late_writers(self, how, call, pattern, rnd):
        kept = b"MISSING\r\n" if how == "replaced" else b""

        def fresh():
            shutil.rmtree(self.root)
            self.mkdir("d/hold")
            self.write("e/out/a.pkt", b"a")
            self.write("e/out/hub.flo", kept + ("^%s\\OUT\\A.PKT\r\n" % self.e).encode())

        env = dict(self.env, ASAN_OPTIONS="detect_leaks=0")
        # Which of the run's calls it is: the same list makes the same calls.
        fresh()
        trace = os.path.join(os.path.dirname(self.root), os.path.basename(self.root) + ".trace")
        subprocess.run(["strace", "-qq", "-o", trace, "-e", "trace=" + call] + self.command(),
                       cwd=self.root, env=env, stdout=subprocess.DEVNULL, timeout=120)
        with open(trace) as f:
            calls = f.read().splitlines()
        os.remove(trace)
        at = next(i for i, c in enumerate(calls) if re.search(pattern, c))
        name = calls[at].split("(")[0]
        when = sum(c.split("(")[0] == name for c in calls[:at + 1])

        fresh()
        held = os.open(self.path("e/out/hub.flo"), os.O_WRONLY | os.O_APPEND)
        old = os.fstat(held).st_ino
        run = subprocess.Popen(
            ["strace", "-qq", "-o", os.devnull, "-e", "trace=" + name,
             "-e", "inject=%s:signal=SIGSTOP:when=%d" % (name, when)] +
            self.command(), cwd=self.root, env=env, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        try:
            tarv = self.paused_tracee(run, lambda: not self.exists("e/out/hub.flo") or
                                      os.stat(self.path("e/out/hub.flo")).st_ino != old)
            written = {b"A": [], b"B": []}

            def append(who, fd=None):
                n = len(written[who])
                # The held writer sometimes appends many lines at once.
                count = rnd.choice((1, 1, 3000)) if who == b"A" else 1
                lines = [b"%s-%d-%s\r\n" % (who, n + i, who * rnd.randint(0, 40))
                         for i in range(count)]
                data = b"".join(lines)
                if fd is None:
                    fd = os.open(self.path("e/out/hub.flo"),
                                 os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
                    self.assertEqual(len(data), os.write(fd, data))
                    os.close(fd)
                else:
                    self.assertEqual(len(data), os.write(fd, data))
                written[who].extend(lines)

            for _ in range(rnd.randint(1, 40)):
                if rnd.random() < 0.5:
                    append(b"A", held)
                else:
                    append(b"B")
            os.close(held)
            held = None
            os.kill(tarv, signal.SIGCONT)
            while run.poll() is None:
                append(b"B")
                time.sleep(rnd.uniform(0, 0.0005))
            out, err = run.communicate(timeout=60)
        finally:
            if held is not None:
                os.close(held)
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.communicate()
        self.assertNotIn(b"Error", out)
        self.assertTrue(written[b"A"] and written[b"B"])
        lines = self.read("e/out/hub.flo").splitlines(keepends=True)
        self.assertEqual(kept, b"".join(l for l in lines if not l[:2] in (b"A-", b"B-")))
        self.assertEqual(written[b"A"], [l for l in lines if l.startswith(b"A-")])
        self.assertEqual(written[b"B"], [l for l in lines if l.startswith(b"B-")])
        self.assertEqual(["hub.flo"], sorted(os.listdir(self.path("e/out"))))
        self.assertFalse(self.exists("tmpflo.$$$"))

    def paused_tracee(self, strace, happened):
        """The pid of the run that strace traces, once happened() and the
        run has stopped for good (a traced run stops for a moment at every
        call)."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if happened():
                for task in os.listdir("/proc/%d/task" % strace.pid):
                    with open("/proc/%d/task/%s/children" % (strace.pid, task)) as f:
                        for child in f.read().split():
                            if self.stopped_for_good(child):
                                return int(child)
            self.assertIsNone(strace.poll(), "the run ended without pausing")
            time.sleep(0.005)
        self.fail("the run never paused")

    @staticmethod
    def stopped_for_good(pid):
        for _ in range(8):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    if f.read().rsplit(") ", 1)[1][0] not in "tT":
                        return False
            except OSError:
                return False
            time.sleep(0.02)
        return True

if __name__ == "__main__":
    unittest.main()
