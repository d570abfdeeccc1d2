// Copy failures, injected through the file layer: the source must survive
// untouched and no partial copy may be left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "support/fault_fs.h"
#include "support/scratch.h"
#include "tarv.h"

namespace {

struct Fault {
    const char* op;
    const char* line;
    bool kernel_copy;
};

std::string pass_output(const std::string& console) {
    size_t at = console.find("Processing:");
    size_t end = console.find("\n\nFiles processed");
    return console.substr(at, end - at);
}

// out/a.pkt holding "mail", an empty hold/, and a list of the one line.
void make_outbound(const Scratch& scratch, const char* line) {
    scratch.mkdir("out");
    scratch.mkdir("hold");
    scratch.write("out/a.pkt", "mail");
    scratch.write("hub.flo", std::string(line) + "\r\n");
}

std::string run_pass(long long* result = nullptr) {
    const char* args[] = {"tarv", "-fHUB.FLO", "-dHOLD", nullptr};
    return run_captured(args, result);
}

// The names in a directory of the scratch.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    closedir(d);
    return names;
}

// The two ways a copy is written: to a file without a name that is linked
// under the target name (where the host has such files), and to a file under
// a temporary name that is renamed to it. What the call that names the copy
// is, and what the file being written is called, differ between them.
struct Way {
    bool unnamed;
    const char* create_op;
    const char* publish_op;
    // What gives a finished copy its permission bits; an unnamed copy has
    // them from its creation.
    const char* mode_op;
};
const Way ways[] = {{true, "open_unnamed", "link_new", nullptr},
                    {false, "open", "rename_new", "copy_mode"}};

// Whether the host makes unnamed files in dir: where it does not, a copy is
// always written the named way, and the unnamed way is not tried.
bool tried_here(const Way& way, const char* dir) {
    if (!way.unnamed)
        return true;
    int h = real_fs()->open_unnamed(dir, 0600);
    if (h < 0)
        return false;
    real_fs()->close(h);
    return true;
}

// The real file system, with something done by another program the moment
// the finished copy is given its name.
// These cases are of copies: a "^" entry is copied, as from another volume,
// where its source cannot be given a second name (moves are Move.* below).
struct CopyFs : ScopedFaultFs {
    CopyFs() {
        fs.links = false;
    }
};

struct MeddlingFs : FaultFs {
    MeddlingFs() {
        links = false;
    }
    std::function<void()> meddle;
    // The permission bits of the file the copy was first written to: the
    // first written to in the destination.
    mode_t first_write_mode = 0;

    int rename_new(const std::string& from, const std::string& to) override {
        run_meddle(to);
        return FaultFs::rename_new(from, to);
    }
    int link_new(int h, const std::string& to) override {
        run_meddle(to);
        return FaultFs::link_new(h, to);
    }
    int rename_new_at(int dir, const std::string& from, const std::string& to) override {
        run_meddle(path_of(dir) + "/" + to);
        return FaultFs::rename_new_at(dir, from, to);
    }
    int rename_new_between(int from_dir, const std::string& from, int to_dir,
                           const std::string& to) override {
        run_meddle(path_of(to_dir) + "/" + to);
        return FaultFs::rename_new_between(from_dir, from, to_dir, to);
    }
    int link_new_at(int h, int dir, const std::string& name) override {
        run_meddle(path_of(dir) + "/" + name);
        return FaultFs::link_new_at(h, dir, name);
    }
    // Only a copy's name: the busy flag is named the same way.
    void run_meddle(const std::string& to) {
        if (to.find("hold/") == std::string::npos)
            return;
        if (meddle)
            meddle();
        meddle = nullptr;
    }
    long copy(int in, int out, size_t size, bool holes) override {
        note_mode(out);
        return FaultFs::copy(in, out, size, holes);
    }
    long write(int h, const void* buf, size_t size) override {
        note_mode(h);
        return FaultFs::write(h, buf, size);
    }
    void note_mode(int h) {
        struct stat st;
        if (first_write_mode == 0 && path_of(h).find("hold") != std::string::npos &&
            fstat(h, &st) == 0)
            first_write_mode = st.st_mode & 07777;
    }
};

TEST(Transfer, FailedCopyLeavesSourceAndNoTarget) {
    const Fault faults[] = {
        {"copy", "^OUT\\A.PKT", true},        {"write", "^OUT\\A.PKT", false},
        {"sync_volume", "^OUT\\A.PKT", true}, {"close", "^OUT\\A.PKT", true},
        {"sync_volume", "#OUT\\A.PKT", true}, {"copy", "OUT\\A.PKT", true},
        {"close", "OUT\\A.PKT", true},        {"give_mode", "^OUT\\A.PKT", true},
        {"publish", "^OUT\\A.PKT", true},     {"publish", "OUT\\A.PKT", true},
    };
    for (const Way& way : ways) {
        for (const Fault& f : faults) {
            Scratch scratch;
            make_outbound(scratch, f.line);
            if (!tried_here(way, "hold"))
                continue;
            CopyFs fs;
            fs.fs.kernel_copy = f.kernel_copy;
            fs.fs.unnamed = way.unnamed;
            std::string op = f.op;
            if (op == "publish")
                op = way.publish_op;
            if (op == "give_mode" && way.mode_op == nullptr)
                continue;
            if (op == "give_mode")
                op = way.mode_op;
            fs.fs.fail(op, "hold/");
            long long result;
            std::string out = run_pass(&result);
            SCOPED_TRACE(op + " " + f.line);
            EXPECT_EQ(std::string("Processing: ") + f.line +
                          "\nError copying to destination file: HOLD\\A.PKT - Skipping\n"
                          "Updating input file: HUB.FLO\n",
                      pass_output(out));
            EXPECT_EQ(1, result);
            EXPECT_EQ("mail", scratch.read("out/a.pkt"));
            EXPECT_EQ(std::set<std::string>(), names_in("hold"));
            EXPECT_EQ(std::string(f.line) + "\r\n", scratch.read("hub.flo"));
        }
    }
}

