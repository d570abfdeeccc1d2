"""tarv-outbound, the sweep over a mailer's outbound, as the package installs
it: the lists it finds and works, what it says of them, its configuration,
its systemd units, its cron line and its log rotation run as systemd, cron
and logrotate run them, and the sweep beside real binkd and crashmail.

The outbound (spool/outb) is zone 2's; zone 3's lies beside it (outb.003).
The installed files come from TARV_PACKAGE_ROOT (an unpacked package) or
else from an install of TARV_BUILD_DIR under a scratch root, as cpack makes
it.
"""

import ctypes
import fcntl
import gzip
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import zipfile

import harness
from harness import HERE, ROOT, WINDOWS, TarvCase
from test_peers import free_port, message_body, messages_in, packet, wait_for

SCRIPT = "usr/sbin/tarv-outbound"
CONF = "etc/tarv/outbound.conf"
SERVICE = "lib/systemd/system/tarv-outbound.service"
TIMER = "lib/systemd/system/tarv-outbound.timer"
PATH_FILE = "lib/systemd/system/tarv-outbound.path"
CRON = "etc/cron.d/tarv"
LOGROTATE = "etc/logrotate.d/tarv"
WAIT_SECONDS = 60
UNIT, PATH_UNIT = "tarv-outbound.service", "tarv-outbound.path"
SYSTEMD = "/lib/systemd/systemd"
# The drop-ins README and the manual show for another zone's outbound and a
# file area elsewhere.
SERVICE_DROP_IN = ("[Service]\nReadWritePaths=/var/spool/ftn/outb.003\n"
                   "ReadWritePaths=/srv/ftn/files\n")
PATH_DROP_IN = "[Path]\nPathChanged=/var/spool/ftn/outb.003\n"

BINKD = shutil.which("binkd")
CRASHMAIL = shutil.which("crashmail")
ZIP, UNZIP = shutil.which("zip"), shutil.which("unzip")

STAGE = None      # the installed files, as below /
MADE_STAGE = False


def setUpModule():
    global STAGE, MADE_STAGE
    if WINDOWS:
        return
    STAGE = os.environ.get("TARV_PACKAGE_ROOT") or None
    build = os.environ.get("TARV_BUILD_DIR")
    if STAGE is None and build:
        STAGE = tempfile.mkdtemp(prefix="tarv-stage-")
        MADE_STAGE = True
        os.chmod(STAGE, 0o755)
        with harness.installing_from(build):
            subprocess.run([os.environ.get("CMAKE") or "cmake", "--install", build, "--prefix",
                            "/usr"], env=dict(os.environ, DESTDIR=STAGE),
                           stdout=subprocess.DEVNULL, check=True)


def tearDownModule():
    if MADE_STAGE:
        shutil.rmtree(STAGE, ignore_errors=True)


def mail_user():
    """The user the sweep runs as here: the package's (ftn) where it exists and
    the tests may switch to it, else nobody, else the tests' own."""
    if not ROOT:
        return pwd.getpwuid(os.getuid())
    for name in ("ftn", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
    return None


def unit_settings(path):
    """(section, key) -> every value, in order, of a systemd unit file."""
    settings = {}
    section = None
    with open(path) as f:
        for line in f.read().splitlines():
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line[1:-1]
                continue
            key, _, value = line.partition("=")
            settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout.decode("latin-1")
        self.err = proc.stderr.decode("latin-1")


class SweepCase(TarvCase):
    def setUp(self):
        super().setUp()
        # A list's path fits 79 characters, as tarv takes it: the outbound
        # lies at a short path, as /var/spool/ftn/outb does, whatever TMPDIR.
        if len(self.root) > 24:
            os.rmdir(self.root)
            self.root = tempfile.mkdtemp(prefix="tv-", dir="/tmp")
            self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
            os.chmod(self.root, 0o755)
        if WINDOWS:
            self.skipTest("the sweep runs the POSIX build")
        if STAGE is None:
            self.skipTest("needs the installed files (TARV_BUILD_DIR or TARV_PACKAGE_ROOT)")
        if ROOT and shutil.which("setpriv") is None:
            self.skipTest("running as root without setpriv to become the mail user")
        self.user = mail_user()
        if self.user is None:
            self.skipTest("no user to run the sweep as")
        for rel in ("spool/outb", "spool/outb.003", "hold", "state", "log", "files"):
            self.mkdir(rel)
        self.outb = self.path("spool/outb")
        self.hold = self.path("hold")
        self.state = self.path("state")
        self.logfile = self.path("log/tarv.log")
        self.conf = self.path("outbound.conf")

    def config(self, *lines, **settings):
        """A configuration of the scratch directories, naming the nodes and
        settings given."""
        values = {"outbound": self.outb, "zone": "2", "hold": self.hold, "state": self.state,
                  "log": self.logfile, "user": self.user.pw_name}
        values.update(settings)
        text = "".join("%s %s\n" % (k, v) for k, v in values.items() if v is not None)
        self.write("outbound.conf", text + "".join(l + "\n" for l in lines))

    def own(self):
        """Everything in the scratch directory is the mail user's, as the
        mailer and the tosser leave it; the installed files (sys/) stay
        root's."""
        if not ROOT:
            return
        for top, dirs, names in os.walk(self.root):
            if top == self.root and "sys" in dirs:
                dirs.remove("sys")
            for name in dirs + names:
                os.lchown(os.path.join(top, name), self.user.pw_uid, self.user.pw_gid)
        os.chown(self.root, self.user.pw_uid, self.user.pw_gid)

    def as_user(self, user=None):
        user = user or self.user
        if not ROOT:
            return []
        return ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                "--init-groups", "--"]

    def execute(self, command, cwd=None, env=None, timeout=WAIT_SECONDS):
        proc = subprocess.run(command, cwd=cwd or self.root, env=env or self.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, start_new_session=True)
        return Result(proc)

    def sweep(self, *args, as_root=False, user=None):
        self.own()
        command = [os.path.join(STAGE, SCRIPT), "-c", self.conf] + list(args)
        if not as_root:
            command = self.as_user(user) + command
        return self.execute(command)

    def outcome(self, result):
        return (result.out, result.err, result.status)

    def read_host(self, path):
        with open(path, "rb") as f:
            return f.read()

    def blocks(self):
        """The lists the log has a block of, in its order."""
        if not os.path.exists(self.logfile):
            return []
        return re.findall(rb" Tarv Input file: ([^\r\n]*)", self.read_host(self.logfile))

    def make_outbound(self, tossed=True):
        """Two zones, a point, names in both cases, a poll, other nodes' lists
        and a name the old shell loop misread. Nodes 2:201/3 (00c90003), its
        point 1 and 3:633/267 (0279010b) are to be swept. Without tossed,
        the lists crashmail writes are left to crashmail."""
        files = self.path("files")
        for name in ("n1.pkt", "n2.txt", "p1.zip", "z3.pkt", "z3.tic", "other.pkt", "p2.pkt",
                     "z3other.pkt", "trap.pkt"):
            self.write("files/" + name, "<%s>" % name * 50)
        self.lists = {
            # as crashmail writes them: lower case, LF
            "spool/outb/00c90003.flo": "^%s/n1.pkt\n" % files,
            # as a DOS tosser writes them: upper case, CR LF
            "spool/outb/00C90003.CLO": "#%s/n2.txt\r\n%s/gone.zip\r\n" % (files, files),
            "spool/outb/00C90003.PNT/00000001.HLO": "-%s/p1.zip\r\n" % files,
            "spool/outb.003/0279010B.DLO": "^%s/z3.pkt\r\n@%s/z3.tic\r\n" % (files, files),
            "spool/outb/00c90003.ilo": "",
        }
        self.others = {
            "spool/outb/00c90001.flo": "^%s/other.pkt\n" % files,
            "spool/outb/00C90003.PNT/00000002.FLO": "^%s/p2.pkt\r\n" % files,
            "spool/outb.003/02790001.flo": "^%s/z3other.pkt\n" % files,
            # A name for which "-fO:\\<name>" would be node 2:201/1's list.
            "spool/outb/00c90003\\..\\00c90001.flo": "^%s/trap.pkt\n" % files,
        }
        if not tossed:
            del self.lists["spool/outb/00c90003.flo"], self.others["spool/outb/00c90001.flo"]
        for rel, text in list(self.lists.items()) + list(self.others.items()):
            self.write(rel, text)
        return ("node 2:201/3 2:201/3.1", "node outb.003/0279010b")

    def assertSwept(self, result, told=True):
        """What a sweep of make_outbound's outbound must leave; told, that the
        line that stays is new to the sweep."""
        files = self.path("files")
        # The line that stays is told with the system's reason.
        self.assertEqual("tarv-outbound: %s/00C90003.CLO: %s/gone.zip: No such file or "
                         "directory\n" % (self.outb, files) if told else "", result.err)
        self.assertEqual("%s/00C90003.CLO: 1 line stays (see %s)\n" % (self.outb, self.logfile)
                         if told else "", result.out)
        self.assertEqual(2, result.status)
        self.assertEqual(sorted(["n1.pkt", "n2.txt", "p1.zip", "z3.pkt", "z3.tic"]),
                         sorted(os.listdir(self.hold)))
        for name in os.listdir(self.hold):
            self.assertEqual(("<%s>" % name * 50).encode(), self.read("hold/" + name))
        self.assertEqual(sorted(["n2.txt", "z3.tic", "other.pkt", "p2.pkt", "z3other.pkt",
                                 "trap.pkt"]), sorted(os.listdir(files)))
        self.assertEqual(b"", self.read("files/n2.txt"))
        self.assertEqual(b"<z3.tic>" * 50, self.read("files/z3.tic"))
        left = {rel: self.read(rel).decode() for rel in list(self.lists) + list(self.others)
                if self.exists(rel)}
        expected = dict(self.others)
        expected["spool/outb/00C90003.CLO"] = "%s/gone.zip\r\n" % files
        expected["spool/outb/00c90003.ilo"] = ""
        self.assertEqual(expected, left)
        # One block of the log for every list that held lines, naming the
        # list by its real path.
        log = self.read_host(self.logfile)
        self.assertEqual(4, log.count(b" Tarv Begin "))
        self.assertEqual(1, log.count(b" Tarv Input file: %s/00C90003.CLO\r\n"
                                      % self.outb.encode()))


