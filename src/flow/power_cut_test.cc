// Power cuts, in the in-memory file system that drops what is not durable:
// first that the model loses what a real power cut loses, then a mixed run
// cut at every one of its calls and a while after it, each followed by
// ordinary runs; and the same run killed at every call.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "flow/entry.h"
#include "platform/resolve.h"
#include "support/fault_fs.h"
#include "support/mem_fs.h"
#include "support/scratch.h"
#include "tarv.h"

namespace {

// The model itself, through the file system interface.
struct Model : testing::Test {
    void SetUp() override {
        fs.add_dir("/d");
    }
    int create(const std::string& path, const std::string& data) {
        int h = fs.open(path, FS_WRITE | FS_CREATE | FS_EXCL, nullptr);
        EXPECT_LE(0, h);
        EXPECT_EQ(static_cast<long>(data.size()), fs.write(h, data.data(), data.size()));
        return h;
    }
    MemFs fs;
};

TEST_F(Model, OnlyWhatIsDurableSurvives) {
    struct Case {
        const char* what;
        bool sync_file, sync_dir, volume;
        const char* after;  // the file's bytes after the cut
    } cases[] = {
        {"nothing committed", false, false, false, "(none)"},
        {"the file's fsync alone: its name is not durable", true, false, false, "(none)"},
        {"the directory's fsync alone: the name without its data", false, true, false, ""},
        {"both", true, true, false, "mail"},
        {"a volume commit", false, false, true, "mail"},
    };
    for (const Case& c : cases) {
        MemFs m;
        m.add_dir("/d");
        int h = m.open("/d/f", FS_WRITE | FS_CREATE | FS_EXCL, nullptr);
        m.write(h, "mail", 4);
        if (c.sync_file)
            m.sync(h);
        if (c.sync_dir)
            m.sync_dir_of("/d/f");
        if (c.volume)
            m.commit_start(m.open_dir("/d", false), {}, true);
        m.cut_power();
        m.power_on();
        EXPECT_EQ(c.after, m.data("/d/f")) << c.what;
    }
}

TEST_F(Model, WritesAfterTheLastCommitAreLost) {
    int h = create("/d/f", "old");
    fs.sync(h);
    fs.sync_dir_of("/d/f");
    fs.pwrite(h, "new and longer", 14, 0);
    fs.cut_power();
    fs.power_on();
    EXPECT_EQ("old", fs.data("/d/f"));
}

TEST_F(Model, RenamesAndRemovalsNeedTheDirectorysCommit) {
    fs.add_file("/d/a", "a");
    fs.add_file("/d/b", "b");
    EXPECT_EQ(0, fs.rename("/d/a", "/d/c"));
    EXPECT_EQ(0, fs.remove("/d/b"));
    fs.cut_power();
    fs.power_on();
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), fs.names_in("/d"));
    EXPECT_EQ(0, fs.rename("/d/a", "/d/c"));
    EXPECT_EQ(0, fs.remove("/d/b"));
    EXPECT_EQ(0, fs.sync_dir_of("/d/c"));
    fs.cut_power();
    fs.power_on();
    EXPECT_EQ((std::vector<std::string>{"c"}), fs.names_in("/d"));
    EXPECT_EQ("a", fs.data("/d/c"));
}

TEST_F(Model, AnUnnamedFileIsDurableOnlyOnceItsNameIs) {
    int h = fs.open_unnamed("/d", 0644);
    fs.write(h, "copy", 4);
    fs.sync(h);
    EXPECT_EQ(0, fs.link_new(h, "/d/COPY.PKT"));
    fs.cut_power();
    fs.power_on();
    EXPECT_EQ("(none)", fs.data("/d/COPY.PKT"));
}

TEST_F(Model, NamesMayOutliveTheirData) {
    fs.names_outlive_data = true;
    int h = create("/d/f", "mail");
    fs.close(h);
    fs.cut_power();
    fs.power_on();
    EXPECT_EQ("", fs.data("/d/f"));
}

TEST_F(Model, TheDeadMachineDoesNothing) {
    fs.add_file("/d/f", "mail");
    fs.cut_power_at(fs.calls() + 2);
    int h = fs.open("/d/f", FS_READ | FS_WRITE, nullptr);
    EXPECT_LE(0, h);
    EXPECT_EQ(-1, fs.truncate(h, 0));  // the second call: the power is gone
    EXPECT_TRUE(fs.dead());
    EXPECT_EQ(-1, fs.remove("/d/f"));
    fs.power_on();
    EXPECT_EQ("mail", fs.data("/d/f"));
    EXPECT_EQ(-1, fs.truncate(h, 0));  // the handle died with the machine
}

