// The sweep of several lists, whose entries share batches, in the in-memory
// file system that drops what is not durable: the power cut, and the sweep
// killed, at every call of a clean sweep and a while after it, each followed
// by two ordinary sweeps, lose nothing and leave nothing behind.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "run/sweep.h"
#include "run/sweep_config.h"
#include "support/fault_fs.h"
#include "support/mem_fs.h"
#include "support/scratch.h"

namespace {

// Five lists of four nodes in three directories: the outbound, a point's and another
// zone's. The missing file's line stays for good.
struct Entry {
    // Entries that name the same list become lines of one file, in table order.
    const char* list;
    // As check reads it, a leading "^" means the source must be gone in the end, "#" that it must
    // be empty, and neither that it may stay.
    const char* line;
    const char* source;
    const char* target;  // "" for none
    // The source's contents, and what a whole copy must equal.
    const char* bytes;
};
const Entry kEntries[] = {
    {"/spool/out/00c90003.flo", "^/spool/files/A.PKT", "/spool/files/A.PKT", "/hold/A.PKT",
     "alpha"},
    {"/spool/out/00c90003.flo", "#/spool/files/B.ARC", "/spool/files/B.ARC", "/hold/B.ARC",
     "bravo"},
    // A second list of the node: both worked under one flag.
    {"/spool/out/00c90003.clo", "#/spool/files/G.TXT", "/spool/files/G.TXT", "/hold/G.TXT", "golf"},
    {"/spool/out/00c90004.clo", "^/spool/files/C.PKT", "/spool/files/C.PKT", "/hold/C.PKT",
     "charlie"},
    {"/spool/out/00c90004.clo", "/spool/files/MISSING.ZIP", "/spool/files/MISSING.ZIP", "", ""},
    {"/spool/out/00c90003.pnt/00000001.flo", "^/spool/files/D.PKT", "/spool/files/D.PKT",
     "/hold/D.PKT", "delta"},
    {"/spool/out/00c90003.pnt/00000001.flo", "/spool/files/E.TXT", "/spool/files/E.TXT",
     "/hold/E.TXT", "echo"},
    {"/spool/out.003/0279010b.flo", "^/spool/files/F.PKT", "/spool/files/F.PKT", "/hold/F.PKT",
     "foxtrot"},
};
// Where check looks for leftovers; a list added in another directory needs that directory here
// too.
const char* const kDirs[] = {"/spool/out", "/spool/out/00c90003.pnt", "/spool/out.003"};
const char kStays[] = "/spool/out/00c90004.clo";

// List names are net and node in hexadecimal: 0279010b is 0x0279 = 633 and 0x010b = 267, so
// 3:633/267, whose zone 3 gives the directory its .003. Zone 2 is the outbound's own and has no
// suffix.
const char kConfig[] =
    "outbound /spool/out 2\n"
    "hold /hold\n"
    "state /state\n"
    "log /log/tarv.log\n"
    "node 2:201/3 2:201/4 2:201/3.1 3:633/267\n";

void make_outbound(MemFs* fs) {
    for (const char* dir : {"/spool", "/spool/files", "/spool/out", "/spool/out/00c90003.pnt",
                            "/spool/out.003", "/hold", "/state", "/log"})
        fs->add_dir(dir);
    fs->cwd = "/state";  // the keep files' directory, as the sweep runs
    std::map<std::string, std::string> lists;
    for (const Entry& e : kEntries) {
        // An entry without a target gets no source file, which is what makes MISSING.ZIP missing.
        if (e.target[0] != '\0')
            fs->add_file(e.source, e.bytes);
        // Lines are gathered before any list is written, since one list spans several entries:
        // 00c90003.flo gets A.PKT's line, then B.ARC's.
        lists[e.list] += std::string(e.line) + "\r\n";
    }
    for (const auto& list : lists)
        fs->add_file(list.first, list.second);
}

struct Sweeper {
    Sweeper() {
        std::string error;
        scratch.write("outbound.conf", kConfig);
        EXPECT_EQ(ConfigRead::Read, read_sweep_config("outbound.conf", &config, &error)) << error;
    }
    // One sweep over fs: its status, what it said kept in out.
    SweepStatus sweep(MemFs* fs) {
        // Run before and after the sweep, so that sweeps in this one process do not hand state to
        // each other.
        reset_globals();
        UseFs use(fs);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        SweepStatus status = sweep_outbound(config, false);
        // Standard output comes first, whatever order the two streams were written in. Each sweep
        // replaces out.
        out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        reset_globals();
        return status;
    }
    Scratch scratch;
    SweepConfig config;
    std::string out;
};

// Returns the failures instead of reporting them, so that cut_everywhere can add the call it cut
// at; empty means all is well.
std::vector<std::string> check(const MemFs& fs) {
    std::vector<std::string> failed;
    for (const Entry& e : kEntries) {
        std::string list = fs.data(e.list);
        bool kept = e.list == std::string(kStays);
        // Exactly the missing file's line may remain: C.PKT's line, from the same list, must be
        // gone.
        if (kept && list != "/spool/files/MISSING.ZIP\r\n")
            failed.push_back(std::string("not finished: ") + e.list + ": " + list);
        if (!kept && list != "(none)")
            failed.push_back(std::string("not finished: ") + e.list + ": " + list);
        if (e.target[0] == '\0')
            continue;
        std::string source = fs.data(e.source), copy = fs.data(e.target);
        bool whole_copy = copy == e.bytes;
        // For a line with neither mark this is false, so E.TXT's source may stay as it was.
        bool destroyed = e.line[0] == '^' ? source == "(none)" : e.line[0] == '#' && source == "";
        // At every moment either the source is untouched or the copy is whole; B.ARC may be empty
        // only once /hold/B.ARC reads "bravo".
        if (source != e.bytes && !whole_copy)
            failed.push_back(std::string("bytes lost: ") + e.line);
        if (destroyed && !whole_copy)
            failed.push_back(std::string("destroyed without its copy: ") + e.line);
        // A removed list reads "(none)", which contains no line, so all its lines count as dropped
        // and each needs its copy.
        if (list.find(e.line) == std::string::npos && !whole_copy)
            failed.push_back(std::string("line dropped without its copy: ") + e.line);
        if (copy != "(none)" && !whole_copy)
            failed.push_back(std::string("partial copy under its name: ") + e.line);
        if ((e.line[0] == '^' || e.line[0] == '#') && !destroyed)
            failed.push_back(std::string("source left behind: ") + e.line);
    }
    for (const char* dir : kDirs) {
        for (const std::string& name : fs.names_in(dir)) {
            // Matched anywhere in the name, so a busy flag or working file counts whatever follows
            // the suffix.
            if (name.find(".tv") != std::string::npos || name.find(".bsy") != std::string::npos)
                failed.push_back(std::string("left in ") + dir + ": " + name);
        }
    }
    for (const std::string& name : fs.names_in("/hold")) {
        if (name[0] == '.')
            failed.push_back("left in the hold: " + name);
    }
    for (const std::string& name : fs.names_in("/state")) {
        if (name != "tarv-outbound.lock" && name != "tarv-outbound.kept")
            failed.push_back("left in the state directory: " + name);
    }
    return failed;
}

enum class Cut { Power, PowerFilesCommittedAlone, Kill };

long cut_everywhere(Cut how) {
    Sweeper s;
    MemFs clean;
    make_outbound(&clean);
    s.sweep(&clean);
    // The length of an undisturbed sweep sets how far the cuts below must reach.
    long calls = clean.calls();
    // If the clean sweep already fails, the failures after a cut say nothing about the cut.
    EXPECT_TRUE(check(clean).empty()) << s.out;
    long cuts = 0;
    // Calls count from 1. The 20 extra points fall after the sweep's last call, where it runs to
    // its end undisturbed.
    for (long at = 1; at <= calls + 20; ++at) {
        // Each cut starts from a new file system, so no damage carries over from the one before.
        MemFs fs;
        fs.honours_volume_commit = how != Cut::PowerFilesCommittedAlone;
        make_outbound(&fs);
        if (how == Cut::Kill)
            fs.kill_at(at);
        else
            fs.cut_power_at(at);
        s.sweep(&fs);
        // When the chosen call was never reached, the power goes after the sweep, so anything it
        // left undurable is still lost. A kill has no such case: it takes the process, not the
        // disk's contents.
        if (!fs.dead() && how != Cut::Kill)
            fs.cut_power();
        ++cuts;
        fs.power_on();
        // Set only now, so that the interrupted sweep ran without it and the two that follow run
        // with it.
        fs.age_seconds = 3600;
        s.sweep(&fs);
        s.sweep(&fs);
        for (const std::string& failure : check(fs))
            ADD_FAILURE() << failure << " after a cut at call " << at << " of " << calls << "\n"
                          << s.out;
    }
    return cuts;
}

TEST(SweepPowerCut, ACleanSweepSharesBatchesAndFinishesEveryList) {
    Sweeper s;
    MemFs fs;
    make_outbound(&fs);
    // Stays, although all other work is done, because MISSING.ZIP's line cannot be finished.
    EXPECT_EQ(SweepStatus::Stays, s.sweep(&fs));
    // The line is told with the system's reason its file was not sent.
    EXPECT_EQ(std::string(kStays) +
                  ": 1 line stays (see /log/tarv.log)\n"
                  "tarv-outbound: " +
                  kStays + ": /spool/files/MISSING.ZIP: No such file or directory\n",
              s.out);
    EXPECT_TRUE(check(fs).empty());
    // Once told, the line that stays is not told again.
    EXPECT_EQ(SweepStatus::Stays, s.sweep(&fs));
    EXPECT_EQ("", s.out);
}

TEST(SweepPowerCut, AtAnyCallLosesNothingAndLeavesNothingBehind) {
    // Failures are reported inside cut_everywhere; this guards against a loop that tried too
    // little. The cuts are the clean sweep's calls plus 20, so more than 100 needs at least 81
    // calls.
    EXPECT_LT(100, cut_everywhere(Cut::Power));
}

TEST(SweepPowerCut, WhereEveryFileIsCommittedAloneLosesNothing) {
    // Here honours_volume_commit is false, so the sweep must not depend on a commit of the whole
    // volume.
    EXPECT_LT(100, cut_everywhere(Cut::PowerFilesCommittedAlone));
}

TEST(SweepPowerCut, AKillAtAnyCallIsFinishedByTheNextSweep) {
    // The two later sweeps must finish the work from whatever the killed one left, flags and
    // partial copies included.
    EXPECT_LT(100, cut_everywhere(Cut::Kill));
}

}  // namespace
