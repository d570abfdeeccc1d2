"""The documents hold to the program: README stays short, with the sweep's
setup near its top; every relative link of README, NEWS and doc/*.md leads
to a file of the repository, and every #anchor to a heading of it; and the
setup commands of README work as written, run in a throwaway root, never on
the host, with the package the build makes installed there.
"""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

import harness
from harness import HERE, ROOT, STAMP, WINDOWS, log_block, sanitized

REPO = os.path.realpath(os.path.join(HERE, "..", ".."))
README = os.path.join(REPO, "README.md")
SETUP_HEADING = "## Setting up the sweep"
README_MAX_LINES = 300
SETUP_WITHIN = 80

FENCE = re.compile(r"^(```+|~~~+)(.*)$")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
# An inline link or image, [text](target) or [text](target "title"); code
# spans are taken out of the line before it is looked at.
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+).*?\1")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def prose_lines(text):
    """(line number, line) of every line outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        found = FENCE.match(line.strip())
        if found and (fence is None or found.group(1)[0] == fence[0] and
                      len(found.group(1)) >= len(fence) and not found.group(2).strip()):
            fence = found.group(1) if fence is None else None
            continue
        if fence is None:
            yield number, line


def slug(heading):
    """The anchor a Markdown heading gets, as GitHub makes it: lower case,
    every character but letters, digits, blanks, "-" and "_" dropped, and
    each blank made "-"."""
    text = CODE_SPAN.sub(lambda m: m.group(0).strip("`"), heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = "".join(c for c in text.lower() if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor the headings of a Markdown text give, a repeated one
    numbered as GitHub numbers it (-1, -2, ...)."""
    seen, found = {}, set()
    for _, line in prose_lines(text):
        heading = HEADING.match(line)
        if not heading:
            continue
        base = slug(heading.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else "%s-%d" % (base, n))
    return found


def broken_links(path, repo=REPO):
    """What is wrong with the relative links of the file at path: one text a
    link that leads to no file of the repository, or to an anchor its target
    lacks."""
    text = read(path)
    wrong = []
    for number, line in prose_lines(text):
        for target in LINK.findall(CODE_SPAN.sub("", line)):
            if not target or re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue  # an address of the web, or mail: not ours to find
            where = "%s:%d: %s" % (os.path.relpath(path, repo), number, target)
            file_part, _, anchor = target.partition("#")
            full = (os.path.realpath(os.path.join(os.path.dirname(path), file_part))
                    if file_part else path)
            if os.path.commonpath([full, repo]) != repo or not os.path.exists(full):
                wrong.append(where + " (no such file in the repository)")
                continue
            if anchor:
                if not full.endswith(".md"):
                    wrong.append(where + " (an anchor into a file that is not Markdown)")
                elif anchor not in anchors(read(full)):
                    wrong.append(where + " (no such heading)")
    return wrong