// A mixed list over an outbound, a destination and the current directory in
// memory. Two batches: the missing file's line, which stays, ends the first,
// and the second holds plain copies alone. The "^" files with one name are
// moved; H.PKT has a second name, and is copied like the "#" one.
struct Line {
    const char* line;
    const char* source;  // in memory
    const char* target;  // "" when it names no file
    const char* bytes;
};
const Line kLines[] = {
    {"^OUT\\A.PKT", "/out/A.PKT", "/hold/A.PKT", "alpha"},
    {"#OUT\\B.ARC", "/out/B.ARC", "/hold/B.ARC", "bravo"},
    {"^OUT\\G.PKT", "/out/G.PKT", "/hold/G.PKT", "golf"},
    {"^OUT\\H.PKT", "/out/H.PKT", "/hold/H.PKT", "hotel"},
    {"OUT\\MISSING.ZIP", "/out/MISSING.ZIP", "", ""},
    {"OUT\\C.TXT", "/out/C.TXT", "/hold/C.TXT", "charlie"},
    {"OUT\\F.TXT", "/out/F.TXT", "/hold/F.TXT", "foxtrot"},
};

std::string run_over(MemFs* fs) {
    reset_globals();
    UseFs use(fs);
    const char* args[] = {"tarv", "-fOUT\\HUB.FLO", "-dHOLD", nullptr};
    std::string out = run_captured(args);
    reset_globals();
    return out;
}

void make_outbound(MemFs* fs) {
    fs->add_dir("/out");
    fs->add_dir("/hold");
    std::string list;
    for (const Line& l : kLines) {
        if (l.target[0] != '\0')
            fs->add_file(l.source, l.bytes);
        list += std::string(l.line) + "\r\n";
    }
    fs->add_link("/out/H.PKT", "/out/H.SECOND");
    fs->add_file("/out/HUB.FLO", list);
}

// What the files say after a cut (or a kill) and the runs that follow it,
// as failures of the checks, each named.
std::vector<std::string> check(const MemFs& fs) {
    std::vector<std::string> failed;
    std::string list = fs.data("/out/HUB.FLO");
    if (list != "OUT\\MISSING.ZIP\r\n")
        failed.push_back("the list is not finished: " + list);
    for (const Line& l : kLines) {
        if (l.target[0] == '\0')
            continue;
        std::string source = fs.data(l.source), copy = fs.data(l.target);
        bool whole_copy = copy == l.bytes;
        bool destroyed = l.line[0] == '^' ? source == "(none)" : l.line[0] == '#' && source == "";
        bool line_left =
            list.find(l.line + (l.line[0] == '^' || l.line[0] == '#')) == std::string::npos;
        if (source != l.bytes && !whole_copy)
            failed.push_back(std::string("bytes lost: ") + l.line);
        if (destroyed && !whole_copy)
            failed.push_back(std::string("destroyed without its copy: ") + l.line);
        if (line_left && !whole_copy)
            failed.push_back(std::string("line dropped without its copy: ") + l.line);
        if (!line_left)
            failed.push_back(std::string("line stuck: ") + l.line);
        if (copy != "(none)" && !whole_copy)
            failed.push_back(std::string("partial copy under its name: ") + l.line);
        // Every source its finished list no longer names is destroyed as
        // asked: a kill keeps what the program did, and a power cut must not
        // bring back a source whose line is gone.
        if (line_left && l.line[0] != 'O' && !destroyed)
            failed.push_back(std::string("source left behind: ") + l.line);
    }
    for (const std::string& name : fs.names_in("/out")) {
        if (name.find(".tv") != std::string::npos || name.find(".bsy") != std::string::npos)
            failed.push_back("left in the outbound: " + name);
    }
    return failed;
}

enum class Cut { Power, PowerNamesOutliveData, PowerFilesCommittedAlone, Kill };

