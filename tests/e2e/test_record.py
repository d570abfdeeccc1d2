"""The record a stopped run leaves beside its list ("<base>.tvr") is a claim,
never an order. A record every byte of which a writer of the outbound chose
(and had made the mail user's own, as she can) destroys nothing the list
alone could not have had destroyed; a damaged one destroys nothing without
its whole copy, and is reported; neither leaves a line stuck."""

import os
import shutil
import subprocess
import unittest

from harness import BANNER, BIN, NOBODY, ROOT, OutboundCase, posix_only, summary


def fnv(data):
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def head(list_index, batches):
    text = b"TARV RECORD 2 %020d %010d" % (list_index, batches)
    return text + b" %016x\n" % fnv(text)


def entry_bytes(e):
    return (b"E %d %d %d %d %d %d %d %d %d %d\n" % (
        e["mode"], e["start"], e["end"], e["first"], e["source_at"], e["index"], e["size"],
        e["mtime"], len(e["text"]), len(e["target"])) + e["text"] + e["target"] + b"\n")


def record_bytes(list_index, batches):
    """A record as Tarv writes one: its head, then each batch's entries and
    its trailer."""
    out = head(list_index, len(batches))
    for batch in batches:
        body = b"".join(entry_bytes(e) for e in batch)
        out += body + b"END %016x\n" % fnv(body)
    return out


def parse_record(data):
    """The list's file number and the batches of a record Tarv wrote."""
    index, count = int(data[14:34]), int(data[35:45])
    at, batches = 63, []
    keys = ("mode", "start", "end", "first", "source_at", "index", "size", "mtime")
    for _ in range(count):
        batch = []
        while not data.startswith(b"END ", at):
            end = data.index(b"\n", at)
            fields = [int(f) for f in data[at + 2:end].split(b" ")]
            e = dict(zip(keys, fields[:8]))
            e["text"] = data[end + 1:end + 1 + fields[8]]
            e["target"] = data[end + 1 + fields[8]:end + 1 + fields[8] + fields[9]]
            batch.append(e)
            at = end + 1 + fields[8] + fields[9] + 1
        at = data.index(b"\n", at) + 1
        batches.append(batch)
    return index, batches


def users():
    """Who runs Tarv: the mail user (nobody, where the tests run as root) and
    root, who no permission stops."""
    return ["nobody", "root"] if ROOT else ["self"]


def entry(line, target, start, source_stat=None):
    """A recorded entry for the list line (bytes) at offset start, as Tarv
    records one: its mode and where its source begins by its first byte."""
    prefixed = line[:1] in (b"^", b"#", b"@", b"-")
    st = source_stat
    return {"mode": {b"^": 2, b"-": 2, b"#": 1}.get(line[:1], 0), "start": start,
            "end": start + len(line) + 2, "first": line[0], "source_at": 1 if prefixed else 0,
            "index": st.st_ino if st else 0, "size": st.st_size if st else 0,
            "mtime": st.st_mtime_ns if st else 0, "text": line, "target": target}


class RecordCase(OutboundCase):
    def run_as(self, user):
        return self.run_tarv("-f" + self.flo, "-d" + self.hold, as_nobody=user == "nobody")

    def pass_text(self, result):
        out = result.out
        return out[out.index("\nUsing input file: "):out.index("\n\n\nFiles processed")]

    def clear(self, *dirs):
        for rel in dirs:
            shutil.rmtree(self.path(rel), ignore_errors=True)
            self.mkdir(rel)


