/*
 * Checks the naming functions against tables of inputs and expected results: the 8.3 target name,
 * the name part of a path, the transfer mode with the start of its source, and the sent marks. One
 * test feeds the source found by transfer_mode into make_target_name. Failures print the input, so
 * the row at fault can be told.
 */
#include "flow/naming.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

// The name splits at its first dot, then the stem is cut to 8 characters and the rest, dot
// included, to 4: X.Y.Z keeps .Y.Z whole, and .PROFILE has an empty stem and becomes .PRO.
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
        // Eight for the stem, four for the dot and extension, one for the NUL, so the buffer size
        // itself cuts nothing here.
        char name[13];
        make_target_name(c.name, name, sizeof name);
        EXPECT_STREQ(c.target, name) << c.name;
    }
}

// A colon counts only when the path has no separator, and then the first one does: D:X:Y gives
// X:Y, while D:\A:B is split at the backslash and keeps A:B.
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

// Just one directive character is taken off, so ##A truncates #A. Sent marks are no directives: ~A
// comes back whole, as a copy.
TEST(Naming, OnlyTheFirstCharacterChoosesTheMode) {
    struct Case {
        const char* line;
        XferMode mode;
        const char* source;
    } cases[] = {
        {"#E:\\A", XferMode::XFER_TRUNCATE, "E:\\A"},
        {"^E:\\A", XferMode::XFER_DELETE, "E:\\A"},
        {"E:\\A", XferMode::XFER_COPY, "E:\\A"},
        {"", XferMode::XFER_COPY, ""},
        {"#", XferMode::XFER_TRUNCATE, ""},
        {"^", XferMode::XFER_DELETE, ""},
        {"##A", XferMode::XFER_TRUNCATE, "#A"},
        {"^#A", XferMode::XFER_DELETE, "#A"},
        {" #A", XferMode::XFER_COPY, " #A"},
        {"~A", XferMode::XFER_COPY, "~A"},
        {"-E:\\A", XferMode::XFER_DELETE, "E:\\A"},
        {"@E:\\A", XferMode::XFER_COPY, "E:\\A"},
        {"-", XferMode::XFER_DELETE, ""},
        {"@", XferMode::XFER_COPY, ""},
        {"--A", XferMode::XFER_DELETE, "-A"},
        {"-#A", XferMode::XFER_DELETE, "#A"},
        {"@^A", XferMode::XFER_COPY, "^A"},
        {"@@A", XferMode::XFER_COPY, "@A"},
        {"#-A", XferMode::XFER_TRUNCATE, "-A"},
        {" -A", XferMode::XFER_COPY, " -A"},
        {"!A", XferMode::XFER_COPY, "!A"},
        {"/var/-A", XferMode::XFER_COPY, "/var/-A"},
    };
    for (const Case& c : cases) {
        // Left unset, as transfer_mode sets it on every path, to a place inside the line itself.
        const char* source;
        EXPECT_TRUE(c.mode == transfer_mode(c.line, &source)) << c.line;
        EXPECT_STREQ(c.source, source) << c.line;
    }
}

// The copy is named after the source path, which begins after the directive.
TEST(Naming, TheTargetNameIsTakenFromThePathAfterTheDirective) {
    struct Case {
        const char* line;
        const char* target;
    } cases[] = {
        {"-D:\\OUT\\VERYLONGNAME.ZIP", "VERYLONG.ZIP"},
        {"@D:\\OUT\\VERYLONGNAME.ZIP", "VERYLONG.ZIP"},
        {"^D:\\OUT\\VERYLONGNAME.ZIP", "VERYLONG.ZIP"},
        {"#D:\\OUT\\VERYLONGNAME.ZIP", "VERYLONG.ZIP"},
        {"-ARCHIVE.TAR.GZ", "ARCHIVE.TAR"},
        {"@ARCHIVE.TAR.GZ", "ARCHIVE.TAR"},
        {"-D:NODE0001.PKT", "NODE0001.PKT"},
        {"@D:NODE0001.PKT", "NODE0001.PKT"},
        // Without a directive the first character is the name's own.
        {"VERYLONGNAME.ZIP", "VERYLONG.ZIP"},
        {"!VERYLONGNAME.ZIP", "!VERYLON.ZIP"},
    };
    for (const Case& c : cases) {
        const char* source;
        // Only source matters here. The rows without a separator or drive depend on the skipped
        // directive: -ARCHIVE.TAR.GZ taken whole would give -ARCHIVE.TAR.
        transfer_mode(c.line, &source);
        char name[13];
        make_target_name(source, name, sizeof name);
        EXPECT_STREQ(c.target, name) << c.line;
    }
}

TEST(Naming, OnlyTildeAndBangMarkALineSent) {
    // Covers every byte value; where char is signed, those above 127 become negative.
    for (int c = 0; c < 256; ++c) {
        char ch = static_cast<char>(c);
        EXPECT_EQ(ch == '~' || ch == '!', is_sent_mark(ch)) << c;
    }
}

}  // namespace