// Cuts the power (or kills the run) at every call of a clean run and a few
// calls after it, brings it back, and has two ordinary runs finish the list:
// every check must hold after every cut.
long sweep(Cut how) {
    MemFs clean;
    make_outbound(&clean);
    run_over(&clean);
    long calls = clean.calls();
    long cuts = 0;
    for (long at = 1; at <= calls + 20; ++at) {
        MemFs fs;
        fs.names_outlive_data = how == Cut::PowerNamesOutliveData;
        fs.honours_volume_commit = how != Cut::PowerFilesCommittedAlone;
        make_outbound(&fs);
        if (how == Cut::Kill)
            fs.kill_at(at);
        else
            fs.cut_power_at(at);
        run_over(&fs);
        if (!fs.dead() && how != Cut::Kill)
            fs.cut_power();  // a while after the run
        ++cuts;
        fs.power_on();
        fs.age_seconds = 3600;  // the machine comes back a while later
        run_over(&fs);
        run_over(&fs);
        for (const std::string& failure : check(fs))
            ADD_FAILURE() << failure << " after a cut at call " << at << " of " << calls;
    }
    return cuts;
}

TEST(PowerCut, AtAnyCallLosesNothingAndLeavesNothingBehind) {
    EXPECT_LT(50, sweep(Cut::Power));
}

TEST(PowerCut, WhereNamesOutliveTheirDataLosesNothing) {
    EXPECT_LT(50, sweep(Cut::PowerNamesOutliveData));
}

TEST(PowerCut, WhereEveryFileIsCommittedAloneLosesNothing) {
    EXPECT_LT(50, sweep(Cut::PowerFilesCommittedAlone));
}

TEST(PowerCut, AKillAtAnyCallIsFinishedByTheNextRun) {
    EXPECT_LT(50, sweep(Cut::Kill));
}

TEST(PowerCut, AListWhoseZerosAreLeftOutComesBackWholeAfterACutAtAnyCall) {
    // The new list leaves out the zeros of a kept line and of what follows
    // the Ctrl-Z, and its length is set for the ones it ends in: whenever the
    // power goes, the list is the old one (its line marked or not) or the
    // new one, byte for byte, and the runs that follow finish it.
    const std::string zeros(10000, '\0'), tail(9000, '\0');
    const std::string old = "OUT\\MISSING.ZIP\r\n^OUT\\A.PKT\r\n" + zeros + "Z\r\n\x1a" + tail;
    std::string marked = old;
    marked[old.find('^')] = '~';
    const std::string done = "OUT\\MISSING.ZIP\r\n" + zeros + "Z\r\n\x1a" + tail;
    auto make = [&](MemFs* fs) {
        fs->add_dir("/out");
        fs->add_dir("/hold");
        fs->add_file("/out/A.PKT", "alpha");
        fs->add_file("/out/HUB.FLO", old);
    };
    MemFs clean;
    make(&clean);
    run_over(&clean);
    EXPECT_EQ(done, clean.data("/out/HUB.FLO"));
    for (long at = 1; at <= clean.calls() + 5; ++at) {
        SCOPED_TRACE("a cut at call " + std::to_string(at));
        MemFs fs;
        make(&fs);
        fs.cut_power_at(at);
        run_over(&fs);
        if (!fs.dead())
            fs.cut_power();
        fs.power_on();
        std::string list = fs.data("/out/HUB.FLO");
        EXPECT_TRUE(list == old || list == marked || list == done) << list.size();
        fs.age_seconds = 3600;
        run_over(&fs);
        run_over(&fs);
        EXPECT_EQ(done, fs.data("/out/HUB.FLO"));
        EXPECT_EQ("alpha", fs.data("/hold/A.PKT"));
        EXPECT_EQ("(none)", fs.data("/out/A.PKT"));
    }
}

// Kills a clean run at every call, then cuts the power at every call of the
// ordinary run that finishes what the kill left (and a while after it):
// what that run takes as done before it drops a line (a source the killed
// run emptied or removed, not yet on disk) must be on disk by then.
long kill_then_cut(bool names_outlive_data) {
    MemFs clean;
    make_outbound(&clean);
    run_over(&clean);
    long calls = clean.calls();
    long cuts = 0;
    for (long kill = 1; kill <= calls; ++kill) {
        MemFs killed;
        make_outbound(&killed);
        killed.kill_at(kill);
        run_over(&killed);
        killed.power_on();
        // Only a kill that left a record leaves the next run anything of
        // the killed one's to finish; the other cuts are those of sweep().
        std::vector<std::string> left = killed.names_in("/out");
        if (std::find(left.begin(), left.end(), "HUB.TVR") == left.end())
            continue;
        long second = 0;
        {
            MemFs probe = killed;
            long before = probe.calls();
            run_over(&probe);
            second = probe.calls() - before;
        }
        for (long at = 1; at <= second + 1; ++at) {
            MemFs fs = killed;
            fs.names_outlive_data = names_outlive_data;
            fs.cut_power_at(fs.calls() + at);
            run_over(&fs);
            if (!fs.dead())
                fs.cut_power();
            ++cuts;
            fs.power_on();
            fs.age_seconds = 3600;
            run_over(&fs);
            run_over(&fs);
            for (const std::string& failure : check(fs))
                ADD_FAILURE() << failure << " after a kill at call " << kill << " of " << calls
                              << " and a cut at call " << at << " of the next run's " << second;
        }
    }
    return cuts;
}

