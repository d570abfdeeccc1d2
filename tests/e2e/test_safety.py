"""Every entry safe: nothing replaced, nothing half-written under a target
name, only the unchanged file that was copied destroyed, only regular files
read. Real files, real special files, real crashes and a real concurrent
writer."""

import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

from harness import (BIN, NOBODY, ROOT, RUNNER, WINDOWS, BANNER, needs_unprivileged_user, posix_only,
                     strace_calls, summary)
from test_transfer import Entry

TEMP = re.compile(r"^\.tarv-[0-9]+-[0-9]+\.tmp$")


def dead_pid():
    """The number of a process that has ended (on the test's own host)."""
    if WINDOWS:
        return 4000000  # far above the numbers Windows hands out
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


class Collisions(Entry):
    def test_two_sources_of_one_target_name_never_replace_each_other(self):
        e, h = self.e, self.hold
        self.write("e/out/a/file.zip", b"first")
        self.write("e/out/b/file.zip", b"second")
        self.write("e/out/nodelist-2026-351.zip", b"week 51")
        self.write("e/out/nodelist-2026-358.zip", b"week 52")
        lines = ["^%s\\OUT\\A\\FILE.ZIP" % e, "^%s\\OUT\\B\\FILE.ZIP" % e,
                 "^%s\\OUT\\NODELIST-2026-351.ZIP" % e, "^%s\\OUT\\NODELIST-2026-358.ZIP" % e]
        result = self.run_lines(*lines)
        self.assertEqual(
            "Processing: %s\n" % lines[0] +
            "Source file deleted: %s\n" % lines[0][1:] +
            "Processing: %s\n" % lines[1] +
            "Destination file exists: %sFILE.ZIP - Skipping\n" % h +
            "Processing: %s\n" % lines[2] +
            "Source file deleted: %s\n" % lines[2][1:] +
            "Processing: %s\n" % lines[3] +
            "Destination file exists: %sNODELIST.ZIP - Skipping\n" % h +
            "Updating input file: %s" % self.flo,
            self.pass_text(result))
        self.assertEqual(["Processing: %s" % lines[0], "Source file deleted: %s" % lines[0][1:],
                          "Processing: %s" % lines[1],
                          "Destination file exists: %sFILE.ZIP - Skipped" % h,
                          "Processing: %s" % lines[2], "Source file deleted: %s" % lines[2][1:],
                          "Processing: %s" % lines[3],
                          "Destination file exists: %sNODELIST.ZIP - Skipped" % h,
                          "Updated input file: %s" % self.flo], self.log_entries())
        files = self.files()
        del files["tarv.log"]
        self.assertEqual({"d/hold/FILE.ZIP": b"first", "d/hold/NODELIST.ZIP": b"week 51",
                          "e/out/b/file.zip": b"second",
                          "e/out/nodelist-2026-358.zip": b"week 52",
                          "e/out/hub.flo": (lines[1] + "\r\n" + lines[3] + "\r\n").encode()},
                         files)

    def test_a_duplicated_hash_line_leaves_the_copy_whole(self):
        line = "#%s\\OUT\\ECHO.PKT" % self.e
        self.write("e/out/echo.pkt", b"echomail")
        result = self.run_lines(line, line)
        self.assertEqual("Processing: %s\n" % line +
                         "Source file truncated: %s\n" % line[1:] +
                         "Processing: %s\n" % line +
                         "Destination file exists: %sECHO.PKT - Skipping\n" % self.hold +
                         "Updating input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual(b"echomail", self.read("d/hold/ECHO.PKT"))
        self.assertEqual(b"", self.read("e/out/echo.pkt"))

    def test_a_file_from_an_earlier_run_or_another_program_stays(self):
        self.write("d/hold/MAIL.PKT", b"uncollected bundle")
        self.write("e/out/mail.pkt", b"new bundle")
        line = "^%s\\OUT\\MAIL.PKT" % self.e
        for run in range(2):
            result = self.run_lines(line)
            self.assertEqual("Processing: %s\n" % line +
                             "Destination file exists: %sMAIL.PKT - Skipping\n" % self.hold +
                             "Updating input file: %s" % self.flo, self.pass_text(result))
            self.assertEqual(1, result.status)
        self.assertEqual(b"uncollected bundle", self.read("d/hold/MAIL.PKT"))
        self.assertEqual(b"new bundle", self.read("e/out/mail.pkt"))
        # Once the earlier file has been collected, the line goes through.
        os.remove(self.path("d/hold/MAIL.PKT"))
        result = self.run_lines(line)
        self.assertIn("Source file deleted: %s\n" % line[1:], result.out)
        self.assertEqual(b"new bundle", self.read("d/hold/MAIL.PKT"))

    def test_an_identical_file_counts_as_the_copy(self):
        for prefix, after in (("^", None), ("#", b""), ("", b"same bytes")):
            with self.subTest(prefix=prefix):
                self.write("d/hold/SAME.PKT", b"same bytes")
                self.write("e/out/same.pkt", b"same bytes")
                line = prefix + "%s\\OUT\\SAME.PKT" % self.e
                result = self.run_lines(line)
                report = {"^": "Source file deleted: %s\\OUT\\SAME.PKT\n" % self.e,
                          "#": "Source file truncated: %s\\OUT\\SAME.PKT\n" % self.e,
                          "": "Source file copied to: %sSAME.PKT\n" % self.hold}[prefix]
                self.assertEqual("Processing: %s\n" % line + report +
                                 "Deleting input file: %s" % self.flo, self.pass_text(result))
                self.assertEqual(b"same bytes", self.read("d/hold/SAME.PKT"))
                if after is None:
                    self.assertFalse(self.exists("e/out/same.pkt"))
                else:
                    self.assertEqual(after, self.read("e/out/same.pkt"))
                self.assertEqual(["SAME.PKT"], os.listdir(self.path("d/hold")))


class OwnFiles(Entry):
    def test_the_list_and_the_keep_file_are_never_an_entry(self):
        self.write("e/out/tmpflo.$$$", b"a file of the keep file's name")
        cases = [
            # The list itself, as a source.
            ("^" + self.flo, None, self.flo),
            # The keep file a failed run left, as a source.
            ("#TMPFLO.$$$", None, "TMPFLO.$$$"),
            # A copy that would become the keep file of this run.
            ("%s\\OUT\\TMPFLO.$$$" % self.e, ".", "%s\\OUT\\TMPFLO.$$$" % self.e),
        ]
        for line, dest, source in cases:
            with self.subTest(line=line):
                self.write("tmpflo.$$$", b"lines a failed run kept\r\n")
                result = self.run_lines(line, dest=dest)
                self.assertEqual(
                    "Processing: %s\n" % line +
                    "Source and destination are the same file: %s - Skipping\n" % source +
                    "Updating input file: %s" % self.flo, self.pass_text(result))
                self.assertEqual((line + "\r\n").encode(), self.read("e/out/hub.flo"))
                self.assertEqual([], os.listdir(self.path("d/hold")))

    def test_the_list_is_never_a_target(self):
        self.write("e/src/hub.flo", b"another list of the same name")
        line = "^%s\\SRC\\HUB.FLO" % self.e
        result = self.run_lines(line, dest=self.e + "\\OUT")
        self.assertEqual(
            "Processing: %s\n" % line +
            "Source and destination are the same file: %s\\SRC\\HUB.FLO - Skipping\n" % self.e +
            "Updating input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual(b"another list of the same name", self.read("e/src/hub.flo"))
        self.assertEqual((line + "\r\n").encode(), self.read("e/out/hub.flo"))


class Leftovers(Entry):
    """Where no copy can be made without a name, a run makes its copies in
    the destination's directory ".tarv-tmp", its own, and the next run, which
    need not read a destination of a million names through, finds there
    what a killed run left."""

    def test_a_killed_runs_temporary_copies_go_and_a_live_ones_stay(self):
        for line in ("%s\\OUT\\A.PKT" % self.e, "%s\\OUT\\MISSING.PKT" % self.e):
            with self.subTest(line=line):
                shutil.rmtree(self.path("d/hold"))
                self.mkdir("d/hold/.tarv-tmp")
                os.chmod(self.path("d/hold/.tarv-tmp"), 0o700)
                dead = ".tarv-%d-0.tmp" % dead_pid()
                self.write("d/hold/.tarv-tmp/" + dead, b"half a copy")
                kept = ["tarv-1-0.tmp", ".tarv-1-0.tmp.bak", "OTHER.PKT"]
                if not WINDOWS:
                    # The test's own process lives while the run does.
                    kept.append(".tarv-%d-0.tmp" % os.getpid())
                for name in kept:
                    self.write("d/hold/.tarv-tmp/" + name, b"x")
                self.write("e/out/a.pkt", b"a")
                # A run that copies nothing finds them too.
                result = self.run_lines(line)
                self.assertEqual(1, result.status)
                self.assertEqual(sorted(kept), sorted(os.listdir(self.path("d/hold/.tarv-tmp"))))
                self.assertEqual(sorted([".tarv-tmp"] + (["A.PKT"] if "A.PKT" in line else [])),
                                 sorted(os.listdir(self.path("d/hold"))))

    def test_the_directory_goes_once_empty(self):
        self.mkdir("d/hold/.tarv-tmp")
        os.chmod(self.path("d/hold/.tarv-tmp"), 0o700)
        dead = ".tarv-%d-0.tmp" % dead_pid()
        self.write("d/hold/.tarv-tmp/" + dead, b"half a copy")
        result = self.run_lines("%s\\OUT\\MISSING.PKT" % self.e)
        self.assertEqual(1, result.status)
        self.assertEqual([], os.listdir(self.path("d/hold")))


@posix_only("FIFOs, device nodes and symbolic links of the POSIX host")
class SpecialFiles(Entry):
    def assertUntouched(self, rel, kind):
        self.assertTrue(kind(os.lstat(self.path(rel)).st_mode), rel)

    def test_a_fifo_as_list_or_source_is_refused_at_once(self):
        os.mkfifo(self.path("e/out/fifo.flo"))
        os.mkfifo(self.path("e/out/fifo.pkt"))
        flo = self.e + "\\OUT\\FIFO.FLO"
        result = self.run_tarv("-f" + flo, "-d" + self.hold)
        self.assertRun(result, 0, BANNER + "\nUsing input file: %s\n" % flo +
                       "Couldn't open input file: %s ... Aborting\n" % flo)
        for line in ("^%s\\OUT\\FIFO.PKT" % self.e, "#%s\\OUT\\FIFO.PKT" % self.e):
            result = self.run_lines(line)
            self.assertEqual("Processing: %s\n" % line +
                             "Couldn't open or nonexistant file: %s - Skipping\n" % line[1:] +
                             "Updating input file: %s" % self.flo, self.pass_text(result))
        self.assertUntouched("e/out/fifo.flo", stat.S_ISFIFO)
        self.assertUntouched("e/out/fifo.pkt", stat.S_ISFIFO)
        self.assertEqual([], os.listdir(self.path("d/hold")))

    @unittest.skipUnless(ROOT, "only root makes device nodes")
    def test_device_nodes_are_never_read_nor_removed(self):
        try:
            os.mknod(self.path("e/out/null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            os.mknod(self.path("e/out/zero"), 0o666 | stat.S_IFCHR, os.makedev(1, 5))
        except OSError as error:
            self.skipTest("cannot make device nodes here: %s" % error)
        for name in ("NULL", "ZERO"):
            flo = self.e + "\\OUT\\" + name
            result = self.run_tarv("-f" + flo, "-d" + self.hold)
            self.assertRun(result, 0, BANNER + "\nUsing input file: %s\n" % flo +
                           "Couldn't open input file: %s ... Aborting\n" % flo)
        lines = ["^%s\\OUT\\NULL" % self.e, "#%s\\OUT\\ZERO" % self.e, "%s\\OUT\\ZERO" % self.e]
        result = self.run_lines(*lines)
        self.assertEqual("".join("Processing: %s\n" % l +
                                 "Couldn't open or nonexistant file: %s - Skipping\n" % l.lstrip("^#")
                                 for l in lines) +
                         "Updating input file: %s" % self.flo, self.pass_text(result))
        self.assertUntouched("e/out/null", stat.S_ISCHR)
        self.assertUntouched("e/out/zero", stat.S_ISCHR)
        self.assertEqual([], os.listdir(self.path("d/hold")))
        self.assertFalse(self.exists("tmpflo.$$$"))

    def test_a_linked_source_is_read_through_and_the_link_itself_deleted(self):
        self.write("e/real/a.pkt", b"through the link")
        self.write("e/real/b.pkt", b"echo")
        os.symlink("../real/a.pkt", self.path("e/out/a.pkt"))
        os.symlink("../real/b.pkt", self.path("e/out/b.pkt"))
        result = self.run_lines("^%s\\OUT\\A.PKT" % self.e, "#%s\\OUT\\B.PKT" % self.e)
        self.assertEqual(2, result.status)
        self.assertEqual(b"through the link", self.read("d/hold/A.PKT"))
        self.assertEqual(b"echo", self.read("d/hold/B.PKT"))
        self.assertFalse(self.exists("e/out/a.pkt"))
        self.assertEqual(b"through the link", self.read("e/real/a.pkt"))
        # A truncation empties the file that was copied; the link stays.
        self.assertTrue(os.path.islink(self.path("e/out/b.pkt")))
        self.assertEqual(b"", self.read("e/real/b.pkt"))

    def test_a_link_under_the_target_name_is_replaced_never_written_through(self):
        self.write("victim", b"not to be overwritten")
        os.symlink(self.path("victim"), self.path("d/hold/A.PKT"))
        os.symlink(self.path("nowhere"), self.path("d/hold/B.PKT"))
        self.write("e/out/a.pkt", b"mail a")
        self.write("e/out/b.pkt", b"mail b")
        result = self.run_lines("^%s\\OUT\\A.PKT" % self.e, "%s\\OUT\\B.PKT" % self.e)
        self.assertEqual(2, result.status)
        self.assertEqual(b"not to be overwritten", self.read("victim"))
        self.assertFalse(self.exists("nowhere"))
        for name, data in (("A.PKT", b"mail a"), ("B.PKT", b"mail b")):
            self.assertFalse(os.path.islink(self.path("d/hold/" + name)))
            self.assertEqual(data, self.read("d/hold/" + name))
        self.assertEqual(["A.PKT", "B.PKT"], sorted(os.listdir(self.path("d/hold"))))

    def test_the_copy_keeps_the_sources_permission_bits(self):
        modes = {"private.pkt": 0o600, "group.pkt": 0o640, "wide.pkt": 0o666, "run.pkt": 0o755,
                 "setid.pkt": 0o4755}
        for name, mode in modes.items():
            self.write("e/out/" + name, name)
            os.chmod(self.path("e/out/" + name), mode)
        saved = os.umask(0o022)
        try:
            # Copies: "#" entries ("^" ones would be moved, keeping the bits).
            result = self.run_lines(*["#%s\\OUT\\%s" % (self.e, n.upper()) for n in modes])
        finally:
            os.umask(saved)
        self.assertEqual(len(modes), result.status)
        for name, mode in modes.items():
            got = stat.S_IMODE(os.stat(self.path("d/hold/" + name.upper())).st_mode)
            self.assertEqual(mode & 0o755, got, name)


@needs_unprivileged_user()
class Unprivileged(Entry):
    def test_a_target_that_cannot_be_read_is_never_replaced(self):
        self.write("d/hold/A.PKT", b"someone else's")
        os.chmod(self.path("d/hold/A.PKT"), 0o000)
        self.write("e/out/a.pkt", b"a")
        line = "^%s\\OUT\\A.PKT" % self.e
        result = self.run_lines(line, as_nobody=True)
        self.assertEqual("Processing: %s\n" % line +
                         "Destination file exists: %sA.PKT - Skipping\n" % self.hold +
                         "Updating input file: %s" % self.flo, self.pass_text(result))
        os.chmod(self.path("d/hold/A.PKT"), 0o600)
        self.assertEqual(b"someone else's", self.read("d/hold/A.PKT"))
        self.assertEqual(b"a", self.read("e/out/a.pkt"))

    def test_a_source_that_cannot_be_read_says_why_and_a_missing_one_says_so(self):
        # Standard output keeps its one text for both; standard error tells
        # them apart.
        self.write("e/out/secret.pkt", b"sealed")
        os.chmod(self.path("e/out/secret.pkt"), 0o000)
        lines = ["%s\\OUT\\SECRET.PKT" % self.e, "%s\\OUT\\GONE.PKT" % self.e]
        result = self.run_lines(*lines, as_nobody=True)
        self.assertEqual("".join("Processing: %s\n" % line +
                                 "Couldn't open or nonexistant file: %s - Skipping\n" % line
                                 for line in lines) +
                         "Updating input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual(b"tarv: %s: Permission denied\n" % lines[0].encode() +
                         b"tarv: %s: No such file or directory\n" % lines[1].encode(),
                         result.err)
        os.chmod(self.path("e/out/secret.pkt"), 0o600)
        self.assertEqual(b"sealed", self.read("e/out/secret.pkt"))

    def test_a_leftover_that_cannot_be_removed_is_reported(self):
        self.mkdir("d/hold/.tarv-tmp")
        dead = ".tarv-%d-0.tmp" % dead_pid()
        self.write("d/hold/.tarv-tmp/" + dead, b"half")
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/hub.flo", "%s\\OUT\\A.PKT\r\n" % self.e)
        for top, dirs, names in os.walk(self.root):
            for name in dirs + names:
                os.lchown(os.path.join(top, name), NOBODY, NOBODY)
        os.chown(self.root, NOBODY, NOBODY)
        os.chmod(self.path("d/hold/.tarv-tmp"), 0o500)
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold, "-l", as_nobody=True,
                               chown=False)
        shown = "%s.tarv-tmp\\%s" % (self.hold, dead)
        self.assertEqual("Error deleting temporary file: %s\n" % shown +
                         "Processing: %s\\OUT\\A.PKT\n" % self.e +
                         "Source file copied to: %sA.PKT\n" % self.hold +
                         "Deleting input file: %s" % self.flo,
                         result.out[result.out.index("Error deleting"):
                                    result.out.index("\n\n\nFiles processed")])
        self.assertIn("Error deleting temporary file: %s" % shown,
                      self.log("tarv.log").decode("latin-1"))
        self.assertEqual([dead], os.listdir(self.path("d/hold/.tarv-tmp")))


@posix_only("owners and set-id bits of the POSIX host")
@unittest.skipUnless(ROOT, "needs root to give files to other users")
class MovedOwners(Entry):
    """Only the run's own files are moved: a moved file keeps its owner and its
    bits, so another user's would stay the sender's after its delivery, to
    write and to change. Whatever the kernel lets be linked
    (fs.protected_hardlinks lets a user link a file it may read and write),
    another user's file, or a set-id one, is copied."""

    SENDER = 12345

    def sysctl(self, value):
        path = "/proc/sys/fs/protected_hardlinks"
        try:
            with open(path) as f:
                old = f.read().strip()
            with open(path, "w") as f:
                f.write(value)
        except OSError as e:
            self.skipTest("cannot set %s: %s" % (path, e))
        self.addCleanup(write_file, path, old)

    def test_a_file_that_is_not_the_runs_own_is_copied(self):
        files = {  # name: (owner, mode, moved)
            "mine.pkt": ("run", 0o644, True),
            "group.pkt": ("sender", 0o660, False),
            "world.pkt": ("sender", 0o666, False),
            "setuid.pkt": ("run", 0o4755, False),
            "setgid.pkt": ("run", 0o2755, False),
        }
        for protected in ("0", "1"):
            for user in ("nobody", "root"):
                with self.subTest(protected_hardlinks=protected, user=user):
                    self.sysctl(protected)
                    shutil.rmtree(self.path("d/hold"))
                    self.mkdir("d/hold")
                    run = NOBODY if user == "nobody" else 0
                    for top, dirs, names in os.walk(self.root):
                        for name in dirs + names:
                            os.lchown(os.path.join(top, name), run, run)
                    os.chown(self.root, run, run)
                    inodes = {}
                    for name, (owner, mode, _) in files.items():
                        path = self.path("e/out/" + name)
                        self.write("e/out/" + name, name.encode())
                        os.chown(path, self.SENDER if owner == "sender" else run, NOBODY)
                        os.chmod(path, mode)
                        inodes[name] = os.stat(path).st_ino
                    self.write("e/out/hub.flo", "".join("^%s\\OUT\\%s\r\n" % (self.e, n.upper())
                                                        for n in files))
                    os.chown(self.path("e/out/hub.flo"), run, run)
                    result = self.run_tarv("-f" + self.flo, "-d" + self.hold,
                                           as_nobody=user == "nobody", chown=False)
                    self.assertEqual(len(files), result.status, result.out)
                    for name, (owner, mode, moved) in files.items():
                        st = os.stat(self.path("d/hold/" + name.upper()))
                        self.assertFalse(self.exists("e/out/" + name), name)
                        self.assertEqual(name.encode(), self.read("d/hold/" + name.upper()))
                        self.assertEqual(moved, st.st_ino == inodes[name], name)
                        # A copy is the run's own, without a set-id bit.
                        self.assertEqual(run, st.st_uid, name)
                        self.assertEqual(0, st.st_mode & 0o6000, name)
                        if not moved:
                            self.assertEqual(mode & 0o777 & ~current_umask(), st.st_mode & 0o7777,
                                             name)


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@unittest.skipUnless(ROOT, "needs root to mount a small file system")
class FullDisk(Entry):
    def test_a_copy_that_does_not_fit_leaves_every_earlier_file(self):
        self.mount_small("small", 64)
        small = self.drive("S", "small")
        self.write("small/BIG.PKT", b"earlier bundle")
        self.write("small/OTHER.PKT", b"other")
        self.write("e/out/big.pkt", os.urandom(200 * 1024))
        self.write("e/out/huge.pkt", os.urandom(200 * 1024))
        lines = ["^%s\\OUT\\BIG.PKT" % self.e, "^%s\\OUT\\HUGE.PKT" % self.e]
        result = self.run_lines(*lines, dest=small + "\\")
        self.assertEqual(
            "Processing: %s\n" % lines[0] +
            "Destination file exists: %s\\BIG.PKT - Skipping\n" % small +
            "Processing: %s\n" % lines[1] +
            "Error copying to destination file: %s\\HUGE.PKT - Skipping\n" % small +
            "Updating input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual({"small/BIG.PKT": b"earlier bundle", "small/OTHER.PKT": b"other"},
                         {k: v for k, v in self.files().items() if k.startswith("small/")})
        self.assertEqual(200 * 1024, len(self.read("e/out/huge.pkt")))


class Crashes(Entry):
    def start(self, *args):
        return subprocess.Popen(RUNNER + [BIN] + list(args), cwd=self.root, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)

    @posix_only("a run killed under Wine never hands back its pipes")
    def test_runs_killed_at_random_moments_lose_nothing(self):
        rng = random.Random(20261220)
        args = ["-f" + self.flo, "-d" + self.hold]
        interrupted = 0
        for round in range(10):
            shutil.rmtree(self.path("d/hold"))
            shutil.rmtree(self.path("e/out"))
            self.mkdir("d/hold")
            self.mkdir("e/out")
            originals = {}
            lines = []
            for i in range(8):
                name = "f%d.pkt" % i
                data = os.urandom(rng.randint(1, 3) * 1024 * 1024 + rng.randint(0, 4096))
                originals[name] = data
                self.write("e/out/" + name, data)
                lines.append("^#"[i % 2] + "%s\\OUT\\%s" % (self.e, name.upper()))
            self.write("e/out/hub.flo", "".join(l + "\r\n" for l in lines))
            proc = self.start(*args)
            time.sleep(rng.uniform(0, 0.12))
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            interrupted += proc.returncode == -signal.SIGKILL
            self.check_nothing_lost(originals, partial_allowed=True)
            # The killed run's busy flag holds the node until it is stale.
            if self.exists("e/out/hub.bsy"):
                past = time.time() - 11 * 60
                os.utime(self.path("e/out/hub.bsy"), (past, past))
            # A run left alone finishes what can be finished, and sweeps.
            proc = self.start(*args)
            proc.communicate(timeout=120)
            self.check_nothing_lost(originals, partial_allowed=False)
        self.assertGreater(interrupted, 0, "no run was killed before it ended")

    def check_nothing_lost(self, originals, partial_allowed):
        held = os.listdir(self.path("d/hold"))
        for name in held:
            if TEMP.match(name):
                self.assertTrue(partial_allowed, "a temporary copy outlived a finished run")
                continue
            # Under a target name only ever a whole copy.
            self.assertIn(self.read("d/hold/" + name), originals.values(), name)
        for name, data in originals.items():
            copy = self.path("d/hold/" + name.upper())
            source = self.path("e/out/" + name)
            somewhere = [p for p in (copy, source) if os.path.exists(p) and self.read_abs(p) == data]
            self.assertTrue(somewhere, "the bytes of %s are nowhere" % name)

    def read_abs(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_lines_appended_during_the_copy_are_never_lost(self):
        block = b"".join(b"line %08d of yesterday's echomail\r\n" % i for i in range(2000000))
        self.write("e/out/echo.pkt", block)
        writer = subprocess.Popen([sys.executable, "-c", """
import os, sys, time
n = 0
with open(sys.argv[1], "ab", buffering=0) as f:
    while not os.path.exists(sys.argv[2]):
        f.write(b"appended %08d\\r\\n" % n)
        n += 1
        time.sleep(0.0005)
print(n)
""", self.path("e/out/echo.pkt"), self.path("stop")], stdout=subprocess.PIPE)
        while os.path.getsize(self.path("e/out/echo.pkt")) == len(block):
            time.sleep(0.001)
        line = "#%s\\OUT\\ECHO.PKT" % self.e
        result = self.run_lines(line)
        self.write("stop", b"")
        count = int(writer.communicate()[0])
        self.assertEqual("Processing: %s\n" % line +
                         "Source file changed during copy: %s - Skipping\n" % line[1:] +
                         "Updating input file: %s" % self.flo, self.pass_text(result))
        self.assertIn("Source file changed during copy: %s - Skipped" % line[1:],
                      self.log_entries())
        appended = b"".join(b"appended %08d\r\n" % i for i in range(count))
        self.assertEqual(block + appended, self.read("e/out/echo.pkt"))
        # The copy of what the file was is gone: the next run copies it whole.
        self.assertFalse(self.exists("d/hold/ECHO.PKT"))
        self.assertEqual((line + "\r\n").encode(), self.read("e/out/hub.flo"))
        result = self.run_lines(line)
        self.assertEqual(block + appended, self.read("d/hold/ECHO.PKT"))
        self.assertEqual(b"", self.read("e/out/echo.pkt"))

    @posix_only("strace of the POSIX build")
    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_the_copy_is_on_disk_under_its_name_before_the_source_is_touched(self):
        for prefix, destroy in (("^", r"unlink(at)?\(.*a\.pkt\""), ("#", r"ftruncate\((\d+), 0\)")):
            with self.subTest(prefix=prefix):
                # Large enough to have its write-back begun as it is written;
                # with a second name, so that a "^" entry is copied, not moved.
                self.write("e/out/a.pkt", b"m" * (64 << 10))
                if not os.path.exists(self.path("e/out/a.second")):
                    os.link(self.path("e/out/a.pkt"), self.path("e/out/a.second"))
                self.write("e/out/hub.flo", prefix + "%s\\OUT\\A.PKT\r\n" % self.e)
                trace = self.path("trace")
                subprocess.run(["strace", "-f", "-o", trace, "-e",
                                "trace=openat,open,fsync,fdatasync,syncfs,sync_file_range,rename,"
                                "renameat,renameat2,link,linkat,unlink,unlinkat,ftruncate,fchmod",
                                BIN,
                                "-f" + self.flo, "-d" + self.hold], cwd=self.root, env=self.env,
                               stdout=subprocess.DEVNULL, timeout=120)
                calls = strace_calls(trace)
                os.remove(trace)

                def first(pattern, after=0):
                    for i, call in enumerate(calls[after:], after):
                        if re.search(pattern, call):
                            return i, re.search(pattern, call)
                    self.fail("no %s after call %d in:\n%s" % (pattern, after, "\n".join(calls)))

                # The copy is written to a file without a name where the host
                # has them, which has its bits from the start; else to a
                # private one under a temporary name, which gets them when
                # complete.
                # Everything in the destination is done within it, held
                # open from the start.
                _, m = first(r'openat\(AT_FDCWD, ".*/d/hold", O_[A-Z_|]*O_DIRECTORY[A-Z_|]*\) = (\d+)')
                held = m.group(1)
                unnamed = any("O_TMPFILE" in call and "= -1" not in call for call in calls)
                if unnamed:
                    created, m = first(r'openat\(%s, "\.", O_RDWR\|O_CLOEXEC\|O_TMPFILE, '
                                       r'0644\) = (\d+)' % held)
                    moded = created
                else:
                    # In the destination's directory of temporary copies.
                    created, m = first(r'openat\(\d+, "\.tarv-\d+-\d+\.tmp", '
                                       r'O_WRONLY\|O_CREAT\|O_EXCL\|O_NOFOLLOW\|O_CLOEXEC, 0600\) = (\d+)')
                fd = m.groups()[-1]
                if not unnamed:
                    moded, _ = first(r"fchmod\(%s, 0644\)" % fd, created)
                # Its write-back is begun at once; its bytes are committed
                # for the whole batch before it gets its name, and its name,
                # with the directory, before any source is touched.
                started, _ = first(r"sync_file_range\(%s, 0, 0, SYNC_FILE_RANGE_WRITE\)" % fd, moded)
                dir_read = r'openat\(%s, "\.", O_RDONLY\|O_CLOEXEC\|O_DIRECTORY\) = (\d+)' % held
                opened_dir, m = first(dir_read, started)
                synced, _ = first(r"syncfs\(%s\) += 0" % m.group(1), opened_dir)
                if unnamed:
                    # By its descriptor, or through /proc where the kernel
                    # allows only that.
                    named, _ = first(r'linkat\((%s, ""|AT_FDCWD, "/proc/self/fd/%s"), %s, "A\.PKT", '
                                     r'AT_(EMPTY_PATH|SYMLINK_FOLLOW)\) = 0' % (fd, fd, held), synced)
                else:
                    named, _ = first(r'renameat2\(\d+, "\.tarv-[^"]*", %s, "A\.PKT", '
                                     r'RENAME_NOREPLACE\) = 0' % held, synced)
                opened_dir, m = first(dir_read, named)
                name_synced, _ = first(r"fsync\(%s\) += 0" % m.group(1), opened_dir)
                destroyed, _ = first(destroy, name_synced)
                self.assertLess(name_synced, destroyed)
                os.remove(self.path("d/hold/A.PKT"))

    @posix_only("strace of the POSIX build")
    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_move_names_the_file_then_commits_it_and_its_mark_before_the_source_goes(self):
        # In an outbound others may change (where this user alone may, a
        # move is a rename: test_journal).
        self.share("e/out")
        self.write("e/out/a.pkt", b"m" * (64 << 10))
        inode = os.stat(self.path("e/out/a.pkt")).st_ino
        self.write("e/out/hub.flo", "^%s\\OUT\\A.PKT\r\n" % self.e)
        trace = self.path("trace")
        result = subprocess.run(["strace", "-f", "-qq", "-y", "-o", trace, "-e",
                                 "trace=openat,fsync,fdatasync,syncfs,pwrite64,linkat,unlinkat,"
                                 "copy_file_range,write,sendfile", BIN, "-f" + self.flo,
                                 "-d" + self.hold], cwd=self.root, stdout=subprocess.PIPE,
                                env=dict(self.env, ASAN_OPTIONS="detect_leaks=0"), timeout=120)
        self.assertEqual(1, result.returncode)
        with open(trace) as f:
            calls = [re.sub(r"^\d+ +", "", c) for c in f.read().splitlines()]
        os.remove(trace)

        def first(pattern, after=0):
            for i, call in enumerate(calls[after:], after):
                if re.search(pattern, call):
                    return i
            self.fail("no %s after call %d in:\n%s" % (pattern, after, "\n".join(calls)))

        # The source's file gets its target name as a second name, within the
        # two directories held; the volume is committed, then the mark, and
        # only then is the source's name removed.
        # The very file opened is linked: by its descriptor, or through /proc.
        opened = first(r'^openat\(\d+<[^>]*/e/out>, "a\.pkt", O_RDONLY\|[A-Z_|]*O_NOFOLLOW[A-Z_|]*\) '
                       r'= (\d+)<[^>]*/e/out/a\.pkt>')
        fd = re.search(r"= (\d+)<", calls[opened]).group(1)
        linked = first(r'^linkat\((%s<[^>]*/e/out/a\.pkt>, ""|AT_FDCWD<[^>]*>, "/proc/self/fd/%s"), '
                       r'\d+<[^>]*/d/hold>, "A\.PKT", AT_(EMPTY_PATH|SYMLINK_FOLLOW)\) = 0'
                       % (fd, fd), opened)
        synced = first(r'^syncfs\(\d+<[^>]*/d/hold>\) = 0', linked)
        marked = first(r'^pwrite64\(\d+<[^>]*/e/out/hub\.flo>, "~", 1, 0\)', synced)
        committed = first(r'^f(data)?sync\(\d+<[^>]*/e/out/hub\.flo>\) = 0', marked)
        removed = first(r'^unlinkat\(\d+<[^>]*/e/out>, "a\.pkt", 0\) = 0', committed)
        self.assertLess(committed, removed)
        # Not a byte is copied: the file in the hold is the source's own.
        self.assertEqual([], [c for c in calls if re.match(r"(copy_file_range|sendfile)\(", c) or
                              re.match(r"write\(\d+<[^>]*/d/hold/", c)])
        self.assertEqual(inode, os.stat(self.path("d/hold/A.PKT")).st_ino)
        self.assertEqual({"d/hold/A.PKT": b"m" * (64 << 10)}, self.files())

    @posix_only("strace of the POSIX build")
    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_stopped_move_whose_source_name_then_goes_keeps_the_file(self):
        # Killed as the mark is written: the file has both names, the batch
        # record is on disk and the line reads as before. Another program
        # then removes the source's name (a mailer that sent the file from a
        # list of its own, an operator): the name in the hold is the file's
        # last, and the next run must not take it for a copy cut short.
        self.share("e/out")  # a move by a second name
        self.write("e/out/a.pkt", b"mail")
        self.write("e/out/hub.flo", "^%s\\OUT\\A.PKT\r\n" % self.e)
        killed = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e",
                                 "inject=pwrite64:signal=KILL:when=2", BIN, "-f" + self.flo,
                                 "-d" + self.hold], cwd=self.root, stdout=subprocess.DEVNULL,
                                env=dict(self.env, ASAN_OPTIONS="detect_leaks=0"), timeout=120)
        self.assertNotEqual(0, killed.returncode)
        self.assertTrue(self.exists("e/out/hub.tvr"))
        self.assertEqual(os.stat(self.path("e/out/a.pkt")).st_ino,
                         os.stat(self.path("d/hold/A.PKT")).st_ino)
        os.remove(self.path("e/out/a.pkt"))
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
        self.assertEqual("Processing: ^%s\\OUT\\A.PKT\n" % self.e +
                         "Couldn't open or nonexistant file: %s\\OUT\\A.PKT - Skipping\n" % self.e +
                         "Updating input file: %s\n" % self.flo,
                         result.out[result.out.index("Processing: "):
                                    result.out.index("\n\nFiles processed")])
        self.assertEqual({"d/hold/A.PKT": b"mail",
                          "e/out/hub.flo": ("^%s\\OUT\\A.PKT\r\n" % self.e).encode()},
                         self.files())

    @posix_only("strace of the POSIX build")
    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_rename_stopped_before_its_mark_is_finished_by_the_next_run(self):
        # Killed as the mark is written, in an outbound this user alone may
        # change: the file is under its target name alone, its first name
        # gone, the line reads as before. The next run finds the file by the
        # batch record, marks the line and drops it; a file of another
        # identity under the target name is left alone, and so is its line.
        for other in (False, True):
            with self.subTest(other=other):
                for rel in ("d/hold", "e/out"):
                    shutil.rmtree(self.path(rel), ignore_errors=True)
                    self.mkdir(rel)
                self.write("e/out/a.pkt", b"mail")
                self.write("e/out/hub.flo", "^%s\\OUT\\A.PKT\r\n" % self.e)
                killed = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e",
                                         "inject=pwrite64:signal=KILL:when=3", BIN,
                                         "-f" + self.flo, "-d" + self.hold], cwd=self.root,
                                        stdout=subprocess.DEVNULL,
                                        env=dict(self.env, ASAN_OPTIONS="detect_leaks=0"),
                                        timeout=120)
                self.assertNotEqual(0, killed.returncode)
                self.assertTrue(self.exists("e/out/hub.tvr"))
                self.assertFalse(self.exists("e/out/a.pkt"))
                self.assertEqual(b"^", self.read("e/out/hub.flo")[:1])
                if other:
                    os.remove(self.path("d/hold/A.PKT"))
                    self.write("d/hold/A.PKT", b"mail")
                result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
                line = "%s\\OUT\\A.PKT" % self.e
                self.assertEqual(
                    "Processing: ^%s\n" % line +
                    "Couldn't open or nonexistant file: %s - Skipping\n" % line +
                    "Updating input file: %s\n" % self.flo if other else
                    "Processing: ~%s\n" % line +
                    "Entry already handled: %s - Dropping\n" % line +
                    "Deleting input file: %s\n" % self.flo,
                    result.out[result.out.index("Processing: "):
                               result.out.index("\n\nFiles processed")])
                self.assertEqual({"d/hold/A.PKT": b"mail"} if not other else
                                 {"d/hold/A.PKT": b"mail",
                                  "e/out/hub.flo": ("^%s\r\n" % line).encode()},
                                 self.files())

    @posix_only("strace of the POSIX build")
    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_kernel_that_links_no_descriptor_has_copies_linked_through_proc(self):
        # A kernel before 6.10 refuses an unprivileged process the link of a
        # descriptor with ENOENT: strace makes the first such call fail so.
        names = ["a.pkt", "b.pkt", "c.pkt"]
        for name in names:
            self.write("e/out/" + name, name.encode() * 1000)
        # "#" entries are copied ("^" ones would be moved, by a link of the
        # source's own name).
        self.write("e/out/hub.flo", "".join("#%s\\OUT\\%s\r\n" % (self.e, n.upper())
                                            for n in names))
        trace = self.path("trace")
        result = subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=linkat", "-e",
                                 "inject=linkat:error=ENOENT:when=1", BIN, "-f" + self.flo,
                                 "-d" + self.hold], cwd=self.root,
                                # LeakSanitizer cannot work under a tracer.
                                env=dict(self.env, ASAN_OPTIONS="detect_leaks=0"),
                                stdout=subprocess.PIPE, timeout=120)
        with open(trace) as f:
            links = [call for call in f.read().splitlines() if "linkat(" in call]
        os.remove(trace)
        if not any("AT_EMPTY_PATH" in call for call in links):
            self.skipTest("no unnamed copies here")
        self.assertEqual(3, result.returncode)
        self.assertIn("AT_EMPTY_PATH) = -1 ENOENT", links[0])
        # The refused link is made through /proc, and so is every later one:
        # the busy flag's (made without a name too) and the three copies'.
        self.assertEqual(1 + len(names), len(links) - 1)
        for call in links[1:]:
            self.assertRegex(call, r'linkat\(AT_FDCWD, "/proc/self/fd/\d+", .*, '
                                   r'AT_SYMLINK_FOLLOW\) = 0')
        expected = {"d/hold/" + n.upper(): n.encode() * 1000 for n in names}
        expected.update({"e/out/" + n: b"" for n in names})
        self.assertEqual(expected, self.files())


