// Copy failures, injected through the file layer: the source must survive
// untouched and no partial copy may be left behind.
#include <gtest/gtest.h>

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

TEST(Transfer, FailedCopyLeavesSourceAndNoTarget) {
    const Fault faults[] = {
        {"copy", "^OUT\\A.PKT", true},        {"write", "^OUT\\A.PKT", false},
        {"sync", "^OUT\\A.PKT", true},        {"close", "^OUT\\A.PKT", true},
        {"sync_dir_of", "#OUT\\A.PKT", true}, {"sync", "#OUT\\A.PKT", true},
        {"copy", "OUT\\A.PKT", true},         {"close", "OUT\\A.PKT", true},
    };
    for (const Fault& f : faults) {
        Scratch scratch;
        scratch.mkdir("out");
        scratch.mkdir("hold");
        scratch.write("out/a.pkt", "mail");
        scratch.write("hub.flo", std::string(f.line) + "\r\n");
        ScopedFaultFs fs;
        fs.fs.kernel_copy = f.kernel_copy;
        fs.fs.fail(f.op, "hold/");
        const char* args[] = {"tarv", "-fHUB.FLO", "-dHOLD", nullptr};
        long long result;
        std::string out = run_captured(args, &result);
        SCOPED_TRACE(std::string(f.op) + " " + f.line);
        EXPECT_EQ(std::string("Processing: ") + f.line +
                      "\nError copying to destination file: HOLD\\A.PKT - Skipping\n"
                      "Updating input file: HUB.FLO\n",
                  pass_output(out));
        EXPECT_EQ(1, result);
        EXPECT_EQ("mail", scratch.read("out/a.pkt"));
        EXPECT_FALSE(scratch.exists("hold/A.PKT"));
        EXPECT_FALSE(scratch.exists("hold/a.pkt"));
        EXPECT_EQ(std::string(f.line) + "\r\n", scratch.read("hub.flo"));
    }
}

TEST(Transfer, FailedSourceReadIsACopyFailure) {
    Scratch scratch;
    scratch.mkdir("out");
    scratch.mkdir("hold");
    scratch.write("out/a.pkt", std::string(3 << 20, 'm'));
    scratch.write("hub.flo", "^OUT\\A.PKT\n");
    ScopedFaultFs fs;
    fs.fs.kernel_copy = false;
    fs.fs.fail("read", "out/a.pkt", 1);
    const char* args[] = {"tarv", "-fHUB.FLO", "-dHOLD", nullptr};
    std::string out = run_captured(args);
    EXPECT_NE(std::string::npos,
              out.find("Error copying to destination file: HOLD\\A.PKT - Skipping\n"));
    EXPECT_EQ(std::string(3 << 20, 'm'), scratch.read("out/a.pkt"));
    EXPECT_FALSE(scratch.exists("hold/A.PKT"));
}

TEST(Transfer, CommitsOnlyBeforeDestroyingTheSource) {
    struct Case {
        const char* line;
        int syncs;
    } cases[] = {{"OUT\\A.PKT", 0}, {"^OUT\\A.PKT", 1}, {"#OUT\\A.PKT", 1}};
    for (const Case& c : cases) {
        Scratch scratch;
        scratch.mkdir("out");
        scratch.mkdir("hold");
        scratch.write("out/a.pkt", "mail");
        scratch.write("hub.flo", std::string(c.line) + "\r\n");
        ScopedFaultFs fs;
        const char* args[] = {"tarv", "-fHUB.FLO", "-dHOLD", nullptr};
        run_captured(args);
        EXPECT_EQ(c.syncs, fs.fs.count("sync", "hold/A.PKT")) << c.line;
        EXPECT_EQ(c.syncs, fs.fs.count("sync_dir_of", "hold/A.PKT")) << c.line;
        EXPECT_EQ("mail", scratch.read("hold/A.PKT"));
    }
}

}  // namespace