def open_fence(text):
    """The line number of a fence that nothing closes, or None."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        found = FENCE.match(line.strip())
        if found and (fence is None or found.group(1)[0] == fence[1][0] and
                      len(found.group(1)) >= len(fence[1]) and not found.group(2).strip()):
            fence = (number, found.group(1)) if fence is None else None
    return fence[0] if fence else None


def setup_blocks(text):
    """The shell blocks (fenced as sh) of the setup section, in order."""
    lines = text.split("\n")
    start = lines.index(SETUP_HEADING)
    blocks, block = [], None
    for line in lines[start + 1:]:
        if block is None and line.startswith("## "):
            break
        if block is None and line.strip() == "```sh":
            block = []
        elif block is not None and line.strip() == "```":
            blocks.append("\n".join(block) + "\n")
            block = None
        elif block is not None:
            block.append(line)
    return blocks


class Documents(unittest.TestCase):
    def test_readme_is_short_with_the_sweeps_setup_near_its_top(self):
        lines = read(README).split("\n")
        if lines[-1] == "":
            lines.pop()
        self.assertLessEqual(len(lines), README_MAX_LINES)
        self.assertIn(SETUP_HEADING, lines)
        self.assertLess(lines.index(SETUP_HEADING), SETUP_WITHIN)
        self.assertTrue(setup_blocks("\n".join(lines)), "no sh block in the setup section")

    def test_every_relative_link_leads_to_a_file_and_a_heading(self):
        docs = [README, os.path.join(REPO, "NEWS")]
        docs += sorted(os.path.join(REPO, "doc", name) for name in os.listdir(
            os.path.join(REPO, "doc")) if name.endswith(".md"))
        self.assertGreater(len(docs), 4)
        for doc in docs:
            with self.subTest(doc=os.path.relpath(doc, REPO)):
                self.assertEqual([], broken_links(doc))
                # A fence left open makes code of the whole rest.
                self.assertIsNone(open_fence(read(doc)), "a fence nothing closes")

    def test_the_link_check_finds_what_is_broken(self):
        # A small tree, to show the check is no check that passes anything.
        top = tempfile.mkdtemp(prefix="tarv-docs-")
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        os.mkdir(os.path.join(top, "doc"))
        with open(os.path.join(top, "doc", "a.md"), "w") as f:
            f.write("# A\n\n## Moves: a `^` entry on one volume\n\n## Twice\n\n## Twice\n\n"
                    "```sh\n# Not a heading\n```\n")
        with open(os.path.join(top, "x.txt"), "w") as f:
            f.write("x")
        cases = [
            ("[a](doc/a.md)", []),
            ("[a](doc/a.md#moves-a--entry-on-one-volume)", []),
            ("[a](doc/a.md#twice-1)", []),
            ("[a](<doc/a.md> \"title\")", []),
            ("see `[a](missing.md)` and https://example.invalid/x", []),
            ("[web](https://example.invalid/x.md)", []),
            ("[a](doc/b.md)", ["no such file in the repository"]),
            ("[a](../outside.md)", ["no such file in the repository"]),
            ("[a](doc/a.md#twice-2)", ["no such heading"]),
            ("[a](doc/a.md#not-a-heading)", ["no such heading"]),
            ("[a](x.txt#x)", ["an anchor into a file that is not Markdown"]),
            ("[here](#a-heading-here)\n\n## A heading here", []),
            ("[here](#nowhere)", ["no such heading"]),
        ]
        for body, wrong in cases:
            with self.subTest(body=body):
                path = os.path.join(top, "t.md")
                with open(path, "w") as f:
                    f.write(body + "\n")
                found = broken_links(path, repo=top)
                self.assertEqual(len(wrong), len(found), found)
                for text, seen in zip(wrong, found):
                    self.assertIn(text, seen)

    def test_headings_give_the_anchors_github_gives(self):
        for heading, anchor in (("Setting up the sweep", "setting-up-the-sweep"),
                                ("Moves: a `^` entry on one volume",
                                 "moves-a--entry-on-one-volume"),
                                ("The drive letters O:, H: and L:", "the-drive-letters-o-h-and-l"),
                                ("The `~` marks and polls", "the--marks-and-polls"),
                                ("tarv-outbound", "tarv-outbound"),
                                ("More directories: another zone, a file area",
                                 "more-directories-another-zone-a-file-area")):
            with self.subTest(heading=heading):
                self.assertEqual(anchor, slug(heading))


# The throwaway root. As no systemd runs there, systemctl is this stand-in:
# it notes what it was asked, enables units offline (systemctl --root=/, which
# makes the [Install] links a running systemd would), and refuses anything
# else, so that a setup command it does not know fails the test rather than
# pass untried. The test checks the units with systemd-analyze verify instead.
SYSTEMCTL = r"""#!/bin/sh
echo "$*" >>/run/tarv-docs/systemctl.log
case "$1" in
daemon-reload) exit 0 ;;
enable)
    shift
    [ "$1" = --now ] && shift
    exec /usr/bin/systemctl --root=/ enable "$@" ;;