TEST(Transfer, FailedSourceReadIsACopyFailure) {
    Scratch scratch;
    make_outbound(scratch, "^OUT\\A.PKT");
    scratch.write("out/a.pkt", std::string(3 << 20, 'm'));
    CopyFs fs;
    fs.fs.kernel_copy = false;
    fs.fs.fail("read", "out/a.pkt", 1);
    std::string out = run_pass();
    EXPECT_NE(std::string::npos,
              out.find("Error copying to destination file: HOLD\\A.PKT - Skipping\n"));
    EXPECT_EQ(std::string(3 << 20, 'm'), scratch.read("out/a.pkt"));
    EXPECT_FALSE(scratch.exists("hold/A.PKT"));
}

TEST(Transfer, EveryCopyIsCommittedInItsBatchsBarrier) {
    struct Case {
        const char* line;
        size_t size;
        int syncs;
        int writebacks;
    } cases[] = {
        {"OUT\\A.PKT", 4, 1, 0},         {"^OUT\\A.PKT", 4, 1, 0},
        {"#OUT\\A.PKT", 4, 1, 0},        {"OUT\\A.PKT", 64 << 10, 1, 1},
        {"^OUT\\A.PKT", 64 << 10, 1, 1}, {"#OUT\\A.PKT", 64 << 10, 1, 1},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        make_outbound(scratch, c.line);
        std::string mail(c.size, 'm');
        scratch.write("out/a.pkt", mail);
        CopyFs fs;
        run_pass();
        SCOPED_TRACE(std::string(c.line) + " of " + std::to_string(c.size));
        // The copy is committed with every other copy of its batch, in one
        // barrier, before it gets its target name: a plain copy too, whose
        // line leaves the list. A large copy has its write-back begun at
        // once, a small one leaves it to the commit.
        EXPECT_EQ(c.syncs, fs.fs.count("sync_volume", "hold/"));
        EXPECT_EQ(0, fs.fs.count("sync", "hold/"));
        EXPECT_EQ(c.writebacks, fs.fs.count("start_writeback", "hold/"));
        EXPECT_EQ(mail, scratch.read("hold/A.PKT"));
    }
}

TEST(Transfer, TargetSideFailuresLeaveTheDestinationAsItWas) {
    struct Case {
        const char* op;
        const char* path;
        const char* report;
    } cases[] = {
        {"create", "hold/", "Couldn't open destination file: HOLD\\A.PKT - Skipping\n"},
        {"path_type", "hold/A.PKT", "Couldn't open destination file: HOLD\\A.PKT - Skipping\n"},
        {"id", "out/a.pkt", "Couldn't open or nonexistant file: OUT\\A.PKT - Skipping\n"},
    };
    for (const Way& way : ways) {
        for (const Case& c : cases) {
            Scratch scratch;
            make_outbound(scratch, "^OUT\\A.PKT");
            if (!tried_here(way, "hold"))
                continue;
            CopyFs fs;
            fs.fs.unnamed = way.unnamed;
            std::string op = c.op == std::string("create") ? way.create_op : c.op;
            fs.fs.fail(op, c.path);
            std::string out = run_pass();
            SCOPED_TRACE(op);
            EXPECT_EQ(std::string("Processing: ^OUT\\A.PKT\n") + c.report +
                          "Updating input file: HUB.FLO\n",
                      pass_output(out));
            EXPECT_EQ("mail", scratch.read("out/a.pkt"));
            EXPECT_EQ(std::set<std::string>(), names_in("hold"));
        }
    }
}