class Finding(SweepCase):
    def test_the_named_nodes_lists_in_every_zone_point_and_case_and_none_else(self):
        outb, spool = "spool/outb/", "spool/"
        wanted = [outb + "00C90003.CLO", outb + "00c90003.Dlo", outb + "00c90003.flo",
                  outb + "00C90003.PNT/00000001.HLO", spool + "outb.003/0279010B.DLO",
                  spool + "OUTB.004/00010001.flo", outb + "00c90004.hlo",
                  outb + "00c90004.pnt/0000000A.FLO", outb + "00c90005.flo"]
        unwanted = [outb + "00c90003.pkt", outb + "00c90003.out", outb + "00c90003.bsy",
                    outb + "00c90003.xlo", outb + "00c90003.floo", outb + "00c900031.flo",
                    outb + "00c90001.flo", outb + "00C90003.PNT/00000002.FLO",
                    outb + "00c90003\\..\\00c90001.flo", outb + "x\\00c90003.flo",
                    spool + "outb.002/00c90005.flo", spool + "outb.003/00c90003.flo",
                    spool + "outbx.003/0279010b.flo", outb + "0279010b.dlo"]
        for rel in wanted + unwanted:
            self.write(rel, "line\r\n")
        self.write(outb + "00c90003.ilo", "")  # a poll
        self.config("node 2:201/3 2:201/3.1  # the node and its point",
                    "node 3:633/267 outb.004/00010001",
                    "node 201/4 00c90004.pnt/0000000a 2:201/05",
                    "# the node once more, by the base name of its lists",
                    "node 00C90003")
        result = self.sweep("-n")
        self.assertEqual(("", 0), (result.err, result.status))
        self.assertEqual("".join(self.path(rel) + "\n" for rel in wanted), result.out)
        self.assertFalse(self.exists("log/tarv.log"))

    def test_node_names_that_name_no_node_are_refused(self):
        self.write("spool/outb/00c90003.flo", "line\r\n")
        for spec in ("2:201", "2:201/3.", "0:201/3", "2:65536/3", "2:201/3.70000", "201/3/4",
                     "00c9003", "00c90003.flo", "00c9000g", "../00c90003",
                     "/00c90003", "00c90003.pnt/1", "00c90003.pnt/", "00c90003.pnt/00000001/x",
                     "outb.3/00c90003", "outb.00003/00c90003", "other.003/00c90003",
                     "outb.003//00c90003", "00c90003/00000001", "-"):
            with self.subTest(spec=spec):
                self.config("node 2:201/3 " + spec)
                result = self.sweep()
                self.assertEqual(("", "tarv-outbound: %s: not a node's address or list base "
                                  "name: %s\n" % (self.conf, spec), 1),
                                 (result.out, result.err, result.status))
        # A domain names an outbound of the configuration.
        self.config("node 2:201/3@fidonet")
        result = self.sweep()
        self.assertEqual(("", "tarv-outbound: %s: names no outbound of domain fidonet: "
                          "2:201/3@fidonet\n" % self.conf, 1),
                         (result.out, result.err, result.status))
        self.assertEqual(b"line\r\n", self.read("spool/outb/00c90003.flo"))
        self.assertEqual([], self.blocks())


class Configuration(SweepCase):
    def test_a_wrong_configuration_is_refused_saying_where(self):
        conf = self.conf
        cases = [
            ({"outbound": None}, "%s: names no outbound" % conf),
            ({"zone": None}, "%s: names no zone for the outbound" % conf),
            ({"hold": None}, "%s: names no hold directory" % conf),
            ({"hold": "hold"}, "%s:3: hold must be an absolute path: hold" % conf),
            ({"hold": self.hold + "\\x"},
             "%s:3: hold may not hold a backslash or a quote: %s\\x" % (conf, self.hold)),
            ({"state": self.state + "'"},
             "%s:4: state may not hold a backslash or a quote: %s'" % (conf, self.state)),
            ({"zone": "0"}, "%s:2: not a zone number: 0" % conf),
            ({"zone": "two"}, "%s:2: not a zone number: two" % conf),
            ({"outbound": "/srv/ftn/out b"}, "%s:1: not understood: outbound /srv/ftn/out b" % conf),
            ({"user": "-x"}, "%s:6: not a user name: -x" % conf),
            ({"mailer": "binkd"}, "%s:7: not understood: mailer binkd" % conf),
            ({"drive": "O /srv"}, "%s:7: drive O is tarv-outbound's own" % conf),
            ({"drive": "EF /srv"}, "%s:7: not a drive letter: EF" % conf),
            ({"outbound": "/srv/ftn/o[u]t"},
             "%s: the outbound's own name may hold only letters, digits, dots, underscores "
             "and dashes: /srv/ftn/o[u]t" % conf),
            ({"log": "/var/log/tarv/t*.log"},
             "%s: the log's own name may hold only letters, digits, dots, underscores and "
             "dashes: /var/log/tarv/t*.log" % conf),
            ({"hold": self.path("nohold")},
             "the hold directory %s is missing (make it with: install -d -o %s -g %s %s)"
             % (self.path("nohold"), self.user.pw_name, self.user.pw_name, self.path("nohold"))),
            ({"state": self.path("nostate")},
             "the state directory %s is missing (make it with: install -d -o %s -g %s %s)"
             % (self.path("nostate"), self.user.pw_name, self.user.pw_name,
                self.path("nostate"))),
            ({"log": self.path("nolog/tarv.log")},
             "the log's directory %s is missing (make it with: install -d -o %s -g %s %s)"
             % (self.path("nolog"), self.user.pw_name, self.user.pw_name, self.path("nolog"))),
            ({"outbound": self.path("noout")}, "the outbound %s is missing" % self.path("noout")),
            ({"hold": self.path("ro-hold")},
             "cannot write in the hold directory %s" % self.path("ro-hold")),
            ({"state": self.path("ro-state")},
             "cannot write in the state directory %s" % self.path("ro-state")),
            # There, but out of the mail user's reach: not missing.
            ({"outbound": self.path("shut/out")}, "cannot enter %s" % self.path("shut/out")),
            ({"hold": self.path("shut/hold")}, "cannot enter %s" % self.path("shut/hold")),
            ({"state": self.path("shut/state")}, "cannot enter %s" % self.path("shut/state")),
            ({"log": self.path("shut/log/tarv.log")}, "cannot enter %s" % self.path("shut/log")),
        ]
        # Directories the mail user may not write in, however the tests run.
        for rel in ("ro-hold", "ro-state"):
            self.mkdir(rel)
            os.chmod(self.path(rel), 0o555)
        # Directories in one the mail user may not enter.
        for rel in ("out", "hold", "state", "log"):
            self.mkdir("shut/" + rel)
        os.chmod(self.path("shut"), 0)
        self.addCleanup(os.chmod, self.path("shut"), 0o755)
        for settings, message in cases:
            with self.subTest(settings=settings):
                self.config("node 2:201/3", **settings)
                result = self.sweep()
                self.assertEqual(("", "tarv-outbound: %s\n" % message, 1),
                                 (result.out, result.err, result.status))

    def test_a_program_line_is_noted_and_nothing_else(self):
        # It named the tarv the old sweep ran; the sweep moves the files
        # itself now.
        self.write("files/a.pkt", "a")
        self.write("spool/outb/00c90003.flo", "^%s\n" % self.path("files/a.pkt"))
        self.config("node 2:201/3", program="/usr/bin/tarv")
        result = self.sweep()
        self.assertEqual(("", "tarv-outbound: %s:7: program is no longer used: the sweep moves "
                          "the files itself\n" % self.conf, 0),
                         (result.out, result.err, result.status))
        self.assertEqual(["a.pkt"], os.listdir(self.hold))

    def test_no_configuration_and_no_node(self):
        result = self.sweep()
        self.assertEqual(("", "tarv-outbound: cannot read %s\n" % self.conf, 1),
                         (result.out, result.err, result.status))
        self.config()
        result = self.sweep()
        self.assertEqual(("", "tarv-outbound: %s names no node: nothing to do\n" % self.conf, 0),
                         (result.out, result.err, result.status))

    @unittest.skipUnless(ROOT, "needs root to run as another user")
    def test_only_the_mail_user_runs_it(self):
        other = pwd.getpwnam("nobody") if self.user.pw_name != "nobody" else pwd.getpwnam("root")
        if other.pw_name == "root":
            self.skipTest("needs a user other than nobody to be the mail user")
        self.config("node 2:201/3")
        result = self.sweep(user=other)
        self.assertEqual(("", "tarv-outbound: runs as %s, the mail user, not as %s\n"
                          % (self.user.pw_name, other.pw_name), 1),
                         (result.out, result.err, result.status))


