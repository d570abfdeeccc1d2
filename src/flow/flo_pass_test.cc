// Failures of the list and the keep file, injected through the file layer:
// whatever fails, every line that is to stay must still be in the list or,
// failing that, in the keep file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/fault_fs.h"
#include "support/scratch.h"
#include "tarv.h"

namespace {

// An outbound out/ holding a.pkt and b.pkt, and an empty destination hold/.
void make_outbound(const Scratch& scratch) {
    scratch.mkdir("out");
    scratch.mkdir("hold");
    scratch.write("out/a.pkt", "a");
    scratch.write("out/b.pkt", "b");
}

struct Pass : testing::Test {
    void SetUp() override {
        make_outbound(scratch);
    }
    // The console text of the pass, from its first report to the summary.
    std::string run() {
        const char* args[] = {"tarv", "-fHUB.FLO", "-dHOLD", nullptr};
        std::string out = run_captured(args);
        size_t at = out.find("\nUsing input file");
        return out.substr(at);
    }
    Scratch scratch;
};

TEST_F(Pass, KeepFileThatCannotBeCreatedStopsAndKeepsTheRest) {
    scratch.write("hub.flo",
                  "^OUT\\A.PKT\r\nOUT\\GONE.PKT\nX\r\n^OUT\\B.PKT\r\n\x1a"
                  "after");
    ScopedFaultFs fs;
    fs.fs.fail("open", "tmpflo.$$$");
    EXPECT_EQ(
        "\nUsing input file: HUB.FLO\n"
        "Processing: ^OUT\\A.PKT\n"
        "Source file deleted: OUT\\A.PKT\n"
        "Processing: OUT\\GONE.PKT\n"
        "Couldn't open or nonexistant file: OUT\\GONE.PKT - Skipping\n"
        "Couldn't open keep file: tmpflo.$$$ - Stopping\n"
        "Updating input file: HUB.FLO\n"
        "\n\nFiles processed: 2\n",
        run());
    EXPECT_EQ(
        "OUT\\GONE.PKT\nX\r\n^OUT\\B.PKT\r\n\x1a"
        "after",
        scratch.read("hub.flo"));
    EXPECT_EQ("b", scratch.read("out/b.pkt"));
    EXPECT_FALSE(scratch.exists("hold/B.PKT"));
    EXPECT_FALSE(scratch.exists("tmpflo.$$$"));
}

TEST_F(Pass, KeepFileWriteFailureStopsAndKeepsEveryLine) {
    scratch.write("hub.flo", "M1\r\n^OUT\\A.PKT\r\nM2\r\n^OUT\\B.PKT\r\n");
    ScopedFaultFs fs;
    fs.fs.fail("pwrite", "tmpflo.$$$", 1);
    std::string out = run();
    EXPECT_NE(std::string::npos, out.find("Couldn't open or nonexistant file: M2 - Skipping\n"
                                          "Error writing keep file: tmpflo.$$$ - Stopping\n"
                                          "Updating input file: HUB.FLO\n"));
    EXPECT_EQ(std::string::npos, out.find("Processing: ^OUT\\B.PKT"));
    EXPECT_EQ("M1\r\nM2\r\n^OUT\\B.PKT\r\n", scratch.read("hub.flo"));
    EXPECT_FALSE(scratch.exists("tmpflo.$$$"));
}

TEST_F(Pass, KeptLinesLongerThanTheirOriginalsStillFit) {
    // Bare line feeds come back as CR LF, so the kept lines outgrow the
    // bytes they came from; the rest of the list must move up, not be
    // overwritten.
    scratch.write("hub.flo", "M1\nM2\nM3\n^OUT\\A.PKT\nM4\n");
    ScopedFaultFs fs;
    fs.fs.fail("pwrite", "tmpflo.$$$", 3);
    run();
    EXPECT_EQ("M1\r\nM2\r\nM3\r\nM4\n", scratch.read("hub.flo"));
}

TEST_F(Pass, ListThatCannotBeReadToItsEndKeepsItsRest) {
    std::string list;
    std::vector<std::string> lines;
    for (int i = 0; list.size() < 70000; ++i) {
        std::string n = std::to_string(i);
        bool handled = i % 10 == 3;
        std::string line = handled ? "^OUT\\F" + n + ".PKT" : "MISSING" + n + std::string(200, 'x');
        if (handled)
            scratch.write("out/F" + n + ".PKT", n);
        lines.push_back(line);
        list += line + "\r\n";
    }
    // The first read takes 65536 bytes and the second fails: the line that
    // crosses that point is the first one not handled.
    std::string expected;
    size_t offset = 0;
    for (const std::string& line : lines) {
        if (offset + line.size() + 2 > 65536) {
            expected += list.substr(offset);
            break;
        }
        if (line[0] != '^')
            expected += line + "\r\n";
        offset += line.size() + 2;
    }
    scratch.write("hub.flo", list);
    ScopedFaultFs fs;
    fs.fs.fail("read", "hub.flo", 1);
    std::string out = run();
    EXPECT_NE(std::string::npos, out.find("Error reading input file: HUB.FLO - Stopping\n"
                                          "Updating input file: HUB.FLO\n"));
    EXPECT_EQ(expected, scratch.read("hub.flo"));
}

TEST_F(Pass, ListThatCannotBeReadToItsEndFinishesTheBatchItHolds) {
    // Every line a "^" entry of 400 bytes: when the second read fails, a
    // batch is waiting for its commit. It is finished as one entry at a time
    // would have finished it, and then the failed read is reported.
    std::string list, dots, expected, rest;
    for (int k = 0; k < 190; ++k)
        dots += ".\\";
    size_t reached = 0;
    for (int i = 0; i < 193; ++i) {
        char name[16];
        snprintf(name, sizeof name, "F%04d.PKT", i);
        scratch.write(std::string("out/") + name, name);
        std::string line = std::string("^OUT\\") + dots + name;
        if (list.size() + line.size() + 2 <= 65536) {
            expected += "Processing: " + line + "\nSource file deleted: " + line.substr(1) + "\n";
            ++reached;
        } else {
            rest += line + "\r\n";
        }
        list += line + "\r\n";
    }
    scratch.write("hub.flo", list);
    {
        ScopedFaultFs fs;
        fs.fs.fail("read", "hub.flo", 1);
        EXPECT_EQ("\nUsing input file: HUB.FLO\n" + expected +
                      "Error reading input file: HUB.FLO - Stopping\n"
                      "Updating input file: HUB.FLO\n"
                      "\n\nFiles processed: " +
                      std::to_string(reached) + "\n",
                  run());
    }
    EXPECT_EQ(rest, scratch.read("hub.flo"));
    for (size_t i = 0; i < 193; ++i) {
        char name[16];
        snprintf(name, sizeof name, "F%04zu.PKT", i);
        EXPECT_EQ(i >= reached, scratch.exists(std::string("out/") + name)) << name;
        EXPECT_EQ(i < reached ? name : "", scratch.read(std::string("hold/") + name));
    }
}

TEST_F(Pass, FailedUpdateLeavesTheMarkedList) {
    // The new list is written beside the old one and renamed over it; any
    // failure before the rename leaves the old list, its handled lines
    // marked, so that the next run finishes it. The keep file goes all the
    // same: the old list holds its lines as they were, whether the keep file
    // was made by the run or left by an earlier one.
    struct Case {
        const char* op;
        const char* path;
        bool replaced;
    } cases[] = {
        {"open", "hub.tv$", false},       {"pwrite", "hub.tv$", false},
        {"sync", "hub.tv$", false},       {"keep_owner_and_mode", "hub.tv$", false},
        {"rename", "hub.tv$", false},     {"pread", "tmpflo.$$$", false},
        {"sync_dir_of", "hub.flo", true},
    };
    for (const Case& c : cases) {
        for (bool left_before : {false, true}) {
            Scratch inner;
            make_outbound(inner);
            inner.write("hub.flo", "M1\r\n^OUT\\A.PKT\r\nM2\n");
            if (left_before)
                inner.write("tmpflo.$$$", "lines an earlier run kept\r\n");
            {
                ScopedFaultFs fs;
                fs.fs.fail(c.op, c.path);
                std::string out = run();
                SCOPED_TRACE(c.op);
                EXPECT_NE(std::string::npos, out.find("Updating input file: HUB.FLO\n"
                                                      "Error updating input file: HUB.FLO\n"));
            }
            EXPECT_EQ(c.replaced ? "M1\r\nM2\r\n" : "M1\r\n~OUT\\A.PKT\r\nM2\n",
                      inner.read("hub.flo"));
            EXPECT_FALSE(inner.exists("hub.tv$"));
            EXPECT_FALSE(inner.exists("hub.bsy"));
            EXPECT_FALSE(inner.exists("tmpflo.$$$"));
            EXPECT_EQ("a", inner.read("hold/A.PKT"));
        }
    }
}

TEST_F(Pass, ALineThatStaysAfterItsMarkGetsItsOwnFirstByteBack) {
    // Marked, then kept because its source could not be destroyed: the list
    // that the failed update leaves must not read as done for that line,
    // whatever byte began it.
    for (const char* line : {"^OUT\\A.PKT", "\r^OUT\\A.PKT", "\r\r#OUT\\A.PKT"}) {
        Scratch inner;
        make_outbound(inner);
        std::string list = std::string("M1\r\n") + line + "\r\n^OUT\\B.PKT\r\n";
        inner.write("hub.flo", list);
        {
            ScopedFaultFs fs;
            fs.fs.fail("remove", "out/a.pkt");
            fs.fs.fail("truncate", "out/a.pkt");
            fs.fs.fail("rename", "hub.tv$");
            std::string out = run();
            EXPECT_NE(std::string::npos, out.find("Error updating input file: HUB.FLO\n")) << out;
        }
        std::string marked = list;
        marked.replace(marked.find("^OUT\\B"), 1, "~");
        EXPECT_EQ(marked, inner.read("hub.flo"));
        EXPECT_EQ("a", inner.read("out/a.pkt"));
        EXPECT_FALSE(inner.exists("out/b.pkt"));
        EXPECT_FALSE(inner.exists("tmpflo.$$$"));
    }
}

TEST_F(Pass, EntriesAfterTheStopOfTheirBatchAreLeftForTheNextRun) {
    // A's source cannot be deleted and its line cannot be kept: the pass
    // stops at A. B was copied and marked with A's batch, but one entry at a
    // time would never have reached it; its line must not read as done. Its
    // copy goes only once its first byte is back on disk: when that cannot
    // be committed, the copy stays beside it.
    for (bool commits : {true, false}) {
        Scratch inner;
        make_outbound(inner);
        inner.write("hub.flo", "^OUT\\A.PKT\r\n^OUT\\B.PKT\r\n#OUT\\B.PKT\r\n");
        {
            ScopedFaultFs fs;
            fs.fs.links = false;  // copies, not moves
            fs.fs.fail("remove", "out/a.pkt");
            fs.fs.fail("pwrite", "tmpflo.$$$");
            if (!commits)
                fs.fs.fail("sync", "hub.flo", 1);  // the marks' commit goes through
            EXPECT_EQ(
                "\nUsing input file: HUB.FLO\n"
                "Processing: ^OUT\\A.PKT\n"
                "Error deleting source file: OUT\\A.PKT\n"
                "Error writing keep file: tmpflo.$$$ - Stopping\n"
                "\n\nFiles processed: 1\n",
                run());
        }
        SCOPED_TRACE(commits ? "first bytes committed" : "first bytes not committed");
        EXPECT_EQ("^OUT\\A.PKT\r\n^OUT\\B.PKT\r\n#OUT\\B.PKT\r\n", inner.read("hub.flo"));
        EXPECT_EQ("a", inner.read("out/a.pkt"));
        EXPECT_EQ("b", inner.read("out/b.pkt"));
        EXPECT_EQ(!commits, inner.exists("hold/B.PKT"));
    }
}

TEST_F(Pass, ACopyWhoseSourceChangedAfterItsMarkGoesOnlyOnceTheMarkIsGone) {
    // The source grows just as the marks are committed: the entry stays, and
    // its copy is taken back. Until the line's first byte is back on disk a
    // crash would leave the line reading as done, so the copy must be there
    // until then: until the byte is committed, or, when that commit fails,
    // until the list's new contents are.
    struct ChangingFs : FaultFs {
        bool changed = false;
        int sync(int h) override {
            if (!changed && path_of(h).find("hub.flo") != std::string::npos) {
                changed = true;
                FILE* f = fopen("out/a.pkt", "ab");
                fputs(" and more", f);
                fclose(f);
            }
            return FaultFs::sync(h);
        }
    };
    for (bool commits : {true, false}) {
        Scratch inner;
        make_outbound(inner);
        inner.write("hub.flo", "^OUT\\A.PKT\r\n");
        ChangingFs fs;
        fs.links = false;  // a copy, not a move
        UseFs use(&fs);
        if (!commits)
            fs.fail("sync", "hub.flo", 1, 1);
        SCOPED_TRACE(commits ? "first byte committed" : "first byte not committed");
        EXPECT_EQ(
            "\nUsing input file: HUB.FLO\n"
            "Processing: ^OUT\\A.PKT\n"
            "Source file changed during copy: OUT\\A.PKT - Skipping\n"
            "Updating input file: HUB.FLO\n"
            "\n\nFiles processed: 1\n",
            run());
        EXPECT_EQ("^OUT\\A.PKT\r\n", inner.read("hub.flo"));
        EXPECT_EQ("a and more", inner.read("out/a.pkt"));
        EXPECT_FALSE(inner.exists("hold/A.PKT"));
        // The marks committed, the first byte written back and committed (or
        // the new list put in place), and only then the copy removed.
        std::string order;
        for (const auto& call : fs.calls()) {
            bool list = call.second.find("hub.flo") != std::string::npos;
            if (list && (call.first == "pwrite" || call.first == "sync"))
                order += call.first == "pwrite" ? 'w' : 's';
            if (call.first == "rename" && call.second.find("hub.tv$") != std::string::npos)
                order += 'R';
            if (call.first == "remove" && call.second.find("hold/A.PKT") != std::string::npos)
                order += 'r';
        }
        if (commits) {
            EXPECT_EQ(0u, order.find("wswsr")) << order;
        } else {
            EXPECT_EQ(0u, order.find("wsws")) << order;
            EXPECT_LT(order.find('R'), order.find('r')) << order;
        }
    }
}

TEST_F(Pass, AStopInABatchBeingCommittedLeavesTheNextBatchForTheNextRun) {
    // The first 1,024 entries fill a batch, which is committed while the
    // rest are copied; then F0005 stops the pass. Nothing after it may read
    // as done, nor any of its sources be gone.
    std::string list, rest, expected = "\nUsing input file: HUB.FLO\n";
    for (int i = 0; i < 1100; ++i) {
        char name[16], line[32];
        snprintf(name, sizeof name, "f%04d.pkt", i);
        snprintf(line, sizeof line, "^OUT\\F%04d.PKT", i);
        scratch.write(std::string("out/") + name, name);
        list += std::string(line) + "\r\n";
        if (i >= 5)
            rest += std::string(line) + "\r\n";
        if (i < 5)
            expected +=
                std::string("Processing: ") + line + "\nSource file deleted: " + (line + 1) + "\n";
    }
    expected +=
        "Processing: ^OUT\\F0005.PKT\n"
        "Error deleting source file: OUT\\F0005.PKT\n"
        "Error writing keep file: tmpflo.$$$ - Stopping\n"
        "Updating input file: HUB.FLO\n"
        "\n\nFiles processed: 6\n";
    scratch.write("hub.flo", list);
    {
        ScopedFaultFs fs;
        fs.fs.fail("remove", "out/f0005.pkt");
        fs.fs.fail("pwrite", "tmpflo.$$$");
        EXPECT_EQ(expected, run());
    }
    EXPECT_EQ(rest, scratch.read("hub.flo"));
    for (int i = 0; i < 1100; ++i) {
        char name[16], copy[16];
        snprintf(name, sizeof name, "out/f%04d.pkt", i);
        snprintf(copy, sizeof copy, "hold/F%04d.PKT", i);
        EXPECT_EQ(i >= 5, scratch.exists(name)) << name;
        // Only the entries done are in the destination: the rest are taken
        // back, F0005's second name too (a moved file whose first name could
        // not be removed must not keep two).
        EXPECT_EQ(i < 5, scratch.exists(copy)) << copy;
    }
    // The next run moves F0005, and finishes.
    std::string out = run();
    EXPECT_NE(std::string::npos, out.find("\n\nFiles processed: 1095\n")) << out;
    EXPECT_FALSE(scratch.exists("hub.flo"));
    for (int i = 0; i < 1100; ++i) {
        char name[16], copy[16];
        snprintf(name, sizeof name, "f%04d.pkt", i);
        snprintf(copy, sizeof copy, "hold/F%04d.PKT", i);
        EXPECT_FALSE(scratch.exists(std::string("out/") + name)) << name;
        EXPECT_EQ(name, scratch.read(copy)) << copy;
    }
}

TEST_F(Pass, MarksLandOnTheirLinesAloneWhateverTheLinesBetween) {
    // 1,100 entries in two batches, lines of 13 to 4,013 bytes ending in CR
    // LF or LF alone: the list that the failed update leaves is the list as
    // it was, with each handled line's first byte, and no other, a mark.
    std::string list, marked;
    for (int i = 0; i < 1100; ++i) {
        char name[16];
        snprintf(name, sizeof name, "F%04d.PKT", i);
        scratch.write(std::string("out/") + name, name);
        std::string dots;
        for (int k = (i * 7919) % 2000; k > 0; --k)
            dots += ".\\";
        std::string line = std::string(i % 3 == 0   ? ""
                                       : i % 3 == 1 ? "^"
                                                    : "#") +
                           "OUT\\" + dots + name + (i % 5 == 0 ? "\n" : "\r\n");
        list += line;
        marked += "~" + line.substr(1);
    }
    list += "MISSING\r\n";  // so that the list is updated, not deleted
    marked += "MISSING\r\n";
    scratch.write("hub.flo", list);
    {
        ScopedFaultFs fs;
        fs.fs.fail("rename", "hub.tv$");
        std::string out = run();
        EXPECT_NE(std::string::npos, out.find("Error updating input file: HUB.FLO\n")) << out;
    }
    EXPECT_EQ(marked, scratch.read("hub.flo"));
}

TEST_F(Pass, MarksThatFailNeverLeaveALineReadingAsDoneWithoutItsCopy) {
    // 40 "^" lines of 3 KB: their marks go out in two spans. When a mark
    // cannot be written or committed, every line whose mark may have landed
    // gets its first byte back, or, where even that fails, keeps its copy:
    // after a run without faults every file is in the destination, and a
    // source is left only beside its copy.
    struct Case {
        const char* op;
        int after, times;
        bool all_finished;  // every mark could be taken back
        int list_syncs;     // in the faulty run: the first bytes put back are committed
        bool first_run_finishes;
    } cases[] = {
        {"pwrite", 1, 1, true, 1, false},    // the second span's write, once
        {"pwrite", 1, -1, false, 1, false},  // every write from the second span on
        {"sync", 0, -1, true, 2, false},     // the list's commit
        // The spans' reads: the marks go one by one, and the run goes on.
        {"pread", 0, -1, true, 1, true},
    };
    for (const Case& c : cases) {
        Scratch inner;
        inner.mkdir("out");
        inner.mkdir("hold");
        std::string list, dots;
        for (int k = 0; k < 1500; ++k)
            dots += ".\\";
        for (int i = 0; i < 40; ++i) {
            char name[16];
            snprintf(name, sizeof name, "F%04d.PKT", i);
            inner.write(std::string("out/") + name, name);
            list += std::string("^OUT\\") + dots + name + "\r\n";
        }
        inner.write("hub.flo", list);
        {
            ScopedFaultFs fs;
            fs.fs.fail(c.op, "hub.flo", c.after, c.times);
            run();
            SCOPED_TRACE(std::string(c.op) + " after " + std::to_string(c.after));
            EXPECT_EQ(c.list_syncs, fs.fs.count("sync", "hub.flo"));
            EXPECT_EQ(c.first_run_finishes, !inner.exists("hub.flo"));
        }
        SCOPED_TRACE(std::string(c.op) + " after " + std::to_string(c.after));
        run();
        EXPECT_FALSE(inner.exists("hub.flo"));
        for (int i = 0; i < 40; ++i) {
            char name[16];
            snprintf(name, sizeof name, "F%04d.PKT", i);
            EXPECT_EQ(name, inner.read(std::string("hold/") + name));
            std::string source = std::string("out/") + name;
            if (c.all_finished) {
                EXPECT_FALSE(inner.exists(source)) << source;
            } else if (inner.exists(source)) {
                EXPECT_EQ(name, inner.read(source));
            }
        }
    }
}

TEST_F(Pass, AnEntryNamingAFileOfTheBatchAgainInAnyCaseSeesWhatTheBatchDidToIt) {
    // One entry at a time, the second line finds its source deleted.
    scratch.write("hub.flo", "^OUT\\A.PKT\r\n#out\\a.pkt\r\n");
    EXPECT_EQ(
        "\nUsing input file: HUB.FLO\n"
        "Processing: ^OUT\\A.PKT\n"
        "Source file deleted: OUT\\A.PKT\n"
        "Processing: #out\\a.pkt\n"
        "Couldn't open or nonexistant file: out\\a.pkt - Skipping\n"
        "Updating input file: HUB.FLO\n"
        "\n\nFiles processed: 2\n",
        run());
    EXPECT_EQ("a", scratch.read("hold/A.PKT"));
    EXPECT_EQ("#out\\a.pkt\r\n", scratch.read("hub.flo"));
}

TEST_F(Pass, MarkThatCannotBeCommittedDestroysNothingAndStops) {
    scratch.write("hub.flo", "^OUT\\A.PKT\r\n^OUT\\B.PKT\r\n");
    {
        ScopedFaultFs fs;
        fs.fs.links = false;  // copies (moves are below)
        fs.fs.fail("sync", "hub.flo");
        EXPECT_EQ(
            "\nUsing input file: HUB.FLO\n"
            "Processing: ^OUT\\A.PKT\n"
            "Error updating input file: HUB.FLO\n"
            "Updating input file: HUB.FLO\n"
            "Error updating input file: HUB.FLO\n"
            "\n\nFiles processed: 1\n",
            run());
    }
    EXPECT_EQ("a", scratch.read("out/a.pkt"));
    EXPECT_EQ("b", scratch.read("out/b.pkt"));
    EXPECT_EQ("a", scratch.read("hold/A.PKT"));
}

TEST_F(Pass, ASourceChangedBeforeItsMarkLosesItsCopyWhenTheBatchsMarksFail) {
    // Two "^" entries in one batch: a.pkt grows as its copy is named, before
    // the marks are chosen, and the list's marks cannot be committed. The
    // changed source's line was never marked, so its copy, of bytes the
    // source no longer holds, goes, as one entry at a time would have taken
    // it back before it came to the next line and its mark that failed.
    struct ChangingFs : FaultFs {
        bool changed = false;
        void grow(const std::string& to) {
            if (changed || to.find("A.PKT") == std::string::npos)
                return;
            changed = true;
            FILE* f = fopen("out/a.pkt", "ab");
            fputs(" and more", f);
            fclose(f);
        }
        int rename_new_at(int dir, const std::string& from, const std::string& to) override {
            grow(to);
            return FaultFs::rename_new_at(dir, from, to);
        }
        int rename_new_between(int from_dir, const std::string& from, int to_dir,
                               const std::string& to) override {
            grow(to);
            return FaultFs::rename_new_between(from_dir, from, to_dir, to);
        }
    };
    scratch.write("hub.flo", "^OUT\\A.PKT\r\n^OUT\\B.PKT\r\n");
    {
        ChangingFs fs;
        fs.links = false;    // copies, not moves
        fs.unnamed = false;  // named from a temporary name, by a rename
        fs.fail("sync", "hub.flo");
        UseFs use(&fs);
        EXPECT_EQ(
            "\nUsing input file: HUB.FLO\n"
            "Processing: ^OUT\\A.PKT\n"
            "Source file changed during copy: OUT\\A.PKT - Skipping\n"
            "Processing: ^OUT\\B.PKT\n"
            "Error updating input file: HUB.FLO\n"
            "Updating input file: HUB.FLO\n"
            "Error updating input file: HUB.FLO\n"
            "\n\nFiles processed: 2\n",
            run());
        EXPECT_TRUE(fs.changed);
    }
    EXPECT_EQ("^OUT\\A.PKT\r\n^OUT\\B.PKT\r\n", scratch.read("hub.flo"));
    EXPECT_EQ("a and more", scratch.read("out/a.pkt"));
    EXPECT_FALSE(scratch.exists("hold/A.PKT"));
    // The other line's copy holds its source's very bytes: it stays, and the
    // next run counts it as the copy.
    EXPECT_EQ("b", scratch.read("out/b.pkt"));
    EXPECT_EQ("b", scratch.read("hold/B.PKT"));
}

TEST_F(Pass, ListThatCannotBeRemovedIsReported) {
    scratch.write("hub.flo", "^OUT\\A.PKT\r\n");
    ScopedFaultFs fs;
    fs.fs.fail("remove", "hub.flo");
    EXPECT_EQ(
        "\nUsing input file: HUB.FLO\n"
        "Processing: ^OUT\\A.PKT\n"
        "Source file deleted: OUT\\A.PKT\n"
        "Deleting input file: HUB.FLO\n"
        "Error deleting input file: HUB.FLO\n"
        "\n\nFiles processed: 1\n",
        run());
    EXPECT_TRUE(scratch.exists("hub.flo"));
}

// Two writers that ignore the busy flag, as the list is replaced or deleted:
// one through the old list, held open from before the run, and one by the
// list's name, which after the rename or the removal is another file. The
// second appends its first line just as that file stands under the name,
// and another one just before each of the run's writes to it from then on.
struct LateWriters : FaultFs {
    explicit LateWriters(std::string old_lines) : held_lines(std::move(old_lines)) {
        held = ::open("hub.flo", O_WRONLY | O_APPEND);
    }
    ~LateWriters() override {
        ::close(held);
    }
    void by_name() {
        std::string line = "B-" + std::to_string(++appended) + "\r\n";
        by_name_lines += line;
        int fd = ::open("hub.flo", O_WRONLY | O_APPEND | O_CREAT, 0644);
        EXPECT_EQ(static_cast<ssize_t>(line.size()), ::write(fd, line.data(), line.size()));
        ::close(fd);
    }
    void replaced() {
        EXPECT_EQ(static_cast<ssize_t>(held_lines.size()),
                  ::write(held, held_lines.data(), held_lines.size()));
        by_name();
        armed = true;
    }
    void before_write(int h) {
        if (armed && path_of(h).find("/hub.") != std::string::npos)
            by_name();
    }
    int rename_at(int dir, const std::string& from, const std::string& to) override {
        int r = FaultFs::rename_at(dir, from, to);
        if (r == 0 && to == "hub.flo")
            replaced();
        return r;
    }
    int remove_at(int dir, const std::string& name) override {
        int r = FaultFs::remove_at(dir, name);
        if (r == 0 && name == "hub.flo")
            replaced();
        return r;
    }
    long write(int h, const void* buf, size_t size) override {
        before_write(h);
        return FaultFs::write(h, buf, size);
    }
    long pwrite(int h, const void* buf, size_t size, int64_t offset) override {
        before_write(h);
        return FaultFs::pwrite(h, buf, size, offset);
    }

