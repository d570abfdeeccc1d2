#include "platform/resolve.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/fault_fs.h"
#include "support/mem_fs.h"

namespace {

std::string resolved(const char* dos) {
    std::string host;
    bool exists;
    if (resolve_path(dos, &host, &exists) != 0)
        return "(none)";
    return host + (exists ? "" : " (new)");
}

// A drive E: at /fido, in memory, so that names differing only in case can
// stand side by side whatever the host's file system allows.
struct Resolve : testing::Test {
    void SetUp() override {
        resolve_reset();
        fs.add_dir("/tmp");
        fs.add_dir("/fido");
        fs.add_dir("/fido/Out");
        fs.add_file("/fido/Out/mail.pkt", "");
        fs.add_file("/fido/Out/Hub.Flo", "");
        fs.add_file("/fido/Out/HUB.FLO", "");
        fs.add_file("/fido/Out/hub.flo", "");
        fs.add_dir("/fido/Out/sub.dir");
        setenv("TARV_DRIVE_E", "/fido", 1);
        unsetenv("TARV_DRIVE_Q");
    }
    void TearDown() override {
        unsetenv("TARV_DRIVE_E");
        resolve_reset();
    }
    MemFs fs;
    UseFs use{&fs};
};

TEST_F(Resolve, DrivesSeparatorsAndCase) {
    struct Case {
        const char* dos;
        const char* host;
    } cases[] = {
        {"E:\\OUT\\MAIL.PKT", "/fido/Out/mail.pkt"},
        {"e:/out/mail.pkt", "/fido/Out/mail.pkt"},
        {"E:OUT\\MAIL.PKT", "/fido/Out/mail.pkt"},
        {"E:\\\\OUT//MAIL.PKT", "/fido/Out/mail.pkt"},
        {"E:\\OUT\\SUB.DIR\\", "/fido/Out/sub.dir/"},
        {"E:", "/fido"},
        {"E:\\", "/fido/"},
        {"FIDO\\OUT\\MAIL.PKT", "./fido/Out/mail.pkt"},
        {"E:\\OUT\\..\\OUT\\MAIL.PKT", "/fido/Out/../Out/mail.pkt"},
        {"\\TMP", "/tmp"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.host, resolved(c.dos)) << c.dos;
}

TEST_F(Resolve, ExactMatchFirstElseBytewiseSmallest) {
    EXPECT_EQ("/fido/Out/Hub.Flo", resolved("E:\\OUT\\Hub.Flo"));
    EXPECT_EQ("/fido/Out/hub.flo", resolved("E:\\OUT\\hub.flo"));
    EXPECT_EQ("/fido/Out/HUB.FLO", resolved("E:\\OUT\\HUB.FLO"));
    EXPECT_EQ("/fido/Out/HUB.FLO", resolved("E:\\OUT\\hUB.flo"));
}

TEST_F(Resolve, MissingNamesStayAsWritten) {
    EXPECT_EQ("/fido/Out/NEW.PKT (new)", resolved("E:\\OUT\\NEW.PKT"));
    EXPECT_EQ("/fido/NODIR/Sub/X (new)", resolved("E:\\NODIR\\Sub\\X"));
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
    setenv("TARV_DRIVE_E", "/fido//", 1);
    EXPECT_EQ("/fido/Out/mail.pkt", resolved("E:\\OUT\\MAIL.PKT"));
}

TEST_F(Resolve, EachDirectoryIsReadOnceAndKeptRight) {
    for (int i = 0; i < 100; ++i)
        resolved("E:\\OUT\\MAIL.PKT");
    EXPECT_EQ(2, fs.list_calls);  // the drive's root and OUT

    Stream* s = stream_open("E:\\OUT\\NEW.PKT", "wb");
    ASSERT_NE(nullptr, s);
    stream_close(s);
    EXPECT_EQ("/fido/Out/NEW.PKT", resolved("e:\\out\\new.pkt"));
    EXPECT_EQ("", fs.data("/fido/Out/NEW.PKT"));

    EXPECT_EQ(0, file_remove("E:\\OUT\\MAIL.PKT"));
    EXPECT_EQ("/fido/Out/MAIL.PKT (new)", resolved("E:\\OUT\\MAIL.PKT"));
    EXPECT_EQ("(none)", fs.data("/fido/Out/mail.pkt"));
    EXPECT_EQ(2, fs.list_calls);
}

TEST_F(Resolve, ThousandsOfNamesComeAndGoAndAreFoundInAnyCase) {
    fs.add_dir("/fido/Big");
    char dos[32], host[32];
    for (int i = 0; i < 3000; ++i) {
        snprintf(host, sizeof host, "/fido/Big/F%04d.PKT", i);
        fs.add_file(host, "");
    }
    for (int i = 0; i < 3000; i += 2) {
        snprintf(dos, sizeof dos, "E:\\BIG\\F%04d.PKT", i);
        ASSERT_EQ(0, file_remove(dos)) << dos;
    }
    for (int i = 0; i < 3000; ++i) {
        snprintf(dos, sizeof dos, "e:\\big\\n%04d.pkt", i);
        Stream* s = stream_open(dos, "wb");
        ASSERT_NE(nullptr, s) << dos;
        stream_close(s);
    }
    Stream* again = stream_open("E:\\BIG\\f0000.pkt", "wb");
    ASSERT_NE(nullptr, again);
    stream_close(again);
    for (int i = 0; i < 3000; ++i) {
        snprintf(dos, sizeof dos, "E:\\BIG\\f%04d.pkt", i);
        snprintf(host, sizeof host, i % 2 != 0 ? "/fido/Big/F%04d.PKT" : "/fido/Big/f%04d.pkt%s", i,
                 i == 0 ? "" : " (new)");
        EXPECT_EQ(host, resolved(dos));
        snprintf(dos, sizeof dos, "E:\\BIG\\N%04d.PKT", i);
        snprintf(host, sizeof host, "/fido/Big/n%04d.pkt", i);
        EXPECT_EQ(host, resolved(dos));
    }
    EXPECT_EQ(2, fs.list_calls);  // the drive's root and BIG
}

TEST_F(Resolve, AnyMixOfMadeAndRemovedNamesResolvesAsTheDirectoryNow) {
    // Names that differ only in case come and go, by the program and behind
    // its back; each lookup must answer what a fresh scan of the directory
    // would: the exact name, else the bytewise smallest that folds to it.
    fs.add_dir("/fido/D");
    const char* stems[] = {"a.pkt", "ab.pkt", "abc.pkt", "x1.pkt", "q.pkt"};
    std::mt19937 rnd(12345);
    for (int step = 0; step < 20000; ++step) {
        std::string name = stems[rnd() % 5];
        for (char& ch : name)
            ch = rnd() % 2 != 0 ? static_cast<char>(toupper(ch)) : ch;
        std::string host = "/fido/D/" + name, dos = "E:\\D\\" + name;
        FileId id;
        switch (rnd() % 4) {
        case 0:  // made by the program
            if (fs.path_id(host, &id) != 0) {
                fs.add_file(host, "");
                resolve_note_created(host);
            }
            break;
        case 1:  // removed by the program, whichever name the lookup takes
            file_remove(dos.c_str());
            break;
        case 2:  // removed by the program by its very name
            if (fs.remove(host) == 0)
                resolve_note_removed(host);
            break;
        }
        std::vector<std::string> names;
        fs.list_dir("/fido/D", &names);
        std::string want = name + " (new)";
        for (const std::string& n : names) {
            if (strcasecmp(n.c_str(), name.c_str()) != 0)
                continue;
            if (n == name || want == name + " (new)" || (want != name && n < want))
                want = n;
        }
        ASSERT_EQ("/fido/D/" + want, resolved(dos.c_str())) << "step " << step;
    }
}

TEST_F(Resolve, UnreadableDirectoryIsTakenAsWritten) {
    FaultFs faults(&fs);
    UseFs use_faults(&faults);
    faults.fail("list_dir", "/Out");
    EXPECT_EQ("/fido/Out/MAIL.PKT", resolved("E:\\OUT\\MAIL.PKT"));
}

TEST_F(Resolve, NothingIsKeptBelowAFile) {
    // Each line a distinct long path below a file: no prefix is a directory,
    // so no listing is kept for any, and only the file itself is tried.
    EXPECT_EQ("/fido/Out/mail.pkt", resolved("E:\\OUT\\MAIL.PKT"));
    size_t dirs, bytes;
    resolve_cache_use(&dirs, &bytes);
    EXPECT_EQ(2u, dirs);  // the drive's root and OUT
    int calls = fs.list_calls;
    std::string deep;
    for (int i = 0; i < 1900; ++i)
        deep += "\\A";
    for (int line = 0; line < 200; ++line) {
        std::string dos = "E:\\OUT\\MAIL.PKT\\" + std::to_string(line) + deep;
        std::string host = "/fido/Out/mail.pkt/" + std::to_string(line);
        for (int i = 0; i < 1900; ++i)
            host += "/A";
        ASSERT_EQ(host + " (new)", resolved(dos.c_str()));
    }
    size_t dirs_after, bytes_after;
    resolve_cache_use(&dirs_after, &bytes_after);
    EXPECT_EQ(dirs, dirs_after);
    EXPECT_EQ(bytes, bytes_after);
    EXPECT_EQ(calls + 200, fs.list_calls);
}

TEST_F(Resolve, TheCacheStaysWithinItsBoundsAndAnswersAsBefore) {
    // More directories, and more names, than the bounds let the cache keep:
    // it never holds more, and every answer is still that of a fresh scan.
    const size_t MAX_DIRS = 16, MAX_BYTES = 64 * 1024;
    resolve_limit_cache(MAX_DIRS, MAX_BYTES);
    char host[64], dos[64];
    for (int d = 0; d < 60; ++d) {
        snprintf(host, sizeof host, "/fido/Dir%02d", d);
        fs.add_dir(host);
        // Every seventh directory alone is larger than the byte bound.
        int files = d % 7 == 0 ? 2000 : 3;
        for (int f = 0; f < files; ++f) {
            snprintf(host, sizeof host, "/fido/Dir%02d/File%04d.Pkt", d, f);
            fs.add_file(host, "");
        }
    }
    std::mt19937 rnd(7);
    for (int step = 0; step < 3000; ++step) {
        int d = static_cast<int>(rnd() % 60), f = static_cast<int>(rnd() % 3);
        snprintf(dos, sizeof dos, "E:\\DIR%02d\\FILE%04d.PKT", d, f);
        snprintf(host, sizeof host, "/fido/Dir%02d/File%04d.Pkt", d, f);
        ASSERT_EQ(host, resolved(dos)) << "step " << step;
        if (step % 5 == 0) {
            // Names the program makes count too.
            snprintf(dos, sizeof dos, "E:\\DIR%02d\\NEW%05d.PKT", d, step);
            Stream* s = stream_open(dos, "wb");
            ASSERT_NE(nullptr, s);
            stream_close(s);
            snprintf(host, sizeof host, "/fido/Dir%02d/NEW%05d.PKT", d, step);
            ASSERT_EQ(host, resolved(dos)) << "step " << step;
        }
        size_t dirs, bytes;
        resolve_cache_use(&dirs, &bytes);
        ASSERT_LE(dirs, MAX_DIRS) << "step " << step;
        // A directory larger than the bound is kept alone, with the drive's
        // root it was reached through at most.
        if (bytes > MAX_BYTES) {
            ASSERT_LE(dirs, 2u) << "step " << step;
        }
    }
}

TEST_F(Resolve, CaseFoldingIsAsciiOnly) {
    fs.add_file("/fido/Out/\xc9T\xc9.PKT", "");
    EXPECT_EQ("/fido/Out/\xc9T\xc9.PKT", resolved("E:\\OUT\\\xc9t\xc9.pkt"));
    EXPECT_EQ("/fido/Out/\xe9T\xe9.PKT (new)", resolved("E:\\OUT\\\xe9T\xe9.PKT"));
}

}  // namespace
