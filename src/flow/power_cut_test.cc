// Power cuts, in the in-memory file system that drops what is not durable:
// first that the model loses what a real power cut loses, then a mixed run
// cut at every one of its calls and a while after it, each followed by
// ordinary runs.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>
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
            m.sync_volume_start("/d");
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
// and the second holds plain copies alone.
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
    {"OUT\\MISSING.ZIP", "/out/MISSING.ZIP", "", ""},
    {"OUT\\C.TXT", "/out/C.TXT", "/hold/C.TXT", "charlie"},
    {"OUT\\F.TXT", "/out/F.TXT", "/hold/F.TXT", "foxtrot"},
};

void reset_run() {
    run_config = RunConfig();
    test_mode = 0;
    log_fp = nullptr;
    keep_fp = nullptr;
    files_processed = 0;
    resolve_reset();
}

std::string run_over(MemFs* fs) {
    reset_run();
    UseFs use(fs);
    const char* args[] = {"tarv", "-fOUT\\HUB.FLO", "-dHOLD", nullptr};
    std::string out = run_captured(args);
    reset_run();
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
    fs->add_file("/out/HUB.FLO", list);
}

// What the files say after a cut and the runs that follow it, as failures of
// the checks, each named.
std::vector<std::string> check(const MemFs& fs) {
    std::vector<std::string> failed;
    std::string list = fs.data("/out/HUB.FLO");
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
    }
    return failed;
}

// The checks that hold on the protocol as it stands: no source's bytes are
// lost, and no source is destroyed without its whole copy.
bool holds_now(const std::string& failure) {
    return failure.compare(0, 11, "bytes lost:") == 0 ||
           failure.compare(0, 27, "destroyed without its copy:") == 0;
}

// Cuts the power at every call of a clean run and a few calls after it (the
// next run's), brings it back, and has two ordinary runs finish the list.
std::map<std::string, int> sweep(bool names_outlive_data, long* cuts) {
    MemFs clean;
    make_outbound(&clean);
    run_over(&clean);
    long calls = clean.calls();
    std::map<std::string, int> found;
    *cuts = 0;
    for (long at = 1; at <= calls + 20; ++at) {
        MemFs fs;
        fs.names_outlive_data = names_outlive_data;
        make_outbound(&fs);
        long setup = fs.calls();
        fs.cut_power_at(setup + at);
        run_over(&fs);
        if (!fs.dead()) {
            // A while after the run: the cut comes before anything else.
            fs.cut_power();
        }
        ++*cuts;
        fs.power_on();
        fs.age_seconds = 3600;  // the machine comes back a while later
        run_over(&fs);
        run_over(&fs);
        for (const std::string& failure : check(fs)) {
            ++found[failure];
            if (holds_now(failure))
                ADD_FAILURE() << failure << " after a cut at call " << at;
        }
    }
    return found;
}

void show(const char* model, long cuts, const std::map<std::string, int>& found) {
    std::ostringstream text;
    for (const auto& f : found)
        text << f.first << ": " << f.second << " of " << cuts << " cuts; ";
    testing::Test::RecordProperty(model, text.str().empty() ? "nothing found" : text.str());
    std::cout << model << ": " << (text.str().empty() ? "nothing found" : text.str()) << "\n";
}

TEST(PowerCut, NoSourceIsDestroyedWithoutItsDurableCopy) {
    long cuts;
    std::map<std::string, int> found = sweep(false, &cuts);
    EXPECT_LT(20, cuts);
    show("names durable by their directory's commit", cuts, found);
}

TEST(PowerCut, NoSourceIsDestroyedWithoutItsDurableCopyWhenNamesOutliveTheirData) {
    long cuts;
    std::map<std::string, int> found = sweep(true, &cuts);
    EXPECT_LT(20, cuts);
    show("names that outlive their data", cuts, found);
}

TEST(PowerCut, ACleanRunOnTheModelFinishesTheList) {
    MemFs fs;
    make_outbound(&fs);
    std::string out = run_over(&fs);
    EXPECT_NE(std::string::npos, out.find("\n\nFiles processed: 6\n")) << out;
    EXPECT_EQ("OUT\\MISSING.ZIP\r\n", fs.data("/out/HUB.FLO"));
    for (const Line& l : kLines) {
        if (l.target[0] != '\0') {
            EXPECT_EQ(l.bytes, fs.data(l.target)) << l.line;
        }
    }
    EXPECT_EQ("(none)", fs.data("/out/A.PKT"));
    EXPECT_EQ("", fs.data("/out/B.ARC"));
}

}  // namespace
