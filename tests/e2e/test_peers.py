"""Tarv beside a real mailer (binkd) and a real tosser (crashmail) working
the same outbound: their busy flags, their "~" marks, their appends.

Node 2:201/330 is this system; its outbound (E:\\OUT) holds the lists for
node 2:201/1 (00c90001.*). A second binkd, on another free port of
127.0.0.1, is 2:201/1 and takes what the first one sends.
"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest
import zipfile

from harness import BANNER, BIN, RUNNER, WINDOWS, OutboundCase, summary

BINKD = shutil.which("binkd")
CRASHMAIL = shutil.which("crashmail")
# crashmail packs its bundles with zip; the test opens them with zipfile.
ZIP, UNZIP = shutil.which("zip"), shutil.which("unzip")
WAIT_SECONDS = 60

HOST = socket.gethostname().encode()

LIST = "e/out/00c90001.flo"
FLAG = "e/out/00c90001.bsy"
CALL_FLAG = "e/out/00c90001.csy"


def skip_unless(program, name):
    if WINDOWS:
        return unittest.skip("%s runs beside the POSIX build only" % name)
    if program is None:
        return unittest.skip("%s is not installed (not on PATH)" % name)
    return lambda f: f


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(case, test, what, seconds=WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while not test():
        if time.monotonic() > deadline:
            case.fail("gave up after %d s waiting for %s" % (seconds, what))
        time.sleep(0.05)


def payload(name, size):
    """Bytes that say where they belong, so that a misplaced copy shows."""
    unit = ("<%s>" % name).encode()
    return (unit * (size // len(unit) + 1))[:size]


class PeerCase(OutboundCase):
    def setUp(self):
        super().setUp()
        self.mkdir("e/files")
        self.list_name = self.e + "\\OUT\\00C90001.FLO"

    def spawn(self, command, out):
        """A process of its own group, killed with its children in a cleanup."""
        with open(self.path(out), "wb") as sink:
            proc = subprocess.Popen(command, cwd=self.root, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=sink,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.stop, proc)
        return proc

    def stop(self, proc, sig=signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=WAIT_SECONDS)

    def file_line(self, prefix, name):
        return "%s%s\r\n" % (prefix, self.path("e/files/" + name))

    def tarv(self, *extra):
        return self.run_tarv("-f" + self.list_name, "-d" + self.hold, *extra)

    def head(self, *lines):
        return BANNER + "\nUsing input file: %s\n" % self.list_name + "".join(lines)

    def spawn_tarv(self, out, pause_at=None, pause_calls="openat"):
        """Tarv on the list as a process of its own. With pause_at, it stops
        (SIGSTOP, through strace) at the first of pause_calls on that file,
        the entries before it done and committed; resume() lets it go on."""
        command = RUNNER + [BIN, "-f" + self.list_name, "-d" + self.hold]
        if pause_at is not None and shutil.which("strace") is None:
            self.skipTest("needs strace to pause Tarv")
        if pause_at is not None:
            command = ["strace", "-qq", "-f", "-o", "/dev/null", "-P", self.path(pause_at),
                       "-e", "trace=" + pause_calls,
                       "-e", "inject=%s:signal=SIGSTOP:when=1" % pause_calls] + command
            # The leak checker cannot run under a tracer.
            self.env["ASAN_OPTIONS"] = "detect_leaks=0"
        return self.spawn(command, out)

    def paused(self, proc, what="Tarv"):
        """The pid of the process below proc (the Tarv it runs, or a process
        of the program what) that has stopped, once it has."""
        def stopped(child):
            # A child listed a moment ago may be gone by now: that is no
            # pause, and the wait goes on (and fails in its own words).
            try:
                with open("/proc/%s/stat" % child) as stat:
                    return stat.read().split(") ")[1].startswith("t")
            except OSError:
                return False

        def lasting(child):
            # Every traced system call stops it for a moment; the pause is
            # the stop that lasts.
            for _ in range(10):
                if not stopped(child):
                    return False
                time.sleep(0.05)
            return True

        def children(pid):
            try:
                found = []
                for task in os.listdir("/proc/%s/task" % pid):
                    with open("/proc/%s/task/%s/children" % (pid, task)) as f:
                        found += f.read().split()
                return found
            except OSError:
                return []

        def find():
            # ifcico sends from a child of its own: the whole tree is looked at.
            waiting = children(proc.pid)
            while waiting:
                child = waiting.pop(0)
                if lasting(child):
                    return int(child)
                waiting += children(child)
            return None
        found = []
        wait_for(self, lambda: found.append(find()) or found[-1] is not None,
                 "%s to pause" % what)
        return found[-1]

    def resume(self, proc):
        os.killpg(proc.pid, signal.SIGCONT)

    def received(self):
        """What the peer took in, but for a mailer's directory of files in
        progress."""
        return {name: self.read("peer/inb/" + name) for name in os.listdir(self.path("peer/inb"))
                if name != "tmp"}

    def hold_files(self):
        return {name: self.read("d/hold/" + name) for name in os.listdir(self.path("d/hold"))}

    def killed_tarv_run(self, files, text):
        """The list text of a, "#" b, the missing slow, c and the rest, worked
        by a Tarv run killed as it opens c: a and b handled and marked, the
        line of slow kept, the flag left. Then slow is made. The pid of the
        killed run.

        A source to be destroyed is opened within its directory, held open:
        the first call strace sees on the file itself is the look at it once
        it is open, before it is read. (In a directory of this user's alone a
        "^" source is renamed, never opened: the directory is shared here, so
        that its sources are opened.)"""
        for name, data in files.items():
            self.write("e/files/" + name, data)
        self.write(LIST, text)
        self.share("e/files")
        tarv = self.spawn_tarv("tarv.out", pause_at="e/files/c", pause_calls="newfstatat")
        pid = self.paused(tarv)
        self.assertEqual(b"", self.read("e/files/b"))
        self.stop(tarv)
        marked = "~" + text[1:]
        second = marked.index("\r\n") + 2
        marked = marked[:second] + "~" + marked[second + 1:]
        self.assertEqual(marked.encode(), self.read(LIST))
        self.assertEqual(b"%d tarv %s\n" % (pid, HOST), self.read(FLAG))
        self.assertEqual({"a": files["a"], "b": files["b"]}, self.hold_files())
        files["slow"] = payload("slow", 5000)
        self.write("e/files/slow", files["slow"])
        return pid

    def holding_tarv(self):
        """A Tarv run over the lines of slow and "^" e, paused as it reads
        slow, holding the node by its flag; with the data of e and slow."""
        data, first = payload("e", 3000), payload("slow", 700)
        self.write("e/files/e", data)
        self.write("e/files/slow", first)
        text = self.file_line("", "slow") + self.file_line("^", "e")
        self.write(LIST, text)
        tarv = self.spawn_tarv("tarv.out", pause_at="e/files/slow")
        pid = self.paused(tarv)
        # Tarv's flag, as a mailer reads it: its process id first, then what
        # tells a later Tarv run that it is a Tarv run's of this host.
        self.assertEqual(b"%d tarv %s\n" % (pid, HOST), self.read(FLAG))
        return tarv, pid, text, data, first

    def let_holding_tarv_finish(self, tarv, data, first):
        """The run of holding_tarv resumed: it works its list to its end."""
        self.resume(tarv)
        self.assertEqual(2, tarv.wait(timeout=WAIT_SECONDS))
        self.assertEqual(self.head(
            "Processing: %s\n" % self.path("e/files/slow"),
            "Source file copied to: %s\n" % (self.hold + "slow"),
            "Processing: ^%s\n" % self.path("e/files/e"),
            "Source file deleted: %s\n" % self.path("e/files/e"),
            "Deleting input file: %s\n" % self.list_name) + summary(2),
            self.read("tarv.out").decode("latin-1"))
        self.assertEqual({"slow": first, "e": data}, self.hold_files())


class Binkd(PeerCase):
    """Two binkd: A is 2:201/330 on this outbound, B is 2:201/1."""

    def setUp(self):
        super().setUp()
        self.mkdir("peer/outb")
        self.mkdir("peer/inb")
        self.mkdir("e/inb")
        self.port_a = free_port()
        self.port_b = free_port()
        self.write("peer.cfg", self.config("2:201/1", "peer/outb", "peer/inb", self.port_b,
                                           "2:201/330", self.port_a, "peer.log"))

    def config(self, address, outbound, inbound, port, link, link_port, log, extra=""):
        return ("domain fidonet %s 2\n"
                "address %s@fidonet\n"
                "sysname \"S\"\nsysop \"S\"\nlocation \"L\"\nnodeinfo 115200,TCP,BINKP\n"
                "log %s\nloglevel 4\n"
                "iport %d\noport %d\n"
                "inbound %s\ninbound-nonsecure %s\n"
                "node %s@fidonet 127.0.0.1:%d secret\n"
                "call-delay 60\nrescan-delay 1\n%s" %
                (self.path(outbound), address, self.path(log), port, link_port,
                 self.path(inbound), self.path(inbound), link, link_port, extra))

    def mailer(self, extra=""):
        """A's configuration: it calls B once with the node's mail (-p)."""
        self.write("a.cfg", self.config("2:201/330", "e/out", "e/inb", self.port_a, "2:201/1",
                                        self.port_b, "a.log", extra))

    def start_peer(self):
        peer = self.spawn([BINKD, "-s", "-q", self.path("peer.cfg")], "peer.out")
        wait_for(self, lambda: self.listening(self.port_b), "binkd 2:201/1 to listen")
        return peer

    def listening(self, port):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    def call(self):
        return self.spawn([BINKD, "-p", "-q", self.path("a.cfg")], "a.out")


@skip_unless(BINKD, "binkd")
class BinkdSession(Binkd):
    def test_a_session_holds_the_node_then_tarv_finishes_what_binkd_left(self):
        small, big, second = payload("s1", 10), payload("big", 300000), payload("s2", 20)
        self.write("e/files/s1", small)
        self.write("e/files/big", big)
        self.write("e/files/s2", second)
        text = self.file_line("^", "s1") + self.file_line("^", "big") + self.file_line("#", "s2")
        self.write(LIST, text)
        # Slow enough that the big file takes seconds: the session is in
        # progress while Tarv runs.
        self.mailer("limit-rate all 50k *\n")
        peer = self.start_peer()
        mailer = self.call()
        wait_for(self, lambda: self.exists(LIST) and self.read(LIST)[:1] == b"~",
                 "binkd to mark the first line sent")
        self.assertTrue(self.exists(FLAG) and self.exists(CALL_FLAG), "binkd's flags")
        flag = self.read(FLAG)
        self.assertEqual(b"%d\n" % int(flag), flag, "binkd writes its process id and LF")
        listed = self.read(LIST)
        self.assertEqual(("~" + text[1:]).encode(), listed)

        # The call flag is looked at first.
        result = self.tarv("-l")
        self.assertRun(result, 0, self.head("Outbound busy: %s\\OUT\\00C90001.CSY ... Aborting\n"
                                            % self.e))
        self.assertEqual(listed, self.read(LIST), "Tarv touched the list")
        self.assertEqual(flag, self.read(FLAG), "Tarv touched binkd's flag")
        self.assertEqual({}, self.hold_files())
        self.assertFalse(self.exists("tmpflo.$$$"))
        self.assertEqual(big, self.read("e/files/big"))

        # The link breaks in the middle of the big file: binkd ends the
        # session with the rest of the list unsent and lets go of the node.
        self.stop(peer)
        wait_for(self, lambda: not self.exists(FLAG) and not self.exists(CALL_FLAG),
                 "binkd to end the broken session")
        self.stop(mailer, signal.SIGTERM)
        self.assertEqual(("~" + text[1:]).encode(), self.read(LIST))
        self.assertEqual(small, self.read("peer/inb/s1"))

        result = self.tarv()
        self.assertRun(result, 2, self.head(
            "Processing: ~%s" % text.split("\r\n")[0][1:] + "\n",
            "Entry already handled: %s - Dropping\n" % self.path("e/files/s1"),
            "Processing: ^%s\n" % self.path("e/files/big"),
            "Source file deleted: %s\n" % self.path("e/files/big"),
            "Processing: #%s\n" % self.path("e/files/s2"),
            "Source file truncated: %s\n" % self.path("e/files/s2"),
            "Deleting input file: %s\n" % self.list_name) + summary(2))
        self.assertEqual({"big": big, "s2": second}, self.hold_files())
        self.assertEqual([], sorted(os.listdir(self.path("e/out"))))
        self.assertFalse(self.exists("e/files/big"))
        self.assertEqual(b"", self.read("e/files/s2"))

    def test_binkd_sends_what_a_killed_tarv_left_and_skips_its_marks(self):
        files = {"a": payload("a", 1000), "b": payload("b", 2000), "c": payload("c", 3000),
                 "d": payload("d", 4000)}
        text = (self.file_line("^", "a") + self.file_line("#", "b") +
                self.file_line("", "slow") + self.file_line("^", "c") + self.file_line("", "d"))
        # Tarv handles a and b, keeps the line of the missing slow, and is
        # killed as it opens c, leaving its marks, its keep file and its flag.
        self.killed_tarv_run(files, text)

        # binkd honours the dead run's flag until it is old enough to be
        # removed (its kill-old-bsy); a Tarv run on this host would take it
        # for stale at once, its process being gone.
        self.mailer("kill-old-bsy 60\n")
        self.start_peer()
        past = time.time() - 11 * 60
        os.utime(self.path(FLAG), (past, past))
        mailer = self.call()
        mailer.wait(timeout=WAIT_SECONDS)
        self.assertEqual({"slow": files["slow"], "c": files["c"], "d": files["d"]},
                         self.received())
        self.assertFalse(self.exists(LIST), "binkd deletes the finished list")
        self.assertFalse(self.exists(FLAG))
        self.assertEqual(["b", "d", "slow"], sorted(os.listdir(self.path("e/files"))))
        self.assertEqual(b"", self.read("e/files/b"))


@skip_unless(BINKD, "binkd")
class BinkdSeesTarvsFlag(Binkd):
    def test_binkd_leaves_the_node_alone_while_tarv_holds_it(self):
        tarv, _, text, data, first = self.holding_tarv()
        self.mailer()
        self.start_peer()
        mailer = self.call()
        mailer.wait(timeout=WAIT_SECONDS)
        self.assertIn(b"the queue is empty", self.read("a.log"))
        self.assertEqual({}, self.received())
        self.assertEqual(text.encode(), self.read(LIST))

        self.let_holding_tarv_finish(tarv, data, first)
        self.assertEqual([], os.listdir(self.path("e/out")))


# A type-2+ packet: a 58-byte header, then packed messages, then two zero
# bytes. Each message carries its serial in its MSGID and a body that says
# which serial it belongs to, so that every message can be found again.
def packet_header(onet, onode, dnet, dnode, zone=2):
    h = struct.pack("<12H", onode, dnode, 2026, 11, 20, 12, 0, 0, 0, 2, onet, dnet)
    h += bytes([0xFE, 0]) + b"\0" * 8
    h += struct.pack("<3H", zone, zone, 0) + struct.pack(">H", 1) + bytes([0, 0])
    h += struct.pack("<5H", 1, zone, zone, 0, 0) + b"\0" * 4
    assert len(h) == 58
    return h


def message_body(serial):
    return b"".join(b"message %d line %d\r" % (serial, n) for n in range(40))


def echomail(serial):
    head = struct.pack("<7H", 2, 2, 330, 201, 201, 0, 0) + b"20 Dec 26  12:00:00\0"
    text = (b"AREA:TEST\r\x01MSGID: 2:201/2 %08x\r" % serial + message_body(serial) +
            b" * Origin: test (2:201/2)\rSEEN-BY: 201/2\r\x01PATH: 201/2\r")
    return head + b"All\0Tester\0Serial %d\0" % serial + text + b"\0"


def packet(serials):
    return (packet_header(201, 2, 201, 330) + b"".join(echomail(s) for s in serials) +
            b"\0\0")


def messages_in(data):
    """serial -> body of every message in a packet."""
    found = {}
    at = 58
    while at + 2 <= len(data) and struct.unpack_from("<H", data, at)[0] == 2:
        at += 14 + 20
        for _ in range(3):  # to, from, subject
            at = data.index(b"\0", at) + 1
        end = data.index(b"\0", at)
        text = data[at:end]
        at = end + 1
        marker = text.index(b"\x01MSGID: 2:201/2 ") + 16
        serial = int(text[marker:marker + 8], 16)
        found.setdefault(serial, []).append(text)
    return found


@skip_unless(CRASHMAIL and ZIP and UNZIP, "crashmail (with zip and unzip)")
class Crashmail(PeerCase):
    def setUp(self):
        super().setUp()
        for rel in ("cm/inb", "cm/tmp", "cm/pkt", "cm/bad"):
            self.mkdir(rel)
        self.write("cm/crashmail.prefs", "\n".join([
            'SYSOP "Sysop"',
            'LOGFILE "%s"' % self.path("cm/crashmail.log"),
            "LOGLEVEL 3",
            'DUPEFILE "%s" 200' % self.path("cm/dupes"),
            "DUPEMODE BAD",
            "DEFAULTZONE 2",
            'INBOUND "%s"' % self.path("cm/inb"),
            'OUTBOUND "%s"' % self.path("e/out"),
            'TEMPDIR "%s"' % self.path("cm/tmp"),
            'CREATEPKTDIR "%s"' % self.path("cm/pkt"),
            'PACKETDIR "%s"' % self.path("e/out"),
            'STATSFILE "%s"' % self.path("cm/stats"),
            "MAXPKTSIZE 50",
            "MAXBUNDLESIZE 100",
            'PACKER "ZIP" "%s -q -j %%a %%f" "%s -q -j %%a" "PK"' % (ZIP, UNZIP),
            "AKA 2:201/330",
            'DOMAIN "FidoNet"',
            'NODE 2:201/1 "ZIP" ""',
            'NODE 2:201/2 "ZIP" ""',
            'AREA "BAD" 2:201/330 MSG "%s"' % self.path("cm/bad"),
            'AREA "TEST" 2:201/330',
            "EXPORT 2:201/1 2:201/2",
            ""]))

    def toss(self):
        proc = subprocess.run([CRASHMAIL, "SETTINGS", self.path("cm/crashmail.prefs"), "TOSS"],
                              cwd=self.path("cm"), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=WAIT_SECONDS)
        self.assertEqual(0, proc.returncode, proc.stdout)
        return proc.stdout

    def test_crashmail_writes_bundles_into_the_list_under_the_flag(self):
        self.write("cm/inb/00000001.pkt", packet([1, 2]))
        self.toss()
        listed = self.read(LIST)
        lines = listed.split(b"\n")
        self.assertEqual(b"", lines.pop(), "crashmail ends its lines in LF")
        self.assertEqual(1, len(lines))
        self.assertTrue(lines[0].startswith(b"^" + self.path("e/out/").encode()), lines)
        # The next toss finds the node busy: the packet waits beside the list;
        # so it does under a flag as Tarv writes it.
        for flag in (b"%d\n" % os.getpid(), b"%d tarv %s\n" % (os.getpid(), HOST)):
            with self.subTest(flag=flag):
                self.write(FLAG, flag)
                self.write("cm/inb/00000002.pkt", packet([3]))
                self.assertIn(b"node is busy", self.toss())
                self.assertEqual(listed, self.read(LIST))
                os.remove(self.path(FLAG))
        self.toss()
        self.assertEqual(listed, self.read(LIST), "the bundle that is listed grows")

    def test_no_mail_is_lost_while_tarv_works_the_list_in_a_loop(self):
        rounds, per_packet = 12, 5
        tossed = {}
        results = []
        done = threading.Event()

        def tarv_loop():
            while True:
                finished = done.is_set()
                proc = subprocess.run(RUNNER + [BIN, "-f" + self.list_name, "-d" + self.hold],
                                      cwd=self.root, env=self.env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=WAIT_SECONDS)
                results.append(proc)
                if finished:
                    return

        loop = threading.Thread(target=tarv_loop)
        loop.start()
        try:
            for n in range(rounds):
                serials = range(n * per_packet + 1, (n + 1) * per_packet + 1)
                for s in serials:
                    tossed[s] = message_body(s)
                self.write("cm/inb/%08x.pkt" % (n + 1), packet(serials))
                self.toss()
                # crashmail names its packets after the second: two tosses
                # in one second while the node is busy would give the kept
                # back packets one name, and the later one replaces the
                # earlier (crashmail's own loss, with or without Tarv).
                time.sleep(1.1)
        finally:
            done.set()
            loop.join(timeout=2 * WAIT_SECONDS)
        self.assertFalse(loop.is_alive())
        # Packets the busy node kept back are packed now, and moved.
        self.toss()
        results.append(subprocess.run(RUNNER + [BIN, "-f" + self.list_name, "-d" + self.hold],
                                      cwd=self.root, env=self.env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=WAIT_SECONDS))
        for proc in results:
            out = proc.stdout.decode("latin-1")
            self.assertReasons(out, proc.stderr.decode("latin-1"))
            # No list yet, or none left, is the one failure a run may report.
            out = out.replace("Couldn't open input file: %s ... Aborting" % self.list_name, "")
            self.assertNotIn("Couldn't", out)
            self.assertNotIn("Error", out)
        self.assertTrue(any("Source file deleted" in p.stdout.decode() for p in results))

        found = {}
        for top in ("d/hold", "e/out", "cm/pkt", "cm/inb"):
            for name in sorted(os.listdir(self.path(top))):
                data = self.read(top + "/" + name)
                if data[:2] == b"PK":
                    with zipfile.ZipFile(self.path(top + "/" + name)) as bundle:
                        parts = [bundle.read(member) for member in bundle.namelist()]
                elif name.lower().endswith((".pkt", ".pkttmp", ".newpkt")):
                    parts = [data]
                else:
                    continue
                for part in parts:
                    for serial, texts in messages_in(part).items():
                        found.setdefault(serial, []).extend(texts)
        self.assertEqual(sorted(tossed), sorted(found), "every message, once")
        for serial, texts in found.items():
            self.assertEqual(1, len(texts), serial)
            self.assertIn(tossed[serial], texts[0])
        self.assertEqual([], os.listdir(self.path("cm/bad")))
        # Whatever is still in the outbound is named by the list.
        left = sorted(n for n in os.listdir(self.path("e/out")) if n != "cmindex")
        listed = []
        if self.exists(LIST):
            left.remove("00c90001.flo")
            listed = [line.strip().lstrip(b"^#").decode() for line in
                      self.read(LIST).splitlines() if line.strip()[:1] != b"~"]
        self.assertEqual(sorted(self.path("e/out/" + n) for n in left), sorted(listed))


@unittest.skipIf(WINDOWS, "names differ in case on POSIX hosts only")
class FlagSpelling(PeerCase):
    def test_an_upper_case_list_takes_and_honours_flags_spelled_as_binkd_spells_them(self):
        # binkd finds lists and flags in any case but makes its own flags in
        # lower case ("00C90001.FLO" gives "00c90001.bsy"). Tarv spells them
        # so too, so that one exclusive create decides between the two, and
        # finds one made after it had listed the outbound (here while it
        # waits for another run to let go of the list).
        self.write("e/files/slow", b"slow")
        kept = self.file_line("", "missing")
        self.write("e/out/00C90001.FLO", self.file_line("", "slow") + kept)
        first = self.spawn_tarv("first.out", pause_at="e/files/slow")
        self.paused(first)
        self.assertEqual(["00C90001.FLO", "00c90001.bsy"], sorted(os.listdir(self.path("e/out"))))
        second = self.spawn_tarv("second.out")
        wait_for(self, lambda: b"Using input file" in self.read("second.out"),
                 "the second run to start")
        time.sleep(0.5)  # it has listed the outbound and waits for the list
        # A call starts meanwhile: binkd's call flag, with its process id.
        self.write(CALL_FLAG, b"%d\n" % os.getpid())
        self.resume(first)
        first.wait(timeout=WAIT_SECONDS)
        self.assertEqual(0, second.wait(timeout=WAIT_SECONDS))
        self.assertEqual(self.head("Outbound busy: %s\\OUT\\00C90001.CSY ... Aborting\n" % self.e),
                         self.read("second.out").decode("latin-1"))
        self.assertEqual(kept.encode(), self.read("e/out/00C90001.FLO"))
        self.assertEqual(["00C90001.FLO", "00c90001.csy"], sorted(os.listdir(self.path("e/out"))))
        self.assertEqual(b"slow", self.read("d/hold/slow"))


IFCICO_DIR = "/usr/lib/ifmail"
IFCICO = os.path.join(IFCICO_DIR, "ifcico")
IFINDEX = os.path.join(IFCICO_DIR, "ifindex")
# Debian keeps ifcico off PATH, below its library directory.
HAVE_IFCICO = IFCICO if os.access(IFCICO, os.X_OK) and os.access(IFINDEX, os.X_OK) else None
# ifcico's return codes (its manual): the call made, the node locked.
IFCICO_DONE, IFCICO_LOCKED = 0, 4
# The nodelist both ifcico read: zone 2, net 201, this system and the link.
NODELIST = ("Zone,2,Zone_2,Here,Sysop,-Unpublished-,9600,CM,XA\r\n"
            "Host,201,Net_201,Here,Sysop,-Unpublished-,9600,CM,XA\r\n"
            ",1,Node_1,Here,Sysop,-Unpublished-,9600,CM,XA\r\n"
            ",330,Node_330,Here,Sysop,-Unpublished-,9600,CM,XA\r\n")


class Ifcico(PeerCase):
    """Two ifcico: a master for 2:201/330 on this outbound calls 2:201/1, a
    slave that a stand-in for inetd starts on each connection, talking on the
    accepted socket as its standard input and output."""

    def setUp(self):
        super().setUp()
        self.mkdir("peer/outb")
        self.mkdir("peer/inb")
        self.mkdir("e/inb")
        self.write("nl/nodelist", NODELIST)
        self.write("a.cfg", self.config("2:201/330", "e/out", "e/inb", "a"))
        self.write("peer.cfg", self.config("2:201/1", "peer/outb", "peer/inb", "peer"))
        # Built after the configuration is written: ifcico warns of an
        # index older than its configuration.
        index = subprocess.run([IFINDEX, "-I", self.path("a.cfg")], cwd=self.root, env=self.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=WAIT_SECONDS)
        self.assertEqual(0, index.returncode, index.stdout)
        self.slaves = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self.closing = threading.Event()
        inetd = threading.Thread(target=self.inetd)
        inetd.start()
        self.addCleanup(inetd.join)
        self.addCleanup(self.closing.set)

    def config(self, address, outbound, inbound, name):
        # Its own log, error log and debug file: ifcico's defaults lie below
        # /var/log, shared with the host's own ifcico.
        return ("address %s\n"
                "logfile %s\nerrfile %s\ndebugfile %s\n"
                "inbound %s\nlistinbound %s\nprotinbound %s\n"
                "outbound %s\n"
                "nodelist %s\n" %
                (address, self.path(name + ".log"), self.path(name + ".err"),
                 self.path(name + ".debug"), self.path(inbound), self.path(inbound),
                 self.path(inbound), self.path(outbound), self.path("nl/nodelist")))

    def inetd(self):
        try:
            while not self.closing.is_set():
                try:
                    conn, _ = self.listener.accept()
                except socket.timeout:
                    continue
                with conn, open(self.path("peer.out"), "ab") as sink:
                    conn.setblocking(True)
                    slave = subprocess.Popen([IFCICO, "-I", self.path("peer.cfg")],
                                             cwd=self.root, env=self.env, stdin=conn.fileno(),
                                             stdout=conn.fileno(), stderr=sink,
                                             start_new_session=True)
                self.slaves.append(slave)
        finally:
            self.listener.close()
            for slave in self.slaves:
                self.stop(slave)

    def call(self, pause_at=None):
        """The master's call to 2:201/1. With pause_at, it stops (SIGSTOP,
        through strace) as it opens that file to send it: in the session,
        holding the node."""
        command = [IFCICO, "-I", self.path("a.cfg"), "-a", "127.0.0.1:%d" % self.port,
                   "f1.n201.z2"]
        if pause_at is not None:
            if shutil.which("strace") is None:
                self.skipTest("needs strace to pause ifcico")
            command = ["strace", "-qq", "-f", "-o", "/dev/null", "-P", self.path(pause_at),
                       "-e", "trace=openat", "-e", "inject=openat:signal=SIGSTOP:when=1"] + command
        return self.spawn(command, "a.out")

    def called(self, mailer, status):
        """Waits for the master's call and then for every slave it met."""
        self.assertEqual(status, mailer.wait(timeout=WAIT_SECONDS), self.read("a.log"))
        for slave in list(self.slaves):
            self.assertEqual(0, slave.wait(timeout=WAIT_SECONDS), self.read("peer.log"))

    def outbound(self):
        """The outbound's names, but for ifcico's record of its calls."""
        return sorted(n for n in os.listdir(self.path("e/out")) if n != "00c90001.sts")