@unittest.skipUnless(WINDOWS, "devices of the Windows build")
class WindowsDevices(Entry):
    def test_a_device_as_list_or_source_is_refused(self):
        result = self.run_tarv("-fNUL", "-d" + self.hold)
        self.assertRun(result, 0, BANNER + "\nUsing input file: NUL\n" +
                       "Couldn't open input file: NUL ... Aborting\n")
        result = self.run_lines("^NUL", "#NUL")
        self.assertEqual("Processing: ^NUL\nCouldn't open or nonexistant file: NUL - Skipping\n"
                         "Processing: #NUL\nCouldn't open or nonexistant file: NUL - Skipping\n"
                         "Updating input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual([], os.listdir(self.path("d/hold")))

    def test_device_names_in_any_directory_and_with_any_extension(self):
        """Windows takes these names for its devices wherever they stand:
        the files of those names on disk are neither copied nor touched."""
        names = ["aux.pkt", "nul", "con.txt", "com1.zip", "prn.a.b"]
        for name in names:
            self.write("e/out/" + name, name)
        lines = ["^%s\\OUT\\%s" % (self.e, n.upper()) for n in names]
        result = self.run_lines(*lines)
        self.assertEqual("".join("Processing: %s\nCouldn't open or nonexistant file: %s - Skipping\n"
                                 % (l, l[1:]) for l in lines) +
                         "Updating input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual({"e/out/" + n: n.encode() for n in names},
                         {k: v for k, v in self.files().items()
                          if k not in ("tarv.log", "e/out/hub.flo")})
        self.assertEqual("".join(l + "\r\n" for l in lines).encode(), self.read("e/out/hub.flo"))


if __name__ == "__main__":
    unittest.main()
