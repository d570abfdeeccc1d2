// The names an entry gives: its transfer mode and source path by the line's
// prefix, and the 8.3 name its copy takes in the destination.
#include "flow/naming.h"

#include <string.h>

#include "platform/platform.h"

XferMode transfer_mode(const char* line, const char** source) {
    *source = line + 1;
    switch (line[0]) {
    case '#':
        return XferMode::XFER_TRUNCATE;
    case '^':
    case '-':  // what some tossers write for "^"
        return XferMode::XFER_DELETE;
    case '@':  // to be sent, never truncated or deleted
        return XferMode::XFER_COPY;
    default:
        *source = line;
        return XferMode::XFER_COPY;
    }
}

bool is_sent_mark(char c) {
    return c == '~' || c == '!';
}

const char* name_part(const char* path) {
    const char* last = nullptr;
    for (const char* p = path; *p != '\0'; ++p) {
        if (is_name_separator(*p))
            last = p;
    }
    if (last != nullptr)
        return last + 1;
    const char* colon = strchr(path, ':');
    return colon != nullptr ? colon + 1 : path;
}

void make_target_name(const char* source, char* name, unsigned size) {
    const char* part = name_part(source);
    const char* dot = strchr(part, '.');
    size_t stem = dot != nullptr ? static_cast<size_t>(dot - part) : strlen(part);
    size_t ext = dot != nullptr ? strlen(dot) : 0;
    stem = stem < 8 ? stem : 8;
    ext = ext < 4 ? ext : 4;
    // As snprintf would cut it, without its cost on every entry.
    if (size == 0)
        return;
    if (stem > size - 1)
        stem = size - 1;
    if (ext > size - 1 - stem)
        ext = size - 1 - stem;
    memcpy(name, part, stem);
    if (ext > 0)
        memcpy(name + stem, dot, ext);
    name[stem + ext] = '\0';
}
