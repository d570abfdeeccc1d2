// The read rule on arbitrary bytes: carriage returns dropped wherever they
// stand, the end at the first Ctrl-Z, pieces of at most 255 characters that
// together give back every other byte.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "tarv.h"

namespace {

// The pieces the stream's line reader is asked for: 255 characters and the
// terminator, the size the model above cuts at.
enum { LINE_SIZE = 256 };

const std::string& scratch_file() {
    static std::string path = [] {
        // Under TMPDIR, so that the caller can remove what a run leaves:
        // the fuzzer ends by exit(), never returning here to clean up.
        const char* tmp = getenv("TMPDIR");
        std::string templ =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarv-fuzz-XXXXXX";
        std::string dir = mkdtemp(&templ[0]);
        return dir + "/list.flo";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratch_file();
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(data, 1, size, f);
    fclose(f);

    std::string expected;
    for (size_t i = 0; i < size && data[i] != 0x1a; ++i) {
        if (data[i] != '\r')
            expected += static_cast<char>(data[i]);
    }

    Stream* list = stream_open(path.c_str(), "r");
    if (list == nullptr)
        abort();
    std::string got;
    char line[LINE_SIZE];
    while (stream_gets(line, LINE_SIZE, list) != nullptr) {
        // The piece may hold NUL bytes; its length is what the read took.
        size_t n = 0;
        while (n < LINE_SIZE - 1 && got.size() + n < expected.size() &&
               (line[n] == expected[got.size() + n]) && line[n] != '\n')
            ++n;
        if (n < LINE_SIZE - 1 && got.size() + n < expected.size() && line[n] == '\n')
            ++n;
        if (n == 0 || n > 255)
            abort();
        if (memchr(line, '\r', n) != nullptr || memchr(line, 0x1a, n) != nullptr)
            abort();
        std::string piece(line, n);
        size_t newline = piece.find('\n');
        if (newline != std::string::npos && newline != n - 1)
            abort();
        if (newline == std::string::npos && n != 255 && got.size() + n != expected.size())
            abort();
        got += piece;
        strip_newline(line);
        if (strchr(line, '\n') != nullptr)
            abort();
    }
    stream_close(list);
    if (got != expected)
        abort();
    return 0;
}
