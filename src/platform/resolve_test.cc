#include "platform/resolve.h"

#include <ctype.h>
#include <errno.h>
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
        for (const char* drive : {"TARV_DRIVE_E", "TARV_DRIVE_P", "TARV_DRIVE_S", "TARV_DRIVE_D"})
            unsetenv(drive);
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
    EXPECT_EQ(nullptr, stream_open("Q:\\X", OpenMode::text_of(Access::Write)));
    EXPECT_EQ(ENOENT, file_remove("Q:\\X").error());
}

TEST_F(Resolve, DriveRootWithTrailingSlashNamesTheSameFiles) {
    setenv("TARV_DRIVE_E", "/fido//", 1);
    EXPECT_EQ("/fido/Out/mail.pkt", resolved("E:\\OUT\\MAIL.PKT"));
}

TEST_F(Resolve, EachDirectoryIsReadOnceAndKeptRight) {
    for (int i = 0; i < 100; ++i)
        resolved("E:\\OUT\\MAIL.PKT");
    EXPECT_EQ(2, fs.list_calls);  // the drive's root and OUT

    Stream* s = stream_open("E:\\OUT\\NEW.PKT", OpenMode::binary(Access::Write));
    ASSERT_NE(nullptr, s);
    stream_close(s);
    EXPECT_EQ("/fido/Out/NEW.PKT", resolved("e:\\out\\new.pkt"));
    EXPECT_EQ("", fs.data("/fido/Out/NEW.PKT"));

    EXPECT_TRUE(file_remove("E:\\OUT\\MAIL.PKT").ok());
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
        ASSERT_TRUE(file_remove(dos).ok()) << dos;
    }
    for (int i = 0; i < 3000; ++i) {
        snprintf(dos, sizeof dos, "e:\\big\\n%04d.pkt", i);
        Stream* s = stream_open(dos, OpenMode::binary(Access::Write));
        ASSERT_NE(nullptr, s) << dos;
        stream_close(s);
    }
    Stream* again = stream_open("E:\\BIG\\f0000.pkt", OpenMode::binary(Access::Write));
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

