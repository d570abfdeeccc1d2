#include "flow/naming.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

TEST(Naming, NamePartToTargetName) {
    struct Case {
        const char* name;
        const char* target;
    } cases[] = {
        {"NODE0001.PKT", "NODE0001.PKT"},
        {"VERYLONGNAME.ZIP", "VERYLONG.ZIP"},
        {"README", "README"},
        {"LONGERNAME", "LONGERNA"},
        {"ARCHIVE.TAR.GZ", "ARCHIVE.TAR"},
        {"PAGE.HTML", "PAGE.HTM"},
        {"X.Y.Z", "X.Y.Z"},
        {".PROFILE", ".PRO"},
        {"", ""},
        {"ABCDEFGHIJ.", "ABCDEFGH."},
        {"a.b", "a.b"},
    };
    for (const Case& c : cases) {
        char name[13];
        make_target_name(c.name, name, sizeof name);
        EXPECT_STREQ(c.target, name) << c.name;
    }
}

TEST(Naming, SourcePathToNamePart) {
    struct Case {
        const char* path;
        const char* part;
    } cases[] = {
        {"D:\\FD\\OUT\\NODE0001.PKT", "NODE0001.PKT"},
        {"D:\\V1.2\\README", "README"},
        {"D:NODE0001.PKT", "NODE0001.PKT"},
        {"NODE0001.PKT", "NODE0001.PKT"},
        {"D:\\OUT\\", ""},
        {"D:\\A:B", "A:B"},
        {"D:X:Y", "X:Y"},
        // A POSIX file name cannot hold "/", so the name begins after it.
        {"D:/OUT/A.PKT", "A.PKT"},
        {"/var/spool/out/A.PKT", "A.PKT"},
        {"D:\\OUT/SUB\\B.PKT", "B.PKT"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.part, name_part(c.path)) << c.path;
}

TEST(Naming, OnlyTheFirstCharacterChoosesTheMode) {
    struct Case {
        const char* line;
        XferMode mode;
        const char* source;
    } cases[] = {
        {"#E:\\A", XferMode::XFER_TRUNCATE, "E:\\A"}, {"^E:\\A", XferMode::XFER_DELETE, "E:\\A"},
        {"E:\\A", XferMode::XFER_COPY, "E:\\A"},      {"", XferMode::XFER_COPY, ""},
        {"#", XferMode::XFER_TRUNCATE, ""},           {"^", XferMode::XFER_DELETE, ""},
        {"##A", XferMode::XFER_TRUNCATE, "#A"},       {"^#A", XferMode::XFER_DELETE, "#A"},
        {" #A", XferMode::XFER_COPY, " #A"},          {"~A", XferMode::XFER_COPY, "~A"},
    };
    for (const Case& c : cases) {
        const char* source;
        EXPECT_TRUE(c.mode == transfer_mode(c.line, &source)) << c.line;
        EXPECT_STREQ(c.source, source) << c.line;
    }
}

}  // namespace
