#include "flow/keep_file.h"

#include <string.h>

#include "log/log.h"
#include "platform/platform.h"
#include "tarv.h"

Stream* keep_fp;

namespace {

// How long a run waits for another to let go of the keep file, and how often
// it takes it again when the one it locked was replaced meanwhile.
enum { LOCK_WAIT_SECONDS = 20, HOLD_TRIES = 5 };
enum { CHUNK = 64 * 1024 };

}  // namespace

bool KeepFile::hold(Stream* list) {
    int64_t age;
    bool existed = file_age(KEEP_FILE_NAME, &age) == 0;
    Stream* keep = stream_open(KEEP_FILE_NAME, "c+b");
    if (keep == nullptr)
        return true;  // reported when the first line stays
    // A list fed back under the keep file's name, or a name that another
    // file shares, must never be emptied.
    if (stream_same_file(list, KEEP_FILE_NAME) || !stream_is_lone_file(keep)) {
        stream_close(keep);
        return true;
    }
    for (int tries = 0;; ++tries) {
        int locked = stream_lock(keep, LOCK_WAIT_SECONDS);
        if (locked != 0) {
            stream_close(keep);
            // Unlockable, it is as good as none: reported when a line stays.
            return locked < 0;
        }
        // Locked; but the run that held it may have removed it meanwhile.
        if (stream_same_file(keep, KEEP_FILE_NAME))
            break;
        stream_close(keep);
        // One that is replaced again and again, or cannot be looked at, is
        // another run's (reported as in use).
        if (tries + 1 == HOLD_TRIES)
            return false;
        keep = stream_open(KEEP_FILE_NAME, "c+b");
        if (keep == nullptr)
            return true;
        existed = false;
    }
    keep_fp = keep;
    created_ = !existed;
    // An empty one that was there is a killed run's leftover: this run holds
    // it now, and removes it unless a line stays.
    stale_ = existed && stream_size(keep) == 0;
    return true;
}

void KeepFile::let_go() {
    if (keep_fp == nullptr)
        return;
    // A keep file that cannot be removed cannot matter: the next run empties
    // it before it keeps a line, and counts only the lines it kept itself.
    // One that was there before and that this run never used is left alone.
    if (created_ || used_ || stale_)
        file_remove(KEEP_FILE_NAME);
    // Its lines were written unbuffered, each handed to the system at once:
    // the close cannot lose any.
    stream_close(keep_fp);
    keep_fp = nullptr;
}

// It is emptied only when the first line stays.
bool KeepFile::start() {
    if (used_)
        return true;
    if (keep_fp == nullptr || stream_truncate(keep_fp, 0) != 0) {
        report(MSG_KEEP_FILE_NOT_OPENED, KEEP_FILE_NAME);
        return false;
    }
    used_ = true;
    stream_set_unbuffered(keep_fp);
    bytes_ = 0;
    return true;
}

bool KeepFile::add(const char* data, size_t size) {
    if (stream_write(keep_fp, data, size) != 0)
        return false;
    bytes_ += static_cast<int64_t>(size);
    return true;
}

// A piece of the line may be in the file: only whole lines count.
bool KeepFile::failed(int64_t before) {
    bytes_ = before;
    report(MSG_KEEP_FILE_NOT_WRITTEN, KEEP_FILE_NAME);
    return false;
}

// A line longer than an entry goes to the keep file whole, from the list.
bool KeepFile::add_long_line(Stream* list, const ListLine& line) {
    buffer_.resize(CHUNK);
    char* chunk = buffer_.data();
    for (int64_t at = line.start; at < line.end;) {
        long n = stream_pread(list, chunk, CHUNK, at);
        if (n <= 0)
            return false;
        at += n;
        size_t from = 0;
        for (size_t i = 0; i <= static_cast<size_t>(n); ++i) {
            bool cut = i == static_cast<size_t>(n) || chunk[i] == '\r' || chunk[i] == '\n' ||
                       chunk[i] == CTRL_Z;
            if (!cut)
                continue;
            if (!add(chunk + from, i - from))
                return false;
            if (i < static_cast<size_t>(n) && chunk[i] != '\r')
                return true;  // the line end, or a Ctrl-Z that ends the list
            from = i + 1;
        }
    }
    return true;
}

bool KeepFile::keep(Stream* list, const ListLine& line) {
    if (!line.too_long)
        return keep_text(line.text, line.len);
    if (!start())
        return false;
    int64_t before = bytes_;
    if (!add_long_line(list, line) || !add("\r\n", 2))
        return failed(before);
    return true;
}

bool KeepFile::keep_text(const char* text, size_t len) {
    if (!start())
        return false;
    int64_t before = bytes_;
    // One write a line, so that a failure leaves at most one piece.
    buffer_.resize(len + 2);
    memcpy(buffer_.data(), text, len);
    memcpy(buffer_.data() + len, "\r\n", 2);
    if (!add(buffer_.data(), len + 2))
        return failed(before);
    return true;
}
