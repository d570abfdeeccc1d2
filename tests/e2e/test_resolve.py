"""Names found as DOS finds them on a real file system, in a directory kept
whole and in one too large to keep: the spelling as written first, else the
bytewise smallest of the others; the directory read once at most, and not at
all where every name is there as written."""

import os
import re
import shutil
import subprocess
import unittest

from harness import OutboundCase, posix_only, strace_calls

# A name as a line spells it, the spellings the outbound holds of it, and the
# one that is moved.
SPELLINGS = [
    ("one.pkt", ["ONE.PKT", "oNe.pkt", "one.pkt"], "one.pkt"),  # as written, though larger
    ("Two.Pkt", ["two.pkt", "TWO.PKT", "tWo.pkt"], "TWO.PKT"),  # upper case: the smallest
    ("THREE.PKT", ["three.pkt", "thrEe.pkt", "tHree.pkt"], "tHree.pkt"),  # mixed beats lower
    ("Four.PKT", ["four.pkt"], "four.pkt"),  # lower case alone
    ("FIVE.PKT", ["Five.Pkt"], "Five.Pkt"),  # mixed case alone
]

# More names than a directory kept whole holds.
FILLERS = 50000


@posix_only("case matching of the POSIX path layer")
@unittest.skipIf(shutil.which("strace") is None, "needs strace")
class Spellings(OutboundCase):
    def fill(self, directory):
        for i in range(FILLERS):
            os.close(os.open(self.path("%s/z%06d.dat" % (directory, i)),
                             os.O_CREAT | os.O_WRONLY, 0o644))

    def traced_run(self, lines, list_name="hub.flo"):
        """The run of lines as "^" entries, and how often names were looked for
        in the outbound by reading it: a reading opens it by its path to list
        it (the busy flags read it too, through the directory held open)."""
        self.write("e/out/" + list_name,
                   "".join("^%s\\OUT\\%s\r\n" % (self.e, l) for l in lines))
        trace = self.path("trace")
        result = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=openat",
                                 os.environ["TARV_BIN"], "-f" + self.flo, "-d" + self.hold],
                                cwd=self.root, stdout=subprocess.PIPE,
                                env=dict(self.env, ASAN_OPTIONS="detect_leaks=0"), timeout=300)
        calls = strace_calls(trace)
        os.remove(trace)
        opened = re.compile(r'openat\(AT_FDCWD, "%s/?", ([A-Z_|]+)\) = \d+$' %
                            re.escape(self.path("e/out")))
        readings = 0
        for call in calls:
            found = opened.search(call)
            if found and "O_DIRECTORY" in found.group(1) and "O_PATH" not in found.group(1):
                readings += 1
        return result.returncode, readings

    def test_the_exact_spelling_else_the_smallest_in_a_directory_of_any_size(self):
        for fillers in (0, FILLERS):
            with self.subTest(fillers=fillers):
                shutil.rmtree(self.path("e/out"))
                shutil.rmtree(self.path("d/hold"))
                self.mkdir("e/out")
                self.mkdir("d/hold")
                if fillers:
                    self.fill("e/out")
                for _, files, _ in SPELLINGS:
                    for name in files:
                        self.write("e/out/" + name, name)
                status, readings = self.traced_run([line for line, _, _ in SPELLINGS])
                self.assertEqual(len(SPELLINGS), status)
                self.assertEqual(1, readings)
                moved = {chosen for _, _, chosen in SPELLINGS}
                left = sorted(n for n in os.listdir(self.path("e/out")) if not n.startswith("z"))
                self.assertEqual(sorted({n for _, files, _ in SPELLINGS for n in files} - moved),
                                 left)
                for line, _, chosen in SPELLINGS:
                    self.assertEqual(chosen.encode(), self.read("d/hold/" + line))

    def test_a_directory_whose_names_are_there_as_written_is_not_read(self):
        self.fill("e/out")
        names = ["f%03d.pkt" % i for i in range(50)]
        for name in names:
            self.write("e/out/" + name, name)
        # The list too is spelt as the command line names it.
        status, readings = self.traced_run(names, list_name="HUB.FLO")
        self.assertEqual(len(names), status)
        self.assertEqual(0, readings)
        for name in names:
            self.assertEqual(name.encode(), self.read("d/hold/" + name))
        self.assertEqual(FILLERS, len(os.listdir(self.path("e/out"))))


if __name__ == "__main__":
    unittest.main()
