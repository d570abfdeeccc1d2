"""Tarv on a file system that loses at a power cut whatever was not made
durable (tests/powercut/): the outbound, the destination and the current
directory all on it, a clean run, the power cut, a reboot, and ordinary runs
after it."""

import os
import sys
import time
import unittest

from harness import BANNER, WINDOWS, TarvCase, summary

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "powercut"))
import powercut  # noqa: E402

# A small mixed list: every prefix, sizes on both sides of one FUSE write
# (128 KiB), every file's bytes its own.
ENTRIES = [
    ("^", "A.PKT", 1),
    ("#", "B.ARC", 300),
    ("", "C.TIC", 70),
    ("^", "D.PKT", 200 * 1024),
    ("", "E.ZIP", 130 * 1024),
    ("#", "F.ARC", 5),
    ("^", "G.PKT", 4096),
    ("", "H.TXT", 1),
    ("#", "I.ARC", 64 * 1024),
]

MODELS = {"ext4": (), "strict": ("strict_names",), "names": ("names_without_data",)}


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def data_of(name, size):
    seed = name.encode()
    return (seed * (size // len(seed) + 1))[:size]


@unittest.skipIf(WINDOWS, "the power-cut file system is a Linux FUSE file system")
@powercut.needs_fuse
class PowerCut(TarvCase):
    def mount(self, *options, name="fs"):
        self.fs = powercut.mount(self, self.root, *options, name=name)
        for rel in ("e/out", "d/hold", "cwd"):
            os.makedirs(self.fs.path(rel))
        self.env["TARV_DRIVE_E"] = self.fs.path("e")
        self.env["TARV_DRIVE_D"] = self.fs.path("d")
        self.flo = "E:\\OUT\\HUB.FLO"
        self.hold = "D:\\HOLD\\"
        self.lines = "".join("%sE:\\OUT\\%s\r\n" % (prefix, name) for prefix, name, _ in ENTRIES)
        for _, name, size in ENTRIES:
            powercut.write_file(self.fs.path("e/out/" + name.lower()), data_of(name, size))
        powercut.write_file(self.fs.path("e/out/hub.flo"), self.lines.encode())
        # The outbound has long been on disk when Tarv starts.
        self.fs.sync()
        self.fs.reset()

    def run_list(self):
        return self.run_tarv("-f" + self.flo, "-d" + self.hold,
                             cwd=os.path.relpath(self.fs.path("cwd"), self.root))

    def clean_run(self):
        out = ""
        for prefix, name, _ in ENTRIES:
            source = "E:\\OUT\\" + name
            out += "Processing: %s%s\n" % (prefix, source)
            out += {"^": "Source file deleted: %s\n" % source,
                    "#": "Source file truncated: %s\n" % source,
                    "": "Source file copied to: %s%s\n" % (self.hold, name)}[prefix]
        self.assertRun(self.run_list(), len(ENTRIES),
                       BANNER + "\nUsing input file: %s\n" % self.flo + out +
                       "Deleting input file: %s\n" % self.flo + summary(len(ENTRIES)))

    def after_a_clean_run(self):
        """What a run on a disk leaves, byte for byte."""
        left = {"cwd": None, "d": None, "d/hold": None, "e": None, "e/out": None}
        for prefix, name, size in ENTRIES:
            left["d/hold/" + name] = data_of(name, size)
            if prefix != "^":
                left["e/out/" + name.lower()] = b"" if prefix == "#" else data_of(name, size)
        return left

    def cut_and_reboot(self):
        self.fs.cut()
        self.fs.remount()

    def ordinary_run(self):
        # An operator waits out the flag a cut may have brought back (its
        # process is gone; it is stale after 10 minutes).
        for name in os.listdir(self.fs.path("e/out")):
            if name.lower().endswith(".bsy"):
                past = time.time() - 11 * 60
                os.utime(self.fs.path("e/out/" + name), (past, past))
        return self.run_list()

    def test_a_run_leaves_what_it_leaves_on_a_disk(self):
        self.mount()
        self.clean_run()
        self.assertEqual(self.after_a_clean_run(), self.fs.tree())
        # And the rig itself: what is durable comes back whole after a cut,
        # and a run after the reboot finds the list gone.
        self.fs.sync()
        self.cut_and_reboot()
        self.assertEqual(self.after_a_clean_run(), self.fs.tree())
        self.assertRun(self.ordinary_run(), 0, BANNER + "\nUsing input file: %s\n" % self.flo +
                       "Couldn't open input file: %s ... Aborting\n" % self.flo)
        self.assertEqual(self.after_a_clean_run(), self.fs.tree())

    def problems_after_a_cut(self):
        """The faults a power cut right after a clean run leaves, after the
        reboot and two ordinary runs, as readable lines."""
        self.clean_run()
        stats = self.fs.stats()
        self.cut_and_reboot()
        problems = []
        self.check_nothing_lost(problems, "after the cut")
        for _ in range(2):
            self.ordinary_run()
        self.check_nothing_lost(problems, "after two more runs")
        kept = (read_or_none(self.fs.path("e/out/hub.flo")) or b"").decode("latin-1")
        for prefix, name, size in ENTRIES:
            line = "%sE:\\OUT\\%s" % (prefix, name)
            copy = read_or_none(self.fs.path("d/hold/" + name))
            if line in kept.splitlines():
                problems.append("%s: line stuck in the list" % line)
            elif copy != data_of(name, size):
                state = "missing" if copy is None else "%d of %d bytes" % (len(copy), size)
                problems.append("%s: line gone, copy %s" % (line, state))
        requests = "; ".join("%s %d %s" % (r, n, p) for (r, p), n in sorted(stats.requests.items()))
        return problems, requests

    def check_nothing_lost(self, problems, when):
        for prefix, name, size in ENTRIES:
            data = data_of(name, size)
            where = [self.fs.path("e/out/" + name.lower()), self.fs.path("d/hold/" + name)]
            if not any(read_or_none(p) == data for p in where):
                problems.append("%s%s: lost %s" % (prefix, name, when))

    # syncfs() never reaches a FUSE server: only each file's own fsync
    # commits anything there, and that is what a run must do on it.
    def test_a_power_cut_after_a_clean_run_loses_nothing(self):
        for model, options in MODELS.items():
            with self.subTest(model=model):
                self.mount(*options, name="fs-" + model)
                problems, requests = self.problems_after_a_cut()
                self.fs.close()
                self.assertEqual([], problems, "requests the file system saw: " + requests)


if __name__ == "__main__":
    unittest.main()
