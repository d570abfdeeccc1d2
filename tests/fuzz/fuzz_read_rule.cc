// The read rule on arbitrary bytes, against a model of it: carriage returns
// dropped wherever they stand, the end at the first Ctrl-Z, one line to each
// line feed (the last may have none) however long, its first ENTRY_MAX bytes
// held, and every line's place in the file and first byte exact.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "flow/list_reader.h"
#include "platform/platform.h"

namespace {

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

void check(bool ok) {
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratch_file();
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(data, 1, size, f);
    fclose(f);
    size_t end = 0;
    while (end < size && data[end] != 0x1a)
        ++end;

    Stream* list = stream_open(path.c_str(), OpenMode::binary(Access::Read));
    check(list != nullptr);
    ListReader reader = {list, false, 0};
    static ListLine line;
    size_t at = 0;  // where the model's next line starts
    for (;;) {
        int got = read_list_line(&reader, &line);
        check(got >= 0);
        // The model: the bytes up to the next line feed, without carriage
        // returns; a line of carriage returns alone at the end is none.
        std::string text;
        size_t stop = at;
        bool newline = false;
        for (; stop < end; ++stop) {
            if (data[stop] == '\n') {
                newline = true;
                ++stop;
                break;
            }
            if (data[stop] != '\r')
                text += static_cast<char>(data[stop]);
        }
        if (!newline && text.empty()) {
            check(got == 0 && reader.ended && reader.end == static_cast<int64_t>(end));
            break;
        }
        check(got == 1);
        check(line.start == static_cast<int64_t>(at) && line.end == static_cast<int64_t>(stop));
        check(line.too_long == (text.size() > ENTRY_MAX));
        size_t held = text.size() > ENTRY_MAX ? ENTRY_MAX : text.size();
        check(line.len == held && memcmp(line.text, text.data(), held) == 0);
        check(line.text[held] == '\0');
        check(line.has_nul == (memchr(text.data(), '\0', held) != nullptr));
        // The byte a mark replaces, and puts back when the line stays.
        check(line.first == static_cast<char>(data[at]));
        at = stop;
    }
    stream_close(list);
    return 0;
}