TEST(Transfer, AnExistingTargetIsNeverReplaced) {
    struct Case {
        const char* line;
        const char* existing;
        const char* report;
        const char* source_after;
    } cases[] = {
        {"^OUT\\A.PKT", "other", "Destination file exists: HOLD\\A.PKT - Skipping\n", "mail"},
        {"#OUT\\A.PKT", "mai", "Destination file exists: HOLD\\A.PKT - Skipping\n", "mail"},
        {"OUT\\A.PKT", "", "Destination file exists: HOLD\\A.PKT - Skipping\n", "mail"},
        // The very same bytes are the copy.
        {"^OUT\\A.PKT", "mail", "Source file deleted: OUT\\A.PKT\n", nullptr},
        {"#OUT\\A.PKT", "mail", "Source file truncated: OUT\\A.PKT\n", ""},
        {"OUT\\A.PKT", "mail", "Source file copied to: HOLD\\A.PKT\n", "mail"},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        make_outbound(scratch, c.line);
        scratch.write("hold/a.pkt", c.existing);
        CopyFs fs;
        std::string out = run_pass();
        SCOPED_TRACE(std::string(c.line) + " over \"" + c.existing + "\"");
        EXPECT_NE(std::string::npos, pass_output(out).find(c.report)) << out;
        EXPECT_EQ(c.existing, scratch.read("hold/a.pkt"));
        EXPECT_EQ(std::set<std::string>{"a.pkt"}, names_in("hold"));
        if (c.source_after != nullptr) {
            EXPECT_EQ(c.source_after, scratch.read("out/a.pkt"));
        } else {
            EXPECT_FALSE(scratch.exists("out/a.pkt"));
        }
        // An identical file stands in for a copy that is about to be
        // trusted with the only bytes, or whose line is to leave the list:
        // it is committed like one.
        bool counts = std::string(c.existing) == "mail";
        EXPECT_EQ(counts ? 1 : 0, fs.fs.count("sync_volume", "hold/"));
        EXPECT_EQ(0, fs.fs.count("open", "hold/.tarv-"));
        EXPECT_EQ(0, fs.fs.count("open_unnamed", "hold/"));
    }
}

TEST(Transfer, AnIdenticalTargetThatCannotBeCommittedIsNoCopy) {
    Scratch scratch;
    make_outbound(scratch, "^OUT\\A.PKT");
    scratch.write("hold/A.PKT", "mail");
    CopyFs fs;
    fs.fs.fail("sync_volume", "hold/");
    std::string out = run_pass();
    EXPECT_EQ(
        "Processing: ^OUT\\A.PKT\n"
        "Error copying to destination file: HOLD\\A.PKT - Skipping\n"
        "Updating input file: HUB.FLO\n",
        pass_output(out));
    EXPECT_EQ("mail", scratch.read("out/a.pkt"));
    // Not this run's copy: it is left as it was.
    EXPECT_EQ("mail", scratch.read("hold/A.PKT"));
}

// A barrier shared by a batch fails for one entry's own file: that entry
// fails, and no other. (Where every file is committed by its own fsync, the
// copy of B.PKT cannot be committed under its name.)
TEST(Transfer, OneEntrysPartOfABarrierFailsThatEntryAlone) {
    for (const Way& way : ways) {
        Scratch scratch;
        scratch.mkdir("out");
        scratch.mkdir("hold");
        for (const char* name : {"a", "b", "c"})
            scratch.write(std::string("out/") + name + ".pkt", name);
        scratch.write("hub.flo", "#OUT\\A.PKT\r\n#OUT\\B.PKT\r\nOUT\\C.PKT\r\n");
        CopyFs fs;
        fs.fs.unnamed = way.unnamed;
        fs.fs.per_file_commits = true;
        fs.fs.fail("sync", "hold/B.PKT");
        std::string out = run_pass();
        SCOPED_TRACE(way.unnamed ? "unnamed" : "named");
        EXPECT_EQ(
            "Processing: #OUT\\A.PKT\n"
            "Source file truncated: OUT\\A.PKT\n"
            "Processing: #OUT\\B.PKT\n"
            "Error copying to destination file: HOLD\\B.PKT - Skipping\n"
            "Processing: OUT\\C.PKT\n"
            "Source file copied to: HOLD\\C.PKT\n"
            "Updating input file: HUB.FLO\n",
            pass_output(out));
        EXPECT_EQ((std::set<std::string>{"A.PKT", "C.PKT"}), names_in("hold"));
        EXPECT_EQ("", scratch.read("out/a.pkt"));
        EXPECT_EQ("b", scratch.read("out/b.pkt"));
        EXPECT_EQ("#OUT\\B.PKT\r\n", scratch.read("hub.flo"));
    }
}