@posix_only("a record's owner and modes are POSIX ones")
class Forged(RecordCase):
    """The writer of the outbound writes the list and the record, and the
    record is the mail user's own, writable by nobody else: only what each
    entry is checked against stands between it and the victim, a file of
    the mail user's outside the outbound."""

    VICTIM = b"the victim's own bytes"

    def setUp(self):
        super().setUp()
        self.write("victim/precious", self.VICTIM)
        self.victim = self.path("victim/precious")

    def forge(self, lines, entries, user, mode=0o600):
        """The list (its lines as bytes) and a record of one batch for it."""
        self.write("e/out/hub.flo", b"".join(line + b"\r\n" for line in lines))
        index = os.stat(self.path("e/out/hub.flo")).st_ino
        self.write("e/out/hub.tvr", record_bytes(index, [entries]))
        os.chmod(self.path("e/out/hub.tvr"), mode)
        return self.path("e/out/hub.tvr")

    def test_a_record_that_widens_what_its_line_asks_destroys_nothing(self):
        # A marked line names the victim; its record claims, each in turn:
        # the victim as its own target (a "whole copy" of itself); a target
        # outside the destination holding the victim's bytes; or a mode the
        # line's first byte does not give.
        victim = self.victim.encode()
        self.write("elsewhere/PRECIOUS", self.VICTIM)
        elsewhere = self.path("elsewhere/PRECIOUS").encode()
        in_hold = b"D:\\HOLD\\precious"  # the line's 8.3 name keeps its case
        cases = [
            ("delete, the victim its own target", b"^", victim, None),
            ("truncate, the victim its own target", b"#", victim, None),
            ("delete, a target outside the destination", b"^", elsewhere, None),
            ("truncate, a target outside the destination", b"#", elsewhere, None),
            ("a line of ^ recorded as a truncation", b"^", in_hold, 1),
            ("a line of # recorded as a deletion", b"#", in_hold, 2),
        ]
        for user in users():
            for what, prefix, target, mode in cases:
                with self.subTest(user=user, case=what):
                    self.clear("d/hold", "e/out")
                    # Where the record's mode is its own lie, the hold even
                    # has the victim's whole bytes under the line's name.
                    if mode is not None:
                        self.write("d/hold/precious", self.VICTIM)
                    e = entry(prefix + victim, target, 0, os.stat(self.victim))
                    if mode is not None:
                        e["mode"] = mode
                    self.forge([b"~" + victim], [e], user)
                    result = self.run_as(user)
                    v = self.victim
                    self.assertEqual(
                        "\nUsing input file: %s\n" % self.flo +
                        "Recorded entry refused, source left alone: %s\n" % v +
                        "Batch record refused, kept aside as: E:\\OUT\\HUB.TVR.REFUSED\n"
                        "Processing: ~%s\n" % v +
                        "Entry already handled: %s - Dropping\n" % v +
                        "Deleting input file: %s" % self.flo, self.pass_text(result))
                    self.assertEqual(self.VICTIM, self.read("victim/precious"))
                    self.assertTrue(self.exists("e/out/hub.tvr.refused"))
                    self.assertFalse(self.exists("e/out/hub.tvr"))

    def test_a_delivered_file_under_its_move_is_never_truncated(self):
        # A "^" line moved its file and was stopped: the file has its name in
        # the hold and its first in the outbound. A record that says the line
        # was "#" would truncate the very file delivered.
        line = b"^E:\\OUT\\A.PKT"
        for user in users():
            for first in (b"^", b"#"):
                with self.subTest(user=user, claimed=first):
                    self.clear("d/hold", "e/out")
                    self.write("e/out/a.pkt", b"mail")
                    os.link(self.path("e/out/a.pkt"), self.path("d/hold/A.PKT"))
                    e = entry(first + line[1:], b"D:\\HOLD\\A.PKT", 0, os.stat(self.path("e/out/a.pkt")))
                    e["mode"] = 1
                    self.forge([b"~" + line[1:]], [e], user)
                    result = self.run_as(user)
                    self.assertIn("Recorded entry refused, source left alone: E:\\OUT\\A.PKT\n",
                                  result.out)
                    self.assertEqual(b"mail", self.read("d/hold/A.PKT"))

    def test_an_unmarked_line_is_never_acted_on(self):
        # The writer's own file on an unmarked line, and a record that calls
        # the victim, or a file delivered earlier under the line's own 8.3
        # name, the copy it left: neither goes, and the line is carried out
        # as the list asks.
        self.write("mine.pkt", b"mine")
        for user in users():
            for what in ("the victim", "a delivered file"):
                with self.subTest(user=user, target=what):
                    self.clear("d/hold", "e/out")
                    self.write("e/out/mine.pkt", b"the writer's")
                    self.write("d/hold/MINE.PKT", b"delivered mail")
                    line = b"^E:\\OUT\\MINE.PKT"
                    target = self.victim.encode() if what == "the victim" else b"D:\\HOLD\\MINE.PKT"
                    self.forge([line], [entry(line, target, 0,
                                              os.stat(self.path("e/out/mine.pkt")))], user)
                    result = self.run_as(user)
                    self.assertEqual(
                        "\nUsing input file: %s\n" % self.flo +
                        "Processing: ^E:\\OUT\\MINE.PKT\n"
                        "Destination file exists: D:\\HOLD\\MINE.PKT - Skipping\n"
                        "Updating input file: %s" % self.flo, self.pass_text(result))
                    self.assertEqual(self.VICTIM, self.read("victim/precious"))
                    self.assertEqual(b"delivered mail", self.read("d/hold/MINE.PKT"))
                    self.assertEqual(b"the writer's", self.read("e/out/mine.pkt"))
                    self.assertFalse(self.exists("e/out/hub.tvr"))

    def test_what_the_list_asks_the_record_may_confirm(self):
        # The line itself asks that the file go once its whole copy is in the
        # hold: the record of a stopped run that copied it finishes that.
        line = b"^" + self.victim.encode()
        for user in users():
            with self.subTest(user=user):
                self.clear("d/hold", "e/out")
                self.write("victim/precious", self.VICTIM)
                self.write("d/hold/precious", self.VICTIM)
                self.forge([b"~" + line[1:]], [entry(line, b"D:\\HOLD\\precious", 0,
                                                     os.stat(self.victim))], user)
                result = self.run_as(user)
                self.assertEqual(
                    "\nUsing input file: %s\n" % self.flo +
                    "Source file deleted: %s\n" % self.victim +
                    "Processing: ~%s\n" % self.victim +
                    "Entry already handled: %s - Dropping\n" % self.victim +
                    "Deleting input file: %s" % self.flo, self.pass_text(result))
                self.assertFalse(os.path.exists(self.victim))
                self.assertEqual(self.VICTIM, self.read("d/hold/precious"))

    def test_a_record_that_is_not_tarvs_own_is_refused(self):
        # Whole and true, but not the mail user's, or writable by its group,
        # or a second name of another file: nothing is done on its word.
        line = b"^" + self.victim.encode()
        for user in users():
            for what in ("another user's", "writable by its group", "a second name"):
                if what == "another user's" and user != "nobody":
                    continue  # root's own is every file root made
                with self.subTest(user=user, record=what):
                    self.clear("d/hold", "e/out")
                    self.write("d/hold/precious", self.VICTIM)
                    path = self.forge([b"~" + line[1:]],
                                      [entry(line, b"D:\\HOLD\\precious", 0,
                                             os.stat(self.victim))], user,
                                      mode=0o620 if what == "writable by its group" else 0o600)
                    if os.path.exists(self.path("elsewhere-link")):
                        os.remove(self.path("elsewhere-link"))
                    if what == "a second name":
                        os.link(path, self.path("elsewhere-link"))
                    result = self.run_with_record_of(user, 12345 if what == "another user's"
                                                     else None)
                    self.assertIn("Recorded entry refused, source left alone: %s\n" % self.victim +
                                  "Batch record refused, kept aside as: "
                                  "E:\\OUT\\HUB.TVR.REFUSED\n", result.out)
                    self.assertEqual(self.VICTIM, self.read("victim/precious"))

    def run_with_record_of(self, user, owner):
        """A run as user, everything the mail user's but the record, which is
        owner's when owner is set."""
        if user != "nobody":
            return self.run_as(user)
        for top, dirs, names in os.walk(self.root):
            for name in dirs + names:
                os.lchown(os.path.join(top, name), NOBODY, NOBODY)
        os.chown(self.root, NOBODY, NOBODY)
        if owner is not None:
            os.chown(self.path("e/out/hub.tvr"), owner, NOBODY)
            os.chmod(self.path("e/out/hub.tvr"), 0o644)
        return self.run_tarv("-f" + self.flo, "-d" + self.hold, as_nobody=True, chown=False)

    def test_something_else_under_the_records_name_is_passed_by(self):
        # A directory that holds a file, where the record would be: reported,
        # and the run records its batches under a name of its own.
        for user in users():
            with self.subTest(user=user):
                self.clear("d/hold", "e/out")
                self.write("e/out/hub.tvr/inside", b"x")
                self.write("e/out/a.pkt", b"a")
                self.write("e/out/hub.flo", "^%s\\OUT\\A.PKT\r\n" % self.e)
                result = self.run_as(user)
                self.assertEqual(
                    "\nUsing input file: %s\n" % self.flo +
                    "Batch record is not a file: E:\\OUT\\HUB.TVR\n"
                    "Processing: ^%s\\OUT\\A.PKT\n" % self.e +
                    "Source file deleted: %s\\OUT\\A.PKT\n" % self.e +
                    "Deleting input file: %s" % self.flo, self.pass_text(result))
                self.assertEqual(b"a", self.read("d/hold/A.PKT"))
                self.assertEqual(["hub.tvr"], os.listdir(self.path("e/out")))


