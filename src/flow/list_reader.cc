#include "flow/list_reader.h"

#include <string.h>

#include "platform/platform.h"

namespace {

// Where in p[0..n) the first line feed or Ctrl-Z stands, or n: the end of a
// line past its first ENTRY_MAX bytes, found without looking at each byte.
size_t end_of_rest(const char* p, size_t n) {
    const void* lf = memchr(p, '\n', n);
    size_t stop = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - p) : n;
    const void* eof = memchr(p, CTRL_Z, stop);
    return eof != nullptr ? static_cast<size_t>(static_cast<const char*>(eof) - p) : stop;
}

}  // namespace

int read_list_line(ListReader* r, ListLine* line) {
    line->start = stream_tell(r->list);
    line->len = 0;
    line->too_long = false;
    line->has_nul = false;
    line->first = 0;
    bool began = false;  // any byte
    bool took = false;   // anything but carriage returns
    while (!r->ended) {
        // A hole holds no line end: past the text, the line takes it unread.
        if (line->too_long)
            stream_pass_hole(r->list);
        size_t n;
        const char* p = stream_peek(r->list, &n);
        if (p == nullptr) {
            if (stream_error(r->list) != 0)
                return -1;
            r->ended = true;
            r->end = stream_tell(r->list);
            break;
        }
        // The bytes the stream holds, one at a time while the line's text
        // takes them; once it is full, straight to the line's end.
        size_t i = 0;
        for (; i < n; ++i) {
            char c = p[i];
            if (c == CTRL_Z)
                break;
            if (!began)
                line->first = c;
            began = true;
            if (c == '\r')
                continue;
            took = true;
            if (c == '\n') {
                stream_take(r->list, i + 1);
                line->text[line->len] = '\0';
                line->end = stream_tell(r->list);
                return 1;
            }
            if (line->len == ENTRY_MAX) {
                line->too_long = true;
                i += end_of_rest(p + i, n - i) - 1;
                continue;
            }
            line->has_nul = line->has_nul || c == '\0';
            line->text[line->len++] = c;
        }
        stream_take(r->list, i);
        if (i < n) {
            r->ended = true;
            r->end = stream_tell(r->list);
        }
    }
    line->text[line->len] = '\0';
    line->end = r->end;
    return took ? 1 : 0;
}
