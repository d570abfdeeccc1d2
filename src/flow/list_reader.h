// Reading a flow list line by line, by the DOS text rule, on its raw bytes:
// carriage returns are dropped wherever they stand, a Ctrl-Z ends the list,
// and every line's place in the file is known, so that it can be marked.
#ifndef TARV_FLOW_LIST_READER_H_
#define TARV_FLOW_LIST_READER_H_

#include <stddef.h>
#include <stdint.h>

#include "tarv.h"

struct Stream;

struct ListLine {
    int64_t start;  // offset of the line's first byte in the list
    int64_t end;    // offset just past its line end
    size_t len;     // bytes in text, carriage returns dropped
    bool too_long;  // the line holds more than ENTRY_MAX bytes; text the first
    bool has_nul;
    char first;  // the line's very first byte in the list, whatever it is
    char text[ENTRY_MAX + 1];
};

struct ListReader {
    Stream* list;  // a binary stream
    bool ended;
    int64_t end;  // once ended: where the lines end (a Ctrl-Z, or the end)
};

// 1 and the next line; 0 once the list has ended; -1 when it cannot be read.
int read_list_line(ListReader* reader, ListLine* line);

#endif  // TARV_FLOW_LIST_READER_H_