@posix_only("kills by strace")
@unittest.skipIf(shutil.which("strace") is None, "needs strace")
class Damaged(RecordCase):
    """A real record, left by a run killed just before its first
    destruction, damaged at every byte in turn: flipped, zeroed, cut short
    there."""

    LINES = [b"^E:\\OUT\\A.PKT", b"#E:\\OUT\\B.ARC", b"^E:\\OUT\\C.PKT", b"E:\\OUT\\D.TXT"]
    DATA = {"a.pkt": b"alpha " * 50, "b.arc": b"bravo " * 70, "c.pkt": b"charlie",
            "d.txt": b"delta"}

    def sources(self):
        self.clear("d/hold", "e/out")
        # An outbound others may change: a move is a second name, the first
        # removed after the mark.
        self.share("e/out")
        for name, data in self.DATA.items():
            self.write("e/out/" + name, data)
        # A's second name has it copied; C, of one name, is moved.
        os.link(self.path("e/out/a.pkt"), self.path("e/out/a.second"))
        self.write("e/out/hub.flo", b"".join(line + b"\r\n" for line in self.LINES))

    def stopped_run(self):
        """The state a run killed at its first destruction leaves: every
        copy named, every line marked, the record on disk."""
        self.sources()
        killed = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e",
                                 "inject=unlinkat:signal=KILL:when=1", BIN, "-f" + self.flo,
                                 "-d" + self.hold], cwd=self.root, env=dict(
                                     self.env, ASAN_OPTIONS="detect_leaks=0"),
                                stdout=subprocess.DEVNULL, timeout=60)
        self.assertNotEqual(0, killed.returncode)
        return self.read("e/out/hub.tvr")

    def rebuilt(self, template):
        """The stopped run's state made anew, with its record as the stopped
        run wrote it but for the files' numbers, which are new."""
        _, batches = parse_record(template)
        self.sources()
        self.write("d/hold/A.PKT", self.DATA["a.pkt"])
        self.write("d/hold/B.ARC", self.DATA["b.arc"])
        self.write("d/hold/D.TXT", self.DATA["d.txt"])
        os.link(self.path("e/out/c.pkt"), self.path("d/hold/C.PKT"))
        self.write("e/out/hub.flo", b"".join(b"~" + line[1:] + b"\r\n" for line in self.LINES))
        for batch in batches:
            for e in batch:
                name = e["text"][e["source_at"]:].decode().split("\\")[-1].lower()
                st = os.stat(self.path("e/out/" + name))
                e["index"], e["mtime"] = st.st_ino, st.st_mtime_ns
        record = record_bytes(os.stat(self.path("e/out/hub.flo")).st_ino, batches)
        self.write("e/out/hub.tvr", record)
        os.chmod(self.path("e/out/hub.tvr"), 0o600)
        return record

    def test_the_record_reads_as_it_was_written(self):
        # What these tests take a record for is what Tarv writes.
        record = self.stopped_run()
        index, batches = parse_record(record)
        self.assertEqual(record, record_bytes(index, batches))
        self.assertEqual([[l for l in self.LINES]], [[e["text"] for e in b] for b in batches])
        # And the stopped run is finished from it, as from its rebuilt form.
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
        self.assertEqual(
            "\nUsing input file: %s\n" % self.flo +
            "Source file deleted: E:\\OUT\\A.PKT\n"
            "Source file truncated: E:\\OUT\\B.ARC\n"
            "Source file deleted: E:\\OUT\\C.PKT\n"
            "Processing: ~E:\\OUT\\A.PKT\n"
            "Entry already handled: E:\\OUT\\A.PKT - Dropping\n"
            "Processing: ~E:\\OUT\\B.ARC\n"
            "Entry already handled: E:\\OUT\\B.ARC - Dropping\n"
            "Processing: ~E:\\OUT\\C.PKT\n"
            "Entry already handled: E:\\OUT\\C.PKT - Dropping\n"
            "Processing: ~:\\OUT\\D.TXT\n"
            "Entry already handled: :\\OUT\\D.TXT - Dropping\n"
            "Deleting input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual({"d/hold/A.PKT": self.DATA["a.pkt"], "d/hold/B.ARC": self.DATA["b.arc"],
                          "d/hold/C.PKT": self.DATA["c.pkt"], "d/hold/D.TXT": self.DATA["d.txt"],
                          "e/out/a.second": self.DATA["a.pkt"], "e/out/b.arc": b"",
                          "e/out/d.txt": self.DATA["d.txt"]}, self.files())

    def test_a_record_whose_list_another_mailer_finished_is_passed_by(self):
        # A mailer sent what the stopped run left and removed its list, and a
        # tosser then put a new list of the node in its place. The record is
        # the old list's: it goes without a word, and the destructions it
        # held stay undone, as no list asks them now.
        self.stopped_run()
        self.write("e/out/e.pkt", b"echo")
        self.write("e/out/hub.new", b"^%s\\OUT\\E.PKT\r\n" % self.e.encode())
        os.rename(self.path("e/out/hub.new"), self.path("e/out/hub.flo"))
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
        self.assertEqual(
            "\nUsing input file: %s\n" % self.flo +
            "Processing: ^%s\\OUT\\E.PKT\n" % self.e +
            "Source file deleted: %s\\OUT\\E.PKT\n" % self.e +
            "Deleting input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual({"d/hold/A.PKT": self.DATA["a.pkt"], "d/hold/B.ARC": self.DATA["b.arc"],
                          "d/hold/C.PKT": self.DATA["c.pkt"], "d/hold/D.TXT": self.DATA["d.txt"],
                          "d/hold/E.PKT": b"echo", "e/out/a.pkt": self.DATA["a.pkt"],
                          "e/out/a.second": self.DATA["a.pkt"], "e/out/b.arc": self.DATA["b.arc"],
                          "e/out/c.pkt": self.DATA["c.pkt"], "e/out/d.txt": self.DATA["d.txt"]},
                         self.files())

    def test_a_record_begun_and_never_written_is_nothing(self):
        # Killed between the record's making and its first batch, beside a
        # line a mailer marked as sent: nothing to report, nothing refused.
        self.write("e/out/a.pkt", b"a")
        self.write("e/out/hub.flo", "~%s\\OUT\\SENT.PKT\r\n^%s\\OUT\\A.PKT\r\n" %
                   (self.e, self.e))
        self.write("e/out/hub.tvr", b"")
        os.chmod(self.path("e/out/hub.tvr"), 0o600)
        result = self.run_tarv("-f" + self.flo, "-d" + self.hold)
        self.assertEqual(
            "\nUsing input file: %s\n" % self.flo +
            "Processing: ~%s\\OUT\\SENT.PKT\n" % self.e +
            "Entry already handled: %s\\OUT\\SENT.PKT - Dropping\n" % self.e +
            "Processing: ^%s\\OUT\\A.PKT\n" % self.e +
            "Source file deleted: %s\\OUT\\A.PKT\n" % self.e +
            "Deleting input file: %s" % self.flo, self.pass_text(result))
        self.assertEqual({"d/hold/A.PKT": b"a"}, self.files())

    def test_every_byte_damaged_is_reported_and_destroys_nothing_without_its_copy(self):
        template = self.stopped_run()
        size = len(self.rebuilt(template))
        problems = []
        for at in range(size):
            # A record cut down to nothing reads as one begun and never
            # written (a kill between its making and its first batch, a power
            # cut that took its bytes): it asks nothing, and destroys nothing.
            for how in ("flipped", "zeroed") + (("cut short",) if at > 0 else ()):
                record = self.rebuilt(template)
                damaged = (record[:at] if how == "cut short" else
                           record[:at] + bytes([record[at] ^ 1 if how == "flipped" else 0]) +
                           record[at + 1:])
                self.write("e/out/hub.tvr", damaged)
                os.chmod(self.path("e/out/hub.tvr"), 0o600)
                first = self.run_tarv("-f" + self.flo, "-d" + self.hold)
                what = "byte %d %s" % (at, how)
                if "Batch record refused, kept aside as: E:\\OUT\\HUB.TVR.REFUSED\n" not in first.out:
                    problems.append("%s: not reported" % what)
                for name in ("a.pkt", "b.arc", "c.pkt"):
                    source = self.path("e/out/" + name)
                    gone = not os.path.exists(source) or os.path.getsize(source) == 0
                    copy = self.path("d/hold/" + name.upper())
                    whole = os.path.exists(copy) and self.read("d/hold/" + name.upper()) == \
                        self.DATA[name]
                    if gone and not whole:
                        problems.append("%s: %s destroyed without its copy" % (what, name))
                self.run_tarv("-f" + self.flo, "-d" + self.hold)
                if self.exists("e/out/hub.flo"):
                    problems.append("%s: lines stuck: %r" % (what, self.read("e/out/hub.flo")))
        self.assertEqual([], problems[:20], "%d problems" % len(problems))


if __name__ == "__main__":
    unittest.main()
