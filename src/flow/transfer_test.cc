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

TEST(Transfer, FailedCopyLeavesSourceAndNoTarget) {
    const Fault faults[] = {
        {"copy", "^OUT\\A.PKT", true},        {"write", "^OUT\\A.PKT", false},
        {"sync", "^OUT\\A.PKT", true},        {"close", "^OUT\\A.PKT", true},
        {"sync_dir_of", "#OUT\\A.PKT", true}, {"sync", "#OUT\\A.PKT", true},
        {"copy", "OUT\\A.PKT", true},         {"close", "OUT\\A.PKT", true},
    };
    for (const Fault& f : faults) {
        Scratch scratch;
        make_outbound(scratch, f.line);
        ScopedFaultFs fs;
        fs.fs.kernel_copy = f.kernel_copy;
        fs.fs.fail(f.op, "hold/");
        long long result;
        std::string out = run_pass(&result);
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
    make_outbound(scratch, "^OUT\\A.PKT");
    scratch.write("out/a.pkt", std::string(3 << 20, 'm'));
    ScopedFaultFs fs;
    fs.fs.kernel_copy = false;
    fs.fs.fail("read", "out/a.pkt", 1);
    std::string out = run_pass();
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
        make_outbound(scratch, c.line);
        ScopedFaultFs fs;
        run_pass();
        EXPECT_EQ(c.syncs, fs.fs.count("sync", "hold/A.PKT")) << c.line;
        EXPECT_EQ(c.syncs, fs.fs.count("sync_dir_of", "hold/A.PKT")) << c.line;
        EXPECT_EQ("mail", scratch.read("hold/A.PKT"));
    }
}

}  // namespace
