/*
 * Runs parse_args on sample command lines and checks what it returns, prints and stores. The tests
 * go through parse, which builds a writable argv, captures standard output and hands back copies
 * in a Parsed. Expected paths are in capitals because parse_args upper-cases its arguments before
 * reading them.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/scratch.h"
#include "tarv.h"

namespace {

struct Parsed {
    int result;
    std::string output;
    RunConfig config;
    int test_mode;
};

Parsed parse(std::vector<std::string> args) {
    Scratch scratch;
    // Inserted before the pointers are taken, since an insertion may move the strings. The vector
    // is parse's own copy, as parse_args upper-cases the characters in place.
    args.insert(args.begin(), "tarv");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    Parsed parsed;
    ListRun run;
    testing::internal::CaptureStdout();
    parsed.result = parse_args(static_cast<int>(argv.size()), argv.data(), &run);
    parsed.output = testing::internal::GetCapturedStdout();
    parsed.config = run.run_config;
    parsed.test_mode = run.test_mode;
    return parsed;
}

TEST(Options, FillsTheConfiguration) {
    Parsed p = parse({"-fe:\\out\\hub.flo", "/Dd:\\hold", "-t", "/lE:\\LOG\\tarv.log"});
    EXPECT_EQ(0, p.result);
    EXPECT_EQ("", p.output);
    EXPECT_STREQ("E:\\OUT\\HUB.FLO", p.config.flo_name);
    EXPECT_STREQ("D:\\HOLD\\", p.config.dest_dir);
    EXPECT_STREQ("E:\\LOG\\TARV.LOG", p.config.log_name);
    EXPECT_EQ(1, p.config.log_enabled);
    EXPECT_EQ(1, p.test_mode);
}

TEST(Options, DestinationGetsExactlyOneBackslash) {
    struct Case {
        const char* arg;
        // Only a closing backslash counts: D:/HOLD/ ends in a slash and still gets one added.
        const char* dest;
    } cases[] = {{"-dD:\\HOLD", "D:\\HOLD\\"},
                 {"-dD:\\HOLD\\", "D:\\HOLD\\"},
                 {"-dD:", "D:\\"},
                 {"-dd:/hold/", "D:/HOLD/\\"}};
    for (const Case& c : cases) {
        Parsed p = parse({"-fX", c.arg});
        EXPECT_EQ(0, p.result);
        EXPECT_STREQ(c.dest, p.config.dest_dir) << c.arg;
    }
}

// Repeats are counted, not compared, so the same value twice is refused. In -fX -d -dY the last
// destination is not empty, and the count of two is what refuses it.
TEST(Options, ExactlyOneListAndOneDestinationNotEmpty) {
    const std::vector<std::vector<std::string>> refused = {
        {"-fA.FLO", "-fB.FLO"},
        {"-dA", "-dB"},
        {"-fX", "-d"},
        {"-fX", "/D"},
        {"-fX", "-fX", "-dY"},
        {"-fX", "-dY", "-dY"},
        {"-fX", "-d", "-dY"},
        {"-fX"},
        {"-dY"},
        {"-t", "-l"},
    };
    for (const auto& args : refused) {
        Parsed p = parse(args);
        EXPECT_EQ(1, p.result) << args[0];
        EXPECT_EQ("Insufficient arguments\n", p.output) << args[0];
    }
    EXPECT_EQ(0, parse({"-dY", "-t", "-fX", "-l"}).result);
    // An empty list name is the pass's to report.
    EXPECT_EQ(0, parse({"-f", "-dY"}).result);
}

// The default name stays in lower case because parse_args copies it in itself, while a given value
// is upper-cased. A bare -l only turns the log on, so it does not undo a name set before it.
TEST(Options, LogNameDefaultAndValueInEitherOrder) {
    EXPECT_STREQ("tarv.log", parse({"-fX", "-dY", "-l"}).config.log_name);
    EXPECT_STREQ("A.LOG", parse({"-fX", "-dY", "-la.log", "-l"}).config.log_name);
    EXPECT_STREQ("A.LOG", parse({"-fX", "-dY", "-l", "-la.log"}).config.log_name);
    EXPECT_STREQ("tarv.log", parse({"-fX", "-dY"}).config.log_name);
    EXPECT_EQ(0, parse({"-fX", "-dY"}).config.log_enabled);
}

TEST(Options, ValuesUpToTheirFieldAreTakenLongerOnesRefused) {
    // A field takes 79 characters. A destination without a closing backslash may have 78, as the
    // added one makes 79; with its own it may have 79.
    std::string path79(79, 'p'), path80(80, 'p');
    std::string dest78(78, 'd'), dest79(79, 'd');
    EXPECT_EQ(0, parse({"-f" + path79, "-dY"}).result);
    EXPECT_EQ(0, parse({"-fX", "-d" + dest78}).result);
    EXPECT_STREQ((std::string(78, 'D') + "\\").c_str(),
                 parse({"-fX", "-d" + dest78}).config.dest_dir);
    EXPECT_EQ(0, parse({"-fX", "-d" + std::string(78, 'd') + "\\"}).result);
    EXPECT_EQ(0, parse({"-fX", "-dY", "-l" + path79}).result);

    std::vector<std::vector<std::string>> refused = {
        {"-f" + path80, "-dY"},
        {"-fX", "-d" + dest79},
        {"-fX", "-dY", "-l" + path80},
    };
    for (const auto& args : refused) {
        Parsed p = parse(args);
        EXPECT_EQ(1, p.result);
        // The refused argument is the one over 70 characters, reported in capitals.
        std::string arg;
        for (const std::string& a : args) {
            if (a.size() > 70)
                arg = a;
        }
        for (char& ch : arg)
            ch = static_cast<char>(toupper(ch));
        EXPECT_EQ("Argument too long: " + arg + "\n", p.output);
    }
}

}  // namespace
