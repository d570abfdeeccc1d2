#include "flow/journal.h"

#include <errno.h>

#include "platform/platform.h"

namespace {

// The marks of a batch go out a span of the list at a time: the bytes between
// the marks are written back as they stand, so a batch costs a few writes
// rather than one a line, and a write that a crash cuts short leaves some
// marks whole, as single writes would.
enum { MARK_SPAN = 64 * 1024 };

bool marking(const Entry& entry) {
    return entry.stage == Stage::Marking;
}

}  // namespace

bool Journal::write_mark(int64_t start) {
    char mark = HANDLED_MARK;
    return stream_pwrite(list_, &mark, 1, start) == 0;
}

// The marks of entries from..to-1, whose lines all lie within one span of the
// list starting at the first. A line whose first byte is not what was read
// has the span's marks go one by one.
bool Journal::write_span(const std::vector<const Entry*>& batch, size_t from, size_t to) {
    int64_t at = batch[from]->start;
    if (to - from == 1)
        return write_mark(at);
    // As large as the span, no larger: a sweep holds many lists' journals.
    size_t size = static_cast<size_t>(batch[to - 1]->start + 1 - at);
    span_.resize(size);
    char* span = span_.data();
    bool whole = stream_pread(list_, span, size, at) == static_cast<long>(size);
    for (size_t i = from; whole && i < to; ++i) {
        const Entry& e = *batch[i];
        whole = span[e.start - at] == e.first;
        if (marking(e))
            span[e.start - at] = HANDLED_MARK;
    }
    if (whole)
        return stream_pwrite(list_, span, size, at) == 0;
    for (size_t i = from; i < to; ++i) {
        if (marking(*batch[i]) && !write_mark(batch[i]->start))
            return false;
    }
    return true;
}

bool Journal::write_marks(const std::vector<const Entry*>& batch) {
    size_t i = 0;
    while (i < batch.size()) {
        if (!marking(*batch[i])) {
            ++i;
            continue;
        }
        size_t end = i + 1, last = i;
        for (; end < batch.size() && batch[end]->start + 1 - batch[i]->start <= MARK_SPAN; ++end) {
            if (marking(*batch[end]))
                last = end;
        }
        if (!write_span(batch, i, last + 1))
            return false;
        i = end;
    }
    return true;
}

bool Journal::put_back(const Entry& entry) {
    return stream_pwrite(list_, &entry.first, 1, entry.start) == 0;
}

bool Journal::reads_as_read(const Entry& entry) {
    char now;
    return stream_pread(list_, &now, 1, entry.start) == 1 && now == entry.first;
}

bool Journal::commit() {
    return stream_sync(list_) == 0;
}

Status Journal::failure() const {
    // A failure always has a cause, even one the list's stream did not keep.
    Status why = stream_status(list_);
    why.keep_first(Status::of(EIO));
    return why;
}