    int held;
    std::string held_lines;
    std::string by_name_lines;
    int appended = 0;
    bool armed = false;
};

// The lines of text, each with its CR LF.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        end = end == std::string::npos ? text.size() : end + 2;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

TEST_F(Pass, LinesAppendedAsTheListIsReplacedOrDeletedGoToItsEndOverNoOtherLine) {
    // What the held writer appended is carried to the end of the list that
    // stands under the name by then, over none of the other writer's lines,
    // and in whole lines however much it is: the other writer's lines fall
    // between two of them at most.
    std::string many;
    for (int i = 0; i < 3000; ++i)
        many += "A-" + std::to_string(i) + std::string(30, 'a') + "\r\n";
    struct Case {
        const char* list;
        const char* kept;
        std::string late;
    } cases[] = {
        {"MISSING\r\n^OUT\\A.PKT\r\n", "MISSING\r\n", "A-LATE\r\n"},
        {"MISSING\r\n^OUT\\A.PKT\r\n", "MISSING\r\n", many},
        {"^OUT\\A.PKT\r\n", "", "A-LATE\r\n"},
        {"^OUT\\A.PKT\r\n", "", many},
    };
    for (const Case& c : cases) {
        Scratch inner;
        make_outbound(inner);
        inner.write("hub.flo", c.list);
        std::string list;
        {
            LateWriters fs(c.late);
            UseFs use(&fs);
            std::string out = run();
            EXPECT_EQ(std::string::npos, out.find("Error")) << out;
            list = inner.read("hub.flo");
            SCOPED_TRACE(std::string(c.list) + " with " + std::to_string(c.late.size()) +
                         " bytes appended");
            ASSERT_LT(1, fs.appended);
            // Every line whole, each writer's in its own order, nothing else.
            std::string held, named, kept;
            for (const std::string& line : lines_of(list))
                (line[0] == 'A' ? held : line[0] == 'B' ? named : kept) += line;
            EXPECT_EQ(c.kept, kept);
            EXPECT_EQ(c.late, held);
            EXPECT_EQ(fs.by_name_lines, named);
            // The first of the other writer's lines was there before any of
            // the carried ones.
            EXPECT_EQ(std::string(c.kept) + "B-1\r\n", list.substr(0, strlen(c.kept) + 5));
        }
        EXPECT_FALSE(inner.exists("hub.tv$"));
        EXPECT_FALSE(inner.exists("tmpflo.$$$"));
    }
}

TEST_F(Pass, ListNamedLikeTheKeepFileIsNeverEmptiedUnderTheReader) {
    scratch.write("tmpflo.$$$", "M1\r\nM2\r\n");
    const char* args[] = {"tarv", "-fTMPFLO.$$$", "-dHOLD", nullptr};
    std::string out = run_captured(args);
    EXPECT_NE(std::string::npos, out.find("Couldn't open keep file: tmpflo.$$$ - Stopping\n"));
    EXPECT_EQ("M1\r\nM2\r\n", scratch.read("tmpflo.$$$"));
}

}  // namespace