esac
echo "systemctl stand-in: not understood: $*" >&2
exit 2
"""
# The fresh system's own: no mail user yet, no file of a Tarv installed
# before, the host's if there are any.
PREPARE = r"""set -e
if getent passwd ftn >/dev/null; then userdel ftn; fi
if getent group ftn >/dev/null; then groupdel ftn; fi
rm -rf /etc/tarv /etc/cron.d/tarv /etc/logrotate.d/tarv /etc/systemd/system/*/tarv-outbound.*
out=/run/tarv-docs/dpkg.out
dpkg -i /run/tarv-docs/tarv.deb >$out 2>&1 || { cat $out; exit 1; }
"""
LIST = "/var/spool/ftn/outb/00c9014a.flo"
PACKET = "/var/spool/ftn/outb/00c9014a.pkt"
MAIL_USER = ["setpriv", "--reuid=ftn", "--regid=ftn", "--init-groups"]


@unittest.skipIf(WINDOWS, "the sweep and its package are the POSIX build's")
class SetupAsWritten(unittest.TestCase):
    """README's setup, every sh block of it as written, in a root of bwrap's
    making: the host's /usr, /etc and dpkg's database under copy-on-write
    layers of the test's own, a /var, /srv and /run of its own, a /tmp in
    memory, no network. Nothing it does reaches the host."""

    maxDiff = None

    def setUp(self):
        if not ROOT:
            self.skipTest("needs root: the setup makes a user and gives directories to it")
        self.bwrap = shutil.which("bwrap")
        if self.bwrap is None:
            self.skipTest("bubblewrap (bwrap) is not installed; scripts/test installs it")
        build = os.environ.get("TARV_BUILD_DIR")
        cmake = os.environ.get("CMAKE") or shutil.which("cmake")
        if not build or not cmake:
            self.skipTest("needs the build directory (TARV_BUILD_DIR) to make the package")
        cpack = os.path.join(os.path.dirname(cmake), "cpack")
        for tool in (cpack, "dpkg", "dpkg-deb", "file", "setpriv", "useradd"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed" % tool)
        self.top = tempfile.mkdtemp(prefix="tarv-docs-")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        os.chmod(self.top, 0o755)
        with harness.installing_from(build):
            made = subprocess.run([cpack, "-G", "DEB", "--config",
                                   os.path.join(build, "CPackConfig.cmake"), "-B",
                                   self.dir("pkg")], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=300)
        debs = [n for n in os.listdir(self.dir("pkg")) if n.endswith(".deb")]
        self.assertEqual((0, 1), (made.returncode, len(debs)), made.stdout.decode())
        self.deb = os.path.join(self.dir("pkg"), debs[0])
        for rel in ("usr.up", "usr.work", "etc.up", "etc.work", "dpkg.up", "dpkg.work", "srv",
                    "run/tarv-docs/bin", "var/lib/dpkg", "var/log", "var/cache", "var/tmp",
                    "var/spool", "var/mail"):
            os.makedirs(self.dir(rel), exist_ok=True)
        os.chmod(self.dir("var/tmp"), 0o1777)
        with open(self.dir("run/tarv-docs/bin/systemctl"), "w") as f:
            f.write(SYSTEMCTL)
        os.chmod(self.dir("run/tarv-docs/bin/systemctl"), 0o755)
        # A bwrap too old for overlays, or a kernel that makes none here, is
        # no fault of the documents.
        probe = self.inside("true")
        if probe.returncode != 0:
            self.skipTest("bwrap cannot make the root here: %s" % probe.stderr.strip())

    def dir(self, rel):
        return os.path.join(self.top, *rel.split("/"))

    def inside(self, script, user=None):
        """Runs script with /bin/sh in the throwaway root, as root or, given
        user, as that user."""
        env = ["--setenv", "PATH", "/run/tarv-docs/bin:/usr/local/sbin:/usr/local/bin:"
               "/usr/sbin:/usr/bin:/sbin:/bin", "--setenv", "HOME", "/root",
               "--setenv", "LC_ALL", "C"]
        if sanitized():
            # Started as root the sweep becomes the mail user, and the leak
            # checker may not trace a process that changed its user.
            env += ["--setenv", "ASAN_OPTIONS", "detect_leaks=0"]
        command = [self.bwrap, "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                   "--unshare-net", "--unshare-cgroup-try", "--die-with-parent",
                   "--hostname", "sandbox",
                   "--overlay-src", "/usr", "--overlay", self.dir("usr.up"),
                   self.dir("usr.work"), "/usr"]
        for link in ("bin", "sbin", "lib", "lib64"):
            if os.path.islink("/" + link):
                command += ["--symlink", os.readlink("/" + link), "/" + link]
            elif os.path.isdir("/" + link):
                command += ["--ro-bind", "/" + link, "/" + link]
        command += ["--overlay-src", "/etc", "--overlay", self.dir("etc.up"),
                    self.dir("etc.work"), "/etc",
                    "--bind", self.dir("var"), "/var",
                    "--overlay-src", "/var/lib/dpkg", "--overlay", self.dir("dpkg.up"),
                    self.dir("dpkg.work"), "/var/lib/dpkg",
                    "--bind", self.dir("srv"), "/srv", "--bind", self.dir("run"), "/run",
                    "--ro-bind", self.deb, "/run/tarv-docs/tarv.deb",
                    "--tmpfs", "/tmp", "--proc", "/proc", "--dev", "/dev", "--dir", "/root",
                    "--chdir", "/root", "--clearenv"] + env
        command += (MAIL_USER if user else []) + ["/bin/sh", "-c", script]
        return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=300, universal_newlines=True)

    def assertInside(self, script, out="", user=None):
        done = self.inside(script, user)
        self.assertEqual((out, "", 0), (done.stdout, done.stderr, done.returncode), script)

    def test_the_setup_commands_work_as_written_and_the_sweep_then_moves_a_file(self):
        blocks = setup_blocks(read(README))
        done = self.inside(PREPARE)
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        # Every block as written, each command of it checked (sh -e).
        for block in blocks:
            done = self.inside("set -e\n" + block)
            self.assertEqual(0, done.returncode,
                             "%s\n%s%s" % (block, done.stdout, done.stderr))

        # What the commands made: the mail user, its directories, the
        # configuration, the units enabled and sound, the cron line on.
        self.assertInside("getent passwd ftn | cut -d: -f1,6",
                          "ftn:/var/spool/ftn\n")
        self.assertInside("stat -c '%n %a %U:%G' /var/spool/ftn/outb /var/lib/tarv "
                          "/srv/ftn/hold /var/log/tarv",
                          "/var/spool/ftn/outb 750 ftn:ftn\n/var/lib/tarv 750 ftn:ftn\n"
                          "/srv/ftn/hold 2770 ftn:ftn\n/var/log/tarv 2770 ftn:ftn\n")
        self.assertInside("grep -x 'node 2:201/330 2:201/330.1' /etc/tarv/outbound.conf",
                          "node 2:201/330 2:201/330.1\n")
        with open(self.dir("run/tarv-docs/systemctl.log")) as f:
            self.assertEqual(["daemon-reload",
                              "enable --now tarv-outbound.path tarv-outbound.timer"],
                             f.read().splitlines())
        self.assertInside("readlink /etc/systemd/system/paths.target.wants/tarv-outbound.path "
                          "/etc/systemd/system/timers.target.wants/tarv-outbound.timer",
                          "/lib/systemd/system/tarv-outbound.path\n"
                          "/lib/systemd/system/tarv-outbound.timer\n")
        if shutil.which("systemd-analyze"):
            self.assertInside("systemd-analyze verify --man=no tarv-outbound.service "
                              "tarv-outbound.path tarv-outbound.timer")
        self.assertInside("grep -c '^\\*/5' /etc/cron.d/tarv", "1\n")

        # A tosser's list of one "^" line, and the sweep as the mail user,
        # with a umask that would leave the log open to all.
        self.assertInside("printf 'a packet' >%s && printf '^%s\\r\\n' >%s" %
                          (PACKET, PACKET, LIST), user="ftn")
        self.assertInside("tarv-outbound -n", LIST + "\n", user="ftn")
        self.assertInside("umask 000 && tarv-outbound", user="ftn")
        self.assertInside("ls -A /var/spool/ftn/outb /srv/ftn/hold",
                          "/srv/ftn/hold:\n00c9014a.pkt\n\n/var/spool/ftn/outb:\n")
        self.assertInside("cat /srv/ftn/hold/00c9014a.pkt", "a packet")
        self.assertInside("stat -c '%A %U:%G' /var/log/tarv/tarv.log", "-rw-r----- ftn:ftn\n")
        with open(self.dir("var/log/tarv/tarv.log"), "rb") as f:
            log = STAMP.sub(b"_ STAMP Tarv ", f.read())
        self.assertEqual(log_block("Begin 1.0 10-27-95", "Input file: " + LIST,
                                   "Processing: ^" + PACKET, "Source file deleted: " + PACKET,
                                   "Deleted input file: " + LIST, "Files processed: 1", "End"),
                         log)
        # Nothing of it reached the host.
        self.assertFalse(os.path.lexists("/etc/tarv/outbound.conf") and
                         "2:201/330 2:201/330.1" in read("/etc/tarv/outbound.conf"))
        self.assertFalse(os.path.lexists("/srv/ftn/hold/00c9014a.pkt"))


if __name__ == "__main__":
    unittest.main()