@skip_unless(HAVE_IFCICO, "ifcico")
class IfcicoSession(Ifcico):
    def test_ifcico_sends_what_a_killed_tarv_left_and_skips_its_marks(self):
        files = {"a": payload("a", 1000), "b": payload("b", 2000), "c": payload("c", 3000),
                 "d": payload("d", 4000), "e": payload("e", 500)}
        text = (self.file_line("^", "a") + self.file_line("#", "b") +
                self.file_line("", "slow") + self.file_line("^", "c") + self.file_line("", "d") +
                self.file_line("#", "e"))
        # Tarv handles a and b, keeps the line of the missing slow, and is
        # killed as it opens c.
        pid = self.killed_tarv_run(files, text)
        # ifcico asks the system whether the flag's process is there, and a
        # killed process is until its new parent reaps it.
        wait_for(self, lambda: not os.path.exists("/proc/%d" % pid), "the killed Tarv to be reaped")

        # ifcico takes the dead run's flag for stale at once (its process is
        # gone), sends the lines without a mark, and ends the list. The kept
        # line of slow is one of them.
        mailer = self.call()
        self.called(mailer, IFCICO_DONE)
        received, held = self.received(), self.hold_files()
        self.assertEqual({"slow": files["slow"], "c": files["c"], "d": files["d"],
                          "e": files["e"]}, received)
        self.assertEqual(set(), set(received) & set(held), "a file both held and sent")
        self.assertEqual(files, dict(received, **held), "every file once")
        self.assertFalse(self.exists(LIST), "ifcico deletes the finished list")
        self.assertFalse(self.exists(FLAG))
        # ifcico removes the "^" source it sent and truncates the "#" one.
        self.assertEqual(["b", "d", "e", "slow"], sorted(os.listdir(self.path("e/files"))))
        self.assertEqual(b"", self.read("e/files/b"))
        self.assertEqual(b"", self.read("e/files/e"))
        self.assertEqual(files["d"], self.read("e/files/d"))
        self.assertEqual(files["slow"], self.read("e/files/slow"))
        # All that stays of the killed run is its batch record, which the
        # next run over a list of the node reads first.
        self.assertEqual(["00c90001.tvr"], self.outbound())


