"""The real bounds of the waits for a lock that another run holds: a run
gives up on a list or a keep file after 20 seconds, a sweep on a list after
3. The other suites' cases that show a run giving up set TARV_TEST_LOCK_WAIT
to a second; here the runs wait the bounds out, all of them at once, and a
setting that is not a whole number up to 3600 changes none of them."""

import fcntl
import os
import subprocess
import time
import unittest

import test_outbound
from harness import BANNER, BIN, RUNNER, TarvCase, posix_only
from test_outbound import SweepCase

LIST_WAIT, SWEEP_WAIT = 20, 3
SETTING = "TARV_TEST_LOCK_WAIT"


def setUpModule():
    test_outbound.setUpModule()


def tearDownModule():
    test_outbound.tearDownModule()


def hold(case, path):
    """The host's lock on path, held by the test until the case ends."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    case.addCleanup(os.close, fd)
    fcntl.flock(fd, fcntl.LOCK_EX)


def ended(procs, starts, timeout):
    """How long each process ran, in seconds from its start (taken just
    before it was started), told as each ends."""
    took = [None] * len(procs)
    while None in took:
        for i, proc in enumerate(procs):
            if took[i] is None and proc.poll() is not None:
                took[i] = time.monotonic() - starts[i]
        if time.monotonic() - starts[0] > timeout:
            for proc in procs:
                proc.kill()
                proc.wait()
            raise AssertionError("runs still waiting after %d s" % timeout)
        time.sleep(0.01)
    return took


@posix_only("locks with the host's own calls from the test")
class Runs(TarvCase):
    # (what is held, the setting: None for none)
    CASES = [
        ("list", None),
        ("keep", None),
        ("list", ""),
        ("list", "1s"),
        ("list", " 1"),
        ("list", "-1"),
        ("list", "3601"),
        ("list", "99999999999999999999"),
        ("keep", "x"),
        # A setting stands for the bound.
        ("list", "2"),
        ("keep", "2"),
    ]

    def test_a_run_gives_up_after_20_seconds_whatever_a_bad_setting_says(self):
        for i, (held, setting) in enumerate(self.CASES):
            top = "r%02d" % i
            self.mkdir(top + "/d/hold")
            self.write(top + "/e/out/a.pkt", b"a")
            self.write(top + "/e/out/hub.flo", b"^E:\\OUT\\A.PKT\r\n")
            self.write(top + "/tmpflo.$$$", b"")
            hold(self, self.path(top + ("/e/out/hub.flo" if held == "list" else "/tmpflo.$$$")))
        before = self.files()
        procs, starts = [], []
        for i, (held, setting) in enumerate(self.CASES):
            top = "r%02d" % i
            env = dict(self.env, TARV_DRIVE_E=self.path(top + "/e"),
                       TARV_DRIVE_D=self.path(top + "/d"))
            if setting is not None:
                env[SETTING] = setting
            starts.append(time.monotonic())
            procs.append(subprocess.Popen(RUNNER + [BIN, "-fE:\\OUT\\HUB.FLO", "-dD:\\HOLD\\"],
                                          cwd=self.path(top), env=env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        took = ended(procs, starts, 3 * LIST_WAIT)
        head = BANNER + "\nUsing input file: E:\\OUT\\HUB.FLO\n"
        for (held, setting), proc, seconds in zip(self.CASES, procs, took):
            with self.subTest(held=held, setting=setting):
                out, err = proc.communicate()
                self.assertEqual(head + ("Input file in use: E:\\OUT\\HUB.FLO ... Aborting\n"
                                         if held == "list" else
                                         "Keep file in use: tmpflo.$$$ ... Aborting\n"),
                                 out.decode())
                self.assertEqual((b"", 0), (err, proc.returncode))
                if setting == "2":
                    # Well short of the 20 seconds: the bound, not a speed.
                    self.assertGreaterEqual(seconds, 2)
                    self.assertLess(seconds, LIST_WAIT - 5)
                else:
                    self.assertGreaterEqual(seconds, LIST_WAIT)
        # Nothing was touched.
        self.assertEqual(before, self.files())


@posix_only("locks with the host's own calls from the test")
class Sweeps(SweepCase):
    def test_a_sweep_gives_up_on_a_held_list_after_3_seconds_or_the_bound_set(self):
        self.write("files/a.pkt", b"a")
        self.write("spool/outb/00c90003.flo", "^%s\n" % self.path("files/a.pkt"))
        self.config("node 2:201/3")
        self.own()
        hold(self, self.path("spool/outb/00c90003.flo"))
        # A bound set longer than the sweep's own shows that it stands for it.
        for setting, wait in ((None, SWEEP_WAIT), ("4", 4)):
            with self.subTest(setting=setting):
                if setting is not None:
                    self.env[SETTING] = setting
                began = time.monotonic()
                result = self.sweep()
                seconds = time.monotonic() - began
                self.assertEqual(("%s/00c90003.flo: the node is busy, left to the next sweep\n" %
                                  self.outb, "", 3), self.outcome(result))
                self.assertGreaterEqual(seconds, wait)
                self.assertEqual(["a.pkt"], os.listdir(self.path("files")))
                self.assertEqual([], os.listdir(self.hold))


if __name__ == "__main__":
    unittest.main()
