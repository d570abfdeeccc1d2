#include "flow/record.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "flow/busy_flag.h"
#include "flow/journal.h"
#include "platform/platform.h"

struct BatchRecord::Recorded {
    XferMode mode;
    int64_t start, end;
    char first;
    size_t source_at;
    FileMark before;
    FileMark copy_id;
    std::string text, target;
};

namespace {

const char kHeader[] = "TARV RECORD";
const char kTrailer[] = "END\n";
// What the record may grow to before its destructions are committed and it
// is begun anew.
const int64_t kLimit = 1 << 20;

// The bytes of the line from start to end, carriage returns and its line end
// dropped, from its second byte on.
std::string rest_of(const std::vector<char>& raw) {
    std::string rest;
    for (size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] != '\r' && !(raw[i] == '\n' && i + 1 == raw.size()))
            rest += raw[i];
    }
    return rest;
}

// Whether a file the record names is the one found at its place. Only its
// number on its volume is asked: the number a volume itself has may be
// another after a reboot (a FUSE file system gets a new one at every mount,
// a disk one from the order the disks were found in), and the place, held,
// is on the volume it was on. A number used again for another file is no
// danger: the line, the place and the bytes must all agree as well.
bool same_as_recorded(const FileMark& now, const FileMark& recorded) {
    return now.index == recorded.index;
}

// The source, as it stands where it is to be destroyed, against the file
// under the target name, as stream_same_bytes answers: 1 the same bytes, 0
// other bytes, -1 when either cannot be read.
int compare_source_and_target(const CopiedEntry& c) {
    Stream* a = c.place != nullptr ? stream_open_at(c.place, "rb") : stream_open(c.source, "rb");
    Stream* b = a != nullptr ? stream_open_at(c.to, "rb") : nullptr;
    int same = b != nullptr ? stream_same_bytes(a, b) : -1;
    if (b != nullptr)
        stream_close(b);
    if (a != nullptr)
        stream_close(a);
    return same;
}

// Whether the file under the target name is the record's copy (or, where
// none was made, a file of the same bytes) and holds the source's bytes.
bool copy_is_whole(const FileMark& copy_id, const CopiedEntry& c) {
    FileMark now;
    if (c.to == nullptr || file_mark_at(c.to, &now) != 0 ||
        (copy_id.index != 0 && !same_as_recorded(now, copy_id)))
        return false;
    return compare_source_and_target(c) == 1;
}

// Whether the source holds bytes other than the file under the target name.
// A source that is gone, or that cannot be read, is no proof: the file under
// the target name may then hold the only bytes left of it (a moved file's
// only name).
bool source_differs(const CopiedEntry& c) {
    return compare_source_and_target(c) == 0;
}

// Commits the copy under its target name, and that name.
bool commit_copy(Place* to) {
    Stream* copy = stream_open_at(to, "r+b");
    if (copy == nullptr)
        copy = stream_open_at(to, "rb");  // a moved file this user may not write
    bool ok = copy != nullptr && stream_sync(copy) == 0;
    if (copy != nullptr)
        stream_close(copy);
    return ok && file_sync_at(to) == 0;
}

}  // namespace

BatchRecord::BatchRecord(Stream* list, Place* list_at) : list_(list) {
    if (list_at != nullptr) {
        char path[HOST_PATH_SIZE];
        flag_name(place_host(list_at), "tvr", path, sizeof path);
        at_.reset(place_named(list_at, name_part(path)));
    }
    list_known_ = at_ != nullptr && stream_opened_mark(list, &list_id_) == 0;
}

bool BatchRecord::open() {
    if (file_ != nullptr)
        return true;
    int64_t age;
    bool existed = file_age_at(at_.get(), &age) == 0;
    file_ = stream_open_at(at_.get(), "c+bn");
    if (file_ == nullptr)
        return false;
    // Its name must outlive a power cut as the batch's copies do.
    if (!existed && file_sync_at(at_.get()) != 0) {
        let_go();
        return false;
    }
    return true;
}

bool BatchRecord::write(const std::vector<Entry>& batch) {
    if (!list_known_ || !open())
        return false;
    char head[160];
    text_.clear();
    if (size_ == 0) {
        snprintf(head, sizeof head, "%s %" PRIu64 " %" PRIu64 "\n", kHeader, list_id_.volume,
                 list_id_.index);
        text_ = head;
    }
    for (const Entry& e : batch) {
        const CopiedEntry& c = e.copied;
        snprintf(head, sizeof head,
                 "E %d %" PRId64 " %" PRId64 " %d %zu %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64
                 " %" PRIu64 " %" PRIu64 " %zu %zu\n",
                 static_cast<int>(c.mode), e.start, e.end, static_cast<unsigned char>(e.first),
                 e.source_at, c.before.volume, c.before.index, c.before.size, c.before.mtime,
                 c.copy_id.volume, c.copy_id.index, e.text.size(), strlen(c.target));
        text_ += head;
        text_ += e.text;
        text_ += c.target;
        text_ += '\n';
    }
    text_ += kTrailer;
    // A record cut short is begun anew: its last batch is not trusted.
    if ((size_ == 0 && stream_truncate(file_, 0) != 0) ||
        stream_pwrite(file_, text_.data(), text_.size(), size_) != 0) {
        size_ = 0;
        return false;
    }
    size_ += static_cast<int64_t>(text_.size());
    return true;
}

bool BatchRecord::on_volume_of(Place* dir) {
    if (on_volume_ < 0 && file_ != nullptr) {
        FileMark mine, there;
        on_volume_ = stream_opened_mark(file_, &mine) == 0 && dir != nullptr &&
                     file_mark_at(dir, &there) == 0 && mine.volume == there.volume;
    }
    return on_volume_ == 1;
}