TEST(Transfer, ATargetThatAppearsDuringTheCopyIsNeverReplaced) {
    // Another program takes the name while the copy is made: the entry then
    // fares as it would had the name been taken from the start, and a second
    // name of its own source is never taken for its copy.
    struct Case {
        const char* what;
        std::function<void(const Scratch&, FaultFs*)> make;
        const char* report;
    } cases[] = {
        {"other bytes", [](const Scratch& s, FaultFs*) { s.write("hold/A.PKT", "other"); },
         "Destination file exists: HOLD\\A.PKT - Skipping\n"},
        {"the same bytes", [](const Scratch& s, FaultFs*) { s.write("hold/A.PKT", "mail"); },
         "Source file deleted: OUT\\A.PKT\n"},
        // It came after the batch's first barrier: its own fsync is its commit.
        {"the same bytes, that cannot be committed",
         [](const Scratch& s, FaultFs* fs) {
             s.write("hold/A.PKT", "mail");
             fs->fail("sync", "hold/A.PKT");
         },
         "Error copying to destination file: HOLD\\A.PKT - Skipping\n"},
        {"a directory", [](const Scratch& s, FaultFs*) { s.mkdir("hold/A.PKT"); },
         "Couldn't open destination file: HOLD\\A.PKT - Skipping\n"},
        {"the source itself",
         [](const Scratch&, FaultFs*) { ASSERT_EQ(0, link("out/a.pkt", "hold/A.PKT")); },
         "Source and destination are the same file: OUT\\A.PKT - Skipping\n"},
        {"a file that cannot be looked at",
         [](const Scratch& s, FaultFs* fs) {
             s.write("hold/A.PKT", "mail");
             fs->fail("path_type", "hold/A.PKT");
         },
         "Couldn't open destination file: HOLD\\A.PKT - Skipping\n"},
    };
    for (const Way& way : ways) {
        for (const Case& c : cases) {
            Scratch scratch;
            make_outbound(scratch, "^OUT\\A.PKT");
            MeddlingFs fs;
            fs.unnamed = way.unnamed;
            UseFs use(&fs);
            fs.meddle = [&] { c.make(scratch, &fs); };
            std::string out = run_pass();
            bool deleted = std::string(c.what) == "the same bytes";
            SCOPED_TRACE(std::string(c.what) + (way.unnamed ? " unnamed" : " named"));
            EXPECT_EQ(
                std::string("Processing: ^OUT\\A.PKT\n") + c.report +
                    (deleted ? "Deleting input file: HUB.FLO\n" : "Updating input file: HUB.FLO\n"),
                pass_output(out));
            EXPECT_EQ(std::set<std::string>{"A.PKT"}, names_in("hold"));
            EXPECT_EQ(!deleted, scratch.exists("out/a.pkt"));
            if (!deleted) {
                EXPECT_EQ("mail", scratch.read("out/a.pkt"));
            }
            if (deleted) {
                EXPECT_EQ(1, fs.count("sync", "hold/A.PKT"));
            }
        }
    }
}

TEST(Transfer, OnlyTheUnchangedFileThatWasCopiedIsDestroyed) {
    struct Change {
        const char* what;
        std::function<void(const Scratch&)> make;
        const char* source_after;
    } changes[] = {
        {"appended", [](const Scratch& s) { s.write("out/a.pkt", "mail and more"); },
         "mail and more"},
        {"rewritten in place, same size",
         [](const Scratch&) {
             int fd = open("out/a.pkt", O_WRONLY);
             ASSERT_EQ(1, pwrite(fd, "M", 1, 0));
             struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
             futimens(fd, later);
             close(fd);
         },
         "Mail"},
        {"renamed over",
         [](const Scratch& s) {
             s.write("out/new.pkt", "news");
             ASSERT_EQ(0, rename("out/new.pkt", "out/a.pkt"));
         },
         "news"},
        {"removed", [](const Scratch&) { ASSERT_EQ(0, unlink("out/a.pkt")); }, nullptr},
    };
    for (const Way& way : ways) {
        for (const Change& change : changes) {
            for (const char* line : {"^OUT\\A.PKT", "#OUT\\A.PKT"}) {
                Scratch scratch;
                make_outbound(scratch, line);
                MeddlingFs fs;
                fs.unnamed = way.unnamed;
                UseFs use(&fs);
                fs.meddle = [&] { change.make(scratch); };
                long long result;
                std::string out = run_pass(&result);
                SCOPED_TRACE(std::string(change.what) + " " + line +
                             (way.unnamed ? " unnamed" : " named"));
                std::string report =
                    line[0] == '#' && change.source_after == nullptr
                        ? "Error truncating source file: OUT\\A.PKT\n"
                        : "Source file changed during copy: OUT\\A.PKT - Skipping\n";
                EXPECT_EQ(std::string("Processing: ") + line + "\n" + report +
                              "Updating input file: HUB.FLO\n",
                          pass_output(out));
                EXPECT_EQ(1, result);
                // The source is as the other program left it. The copy of what
                // it was goes, so that the next run copies it as it is then;
                // but stays when the source is gone, for it holds the only bytes.
                if (change.source_after != nullptr) {
                    EXPECT_EQ(change.source_after, scratch.read("out/a.pkt"));
                    EXPECT_FALSE(scratch.exists("hold/A.PKT"));
                } else {
                    EXPECT_EQ("mail", scratch.read("hold/A.PKT"));
                }
                EXPECT_EQ(std::string(line) + "\r\n", scratch.read("hub.flo"));
            }
        }
    }
}

TEST(Transfer, ACheckThatCannotBeMadeDestroysNothing) {
    for (const char* line : {"^OUT\\A.PKT", "#OUT\\A.PKT"}) {
        Scratch scratch;
        make_outbound(scratch, line);
        CopyFs fs;
        fs.fs.fail("path_id", "out/a.pkt");
        std::string out = run_pass();
        EXPECT_NE(std::string::npos,
                  out.find("Source file changed during copy: OUT\\A.PKT - Skipping\n"))
            << line;
        EXPECT_EQ("mail", scratch.read("out/a.pkt"));
    }
}

