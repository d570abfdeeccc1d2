// The read rule against a model of it, on lists whose lines, carriage
// returns, Ctrl-Z and NUL bytes fall on every side of the reader's buffer
// ends, and on lists that are mostly holes.
#include "flow/list_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/scratch.h"

namespace {

const size_t BUFFER = 64 * 1024;  // what the stream reads at a time

struct Expected {
    size_t start, end;
    std::string text;  // carriage returns dropped, every byte of the line
    bool newline;
};

// The model: a line up to each line feed, carriage returns dropped, the end
// at the first Ctrl-Z; a last stretch of carriage returns alone is no line.
std::vector<Expected> model(const std::string& data, size_t* lines_end) {
    size_t end = data.find('\x1a');
    end = end == std::string::npos ? data.size() : end;
    *lines_end = end;
    std::vector<Expected> lines;
    for (size_t at = 0; at < end;) {
        Expected e = {at, at, "", false};
        size_t stop = at;
        for (; stop < end; ++stop) {
            if (data[stop] == '\n') {
                e.newline = true;
                ++stop;
                break;
            }
            if (data[stop] != '\r')
                e.text += data[stop];
        }
        e.end = stop;
        if (!e.newline && e.text.empty())
            break;
        lines.push_back(e);
        at = stop;
    }
    return lines;
}

// Writes data to path, every run of zeros of 64 KiB or more as a hole.
void write_sparse(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < data.size();) {
        // The bytes up to the next long run of zeros are written.
        size_t end = at;
        while (end < data.size()) {
            size_t zeros = 0;
            while (end + zeros < data.size() && data[end + zeros] == '\0')
                ++zeros;
            if (zeros >= BUFFER)
                break;
            end += zeros > 0 ? zeros : 1;
        }
        if (end > at) {
            ASSERT_EQ(static_cast<ssize_t>(end - at), ::pwrite(fd, data.data() + at, end - at, at));
        }
        for (at = end; at < data.size() && data[at] == '\0';)
            ++at;
    }
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(data.size())));
    ::close(fd);
}

void check_reads(const std::string& data, bool sparse) {
    Scratch scratch;
    if (sparse)
        write_sparse("list.flo", data);
    else
        scratch.write("list.flo", data);
    size_t lines_end;
    std::vector<Expected> expected = model(data, &lines_end);
    Stream* list = stream_open("list.flo", OpenMode::binary(Access::Read));
    ASSERT_NE(nullptr, list);
    ListReader reader = {list, false, 0};
    static ListLine line;
    for (const Expected& e : expected) {
        ASSERT_EQ(1, read_list_line(&reader, &line)) << e.start;
        SCOPED_TRACE(e.start);
        EXPECT_EQ(static_cast<int64_t>(e.start), line.start);
        EXPECT_EQ(static_cast<int64_t>(e.end), line.end);
        EXPECT_EQ(e.text.size() > ENTRY_MAX, line.too_long);
        size_t held = e.text.size() > ENTRY_MAX ? size_t{ENTRY_MAX} : e.text.size();
        EXPECT_EQ(held, line.len);
        EXPECT_EQ(e.text.substr(0, held), std::string(line.text, line.len));
        EXPECT_EQ('\0', line.text[line.len]);
        EXPECT_EQ(e.text.substr(0, held).find('\0') != std::string::npos, line.has_nul);
        EXPECT_EQ(data[e.start], line.first);
    }
    EXPECT_EQ(0, read_list_line(&reader, &line));
    EXPECT_TRUE(reader.ended);
    EXPECT_EQ(static_cast<int64_t>(lines_end), reader.end);
    stream_close(list);
}

TEST(ReadRule, LinesAcrossTheReadersBufferEndsAreReadByTheRule) {
    // Each special byte, and a line end, just before, on and just after the
    // ends of the stream's buffer; lines just below, at and above the text's
    // limit, and far longer than a buffer.
    struct Case {
        const char* what;
        std::string data;
    };
    std::string a(BUFFER - 1, 'a');
    std::string text(ENTRY_MAX, 't');
    std::vector<Case> cases = {
        {"CR LF over the end", a + "\r\nnext\r\n"},
        {"LF as the last byte", a + "\nnext"},
        {"LF as the first byte", a + "b\nnext\n"},
        {"Ctrl-Z as the last byte", a + "\x1a" + "after\n"},
        {"Ctrl-Z as the first byte", a + "b\x1a" + "after\n"},
        {"CRs across the end", std::string(BUFFER - 3, 'a') + "\r\r\r\r\r\rb\n"},
        {"NUL in the text", "x" + std::string(1, '\0') + "y\n" + text + '\0' + "z\n"},
        {"line at the limit", text + "\n" + text + "x\n" + text.substr(1) + "\r\n"},
        {"long line over many buffers",
         "M\r\n" + std::string(3 * BUFFER + 17, 'L') + "\r\n" + "after"},
        {"long line with CRs and NULs",
         text + std::string(BUFFER, '\r') + std::string(BUFFER, '\0') + "\rend\r\r\n"},
        {"long line ended by Ctrl-Z", text + std::string(2 * BUFFER, 'x') + "\x1a\n"},
        {"carriage returns alone at the end", "M\r\n\r\r\r"},
        {"Ctrl-Z alone", "\x1a"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check_reads(c.data, false);
    }
}

TEST(ReadRule, RandomListsOfAnyBytesAndLengths) {
    // Lines of any length, made mostly of the bytes the rule looks at.
    std::mt19937 rnd(5);
    const char special[] = {'\r', '\n', '\0', 'x', '^', '~'};
    for (int trial = 0; trial < 40; ++trial) {
        std::string data;
        size_t size = rnd() % (5 * BUFFER);
        while (data.size() < size) {
            size_t run = rnd() % 3 == 0 ? rnd() % 9000 : rnd() % 40;
            char c = special[rnd() % sizeof special];
            data.append(run, c == '\n' ? 'y' : c);
            data += special[rnd() % sizeof special];
        }
        if (rnd() % 3 == 0)
            data.insert(rnd() % (data.size() + 1), "\x1a");
        SCOPED_TRACE(trial);
        check_reads(data, false);
    }
}

TEST(ReadRule, HolesAreReadAsTheZerosTheyHold) {
    // A list mostly holes: a line of zeros alone, one with text on both
    // sides of a hole, a hole that ends the list, a hole after a Ctrl-Z.
    const size_t hole = 8 * BUFFER + 123;
    std::string text(ENTRY_MAX, 't');
    std::string zeros(hole, '\0');
    struct Case {
        const char* what;
        std::string data;
    };
    std::vector<Case> cases = {
        {"zeros alone", zeros},
        {"a line of zeros", "M\r\n" + zeros + "\r\nnext\r\n"},
        {"text, then a hole", text + zeros + "\r\n" + "after\n"},
        {"short text, then a hole", "ab" + zeros + "cd\n"},
        {"a hole, then text", zeros + text + "\nafter"},
        {"a hole at the end", "M\r\n" + text + zeros},
        {"a hole after a Ctrl-Z", "M\r\n\x1a" + zeros + "after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check_reads(c.data, true);
    }
}

}  // namespace
