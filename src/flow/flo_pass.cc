// The pass over a flow list: every entry is reported and transferred, the
// lines that stay go to the keep file, and the list is then rewritten from it
// or deleted.
//
// No line that is to stay may ever be lost. The keep file is written through
// and committed before the list is emptied, and it is removed only once the
// rewritten list is on disk. When the keep file fails, or the list cannot be
// read to its end, the pass stops and rewrites the list in place: the lines
// kept so far, then every byte of the list that was not yet handled.
#include <string.h>

#include "platform/platform.h"
#include "tarv.h"

Stream* keep_fp;

namespace {

// Bytes of the keep file known to be written in full: a failed write may
// leave a piece of its line behind.
int64_t g_keep_bytes;

bool keep_line(Stream* list, const char* line) {
    if (keep_fp == nullptr) {
        // A list named like the keep file would be emptied under the reader.
        if (!stream_same_file(list, KEEP_FILE_NAME))
            keep_fp = stream_open(KEEP_FILE_NAME, "w");
        if (keep_fp == nullptr) {
            report("Couldn't open keep file: %s - Stopping\n",
                   "Couldn't open keep file: %s - Stopped", KEEP_FILE_NAME);
            return false;
        }
        stream_set_unbuffered(keep_fp);
        g_keep_bytes = 0;
    }
    if (stream_printf(keep_fp, "%s\n", line) != 0) {
        report("Error writing keep file: %s - Stopping\n", "Error writing keep file: %s - Stopped",
               KEEP_FILE_NAME);
        return false;
    }
    g_keep_bytes += static_cast<int64_t>(strlen(line)) + 2;
    return true;
}

void report_update(bool ok) {
    if (ok) {
        log_entry("Updated input file: %s", run_config.flo_name);
        return;
    }
    report("Error updating input file: %s\n", "Error updating input file: %s", run_config.flo_name);
}

// Writes the first size bytes of the keep file at the start of list.
bool put_kept_lines(Stream* list, int64_t size) {
    if (size == 0)
        return true;
    Stream* keep = stream_open(KEEP_FILE_NAME, "rb");
    if (keep == nullptr)
        return false;
    char chunk[64 * 1024];
    int64_t done = 0;
    bool ok = true;
    while (ok && done < size) {
        size_t want = size - done < static_cast<int64_t>(sizeof chunk)
                          ? static_cast<size_t>(size - done)
                          : sizeof chunk;
        long n = stream_read(keep, chunk, want);
        ok = n > 0 && stream_pwrite(list, chunk, static_cast<size_t>(n), done) == 0;
        done += n;
    }
    stream_close(keep);
    return ok;
}

// Stops the pass early: the list becomes the first kept bytes of the keep
// file followed by all of its own bytes from offset rest on, which were never
// handled.
bool rewrite_in_place(int64_t kept, int64_t rest) {
    Stream* list = stream_open(run_config.flo_name, "r+b");
    if (list == nullptr)
        return false;
    int64_t size = stream_size(list);
    bool ok = size >= rest && stream_move(list, rest, kept, size - rest) == 0 &&
              put_kept_lines(list, kept) && stream_truncate(list, kept + size - rest) == 0 &&
              stream_sync(list) == 0;
    return stream_close(list) == 0 && ok;
}

void stop_early(int64_t rest) {
    bool had_keep_file = keep_fp != nullptr;
    console_printf("Updating input file: %s\n", run_config.flo_name);
    bool ok = rewrite_in_place(had_keep_file ? g_keep_bytes : 0, rest);
    if (keep_fp != nullptr) {
        stream_close(keep_fp);
        keep_fp = nullptr;
    }
    stream_flush_all();
    if (ok && had_keep_file)
        file_remove(KEEP_FILE_NAME);
    report_update(ok);
}

void rewrite_list() {
    console_printf("Updating input file: %s\n", run_config.flo_name);
    stream_close(keep_fp);
    keep_fp = nullptr;
    // The keep file is opened again before the list is emptied: should that
    // fail, the list still holds its lines.
    Stream* keep = stream_open(KEEP_FILE_NAME, "r");
    Stream* list = keep != nullptr ? stream_open(run_config.flo_name, "w") : nullptr;
    bool ok = list != nullptr && keep != nullptr;
    if (ok) {
        char piece[LINE_SIZE];
        while (stream_gets(piece, LINE_SIZE, keep) != nullptr)
            stream_puts(list, piece);
        ok = stream_error(keep) == 0;
    }
    if (list != nullptr) {
        ok = stream_sync(list) == 0 && ok;
        ok = stream_close(list) == 0 && ok;
    }
    if (keep != nullptr)
        stream_close(keep);
    stream_flush_all();
    // Until the list is safely written, the keep file holds the only copy of
    // the lines that stay.
    if (ok)
        file_remove(KEEP_FILE_NAME);
    report_update(ok);
}

void delete_list() {
    console_printf("Deleting input file: %s\n", run_config.flo_name);
    if (file_remove(run_config.flo_name) != 0) {
        report("Error deleting input file: %s\n", "Error deleting input file: %s",
               run_config.flo_name);
        return;
    }
    log_entry("Deleted input file: %s", run_config.flo_name);
}

}  // namespace

int mark_entry_handled() {
    return 0;
}

void strip_newline(char* line) {
    char* newline = strchr(line, '\n');
    if (newline != nullptr)
        *newline = '\0';
}

int process_flo_list() {
    console_printf("\nUsing input file: %s\n", run_config.flo_name);
    log_entry("Input file: %s", run_config.flo_name);
    Stream* list = stream_open(run_config.flo_name, "r");
    if (list == nullptr) {
        console_printf("Couldn't open input file: %s ... Aborting\n", run_config.flo_name);
        if (log_fp != nullptr) {
            log_entry("Couldn't open input file: %s", run_config.flo_name);
            close_log();
        }
        return 1;
    }

    char line[LINE_SIZE];
    int64_t stop_at = -1;  // where the unhandled rest of the list begins
    for (;;) {
        int64_t start = stream_tell(list);
        if (stream_gets(line, LINE_SIZE, list) == nullptr) {
            if (stream_error(list) != 0) {
                report("Error reading input file: %s - Stopping\n",
                       "Error reading input file: %s - Stopped", run_config.flo_name);
                stop_at = start;
            }
            break;
        }
        strip_newline(line);
        report("Processing: %s\n", "Processing: %s", line);
        if (test_mode)
            continue;
        int stays = transfer_entry(line, &run_config);
        ++files_processed;
        if (stays && !keep_line(list, line)) {
            stop_at = start;
            break;
        }
    }
    int64_t end = stream_tell(list);
    stream_close(list);

    if (test_mode)
        return 0;
    // The lines that stay must be on disk before the list is emptied.
    if (stop_at < 0 && keep_fp != nullptr && stream_sync(keep_fp) != 0) {
        report("Error writing keep file: %s - Stopping\n", "Error writing keep file: %s - Stopped",
               KEEP_FILE_NAME);
        stop_at = end;
    }
    if (stop_at >= 0)
        stop_early(stop_at);
    else if (keep_fp != nullptr)
        rewrite_list();
    else
        delete_list();
    return 0;
}