TEST(Transfer, AFailedTruncationIsReported) {
    Scratch scratch;
    make_outbound(scratch, "#OUT\\A.PKT");
    CopyFs fs;
    fs.fs.fail("truncate", "out/a.pkt");
    std::string out = run_pass();
    EXPECT_EQ(
        "Processing: #OUT\\A.PKT\n"
        "Error truncating source file: OUT\\A.PKT\n"
        "Updating input file: HUB.FLO\n",
        pass_output(out));
    EXPECT_EQ("mail", scratch.read("out/a.pkt"));
}

pid_t dead_pid() {
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    EXPECT_GT(child, 0);
    EXPECT_EQ(child, waitpid(child, nullptr, 0));
    return child;
}

// A killed run's temporary copies are in the destination's directory of
// them, the run's own: a later run, whether it copies anything or not,
// finds them there without reading the destination through.
TEST(Transfer, LeftoversOfKilledRunsGoAndLiveOnesStay) {
    for (const char* line : {"OUT\\A.PKT", "OUT\\MISSING.PKT"}) {
        Scratch scratch;
        make_outbound(scratch, line);
        std::string dead = std::to_string(dead_pid()), own = std::to_string(getpid());
        ASSERT_EQ(0, ::mkdir("hold/.tarv-tmp", 0700));
        const char* kept[] = {".tarv-1-0.tmp",  "tarv-5-0.tmp", ".tarv-x-0.tmp",
                              ".tarv-1-0.tmp2", ".tarv-1.tmp",  "OTHER.PKT"};
        for (const char* name : kept)
            scratch.write(std::string("hold/.tarv-tmp/") + name, "x");
        scratch.write("hold/.tarv-tmp/.tarv-" + dead + "-3.tmp", "dead");
        scratch.write("hold/.tarv-tmp/.tarv-" + own + "-7.tmp",
                      "an earlier process of this number");
        scratch.write("hold/.tarv-tmp/.tarv-1-9.tmp", "old");
        struct timespec old[2] = {{0, UTIME_OMIT}, {time(nullptr) - 25 * 3600, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, "hold/.tarv-tmp/.tarv-1-9.tmp", old, 0));
        // One in the destination itself is no copy of this program's.
        scratch.write("hold/.tarv-" + dead + "-4.tmp", "elsewhere");
        std::string out = run_pass();
        std::set<std::string> expected(std::begin(kept), std::end(kept));
        EXPECT_EQ(expected, names_in("hold/.tarv-tmp")) << out;
        std::set<std::string> hold = {".tarv-tmp", ".tarv-" + dead + "-4.tmp"};
        if (std::string(line) == "OUT\\A.PKT")
            hold.insert("A.PKT");
        EXPECT_EQ(hold, names_in("hold")) << out;
    }
}

// Copies made under a name are made in the directory of them, which goes
// once empty; one that is not the run's own is never used.
TEST(Transfer, TemporaryCopiesHaveADirectoryOfTheRunsOwn) {
    for (mode_t mode : {mode_t{0}, mode_t{0700}, mode_t{0755}}) {
        Scratch scratch;
        make_outbound(scratch, "OUT\\A.PKT");
        std::string dead = std::to_string(dead_pid());
        if (mode != 0) {
            ASSERT_EQ(0, ::mkdir("hold/.tarv-tmp", mode));
            ASSERT_EQ(0, chmod("hold/.tarv-tmp", mode));
            scratch.write("hold/.tarv-tmp/.tarv-" + dead + "-0.tmp", "dead");
        }
        CopyFs fs;
        fs.fs.unnamed = false;
        std::string out = run_pass();
        EXPECT_EQ(
            "Processing: OUT\\A.PKT\nSource file copied to: HOLD\\A.PKT\n"
            "Deleting input file: HUB.FLO\n",
            pass_output(out));
        std::set<std::string> hold = {"A.PKT"};
        if (mode == 0755)
            hold.insert(".tarv-tmp");  // another's: left as it is
        EXPECT_EQ(hold, names_in("hold")) << std::oct << mode;
        if (mode == 0755) {
            EXPECT_EQ(std::set<std::string>{".tarv-" + dead + "-0.tmp"},
                      names_in("hold/.tarv-tmp"));
        }
    }
}

TEST(Transfer, ALeftoverThatCannotBeRemovedIsReported) {
    Scratch scratch;
    make_outbound(scratch, "OUT\\A.PKT");
    ASSERT_EQ(0, ::mkdir("hold/.tarv-tmp", 0700));
    scratch.write("hold/.tarv-tmp/.tarv-" + std::to_string(getpid()) + "-0.tmp", "x");
    CopyFs fs;
    fs.fs.fail("remove", "hold/.tarv-tmp/.tarv-" + std::to_string(getpid()) + "-0.tmp");
    std::string out = run_pass();
    // Reported as the run begins, before its list's first line.
    size_t from = out.find("Error deleting"), to = out.find("\n\nFiles processed");
    ASSERT_NE(std::string::npos, from) << out;
    EXPECT_EQ("Error deleting temporary file: HOLD\\.tarv-tmp\\.tarv-" + std::to_string(getpid()) +
                  "-0.tmp\n"
                  "Processing: OUT\\A.PKT\n"
                  "Source file copied to: HOLD\\A.PKT\n"
                  "Deleting input file: HUB.FLO\n",
              out.substr(from, to - from));
}

