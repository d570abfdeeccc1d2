/*
 * Runs the DOS streams against real files in a scratch directory and compares what lands there,
 * byte for byte, with what was written. Text conversion comes first, then whole-file copies with
 * and without the host's in-kernel copy, failures, sparse writes and file identity. Sources with
 * holes are built by plain host calls, so that their layout does not rest on the streams under
 * test. Failing host calls are staged through ScopedFaultFs, set up before the stream is opened.
 * An output stream is closed before its file is read back, since its bytes may wait in a buffer
 * until then.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/fault_fs.h"
#include "support/scratch.h"

namespace {

TEST(TextStream, WritesLineFeedAsCrLf) {
    Scratch scratch;
    Stream* s = stream_open("out.txt", OpenMode::text_of(Access::Write));
    ASSERT_NE(nullptr, s);
    stream_puts(s, "one\ntwo\n\nthree");
    // The "%d" is an argument, not a format, so it must come out as it is; the "\n" of the format
    // is converted like any other, and the text goes on from "three" on the same line.
    stream_printf(s, "%s\n", "%d");
    EXPECT_EQ(0, stream_close(s));
    EXPECT_EQ("one\r\ntwo\r\n\r\nthree%d\r\n", scratch.read("out.txt"));
}

// The old file is 6 bytes with Ctrl-Z at offset 5, and the new text starts at that offset. Were
// the mark kept, a text reader would stop there and never see "new".
TEST(TextStream, AppendKeepsContentsAndOverwritesEofMark) {
    Scratch scratch;
    scratch.write("log.txt", "old\r\n\x1a");
    Stream* s = stream_open("log.txt", OpenMode::text_of(Access::Append));
    ASSERT_NE(nullptr, s);
    stream_puts(s, "new\n");
    stream_close(s);
    EXPECT_EQ("old\r\nnew\r\n", scratch.read("log.txt"));
}

TEST(BinaryStream, PassesEveryByte) {
    Scratch scratch;
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    // The bytes a text stream would change: a CR LF pair, a lone LF, Ctrl-Z in mid-file and a CR
    // at the very end.
    all += "\r\n\n\x1a\r";
    scratch.write("src.bin", all);
    Stream* in = stream_open("src.bin", OpenMode::binary(Access::Read));
    Stream* out = stream_open("dst.bin", OpenMode::binary(Access::Write));
    ASSERT_NE(nullptr, in);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(0, stream_copy(in, out));
    stream_close(in);
    EXPECT_EQ(0, stream_close(out));
    EXPECT_EQ(all, scratch.read("dst.bin"));

    in = stream_open("src.bin", OpenMode::binary(Access::Read));
    std::string read_back;
    // c is an int so that byte 0xFF, read as 255, stays apart from the -1 of the end; the source
    // holds that byte at offset 255, with more after it.
    for (int c; (c = stream_getc(in)) >= 0;)
        read_back += static_cast<char>(c);
    stream_close(in);
    EXPECT_EQ(all, read_back);
}

// With the in-kernel copy off, the bytes have to go through reads and writes. The 17 bytes beyond
// 3 MiB make the last piece an uneven one, and the zero byte at 12345 shows that no length is
// taken from a terminator.
TEST(BinaryStream, CopyWithoutKernelSupportUsesBufferLoop) {
    Scratch scratch;
    ScopedFaultFs faults;
    faults.fs.kernel_copy = false;
    std::string big(3 * 1024 * 1024 + 17, 'x');
    big[12345] = '\0';
    scratch.write("src.bin", big);
    Stream* in = stream_open("src.bin", OpenMode::binary(Access::Read));
    Stream* out = stream_open("dst.bin", OpenMode::binary(Access::Write));
    EXPECT_EQ(0, stream_copy(in, out));
    stream_close(in);
    EXPECT_EQ(0, stream_close(out));
    EXPECT_EQ(big, scratch.read("dst.bin"));
}

// Covers offset up to, but not including, offset + size: {5000, 3000} fills bytes 5000 to 7999.
struct Extent {
    int64_t offset;
    int64_t size;
};

// size is the length of the whole file and must reach at least the end of the last extent, as
// write_sparse cuts or extends the file to it. Where it lies beyond, as 6 MiB + 123 does after
// data ending at 1 MiB + 4096, the file ends in a hole.
struct SparseCase {
    const char* what;
    std::vector<Extent> data;
    int64_t size;
};

const int64_t MiB = 1 << 20;

// The sparse layouts: data written at the given places, holes between.
const SparseCase sparse_cases[] = {
    {"data at start, middle and end",
     {{0, 4096}, {3 * MiB, 8192}, {8 * MiB - 4096, 4096}},
     8 * MiB},
    {"ends in a hole", {{MiB, 4096}}, 6 * MiB + 123},
    {"all hole", {}, 5 * MiB},
    {"data not on a block boundary", {{5000, 3000}, {2 * MiB + 1, 1}}, 2 * MiB + 70000},
    {"one long run of data", {{0, 3 * MiB}}, 3 * MiB},
};

// Returns void because the ASSERT macros need it; they leave this function only, not the test that
// called it.
void write_sparse(const char* path, const SparseCase& c) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_LE(0, fd);
    // A fixed seed gives the same bytes on every run; the unsigned arithmetic below wraps by
    // definition.
    unsigned seed = 1;
    for (const Extent& e : c.data) {
        std::string bytes(static_cast<size_t>(e.size), '\0');
        for (char& b : bytes) {
            seed = seed * 1103515245 + 12345;
            // Setting the lowest bit keeps every data byte from being zero (0x40 becomes 0x41), so
            // zeros in the file come from holes alone and a lost extent cannot pass for data.
            b = static_cast<char>((seed >> 16) | 1);
        }
        ASSERT_EQ(e.size, pwrite(fd, bytes.data(), bytes.size(), e.offset));
    }
    // Writing past the end left the gaps between extents as holes; this makes the one at the end,
    // and for the layout without extents it alone gives the file its 5 MiB.
    ASSERT_EQ(0, ftruncate(fd, c.size));
    close(fd);
}

// Disk space really taken, as against the length: st_blocks counts units of 512 bytes whatever the
// file system's block size, so one 4 KiB block shows as 8 and gives 4096.
long long allocated(const char* path) {
    struct stat st;
    EXPECT_EQ(0, stat(path, &st)) << path;
    return static_cast<long long>(st.st_blocks) * 512;
}

// A copy written in pieces may take a block or two more for the file
// system's own extent map; a hole filled in would take a mebibyte or more.
const long long MAP_SLACK = 64 * 1024;

// The close of the output is checked as well as the copy, because a write held back until then can
// still fail.
void copy_file(const char* from, const char* to) {
    Stream* in = stream_open(from, OpenMode::binary(Access::Read));
    Stream* out = stream_open(to, OpenMode::binary(Access::Write));
    ASSERT_NE(nullptr, in);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(0, stream_copy(in, out));
    stream_close(in);
    EXPECT_EQ(0, stream_close(out));
}

TEST(BinaryStream, SparseCopyKeepsEveryByteAndTheHoles) {
    for (const SparseCase& c : sparse_cases) {
        Scratch scratch;
        write_sparse("src.bin", c);
        copy_file("src.bin", "dst.bin");
        EXPECT_EQ(scratch.read("src.bin"), scratch.read("dst.bin")) << c.what;
        // Measured against the source, not a fixed figure, so the check also holds on a file
        // system that keeps no holes and gives the source all its blocks.
        EXPECT_LE(allocated("dst.bin"), allocated("src.bin") + MAP_SLACK) << c.what;
    }
}

// Only the bytes are compared here, not the space taken: the copy by reads and writes is not held
// to keeping the holes.
TEST(BinaryStream, SparseCopyWithoutKernelSupportKeepsEveryByte) {
    for (const SparseCase& c : sparse_cases) {
        Scratch scratch;
        ScopedFaultFs faults;
        faults.fs.kernel_copy = false;
        write_sparse("src.bin", c);
        copy_file("src.bin", "dst.bin");
        EXPECT_EQ(scratch.read("src.bin"), scratch.read("dst.bin")) << c.what;
    }
}

TEST(BinaryStream, SparseCopyPassesHolesLongerThanOneCall) {
    // Each in-kernel call moves at most 1 GiB, so this hole takes two.
    Scratch scratch;
    // The hole runs from byte 10 to 1025 MiB: a first call of 1 GiB ends inside it, with about 1
    // MiB of hole still to pass before the second extent.
    SparseCase c = {"", {{0, 10}, {1025 * MiB, 10}}, 1026 * MiB};
    write_sparse("src.bin", c);
    copy_file("src.bin", "dst.bin");
    struct stat st;
    ASSERT_EQ(0, stat("dst.bin", &st));
    EXPECT_EQ(1026 * MiB, st.st_size);
    EXPECT_LE(allocated("dst.bin"), allocated("src.bin") + MAP_SLACK);
    // In turn the first extent, the hole where 1 GiB ends, the second extent and the last bytes of
    // the closing hole. Probing spares reading two files of more than 1 GiB into memory.
    int64_t probes[] = {0, 1024 * MiB, 1025 * MiB, 1026 * MiB - 10};
    int src = open("src.bin", O_RDONLY);
    int dst = open("dst.bin", O_RDONLY);
    for (int64_t at : probes) {
        char a[10], b[10];
        ASSERT_EQ(10, pread(src, a, 10, at));
        ASSERT_EQ(10, pread(dst, b, 10, at));
        EXPECT_EQ(std::string(a, 10), std::string(b, 10)) << at;
    }
    close(src);
    close(dst);
}

TEST(BinaryStream, CopyFailuresAreReported) {
    const char* ops[] = {"copy", "read", "write"};
    for (const char* op : ops) {
        Scratch scratch;
        ScopedFaultFs faults;
        // The in-kernel copy stays on only for the case that makes it fail; for "read" and "write"
        // it is off, so that the copy reaches the calls that are to fail.
        faults.fs.kernel_copy = std::string(op) == "copy";
        // The fault is set for both names, so the case holds whichever of the two files the call
        // is counted against.
        faults.fs.fail(op, "dst.bin");
        faults.fs.fail(op, "src.bin");
        scratch.write("src.bin", "payload");
        Stream* in = stream_open("src.bin", OpenMode::binary(Access::Read));
        Stream* out = stream_open("dst.bin", OpenMode::binary(Access::Write));
        EXPECT_EQ(-1, stream_copy(in, out)) << op;
        stream_close(in);
        // A failed copy counts as a failure of the output, even where it was the source that could
        // not be read, so the close must report it too.
        EXPECT_EQ(-1, stream_close(out)) << op;
    }
}

TEST(Stream, WriteFailureSticksAndCloseReportsIt) {
    Scratch scratch;
    ScopedFaultFs faults;
    faults.fs.fail("write", "out.txt");
    Stream* s = stream_open("out.txt", OpenMode::text_of(Access::Write));
    ASSERT_NE(nullptr, s);
    // Succeeds although host writes fail, as the text only enters the buffer; the flush is the
    // first to meet the fault.
    EXPECT_EQ(0, stream_puts(s, "buffered\n"));
    EXPECT_EQ(-1, stream_flush(s));
    EXPECT_EQ(-1, stream_puts(s, "more\n"));
    EXPECT_EQ(-1, stream_close(s));
}

TEST(Stream, FailedReadsAndWritesAreToldApart) {
    // An update stream, as the list is held: a write that failed stays
    // failed however far the reading goes, and a read that failed makes no
    // write fail.
    Scratch scratch;
    scratch.write("list", "M1\r\nM2\r\n");
    {
        ScopedFaultFs faults;
        // Only one pwrite fails and nothing is set against sync or close, so their -1 below can
        // come only from the failure the stream remembers.
        faults.fs.fail("pwrite", "list", 0, 1);
        Stream* s = stream_open("list", OpenMode::binary(Access::Update));
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(-1, stream_pwrite(s, "~", 1, 0));
        while (stream_getc(s) >= 0) {
        }
        // The loop above ends on -1 for the end and for a failed read alike; 0 here shows that it
        // was the end, and that the failed write is not taken for a read failure.
        EXPECT_EQ(0, stream_error(s));
        EXPECT_EQ(-1, stream_sync(s));
        EXPECT_EQ(-1, stream_close(s));
    }
    {
        ScopedFaultFs faults;
        faults.fs.fail("read", "list");
        // Both ways of reading are made to fail: the stream's own reads and those at a given
        // offset.
        faults.fs.fail("pread", "list");
        Stream* s = stream_open("list", OpenMode::binary(Access::Update));
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(-1, stream_getc(s));
        EXPECT_EQ(-1, stream_error(s));
        char c;
        EXPECT_EQ(-1, stream_pread(s, &c, 1, 0));
        EXPECT_EQ(0, stream_pwrite(s, "~", 1, 0));
        EXPECT_EQ(0, stream_sync(s));
        EXPECT_EQ(0, stream_close(s));
    }
    // The write of the second part replaced the one byte at offset 0, "M" by "~"; the other 7
    // bytes and the length are as they were.
    EXPECT_EQ("~1\r\nM2\r\n", scratch.read("list"));
}

TEST(Stream, UnbufferedWriteFailsAtOnce) {
    Scratch scratch;
    ScopedFaultFs faults;
    // Lets one host write through and fails the next. "first" and its CR LF must therefore go out
    // in a single write, or the fault would strike within the first line.
    faults.fs.fail("write", "out.txt", 1);
    Stream* s = stream_open("out.txt", OpenMode::text_of(Access::Write));
    stream_set_unbuffered(s);
    EXPECT_EQ(0, stream_puts(s, "first\n"));
    // A buffered stream would answer 0 here and show the failure only at a flush or at the close.
    EXPECT_EQ(-1, stream_puts(s, "second\n"));
    stream_close(s);
    EXPECT_EQ("first\r\n", scratch.read("out.txt"));
}

TEST(Stream, SyncAndCloseFailuresAreReported) {
    Scratch scratch;
    {
        ScopedFaultFs faults;
        faults.fs.fail("sync", "out.bin");
        Stream* s = stream_open("out.bin", OpenMode::binary(Access::Write));
        // Nothing was written, so the failure is that of the sync itself, not of a flush before
        // it.
        EXPECT_EQ(-1, stream_sync(s));
        stream_close(s);
    }
    {
        ScopedFaultFs faults;
        faults.fs.fail("close", "out.bin");
        Stream* s = stream_open("out.bin", OpenMode::binary(Access::Write));
        EXPECT_EQ(-1, stream_close(s));
    }
}

TEST(Stream, SparseWritesLeaveOutZerosAndKeepEveryByte) {
    // Written piece by piece into a new file: whatever the pieces, the file
    // reads back byte for byte once its length is set, and long runs of
    // zeros cost it no blocks, wherever the pieces cut them.
    std::string zeros(1 << 20, '\0');
    // 2097257 bytes: "abc", 1 MiB of zeros, "d" at offset 1048579, 100 zeros too few to be left
    // out of the middle of a piece, "e" at 1048680, then 1 MiB of zeros to the end.
    std::string mixed = "abc" + zeros + "d" + std::string(100, '\0') + "e" + zeros;
    std::string short_runs;
    // Runs of 0 to 6 zeros between the "x" bytes, 11994 bytes in all: too short to save a block,
    // but cut by the pieces of 5 at ever different places.
    for (int i = 0; i < 3000; ++i)
        short_runs += std::string(static_cast<size_t>(i % 7), '\0') + "x";
    struct Case {
        const char* what;
        std::string data;
        size_t piece;  // 0: the whole in one piece
        bool few_blocks;
    } cases[] = {
        {"data, zeros, data", mixed, 0, true},
        {"the same in pieces of 1000", mixed, 1000, true},
        {"the same in pieces of 4099", mixed, 4099, true},
        {"zeros alone", zeros, 0, true},
        {"zeros alone in pieces", zeros, 777, true},
        {"short runs of zeros", short_runs, 0, false},
        {"short runs of zeros in pieces", short_runs, 5, false},
        {"no zeros", std::string(70000, 'y'), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        // OwnNew opens a new file only, so each case needs the fresh Scratch made above.
        Stream* s = stream_open("out.bin", OpenMode::binary(Access::OwnNew));
        ASSERT_NE(nullptr, s);
        size_t step = c.piece == 0 ? c.data.size() : c.piece;
        for (size_t at = 0; at < c.data.size(); at += step) {
            // The last piece takes what is left: 2097257 bytes in pieces of 1000 end with 257
            // bytes at offset 2097000.
            size_t n = c.data.size() - at < step ? c.data.size() - at : step;
            ASSERT_EQ(0, stream_pwrite_sparse(s, c.data.data() + at, n, static_cast<int64_t>(at)));
        }
        int64_t size = static_cast<int64_t>(c.data.size());
        EXPECT_LE(stream_size(s), size);
        // Zeros left out at the end leave the file short, so its length is set here, as
        // stream_pwrite_sparse asks of its caller; without it the closing zeros would be missing
        // from what is read back.
        if (stream_size(s) < size) {
            EXPECT_EQ(0, stream_truncate(s, size));
        }
        EXPECT_EQ(0, stream_close(s));
        EXPECT_EQ(c.data, scratch.read("out.bin"));
        struct stat st;
        ASSERT_EQ(0, stat("out.bin", &st));
        if (c.few_blocks) {
            EXPECT_LT(st.st_blocks * 512, 64 * 1024);
        }
    }
}

TEST(Stream, SparseWriteThatFailsIsReported) {
    Scratch scratch;
    ScopedFaultFs faults;
    faults.fs.fail("pwrite", "out.bin", 1);
    Stream* s = stream_open("out.bin", OpenMode::binary(Access::OwnNew));
    ASSERT_NE(nullptr, s);
    // The 8192 zeros are a run long enough to be left out, which splits the piece into two host
    // writes. The one for "first" passes and the one for "second" fails, so a failure after a
    // partial success must still be answered.
    std::string data = "first" + std::string(8192, '\0') + "second";
    EXPECT_EQ(-1, stream_pwrite_sparse(s, data.data(), data.size(), 0));
    EXPECT_EQ(-1, stream_close(s));
}

// Each failure is told with the cause of the call that failed, whatever
// the calls after it did: the first of a stream's failures, an open's, a
// removal's, a commit's.
TEST(Stream, FailuresCarryTheirCause) {
    Scratch scratch;
    {
        ScopedFaultFs faults;
        faults.fs.fail("write", "out.bin", 0, -1, ENOSPC);
        faults.fs.fail("sync", "out.bin", 0, -1, EIO);
        Stream* s = stream_open("out.bin", OpenMode::binary(Access::Write));
        ASSERT_NE(nullptr, s);
        EXPECT_TRUE(stream_status(s).ok());
        stream_puts(s, "data");
        EXPECT_EQ(-1, stream_sync(s));
        // The sync flushes first, so the write fails with ENOSPC before anything else can go
        // wrong; that first cause must stand, not the EIO set for the sync.
        EXPECT_EQ(ENOSPC, stream_status(s).error());
        Status why;
        EXPECT_EQ(-1, stream_close(s, &why));
        EXPECT_EQ("No space left on device", why.reason());
    }
    {
        ScopedFaultFs faults;
        faults.fs.fail("open", "locked.bin", 0, -1, EACCES);
        Status why;
        EXPECT_EQ(nullptr, stream_open("locked.bin", OpenMode::binary(Access::Write), &why));
        EXPECT_EQ("Permission denied", why.reason());
        // The same why is passed again, so each failed open must replace the cause left by the one
        // before: EACCES gives way to ENOENT.
        EXPECT_EQ(nullptr, stream_open("missing", OpenMode::binary(Access::Read), &why));
        EXPECT_EQ(ENOENT, why.error());
        EXPECT_EQ(nullptr, stream_open("Q:\\NOWHERE", OpenMode::binary(Access::Read), &why));
        EXPECT_EQ(ENOENT, why.error());
        EXPECT_EQ(ENOENT, file_remove("missing").error());
    }
    {
        scratch.mkdir("sub");
        Status why;
        EXPECT_EQ(nullptr, stream_open("sub", OpenMode::binary(Access::Read), &why));
        EXPECT_EQ("Not a regular file", why.reason());
    }
    {
        ScopedFaultFs faults;
        faults.fs.fail("sync", "a.bin", 0, -1, EROFS);
        Stream* a = stream_open("a.bin", OpenMode::binary(Access::Write));
        Stream* b = stream_open("b.bin", OpenMode::binary(Access::Write));
        PlacePtr dir(place_open_dir("."));
        std::vector<Stream*> failed;
        Status why;
        file_commit_start(dir.get(), {a, b}, false);
        EXPECT_TRUE(file_commit_wait(&failed, &why));
        // Both files are committed together, but only the one whose sync failed may be named. The
        // streams stay open until the wait has answered, since it names them by pointer.
        EXPECT_EQ(std::vector<Stream*>{a}, failed);
        EXPECT_EQ(EROFS, why.error());
        stream_close(a);
        stream_close(b);
    }
}

TEST(Stream, DirectoriesNeverOpen) {
    Scratch scratch;
    scratch.mkdir("sub");
    EXPECT_EQ(nullptr, stream_open("sub", OpenMode::text_of(Access::Read)));
    // The host itself lets a directory be opened for reading, so the refusal has to come from
    // stream_open.
    EXPECT_EQ(nullptr, stream_open("sub", OpenMode::binary(Access::Read)));
    EXPECT_EQ(nullptr, stream_open("sub", OpenMode::binary(Access::Write)));
    EXPECT_EQ(nullptr, stream_open("", OpenMode::text_of(Access::Read)));
    EXPECT_EQ(nullptr, stream_open("missing", OpenMode::text_of(Access::Read)));
}

TEST(Stream, SameFileUnderAnotherSpellingOrLink) {
    Scratch scratch;
    scratch.mkdir("dir");
    scratch.write("dir/file.pkt", "x");
    ASSERT_EQ(0, symlink("dir", "link"));
    // A hard link is a second name for the same file with no path in common, so comparing resolved
    // paths could not match it; the answer has to rest on the file's identity.
    ASSERT_EQ(0, link("dir/file.pkt", "hard.pkt"));
    Stream* s = stream_open("dir/file.pkt", OpenMode::binary(Access::Read));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(1, stream_same_file(s, "DIR\\FILE.PKT"));
    EXPECT_EQ(1, stream_same_file(s, "LINK\\FILE.PKT"));
    EXPECT_EQ(1, stream_same_file(s, "HARD.PKT"));
    EXPECT_EQ(1, stream_same_file(s, ".\\dir\\..\\dir\\file.pkt"));
    // No file has this name: that counts as not the same file, 0, rather than as a failure.
    EXPECT_EQ(0, stream_same_file(s, "OTHER.PKT"));
    stream_close(s);
}

}  // namespace