@skip_unless(HAVE_IFCICO, "ifcico")
class IfcicoHoldsTheNode(Ifcico):
    def busy(self):
        return self.head("Outbound busy: %s\\OUT\\00C90001.BSY ... Aborting\n" % self.e)

    def session(self):
        """An ifcico session over the lines of "^" f1 and "#" f2, paused as it
        opens f1 to send it; with the data of f1 and f2."""
        first, second = payload("f1", 1500), payload("f2", 2500)
        self.write("e/files/f1", first)
        self.write("e/files/f2", second)
        text = self.file_line("^", "f1") + self.file_line("#", "f2")
        self.write(LIST, text)
        mailer = self.call(pause_at="e/files/f1")
        return mailer, self.paused(mailer, "ifcico"), text, first, second

    def test_tarv_leaves_the_list_alone_while_an_ifcico_session_holds_the_node(self):
        mailer, pid, text, first, second = self.session()
        # ifcico's flag: its process id right-aligned in ten columns, and LF.
        self.assertEqual(b"%10d\n" % pid, self.read(FLAG))

        result = self.tarv()
        self.assertRun(result, 0, self.busy())
        self.assertEqual(text.encode(), self.read(LIST), "Tarv touched the list")
        self.assertEqual(b"%10d\n" % pid, self.read(FLAG), "Tarv touched ifcico's flag")
        self.assertEqual({}, self.hold_files())
        # ifcico's own ".spl", empty, is there for the session.
        self.assertEqual(["00c90001.bsy", "00c90001.flo", "00c90001.spl"], self.outbound())
        self.assertEqual(b"", self.read("e/out/00c90001.spl"))
        self.assertEqual(first, self.read("e/files/f1"))
        self.assertEqual(second, self.read("e/files/f2"))

        self.resume(mailer)
        self.called(mailer, IFCICO_DONE)
        self.assertEqual({"f1": first, "f2": second}, self.received())
        self.assertEqual([], self.outbound())
        self.assertEqual(["f2"], os.listdir(self.path("e/files")))
        self.assertEqual(b"", self.read("e/files/f2"))

    def test_a_killed_ifcico_holds_the_node_until_its_flag_is_old(self):
        mailer, pid, text, first, second = self.session()
        self.stop(mailer)
        wait_for(self, lambda: not os.path.exists("/proc/%d" % pid), "the killed ifcico to go")
        # Its flag stays, naming a process that is gone: not a Tarv run's,
        # so it holds the node until it is older than ten minutes.
        self.assertEqual(b"%10d\n" % pid, self.read(FLAG))
        result = self.tarv()
        self.assertRun(result, 0, self.busy())
        self.assertEqual(text.encode(), self.read(LIST))
        self.assertEqual(b"%10d\n" % pid, self.read(FLAG))
        self.assertEqual({}, self.hold_files())

        past = time.time() - 11 * 60
        os.utime(self.path(FLAG), (past, past))
        result = self.tarv()
        self.assertRun(result, 2, self.head(
            "Processing: ^%s\n" % self.path("e/files/f1"),
            "Source file deleted: %s\n" % self.path("e/files/f1"),
            "Processing: #%s\n" % self.path("e/files/f2"),
            "Source file truncated: %s\n" % self.path("e/files/f2"),
            "Deleting input file: %s\n" % self.list_name) + summary(2))
        self.assertEqual({"f1": first, "f2": second}, self.hold_files())
        self.assertEqual(["f2"], os.listdir(self.path("e/files")))
        self.assertEqual(b"", self.read("e/files/f2"))
        # What stays is ifcico's, not Tarv's to remove.
        self.assertEqual(["00c90001.spl"], self.outbound())
        self.assertEqual({}, self.received())