TEST(Transfer, TheCopyKeepsTheSourcesBitsAndTheTemporaryFileIsPrivate) {
    struct Case {
        mode_t source;
        mode_t copy;
    } cases[] = {{0600, 0600}, {0640, 0640}, {0666, 0644}, {04755, 0755}, {0400, 0400}};
    mode_t saved = umask(022);
    for (const Way& way : ways) {
        for (const Case& c : cases) {
            Scratch scratch;
            make_outbound(scratch, "OUT\\A.PKT");
            ASSERT_EQ(0, chmod("out/a.pkt", c.source));
            MeddlingFs fs;
            fs.unnamed = way.unnamed;
            UseFs use(&fs);
            run_pass();
            struct stat st;
            ASSERT_EQ(0, stat("hold/A.PKT", &st));
            EXPECT_EQ(c.copy, st.st_mode & 07777) << std::oct << c.source << way.unnamed;
            // While it has a name and is being written, the copy is its
            // owner's alone; an unnamed one can be opened by nobody else.
            EXPECT_EQ(way.unnamed ? c.copy : 0600u, fs.first_write_mode)
                << std::oct << c.source << way.unnamed;
        }
    }
    umask(saved);
}

}  // namespace

namespace {

struct stat stat_of(const char* path) {
    struct stat st = {};
    stat(path, &st);
    return st;
}

const char kMoved[] =
    "Processing: ^OUT\\A.PKT\n"
    "Source file deleted: OUT\\A.PKT\n"
    "Deleting input file: HUB.FLO\n";

}  // namespace

TEST(Move, AOneNameSourceOnTheDestinationsVolumeIsMovedKeepingItsBitsAndTime) {
    Scratch scratch;
    make_outbound(scratch, "^OUT\\A.PKT");
    ASSERT_EQ(0, chmod("out/a.pkt", 0604));
    struct timespec old[2] = {{1000000000, 5}, {1000000000, 5}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, "out/a.pkt", old, 0));
    struct stat before = stat_of("out/a.pkt");
    ScopedFaultFs fs;
    std::string out = run_pass();
    EXPECT_EQ(kMoved, pass_output(out));
    struct stat after = stat_of("hold/A.PKT");
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(1u, after.st_nlink);
    EXPECT_EQ(0604u, after.st_mode & 07777);
    EXPECT_EQ(1000000000, after.st_mtim.tv_sec);
    EXPECT_EQ("mail", scratch.read("hold/A.PKT"));
    EXPECT_FALSE(scratch.exists("out/a.pkt"));
    // Not a byte was copied or written to the destination.
    EXPECT_EQ(0, fs.fs.count("copy", "hold/") + fs.fs.count("write", "hold/"));
    EXPECT_EQ(0, fs.fs.count("open_unnamed", "hold/"));
}

TEST(Move, WhatCannotBeMovedIsCopied) {
    struct Case {
        const char* what;
        const char* line;
        std::function<void(FaultFs*)> make;
        const char* report;
    } cases[] = {
        {"a source with a second name", "^OUT\\A.PKT",
         [](FaultFs*) { ASSERT_EQ(0, link("out/a.pkt", "out/a.second")); },
         "Source file deleted: OUT\\A.PKT\n"},
        {"another volume", "^OUT\\A.PKT", [](FaultFs* fs) { fs->links = false; },
         "Source file deleted: OUT\\A.PKT\n"},
        {"a link that fails, in a directory others may change", "^OUT\\A.PKT",
         [](FaultFs* fs) {
             ASSERT_EQ(0, chmod("out", 0775));
             fs->fail("link", "hold/");
         },
         "Source file deleted: OUT\\A.PKT\n"},
        {"a truncation", "#OUT\\A.PKT", [](FaultFs*) {}, "Source file truncated: OUT\\A.PKT\n"},
        {"a plain copy", "OUT\\A.PKT", [](FaultFs*) {}, "Source file copied to: HOLD\\A.PKT\n"},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        make_outbound(scratch, c.line);
        ino_t source = stat_of("out/a.pkt").st_ino;
        ScopedFaultFs fs;
        c.make(&fs.fs);
        std::string out = run_pass();
        SCOPED_TRACE(c.what);
        EXPECT_EQ(std::string("Processing: ") + c.line + "\n" + c.report +
                      "Deleting input file: HUB.FLO\n",
                  pass_output(out));
        EXPECT_EQ("mail", scratch.read("hold/A.PKT"));
        EXPECT_NE(source, stat_of("hold/A.PKT").st_ino);
        EXPECT_EQ(std::set<std::string>{"A.PKT"}, names_in("hold"));
    }
}

