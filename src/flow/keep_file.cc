#include "flow/keep_file.h"

#include <string.h>

#include "log/log.h"
#include "platform/platform.h"
#include "tarv.h"

namespace {

// How long a run waits for another to let go of the keep file, and how often
// it takes it again when the one it locked was replaced meanwhile.
enum { LOCK_WAIT_SECONDS = 20, HOLD_TRIES = 5 };
enum { CHUNK = 64 * 1024 };

}  // namespace

bool KeepFile::hold(Stream* list) {
    list_ = list;
    if (later_)
        return true;
    int64_t age;
    bool existed = file_age(run_->keep_name, &age) == 0;
    Stream* keep = stream_open(run_->keep_name, OpenMode::binary(Access::OwnKept), &failure_);
    if (keep == nullptr)
        return true;  // reported when the first line stays
    // A list fed back under the keep file's name, or a name that another
    // file shares, must never be emptied.
    bool own = stream_same_file(list, run_->keep_name);
    if (own || !stream_is_lone_file(keep)) {
        failure_ = Status::of(own ? ERR_OWN_NAME : ERR_OTHER_NAMES);
        stream_close(keep);
        return true;
    }
    for (int tries = 0;; ++tries) {
        int locked = stream_lock(keep, LOCK_WAIT_SECONDS);
        if (locked != 0) {
            failure_ = stream_status(keep);
            stream_close(keep);
            // Unlockable, it is as good as none: reported when a line stays.
            return locked < 0;
        }
        // Locked; but the run that held it may have removed it meanwhile.
        if (stream_same_file(keep, run_->keep_name))
            break;
        stream_close(keep);
        // One that is replaced again and again, or cannot be looked at, is
        // another run's (reported as in use).
        if (tries + 1 == HOLD_TRIES)
            return false;
        keep = stream_open(run_->keep_name, OpenMode::binary(Access::OwnKept), &failure_);
        if (keep == nullptr)
            return true;
        existed = false;
    }
    run_->keep_fp = keep;
    created_ = !existed;
    // An empty one that was there is a killed run's leftover: this run holds
    // it now, and removes it unless a line stays.
    stale_ = existed && stream_size(keep) == 0;
    return true;
}

void KeepFile::let_go() {
    if (run_->keep_fp == nullptr)
        return;
    // A keep file that cannot be removed cannot matter: the next run empties
    // it before it keeps a line, and counts only the lines it kept itself.
    // One that was there before and that this run never used is left alone.
    if (created_ || used_ || stale_)
        file_remove(run_->keep_name);
    // Its lines were written in place, each handed to the system at once:
    // the close cannot lose any.
    stream_close(run_->keep_fp);
    run_->keep_fp = nullptr;
}

// It is emptied only when the first line stays; one held only from then on
// is opened then.
bool KeepFile::start() {
    if (used_)
        return true;
    if (later_) {
        later_ = false;
        if (!hold(list_))
            run_->keep_fp = nullptr;
    }
    if (run_->keep_fp == nullptr || stream_truncate(run_->keep_fp, 0) != 0) {
        Status why = run_->keep_fp != nullptr ? stream_status(run_->keep_fp) : failure_;
        report(run_, MSG_KEEP_FILE_NOT_OPENED, run_->keep_name, why);
        return false;
    }
    used_ = true;
    failure_ = Status();
    bytes_ = 0;
    lines_ = 0;
    digest_ = FNV_START;
    return true;
}

// Each piece goes right after the whole lines before it, into a file that
// holds nothing there yet: the zeros of a list's holes stay holes here.
// Every line ends in CR LF, so the file is never shorter than its lines.
bool KeepFile::add(const char* data, size_t size) {
    if (stream_pwrite_sparse(run_->keep_fp, data, size, bytes_) != 0)
        return false;
    bytes_ += static_cast<int64_t>(size);
    // FNV-1a: what tells one run's lines from another's.
    for (size_t i = 0; i < size; ++i)
        digest_ = (digest_ ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ULL;
    return true;
}

// A piece of the line may be in the file: only whole lines count.
bool KeepFile::failed(int64_t before) {
    bytes_ = before;
    // A long line's read that failed, else the keep file's own write.
    Status why = failure_;
    failure_ = Status();
    why.keep_first(stream_status(run_->keep_fp));
    report(run_, MSG_KEEP_FILE_NOT_WRITTEN, run_->keep_name, why);
    return false;
}

// A line longer than an entry goes to the keep file whole, from the list,
// its carriage returns dropped: one write for each chunk of it.
bool KeepFile::add_long_line(Stream* list, const ListLine& line) {
    buffer_.resize(CHUNK);
    char* chunk = buffer_.data();
    for (int64_t at = line.start; at < line.end;) {
        // A hole of the list's stays one here: nothing of it is written.
        int64_t data = stream_data_from(list, at);
        if (data > at) {
            int64_t hole = (data < line.end ? data : line.end) - at;
            bytes_ += hole;
            at += hole;
            continue;
        }
        int64_t left = line.end - at;
        size_t want = left < CHUNK ? static_cast<size_t>(left) : size_t{CHUNK};
        Status why;
        long n = stream_pread(list, chunk, want, at, &why);
        if (n <= 0) {
            // Unread, or cut short since it was read.
            failure_ = n < 0 ? why : Status::of(ERR_CHANGED);
            return false;
        }
        at += n;
        // The line ends at its line feed, or at a Ctrl-Z that ends the list.
        const char* lf = static_cast<const char*>(memchr(chunk, '\n', static_cast<size_t>(n)));
        size_t size = lf != nullptr ? static_cast<size_t>(lf - chunk) : static_cast<size_t>(n);
        const char* eof = static_cast<const char*>(memchr(chunk, CTRL_Z, size));
        bool ends = lf != nullptr || eof != nullptr;
        size = eof != nullptr ? static_cast<size_t>(eof - chunk) : size;
        // The carriage returns taken out, the rest moved up over them.
        size_t kept = 0;
        for (size_t from = 0; from < size;) {
            const void* cr = memchr(chunk + from, '\r', size - from);
            size_t to =
                cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - chunk) : size;
            memmove(chunk + kept, chunk + from, to - from);
            kept += to - from;
            from = to + 1;
        }
        if (!add(chunk, kept))
            return false;
        if (ends)
            return true;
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
    ++lines_;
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
    ++lines_;
    return true;
}