@skip_unless(HAVE_IFCICO, "ifcico")
class IfcicoSeesTarvsFlag(Ifcico):
    def test_ifcico_leaves_the_node_alone_while_tarv_holds_it_and_calls_once_it_is_done(self):
        crash = payload("crash", 900)
        self.write("e/files/crash", crash)
        # The node's crash list, which Tarv is not asked to work: ifcico
        # sends it once it has the node.
        crash_list = self.file_line("^", "crash")
        self.write("e/out/00c90001.clo", crash_list)
        tarv, pid, text, data, first = self.holding_tarv()
        mailer = self.call()
        self.assertEqual(IFCICO_LOCKED, mailer.wait(timeout=WAIT_SECONDS))
        self.assertEqual([], self.slaves, "ifcico called the node")
        log = self.read("a.log")
        self.assertIn(b"system f1.n201.z2.fidonet locked\n", log)
        self.assertIn(b"call to 2:201/1@fidonet failed (rc=4)\n", log)
        self.assertEqual(text.encode(), self.read(LIST))
        self.assertEqual(crash_list.encode(), self.read("e/out/00c90001.clo"))
        self.assertEqual(b"%d tarv %s\n" % (pid, HOST), self.read(FLAG))

        self.let_holding_tarv_finish(tarv, data, first)
        self.assertEqual(["00c90001.clo"], self.outbound())

        mailer = self.call()
        self.called(mailer, IFCICO_DONE)
        self.assertEqual({"crash": crash}, self.received())
        self.assertEqual([], self.outbound())
        self.assertEqual(["slow"], os.listdir(self.path("e/files")))