TEST(Move, ATargetThatIsTheSourcesOwnFileCompletesTheMove) {
    // A run stopped after the source got its second name: the next one
    // removes the first. A "#" entry never empties the file it delivers.
    for (const char* line : {"^OUT\\A.PKT", "#OUT\\A.PKT"}) {
        Scratch scratch;
        make_outbound(scratch, line);
        ASSERT_EQ(0, link("out/a.pkt", "hold/A.PKT"));
        ino_t source = stat_of("out/a.pkt").st_ino;
        std::string out = run_pass();
        SCOPED_TRACE(line);
        bool moves = line[0] == '^';
        EXPECT_EQ(moves ? std::string(kMoved)
                        : std::string("Processing: ") + line +
                              "\nSource and destination are the same file: OUT\\A.PKT - "
                              "Skipping\nUpdating input file: HUB.FLO\n",
                  pass_output(out));
        EXPECT_EQ(!moves, scratch.exists("out/a.pkt"));
        EXPECT_EQ(source, stat_of("hold/A.PKT").st_ino);
        EXPECT_EQ("mail", scratch.read("hold/A.PKT"));
    }
}

TEST(Move, AFailedBarrierLeavesTheSourceWhereItWas) {
    // Linked, in a directory others may change, or renamed, in one only this
    // user may: a barrier that fails takes the second name back, or gives
    // the file its first name back, and the line stays.
    struct Case {
        const char* op;
        const char* path;
        bool per_file;
        bool shared;
        const char* report;  // after the line's own
    } cases[] = {
        {"sync_volume", "hold/", false, true,
         "Error copying to destination file: HOLD\\A.PKT - Skipping\nUpdating input file: "
         "HUB.FLO\n"},
        {"sync", "hold/A.PKT", true, true,
         "Error copying to destination file: HOLD\\A.PKT - Skipping\nUpdating input file: "
         "HUB.FLO\n"},
        {"sync_dir_of", "hold/", true, true,
         "Error copying to destination file: HOLD\\A.PKT - Skipping\nUpdating input file: "
         "HUB.FLO\n"},
        {"sync_volume", "hold/", false, false,
         "Error copying to destination file: HOLD\\A.PKT - Skipping\nUpdating input file: "
         "HUB.FLO\n"},
        {"sync", "out/a.pkt", true, false,
         "Error copying to destination file: HOLD\\A.PKT - Skipping\nUpdating input file: "
         "HUB.FLO\n"},
        // The rename's directories, committed with the mark.
        {"sync_dir_of", "hold/", true, false,
         "Error updating input file: HUB.FLO\nUpdating input file: HUB.FLO\n"
         "Error updating input file: HUB.FLO\n"},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        make_outbound(scratch, "^OUT\\A.PKT");
        if (c.shared) {
            ASSERT_EQ(0, chmod("out", 0775));
        }
        ScopedFaultFs fs;
        fs.fs.per_file_commits = c.per_file;
        fs.fs.fail(c.op, c.path);
        std::string out = run_pass();
        SCOPED_TRACE(std::string(c.op) + (c.shared ? ", linked" : ", renamed"));
        EXPECT_EQ(std::string("Processing: ^OUT\\A.PKT\n") + c.report, pass_output(out));
        EXPECT_EQ("mail", scratch.read("out/a.pkt"));
        EXPECT_EQ(1u, stat_of("out/a.pkt").st_nlink);
        EXPECT_EQ(std::set<std::string>(), names_in("hold"));
        EXPECT_EQ("^OUT\\A.PKT\r\n", scratch.read("hub.flo"));
    }
}

namespace {

// The source's name given to another file the moment the move links it:
// what the target name held right after the link, seen as another program
// in the destination would see it.
struct SwappingFs : FaultFs {
    std::function<void()> swap;
    std::vector<std::string> seen;  // "link", "fifo" or the bytes
    int link_open_at(int h, int dir, const std::string& name) override {
        if (swap)
            swap();
        swap = nullptr;
        int r = FaultFs::link_open_at(h, dir, name);
        look();
        return r;
    }
    int link_new_at(int h, int dir, const std::string& name) override {
        int r = FaultFs::link_new_at(h, dir, name);
        look();
        return r;
    }
    void look() {
        struct stat st;
        if (lstat("hold/A.PKT", &st) != 0)
            return;
        if (!S_ISREG(st.st_mode)) {
            seen.push_back(S_ISLNK(st.st_mode) ? "link" : "fifo");
            return;
        }
        std::string bytes;
        FILE* f = fopen("hold/A.PKT", "rb");
        for (int ch; f != nullptr && (ch = fgetc(f)) != EOF;)
            bytes += static_cast<char>(ch);
        if (f != nullptr)
            fclose(f);
        seen.push_back(bytes);
    }
};

}  // namespace

TEST(Move, ASourceNameSwappedAsItIsLinkedNeverShowsInTheDestination) {
    // The mailer, or a hostile user of the outbound, renames the file Tarv
    // opened away and puts a link to a private file, a fifo or a file of
    // other bytes under its name: a collector of the destination must never
    // find any of them under a mail name, not even for a moment. (Where the
    // outbound is this user's alone, nobody else can swap a name, and a
    // move is a rename.)
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a link to a private file", [] { ASSERT_EQ(0, symlink("../secret", "out/a.pkt")); }},
        {"a fifo", [] { ASSERT_EQ(0, mkfifo("out/a.pkt", 0600)); }},
        {"another file",
         [] {
             FILE* f = fopen("out/a.pkt", "wb");
             ASSERT_NE(nullptr, f);
             fputs("other", f);
             fclose(f);
         }},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        make_outbound(scratch, "^OUT\\A.PKT");
        ASSERT_EQ(0, chmod("out", 0775));
        scratch.write("secret", "secret");
        SwappingFs fs;
        UseFs use(&fs);
        fs.swap = [&] {
            ASSERT_EQ(0, rename("out/a.pkt", "out/a.kept"));
            c.make();
        };
        run_pass();
        SCOPED_TRACE(c.what);
        for (const std::string& held : fs.seen)
            EXPECT_EQ("mail", held);
        EXPECT_EQ("secret", scratch.read("secret"));
        // The file opened is whole, under its new name or in the hold.
        EXPECT_EQ("mail", scratch.exists("out/a.kept") ? scratch.read("out/a.kept")
                                                       : scratch.read("hold/A.PKT"));
    }
}

