#include "platform/resolve.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/platform.h"
#include "support/fault_fs.h"
#include "support/scratch.h"

namespace {

std::string resolved(const char* dos) {
    std::string host;
    bool exists;
    if (resolve_path(dos, &host, &exists) != 0)
        return "(none)";
    return host + (exists ? "" : " (new)");
}

struct Resolve : testing::Test {
    void SetUp() override {
        scratch.mkdir("fido");
        scratch.mkdir("fido/Out");
        scratch.write("fido/Out/mail.pkt", "");
        scratch.write("fido/Out/Hub.Flo", "");
        scratch.write("fido/Out/HUB.FLO", "");
        scratch.write("fido/Out/hub.flo", "");
        scratch.mkdir("fido/Out/sub.dir");
        root = scratch.dir + "/fido";
        setenv("TARV_DRIVE_E", root.c_str(), 1);
        unsetenv("TARV_DRIVE_Q");
    }
    void TearDown() override {
        unsetenv("TARV_DRIVE_E");
    }
    Scratch scratch;
    std::string root;
};

TEST_F(Resolve, DrivesSeparatorsAndCase) {
    struct Case {
        const char* dos;
        std::string host;
    } cases[] = {
        {"E:\\OUT\\MAIL.PKT", root + "/Out/mail.pkt"},
        {"e:/out/mail.pkt", root + "/Out/mail.pkt"},
        {"E:OUT\\MAIL.PKT", root + "/Out/mail.pkt"},
        {"E:\\\\OUT//MAIL.PKT", root + "/Out/mail.pkt"},
        {"E:\\OUT\\SUB.DIR\\", root + "/Out/sub.dir/"},
        {"E:", root},
        {"E:\\", root + "/"},
        {"FIDO\\OUT\\MAIL.PKT", "./fido/Out/mail.pkt"},
        {"E:\\OUT\\..\\OUT\\MAIL.PKT", root + "/Out/../Out/mail.pkt"},
        {"\\TMP", "/tmp"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.host, resolved(c.dos)) << c.dos;
}

TEST_F(Resolve, ExactMatchFirstElseBytewiseSmallest) {
    EXPECT_EQ(root + "/Out/Hub.Flo", resolved("E:\\OUT\\Hub.Flo"));
    EXPECT_EQ(root + "/Out/hub.flo", resolved("E:\\OUT\\hub.flo"));
    EXPECT_EQ(root + "/Out/HUB.FLO", resolved("E:\\OUT\\HUB.FLO"));
    EXPECT_EQ(root + "/Out/HUB.FLO", resolved("E:\\OUT\\hUB.flo"));
}

TEST_F(Resolve, MissingNamesStayAsWritten) {
    EXPECT_EQ(root + "/Out/NEW.PKT (new)", resolved("E:\\OUT\\NEW.PKT"));
    EXPECT_EQ(root + "/NODIR/Sub/X (new)", resolved("E:\\NODIR\\Sub\\X"));
}

TEST_F(Resolve, UnknownDriveOrEmptyPathNamesNoFile) {
    EXPECT_EQ("(none)", resolved("Q:\\OUT\\MAIL.PKT"));
    EXPECT_EQ("(none)", resolved(""));
    setenv("TARV_DRIVE_Q", "", 1);
    EXPECT_EQ("(none)", resolved("Q:\\X"));
    EXPECT_EQ(nullptr, stream_open("Q:\\X", "w"));
    EXPECT_EQ(-1, file_remove("Q:\\X"));
}

TEST_F(Resolve, DriveRootWithTrailingSlashNamesTheSameFiles) {
    std::string slashed = root + "//";
    setenv("TARV_DRIVE_E", slashed.c_str(), 1);
    EXPECT_EQ(root + "/Out/mail.pkt", resolved("E:\\OUT\\MAIL.PKT"));
}

TEST_F(Resolve, EachDirectoryIsReadOnceAndKeptRight) {
    ScopedFaultFs faults;
    for (int i = 0; i < 100; ++i)
        resolved("E:\\OUT\\MAIL.PKT");
    EXPECT_EQ(1, faults.fs.count("list_dir", "/Out"));

    Stream* s = stream_open("E:\\OUT\\NEW.PKT", "wb");
    ASSERT_NE(nullptr, s);
    stream_close(s);
    EXPECT_EQ(root + "/Out/NEW.PKT", resolved("e:\\out\\new.pkt"));
    EXPECT_TRUE(scratch.exists("fido/Out/NEW.PKT"));

    EXPECT_EQ(0, file_remove("E:\\OUT\\MAIL.PKT"));
    EXPECT_EQ(root + "/Out/MAIL.PKT (new)", resolved("E:\\OUT\\MAIL.PKT"));
    EXPECT_EQ(1, faults.fs.count("list_dir", "/Out"));
}

TEST_F(Resolve, UnreadableDirectoryIsTakenAsWritten) {
    ScopedFaultFs faults;
    faults.fs.fail("list_dir", "/Out");
    EXPECT_EQ(root + "/Out/MAIL.PKT", resolved("E:\\OUT\\MAIL.PKT"));
}

}  // namespace