// Names that differ only in case come and go in /fido/D, by the program and
// behind its back; each lookup must answer what a fresh scan of the directory
// would: the exact name, else the bytewise smallest that folds to it.
void resolve_random_mix(MemFs& fs) {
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

TEST_F(Resolve, AnyMixOfMadeAndRemovedNamesResolvesAsTheDirectoryNow) {
    fs.add_dir("/fido/D");
    resolve_random_mix(fs);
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
            Stream* s = stream_open(dos, OpenMode::binary(Access::Write));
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

// Spellings of one name in /pick, beside fillers of other names in lower
// case, so that its listing can be made too large for its share of the
// bound; drive P: is /pick itself.
void add_spellings(MemFs& fs) {
    fs.add_dir("/pick");
    for (const char* name : {"Mixed.Pkt", "ONE.PKT", "oNe.pkt", "one.pkt", "TWO.PKT", "Two.pkt",
                             "three.pkt", "four.pkt", "fOur.pkt", "foUr.pkt", "Five.pkt"})
        fs.add_file(std::string("/pick/") + name, "");
    char host[32];
    for (int i = 0; i < 300; ++i) {
        snprintf(host, sizeof host, "/pick/f%03d.dat", i);
        fs.add_file(host, "");
    }
    setenv("TARV_DRIVE_P", "/pick", 1);
}

TEST_F(Resolve, ASpellingTriedThatIsThereNeedsNoListing) {
    // A name is looked for as written, and an exact match wins whatever else
    // the directory holds; then in upper case, of all the spellings of a
    // name the bytewise smallest, so the answer when the written one is not
    // there. Neither needs the directory read.
    add_spellings(fs);
    FaultFs faults(&fs);
    UseFs use_faults(&faults);
    struct Case {
        const char* dos;
        const char* host;
        int lookups;  // of names in /pick
    } cases[] = {
        {"P:\\Mixed.Pkt", "/pick/Mixed.Pkt", 1},
        {"P:\\one.pkt", "/pick/one.pkt", 1},  // ONE.PKT and oNe.pkt are smaller
        {"P:\\oNe.pkt", "/pick/oNe.pkt", 1},
        {"P:\\ONE.PKT", "/pick/ONE.PKT", 1},
        {"P:\\One.Pkt", "/pick/ONE.PKT", 2},
        {"p:\\one.PKT", "/pick/ONE.PKT", 2},
        {"P:\\two.pkt", "/pick/TWO.PKT", 2},  // Two.pkt is in mixed case, and larger
    };
    for (const Case& c : cases) {
        int before = faults.count("path_type", "/pick/");
        EXPECT_EQ(c.host, resolved(c.dos)) << c.dos;
        EXPECT_EQ(c.lookups, faults.count("path_type", "/pick/") - before) << c.dos;
    }
    EXPECT_EQ(0, faults.count("list_dir", "/pick"));

    // Once the names looked up have cost about what reading the directory
    // would, it is read, once, and then answers with no call at all.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ("/pick/ONE.PKT", resolved("P:\\One.Pkt"));
    EXPECT_EQ(1, faults.count("list_dir", "/pick"));
    int lookups = faults.count("path_type", "/pick/");
    for (int i = 0; i < 50; ++i) {
        for (const Case& c : cases)
            EXPECT_EQ(c.host, resolved(c.dos)) << c.dos;
    }
    EXPECT_EQ(lookups, faults.count("path_type", "/pick/"));
    EXPECT_EQ(1, faults.count("list_dir", "/pick"));
}

TEST_F(Resolve, OtherSpellingsReadTheDirectoryOnceWhateverTheBoundKeepsOfIt) {
    // A name not there as written nor in upper case may be spelt in mixed
    // case, each spelling smaller than the one in lower case: that takes the
    // listing. The directory is read once, whether it is kept whole, by its
    // names in mixed case alone or by a filter of them; only with a filter
    // does a name that has spellings in mixed case read it again, each time.
    add_spellings(fs);
    struct Case {
        const char* dos;
        const char* host;
        bool read_through;  // with a filter
    } cases[] = {
        {"P:\\THREE.PKT", "/pick/three.pkt", false},    // lower case only
        {"P:\\Three.Pkt", "/pick/three.pkt", false},    //
        {"P:\\FOUR.PKT", "/pick/fOur.pkt", true},       // the smallest in mixed case
        {"P:\\four.PKT", "/pick/fOur.pkt", true},       // beats the one in lower case
        {"P:\\four.pkt", "/pick/four.pkt", false},      // as written
        {"P:\\FIVE.PKT", "/pick/Five.pkt", true},       // mixed case only
        {"P:\\fivE.pkt", "/pick/Five.pkt", true},       //
        {"P:\\F007.DAT", "/pick/f007.dat", false},      //
        {"P:\\SIX.PKT", "/pick/SIX.PKT (new)", false},  // made as written
        {"P:\\Six.Pkt", "/pick/Six.Pkt (new)", false},  //
    };
    struct Bound {
        size_t bytes;
        size_t most;  // the listing kept, at most
        bool filter;
    } bounds[] = {
        {16 << 20, 64 * 1024, false},  // the whole listing
        {16 * 1024, 1024, false},      // the three names in mixed case
        {1024, 256, true},             // a filter of them
    };
    for (const Bound& bound : bounds) {
        resolve_reset();
        resolve_limit_cache(1024, bound.bytes);
        FaultFs faults(&fs);
        UseFs use_faults(&faults);
        int reads = 1;
        for (int round = 0; round < 3; ++round) {
            for (const Case& c : cases) {
                EXPECT_EQ(c.host, resolved(c.dos)) << c.dos << ", bound " << bound.bytes;
                reads += bound.filter && c.read_through;
            }
        }
        EXPECT_EQ(reads, faults.count("list_dir", "/pick")) << "bound " << bound.bytes;
        size_t dirs, bytes;
        resolve_cache_use(&dirs, &bytes);
        EXPECT_EQ(1u, dirs);
        EXPECT_LE(bytes, bound.most) << "bound " << bound.bytes;
        EXPECT_GT(bytes, bound.bytes == (16 << 20) ? 16 * 1024 : 0) << "bound " << bound.bytes;
    }
}

TEST_F(Resolve, SeveralSpellingsComeAndGoInADirectoryTooLargeToKeep) {
    // The random mix of spellings in a directory whose listing is beyond its
    // share: kept by its names in mixed case, or by a filter of them.
    fs.add_dir("/fido/D");
    char host[32];
    for (int i = 0; i < 300; ++i) {
        snprintf(host, sizeof host, "/fido/D/f%03d.dat", i);
        fs.add_file(host, "");
    }
    for (size_t bound : {16 * 1024, 1024}) {
        resolve_reset();
        resolve_limit_cache(1024, bound);
        resolve_random_mix(fs);
        size_t dirs, bytes;
        resolve_cache_use(&dirs, &bytes);
        EXPECT_LE(bytes, bound) << "bound " << bound;
    }
}

TEST_F(Resolve, LargeSourceAndHoldDirectoriesAreReadOnceEach) {
    // As a run goes: a source found in another case, its copy made in the
    // hold under the name as written, every other source removed; both
    // directories far beyond the bound. Each is read once, not once an
    // entry, and the names made and removed are found as they now are.
    const int FILES = 20000;
    const size_t BOUND = 256 * 1024;
    resolve_limit_cache(1024, BOUND);
    fs.add_dir("/src");
    fs.add_dir("/hold");
    char host[32], dos[32];
    for (int i = 0; i < FILES; ++i) {
        snprintf(host, sizeof host, "/src/f%05d.pkt", i);
        fs.add_file(host, "");
        snprintf(host, sizeof host, "/hold/h%05d.pkt", i);
        fs.add_file(host, "");
    }
    setenv("TARV_DRIVE_S", "/src", 1);
    setenv("TARV_DRIVE_D", "/hold", 1);
    for (int i = 0; i < FILES; ++i) {
        snprintf(dos, sizeof dos, "S:\\F%05d.PKT", i);
        snprintf(host, sizeof host, "/src/f%05d.pkt", i);
        ASSERT_EQ(host, resolved(dos));
        snprintf(dos, sizeof dos, "D:\\F%05d.PKT", i);
        snprintf(host, sizeof host, "/hold/F%05d.PKT", i);
        ASSERT_EQ(std::string(host) + " (new)", resolved(dos));
        Stream* s = stream_open(dos, OpenMode::binary(Access::Write));
        ASSERT_NE(nullptr, s);
        stream_close(s);
        ASSERT_EQ(host, resolved(dos));
        if (i % 2 == 0) {
            snprintf(dos, sizeof dos, "S:\\F%05d.PKT", i);
            ASSERT_TRUE(file_remove(dos).ok());
        }
    }
    EXPECT_EQ(2, fs.list_calls);
    for (int i = 0; i < FILES; i += 97) {
        snprintf(dos, sizeof dos, "s:\\f%05d.Pkt", i);
        snprintf(host, sizeof host, i % 2 == 0 ? "/src/f%05d.Pkt (new)" : "/src/f%05d.pkt", i);
        EXPECT_EQ(host, resolved(dos));
        snprintf(dos, sizeof dos, "d:\\f%05d.pkt", i);
        snprintf(host, sizeof host, "/hold/F%05d.PKT", i);
        EXPECT_EQ(host, resolved(dos));
    }
    EXPECT_EQ(2, fs.list_calls);
    size_t dirs, bytes;
    resolve_cache_use(&dirs, &bytes);
    EXPECT_EQ(2u, dirs);
    EXPECT_LE(bytes, BOUND);
}

TEST_F(Resolve, ManyDirectoriesBeyondTheBoundAreEachReadOnce) {
    // Directories each beyond its share, or each within it but together
    // beyond the bound: they keep their names in mixed case alone, and none
    // is read again, however often the lookups go round them.
    const size_t BOUND = 64 * 1024;
    for (int files : {400, 100}) {
        MemFs tree;
        UseFs use_tree(&tree);
        resolve_reset();
        resolve_limit_cache(1024, BOUND);
        setenv("TARV_DRIVE_P", "/pick", 1);
        tree.add_dir("/pick");
        char host[48], dos[48];
        for (int d = 0; d < 40; ++d) {
            snprintf(host, sizeof host, "/pick/d%02d", d);
            tree.add_dir(host);
            for (int f = 0; f < files; ++f) {
                snprintf(host, sizeof host, "/pick/d%02d/f%03d.pkt", d, f);
                tree.add_file(host, "");
            }
        }
        for (int round = 0; round < 5; ++round) {
            for (int d = 0; d < 40; ++d) {
                int f = (round * 7 + d) % files;
                snprintf(dos, sizeof dos, "P:\\D%02d\\F%03d.PKT", d, f);
                snprintf(host, sizeof host, "/pick/d%02d/f%03d.pkt", d, f);
                ASSERT_EQ(host, resolved(dos)) << files << " files";
                size_t dirs, bytes;
                resolve_cache_use(&dirs, &bytes);
                ASSERT_LE(bytes, BOUND) << files << " files";
            }
        }
        EXPECT_EQ(41, tree.list_calls) << files << " files";  // with /pick
    }
}

TEST_F(Resolve, AnUnreadableDirectoryStillFindsTheSpellingsTried) {
    // Where the directory cannot be read, a name there as written or in
    // upper case is still found; one in lower case alone cannot be told from
    // one whose smaller spellings in mixed case the listing would show, and
    // is taken as written, as every name once was there.
    FaultFs faults(&fs);
    UseFs use_faults(&faults);
    faults.fail("list_dir", "/Out");
    struct Case {
        const char* dos;
        const char* host;
    } cases[] = {
        {"E:\\OUT\\Hub.Flo", "/fido/Out/Hub.Flo"},      {"E:\\OUT\\hub.FLO", "/fido/Out/HUB.FLO"},
        {"E:\\OUT\\MAIL.PKT", "/fido/Out/MAIL.PKT"},    {"E:\\OUT\\mail.pkt", "/fido/Out/mail.pkt"},
        {"E:\\OUT\\SUB.DIR\\X", "/fido/Out/SUB.DIR/X"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.host, resolved(c.dos)) << c.dos;
}

TEST_F(Resolve, CaseFoldingIsAsciiOnly) {
    fs.add_file("/fido/Out/\xc9T\xc9.PKT", "");
    EXPECT_EQ("/fido/Out/\xc9T\xc9.PKT", resolved("E:\\OUT\\\xc9t\xc9.pkt"));
    EXPECT_EQ("/fido/Out/\xe9T\xe9.PKT (new)", resolved("E:\\OUT\\\xe9T\xe9.PKT"));
}

}  // namespace
