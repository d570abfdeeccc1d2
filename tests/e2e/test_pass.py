"""The pass over the list: the read rule, the keep file, the rewrite and the
deletion of the list."""

import unittest

from harness import BANNER, OutboundCase, log_block, summary


class Pass(OutboundCase):
    def run_list(self, data, *extra):
        self.write("e/out/hub.flo", data)
        return self.run_tarv("-f" + self.flo, "-d" + self.hold, *extra)

    def test_road_of_one_entry(self):
        self.write("e/out/mail.pkt", b"packet")
        result = self.run_list("^%s\\OUT\\MAIL.PKT\r\n" % self.e, "-l")
        self.assertRun(result, 1, BANNER +
                       "\nUsing input file: %s\n" % self.flo +
                       "Processing: ^%s\\OUT\\MAIL.PKT\n" % self.e +
                       "Source file deleted: %s\\OUT\\MAIL.PKT\n" % self.e +
                       "Deleting input file: %s\n" % self.flo +
                       summary(1))
        self.assertEqual({"d/hold/MAIL.PKT": b"packet", "tarv.log": self.read("tarv.log")},
                         self.files())
        self.assertEqual(log_block("Begin 1.0 10-27-95", "Input file: " + self.flo,
                                   "Processing: ^%s\\OUT\\MAIL.PKT" % self.e,
                                   "Source file deleted: %s\\OUT\\MAIL.PKT" % self.e,
                                   "Deleted input file: " + self.flo, "Files processed: 1",
                                   "End"),
                         self.log("tarv.log"))

    def test_list_of_no_line_is_a_poll_and_stays(self):
        for data in (b"", b"\x1a", b"\r\x1aOUT\\A.PKT\r\n"):
            with self.subTest(data=data):
                result = self.run_list(data)
                self.assertRun(result, 0, BANNER + "\nUsing input file: %s\n" % self.flo +
                               summary(0))
                self.assertEqual({"e/out/hub.flo": data}, self.files())

    def test_only_the_line_that_failed_stays(self):
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/c.pkt", b"c")
        e = self.e
        result = self.run_list("%s\\OUT\\A.PKT\r\n%s\\OUT\\B.PKT\r\n^%s\\OUT\\C.PKT\r\n" % (e, e, e),
                               "-l")
        self.assertRun(result, 3, BANNER +
                       "\nUsing input file: %s\n" % self.flo +
                       "Processing: %s\\OUT\\A.PKT\n" % e +
                       "Source file copied to: %sA.PKT\n" % self.hold +
                       "Processing: %s\\OUT\\B.PKT\n" % e +
                       "Couldn't open or nonexistant file: %s\\OUT\\B.PKT - Skipping\n" % e +
                       "Processing: ^%s\\OUT\\C.PKT\n" % e +
                       "Source file deleted: %s\\OUT\\C.PKT\n" % e +
                       "Updating input file: %s\n" % self.flo + summary(3))
        self.assertEqual(("%s\\OUT\\B.PKT\r\n" % e).encode(), self.read("e/out/hub.flo"))
        self.assertFalse(self.exists("tmpflo.$$$"))
        self.assertIn(b"Tarv Updated input file: " + self.flo.encode() + b"\r\n",
                      self.read("tarv.log"))

    def test_read_rule_and_rewritten_bytes(self):
        """Every line stays here (no file exists), so the rewritten list shows
        exactly how the list was read."""
        cases = [
            (b"A\nB\r\nC", b"A\r\nB\r\nC\r\n", 3),
            (b"A\r\n\r\n B\r\n", b"A\r\n\r\n B\r\n", 3),
            (b"A\rB\r\r\n", b"AB\r\n", 1),
            # What follows a Ctrl-Z is never read, and never destroyed.
            (b"A\r\nB\x1aC\r\nD\r\n", b"A\r\nB\r\n\x1aC\r\nD\r\n", 2),
            (b"A\r\n\x1a", b"A\r\n\x1a", 1),
            # A line is one entry however long; past 4096 bytes it names no
            # file but is kept whole.
            (b"x" * 255 + b"\r\n", b"x" * 255 + b"\r\n", 1),
            (b"x" * 255, b"x" * 255 + b"\r\n", 1),
            (b"y" * 300 + b"\n", b"y" * 300 + b"\r\n", 1),
            (b"z" * 4096 + b"\r\n", b"z" * 4096 + b"\r\n", 1),
            (b"z" * 4097 + b"\r\nA", b"z" * 4097 + b"\r\nA\r\n", 2),
            (b"w" * 100000 + b"\r\r\n", b"w" * 100000 + b"\r\n", 1),
            (b"A\x00B\r\n\x00\n", b"A\x00B\r\n\x00\r\n", 2),
            (b"%s%d\xff\r\n", b"%s%d\xff\r\n", 1),
        ]
        for data, kept, count in cases:
            with self.subTest(data=data[:20]):
                result = self.run_list(data)
                self.assertEqual(count, result.status)
                self.assertEqual(kept, self.read("e/out/hub.flo"))
                self.assertEqual(count, result.out.count("Processing: "))
                self.assertFalse(self.exists("tmpflo.$$$"))

    def test_long_line_is_one_entry(self):
        """The tail of a long line is no entry of its own: it deletes nothing."""
        self.write("e/victim", b"v")
        line = "^" + "x" * 300 + "^" + self.e + "\\VICTIM"
        result = self.run_list(line + "\r\n")
        self.assertRun(result, 1, BANNER + "\nUsing input file: %s\n" % self.flo +
                       "Processing: %s\n" % line +
                       "Couldn't open or nonexistant file: %s - Skipping\n" % line[1:] +
                       "Updating input file: %s\n" % self.flo + summary(1))
        self.assertEqual(b"v", self.read("e/victim"))
        self.assertEqual((line + "\r\n").encode(), self.read("e/out/hub.flo"))

    def test_line_past_the_longest_entry_is_reported_by_its_first_bytes(self):
        line = "^" + "q" * 5000
        result = self.run_list(line + "\r\n")
        shown = line[:4096]
        self.assertRun(result, 1, BANNER + "\nUsing input file: %s\n" % self.flo +
                       "Processing: %s\n" % shown +
                       "Couldn't open or nonexistant file: %s - Skipping\n" % shown[1:] +
                       "Updating input file: %s\n" % self.flo + summary(1))

    def test_empty_line_is_an_entry_that_stays(self):
        result = self.run_list(b"\r\n")
        self.assertRun(result, 1, BANNER + "\nUsing input file: %s\n" % self.flo +
                       "Processing: \n"
                       "Couldn't open or nonexistant file:  - Skipping\n"
                       "Updating input file: %s\n" % self.flo + summary(1))
        self.assertEqual(b"\r\n", self.read("e/out/hub.flo"))

    def test_test_mode_lists_and_touches_nothing(self):
        self.write("e/out/a.pkt", b"a")
        self.write("tmpflo.$$$", b"old\r\n")
        data = "^%s\\OUT\\A.PKT\nMISSING\r\n" % self.e
        self.write("e/out/hub.flo", data)
        before = self.files()
        result = self.run_tarv("-t", "-f" + self.flo, "-d" + self.hold)
        self.assertRun(result, 0, BANNER + "\nUsing input file: %s\n" % self.flo +
                       "Processing: ^%s\\OUT\\A.PKT\n" % self.e +
                       "Processing: MISSING\n" + summary(0))
        self.assertEqual(before, self.files())

    def test_list_that_cannot_be_opened(self):
        for name in ("%s\\OUT\\NONE.FLO" % self.e, "Q:\\HUB.FLO", "", self.e + "\\OUT"):
            with self.subTest(name=name):
                result = self.run_tarv("-f" + name, "-d" + self.hold)
                self.assertRun(result, 0, BANNER + "\nUsing input file: %s\n" % name +
                               "Couldn't open input file: %s ... Aborting\n" % name)
                self.assertFalse(self.exists("tmpflo.$$$"))

    def test_leftover_keep_file_is_reused_only_when_a_line_stays(self):
        self.write("e/out/a.pkt", b"a")
        self.write("tmpflo.$$$", b"stale\r\n")
        self.run_list("^%s\\OUT\\A.PKT\r\n" % self.e)
        self.assertEqual(b"stale\r\n", self.read("tmpflo.$$$"))
        self.run_list("MISSING\r\n")
        self.assertFalse(self.exists("tmpflo.$$$"))
        self.assertEqual(b"MISSING\r\n", self.read("e/out/hub.flo"))

    def test_keep_file_lies_in_the_current_directory(self):
        self.mkdir("work")
        self.write("e/out/hub.flo", b"MISSING\r\n")
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold, cwd="work")
        self.assertEqual(1, result.status)
        self.assertEqual({"e/out/hub.flo": b"MISSING\r\n"}, self.files())

    def test_many_entries_are_counted_past_16_bits(self):
        self.write("e/out/hub.flo", b"M\r\n" * 40000)
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
        self.assertEqual(255, result.status)
        self.assertTrue(result.out.endswith(summary(40000)))
        self.assertEqual(b"M\r\n" * 40000, self.read("e/out/hub.flo"))


if __name__ == "__main__":
    unittest.main()