class Runs(SweepCase):
    def test_the_log_names_every_list_by_its_real_path(self):
        # Each list its own block, in the order swept (a node's second list
        # after the others': two lists of one node never share a pass); two
        # points' lists of one name read apart. A drive of the configuration
        # is the lines'.
        self.write("files/n1.pkt", "<n1>")
        self.write("spool/outb/00C90003.CLO", "a\r\nb\r\n")
        self.write("spool/outb/00c90003.flo", "a\n^E:\\N1.PKT\n")
        self.write("spool/outb/00C90003.PNT/00000001.HLO", "a")
        self.write("spool/outb/00C90004.PNT/00000001.HLO", "a")
        self.config("node 2:201/3 2:201/3.1 2:201/4.1", "drive e %s" % self.path("files"))
        result = self.sweep()
        outb, log = self.outb, self.logfile
        gone = "tarv-outbound: %s/%s: %s: No such file or directory\n"
        self.assertEqual(gone % (outb, "00C90003.CLO", "a") + gone % (outb, "00C90003.CLO", "b") +
                         gone % (outb, "00C90003.PNT/00000001.HLO", "a") +
                         gone % (outb, "00C90004.PNT/00000001.HLO", "a") +
                         gone % (outb, "00c90003.flo", "a"), result.err)
        self.assertEqual("%s/00C90003.CLO: 2 lines stay (see %s)\n" % (outb, log) +
                         "%s/00C90003.PNT/00000001.HLO: 1 line stays (see %s)\n" % (outb, log) +
                         "%s/00C90004.PNT/00000001.HLO: 1 line stays (see %s)\n" % (outb, log) +
                         "%s/00c90003.flo: 1 line stays (see %s)\n" % (outb, log),
                         result.out)
        self.assertEqual(2, result.status)
        self.assertEqual([(outb + rel).encode() for rel in
                          ("/00C90003.CLO", "/00C90003.PNT/00000001.HLO",
                           "/00C90004.PNT/00000001.HLO", "/00c90003.flo")], self.blocks())
        # Under the name the line gives it.
        self.assertEqual(["N1.PKT"], os.listdir(self.hold))
        self.assertEqual(b"<n1>", self.read("hold/N1.PKT"))
        self.assertEqual(b"a\r\n", self.read("spool/outb/00c90003.flo"))
        # The log is made in its own name, as a tarv run would not: it makes
        # the names it is given in upper case.
        self.assertEqual(["tarv.log"], os.listdir(self.path("log")))

    def test_the_log_it_makes_is_readable_by_its_group_alone_whatever_the_umask(self):
        # It holds every line of every list; an existing log keeps its mode.
        self.write("spool/outb/00c90003.flo", "a\r\n")
        self.config("node 2:201/3")
        for umask in (0o000, 0o022, 0o077):
            with self.subTest(umask=oct(umask)):
                if os.path.exists(self.logfile):
                    os.remove(self.logfile)
                self.own()
                script = os.path.join(STAGE, SCRIPT)
                result = self.execute(self.as_user() + [
                    "sh", "-c", 'umask %03o && exec "$0" -c "$1"' % umask, script, self.conf])
                # The line is told once, with its reason, then never again.
                told = "tarv-outbound: %s/00c90003.flo: a: No such file or directory\n" % \
                    self.outb if umask == 0 else ""
                self.assertEqual((told, 2), (result.err, result.status))
                self.assertEqual(0o100640, os.stat(self.logfile).st_mode)
        os.chmod(self.logfile, 0o600)
        self.assertEqual(2, self.sweep().status)
        self.assertEqual(0o100600, os.stat(self.logfile).st_mode)

    def test_links_and_names_that_differ_only_in_case_are_left_alone(self):
        self.write("elsewhere/list.flo", "a\r\n")
        self.write("elsewhere/00000001.flo", "a\r\n")
        os.symlink(self.path("elsewhere/list.flo"), self.path("spool/outb/00c90003.flo"))
        self.write("spool/outb/00c90003.hlo", "a\r\n")
        self.write("spool/outb/00C90003.HLO", "a\r\n")
        self.write("spool/outb/00c90003.clo", "a\r\n")
        os.symlink(self.path("elsewhere"), self.path("spool/outb/00c90003.pnt"))
        os.rmdir(self.path("spool/outb.003"))
        os.symlink(self.path("elsewhere"), self.path("spool/outb.003"))
        self.mkdir("spool/outb/00c90003.dlo")
        os.mkfifo(self.path("spool/outb/00c90003.ilo"))
        self.config("node 2:201/3 2:201/3.1 3:633/1")
        result = self.sweep()
        outb = self.outb
        self.assertEqual(
            "tarv-outbound: %s/00C90003.HLO: another list differs from it only in case "
            "(%s/00C90003.HLO %s/00c90003.hlo), left alone\n" % (outb, outb, outb) +
            "tarv-outbound: %s/00c90003.dlo: not a regular file, left alone\n" % outb +
            "tarv-outbound: %s/00c90003.flo: a symbolic link, left alone\n" % outb +
            "tarv-outbound: %s/00c90003.hlo: another list differs from it only in case "
            "(%s/00C90003.HLO %s/00c90003.hlo), left alone\n" % (outb, outb, outb) +
            "tarv-outbound: %s/00c90003.ilo: not a regular file, left alone\n" % outb +
            "tarv-outbound: %s/00c90003.pnt: a symbolic link, left alone\n" % outb +
            "tarv-outbound: %s: a symbolic link, left alone\n" % self.path("spool/outb.003") +
            "tarv-outbound: %s/00c90003.clo: a: No such file or directory\n" % outb,
            result.err)
        self.assertEqual("%s/00c90003.clo: 1 line stays (see %s)\n" % (outb, self.logfile),
                         result.out)
        self.assertEqual(2, result.status)
        self.assertEqual([("%s/00c90003.clo" % outb).encode()], self.blocks())
        self.assertEqual(b"a\r\n", self.read("elsewhere/list.flo"))
        self.assertEqual(b"a\r\n", self.read("elsewhere/00000001.flo"))

    def test_a_second_sweep_leaves_the_running_one_alone(self):
        self.write("spool/outb/00c90003.flo", "a\r\n")
        self.config("node 2:201/3")
        self.own()
        with open(self.path("state/tarv-outbound.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            result = self.sweep()
        # Nothing to be done now: status 3, to be tried again later.
        self.assertEqual(("", "tarv-outbound: another sweep is running in %s\n" % self.state, 3),
                         (result.out, result.err, result.status))
        self.assertEqual([], self.blocks())

    def test_a_stop_ends_the_sweep_and_the_next_goes_on_from_there(self):
        # The sweep waits a moment for a list another run holds; stopped
        # then, it leaves every list as it was (status 3), and the next sweep
        # works them all.
        for name in ("a", "b"):
            self.write("files/%s.pkt" % name, name)
        self.write("spool/outb/00c90003.flo", "^%s\n" % self.path("files/a.pkt"))
        self.write("spool/outb/00c90004.flo", "^%s\n" % self.path("files/b.pkt"))
        self.config("node 2:201/3 2:201/4")
        self.own()
        command = self.as_user() + [os.path.join(STAGE, SCRIPT), "-c", self.conf]
        with open(self.path("spool/outb/00c90004.flo"), "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            proc = subprocess.Popen(command, cwd=self.root, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, start_new_session=True)
            try:
                wait_for(self, lambda: len(self.blocks()) == 1, "the first list's block")
                # As systemd stops a service: every process of it.
                os.killpg(proc.pid, signal.SIGTERM)
                out, err = proc.communicate(timeout=WAIT_SECONDS)
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
        self.assertEqual((b"", b"tarv-outbound: stopped; the next sweep goes on from here\n", 3),
                         (out, err, proc.returncode))
        self.assertEqual([], os.listdir(self.hold))
        self.assertEqual(["a.pkt", "b.pkt"], sorted(os.listdir(self.path("files"))))
        self.assertEqual(("", "", 0), self.outcome(self.sweep()))
        self.assertEqual(["a.pkt", "b.pkt"], sorted(os.listdir(self.hold)))
        self.assertEqual([], os.listdir(self.path("files")))

    def test_a_sweep_moves_the_files_and_reports_what_stays(self):
        nodes = self.make_outbound()
        self.config(*nodes)
        self.assertSwept(self.sweep())
        # Again: the list with the line that stays is worked, and its line,
        # told before, is not told again; a line that stays anew is, with
        # every reason of the list's.
        result = self.sweep()
        self.assertEqual(("", "", 2), self.outcome(result))
        self.assertEqual(5, self.read("log/tarv.log").count(b" Tarv Begin "))
        with open(self.path("spool/outb/00C90003.CLO"), "ab") as f:
            f.write(b"%s/lost.zip\r\n" % self.path("files").encode())
        gone = "tarv-outbound: %s/00C90003.CLO: %s/%%s: No such file or directory\n" % (
            self.outb, self.path("files"))
        self.assertEqual(("%s/00C90003.CLO: 2 lines stay (see %s)\n" % (self.outb, self.logfile),
                          gone % "gone.zip" + gone % "lost.zip", 2), self.outcome(self.sweep()))
        self.assertEqual(("", "", 2), self.outcome(self.sweep()))
        # A list whose text after its Ctrl-Z is all that is left holds no
        # line: nothing is told of it, and nothing is left to do.
        self.write("spool/outb/00C90003.CLO", b"\x1a%s/after.eof\r\n" % self.path("files").encode())
        self.assertEqual(("", "", 0), self.outcome(self.sweep()))
        self.assertEqual(("", "", 0), self.outcome(self.sweep()))

    def test_a_node_in_a_session_is_left_for_the_next_sweep(self):
        # The mailer's flag, as binkd writes it, of a live process: busy,
        # nothing to be done now (status 3).
        self.write("files/a.pkt", b"a")
        self.write("spool/outb/00c90003.flo", "^%s\n" % self.path("files/a.pkt"))
        self.write("spool/outb/00c90003.bsy", "%d\n" % os.getpid())
        self.config("node 2:201/3")
        result = self.sweep()
        self.assertEqual(("%s/00c90003.flo: the node is busy, left to the next sweep\n"
                          % self.outb, "", 3), self.outcome(result))
        self.assertIn(b" Tarv Outbound busy: %s/00c90003.bsy\r\n" % self.outb.encode(),
                      self.read("log/tarv.log"))
        os.remove(self.path("spool/outb/00c90003.bsy"))
        result = self.sweep()
        self.assertEqual(("", "", 0), (result.out, result.err, result.status))
        self.assertEqual(["a.pkt"], os.listdir(self.hold))

    def test_a_dead_runs_flag_goes_whether_or_not_its_node_has_a_list(self):
        # A killed run's flag, of this host and a process that is gone; the
        # node's list is gone too, and so a tosser would write none while
        # the flag stands. Another program's flag, and a live run's, stay.
        dead = subprocess.run(["sh", "-c", "echo $$"], stdout=subprocess.PIPE).stdout.decode()
        host = socket.gethostname()
        self.write("spool/outb/00c90003.bsy", "%s tarv %s\n" % (dead.strip(), host))
        self.write("spool/outb/00C90003.PNT/00000001.bsy", "%s tarv %s\n" % (dead.strip(), host))
        self.write("spool/outb/00c90004.bsy", "%s\n" % dead.strip())
        self.write("spool/outb/00c90005.bsy", "%d tarv %s\n" % (os.getpid(), host))
        self.write("spool/outb/00c90001.bsy", "%s tarv %s\n" % (dead.strip(), host))
        self.config("node 2:201/3 2:201/3.1 2:201/4 2:201/5")
        self.assertEqual(("", "", 0), self.outcome(self.sweep()))
        self.assertEqual(["00C90003.PNT", "00c90001.bsy", "00c90004.bsy", "00c90005.bsy"],
                         sorted(os.listdir(self.outb)))
        self.assertEqual([], os.listdir(self.path("spool/outb/00C90003.PNT")))

    def test_a_list_it_cannot_read_is_told_with_its_owner_and_mode(self):
        self.write("spool/outb/00c90003.flo", "line\r\n")
        self.config("node 2:201/3")
        self.own()
        os.chmod(self.path("spool/outb/00c90003.flo"), 0o200)
        result = self.sweep()
        self.assertEqual(("", "tarv-outbound: %s/00c90003.flo: cannot be read (owner %s, mode "
                          "0200), left alone\n" % (self.outb, self.user.pw_name), 2),
                         self.outcome(result))
        self.assertIn(b" Tarv Couldn't open input file: %s/00c90003.flo\r\n" % self.outb.encode(),
                      self.read("log/tarv.log"))

    @unittest.skipUnless(ROOT, "needs root to be started as root")
    def test_started_as_root_it_runs_as_the_mail_user(self):
        nodes = self.make_outbound()
        self.config(*nodes)
        result = self.sweep("-n", as_root=True)
        self.assertEqual(("", 0), (result.err, result.status))
        self.assertEqual(4, len(result.out.splitlines()))
        self.assertSwept(self.sweep(as_root=True))
        for rel in ["log/tarv.log"] + ["hold/" + n for n in os.listdir(self.hold)]:
            self.assertEqual(self.user.pw_uid, os.stat(self.path(rel)).st_uid, rel)


class PackagedCase(SweepCase):
    """The installed files, used as systemd, cron and logrotate use them, in
    a copy of the package below sys/ that stands for /."""

    def setUp(self):
        super().setUp()
        self.sys = self.path("sys")
        shutil.copytree(STAGE, self.sys, symlinks=True)

    def sys_path(self, path):
        return os.path.join(self.sys, path.lstrip("/"))

    def packaged(self, command):
        """The command with every path the package installs taken from sys/."""
        return re.sub(r"(?<![\w/])(/[\w./-]+)",
                      lambda m: self.sys_path(m.group(1))
                      if os.path.lexists(self.sys_path(m.group(1))) else m.group(1), command)

    def edit_config(self, *nodes, state="/var/lib/tarv", log="/var/log/tarv/tarv.log"):
        """The packaged configuration, edited as an administrator would: the
        outbound and hold directory set, and the nodes added. The state
        directory and the log are the packaged ones, below sys/."""
        path = self.sys_path(CONF)
        with open(path) as f:
            text = f.read()
        for setting, value in (("outbound /var/spool/ftn/outb", "outbound " + self.outb),
                               ("hold /srv/ftn/hold", "hold " + self.hold)):
            self.assertIn("\n%s\n" % setting, text)
            text = text.replace("\n%s\n" % setting, "\n%s\n" % value)
        self.assertIn("\nzone 2\n", text)
        self.logfile = self.sys_path(log)
        text += "".join(l + "\n" for l in nodes)
        text += "state %s\nlog %s\n" % (self.sys_path(state), self.logfile)
        if self.user.pw_name != "ftn":
            text += "user %s\n" % self.user.pw_name
        with open(path, "w") as f:
            f.write(text)

    def make_dirs(self, *dirs):
        """Directories as install -d -o <user> -g <user> makes them."""
        for d in dirs:
            os.makedirs(self.sys_path(d), exist_ok=True)
            os.chmod(self.sys_path(d), 0o755)
            if ROOT:
                os.chown(self.sys_path(d), self.user.pw_uid, self.user.pw_gid)

    def needs_unit_user(self, name):
        if not ROOT:
            self.skipTest("needs root to run as the unit's user")
        try:
            user = pwd.getpwnam(name)
        except KeyError:
            self.skipTest("no user %s here (Debian's binkd makes it)" % name)
        self.user = user
        return user

    def own_outbound(self):
        """The outbound and the hold directory are the mail user's; sys/ is
        root's, as an installed package is."""
        if ROOT:
            for top in (self.path("spool"), self.path("files"), self.hold):
                for d, dirs, names in os.walk(top):
                    os.lchown(d, self.user.pw_uid, self.user.pw_gid)
                    for name in names:
                        os.lchown(os.path.join(d, name), self.user.pw_uid, self.user.pw_gid)

    def sweep_packaged(self):
        return self.execute(self.as_user() + [self.sys_path(SCRIPT), "-c", self.sys_path(CONF)],
                            env={"PATH": "/usr/bin:/bin"})



class Packaged(PackagedCase):
    def test_the_package_holds_the_sweep_its_units_its_cron_line_and_its_rotation(self):
        modes = {SCRIPT: 0o755, CONF: 0o644, SERVICE: 0o644, TIMER: 0o644, PATH_FILE: 0o644,
                 CRON: 0o644, LOGROTATE: 0o644, "usr/share/man/man8/tarv-outbound.8.gz": 0o644}
        for rel, mode in modes.items():
            st = os.lstat(os.path.join(self.sys, rel))
            self.assertEqual(mode, st.st_mode & 0o7777, rel)
        # The sweep is a program of its own, which reads the packaged
        # configuration unless told another.
        with open(os.path.join(self.sys, SCRIPT), "rb") as f:
            self.assertEqual(b"\x7fELF", f.read(4))
        with open(os.path.join(self.sys, SCRIPT), "rb") as f:
            self.assertIn(b"/etc/tarv/outbound.conf\0", f.read())
        service = unit_settings(self.sys_path(SERVICE))
        self.assertEqual(["/usr/sbin/tarv-outbound -c /etc/tarv/outbound.conf"],
                         service[("Service", "ExecStart")])
        timer = unit_settings(self.sys_path(TIMER))
        self.assertEqual(["*:0/5"], timer[("Timer", "OnCalendar")])
        self.assertEqual(["timers.target"], timer[("Install", "WantedBy")])
        # The path unit watches Debian's binkd's outbound, that of the
        # packaged configuration, and starts the service of its own name.
        path = unit_settings(self.sys_path(PATH_FILE))
        self.assertEqual(["/var/spool/ftn/outb"], path[("Path", "PathChanged")])
        with open(self.sys_path(CONF)) as f:
            self.assertIn("\noutbound /var/spool/ftn/outb\n", f.read())
        self.assertNotIn(("Path", "Unit"), path)
        self.assertEqual(["paths.target"], path[("Install", "WantedBy")])
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        # systemd-analyze verify loads the units from a root of their own,
        # which needs the system's targets, and the system's commands the
        # service runs besides the sweep.
        for name in os.listdir("/lib/systemd/system"):
            if name.endswith(".target"):
                target = self.sys_path("lib/systemd/system/" + name)
                if not os.path.lexists(target):
                    shutil.copy("/lib/systemd/system/" + name, target)
        for key in ("ExecStartPre", "ExecStart"):
            for command in service.get(("Service", key), []):
                program = shlex.split(command)[0]
                if not os.path.lexists(self.sys_path(program)):
                    os.makedirs(os.path.dirname(self.sys_path(program)), exist_ok=True)
                    shutil.copy(program, self.sys_path(program))
        verify = self.execute(["systemd-analyze", "verify", "--man=no", "--root=" + self.sys,
                           UNIT, "tarv-outbound.timer", PATH_UNIT])
        self.assertEqual(("", "", 0), (verify.out, verify.err, verify.status))

    def test_the_service_is_confined_to_what_the_sweep_needs(self):
        service = unit_settings(self.sys_path(SERVICE))
        # Status 3 is "try again later", no failure.
        self.assertEqual(["3"], service[("Service", "SuccessExitStatus")])
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        analysed = self.execute(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                                 self.sys_path(SERVICE)])
        found = re.search(r"Overall exposure level for tarv-outbound\.service: ([0-9.]+) ",
                          analysed.out)
        self.assertIsNotNone(found, analysed.out + analysed.err)
        # "SAFE" in systemd's own terms; that the sweep works so confined is
        # UnderSystemd's to show.
        self.assertLessEqual(float(found.group(1)), 1.0, analysed.out)

    def test_the_drop_ins_for_other_directories_are_documented(self):
        for doc in ("README.md", "doc/tarv-outbound.8"):
            with open(os.path.join(HERE, "..", "..", doc)) as f:
                text = f.read()
            if doc.endswith(".8"):
                text = text.replace("\\-", "-")
            for drop_in in (SERVICE_DROP_IN, PATH_DROP_IN):
                self.assertTrue("\n" + drop_in in text, "%s does not show:\n%s" % (doc, drop_in))

    def test_the_service_runs_the_sweep_as_systemd_would(self):
        unit = unit_settings(self.sys_path(SERVICE))
        service = lambda key: unit[("Service", key)][-1]
        self.assertEqual("oneshot", service("Type"))
        user = self.needs_unit_user(service("User"))
        self.assertEqual(user.pw_name, service("Group"))
        # The timer starts the service of its own name.
        self.assertNotIn(("Timer", "Unit"), unit_settings(self.sys_path(TIMER)))
        nodes = self.make_outbound()
        self.own_outbound()
        self.edit_config(*nodes, state="/var/lib/" + service("StateDirectory"),
                         log="/var/log/%s/tarv.log" % service("LogsDirectory"))
        # systemd makes the state and the logs directory, the user's, and
        # enters the working directory.
        state = "/var/lib/" + service("StateDirectory")
        logs = "/var/log/" + service("LogsDirectory")
        self.make_dirs(state, logs)
        command = service("ExecStart")
        self.assertNotIn("%", command)
        self.assertNotRegex(command, r"^[-@+!:]")
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", "LANG": "C.UTF-8",
               "HOME": user.pw_dir, "LOGNAME": user.pw_name, "USER": user.pw_name,
               "SHELL": user.pw_shell, "STATE_DIRECTORY": self.sys_path(state),
               "LOGS_DIRECTORY": self.sys_path(logs)}
        for setting in unit.get(("Service", "Environment"), []):
            env.update(dict(pair.split("=", 1) for pair in shlex.split(setting)))
        argv = [self.packaged(arg) for arg in shlex.split(command)]
        result = self.execute(["setpriv", "--reuid=" + user.pw_name, "--regid=" + service("Group"),
                           "--init-groups", "nice", "-n", service("Nice"), "--"] + argv,
                          cwd=self.sys_path(service("WorkingDirectory")), env=env)
        self.assertSwept(result)
        self.assertEqual(user.pw_uid, os.stat(self.logfile).st_uid)

    def test_the_cron_line_runs_the_sweep_as_cron_would(self):
        crontab = self.sys_path(CRON)
        with open(crontab) as f:
            self.assertEqual([], [l for l in f.read().splitlines() if l and l[0] != "#"],
                             "the line is off until switched on")
        # Switched on as the manual and the README say.
        switch_on = r"sed -i 's|^#\*/5|*/5|' /etc/cron.d/tarv"
        for doc in ("README.md", "doc/tarv-outbound.8"):
            with open(os.path.join(HERE, "..", "..", doc)) as f:
                text = f.read()
            if doc.endswith(".8"):
                text = text.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")
            self.assertIn(switch_on, text, doc)
        subprocess.run(["sed", "-i", r"s|^#\*/5|*/5|", crontab], check=True)
        with open(crontab) as f:
            entries = [l for l in f.read().splitlines() if l.strip() and l[0] != "#"]
        self.assertEqual(1, len(entries))
        fields = entries[0].split(None, 6)
        self.assertEqual(["*/5", "*", "*", "*", "*"], fields[:5])
        user = self.needs_unit_user(fields[5])
        nodes = self.make_outbound()
        self.own_outbound()
        self.edit_config(*nodes)
        self.make_dirs("/var/lib/tarv", "/var/log/tarv")
        # cron runs the command with /bin/sh in the user's home directory,
        # with a few settings of its own.
        env = {"SHELL": "/bin/sh", "PATH": "/usr/bin:/bin", "HOME": user.pw_dir,
               "LOGNAME": user.pw_name}
        home = user.pw_dir if os.path.isdir(user.pw_dir) else "/"
        result = self.execute(self.as_user() + ["/bin/sh", "-c", self.packaged(fields[6])],
                          cwd=home, env=env)
        self.assertSwept(result)

    @unittest.skipUnless(shutil.which("logrotate"), "logrotate is not installed")
    @unittest.skipUnless(ROOT, "logrotate runs as root")
    def test_logrotate_rotates_the_log_in_a_directory_its_group_may_write(self):
        with open(self.sys_path(LOGROTATE)) as f:
            rules = f.read()
        self.assertIn("\n/var/log/tarv/tarv.log {\n", rules)
        su = re.search(r"\n\tsu (\S+) (\S+)\n", rules)
        self.assertIsNotNone(su, "no su line")
        user = self.needs_unit_user(su.group(1))
        nodes = self.make_outbound()
        self.own_outbound()
        self.edit_config(*nodes)
        self.make_dirs("/var/lib/tarv", "/var/log/tarv")
        # As README has it: the log's directory 2770 ftn:ftn.
        logs = self.sys_path("/var/log/tarv")
        os.chmod(logs, 0o2770)
        self.write("logrotate.conf", rules.replace("/var/log/tarv/tarv.log", self.logfile))
        rotate = ["logrotate", "-f", "-s", self.path("logrotate.state"),
                  self.path("logrotate.conf")]
        first = self.sweep_packaged()
        self.assertSwept(first)
        before = self.read_host(self.logfile)
        # Without its su line, logrotate leaves a log in such a directory alone.
        self.write("logrotate-no-su.conf",
                   self.read("logrotate.conf").decode().replace(su.group(0), "\n"))
        refused = self.execute(["logrotate", "-f", "-s", self.path("logrotate-no-su.state"),
                                self.path("logrotate-no-su.conf")])
        self.assertEqual(1, refused.status)
        self.assertIn("parent directory has insecure permissions", refused.err)
        self.assertEqual(["tarv.log"], os.listdir(logs))
        # With it, the log goes and a new one is made as the sweep makes it.
        self.assertEqual(("", "", 0), self.outcome(self.execute(rotate)))
        self.assertEqual(["tarv.log", "tarv.log.1"], sorted(os.listdir(logs)))
        self.assertEqual(before, self.read_host(logs + "/tarv.log.1"))
        for name in ("tarv.log", "tarv.log.1"):
            st = os.stat(os.path.join(logs, name))
            self.assertEqual((0o100640, user.pw_uid, user.pw_gid),
                             (st.st_mode, st.st_uid, st.st_gid), name)
        self.assertEqual(b"", self.read_host(self.logfile))
        second = self.sweep_packaged()
        self.assertEqual(("", "", 2), self.outcome(second))
        again = self.read_host(self.logfile)
        self.assertTrue(again.startswith(b"\r\n\r\n_ "), again[:40])
        self.assertEqual(1, again.count(b" Tarv Begin "))
        self.assertEqual(("", "", 0), self.outcome(self.execute(rotate)))
        self.assertEqual(["tarv.log", "tarv.log.1", "tarv.log.2.gz"], sorted(os.listdir(logs)))
        with gzip.open(logs + "/tarv.log.2.gz") as f:
            self.assertEqual(before, f.read())
        self.assertEqual(again, self.read_host(logs + "/tarv.log.1"))
        self.assertEqual(0o42770, os.stat(logs).st_mode)


def own_cgroup2():
    """This process's own directory in the cgroup2 hierarchy, or None."""
    try:
        with open("/proc/self/mounts") as f:
            tops = [line.split()[1] for line in f if line.split()[2:3] == ["cgroup2"]]
        with open("/proc/self/cgroup") as f:
            own = [line[3:].strip() for line in f if line.startswith("0::")]
    except OSError:
        return None
    if not tops or not own:
        return None
    return tops[0] + own[0].rstrip("/")


def remove_cgroup(top):
    """A cgroup and every one below it, once their processes are gone."""
    deadline = time.monotonic() + WAIT_SECONDS
    while os.path.isdir(top):
        for d, _, _ in sorted(os.walk(top), key=lambda w: -w[0].count("/")):
            try:
                os.rmdir(d)
            except OSError:
                pass
        if time.monotonic() > deadline:
            raise AssertionError("cgroup %s is still busy" % top)
        time.sleep(0.05)


class SystemdCase(PackagedCase):
    """The packaged units run by a systemd of their own: a system manager
    booted as the first process of new process, mount, cgroup, network, IPC
    and host name namespaces, below a cgroup of the test's own. In its mount
    namespace the package lies over /usr and /etc, and the scratch
    directories are the packaged configuration's: the outbound
    /var/spool/ftn/outb (spool/outb), zone 3's beside it (spool/outb.003),
    the hold /srv/ftn/hold (hold), the state /var/lib/tarv (state), the log's
    directory /var/log/tarv (log) and a file area /srv/ftn/files (files).
    Only the package's units and a few empty targets exist for it; the
    service's output goes to ns/sweep.out, there being no journal.
    ns/units stands for /etc/systemd/system, where drop-ins go."""

    MOUNTS = [("spool/outb", "/var/spool/ftn/outb"), ("spool/outb.003", "/var/spool/ftn/outb.003"),
              ("hold", "/srv/ftn/hold"), ("files", "/srv/ftn/files"),
              ("state", "/var/lib/tarv"), ("log", "/var/log/tarv")]

    def setUp(self):
        super().setUp()
        if not ROOT:
            self.skipTest("needs root to boot a systemd of its own")
        for tool in (SYSTEMD, shutil.which("unshare"), shutil.which("nsenter")):
            if not tool or not os.access(tool, os.X_OK):
                self.skipTest("needs systemd, unshare and nsenter")
        with open("/proc/filesystems") as f:
            if "\toverlay\n" not in f.read():
                self.skipTest("needs the overlay file system")
        if not os.path.isdir("/srv"):
            self.skipTest("needs /srv to mount on")
        self.cgroup_parent = own_cgroup2()
        if self.cgroup_parent is None:
            self.skipTest("needs a cgroup2 hierarchy")
        unit = unit_settings(self.sys_path(SERVICE))
        self.needs_unit_user(unit[("Service", "User")][-1])
        self.logfile = self.path("log/tarv.log")
        self.pid1 = None

    def configure(self, *nodes):
        """The packaged configuration with the nodes added, as an
        administrator adds them; every other setting is the package's."""
        with open(self.sys_path(CONF), "a") as f:
            f.write("".join(line + "\n" for line in nodes))

    def boot(self):
        self.own()
        ns = self.path("ns")
        for rel in ("units", "empty", "var-up", "var-work"):
            os.makedirs(os.path.join(ns, rel))
        for name in ("tarv-test", "sysinit", "basic", "paths", "timers", "sockets", "shutdown"):
            with open(os.path.join(ns, "units", name + ".target"), "w") as f:
                f.write("[Unit]\nDefaultDependencies=no\n")
        self.sweep_out = os.path.join(ns, "sweep.out")
        test_settings = ("[Service]\nStandardOutput=append:%s\nStandardError=append:%s\n"
                         % (self.sweep_out, self.sweep_out))
        with open(self.sys_path("usr/bin/tarv"), "rb") as f:
            if b"__asan_init" in f.read():
                # A sanitizer build's leak check at the exit traces the
                # process, which the service's system call filter refuses;
                # the other suites look for leaks.
                test_settings += "Environment=ASAN_OPTIONS=detect_leaks=0\n"
        self.drop_in(UNIT, "10-test", test_settings)
        console = os.path.join(ns, "console")
        open(console, "w").close()
        q = shlex.quote
        mounts = ["mount -t cgroup2 cgroup2 /sys/fs/cgroup",
                  "mount -t tmpfs -o mode=755 tmpfs /run",
                  "mount -t overlay -o lowerdir=%s:/usr overlay /usr" % q(self.sys_path("usr")),
                  "mount -t overlay -o lowerdir=%s:/etc overlay /etc" % q(self.sys_path("etc")),
                  "mount -t overlay -o lowerdir=/var,upperdir=%s,workdir=%s overlay /var"
                  % (q(ns + "/var-up"), q(ns + "/var-work")),
                  "mount -t tmpfs -o mode=755 tmpfs /srv",
                  "mount --bind %s /dev/console" % q(console)]
        for rel, where in self.MOUNTS:
            mounts.append("mkdir -p %s && mount --bind %s %s" % (where, q(self.path(rel)), where))
        inner = " && ".join(mounts) + (
            " && exec env -i container=tarv-test PATH=/usr/sbin:/usr/bin:/sbin:/bin"
            " SYSTEMD_UNIT_PATH=%s:%s SYSTEMD_GENERATOR_PATH=%s"
            " SYSTEMD_ENVIRONMENT_GENERATOR_PATH=%s %s --unit=tarv-test.target"
            " --log-target=console --log-level=info"
            % (q(ns + "/units"), q(self.sys_path("lib/systemd/system")), q(ns + "/empty"),
               q(ns + "/empty"), SYSTEMD))
        self.cgroup = "%s/tarv-test-%d-%d" % (self.cgroup_parent, os.getpid(), id(self))
        try:
            os.mkdir(self.cgroup)
        except OSError as e:
            self.skipTest("cannot make a cgroup: %s" % e)
        self.addCleanup(remove_cgroup, self.cgroup)
        outer = ('echo $$ >%s/cgroup.procs && exec unshare --cgroup --mount --pid --uts --ipc'
                 ' --net --fork --kill-child --propagation private --mount-proc sh -c %s'
                 % (q(self.cgroup), q(inner)))
        libc = ctypes.CDLL(None, use_errno=True)
        # A test killed half way takes its systemd with it.
        die_with_parent = lambda: libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        with open(os.path.join(ns, "boot.out"), "w") as out:
            self.unshare = subprocess.Popen(["sh", "-c", outer], stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.STDOUT,
                                            preexec_fn=die_with_parent)
        self.addCleanup(self.halt)

        def first_process():
            try:
                with open("/proc/%d/task/%d/children" % ((self.unshare.pid,) * 2)) as f:
                    children = f.read().split()
            except OSError:
                children = []
            if children:
                self.pid1 = int(children[0])
            return self.pid1 is not None or self.unshare.poll() is not None
        wait_for(self, first_process, "systemd to start")
        self.assertIsNotNone(self.pid1, self.read("ns/boot.out"))
        try:
            wait_for(self, lambda: self.systemctl("is-system-running", check=False).out.strip()
                     in ("running", "degraded"), "systemd to be up")
        except AssertionError:
            self.fail("systemd is not up:\n%s%s" % (self.read("ns/boot.out").decode(),
                                                   self.read("ns/console").decode()))

    def halt(self):
        if self.pid1 is not None:
            try:
                os.kill(self.pid1, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.unshare.wait(timeout=WAIT_SECONDS)

    def systemctl(self, *args, check=True):
        result = self.execute(["nsenter", "-t", str(self.pid1), "-m", "-p", "--",
                               "systemctl", "--no-pager"] + list(args))
        if check:
            self.assertEqual(0, result.status, "systemctl %s: %s%s" % (
                " ".join(args), result.out, result.err))
        return result

    def show(self, unit, *properties):
        out = self.systemctl("show", unit, *["-p" + p for p in properties]).out
        return dict(line.split("=", 1) for line in out.splitlines())

    def drop_in(self, unit, name, text):
        """A drop-in, as systemctl edit makes one, then read by systemd."""
        path = self.path("ns/units/%s.d/%s.conf" % (unit, name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if self.pid1 is not None:
            self.systemctl("daemon-reload")

    def mailer_writes(self, rel, data):
        """A file written in place by the mailer or the tosser, as theirs."""
        with open(self.path(rel), "ab") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.chown(self.path(rel), self.user.pw_uid, self.user.pw_gid)

    def runs(self):
        """How many runs of tarv the log holds, and how many of them ended."""
        if not os.path.exists(self.logfile):
            return 0, 0
        log = self.read_host(self.logfile)
        return log.count(b" Tarv Begin "), log.count(b" Tarv End")

    def sweeps_end(self, runs=None):
        """Waits for the runs-th run of tarv to end, and its sweep with it;
        without runs, for whatever sweep is under way to end."""
        def ended():
            begun, done = self.runs()
            return begun == done and (runs is None or done == runs) and \
                self.show(UNIT, "ActiveState")["ActiveState"] in ("inactive", "failed")
        wait_for(self, ended, "run %s of tarv" % runs)

    def swept_output(self):
        if not os.path.exists(self.sweep_out):
            return ""
        with open(self.sweep_out) as f:
            return f.read()

    def assertWatching(self):
        self.assertEqual({"ActiveState": "active", "SubState": "waiting", "Result": "success"},
                         self.show(PATH_UNIT, "ActiveState", "SubState", "Result"))


class UnderSystemd(SystemdCase):
    def test_a_list_written_starts_one_sweep_and_the_sweeps_own_changes_none(self):
        self.configure("node 2:201/3")
        self.write("spool/outb/00c90003.mo0", "<bundle>" * 64)
        self.write("files/nodelist.a51", "<nodelist>" * 64)
        self.boot()
        self.systemctl("start", PATH_UNIT)
        self.assertWatching()
        # As crashmail writes a list: in place, closed after the write.
        self.mailer_writes("spool/outb/00c90003.flo",
                           "^/var/spool/ftn/outb/00c90003.mo0\n/srv/ftn/files/nodelist.a51\n"
                           "/srv/ftn/files/gone.zip\n")
        self.sweeps_end(1)
        # The sweep made and removed its busy flag in the outbound and
        # replaced the list there: none of that starts another sweep.
        time.sleep(8)
        self.assertEqual((1, 1), self.runs())
        self.assertWatching()
        # A line that stays needs the operator: the service failed (status 2).
        self.assertEqual({"Result": "exit-code", "ExecMainStatus": "2"},
                         self.show(UNIT, "Result", "ExecMainStatus"))
        self.assertEqual("/var/spool/ftn/outb/00c90003.flo: 1 line stays "
                         "(see /var/log/tarv/tarv.log)\n"
                         "tarv-outbound: /var/spool/ftn/outb/00c90003.flo: "
                         "/srv/ftn/files/gone.zip: No such file or directory\n",
                         self.swept_output())
        # The line that stays, in the form tarv writes its lines.
        self.assertEqual(b"/srv/ftn/files/gone.zip\r\n", self.read("spool/outb/00c90003.flo"))
        self.assertEqual(["00c90003.flo"], os.listdir(self.outb))
        self.assertEqual(b"<bundle>" * 64, self.read("hold/00c90003.mo0"))
        self.assertEqual(b"<nodelist>" * 64, self.read("hold/nodelist.a51"))
        self.assertEqual(b"<nodelist>" * 64, self.read("files/nodelist.a51"))
        # systemd's directories and the sweep's new files, as the unit and
        # its umask make them.
        modes = {"state": 0o40750, "log": 0o42770, "log/tarv.log": 0o100640,
                 "hold/nodelist.a51": 0o100640}
        for rel, mode in modes.items():
            st = os.stat(self.path(rel))
            self.assertEqual((oct(mode), self.user.pw_uid, self.user.pw_gid),
                             (oct(st.st_mode), st.st_uid, st.st_gid), rel)

    def test_a_busy_outbound_never_stops_the_path_unit(self):
        # A line that stays: every sweep runs tarv once, which counts them.
        self.configure("node 2:201/3")
        self.write("spool/outb/00c90003.flo", "/srv/ftn/files/gone.zip\n")
        self.boot()
        self.systemctl("start", PATH_UNIT)

        def busy_mailer(seconds):
            # Another node's sessions: its flag made and removed twice a second.
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                self.mailer_writes("spool/outb/00c90001.bsy", "%d\n" % os.getpid())
                time.sleep(0.25)
                os.remove(self.path("spool/outb/00c90001.bsy"))
                time.sleep(0.25)
                if self.show(PATH_UNIT, "ActiveState")["ActiveState"] != "active":
                    break
        busy_mailer(12)
        # The last change may start one more sweep, after its wait.
        time.sleep(5)
        self.sweeps_end()
        self.assertWatching()
        self.assertGreaterEqual(self.runs()[0], 3)
        # The same mailer, were the sweeps not spaced, would reach the
        # service's start limit and stop the path unit for good.
        self.drop_in(UNIT, "20-no-wait", "[Service]\nExecStartPre=\n")
        busy_mailer(12)
        self.assertEqual({"ActiveState": "failed", "Result": "unit-start-limit-hit"},
                         self.show(PATH_UNIT, "ActiveState", "Result"))

    def test_the_sweep_destroys_sources_only_where_the_unit_lets_it_write(self):
        self.configure("node 2:201/3")
        self.write("files/f.pkt", "<f>" * 100)
        self.write("files/t.txt", "<t>" * 100)
        self.write("spool/outb/00c90003.flo", "^/srv/ftn/files/f.pkt\n#/srv/ftn/files/t.txt\n")
        self.boot()
        # As the timer starts it; systemctl waits for a oneshot's end.
        self.systemctl("start", UNIT, check=False)
        # The system's reason: the file area is read-only to the unit.
        reason = "tarv-outbound: /var/spool/ftn/outb/00c90003.flo: /srv/ftn/files/%s: " \
            "Read-only file system\n"
        self.assertEqual("/var/spool/ftn/outb/00c90003.flo: 2 lines stay "
                         "(see /var/log/tarv/tarv.log)\n" + reason % "f.pkt" + reason % "t.txt",
                         self.swept_output())
        log = self.read_host(self.logfile)
        self.assertIn(b" Tarv Error deleting source file: /srv/ftn/files/f.pkt\r\n", log)
        self.assertIn(b" Tarv Error truncating source file: /srv/ftn/files/t.txt\r\n", log)
        self.assertEqual(b"<f>" * 100, self.read("files/f.pkt"))
        self.assertEqual(b"<t>" * 100, self.read("files/t.txt"))
        self.assertEqual(b"^/srv/ftn/files/f.pkt\r\n#/srv/ftn/files/t.txt\r\n",
                         self.read("spool/outb/00c90003.flo"))
        # The file area made writable as the manual shows.
        self.drop_in(UNIT, "override", SERVICE_DROP_IN)
        self.systemctl("start", UNIT)
        self.assertFalse(self.exists("spool/outb/00c90003.flo"))
        self.assertEqual(["t.txt"], os.listdir(self.path("files")))
        self.assertEqual(b"", self.read("files/t.txt"))
        self.assertEqual(b"<f>" * 100, self.read("hold/f.pkt"))
        self.assertEqual(b"<t>" * 100, self.read("hold/t.txt"))
        self.assertEqual(["f.pkt", "t.txt"], sorted(os.listdir(self.hold)))

    def test_another_zone_is_watched_and_swept_once_its_drop_ins_name_it(self):
        self.configure("node 3:633/267")
        self.write("spool/outb.003/0279010b.pkt", "<z3>" * 100)
        self.boot()
        self.systemctl("start", PATH_UNIT)
        list_text = "^/var/spool/ftn/outb.003/0279010b.pkt\n"
        self.mailer_writes("spool/outb.003/0279010b.flo", list_text)
        # Unwatched, and read-only to the sweep the timer starts: left whole.
        time.sleep(5)
        self.assertEqual((0, 0), self.runs())
        self.systemctl("start", UNIT, check=False)
        # The zone's directory is read-only to the unit: the system says so.
        self.assertEqual("tarv-outbound: /var/spool/ftn/outb.003/0279010b.flo: Read-only file "
                         "system, left alone\n", self.swept_output())
        self.assertIn(b" Tarv Couldn't open input file: /var/spool/ftn/outb.003/0279010b.flo\r\n",
                      self.read_host(self.logfile))
        self.assertEqual(list_text.encode(), self.read("spool/outb.003/0279010b.flo"))
        self.assertEqual(b"<z3>" * 100, self.read("spool/outb.003/0279010b.pkt"))
        self.assertEqual([], os.listdir(self.hold))
        self.drop_in(PATH_UNIT, "override", PATH_DROP_IN)
        self.drop_in(UNIT, "override", SERVICE_DROP_IN)
        self.systemctl("restart", PATH_UNIT)
        runs = self.runs()[0]
        # The tosser adds a line.
        self.write("files/more.tic", "<more>" * 10)
        self.mailer_writes("spool/outb.003/0279010b.flo", "/srv/ftn/files/more.tic\n")
        self.sweeps_end(runs + 1)
        self.assertFalse(self.exists("spool/outb.003/0279010b.flo"))
        self.assertEqual(["0279010b.pkt", "more.tic"], sorted(os.listdir(self.hold)))
        self.assertEqual(b"<z3>" * 100, self.read("hold/0279010b.pkt"))
        self.assertWatching()


@unittest.skipIf(BINKD is None, "binkd is not installed")
@unittest.skipIf(not (CRASHMAIL and ZIP and UNZIP), "crashmail (with zip and unzip) is not installed")
class Peers(PackagedCase):
    """This system is 2:201/330: crashmail tosses the mail of 2:201/2 for
    2:201/1, which binkd sends, and for 2:201/3, whose files the sweep takes;
    the lists of 2:201/3's point and of 3:633/267 come from a DOS tosser."""

    def setUp(self):
        super().setUp()
        for rel in ("cm/inb", "cm/tmp", "cm/pkt", "cm/bad", "inb", "peer/outb", "peer/inb"):
            self.mkdir(rel)
        self.write("cm/crashmail.prefs", "\n".join([
            'SYSOP "Sysop"',
            'LOGFILE "%s"' % self.path("cm/crashmail.log"),
            "LOGLEVEL 3",
            'DUPEFILE "%s" 200' % self.path("cm/dupes"),
            "DUPEMODE BAD",
            "DEFAULTZONE 2",
            'INBOUND "%s"' % self.path("cm/inb"),
            'OUTBOUND "%s"' % self.outb,
            'TEMPDIR "%s"' % self.path("cm/tmp"),
            'CREATEPKTDIR "%s"' % self.path("cm/pkt"),
            'PACKETDIR "%s"' % self.outb,
            'STATSFILE "%s"' % self.path("cm/stats"),
            'PACKER "ZIP" "%s -q -j %%a %%f" "%s -q -j %%a" "PK"' % (ZIP, UNZIP),
            "AKA 2:201/330",
            'DOMAIN "FidoNet"',
            'NODE 2:201/1 "ZIP" ""',
            'NODE 2:201/2 "ZIP" ""',
            'NODE 2:201/3 "ZIP" ""',
            'AREA "BAD" 2:201/330 MSG "%s"' % self.path("cm/bad"),
            'AREA "TEST" 2:201/330',
            "EXPORT 2:201/1 2:201/2 2:201/3",
            ""]))
        self.port_a, self.port_b = free_port(), free_port()
        self.write("a.cfg", self.binkd_config("2:201/330", self.outb, "inb", self.port_a,
                                              "2:201/1", self.port_b, "a.log"))
        self.write("peer.cfg", self.binkd_config("2:201/1", self.path("peer/outb"), "peer/inb",
                                                 self.port_b, "2:201/330", self.port_a,
                                                 "peer.log"))

    def binkd_config(self, address, outbound, inbound, port, link, link_port, log):
        return ("domain fidonet %s 2\naddress %s@fidonet\n"
                "sysname \"S\"\nsysop \"S\"\nlocation \"L\"\nnodeinfo 115200,TCP,BINKP\n"
                "log %s\nloglevel 4\niport %d\noport %d\n"
                "inbound %s\ninbound-nonsecure %s\n"
                "node %s@fidonet 127.0.0.1:%d secret\ncall-delay 60\nrescan-delay 1\n" %
                (outbound, address, self.path(log), port, link_port, self.path(inbound),
                 self.path(inbound), link, link_port))

    def peer_run(self, command, cwd=None):
        result = self.execute(self.as_user() + command, cwd=cwd)
        self.assertEqual(0, result.status, result.out + result.err)
        return result

    def messages(self, top):
        """serial -> how often its message is in the bundles and packets in top."""
        found = {}
        for name in sorted(os.listdir(self.path(top))):
            data = self.read(top + "/" + name)
            if data[:2] != b"PK":
                continue
            with zipfile.ZipFile(self.path(top + "/" + name)) as bundle:
                for member in bundle.namelist():
                    for serial, texts in messages_in(bundle.read(member)).items():
                        for text in texts:
                            self.assertIn(message_body(serial), text)
                        found[serial] = found.get(serial, 0) + len(texts)
        return found

    def test_the_timer_sweep_takes_its_nodes_files_and_binkd_sends_the_rest(self):
        unit = unit_settings(self.sys_path(SERVICE))
        user = self.needs_unit_user(unit[("Service", "User")][-1])
        nodes = self.make_outbound(tossed=False)
        self.write("cm/inb/00000001.pkt", packet(range(1, 6)))
        self.own()
        tossed = self.peer_run([CRASHMAIL, "SETTINGS", self.path("cm/crashmail.prefs"), "TOSS"],
                               cwd=self.path("cm"))
        self.assertEqual("", tossed.err)
        crash_lists = sorted(n for n in os.listdir(self.outb) if n.endswith(".flo"))
        self.assertEqual(["00c90001.flo", "00c90003.flo", "00c90003\\..\\00c90001.flo"],
                         crash_lists)
        sent_list = self.read("spool/outb/00c90001.flo")
        bundles = [l[1:].decode() for l in self.read("spool/outb/00c90003.flo").splitlines()]
        self.assertTrue(bundles and all(l.startswith(self.outb + "/") for l in bundles),
                        bundles)

        self.edit_config(*nodes, state="/var/lib/tarv", log="/var/log/tarv/tarv.log")
        self.make_dirs("/var/lib/tarv", "/var/log/tarv")
        argv = [self.packaged(a) for a in shlex.split(unit[("Service", "ExecStart")][-1])]
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", "HOME": user.pw_dir,
               "LOGNAME": user.pw_name, "USER": user.pw_name, "SHELL": user.pw_shell}
        result = self.execute(self.as_user() + argv, env=env, cwd=self.sys_path("/var/lib/tarv"))
        self.assertEqual(("%s/00C90003.CLO: 1 line stays (see %s)\n" % (self.outb, self.logfile),
                          "tarv-outbound: %s/00C90003.CLO: %s/gone.zip: No such file or "
                          "directory\n" % (self.outb, self.path("files")), 2),
                         (result.out, result.err, result.status))
        # 2:201/3's bundles are in the hold directory, its lists gone.
        for bundle in bundles:
            self.assertFalse(os.path.exists(bundle), bundle)
        self.assertEqual({s: 1 for s in range(1, 6)}, self.messages("hold"))
        self.assertFalse(self.exists("spool/outb/00c90003.flo"))
        for rel, text in self.others.items():
            self.assertEqual(text.encode(), self.read(rel), rel)
        self.assertEqual(sent_list, self.read("spool/outb/00c90001.flo"))

        # binkd sends 2:201/1 all the mail crashmail packed for it.
        peer = subprocess.Popen(self.as_user() + [BINKD, "-s", "-q", self.path("peer.cfg")],
                                cwd=self.root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        self.addCleanup(self.kill, peer)

        def listening():
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                return s.connect_ex(("127.0.0.1", self.port_b)) == 0
        wait_for(self, listening, "binkd 2:201/1 to listen")
        self.peer_run([BINKD, "-p", "-q", self.path("a.cfg")])
        self.assertEqual({s: 1 for s in range(1, 6)}, self.messages("peer/inb"))
        self.assertFalse(self.exists("spool/outb/00c90001.flo"), "binkd sent the list")
        # Nothing of 2:201/3's went to 2:201/1, and binkd touched no other list.
        for rel, text in self.others.items():
            self.assertEqual(text.encode(), self.read(rel), rel)

    def kill(self, proc):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=WAIT_SECONDS)
