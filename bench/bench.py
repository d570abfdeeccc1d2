"""Times Tarv against the tools an operator would otherwise reach for, on the
same generated data in the same run, alternating the tools run by run, and
prints the medians and the ratio Tarv / peer of every workload.

Not a test: nothing here passes or fails on a time.
"""

import argparse
import os
import platform
import pwd
import shutil
import signal
import statistics
import subprocess
import sys
import time

SIZES = {
    #        big file, small files, list lines, sparse file, Windows file, Windows small files,
    #        the two sizes of directory of workload 10
    "full": (1 << 30, 10000, 1000000, 4 << 30, 5 << 30, 5000, (1000, 1000000)),
    "small": (64 << 20, 2000, 100000, 1 << 30, 256 << 20, 1000, (1000, 100000)),
    "tiny": (1 << 20, 50, 1000, 64 << 20, 1 << 20, 20, (20, 500)),
}


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Bench:
    def __init__(self, args):
        self.tarv = os.path.abspath(args.tarv)
        self.syncmove = os.path.abspath(args.syncmove)
        self.tarv_win = os.path.abspath(args.tarv_win) if args.tarv_win else None
        self.sweep = os.path.abspath(args.sweep or os.path.join(os.path.dirname(self.tarv),
                                                                "tarv-outbound"))
        self.runs = args.runs
        self.root = os.path.abspath(args.dir)
        (self.big, self.files, self.lines, self.sparse, self.win_big, self.win_files,
         self.dir_sizes) = SIZES[args.size]
        # The destination directory, drive D: of the lists; workload 3x puts
        # it on a second volume.
        self.dst = self.path("dst")
        # A run killed before it could unmount its second volume left it
        # mounted, and removing the tree would not take the mount away.
        if os.path.ismount(self.path("vol2")):
            subprocess.run(["umount", "-l", self.path("vol2")])
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)
        self.rows = []

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def env(self):
        env = {"PATH": os.environ["PATH"], "LC_ALL": "C"}
        env["TARV_DRIVE_S"] = self.path("src")
        env["TARV_DRIVE_D"] = self.dst
        env["WINEPREFIX"] = self.path("wine")
        env["WINEDEBUG"] = "-all"
        env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
        if "HOME" in os.environ:
            env["HOME"] = os.environ["HOME"]
        return env

    def timed(self, command, shell=False, stdin=None):
        """Wall time and peak resident memory (KiB) of one command. The memory
        comes from GNU time, whose child begins small: a child forked from
        this Python process would count Python's pages as its own."""
        if shell:
            command = ["sh", "-c", command]
        report = self.path("time.out")
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command, cwd=self.root,
                       env=self.env(), stdin=open(stdin, "rb") if stdin else subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        with open(report) as f:
            rss = int(f.read().split()[-1])
        return elapsed, rss

    # Data.
    def make_sources(self, names, size):
        os.makedirs(self.path("orig"), exist_ok=True)
        for name in names:
            write(self.path("orig", name), os.urandom(size))
        write(self.path("names.txt"), "".join(n + "\n" for n in names).encode())
        write(self.path("paths.txt"), "".join(self.path("src", n) + "\n" for n in names).encode())

    def make_big_source(self, size):
        self.make_sources(["big.dat"], 0)
        with open(self.path("orig", "big.dat"), "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(size // len(chunk)):
                f.write(chunk)

    def reset(self, links=True):
        """Fresh sources and an empty destination. The sources are hard links to
        the originals, or with links=False copies of them: files of one link
        each, as an outbound's files are, which a "^" entry may move rather
        than copy."""
        for d in (self.path("src"), self.dst):
            shutil.rmtree(d, ignore_errors=True)
        subprocess.run(["cp", "-al" if links else "-a", self.path("orig"), self.path("src")],
                       check=True)
        os.makedirs(self.dst)
        subprocess.run(["sync"], check=True)

    def write_list(self, lines):
        write(self.path("HUB.FLO"), "".join(l + "\r\n" for l in lines).encode())

    def tarv_run(self, lines):
        def run():
            self.write_list(lines)
            return self.timed([self.tarv, "-fHUB.FLO", "-dD:\\"])
        return run

    def cmd(self, command, shell=False, stdin=None):
        """A peer's command, run as it is."""
        return lambda: self.timed(command, shell=shell, stdin=stdin)

    def compare(self, title, tools, links=True, allocated=None, check=None):
        """Runs every tool self.runs times, alternating, and records medians;
        each run on fresh sources (see reset for links); with allocated, also
        the KiB the files of that directory hold after a run; with check, calls
        it with the tool's name after each run."""
        times = {name: [] for name, _ in tools}
        memory = {name: [] for name, _ in tools}
        kib = {name: [] for name, _ in tools}
        for r in range(self.runs):
            # Each round starts with the next tool, so that none always runs
            # right after the same other one.
            for name, run in tools[r % len(tools):] + tools[:r % len(tools)]:
                self.reset(links)
                elapsed, rss = run()
                if check:
                    check(name)
                times[name].append(elapsed)
                memory[name].append(rss)
                if allocated:
                    kib[name].append(sum(os.stat(os.path.join(allocated, n)).st_blocks // 2
                                         for n in os.listdir(allocated)))
        first = tools[0][0]
        base = statistics.median(times[first])
        print("\n%s" % title)
        for name, _ in tools:
            med = statistics.median(times[name])
            ratio = "" if name == first else "  ratio %s / this %.2f" % (first.split()[0],
                                                                         base / med)
            disk = ""
            if allocated:
                disk = "  %9d KiB on disk" % statistics.median(kib[name])
                if name != first:
                    disk += " (ratio %.2f)" % (statistics.median(kib[first]) /
                                               max(statistics.median(kib[name]), 1))
            print("  %-34s %9.3f s  %8d KiB%s%s" % (name, med, statistics.median(memory[name]),
                                                   ratio, disk))
        self.rows.append((title, {n: statistics.median(t) for n, t in times.items()}))
        return times, memory

    def moved(self, names, kept=False):
        """A check for compare: the destination holds exactly names (in any
        case: Tarv writes the names of the list's lines) and no source is left,
        or with kept every source is. A run that failed early would pass for a
        fast one."""
        def check(tool):
            held = sorted(n.lower() for n in os.listdir(self.dst))
            left = sorted(os.listdir(self.path("src")))
            if held != sorted(names) or left != (sorted(names) if kept else []):
                sys.exit("%s did not %s the files" % (tool, "copy" if kept else "move"))
        return check

    # Workloads.
    def one_big_file(self):
        self.make_big_source(self.big)
        self.compare("1. one file of %d MiB, plain copy entry" % (self.big >> 20), [
            ("tarv", self.tarv_run(["S:\\BIG.DAT"])),
            ("cp", self.cmd(["cp", self.path("src", "big.dat"), self.path("dst")])),
            # Tarv commits a copy before its line leaves the list: the honest
            # peer of a durable copy syncs too.
            ("cp, then sync -f", self.cmd(
                'cp -- src/big.dat dst/ && sync -f dst', shell=True)),
            ("rsync --files-from", self.cmd(["rsync", "--files-from=names.txt", "src/", "dst/"])),
            ("shell loop of cp", self.cmd(
                'while IFS= read -r f; do cp -- "$f" dst/; done < paths.txt', shell=True)),
        ])
        shutil.rmtree(self.path("orig"))

    def small_files(self, prefix):
        names = ["f%05d.pkt" % i for i in range(self.files)]
        self.make_sources(names, 4096)
        lines = [prefix + "S:\\" + n.upper() for n in names]
        paths = [self.path("src", n) for n in names]
        if prefix == "^":
            tools = [
                ("tarv (commits each copy)", self.tarv_run(lines)),
                ("cp, then rm", self.cmd('cp -t dst -- src/* && rm -- src/*', shell=True)),
                ("rsync --remove-source-files", self.cmd(
                    ["rsync", "--remove-source-files", "--files-from=names.txt", "src/", "dst/"])),
                ("shell loop of cp and rm", self.cmd(
                    'while IFS= read -r f; do cp -- "$f" dst/ && rm -- "$f"; done < paths.txt',
                    shell=True)),
                ("syncs too: rsync --fsync", self.cmd(
                    ["rsync", "--fsync", "--remove-source-files", "--files-from=names.txt", "src/",
                     "dst/"])),
                ("syncs too: copy+fsync+rm floor", self.cmd([self.syncmove, "dst"],
                                                            stdin=self.path("paths.txt"))),
                ("batched floor: syncmove -b", self.cmd([self.syncmove, "-b", "dst"],
                                                        stdin=self.path("paths.txt"))),
            ]
            title = "3. %d files of 4 KiB, \"^\" entries" % self.files
        elif prefix == "#":
            # No common tool truncates what it has copied; cp and truncate(1)
            # are the operator's pair, and the floor truncates where it unlinks.
            tools = [
                ("tarv (commits each copy)", self.tarv_run(lines)),
                ("cp, then truncate -s 0", self.cmd(
                    'cp -t dst -- src/* && truncate -s 0 -- src/*', shell=True)),
                ("syncs too: copy+fsync+truncate", self.cmd([self.syncmove, "-t", "dst"],
                                                            stdin=self.path("paths.txt"))),
            ]
            title = "3#. %d files of 4 KiB, \"#\" entries" % self.files
        else:
            tools = [
                ("tarv", self.tarv_run(lines)),
                ("cp", self.cmd(["cp", "-t", self.path("dst"), "--"] + paths)),
                ("cp, then sync -f", self.cmd('cp -t dst -- src/* && sync -f dst', shell=True)),
                ("rsync --files-from", self.cmd(["rsync", "--files-from=names.txt", "src/", "dst/"])),
                ("shell loop of cp", self.cmd(
                    'while IFS= read -r f; do cp -- "$f" dst/; done < paths.txt', shell=True)),
                ("never half-written: syncmove -c", self.cmd([self.syncmove, "-c", "dst"],
                                                             stdin=self.path("paths.txt"))),
            ]
            title = "2. %d files of 4 KiB, plain copy entries" % self.files
        self.compare(title, tools)
        shutil.rmtree(self.path("orig"))

    def small_moves(self):
        """Workload 3 beside mv, on sources of one link each: there a "^" entry
        on one volume needs no copy. (Workload 3's sources are hard links to
        the originals, which must be copied.)"""
        names = ["f%05d.pkt" % i for i in range(self.files)]
        self.make_sources(names, 4096)
        paths = [self.path("src", n) for n in names]
        self.compare("3m. %d files of 4 KiB, \"^\" entries, one volume, sources of one link" %
                     self.files, [
                         ("tarv", self.tarv_run(["^S:\\" + n.upper() for n in names])),
                         ("mv -t", self.cmd(["mv", "-t", self.dst, "--"] + paths)),
                         ("mv -t, then sync -f", self.cmd('mv -t dst -- src/* && sync -f dst',
                                                          shell=True)),
                     ], links=False, check=self.moved(names))
        shutil.rmtree(self.path("orig"))

    def mount_volume(self):
        """Mounts a second file system on vol2: an ext4 image on a loop device,
        whose commits reach the disk as a second disk's would, else a tmpfs,
        which has nothing to commit. Returns what it mounted and, where it
        mounted nothing, why not."""
        mount, image = self.path("vol2"), self.path("vol2.img")
        os.makedirs(mount)
        with open(image, "wb") as f:
            f.truncate(1 << 30)
        kinds = [
            # The inode tables and the journal are written now, so that no
            # initialisation runs in the background during the runs.
            ("ext4 on a loop device", [
                ["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image],
                ["mount", "-o", "loop", image, mount]]),
            ("tmpfs", [["mount", "-t", "tmpfs", "-o", "size=1g", "tarv-bench", mount]]),
        ]
        why = []
        for kind, commands in kinds:
            for command in commands:
                try:
                    done = subprocess.run(command, capture_output=True, text=True)
                except OSError as e:
                    why.append("%s: %s" % (command[0], e.strerror))
                    break
                if done.returncode != 0:
                    lines = done.stderr.strip().splitlines()
                    why.append(lines[0] if lines else "%s: exit status %d" % (command[0],
                                                                           done.returncode))
                    break
            else:
                return kind, None
        return None, "; ".join(why)

    def unmount_volume(self):
        mount = self.path("vol2")
        if os.path.ismount(mount) and subprocess.run(["umount", mount]).returncode != 0:
            # Something still uses it: it goes, and its loop device with it,
            # as soon as nothing does.
            subprocess.run(["umount", "-l", mount])
        if os.path.exists(self.path("vol2.img")):
            os.remove(self.path("vol2.img"))
        if os.path.isdir(mount) and not os.path.ismount(mount):
            shutil.rmtree(mount)

    def small_moves_across(self):
        """Workload 3 with the destination on a second volume, where every "^"
        entry is a copy and a removal, beside cp and rm and the batched floor
        of the same guarantee."""
        if os.geteuid() != 0:
            print("\n3x. skipped: not root, so no second volume can be mounted")
            return
        try:
            kind, why = self.mount_volume()
            if kind is None:
                print("\n3x. skipped: no second volume could be mounted (%s)" % why)
                return
            self.dst = self.path("vol2", "dst")
            names = ["f%05d.pkt" % i for i in range(self.files)]
            self.make_sources(names, 4096)
            self.compare("3x. %d files of 4 KiB, \"^\" entries, to another volume (%s)" %
                         (self.files, kind), [
                             ("tarv (commits each copy)",
                              self.tarv_run(["^S:\\" + n.upper() for n in names])),
                             ("cp, then rm", self.cmd('cp -t vol2/dst -- src/* && rm -- src/*',
                                                      shell=True)),
                             ("cp, then sync -f, then rm", self.cmd(
                                 'cp -t vol2/dst -- src/* && sync -f vol2/dst && rm -- src/*',
                                 shell=True)),
                             ("batched floor: syncmove -b", self.cmd(
                                 [self.syncmove, "-b", self.dst], stdin=self.path("paths.txt"))),
                         ], links=False, check=self.moved(names))
        finally:
            self.dst = self.path("dst")
            shutil.rmtree(self.path("orig"), ignore_errors=True)
            self.unmount_volume()

    def case_folding(self):
        names = ["f%05d.pkt" % i for i in range(self.files)]
        self.make_sources(names, 16)
        self.compare("4. %d entries in a directory of %d files: case differs / exact" %
                     (self.files, self.files), [
                         ("tarv, upper-case lines", self.tarv_run(["S:\\" + n.upper() for n in names])),
                         ("tarv, exact case", self.tarv_run(["S:\\" + n for n in names])),
                     ])
        shutil.rmtree(self.path("orig"))

    def long_list(self):
        os.makedirs(self.path("orig"), exist_ok=True)
        print("\n5. lists of missing files (every line stays), and a hostile list")
        results = {}
        for count in (10, self.lines // 10, self.lines):
            lines = ["S:\\OUT\\MISSING%07d.PKT" % i for i in range(count)]
            times, memory = [], []
            for _ in range(self.runs):
                self.reset()
                elapsed, rss = self.tarv_run(lines)()
                times.append(elapsed)
                memory.append(rss)
            results[count] = (statistics.median(times), statistics.median(memory))
            t, m = results[count]
            print("  %9d lines %9.3f s  %8d KiB  %6.2f us a line" % (count, t, m, t / count * 1e6))
        small, mid, large = 10, self.lines // 10, self.lines
        print("  time of %d lines / %d lines: %.2f (10 is linear)" %
              (large, mid, results[large][0] / results[mid][0]))
        print("  peak memory of %d lines / %d lines: %.3f" %
              (large, small, results[large][1] / results[small][1]))
        # A hostile list: each line a distinct path of 4,096 bytes below a
        # regular file, which once had a listing cached for every prefix.
        write(self.path("orig", "file"), b"not a directory")
        count, size = 1000, 4096
        lines = []
        for i in range(count):
            head = "S:\\FILE\\%04d" % i
            lines.append(head + "\\A" * ((size - len(head)) // 2))
        times, memory = [], []
        for _ in range(self.runs):
            self.reset()
            elapsed, rss = self.tarv_run(lines)()
            times.append(elapsed)
            memory.append(rss)
        t, m = statistics.median(times), statistics.median(memory)
        print("  %9d lines of %d bytes below a file %9.3f s  %8d KiB" % (count, size, t, m))
        print("  peak memory of those %d lines / %d lines: %.3f" % (count, small,
                                                                   m / results[small][1]))
        shutil.rmtree(self.path("orig"))

    def big_directories(self):
        """A list naming every file of a source directory, into a hold that
        holds as many files of other names before the run, for a small and a
        large directory: what an entry costs should not grow with them. The
        lines are upper case and the files lower case, as a DOS mailer's list
        names a POSIX mailer's files, so that no name is found as written;
        every other entry is a "^" entry, its source of two links (copied,
        then removed)."""
        print("\n10. a list naming every file of a source directory, into a hold of as many "
              "files;\n    upper-case lines, lower-case files, every other entry \"^\"")
        costs = []
        for count in self.dir_sizes:
            names = ["f%07d.pkt" % i for i in range(count)]
            lines = [("^" if i % 2 == 0 else "") + "S:\\" + n.upper()
                     for i, n in enumerate(names)]
            # What the workloads before left.
            for d in (self.path("orig"), self.path("src"), self.dst):
                shutil.rmtree(d, ignore_errors=True)
            os.makedirs(self.path("orig"))
            data = os.urandom(256)
            for name in names:
                write(self.path("orig", name), data)
            # The sources and the hold are made once, and after each run put
            # back as they were: made anew, a million files would take longer
            # than the run.
            subprocess.run(["cp", "-al", self.path("orig"), self.path("src")], check=True)
            os.makedirs(self.dst)
            for i in range(count):
                os.close(os.open(os.path.join(self.dst, "h%07d.pkt" % i),
                                 os.O_CREAT | os.O_WRONLY, 0o644))
            times, memory = [], []
            for _ in range(self.runs):
                subprocess.run(["sync"], check=True)
                elapsed, rss = self.tarv_run(lines)()
                held = os.listdir(self.dst)
                copies = [n for n in held if not n.startswith("h")]
                left = os.listdir(self.path("src"))
                if (sorted(n.lower() for n in copies) != names or
                        sorted(left) != names[1::2] or len(held) != 2 * count):
                    sys.exit("tarv did not move and copy the files of workload 10")
                for name in copies:
                    os.remove(os.path.join(self.dst, name))
                for name in names[0::2]:
                    os.link(self.path("orig", name), self.path("src", name))
                times.append(elapsed)
                memory.append(rss)
            t, m = statistics.median(times), statistics.median(memory)
            costs.append(t / count)
            print("  directories of %8d files: %9.3f s, %8d KiB, %7.1f us an entry" %
                  (count, t, m, t / count * 1e6))
            for d in (self.path("orig"), self.path("src"), self.dst):
                shutil.rmtree(d)
        print("  an entry's cost at %d files / at %d files: %.2f" %
              (self.dir_sizes[1], self.dir_sizes[0], costs[1] / costs[0]))

    def sweep_of_lists(self):
        """The sweep over an outbound of many small lists beside one tarv run
        over one list of all their lines: a list of two "^" entries per node,
        sources of one link on the hold's volume, as a hub's file echo writes
        them for its downlinks. Both write a log, as the sweep always does.
        Each list the sweep works adds a flag, a lock, a batch record and the
        list's own removal, which one list pays once."""
        count = max(self.files // 5, 2)
        names = ["f%05d.pkt" % i for i in range(count)]
        self.make_sources(names, 4096)
        lines = ["^" + self.path("src", n) for n in names]
        outb, state, logs = self.path("outb"), self.path("state"), self.path("logs")
        conf = self.path("outbound.conf")
        write(conf, ("outbound %s\nzone 2\nhold %s\nstate %s\nlog %s\nuser %s\nnode 2:201/*\n" %
                     (outb, self.dst, state, os.path.join(logs, "tarv.log"),
                      pwd.getpwuid(os.getuid()).pw_name)).encode())

        def fresh():
            for d in (outb, state, logs):
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)

        def sweep():
            fresh()
            for node in range(count // 2):
                write(os.path.join(outb, "00c9%04x.flo" % (node + 1)),
                      "".join(l + "\n" for l in lines[2 * node:2 * node + 2]).encode())
            subprocess.run(["sync"], check=True)
            return self.timed([self.sweep, "-c", conf])

        def one():
            fresh()
            write(os.path.join(outb, "00c90001.flo"), "".join(l + "\n" for l in lines).encode())
            subprocess.run(["sync"], check=True)
            return self.timed([self.tarv, "-f" + os.path.join(outb, "00c90001.flo"),
                               "-d" + self.dst, "-l" + os.path.join(logs, "tarv.log")])

        self.compare("11. %d lists of 2 \"^\" entries of 4 KiB by the sweep, one volume" %
                     (count // 2), [
                         ("tarv-outbound", sweep),
                         ("tarv, one list of the %d lines" % (count // 2 * 2), one),
                     ], links=False, check=self.moved(names[:count // 2 * 2]))
        for d in (outb, state, logs, self.path("orig")):
            shutil.rmtree(d, ignore_errors=True)

    def sparse_file(self):
        """A file of holes with three 4 KiB pieces of data: at its start, in
        its middle and at its end."""
        self.make_sources(["sparse.dat"], 0)
        with open(self.path("orig", "sparse.dat"), "wb") as f:
            for at in (0, self.sparse // 2, self.sparse - 4096):
                f.seek(at)
                f.write(os.urandom(4096))
        self.compare("6. one sparse file of %d MiB holding 12 KiB, plain copy entry" %
                     (self.sparse >> 20), [
                         ("tarv", self.tarv_run(["S:\\SPARSE.DAT"])),
                         ("cp", self.cmd(["cp", self.path("src", "sparse.dat"), self.path("dst")])),
                     ], allocated=self.path("dst"))
        shutil.rmtree(self.path("orig"))

    def start_wine(self):
        subprocess.run(["wineboot", "-i"], env=self.env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        # A server that stays up, so that no run pays for starting one.
        subprocess.run(["wineserver", "-p"], env=self.env())

    def stop_wine(self):
        subprocess.run(["wineserver", "-k"], env=self.env())

    def windows_copy(self):
        """The Windows build under Wine against the copy command of Wine's own
        cmd, on one large file."""
        if self.tarv_win is None or shutil.which("wine") is None:
            print("\n7. skipped: no Windows build or no Wine")
            return
        self.start_wine()
        self.make_big_source(self.win_big)
        win = "Z:" + self.root.replace("/", "\\")

        def tarv():
            self.write_list([win + "\\src\\big.dat"])
            result = self.timed(["wine", self.tarv_win, "-fHUB.FLO", "-d" + win + "\\dst\\"])
            # A run that failed early would pass for a fast one.
            if os.path.getsize(self.path("dst", "big.dat")) != self.win_big:
                sys.exit("tarv.exe did not copy the file")
            return result
        self.compare("7. one file of %d MiB under Wine, plain copy entry" % (self.win_big >> 20), [
            ("tarv.exe", tarv),
            ("cmd /c copy /b", self.cmd(["wine", "cmd", "/c", "copy", "/b",
                                         win + "\\src\\big.dat", win + "\\dst\\big.dat"])),
        ])
        self.stop_wine()
        shutil.rmtree(self.path("orig"))

    def big_move(self):
        """One large "^" entry on one volume, its source of one link, beside mv,
        which moves no byte, and beside cp and rm, which copy every one."""
        self.make_big_source(self.big)
        self.compare("8. one file of %d MiB, \"^\" entry, one volume, source of one link" %
                     (self.big >> 20), [
                         ("tarv", self.tarv_run(["^S:\\BIG.DAT"])),
                         ("mv", self.cmd(["mv", "--", self.path("src", "big.dat"), self.dst])),
                         ("mv, then sync -f", self.cmd('mv -- src/big.dat dst/ && sync -f dst',
                                                       shell=True)),
                         ("cp, then rm", self.cmd('cp -- src/big.dat dst/ && rm -- src/big.dat',
                                                  shell=True)),
                         # As in workload 1, the honest peer of a committed
                         # copy syncs it, here before its source goes.
                         ("cp, then sync -f, then rm", self.cmd(
                             'cp -- src/big.dat dst/ && sync -f dst && rm -- src/big.dat',
                             shell=True)),
                     ], links=False, check=self.moved(["big.dat"]))
        shutil.rmtree(self.path("orig"))

    def windows_moves(self):
        """The Windows build under Wine, every drive on one volume, against what
        Wine's own cmd does: "^" entries against a move with a wildcard, plain
        copies against a for loop of copy /b, and whether a line of a long path
        is moved at all."""
        if self.tarv_win is None or shutil.which("wine") is None:
            print("\n9. skipped: no Windows build or no Wine")
            return
        self.start_wine()
        try:
            win = "Z:" + self.root.replace("/", "\\")
            src, dst = win + "\\src\\", win + "\\dst\\"
            names = ["f%05d.pkt" % i for i in range(self.win_files)]
            self.make_sources(names, 4096)

            # The lines spell each name as its file does: Wine finds a name of
            # another case only by reading through the directory.
            def tarv(prefix):
                def run():
                    self.write_list([prefix + src + n for n in names])
                    return self.timed(["wine", self.tarv_win, "-fHUB.FLO", "-d" + dst])
                return run
            self.compare("9. %d files of 4 KiB under Wine, \"^\" entries, one volume, sources of "
                         "one link" % self.win_files, [
                             ("tarv.exe", tarv("^")),
                             ("cmd /c move with a wildcard", self.cmd(
                                 ["wine", "cmd", "/c", "move", src + "*.pkt", dst])),
                         ], links=False, check=self.moved(names))
            self.compare("9. %d files of 4 KiB under Wine, plain copy entries" % self.win_files, [
                ("tarv.exe", tarv("")),
                ("cmd /c for loop of copy /b", self.cmd(
                    ["wine", "cmd", "/c", "for %%f in (%s*.pkt) do copy /b %%f %s" % (src, dst)])),
            ], check=self.moved(names, kept=True))
            shutil.rmtree(self.path("orig"))
            self.windows_long_path(win)
        finally:
            self.stop_wine()
            shutil.rmtree(self.path("orig"), ignore_errors=True)

    def windows_long_path(self, win):
        """One "^" line whose path is 1,000 characters long, far beyond the 260
        of the Windows functions that take no long-path prefix."""
        head, tail = win + "\\src", "\\long.pkt"
        # Directories of 99 characters and one of up to 198, that together
        # with their separators fill the path up to its length.
        left = 1000 - len(head) - len(tail)
        dirs = ["d" * 99] * (left // 100 - 1) + ["d" * (99 + left % 100)]
        path = head + "".join("\\" + d for d in dirs) + tail
        os.makedirs(self.path("orig", *dirs))
        data = os.urandom(4096)
        write(self.path("orig", *dirs, "long.pkt"), data)
        self.reset(links=False)
        self.write_list(["^" + path])
        subprocess.run(["wine", self.tarv_win, "-fHUB.FLO", "-d" + win + "\\dst\\"],
                       cwd=self.root, env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        copies = [n for n in os.listdir(self.dst) if n.lower() == "long.pkt"]
        wrong = []
        if not copies or open(os.path.join(self.dst, copies[0]), "rb").read() != data:
            wrong.append("no copy in the destination")
        if os.path.exists(self.path("src", *dirs, "long.pkt")):
            wrong.append("the source stays")
        if os.path.exists(self.path("HUB.FLO")):
            wrong.append("the list stays")
        print("\n9. a \"^\" entry of a %d-character path under Wine" % len(path))
        print("  %-34s %s" % ("tarv.exe", "not moved: " + ", ".join(wrong) if wrong else "moved"))
        shutil.rmtree(self.path("orig"))

    def exec_time(self, command):
        """Wall time of one command started directly, for start-up times."""
        start = time.perf_counter()
        subprocess.run(command, cwd=self.root, env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        return time.perf_counter() - start

    def start_up(self):
        runs = max(self.runs * 40, 40)
        tarv, true = [], []
        for _ in range(runs):
            tarv.append(self.exec_time([self.tarv]))
            true.append(self.exec_time(["true"]))
        t, b = statistics.median(tarv), statistics.median(true)
        print("\nstart-up to exit with no arguments, %d runs each" % runs)
        print("  tarv %.2f ms, true %.2f ms: tarv - true = %.2f ms" % (t * 1e3, b * 1e3,
                                                                     (t - b) * 1e3))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tarv", required=True)
    parser.add_argument("--syncmove", required=True)
    parser.add_argument("--sweep", help="tarv-outbound (default: beside --tarv)")
    parser.add_argument("--tarv-win",
                        help="the Windows build, run under Wine in workloads 7 and 9")
    parser.add_argument("--size", choices=sorted(SIZES), default="full")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--workloads", default="0,1,2,3,3#,3m,3x,4,5,6,7,8,9,10,11",
                        help="which to run: 0 is the start-up time, 1 to 11 the workloads")
    parser.add_argument("--dir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                                       "tarv-bench"))
    args = parser.parse_args()
    # A run ended by a signal still unmounts and removes what it made: the
    # workloads clean up in their finally clauses, which an exit runs.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda number, frame: sys.exit(128 + number))
    bench = Bench(args)
    print("tarv benchmark, size %s, %d runs each, medians; in %s" % (args.size, args.runs,
                                                                     bench.root))
    print("machine: %s, %d cores, %s" % (platform.platform(), os.cpu_count(),
                                          subprocess.run(["df", "-T", bench.root],
                                                         capture_output=True, text=True)
                                          .stdout.splitlines()[-1].split()[1]))
    steps = {
        "0": bench.start_up,
        "1": bench.one_big_file,
        "2": lambda: bench.small_files(""),
        "3": lambda: bench.small_files("^"),
        "3#": lambda: bench.small_files("#"),
        "3m": bench.small_moves,
        "3x": bench.small_moves_across,
        "4": bench.case_folding,
        "5": bench.long_list,
        "6": bench.sparse_file,
        "7": bench.windows_copy,
        "8": bench.big_move,
        "9": bench.windows_moves,
        "10": bench.big_directories,
        "11": bench.sweep_of_lists,
    }
    for step in args.workloads.split(","):
        steps[step.strip()]()
    shutil.rmtree(bench.root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