TEST(PowerCut, AKillThenACutInTheRunThatFinishesItLosesNothing) {
    EXPECT_LT(500, kill_then_cut(false));
}

TEST(PowerCut, AKillThenACutWhereNamesOutliveTheirDataLosesNothing) {
    EXPECT_LT(500, kill_then_cut(true));
}

// How many of the sources the list destroys are gone (or emptied).
int destroyed(const MemFs& fs) {
    int gone = 0;
    for (const Line& l : kLines) {
        std::string source = fs.data(l.source);
        gone += (l.line[0] == '^' && source == "(none)") || (l.line[0] == '#' && source == "");
    }
    return gone;
}

TEST(PowerCut, AStopAtAnyCallIsHonouredAtOnceAndLosesNothing) {
    // The stop request comes just before each call of a clean run: the run
    // destroys at most the source of the entry in progress after it, ends
    // with "Stop requested" unless every entry was done, and two ordinary
    // runs finish the list.
    MemFs clean;
    make_outbound(&clean);
    run_over(&clean);
    long calls = clean.calls();
    const char kStop[] = "Stop requested: SIGTERM - Stopping\n";
    for (long at = 1; at <= calls; ++at) {
        MemFs fs;
        make_outbound(&fs);
        int before = -1;
        fs.before_call(at, [&] {
            before = destroyed(fs);
            raise(SIGTERM);
        });
        std::string out = run_over(&fs);
        ASSERT_LE(0, before) << "no call " << at;
        EXPECT_LE(destroyed(fs), before + 1) << "a stop before call " << at << " of " << calls;
        size_t stop = out.find(kStop);
        bool all_done = fs.data("/out/HUB.FLO") == "OUT\\MISSING.ZIP\r\n";
        EXPECT_EQ(all_done, stop == std::string::npos)
            << "a stop before call " << at << " of " << calls << ":\n"
            << out;
        // It follows the last entry's report, or the list's when no entry was done.
        if (stop != std::string::npos) {
            std::string before_stop = out.substr(0, stop);
            size_t line = before_stop.rfind('\n', before_stop.size() - 2);
            std::string last = before_stop.substr(line + 1);
            EXPECT_TRUE(last.rfind("Source file ", 0) == 0 ||
                        last.rfind("Using input file: ", 0) == 0 ||
                        last.rfind("Couldn't open or nonexistant file: ", 0) == 0)
                << "a stop before call " << at << ":\n"
                << out;
        }
        fs.age_seconds = 3600;
        run_over(&fs);
        run_over(&fs);
        for (const std::string& failure : check(fs))
            ADD_FAILURE() << failure << " after a stop before call " << at << " of " << calls;
    }
}

TEST(PowerCut, ACleanRunOnTheModelFinishesTheList) {
    MemFs fs;
    make_outbound(&fs);
    std::string out = run_over(&fs);
    EXPECT_NE(std::string::npos, out.find("\n\nFiles processed: 7\n")) << out;
    EXPECT_EQ("OUT\\MISSING.ZIP\r\n", fs.data("/out/HUB.FLO"));
    for (const Line& l : kLines) {
        if (l.target[0] != '\0') {
            EXPECT_EQ(l.bytes, fs.data(l.target)) << l.line;
        }
    }
    EXPECT_EQ("(none)", fs.data("/out/A.PKT"));
    EXPECT_EQ("", fs.data("/out/B.ARC"));
    // Moved, the second name left as it was; copied.
    EXPECT_EQ("(none)", fs.data("/out/H.PKT"));
    EXPECT_EQ("hotel", fs.data("/out/H.SECOND"));
    EXPECT_FALSE(fs.same_file("/out/H.SECOND", "/hold/H.PKT"));
}

}  // namespace
