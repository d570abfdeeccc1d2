"""The banner, the command line, the usage text and the exit status."""

import fcntl
import os
import pty
import select
import subprocess
import termios
import unittest

from harness import BANNER, USAGE, TarvCase, posix_only, summary


class CommandLine(TarvCase):
    def test_no_arguments_prints_banner_and_usage(self):
        self.assertRun(self.run_tarv(), 1, BANNER + USAGE)
        self.assertEqual({}, self.files())

    def test_test_mode_alone_is_insufficient(self):
        self.assertRun(self.run_tarv("-t"), 1, BANNER + "Insufficient arguments\n" + USAGE)

    def test_exactly_one_list_and_one_destination_not_empty(self):
        self.write("a.flo", "")
        for args in (["-fX"], ["-dX"], ["-dX", "-dY", "-fZ"], ["-fX", "-fY", "-dZ"], ["-l", "-t"],
                     ["-fA.FLO", "-fB.FLO"], ["-fA.FLO", "-d"], ["-d", "-fA.FLO"]):
            with self.subTest(args=args):
                self.assertRun(self.run_tarv(*args), 1,
                               BANNER + "Insufficient arguments\n" + USAGE)
        self.assertEqual({"a.flo": b""}, self.files())

    def test_invalid_and_unknown_arguments_are_reported_and_passed_over(self):
        result = self.run_tarv("foo", "", "-", "/", "-/", "--x", "-q9", "/fmissing.flo",
                               "x-y", "-Dout")
        self.assertRun(result, 0, BANNER +
                       "Invalid command line argument: FOO\n"
                       "Invalid command line argument: \n"
                       "Unknown command line argument: -\n"
                       "Unknown command line argument: /\n"
                       "Unknown command line argument: -/\n"
                       "Unknown command line argument: --X\n"
                       "Unknown command line argument: -Q9\n"
                       "Invalid command line argument: X-Y\n"
                       "\nUsing input file: MISSING.FLO\n"
                       "Couldn't open input file: MISSING.FLO ... Aborting\n")

    def test_options_in_either_order_case_and_prefix(self):
        self.write("hub.flo", "")
        for args in (["-fHUB.FLO", "-dOUT"], ["/dout", "/Fhub.flo"], ["-T", "-fhub.flo", "-l",
                                                                       "-Dout", "-tx"]):
            with self.subTest(args=args):
                result = self.run_tarv(*args)
                self.assertEqual(0, result.status)
                self.assertIn("\nUsing input file: HUB.FLO\n", result.out)

    def test_values_longer_than_their_field_are_refused(self):
        self.write("hub.flo", "")
        cases = [
            ["-f" + "p" * 80, "-dOUT"],
            ["-fHUB.FLO", "-d" + "d" * 79],
            ["-fHUB.FLO", "-dOUT", "-l" + "l" * 80],
        ]
        for args in cases:
            with self.subTest(args=args[0][:4]):
                long_arg = max(args, key=len).upper()
                result = self.run_tarv(*args)
                self.assertRun(result, 1, BANNER + "Argument too long: %s\n" % long_arg + USAGE)
                self.assertEqual({"hub.flo": b""}, self.files())

    def test_values_that_fit_their_field_are_taken(self):
        dest = "d" * 78
        self.mkdir(dest.upper())
        result = self.run_tarv("-fHUB.FLO", "-d" + dest)
        self.assertIn("Using input file: HUB.FLO\n", result.out)
        self.assertEqual(0, result.status)


class ExitStatus(TarvCase):
    def list_of(self, count):
        self.write("out/a.pkt", b"x")
        self.write("hub.flo", "OUT\\A.PKT\r\n" * count)

    def test_status_is_the_count_up_to_255(self):
        for count, status in ((1, 1), (255, 255), (256, 255), (300, 255)):
            with self.subTest(count=count):
                self.list_of(count)
                result = self.run_tarv("-fHUB.FLO", "-dHOLD", "-l")
                self.assertEqual(status, result.status)
                self.assertTrue(result.out.endswith(summary(count)))
                self.assertIn(b"Files processed: %d\r\n" % count, self.read("tarv.log"))

    def test_empty_list_gives_zero(self):
        self.write("hub.flo", "")
        self.assertEqual(0, self.run_tarv("-fHUB.FLO", "-dHOLD").status)


@posix_only("standard output handling of the POSIX host")
class Console(TarvCase):
    def setUp(self):
        super().setUp()
        self.write("out/mail.pkt", b"mail\x00\x1a")
        self.write("hub.flo", "^OUT\\MAIL.PKT\r\nOUT\\GONE.PKT\r\n")

    def assertJobDone(self, result):
        self.assertEqual(2, result.status)
        self.assertEqual({"hold/MAIL.PKT": b"mail\x00\x1a", "hub.flo": b"OUT\\GONE.PKT\r\n"},
                         self.files())

    def test_redirected_output_begins_with_the_banner(self):
        with open(os.path.join(self.root, "..", os.path.basename(self.root) + ".out"),
                  "w+b") as out:
            result = self.run_tarv("-fHUB.FLO", "-dHOLD", stdout=out)
            out.seek(0)
            text = out.read().decode("latin-1")
        os.unlink(out.name)
        self.mkdir("hold")
        self.assertTrue(text.startswith("Tarv, 1.0 10-27-95\n"))
        self.assertNotIn("\x1b", text)
        self.assertEqual(2, result.status)

    def test_clear_goes_to_the_terminal_not_to_standard_output(self):
        try:
            master, slave = pty.openpty()
        except OSError as e:
            self.skipTest("no pseudo-terminal here: %s" % e)
        slave_name = os.ttyname(slave)

        def take_terminal():
            fd = os.open(slave_name, os.O_RDWR)
            fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
            os.close(fd)

        try:
            result = self.run_tarv(preexec_fn=take_terminal)
            screen = b""
            while select.select([master], [], [], 0.5)[0]:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                screen += chunk
        finally:
            os.close(master)
            os.close(slave)
        self.assertEqual(b"\x1b[0m\x1b[2J\x1b[H", screen)
        self.assertEqual(BANNER + USAGE, result.out)

    def test_closed_standard_output_changes_nothing(self):
        self.mkdir("hold")
        result = self.run_tarv("-fHUB.FLO", "-dHOLD", stdout=None,
                               preexec_fn=lambda: os.close(1))
        self.assertJobDone(result)

    def test_full_standard_output_changes_nothing(self):
        self.mkdir("hold")
        with open("/dev/full", "wb") as full:
            result = self.run_tarv("-fHUB.FLO", "-dHOLD", stdout=full)
        self.assertJobDone(result)

    def test_reader_gone_changes_nothing(self):
        self.mkdir("hold")
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = self.run_tarv("-fHUB.FLO", "-dHOLD", stdout=write_end)
        finally:
            os.close(write_end)
        self.assertJobDone(result)


if __name__ == "__main__":
    unittest.main()
