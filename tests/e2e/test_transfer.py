"""One entry: the prefixes, the naming rule, the copy and every report, with
real failures where a permission or the disk must refuse."""

import os
import re
import shutil
import subprocess
import sys
import unittest

from harness import (BANNER, BIN, HOLD_OPEN, ROOT, RUNNER, WINDOWS, WINE, OutboundCase,
                     needs_unprivileged_user, posix_only, summary)


class Entry(OutboundCase):
    def run_lines(self, *lines, dest=None, **kw):
        self.write("e/out/hub.flo", "".join(l + "\r\n" for l in lines))
        return self.run_tarv("-f" + self.flo, "-d" + (dest or self.hold), "-l", **kw)

    def pass_text(self, result):
        """The console text between the list's first report and the summary."""
        out = result.out
        self.assertIn("Processing: ", out, "status %d, standard error %r" % (result.status, result.err))
        start = out.index("Processing: ")
        return out[start:out.index("\n\nFiles processed")].rstrip("\n")

    def log_entries(self):
        """The entries of the log between the list's first line and the end."""
        text = self.log("tarv.log").decode("latin-1")
        entries = text.split("\r\n_ STAMP Tarv ")[1:]
        return entries[2:-2]


class Modes(Entry):
    def test_prefix_chooses_what_happens_to_the_source(self):
        e, h = self.e, self.hold
        self.write("e/out/copy.pkt", b"copy")
        self.write("e/out/trunc.pkt", b"trunc")
        self.write("e/out/del.pkt", b"del")
        result = self.run_lines("%s\\OUT\\COPY.PKT" % e, "#%s\\OUT\\TRUNC.PKT" % e,
                                "^%s\\OUT\\DEL.PKT" % e)
        self.assertEqual(
            "Processing: %s\\OUT\\COPY.PKT\n" % e +
            "Source file copied to: %sCOPY.PKT\n" % h +
            "Processing: #%s\\OUT\\TRUNC.PKT\n" % e +
            "Source file truncated: %s\\OUT\\TRUNC.PKT\n" % e +
            "Processing: ^%s\\OUT\\DEL.PKT\n" % e +
            "Source file deleted: %s\\OUT\\DEL.PKT\n" % e +
            "Deleting input file: %s" % self.flo,
            self.pass_text(result))
        self.assertEqual(3, result.status)
        files = self.files()
        del files["tarv.log"]
        self.assertEqual({"e/out/copy.pkt": b"copy", "e/out/trunc.pkt": b"",
                          "d/hold/COPY.PKT": b"copy", "d/hold/TRUNC.PKT": b"trunc",
                          "d/hold/DEL.PKT": b"del"}, files)
        self.assertEqual(["Processing: %s\\OUT\\COPY.PKT" % e,
                          "Source file copied to: %sCOPY.PKT" % h,
                          "Processing: #%s\\OUT\\TRUNC.PKT" % e,
                          "Source file truncated: %s\\OUT\\TRUNC.PKT" % e,
                          "Processing: ^%s\\OUT\\DEL.PKT" % e,
                          "Source file deleted: %s\\OUT\\DEL.PKT" % e,
                          "Deleted input file: " + self.flo],
                         self.log_entries())

    def test_dash_deletes_and_at_only_copies_each_after_its_directive(self):
        e, h = self.e, self.hold
        self.write("e/out/del.pkt", b"del")
        self.write("e/out/verylongname.zip", b"zip")
        lines = ["-%s\\OUT\\DEL.PKT" % e, "@%s\\OUT\\VERYLONGNAME.ZIP" % e,
                 "--DASH.PKT", "-%s\\OUT\\GONE.PKT" % e, "@%s\\OUT\\GONE.ZIP" % e, "-", "@"]
        # A name that begins with the directive's character, in the current directory.
        self.write("-dash.pkt", b"local")
        result = self.run_lines(*lines)
        self.assertEqual(
            "Processing: -%s\\OUT\\DEL.PKT\n" % e +
            "Source file deleted: %s\\OUT\\DEL.PKT\n" % e +
            "Processing: @%s\\OUT\\VERYLONGNAME.ZIP\n" % e +
            "Source file copied to: %sVERYLONG.ZIP\n" % h +
            "Processing: --DASH.PKT\n"
            "Source file deleted: -DASH.PKT\n"
            "Processing: -%s\\OUT\\GONE.PKT\n" % e +
            "Couldn't open or nonexistant file: %s\\OUT\\GONE.PKT - Skipping\n" % e +
            "Processing: @%s\\OUT\\GONE.ZIP\n" % e +
            "Couldn't open or nonexistant file: %s\\OUT\\GONE.ZIP - Skipping\n" % e +
            "Processing: -\n"
            "Couldn't open or nonexistant file:  - Skipping\n"
            "Processing: @\n"
            "Couldn't open or nonexistant file:  - Skipping\n"
            "Updating input file: %s" % self.flo,
            self.pass_text(result))
        self.assertEqual(len(lines), result.status)
        # The lines that stay keep their directive.
        self.assertEqual("".join(l + "\r\n" for l in lines[3:]).encode(),
                         self.read("e/out/hub.flo"))
        files = self.files()
        del files["tarv.log"], files["e/out/hub.flo"]
        self.assertEqual({"e/out/verylongname.zip": b"zip", "d/hold/DEL.PKT": b"del",
                          "d/hold/VERYLONG.ZIP": b"zip", "d/hold/-DASH.PKT": b"local"}, files)
        self.assertEqual(["Processing: -%s\\OUT\\DEL.PKT" % e,
                          "Source file deleted: %s\\OUT\\DEL.PKT" % e,
                          "Processing: @%s\\OUT\\VERYLONGNAME.ZIP" % e,
                          "Source file copied to: %sVERYLONG.ZIP" % h],
                         self.log_entries()[:4])

    def test_copy_is_byte_exact(self):
        data = bytes(range(256)) * 4 + b"\r\n\n\r\x1a\x00\xff" + bytes(range(255, -1, -1))
        big = os.urandom(3 * 1024 * 1024 + 5)
        self.write("e/out/bin.dat", data)
        self.write("e/out/big.dat", big)
        self.write("e/out/empty.dat", b"")
        result = self.run_lines("%s\\OUT\\BIN.DAT" % self.e, "^%s\\OUT\\BIG.DAT" % self.e,
                                "#%s\\OUT\\EMPTY.DAT" % self.e)
        self.assertEqual(3, result.status)
        self.assertEqual(data, self.read("d/hold/BIN.DAT"))
        self.assertEqual(big, self.read("d/hold/BIG.DAT"))
        self.assertEqual(b"", self.read("d/hold/EMPTY.DAT"))
        self.assertEqual(b"", self.read("e/out/empty.dat"))

    def test_sparse_source_is_copied_with_its_holes(self):
        # Data at the start, in the middle and near the end; a hole after it.
        pieces = [(0, os.urandom(4096)), (8 << 20, os.urandom(5000)), ((16 << 20) - 8192,
                                                                       os.urandom(100))]
        with open(self.path("e/out/sparse.dat"), "wb") as f:
            for at, data in pieces:
                f.seek(at)
                f.write(data)
            f.truncate(16 << 20)
        whole = self.read("e/out/sparse.dat")
        blocks = os.stat(self.path("e/out/sparse.dat")).st_blocks
        result = self.run_lines("^%s\\OUT\\SPARSE.DAT" % self.e)
        self.assertEqual(1, result.status)
        self.assertEqual(whole, self.read("d/hold/SPARSE.DAT"))
        if not WINDOWS:
            self.assertLessEqual(os.stat(self.path("d/hold/SPARSE.DAT")).st_blocks, blocks)

    def test_lines_that_name_no_file(self):
        e, h = self.e, self.hold
        self.write("e/out/#x.pkt", b"hash")
        self.write("e/out/*.pkt", b"star")
        self.write("e/out/other.pkt", b"other")
        lines = ["", "#", "^", "##%s\\OUT\\X.PKT" % e, " #%s\\OUT\\#X.PKT" % e,
                 "%s\\OUT\\" % e, "%s\\OUT\\GONE.PKT" % e, "Q:\\OUT\\A.PKT", "%s\\OUT\\*.P?T" % e]
        result = self.run_lines(*lines)
        expected = ""
        for line in lines:
            source = line[1:] if line[:1] in ("#", "^") else line
            expected += ("Processing: %s\n" % line +
                         "Couldn't open or nonexistant file: %s - Skipping\n" % source)
        self.assertEqual(expected + "Updating input file: %s" % self.flo,
                         self.pass_text(result))
        self.assertEqual(len(lines), result.status)
        self.assertEqual([], os.listdir(self.path("d/hold")))
        self.assertEqual("".join(l + "\r\n" for l in lines).encode(),
                         self.read("e/out/hub.flo"))

    def test_hash_file_named_after_its_prefix(self):
        self.write("#x.pkt", b"hash")
        result = self.run_lines("##X.PKT")
        self.assertEqual("Processing: ##X.PKT\n"
                         "Source file truncated: #X.PKT\n"
                         "Deleting input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual(b"hash", self.read("d/hold/#X.PKT"))
        self.assertEqual(b"", self.read("#x.pkt"))


class Naming(Entry):
    def test_target_takes_the_8_3_name(self):
        cases = [
            ("NODE0001.PKT", "NODE0001.PKT"), ("VERYLONGNAME.ZIP", "VERYLONG.ZIP"),
            ("README", "README"), ("LONGERNAME", "LONGERNA"),
            ("ARCHIVE.TAR.GZ", "ARCHIVE.TAR"), ("PAGE.HTML", "PAGE.HTM"),
            ("X.Y.Z", "X.Y.Z"), (".PROFILE", ".PRO"),
        ]
        for name, target in cases:
            with self.subTest(name=name):
                self.write("e/out/" + name, name)
                result = self.run_lines("%s\\OUT\\%s" % (self.e, name))
                self.assertEqual(
                    "Processing: %s\\OUT\\%s\n" % (self.e, name) +
                    "Source file copied to: %s%s\n" % (self.hold, target) +
                    "Deleting input file: %s" % self.flo,
                    self.pass_text(result))
                self.assertEqual(name.encode(), self.read("d/hold/" + target))

    def test_directory_dots_never_count(self):
        self.write("e/v1.2/readme", b"r")
        result = self.run_lines("%s\\V1.2\\README" % self.e)
        self.assertIn("Source file copied to: %sREADME\n" % self.hold, self.pass_text(result) + "\n")
        self.assertEqual(b"r", self.read("d/hold/README"))

    def test_bare_names_lie_in_the_current_directory(self):
        self.write("local.pkt", b"local")
        result = self.run_lines("LOCAL.PKT")
        self.assertEqual(1, result.status)
        self.assertEqual(b"local", self.read("d/hold/LOCAL.PKT"))

    @posix_only("a drive of the drive setting, without a directory")
    def test_drive_relative_names(self):
        self.write("e/node0001.pkt", b"drive")
        result = self.run_lines("E:NODE0001.PKT")
        self.assertEqual("Processing: E:NODE0001.PKT\n"
                         "Source file copied to: %sNODE0001.PKT\n" % self.hold +
                         "Deleting input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual(b"drive", self.read("d/hold/NODE0001.PKT"))

    @posix_only("Unix paths; for Windows see Windows.test_slash_separates_directories_*")
    def test_unix_paths_name_the_file_after_the_last_slash(self):
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/mail.pkt", b"m")
        result = self.run_lines("%s/OUT/A.PKT" % self.e, "^" + self.path("e/out/mail.pkt"))
        self.assertEqual(
            "Processing: %s/OUT/A.PKT\n" % self.e +
            "Source file copied to: %sA.PKT\n" % self.hold +
            "Processing: ^%s\n" % self.path("e/out/mail.pkt") +
            "Source file deleted: %s\n" % self.path("e/out/mail.pkt") +
            "Deleting input file: %s" % self.flo,
            self.pass_text(result))
        self.assertEqual(b"m", self.read("d/hold/mail.pkt"))

    @posix_only("case matching of the POSIX path layer")
    def test_case_of_lines_and_directories_does_not_matter(self):
        os.rename(self.path("e/out"), self.path("e/Out"))
        os.rename(self.path("d/hold"), self.path("d/Hold"))
        self.write("e/Out/Mixed.Pkt", b"mixed")
        self.write("e/Out/other.pkt", b"other")
        # A file of the target's name in another case is the target; this
        # one holds the source's bytes, so it counts as the copy.
        self.write("e/Out/old.pkt", b"fresh")
        self.write("d/Hold/OLD.PKT", b"fresh")
        self.write("e/Out/hub.flo", "^E:\\out\\MIXED.PKT\r\ne:\\OUT\\Other.PKT\r\n"
                                    "^E:\\OUT\\old.pkt\r\n")
        result = self.run_tarv("-fe:\\out\\hub.flo", "-dd:\\hold")
        self.assertEqual(3, result.status)
        self.assertEqual({"d/Hold/MIXED.PKT": b"mixed", "d/Hold/Other.PKT": b"other",
                          "d/Hold/OLD.PKT": b"fresh", "e/Out/other.pkt": b"other"},
                         self.files())


class Destination(Entry):
    def test_existing_target_is_never_replaced_and_missing_source_creates_nothing(self):
        self.write("d/hold/A.PKT", b"old copy, longer than the new one")
        self.write("d/hold/B.PKT", b"keep me")
        self.write("e/out/a.pkt", b"new")
        lines = ["^%s\\OUT\\A.PKT" % self.e, "%s\\OUT\\B.PKT" % self.e]
        result = self.run_lines(*lines)
        self.assertEqual(
            "Processing: %s\n" % lines[0] +
            "Destination file exists: %sA.PKT - Skipping\n" % self.hold +
            "Processing: %s\n" % lines[1] +
            "Couldn't open or nonexistant file: %s\\OUT\\B.PKT - Skipping\n" % self.e +
            "Updating input file: %s" % self.flo,
            self.pass_text(result))
        self.assertIn("Destination file exists: %sA.PKT - Skipped" % self.hold, self.log_entries())
        self.assertEqual(b"old copy, longer than the new one", self.read("d/hold/A.PKT"))
        self.assertEqual(b"keep me", self.read("d/hold/B.PKT"))
        self.assertEqual(b"new", self.read("e/out/a.pkt"))
        self.assertEqual(["A.PKT", "B.PKT"], sorted(os.listdir(self.path("d/hold"))))

    def test_missing_destination_directory(self):
        self.write("e/out/a.pkt", b"a")
        result = self.run_lines("^%s\\OUT\\A.PKT" % self.e, dest=self.d + "\\NONE")
        self.assertEqual(
            "Processing: ^%s\\OUT\\A.PKT\n" % self.e +
            "Couldn't open destination file: %s\\NONE\\A.PKT - Skipping\n" % self.d +
            "Updating input file: %s" % self.flo,
            self.pass_text(result))
        self.assertIn("Couldn't open target file: %s\\NONE\\A.PKT - Skipped" % self.d,
                      self.log_entries())
        self.assertEqual(b"a", self.read("e/out/a.pkt"))

    def test_destination_that_is_the_source_directory(self):
        self.write("e/out/a.pkt", b"precious")
        self.write("e/out/b.pkt", b"also")
        for dest in (self.e + "\\OUT", self.e + "\\out\\..\\OUT\\"):
            with self.subTest(dest=dest):
                result = self.run_lines("^%s\\OUT\\A.PKT" % self.e, "#%s\\OUT\\B.PKT" % self.e,
                                        dest=dest)
                self.assertEqual(
                    "Processing: ^%s\\OUT\\A.PKT\n" % self.e +
                    "Source and destination are the same file: %s\\OUT\\A.PKT - Skipping\n"
                    % self.e +
                    "Processing: #%s\\OUT\\B.PKT\n" % self.e +
                    "Source and destination are the same file: %s\\OUT\\B.PKT - Skipping\n"
                    % self.e +
                    "Updating input file: %s" % self.flo,
                    self.pass_text(result))
                self.assertIn(
                    "Source and destination are the same file: %s\\OUT\\A.PKT - Skipped" % self.e,
                    self.log_entries())
                self.assertEqual(b"precious", self.read("e/out/a.pkt"))
                self.assertEqual(b"also", self.read("e/out/b.pkt"))

    @posix_only("symbolic links")
    def test_a_destination_that_is_a_link_is_never_followed_but_a_drive_that_is_one_is(self):
        # Whoever may write the destination's parent could have put the link
        # there; a drive is where the operator put it.
        self.write("e/out/a.pkt", b"precious")
        os.symlink(self.path("e/out"), self.path("d/link"))
        result = self.run_lines("^%s\\OUT\\A.PKT" % self.e, dest=self.d + "\\LINK")
        self.assertEqual("Processing: ^%s\\OUT\\A.PKT\n"
                         "Couldn't open destination file: %s\\LINK\\A.PKT - Skipping\n"
                         "Updating input file: %s\n"
                         % (self.e, self.d, self.flo), self.pass_text(result) + "\n")
        self.assertEqual(b"precious", self.read("e/out/a.pkt"))
        self.assertEqual(["a.pkt", "hub.flo"], sorted(os.listdir(self.path("e/out"))))
        os.symlink(self.path("d/hold"), self.path("drive"))
        self.env["TARV_DRIVE_H"] = self.path("drive")
        result = self.run_lines("^%s\\OUT\\A.PKT" % self.e, dest="H:\\")
        self.assertEqual("Processing: ^%s\\OUT\\A.PKT\n"
                         "Source file deleted: %s\\OUT\\A.PKT\n"
                         "Deleting input file: %s\n" % (self.e, self.e, self.flo),
                         self.pass_text(result) + "\n")
        self.assertEqual(b"precious", self.read("d/hold/A.PKT"))

    def test_long_destination_gets_full_target_path(self):
        deep = ""
        while len(self.d + deep) + 12 <= 78:
            deep += "\\DIRECTORY%02d" % (len(deep) // 12)
        self.mkdir("d" + deep.replace("\\", "/"))
        self.write("e/out/verylongname.zip", b"z")
        dest = self.d + deep
        result = self.run_lines("%s\\OUT\\VERYLONGNAME.ZIP" % self.e, dest=dest)
        self.assertIn("Source file copied to: %s\\VERYLONG.ZIP\n" % dest,
                      self.pass_text(result) + "\n")


@unittest.skipUnless(WINDOWS, "the Windows build's own rules")
class Windows(Entry):
    def test_read_only_source_is_copied_but_not_deleted(self):
        # Windows refuses to delete a file with the read-only attribute,
        # whoever asks; truncating one is refused only to a user without
        # rights over it, so that case is the POSIX suite's.
        self.write("e/out/ro.pkt", b"ro")
        os.chmod(self.path("e/out/ro.pkt"), 0o444)
        line = "^%s\\OUT\\RO.PKT" % self.e
        result = self.run_lines(line)
        self.assertEqual("Processing: %s\n" % line +
                         "Error deleting source file: %s\\OUT\\RO.PKT\n" % self.e +
                         "Updating input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual(b"ro", self.read("e/out/ro.pkt"))
        self.assertEqual(b"ro", self.read("d/hold/RO.PKT"))
        self.assertEqual((line + "\r\n").encode(), self.read("e/out/hub.flo"))

    def test_a_move_keeps_the_very_file_and_a_source_of_two_names_is_copied(self):
        # A "^" source of one name is given its target name as a second
        # one and loses its first: the file in the hold is the source's own.
        # One of two names would share its bytes with the copy: it is copied.
        self.write("e/out/one.pkt", b"one name")
        self.write("e/out/two.pkt", b"two names")
        os.link(self.path("e/out/two.pkt"), self.path("e/out/other.pkt"))
        one = os.stat(self.path("e/out/one.pkt")).st_ino
        two = os.stat(self.path("e/out/two.pkt")).st_ino
        lines = ["^%s\\OUT\\ONE.PKT" % self.e, "^%s\\OUT\\TWO.PKT" % self.e]
        result = self.run_lines(*lines)
        self.assertEqual("".join("Processing: %s\nSource file deleted: %s\n" % (l, l[1:])
                                 for l in lines) +
                         "Deleting input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual(one, os.stat(self.path("d/hold/ONE.PKT")).st_ino)
        self.assertNotEqual(two, os.stat(self.path("d/hold/TWO.PKT")).st_ino)
        self.assertEqual({"d/hold/ONE.PKT": b"one name", "d/hold/TWO.PKT": b"two names",
                          "e/out/other.pkt": b"two names"},
                         {k: v for k, v in self.files().items() if k != "tarv.log"})

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_named_copies_are_flushed_again_unless_the_list_is_on_their_volume(self):
        # NTFS (as Wine says its drives are) logs names in order, one log a
        # volume: the list's flush, before any line goes, makes the copies'
        # names durable when the list is on their volume. A destination on
        # another volume (here another drive, which Wine gives a serial of
        # its own) has each named copy flushed again after its rename.
        prefix = os.environ.get("WINEPREFIX") or os.path.join(os.path.expanduser("~"), ".wine")
        drive = os.path.join(prefix, "dosdevices", "y:")
        if not os.path.isdir(os.path.join(prefix, "dosdevices")) or os.path.lexists(drive):
            self.skipTest("no Wine prefix at %s, or its drive Y: is taken" % prefix)
        for other_volume in (False, True):
            with self.subTest(other_volume=other_volume):
                self.write("e/out/a.pkt", b"mail")
                self.write("e/out/hub.flo", "%s\\OUT\\A.PKT\r\n" % self.e)
                if other_volume:
                    os.symlink(self.path("d"), drive)
                    self.addCleanup(os.remove, drive)
                # A descriptor shows the name its file has now: an fsync of
                # the copy under its target name came after its rename (the
                # server that renames may be another process than strace's).
                trace = self.path("trace")
                done = subprocess.run(["strace", "-f", "-qq", "-y", "-o", trace, "-e",
                                       "trace=fsync"] + RUNNER +
                                      [BIN, "-f" + self.flo, "-d" + self.hold], cwd=self.root,
                                      env=self.env, stdout=subprocess.DEVNULL, timeout=120)
                self.assertEqual(1, done.returncode)
                with open(trace) as f:
                    calls = f.read().splitlines()
                os.remove(trace)
                first = [c for c in calls if re.search(r"fsync\(\d+<[^>]*/d/hold/\.tarv-", c)]
                again = [c for c in calls if re.search(r"fsync\(\d+<[^>]*/d/hold/A\.PKT>", c)]
                self.assertEqual(1, len(first), "\n".join(calls))
                self.assertEqual(other_volume, bool(again), "\n".join(calls))
                self.assertEqual(b"mail", self.read("d/hold/A.PKT"))
                os.remove(self.path("d/hold/A.PKT"))

    def test_an_outbound_on_a_file_system_of_its_own(self):
        # Wine cannot tell the serial of a volume that none of its drives
        # is rooted on (a mount below one): such files are handled all the
        # same, the list among them, and the first one asked about (no log).
        self.mount_small("e/out", 256)
        self.write("e/out/del.pkt", b"del")
        self.write("e/out/trunc.pkt", b"trunc")
        self.write("e/out/copy.pkt", b"copy")
        lines = ["^%s\\OUT\\DEL.PKT" % self.e, "#%s\\OUT\\TRUNC.PKT" % self.e,
                 "%s\\OUT\\COPY.PKT" % self.e]
        self.write("e/out/hub.flo", "".join(l + "\r\n" for l in lines))
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
        self.assertEqual(
            "Processing: %s\n" % lines[0] + "Source file deleted: %s\n" % lines[0][1:] +
            "Processing: %s\n" % lines[1] + "Source file truncated: %s\n" % lines[1][1:] +
            "Processing: %s\n" % lines[2] + "Source file copied to: %sCOPY.PKT\n" % self.hold +
            "Deleting input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual({"d/hold/DEL.PKT": b"del", "d/hold/TRUNC.PKT": b"trunc",
                          "d/hold/COPY.PKT": b"copy", "e/out/trunc.pkt": b"",
                          "e/out/copy.pkt": b"copy"}, self.files())

    def test_slash_separates_directories_as_windows_takes_it(self):
        self.write("e/out/src/b.pkt", b"b")
        self.write("e/out/src/c.pkt", b"c")
        lines = ["^" + self.e.replace("\\", "/") + "/OUT/SRC/B.PKT", "%s\\OUT/SRC\\C.PKT" % self.e]
        result = self.run_lines(*lines)
        self.assertEqual("Processing: %s\n" % lines[0] +
                         "Source file deleted: %s\n" % lines[0][1:] +
                         "Processing: %s\n" % lines[1] +
                         "Source file copied to: %sC.PKT\n" % self.hold +
                         "Deleting input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual({"d/hold/B.PKT": b"b", "d/hold/C.PKT": b"c", "e/out/src/c.pkt": b"c"},
                         {k: v for k, v in self.files().items() if k != "tarv.log"})

    def test_blanks_and_dots_that_end_a_path_are_dropped(self):
        """As Windows drops them: the lines name A.PKT and B.PKT, and so do
        their copies."""
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/b.pkt", b"b")
        lines = ["%s\\OUT\\A.PKT " % self.e, "^%s\\OUT\\B.PKT. ." % self.e]
        result = self.run_lines(*lines)
        self.assertEqual("Processing: %s\n" % lines[0] +
                         "Source file copied to: %sA.PKT\n" % self.hold +
                         "Processing: %s\n" % lines[1] +
                         "Source file deleted: %s\n" % lines[1][1:] +
                         "Deleting input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual({"e/out/a.pkt": b"a", "d/hold/A.PKT": b"a", "d/hold/B.PKT": b"b"},
                         {k: v for k, v in self.files().items() if k != "tarv.log"})

    def test_list_bytes_are_characters_of_the_ansi_code_page(self):
        """A list's bytes are read as the ANSI calls read them, in the ANSI
        code page (1252 under Wine): "\xc9" is "É", which the file system
        matches with the "é" of a name on disk, for it folds letters beyond
        ASCII too."""
        if sys.getfilesystemencoding().lower() not in ("utf-8", "utf8"):
            self.skipTest("names on disk are not UTF-8 here")
        # Wine reads the names on disk in the locale's character set.
        self.env["LC_ALL"] = "C.UTF-8"
        self.write("e/out/caf\u00e9.pkt", b"cafe")
        line = "^%s\\OUT\\CAF\xc9.PKT" % self.e
        result = self.run_lines(line)
        self.assertEqual("Processing: %s\nSource file deleted: %s\n" % (line, line[1:]) +
                         "Deleting input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual({"d/hold/CAF\u00c9.PKT": b"cafe"},
                         {k: v for k, v in self.files().items() if k != "tarv.log"})

    def nested(self):
        """A directory below e/out whose path is about 1,000 characters
        long: its path relative to the scratch directory, and as DOS writes
        it after the drive."""
        deep = "e/out"
        while len(deep) < 990:
            deep += "/nested directory %02d" % deep.count("/")
        self.mkdir(deep)
        return deep, deep[1:].upper().replace("/", "\\")

    def share(self):
        """The scratch directory as a share, \\\\TARV<n>\\SCRATCH: Wine
        finds shares through the links in its prefix's dosdevices\\unc."""
        host = "tarv%d" % os.getpid()
        server = os.path.join(self.wine_prefix(), "dosdevices", "unc", host)
        os.makedirs(server)
        self.addCleanup(shutil.rmtree, server)
        os.symlink(self.root, os.path.join(server, "scratch"))
        return "\\\\%s\\SCRATCH" % host.upper()

    def test_sources_of_a_thousand_characters_are_moved(self):
        """Paths far past the 260 characters of Windows's old calls, both
        absolute and relative to the current directory (here the scratch
        directory), with "." and ".." inside: the lines are moved as short
        ones are."""
        deep, dos = self.nested()
        data = {"abs.pkt": os.urandom(70000), "rel.pkt": b"relative\r\n\x1a\x00"}
        for name, content in data.items():
            self.write(deep + "/" + name, content)
        # Through a directory and back, and through the current one.
        dos = dos.replace("\\NESTED DIRECTORY 03\\", "\\NESTED DIRECTORY 03\\..\\"
                          "NESTED DIRECTORY 03\\.\\", 1)
        lines = ["^%s%s\\ABS.PKT" % (self.e, dos), "^E%s\\REL.PKT" % dos]
        self.assertGreater(min(len(l) for l in lines), 1000)
        result = self.run_lines(*lines)
        self.assertRun(result, 2, BANNER + "\nUsing input file: %s\n" % self.flo +
                       "".join("Processing: %s\nSource file deleted: %s\n" % (l, l[1:])
                               for l in lines) +
                       "Deleting input file: %s\n" % self.flo + summary(2))
        files = self.files()
        del files["tarv.log"]
        self.assertEqual({"d/hold/ABS.PKT": data["abs.pkt"], "d/hold/REL.PKT": data["rel.pkt"]},
                         files)
        self.assertEqual([], os.listdir(self.path(deep)))

    @unittest.skipUnless(WINE, "Wine's drive letters, each a volume of its own")
    def test_a_move_between_two_drives_of_one_volume_is_a_copy_and_fails_no_other_line(self):
        """Wine tells another volume for every drive letter (and for a
        share), yet links a file between two of them where both lie on one
        Unix file system. A "^" line from one to the other is copied, also
        while another program holds its source open (under Wine a name taken
        back from a file stays as long as any program holds it), and the
        plain lines of its batch are copied as ever."""
        share = self.share()
        source = self.wine_drive("e")
        targets = {"another drive": self.wine_drive("d") + "\\HOLD",
                   "a share": share + "\\D\\HOLD"}
        for where, hold in targets.items():
            for held in (False, True):
                with self.subTest(destination=where, held=held):
                    self.a_move_to(source, hold, held)

    def a_move_to(self, source, hold, held):
        for rel in ("e/out", "d/hold"):
            shutil.rmtree(self.path(rel), ignore_errors=True)
            self.mkdir(rel)
        plain = {"p%02d.txt" % i: b"plain %d\r\n" % i for i in range(30)}
        for name, data in plain.items():
            self.write("e/out/" + name, data)
        self.write("e/out/mv.pkt", b"moved \x1a bytes")
        lines = ["%s\\OUT\\%s" % (source, name.upper()) for name in sorted(plain)]
        lines.insert(15, "^%s\\OUT\\MV.PKT" % source)
        flo = source + "\\OUT\\HUB.FLO"
        self.write("e/out/hub.flo", "".join(l + "\r\n" for l in lines))
        holder = None
        if held:
            if not HOLD_OPEN:
                self.skipTest("needs the program that holds a file open (TARV_HOLD_OPEN)")
            holder = subprocess.Popen(RUNNER + [HOLD_OPEN, self.path("e/out/mv.pkt")],
                                      env=self.env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.assertEqual(b"held", holder.stdout.readline().strip())
        try:
            result = self.run_tarv("-f" + flo, "-d" + hold)
        finally:
            if holder is not None:
                holder.communicate(b"", timeout=60)
        report = {True: "Source file deleted: %s\n", False: "Source file copied to: %s\n"}
        self.assertRun(result, 31, BANNER + "\nUsing input file: %s\n" % flo + "".join(
            "Processing: %s\n" % l +
            (report[True] % l[1:] if l.startswith("^") else
             report[False] % (hold + "\\" + l.rsplit("\\", 1)[1]))
            for l in lines) + "Deleting input file: %s\n" % flo + summary(31))
        # Looked at once the holder has let go: every file where it belongs.
        expected = {"e/out/" + name: data for name, data in plain.items()}
        expected.update({"d/hold/" + name.upper(): data for name, data in plain.items()})
        expected["d/hold/MV.PKT"] = b"moved \x1a bytes"
        self.assertEqual(expected, self.files())

    def test_list_destination_and_sources_on_a_share(self):
        share = self.share()
        deep, dos = self.nested()
        self.write("e/out/short.pkt", b"short")
        self.write(deep + "/long.pkt", b"long")
        flo = share + "\\E\\OUT\\HUB.FLO"
        lines = ["^%s\\E\\OUT\\SHORT.PKT" % share, "^%s\\E%s\\LONG.PKT" % (share, dos)]
        self.write("e/out/hub.flo", "".join(l + "\r\n" for l in lines))
        result = self.run_tarv("-f" + flo, "-d%s\\D\\HOLD" % share)
        self.assertRun(result, 2, BANNER + "\nUsing input file: %s\n" % flo +
                       "".join("Processing: %s\nSource file deleted: %s\n" % (l, l[1:])
                               for l in lines) +
                       "Deleting input file: %s\n" % flo + summary(2))
        self.assertEqual({"d/hold/SHORT.PKT": b"short", "d/hold/LONG.PKT": b"long"}, self.files())


@needs_unprivileged_user()
class Permissions(Entry):
    """The host refuses, as DOS refuses a read-only file."""

    def chmod(self, rel, mode):
        os.chmod(self.path(rel), mode)

    def test_source_that_cannot_be_deleted_or_truncated(self):
        self.write("e/ro/del.pkt", b"del")
        self.write("e/ro/trunc.pkt", b"trunc")
        self.chmod("e/ro/trunc.pkt", 0o444)
        self.chmod("e/ro", 0o555)
        result = self.run_lines("^%s\\RO\\DEL.PKT" % self.e, "#%s\\RO\\TRUNC.PKT" % self.e,
                                as_nobody=True)
        self.assertEqual(
            "Processing: ^%s\\RO\\DEL.PKT\n" % self.e +
            "Error deleting source file: %s\\RO\\DEL.PKT\n" % self.e +
            "Processing: #%s\\RO\\TRUNC.PKT\n" % self.e +
            "Error truncating source file: %s\\RO\\TRUNC.PKT\n" % self.e +
            "Updating input file: %s" % self.flo,
            self.pass_text(result))
        self.assertEqual(["Processing: ^%s\\RO\\DEL.PKT" % self.e,
                          "Error deleting source file: %s\\RO\\DEL.PKT" % self.e,
                          "Processing: #%s\\RO\\TRUNC.PKT" % self.e,
                          "Error truncating source file: %s\\RO\\TRUNC.PKT" % self.e,
                          "Updated input file: " + self.flo][1:],
                         self.log_entries()[1:])
        # A file whose name cannot be removed is copied, never moved: it
        # must not keep two names. The copies stay, as they hold the
        # sources' bytes.
        self.assertEqual(b"del", self.read("d/hold/DEL.PKT"))
        self.assertEqual(1, os.stat(self.path("e/ro/del.pkt")).st_nlink)
        self.assertEqual(b"trunc", self.read("d/hold/TRUNC.PKT"))
        self.assertEqual(b"del", self.read("e/ro/del.pkt"))
        self.assertEqual(b"trunc", self.read("e/ro/trunc.pkt"))
        self.assertEqual(("^%s\\RO\\DEL.PKT\r\n#%s\\RO\\TRUNC.PKT\r\n" % (self.e, self.e)).encode(),
                         self.read("e/out/hub.flo"))

    def test_unreadable_source_and_unwritable_target(self):
        self.write("e/out/secret.pkt", b"s")
        self.chmod("e/out/secret.pkt", 0o000)
        self.write("e/out/a.pkt", b"a")
        self.write("d/hold/A.PKT", b"read-only copy")
        self.chmod("d/hold/A.PKT", 0o444)
        self.write("e/out/b.pkt", b"b")
        self.chmod("d/hold", 0o555)
        result = self.run_lines("%s\\OUT\\SECRET.PKT" % self.e, "^%s\\OUT\\A.PKT" % self.e,
                                "^%s\\OUT\\B.PKT" % self.e, as_nobody=True)
        self.assertEqual(
            "Processing: %s\\OUT\\SECRET.PKT\n" % self.e +
            "Couldn't open or nonexistant file: %s\\OUT\\SECRET.PKT - Skipping\n" % self.e +
            "Processing: ^%s\\OUT\\A.PKT\n" % self.e +
            "Destination file exists: %sA.PKT - Skipping\n" % self.hold +
            "Processing: ^%s\\OUT\\B.PKT\n" % self.e +
            "Couldn't open destination file: %sB.PKT - Skipping\n" % self.hold +
            "Updating input file: %s" % self.flo,
            self.pass_text(result))
        self.assertEqual(b"a", self.read("e/out/a.pkt"))
        self.assertEqual(b"b", self.read("e/out/b.pkt"))
        self.assertEqual(b"read-only copy", self.read("d/hold/A.PKT"))
        self.assertFalse(self.exists("d/hold/B.PKT"))

    def test_list_that_cannot_be_updated_is_never_touched(self):
        """A read-only list, or one in a directory where its busy flag cannot
        be made: the run touches no file at all."""
        self.mkdir("e/ro")
        cases = [("e/out", 0o755, 0o444, "Couldn't open input file: %s ... Aborting\n", "OUT"),
                 ("e/ro", 0o555, 0o644, "Couldn't create busy flag: %s ... Aborting\n", "RO")]
        for rel, dir_mode, list_mode, text, dos in cases:
            with self.subTest(rel=rel):
                self.write(rel + "/a.pkt", b"a")
                self.write(rel + "/hub.flo", "^%s\\%s\\A.PKT\r\n" % (self.e, dos))
                self.chmod(rel + "/hub.flo", list_mode)
                self.chmod(rel, dir_mode)
                flo = "%s\\%s\\HUB.FLO" % (self.e, dos)
                before = self.files()
                result = self.run_tarv("-f" + flo, "-d" + self.hold, as_nobody=True)
                shown = flo if rel == "e/out" else flo[:-3] + "BSY"
                self.assertRun(result, 0, BANNER + "\nUsing input file: %s\n" % flo +
                               text % shown)
                self.assertEqual(before, self.files())
                self.chmod(rel, 0o755)

    def test_keep_file_that_cannot_be_created_stops_the_pass(self):
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/b.pkt", b"b")
        self.mkdir("ro")
        self.chmod("ro", 0o555)
        lines = "^%s\\OUT\\A.PKT\r\nMISSING\r\n^%s\\OUT\\B.PKT\r\n" % (self.e, self.e)
        self.write("e/out/hub.flo", lines)
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold, cwd="ro", as_nobody=True)
        self.assertEqual(
            "Processing: ^%s\\OUT\\A.PKT\n" % self.e +
            "Source file deleted: %s\\OUT\\A.PKT\n" % self.e +
            "Processing: MISSING\n"
            "Couldn't open or nonexistant file: MISSING - Skipping\n"
            "Couldn't open keep file: tmpflo.$$$ - Stopping\n"
            "Updating input file: %s" % self.flo,
            self.pass_text(result))
        self.assertEqual(2, result.status)
        self.assertEqual(("MISSING\r\n^%s\\OUT\\B.PKT\r\n" % self.e).encode(),
                         self.read("e/out/hub.flo"))
        self.assertEqual(b"b", self.read("e/out/b.pkt"))


@unittest.skipUnless(ROOT, "needs root to mount a small file system")
class FullDisk(Entry):
    """A real file system that runs out of room."""

    def test_copy_that_does_not_fit_leaves_source_and_no_target(self):
        self.mount_small("small", 64)
        small = self.drive("S", "small")
        self.write("e/out/big.pkt", os.urandom(200 * 1024))
        self.write("e/out/fits.pkt", b"fits")
        result = self.run_lines("^%s\\OUT\\BIG.PKT" % self.e, "^%s\\OUT\\FITS.PKT" % self.e,
                                dest=small + "\\")
        self.assertEqual(
            "Processing: ^%s\\OUT\\BIG.PKT\n" % self.e +
            "Error copying to destination file: %s\\BIG.PKT - Skipping\n" % small +
            "Processing: ^%s\\OUT\\FITS.PKT\n" % self.e +
            "Source file deleted: %s\\OUT\\FITS.PKT\n" % self.e +
            "Updating input file: %s" % self.flo,
            self.pass_text(result))
        self.assertIn("Error copying to target file: %s\\BIG.PKT - Skipped" % small,
                      self.log_entries())
        # The system's reason, on standard error alone.
        self.assertEqual(b"tarv: %s\\BIG.PKT: No space left on device\n" % small.encode(),
                         result.err.replace(b"\r\n", b"\n"))
        self.assertEqual(["FITS.PKT"], os.listdir(self.path("small")))
        self.assertEqual(200 * 1024, len(self.read("e/out/big.pkt")))
        self.assertEqual(("^%s\\OUT\\BIG.PKT\r\n" % self.e).encode(), self.read("e/out/hub.flo"))

    def test_a_target_already_there_fares_as_ever_on_a_full_disk(self):
        # No copy of the sources fits: what the target names holds decides,
        # as it does where there is room.
        self.mount_small("small", 64)
        small = self.drive("S", "small")
        same = os.urandom(40 * 1024)
        self.write("e/out/same.pkt", same)
        self.write("small/SAME.PKT", same)
        self.write("e/out/other.pkt", os.urandom(40 * 1024))
        self.write("small/OTHER.PKT", b"other")
        lines = ["%s\\OUT\\SAME.PKT" % self.e, "%s\\OUT\\OTHER.PKT" % self.e]
        result = self.run_lines(*lines, dest=small + "\\")
        self.assertEqual(
            "Processing: %s\n" % lines[0] +
            "Source file copied to: %s\\SAME.PKT\n" % small +
            "Processing: %s\n" % lines[1] +
            "Destination file exists: %s\\OTHER.PKT - Skipping\n" % small +
            "Updating input file: %s" % self.flo,
            self.pass_text(result))
        self.assertEqual({"SAME.PKT": same, "OTHER.PKT": b"other"},
                         {n: self.read("small/" + n) for n in os.listdir(self.path("small"))})
        self.assertEqual((lines[1] + "\r\n").encode(), self.read("e/out/hub.flo"))

    def test_keep_file_that_fills_the_disk_stops_the_pass(self):
        self.mount_small("work", 8)
        self.write("work/filler", b"f" * (4 * 1024))
        lines = ["MISSING%04d%s" % (i, "x" * 200) for i in range(40)]
        self.write("e/out/a.pkt", b"a")
        lines.insert(5, "^%s\\OUT\\A.PKT" % self.e)
        data = "".join(l + "\r\n" for l in lines)
        self.write("e/out/hub.flo", data)
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold, cwd="work")
        self.assertIn("Error writing keep file: tmpflo.$$$ - Stopping\n", result.out)
        self.assertIn("Updating input file: %s\n" % self.flo, result.out)
        kept = [l for l in lines if not l.startswith("^")]
        self.assertEqual("".join(l + "\r\n" for l in kept).encode(), self.read("e/out/hub.flo"))
        self.assertFalse(self.exists("work/tmpflo.$$$"))
        self.assertEqual(b"a", self.read("d/hold/A.PKT"))


if __name__ == "__main__":
    unittest.main()
