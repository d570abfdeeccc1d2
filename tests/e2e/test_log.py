"""The activity log: its layout, its appending and its entries."""

import unittest

from harness import BANNER, STAMP, USAGE, OutboundCase, log_block, summary


class Log(OutboundCase):
    def setUp(self):
        super().setUp()
        self.write("e/out/report.txt", b"report")
        self.write("e/out/mail.pkt", b"mail")
        self.write("e/news/echo.arc", b"echo")
        self.lines = ["%s\\FILES\\REPORT.TXT" % self.e, "^%s\\OUT\\MAIL.PKT" % self.e,
                      "#%s\\NEWS\\ECHO.ARC" % self.e]
        self.write("e/files/report.txt", b"report")
        self.write("e/out/hub.flo", "".join(l + "\r\n" for l in self.lines))

    def full_run_block(self):
        e = self.e
        return log_block(
            "Begin 1.0 10-27-95",
            "Input file: " + self.flo,
            "Processing: " + self.lines[0],
            "Source file copied to: %sREPORT.TXT" % self.hold,
            "Processing: " + self.lines[1],
            "Source file deleted: %s\\OUT\\MAIL.PKT" % e,
            "Processing: " + self.lines[2],
            "Source file truncated: %s\\NEWS\\ECHO.ARC" % e,
            "Deleted input file: " + self.flo,
            "Files processed: 3",
            "End")

    def test_new_log_holds_one_block(self):
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold, "-l")
        self.assertEqual(3, result.status)
        self.assertEqual(self.full_run_block(), self.log("tarv.log"))
        raw = self.read("tarv.log")
        self.assertTrue(raw.startswith(b"\r\n\r\n_ "))
        self.assertTrue(raw.endswith(b" Tarv End"))
        self.assertEqual(11, len(STAMP.findall(raw)))

    def test_runs_append_with_one_empty_line_between_blocks(self):
        self.write("old.log", b"\r\n\r\n_ 02 Feb 22:40:51 Tarv End")
        self.run_tarv("-f" + self.flo, "-d" + self.hold, "-lold.log")
        self.run_tarv("-f" + self.flo, "-d" + self.hold, "-lOLD.LOG")
        missing = log_block("Begin 1.0 10-27-95", "Input file: " + self.flo,
                            "Couldn't open input file: " + self.flo, "End")
        self.assertEqual(b"\r\n\r\n_ STAMP Tarv End" + self.full_run_block() + missing,
                         self.log("old.log"))
        self.assertIn(b" Tarv End\r\n\r\n_ ", self.read("old.log"))

    def test_named_log_is_upper_cased_and_created(self):
        self.mkdir("logs")
        self.run_tarv("-f" + self.flo, "-d" + self.hold, "-llogs\\run.log")
        self.assertEqual(self.full_run_block(), self.log("logs/RUN.LOG"))

    def test_trailing_eof_mark_is_overwritten(self):
        self.write("tarv.log", b"\r\n\r\n_ 02 Feb 22:40:51 Tarv End\x1a")
        self.run_tarv("-f" + self.flo, "-d" + self.hold, "-l")
        self.assertEqual(b"\r\n\r\n_ STAMP Tarv End" + self.full_run_block(),
                         self.log("tarv.log"))

    def test_log_that_cannot_be_opened_leaves_the_run_as_it_was(self):
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold, "-lNODIR\\X.LOG")
        expected = (BANNER + "Could not open logfile: NODIR\\X.LOG ... Logging disabled\n"
                    "\nUsing input file: %s\n" % self.flo)
        self.assertTrue(result.out.startswith(expected), result.out)
        self.assertTrue(result.out.endswith(summary(3)))
        self.assertEqual(3, result.status)
        self.assertFalse(self.exists("NODIR"))

    def test_test_mode_logs_every_line_and_touches_nothing(self):
        before = self.files()
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold, "-l", "-t")
        self.assertEqual(0, result.status)
        self.assertEqual(log_block("Begin 1.0 10-27-95", "Input file: " + self.flo,
                                   *["Processing: " + l for l in self.lines],
                                   "Files processed: 0", "End"),
                         self.log("tarv.log"))
        after = self.files()
        del after["tarv.log"]
        self.assertEqual(before, after)

    def test_list_that_cannot_be_opened_ends_the_block(self):
        result = self.run_tarv("-f%s\\OUT\\NONE.FLO" % self.e, "-d" + self.hold, "-l")
        self.assertEqual(0, result.status)
        name = "%s\\OUT\\NONE.FLO" % self.e
        self.assertEqual(log_block("Begin 1.0 10-27-95", "Input file: " + name,
                                   "Couldn't open input file: " + name, "End"),
                         self.log("tarv.log"))

    def test_refused_command_line_never_touches_the_log(self):
        result = self.run_tarv("-l", "-t")
        self.assertRun(result, 1, BANNER + "Insufficient arguments\n" + USAGE)
        self.assertFalse(self.exists("tarv.log"))

    def test_percent_signs_are_written_unchanged(self):
        self.write("e/out/hub.flo", "%s\\OUT\\100%%d%%s.PKT\r\n" % self.e)
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold, "-l")
        self.assertIn("Processing: %s\\OUT\\100%%d%%s.PKT\n" % self.e,
                      result.out)
        log = self.log("tarv.log")
        self.assertIn(b"Processing: " + ("%s\\OUT\\100%%d%%s.PKT" % self.e).encode(), log)
        self.assertIn(b"Couldn't open or nonexistant file: " +
                      ("%s\\OUT\\100%%d%%s.PKT - Skipped" % self.e).encode(), log)
        self.assertEqual(b"%s\\OUT\\100%%d%%s.PKT\r\n" % self.e.encode(),
                         self.read("e/out/hub.flo"))


if __name__ == "__main__":
    unittest.main()