bool BatchRecord::full() const {
    return size_ > kLimit;
}

void BatchRecord::restart() {
    size_ = 0;
}

void BatchRecord::let_go() {
    if (file_ == nullptr)
        return;
    stream_close(file_);
    file_ = nullptr;
    file_remove_at(at_.get());
}

bool BatchRecord::parse(const std::string& bytes, std::vector<Recorded>* entries) const {
    size_t at = bytes.find('\n');
    if (at == std::string::npos)
        return false;
    uint64_t volume, index;
    std::string line = bytes.substr(0, at);
    if (sscanf(line.c_str(), "TARV RECORD %" SCNu64 " %" SCNu64, &volume, &index) != 2 ||
        !list_known_ || index != list_id_.index)
        return false;  // another list's: the list was replaced since
    ++at;
    // Batch after batch, each ended by its trailer; one cut short was never
    // committed, and nothing of it was named.
    std::vector<Recorded> batch;
    while (at < bytes.size()) {
        if (bytes.compare(at, strlen(kTrailer), kTrailer) == 0) {
            entries->insert(entries->end(), batch.begin(), batch.end());
            batch.clear();
            at += strlen(kTrailer);
            continue;
        }
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos)
            return true;
        line = bytes.substr(at, end - at);
        Recorded r;
        int mode, first;
        size_t text, target;
        if (sscanf(line.c_str(),
                   "E %d %" SCNd64 " %" SCNd64 " %d %zu %" SCNu64 " %" SCNu64 " %" SCNd64
                   " %" SCNd64 " %" SCNu64 " %" SCNu64 " %zu %zu",
                   &mode, &r.start, &r.end, &first, &r.source_at, &r.before.volume, &r.before.index,
                   &r.before.size, &r.before.mtime, &r.copy_id.volume, &r.copy_id.index, &text,
                   &target) != 13 ||
            mode < 0 || mode > 2 || r.end <= r.start || r.source_at > text ||
            end + 1 + text + target + 1 > bytes.size())
            return true;
        r.mode = static_cast<XferMode>(mode);
        r.first = static_cast<char>(first);
        r.text = bytes.substr(end + 1, text);
        r.target = bytes.substr(end + 1 + text, target);
        at = end + 1 + text + target;
        if (bytes[at] != '\n')
            return true;
        ++at;
        batch.push_back(r);
    }
    return true;
}

// True when the entry's source was destroyed; *c then tells which.
bool BatchRecord::finish(const Recorded& r, CopiedEntry* out) {
    std::vector<char> raw(static_cast<size_t>(r.end - r.start));
    if (stream_pread(list_, raw.data(), raw.size(), r.start) != static_cast<long>(raw.size()))
        return false;
    std::string expected = r.first == '\r' ? r.text : r.text.substr(1);
    if (rest_of(raw) != expected)
        return false;  // not the line the record knows
    std::string source = r.text.substr(r.source_at);
    CopiedEntry c = {};
    c.mode = r.mode;
    c.source = source.c_str();
    snprintf(c.target, sizeof c.target, "%s", r.target.c_str());
    c.before = r.before;
    c.place = place_open(c.source, nullptr);
    // The target's directory is held for the look and the removal alike.
    c.to = place_open(c.target, nullptr);
    bool marked = raw[0] == HANDLED_MARK;
    bool destroyed = false;
    if (marked && r.mode != XferMode::XFER_COPY) {
        // Marked and committed before any source was touched: its source
        // goes once it is still the file that was copied, holding the very
        // bytes of its whole copy. Its time is not asked for: a power cut
        // may have taken back a destruction's time with its bytes.
        FileMark now;
        if (c.place != nullptr && file_mark_at(c.place, &now) == 0 &&
            same_as_recorded(now, r.before) && copy_is_whole(r.copy_id, c) && commit_copy(c.to)) {
            c.before = now;
            destroyed = transfer_finish(&c) == FinishResult::Handled;
        }
    } else if (raw[0] == r.first && r.copy_id.index != 0) {
        // The line reads as before: a copy of the record's under the target
        // name that differs from its source is the trace of a cut, this
        // program's own, and goes; a whole one counts as the copy when the
        // line comes. One whose source is gone stays: it holds the only bytes
        // left of it (a moved file's, its only name).
        FileMark now;
        if (c.to != nullptr && file_mark_at(c.to, &now) == 0 && same_as_recorded(now, r.copy_id) &&
            source_differs(c))
            file_remove_at(c.to);
    }
    transfer_release(&c);
    *out = c;
    return destroyed;
}

void BatchRecord::finish_stopped_run(std::vector<const CopiedEntry*>* destroyed) {
    Stream* old = at_ != nullptr ? stream_open_at(at_.get(), "rbn") : nullptr;
    if (old == nullptr)
        return;
    int64_t size = stream_size(old);
    std::string bytes(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    bool read = size >= 0 && (size == 0 || stream_pread(old, &bytes[0], bytes.size(), 0) ==
                                               static_cast<long>(bytes.size()));
    stream_close(old);
    std::vector<Recorded> entries;
    if (read && parse(bytes, &entries)) {
        // The marks are committed before any source they guard goes.
        bool committed = stream_sync(list_) == 0;
        for (const Recorded& r : entries) {
            CopiedEntry c;
            if (committed && finish(r, &c)) {
                sources_.push_back(r.text.substr(r.source_at));
                finished_.push_back(c);
            }
        }
    }
    for (size_t i = 0; i < finished_.size(); ++i) {
        finished_[i].source = sources_[i].c_str();
        destroyed->push_back(&finished_[i]);
    }
}

void BatchRecord::finish_dropped() {
    if (at_ != nullptr)
        file_remove_at(at_.get());
    finished_.clear();
    sources_.clear();
}