TEST(Move, AFileWhoseFirstNameCannotBeRemovedKeepsOneName) {
    // Its line stays; the second name goes, so that the outbound's file and
    // the delivered one never are one file.
    Scratch scratch;
    make_outbound(scratch, "^OUT\\A.PKT");
    ScopedFaultFs fs;
    fs.fs.fail("remove", "out/a.pkt");
    std::string out = run_pass();
    EXPECT_EQ(
        "Processing: ^OUT\\A.PKT\n"
        "Error deleting source file: OUT\\A.PKT\n"
        "Updating input file: HUB.FLO\n",
        pass_output(out));
    EXPECT_EQ("mail", scratch.read("out/a.pkt"));
    EXPECT_EQ(1u, stat_of("out/a.pkt").st_nlink);
    EXPECT_EQ(std::set<std::string>(), names_in("hold"));
    EXPECT_EQ("^OUT\\A.PKT\r\n", scratch.read("hub.flo"));
}

namespace {

// The move's link is made, and then found not to name the file opened (as
// Wine finds a file of another drive letter on another volume): it is taken
// back, and the name lingers, as Windows removes a name only once no program
// holds the file open. Here it goes when Tarv lets go of the source, or,
// where another program holds the file, stays.
struct LingeringFs : FaultFs {
    bool held_elsewhere = false;
    int linked = -1;
    std::string lingering;
    int link_open_at(int h, int dir, const std::string& name) override {
        if (FaultFs::link_open_at(h, dir, name) == 0) {
            linked = h;
            lingering = path_of(dir) + "/" + name;
        }
        return -1;
    }
    int close(int h) override {
        if (h == linked && !held_elsewhere)
            unlink(lingering.c_str());
        if (h == linked)
            linked = -1;
        return FaultFs::close(h);
    }
};

}  // namespace

TEST(Move, ASecondNameTakenBackIsNeverTakenForTheCopy) {
    // The copy made instead is a file of its own, named once the source is
    // let go of; where the name still lingers then, the entry stays. The
    // plain copies of its batch are done either way.
    const char kList[] = "OUT\\B.PKT\r\n^OUT\\A.PKT\r\nOUT\\C.PKT\r\n";
    for (bool held : {false, true}) {
        Scratch scratch;
        make_outbound(scratch, "^OUT\\A.PKT");
        ASSERT_EQ(0, chmod("out", 0775));  // linked, not renamed
        scratch.write("out/b.pkt", "bee");
        scratch.write("out/c.pkt", "sea");
        scratch.write("hub.flo", kList);
        ino_t source = stat_of("out/a.pkt").st_ino;
        LingeringFs fs;
        fs.held_elsewhere = held;
        UseFs use(&fs);
        std::string out = run_pass();
        SCOPED_TRACE(held ? "held by another program" : "held by Tarv alone");
        std::string a = held ? "Error copying to destination file: HOLD\\A.PKT - Skipping\n"
                             : "Source file deleted: OUT\\A.PKT\n";
        EXPECT_EQ(
            "Processing: OUT\\B.PKT\n"
            "Source file copied to: HOLD\\B.PKT\n"
            "Processing: ^OUT\\A.PKT\n" +
                a +
                "Processing: OUT\\C.PKT\n"
                "Source file copied to: HOLD\\C.PKT\n" +
                (held ? "Updating input file: HUB.FLO\n" : "Deleting input file: HUB.FLO\n"),
            pass_output(out));
        EXPECT_EQ("bee", scratch.read("hold/B.PKT"));
        EXPECT_EQ("sea", scratch.read("hold/C.PKT"));
        if (held) {
            // The source whole, its line kept; the name that lingers is
            // the source's own file, and goes with its holder.
            EXPECT_EQ("mail", scratch.read("out/a.pkt"));
            EXPECT_EQ("^OUT\\A.PKT\r\n", scratch.read("hub.flo"));
            EXPECT_EQ(source, stat_of("hold/A.PKT").st_ino);
        } else {
            EXPECT_FALSE(scratch.exists("out/a.pkt"));
            EXPECT_EQ("mail", scratch.read("hold/A.PKT"));
            EXPECT_NE(source, stat_of("hold/A.PKT").st_ino);
        }
        EXPECT_EQ(std::set<std::string>({"A.PKT", "B.PKT", "C.PKT"}), names_in("hold"));
    }
}
