// One list entry: copy the named file into the destination directory under
// its 8.3 name, then leave, truncate or delete the source as the prefix asks.
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"
#include "tarv.h"

namespace {

// dest_dir, an 8-character stem and a 4-character extension.
enum { TARGET_SIZE = FIELD_SIZE + 12 };

// Where "/" is an ordinary character of a name (Windows), the name's "/"
// pieces must not climb out of the destination directory.
bool climbs_out(const char* name) {
    const char* piece = name;
    for (const char* p = name;; ++p) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p - piece == 2 && piece[0] == '.' && piece[1] == '.')
                return true;
            if (*p == '\0')
                return false;
            piece = p + 1;
        }
    }
}

// Copies every byte of in to out and closes both, the source first. A copy
// whose source is about to be truncated or deleted is committed to storage
// before that, so that a crash can never leave the only copy in a cache.
bool copy_file(Stream* in, Stream* out, const char* target, bool commit) {
    bool ok = stream_copy(in, out) == 0;
    ok = stream_close(in) == 0 && ok;
    if (ok && commit)
        ok = stream_sync(out) == 0;
    ok = stream_close(out) == 0 && ok;
    if (ok && commit)
        ok = file_sync_entry(target) == 0;
    return ok;
}

int post_action(int mode, const char* source, const char* target) {
    // The list must say the entry is done before its source can be destroyed:
    // a run that dies in between then finds the line marked, not a line that
    // would copy the emptied source over the good copy.
    if (mode != XFER_COPY && mark_entry_handled() != 0)
        return 1;
    switch (mode) {
    case XFER_DELETE:
        if (file_remove(source) != 0) {
            report("Error deleting source file: %s\n", "Error deleting source file: %s", source);
            return 1;
        }
        report("Source file deleted: %s\n", "Source file deleted: %s", source);
        return 0;
    case XFER_TRUNCATE: {
        Stream* emptied = stream_open(source, "wb");
        if (emptied == nullptr) {
            report("Error truncating source file: %s\n", "Error truncating source file: %s",
                   source);
            return 1;
        }
        stream_close(emptied);
        report("Source file truncated: %s\n", "Source file truncated: %s", source);
        return 0;
    }
    default:
        report("Source file copied to: %s\n", "Source file copied to: %s", target);
        return 0;
    }
}

}  // namespace

int transfer_mode(const char* line, const char** source) {
    *source = line + 1;
    if (line[0] == '#')
        return XFER_TRUNCATE;
    if (line[0] == '^')
        return XFER_DELETE;
    *source = line;
    return XFER_COPY;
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
    snprintf(name, size, "%.*s%.*s", static_cast<int>(stem < 8 ? stem : 8), part,
             static_cast<int>(ext < 4 ? ext : 4), dot != nullptr ? dot : "");
}

int transfer_entry(const char* line, const RunConfig* config) {
    const char* source;
    int mode = transfer_mode(line, &source);
    char name[13];  // stem, extension and terminator
    make_target_name(source, name, sizeof name);
    char target[TARGET_SIZE];
    snprintf(target, sizeof target, "%s%s", config->dest_dir, name);

    Stream* in = stream_open(source, "rb");
    if (in == nullptr) {
        report("Couldn't open or nonexistant file: %s - Skipping\n",
               "Couldn't open or nonexistant file: %s - Skipped", source);
        return 1;
    }
    // Opening the target for writing would empty the source before it is read.
    if (stream_same_file(in, target)) {
        stream_close(in);
        report("Source and destination are the same file: %s - Skipping\n",
               "Source and destination are the same file: %s - Skipped", source);
        return 1;
    }
    Stream* out = climbs_out(name) ? nullptr : stream_open(target, "wb");
    if (out == nullptr) {
        stream_close(in);
        report("Couldn't open destination file: %s - Skipping\n",
               "Couldn't open target file: %s - Skipped", target);
        return 1;
    }
    if (!copy_file(in, out, target, mode != XFER_COPY)) {
        // A partial copy must not pass for the file.
        file_remove(target);
        report("Error copying to destination file: %s - Skipping\n",
               "Error copying to target file: %s - Skipped", target);
        return 1;
    }
    return post_action(mode, source, target);
}
