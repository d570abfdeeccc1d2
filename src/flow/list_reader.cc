/*
 * Reads one line per call from the stream's current position; once a Ctrl-Z or the end sets ended,
 * later calls return 0 without reading.
 */
#include "flow/list_reader.h"

#include "platform/platform.h"

int read_list_line(ListReader* r, ListLine* line) {
    line->start = stream_tell(r->list);
    line->len = 0;
    line->too_long = false;
    line->has_nul = false;
    line->first = 0;
    bool began = false;  // any byte
    bool took = false;   // anything but carriage returns
    while (!r->ended) {
        int c = stream_getc(r->list);
        if (c < 0 && stream_error(r->list) != 0)
            return -1;
        if (c < 0 || c == CTRL_Z) {
            r->ended = true;
            // The Ctrl-Z itself is already read: one at offset 10 leaves the stream at 11, so end
            // becomes 10.
            r->end = stream_tell(r->list) - (c == CTRL_Z ? 1 : 0);
            break;
        }
        if (!began)
            line->first = static_cast<char>(c);
        began = true;
        if (c == '\r')
            continue;
        took = true;
        if (c == '\n') {
            line->text[line->len] = '\0';
            line->end = stream_tell(r->list);
            return 1;
        }
        // Reading goes on to the line end, so that the next call starts on a new line.
        if (line->len == ENTRY_MAX) {
            line->too_long = true;
            continue;
        }
        line->has_nul = line->has_nul || c == '\0';
        line->text[line->len++] = static_cast<char>(c);
    }
    line->text[line->len] = '\0';
    line->end = r->end;
    // A last line without a line end counts; carriage returns alone do not.
    return took ? 1 : 0;
}
