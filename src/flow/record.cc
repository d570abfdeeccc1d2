#include "flow/record.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "flow/busy_flag.h"
#include "flow/journal.h"
#include "flow/naming.h"
#include "log/log.h"
#include "platform/platform.h"

// The record's bytes, all text:
//
//   head    "TARV RECORD 2 <list's file number, 20 digits> <batches, 10
//           digits> <checksum of what comes before it, 16 hex digits>\n",
//           63 bytes, written again in place as batches are added
//   batch   its entries, then "END <checksum of the entries, 16 hex
//           digits>\n"
//   entry   "E <mode> <start> <end> <first byte> <where the source begins>
//           <source's file number> <size> <time> <line's length> <target's
//           length>\n", then the line, the target and "\n"
//
// Numbers are decimal, without signs or leading blanks, one space apart.
// Batches past the count in the head were never committed (a run stopped
// as one was added) and count for nothing; fewer batches than the head
// counts is a record cut short.

struct BatchRecord::Recorded {
    int mode;
    int64_t start, end;
    int first;
    uint64_t source_at;
    uint64_t index;  // the source's file number when the copy began
    int64_t size, mtime;
    std::string text, target;
};

struct BatchRecord::Parsed {
    bool whole = false;  // every check of the file's form passed
    uint64_t list_index = 0;
    // The counted batches' entries when whole; else every entry that could
    // be read, to name the sources a refused record leaves alone.
    std::vector<Recorded> entries;
};

enum class BatchRecord::Verdict {
    Destroyed,  // its source destroyed now (reported)
    Done,       // its source already destroyed, by the stopped run
    Nothing,    // nothing to do: its line is not marked, or not its
                // destruction's to make
    Refused,    // a check failed: nothing done, its source left alone
    Unknown,    // what the checks need could not be read
};

namespace {

const char kMagic[] = "TARV RECORD 2 ";
// The mode of an entry whose source's very file is renamed to its target,
// beside the modes of the lines' prefixes (XferMode).
const int kRenameMode = 3;
const size_t kHeadSize = 63;
const char kTrailer[] = "END ";
// What the record may grow to before its destructions are committed and it
// is begun anew.
const int64_t kLimit = 1 << 20;
// No record Tarv writes comes near this: one batch past kLimit at most.
const int64_t kLargest = 16 << 20;
// Nor a line this long, carriage returns and all.
const int64_t kLongestLine = 1 << 20;
const char kOtherSuffix[] = ".1";
const char kRefusedSuffix[] = ".refused";

uint64_t checksum(const char* data, size_t size) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (size_t i = 0; i < size; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

// A strict reader of the record's fields: digits only, one space apart.
struct Fields {
    const std::string& bytes;
    size_t at;
    bool ok = true;

    bool is(const char* literal) {
        size_t n = strlen(literal);
        ok = ok && bytes.compare(at, n, literal) == 0;
        if (ok)
            at += n;
        return ok;
    }
    uint64_t number(int width = 0, int base = 10) {
        uint64_t value = 0;
        size_t begin = at;
        while (ok && at < bytes.size() && (width == 0 || at - begin < size_t(width))) {
            char c = bytes[at];
            int digit = c >= '0' && c <= '9'                 ? c - '0'
                        : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                             : -1;
            if (digit < 0)
                break;
            if (value > (UINT64_MAX - unsigned(digit)) / unsigned(base))
                ok = false;
            value = value * unsigned(base) + unsigned(digit);
            ++at;
        }
        ok = ok && at > begin && (width == 0 || at - begin == size_t(width));
        return value;
    }
    int64_t signed_number() {
        uint64_t value = number();
        ok = ok && value <= uint64_t(INT64_MAX);
        return static_cast<int64_t>(value);
    }
    std::string take(uint64_t size) {
        ok = ok && size <= bytes.size() - at;
        if (!ok)
            return std::string();
        std::string taken = bytes.substr(at, size);
        at += size;
        return taken;
    }
};

namespace {

std::string head_text(uint64_t list_index, uint32_t batches) {
    char head[kHeadSize + 1];
    int n =
        snprintf(head, sizeof head, "%s%020" PRIu64 " %010" PRIu32, kMagic, list_index, batches);
    snprintf(head + n, sizeof head - n, " %016" PRIx64 "\n",
             checksum(head, static_cast<size_t>(n)));
    return head;
}

// The bytes of the line from start to end, carriage returns and its line end
// dropped, from its second byte on.
std::string rest_of(const std::string& raw) {
    std::string rest;
    for (size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] != '\r' && !(raw[i] == '\n' && i + 1 == raw.size()))
            rest += raw[i];
    }
    return rest;
}

// The source, as it stands where it is to be destroyed, against the file
// under the target name, as stream_same_bytes answers: 1 the same bytes, 0
// other bytes, -1 when either cannot be read.
int compare_source_and_target(const CopiedEntry& c, Status* why) {
    Stream* a = stream_open_at(c.place, OpenMode::binary(Access::Read), why);
    Stream* b = a != nullptr ? stream_open_at(c.to, OpenMode::binary(Access::Read), why) : nullptr;
    int same = b != nullptr ? stream_same_bytes(a, b) : -1;
    if (same < 0 && b != nullptr) {
        *why = stream_status(a);
        why->keep_first(stream_status(b));
    }
    if (b != nullptr)
        stream_close(b);
    if (a != nullptr)
        stream_close(a);
    return same;
}

// Commits the copy under its target name, and that name.
Status commit_copy(Place* to) {
    Status why = transfer_commit_file(to);
    return why.ok() ? file_sync_at(to) : why;
}

// The record's name beside the list, and another with suffix appended, in
// the case of the list's own extension.
void record_name(const char* list, const char* suffix, char* name, size_t size) {
    flag_name(list, "tvr", name, size);
    size_t n = strlen(name);
    bool lower = n > 0 && name[n - 1] == 'r';
    for (const char* p = suffix; *p != '\0' && n + 1 < size; ++p)
        name[n++] = lower ? *p : ascii_upper(*p);
    name[n] = '\0';
}

}  // namespace

bool named_like_record(const char* name) {
    size_t n = strlen(name);
    for (const char* suffix : {".tvr", ".tvr.1", ".tvr.refused"}) {
        size_t s = strlen(suffix);
        if (n > s && same_folded(name + n - s, suffix, s))
            return true;
    }
    return false;
}

BatchRecord::BatchRecord(ListRun* run, Stream* list, Place* list_at)
    : run_(run), list_(list), list_at_(list_at) {
    if (list_at != nullptr) {
        char path[HOST_PATH_SIZE];
        record_name(place_host(list_at), "", path, sizeof path);
        at_.reset(place_named(list_at, name_part(path)));
        record_name(place_host(list_at), kOtherSuffix, path, sizeof path);
        other_.reset(place_named(list_at, name_part(path)));
        record_name(run_->run_config.flo_name, "", shown_, sizeof shown_);
        record_name(run_->run_config.flo_name, kOtherSuffix, other_shown_, sizeof other_shown_);
    }
    list_known_ = at_ != nullptr && stream_opened_mark(list, &list_id_) == 0;
}

BatchRecord::~BatchRecord() {
    // The places of what a stopped run left, when the run stopped before it
    // dropped them.
    for (CopiedEntry& c : finished_)
        transfer_release(&c);
}

// Made new, exclusively and never through a link, readable by its owner
// only; a file of the name that a run of this list did not leave a moment
// ago is not ours to write into, and goes. Its name must outlive a power
// cut as the batch's copies do: the directory's fsync, unless the batch's
// first barrier, a volume commit of the record's volume that begins after
// this, commits it.
bool BatchRecord::create(Place* at, const Place* volume) {
    for (int tries = 0; tries < 2; ++tries) {
        file_ = stream_open_at(at, OpenMode::binary(Access::OwnNew), &failure_);
        if (file_ != nullptr)
            break;
        if (file_type_at(at, nullptr) != FileKind::Regular)
            return false;
        failure_ = file_remove_at(at);
        if (!failure_.ok())
            return false;
    }
    if (file_ == nullptr)
        return false;
    if (!on_volume_of(volume)) {
        failure_ = file_sync_at(at);
        if (!failure_.ok()) {
            stream_close(file_);
            file_ = nullptr;
            file_remove_at(at);
            return false;
        }
    }
    file_at_ = at;
    return true;
}

bool BatchRecord::open(const Place* volume) {
    if (file_ != nullptr)
        return true;
    if (create(at_.get(), volume))
        return true;
    // Something that is not a file holds the name: the record goes under
    // its other name, which the next run looks at too.
    FileKind kind = file_type_at(at_.get(), nullptr);
    if (kind == FileKind::Regular || kind == FileKind::Missing || kind == FileKind::Unknown)
        return false;
    if (!refused_names_said_)
        report(run_, MSG_RECORD_NOT_FILE, shown_);
    refused_names_said_ = true;
    return create(other_.get(), volume);
}

bool BatchRecord::write(const std::vector<const Entry*>& batch, const Place* volume) {
    if (!list_known_) {
        failure_ = stream_status(list_);
        failure_.keep_first(Status::of(ERR_CHANGED));
        return false;
    }
    if (!open(volume))
        return false;
    char head[192];
    text_.clear();
    if (size_ == 0) {
        batches_ = 0;
        text_ = head_text(list_id_.index, 0);
    }
    size_t begin = text_.size();
    for (const Entry* entry : batch) {
        const Entry& e = *entry;
        const CopiedEntry& c = e.copied;
        snprintf(head, sizeof head,
                 "E %d %" PRId64 " %" PRId64 " %d %zu %" PRIu64 " %" PRId64 " %" PRId64
                 " %zu %zu\n",
                 e.kind == EntryKind::Renames ? kRenameMode : static_cast<int>(c.mode), e.start,
                 e.end, static_cast<unsigned char>(e.first), e.source_at, c.before.index,
                 c.before.size, c.before.mtime, e.text.size(), strlen(c.target));
        text_ += head;
        text_ += e.text;
        text_ += c.target;
        text_ += '\n';
    }
    snprintf(head, sizeof head, "%s%016" PRIx64 "\n", kTrailer,
             checksum(text_.data() + begin, text_.size() - begin));
    text_ += head;
    // A batch that could not be written whole is written again over itself
    // by the next: the head never counts it. A record begun anew drops what
    // it held only once the new head is written: never empty meanwhile, and
    // what stays past the batches its head counts counts for nothing.
    int64_t held = size_ == 0 ? stream_size(file_) : 0;
    if (held < 0 || stream_pwrite(file_, text_.data(), text_.size(), size_) != 0 ||
        (held > static_cast<int64_t>(text_.size()) &&
         stream_truncate(file_, static_cast<int64_t>(text_.size())) != 0)) {
        failure_ = stream_status(file_);
        failure_.keep_first(Status::of(ERR_CHANGED));
        return false;
    }
    size_ += static_cast<int64_t>(text_.size());
    ++batches_;
    return true;
}

bool BatchRecord::write_count() {
    if (file_ == nullptr)
        return false;  // its write failed, and said why
    std::string head = head_text(list_id_.index, batches_);
    if (stream_pwrite(file_, head.data(), head.size(), 0) == 0)
        return true;
    failure_ = stream_status(file_);
    return false;
}

bool BatchRecord::on_volume_of(const Place* dir) {
    if (dir == nullptr)
        return false;
    // Known once for the directory asked about (the pass asks about its
    // destination alone), looked at anew for another.
    if (file_ != nullptr && (on_volume_ < 0 || on_volume_dir_ != dir)) {
        FileMark mine, there;
        on_volume_ = stream_opened_mark(file_, &mine) == 0 && file_mark_at(dir, &there) == 0 &&
                     mine.volume == there.volume;
        on_volume_dir_ = dir;
    }
    return on_volume_ == 1;
}

bool BatchRecord::full() const {
    return size_ > kLimit;
}

void BatchRecord::restart() {
    size_ = 0;
}

void BatchRecord::leave() {
    if (file_ == nullptr)
        return;
    stream_close(file_);
    file_ = nullptr;
}

void BatchRecord::let_go() {
    if (file_ == nullptr)
        return;
    stream_close(file_);
    file_ = nullptr;
    file_remove_at(file_at_);
}

bool BatchRecord::read_entry(Fields* f, Recorded* r) {
    f->is("E ");
    r->mode = static_cast<int>(f->number());
    f->is(" ");
    r->start = f->signed_number();
    f->is(" ");
    r->end = f->signed_number();
    f->is(" ");
    r->first = static_cast<int>(f->number());
    f->is(" ");
    r->source_at = f->number();
    f->is(" ");
    r->index = f->number();
    f->is(" ");
    r->size = f->signed_number();
    f->is(" ");
    r->mtime = f->signed_number();
    f->is(" ");
    uint64_t text = f->number();
    f->is(" ");
    uint64_t target = f->number();
    f->is("\n");
    r->text = f->take(text);
    r->target = f->take(target);
    f->is("\n");
    return f->ok;
}

bool BatchRecord::parse(const std::string& bytes, Parsed* parsed) const {
    Fields f{bytes, 0};
    f.is(kMagic);
    parsed->list_index = f.number(20);
    f.is(" ");
    uint64_t counted = f.number(10);
    f.is(" ");
    uint64_t sum = f.number(16, 16);
    f.is("\n");
    bool head = f.ok && sum == checksum(bytes.data(), kHeadSize - 18);
    // Batch after batch, each ended by its trailer and checksum. Past
    // damage, the reading goes on at the next entry, so that the sources of
    // what can be read are named.
    bool sound = head;
    uint64_t batches = 0;
    size_t at = f.ok ? f.at : 0;
    while (at < bytes.size() && !(head && batches == counted)) {
        size_t begin = at;
        std::vector<Recorded> batch;
        bool read = true;
        while (read && bytes.compare(at, strlen(kTrailer), kTrailer) != 0) {
            Fields e{bytes, at};
            Recorded r;
            read = read_entry(&e, &r) && e.at < bytes.size();
            if (read) {
                batch.push_back(r);
                at = e.at;
            }
        }
        Fields t{bytes, at};
        if (read) {
            t.is(kTrailer);
            uint64_t batch_sum = t.number(16, 16);
            t.is("\n");
            read = t.ok;
            sound = sound && read && batch_sum == checksum(bytes.data() + begin, at - begin);
        }
        parsed->entries.insert(parsed->entries.end(), batch.begin(), batch.end());
        if (read) {
            at = t.at;
            ++batches;
            continue;
        }
        sound = false;
        size_t next = bytes.find("\nE ", at);
        at = next == std::string::npos ? bytes.size() : next + 1;
    }
    parsed->whole = sound && batches == counted;
    return parsed->whole;
}

// The list's bytes where the record says its line lies: false when they
// cannot be read, or the place is none a line can have.
bool BatchRecord::read_line(const Recorded& r, std::string* raw) {
    if (r.start < 0 || r.end <= r.start || r.end - r.start > kLongestLine)
        return false;
    raw->resize(static_cast<size_t>(r.end - r.start));
    return stream_pread(list_, &(*raw)[0], raw->size(), r.start, &failure_) ==
           static_cast<long>(raw->size());
}

// One recorded entry, checked against what the list and the files say now,
// and finished when every check holds (see record.h).
BatchRecord::Verdict BatchRecord::check_and_finish(TransferRun* run, const Recorded& r) {
    if (r.text.empty() || r.text.size() > ENTRY_MAX ||
        memchr(r.text.data(), '\0', r.text.size()) != nullptr || r.start < 0 || r.end <= r.start ||
        r.end - r.start > kLongestLine)
        return Verdict::Refused;
    std::string raw;
    int64_t list_size = stream_size(list_, &failure_);
    if (list_size < 0)
        return Verdict::Unknown;
    if (r.end > list_size)
        return Verdict::Refused;
    if (!read_line(r, &raw)) {
        failure_.keep_first(Status::of(ERR_CHANGED));
        return Verdict::Unknown;
    }
    // The line as recorded, but for the byte its mark overwrote: a carriage
    // return before it, or its own first byte.
    std::string expected = r.first == '\r' ? r.text : r.text.substr(1);
    if (rest_of(raw) != expected ||
        (r.first != '\r' && r.first != static_cast<unsigned char>(r.text[0])))
        return Verdict::Refused;
    // The mode is the one the line's own first byte gives; a rename is a "^"
    // line's. Only a rename's is looked at on a line the stopped run never
    // marked.
    const char* source_in_text;
    XferMode mode = transfer_mode(r.text.c_str(), &source_in_text);
    bool renames = r.mode == kRenameMode && mode == XferMode::XFER_DELETE;
    bool mode_ok = (static_cast<int>(mode) == r.mode || renames) &&
                   r.source_at == static_cast<uint64_t>(source_in_text - r.text.c_str());
    bool marked = raw[0] == HANDLED_MARK;
    if (!marked && !(renames && mode_ok))
        return Verdict::Nothing;
    if (!mode_ok)
        return Verdict::Refused;
    if (mode == XferMode::XFER_COPY)
        return Verdict::Nothing;  // a plain copy destroys nothing
    std::string source = r.text.substr(r.source_at);
    CopiedEntry c = {};
    c.tell = ReportTo{run_, nullptr};
    c.mode = mode;
    c.source = source.c_str();
    transfer_target_of(c.source, run_->run_config.dest_dir, c.target, sizeof c.target);
    // Not this run's destination, or not the line's name; or a destination
    // that cannot be held, where no copy can be looked at.
    if (r.target != c.target || run->dest == nullptr)
        return Verdict::Refused;
    // The sources of one directory share the directory held for the first.
    c.place = place_open_source(c.source, near_.get());
    if (c.place == nullptr)
        return Verdict::Nothing;  // its directory is gone: nothing is left to destroy
    near_.reset(place_copy(c.place));
    c.to = place_open_in(run->dest, c.target);
    Verdict verdict = !marked   ? finish_unmarked_rename(&c, r)
                      : renames ? finish_marked_rename(&c, r)
                                : finish_marked_destruction(&c, r.index);
    if (verdict == Verdict::Destroyed || verdict == Verdict::Done) {
        sources_.push_back(source);
        place_close(c.to);
        c.to = nullptr;
        finished_.push_back(c);
    } else {
        transfer_release(&c);
    }
    return verdict;
}

// A rename that a cut kept but not its line's mark: the source's very
// file, as recorded, is under its target name, and its first name is gone.
// The line is marked, to be dropped as done; any other state is the line's
// to carry out anew.
BatchRecord::Verdict BatchRecord::finish_unmarked_rename(CopiedEntry* c, const Recorded& r) {
    FileKind kind = file_type_at(c->place, nullptr, &failure_);
    if (kind == FileKind::Unknown)
        return Verdict::Unknown;
    if (kind != FileKind::Missing || c->to == nullptr)
        return Verdict::Nothing;
    FileMark target;
    FileKind target_kind = file_type_at(c->to, nullptr, &failure_);
    if (target_kind == FileKind::Unknown)
        return Verdict::Unknown;
    if (target_kind != FileKind::Regular || file_mark_at(c->to, &target, &failure_) != 0 ||
        target.index != r.index || target.size != r.size || target.mtime != r.mtime ||
        target.links != 1)
        return Verdict::Nothing;
    char mark = HANDLED_MARK;
    if (stream_pwrite(list_, &mark, 1, r.start) != 0) {
        failure_ = stream_status(list_);
        return Verdict::Unknown;
    }
    marked_now_ = true;
    return Verdict::Done;
}

// A rename whose line is marked but the rename not made: this version
// commits a rename before its mark, but a record claims no more than the
// list asks, and the rename is what its line asks. The source is still the
// recorded file, under its own name, and the target name is free: the
// rename is made now; a target name another file took leaves the source
// alone.
BatchRecord::Verdict BatchRecord::finish_marked_rename(CopiedEntry* c, const Recorded& r) {
    FileKind kind = file_type_at(c->place, nullptr, &failure_);
    FileMark now;
    if (kind == FileKind::Unknown ||
        (kind == FileKind::Regular && file_mark_at(c->place, &now, &failure_) != 0))
        return Verdict::Unknown;
    if (kind == FileKind::Missing)
        return Verdict::Done;  // renamed by the stopped run
    if (kind != FileKind::Regular || now.index != r.index)
        return Verdict::Nothing;  // another file under the source's name by now
    if (c->to == nullptr)
        return Verdict::Refused;
    FileKind target_kind = file_type_at(c->to, nullptr, &failure_);
    FileMark target;
    if (target_kind == FileKind::Unknown ||
        (target_kind == FileKind::Regular && file_mark_at(c->to, &target, &failure_) != 0))
        return Verdict::Unknown;
    c->before = now;
    // Half a rename, where the two directories are committed apart: the
    // target name kept, the first name not yet gone. It goes now.
    if (target_kind == FileKind::Regular && same_file(now, target) &&
        !place_same_entry(c->place, c->to)) {
        FinishResult done = transfer_finish(c);
        return done == FinishResult::Handled ? Verdict::Destroyed : Verdict::Nothing;
    }
    if (target_kind != FileKind::Missing)
        return Verdict::Refused;  // a name that holds another file
    if (!transfer_rename(c))
        return Verdict::Refused;
    // Committed before the line goes, as every destruction the record
    // finishes is.
    FinishResult done = transfer_finish(c);
    return done == FinishResult::Handled ? Verdict::Destroyed : Verdict::Nothing;
}

// The source and the target of a marked entry whose source was copied, or
// given its target name as a second name, as they stand now.
BatchRecord::Verdict BatchRecord::finish_marked_destruction(CopiedEntry* c, uint64_t index) {
    FileKind kind = file_type_at(c->place, nullptr, &failure_);
    FileMark now, target;
    if (kind == FileKind::Unknown ||
        (kind != FileKind::Missing && file_mark_at(c->place, &now, &failure_) != 0))
        return Verdict::Unknown;
    // Destroyed already, by the run that stopped: what it left is committed
    // before the line goes.
    if ((c->mode == XferMode::XFER_DELETE && kind == FileKind::Missing) ||
        (c->mode == XferMode::XFER_TRUNCATE && kind != FileKind::Missing && now.size == 0))
        return Verdict::Done;
    if (kind == FileKind::Missing)
        return Verdict::Nothing;  // a "#" source gone: nothing to empty
    if (now.index != index)
        return Verdict::Nothing;  // another file under the source's name by now
    if (c->to == nullptr)
        return Verdict::Refused;
    FileKind target_kind = file_type_at(c->to, nullptr, &failure_);
    if (target_kind == FileKind::Unknown)
        return Verdict::Unknown;
    if (target_kind != FileKind::Regular)
        return Verdict::Refused;  // no copy to stand for the source
    if (file_mark_at(c->to, &target, &failure_) != 0)
        return Verdict::Unknown;
    // A move stopped half way has the source's very file under the target
    // name; any other target must be another file, of the source's whole
    // bytes.
    bool same = same_file(now, target);
    bool moved = same && c->mode == XferMode::XFER_DELETE && kind == FileKind::Regular &&
                 !place_same_entry(c->place, c->to);
    if (same && !moved)
        return Verdict::Refused;
    if (!moved) {
        int compared = compare_source_and_target(*c, &failure_);
        if (compared < 0)
            return Verdict::Unknown;
        if (compared == 0)
            return Verdict::Refused;
    }
    failure_ = commit_copy(c->to);
    if (!failure_.ok())
        return Verdict::Unknown;
    // Its time is not asked for: a power cut may have taken back a
    // destruction's time with its bytes.
    c->before = now;
    FinishResult done = transfer_finish(c);
    return done == FinishResult::Handled ? Verdict::Destroyed : Verdict::Nothing;
}

// Moves a refused record out of the list's way, for the operator to look at:
// the newest replaces an older one of the same list.
void BatchRecord::keep_aside(Place* at) {
    char path[HOST_PATH_SIZE], shown[HOST_PATH_SIZE];
    record_name(place_host(list_at_), kRefusedSuffix, path, sizeof path);
    record_name(run_->run_config.flo_name, kRefusedSuffix, shown, sizeof shown);
    PlacePtr aside(place_named(list_at_, name_part(path)));
    if (!file_rename_at(at, aside.get()).ok())
        file_remove_at(at);  // it must not be read again
    report(run_, MSG_RECORD_REFUSED, shown);
}

// The record at at, shown as shown: false when it could not be read or
// checked, and the run must leave the list for a later one. *left says
// whether the record is still there, once read, for finish_dropped.
bool BatchRecord::finish_one(TransferRun* run, Place* at, const char* shown, bool* left) {
    failure_ = Status();
    FileKind kind = file_type_at(at, nullptr, &failure_);
    *left = kind == FileKind::Regular;
    if (kind == FileKind::Missing)
        return true;
    if (kind == FileKind::Unknown) {
        report(run_, MSG_RECORD_NOT_READ, shown, failure_);
        return false;
    }
    if (kind != FileKind::Regular) {
        report(run_, MSG_RECORD_NOT_FILE, shown);
        refused_names_said_ = true;
        return true;
    }
    // Tarv's own: a regular file of one name, never through a link, that
    // nobody but this user may have written.
    Stream* old = stream_open_at(at, OpenMode::binary(Access::Read).never_linked());
    FileMark mark = {};
    bool known = old != nullptr && stream_opened_mark(old, &mark) == 0;
    bool own =
        known && mark.links == 1 && mark.owned && (mark.mode & 022) == 0 && mark.size <= kLargest;
    // Another's is still read, to name the sources it would leave undone.
    std::string bytes;
    if (known && mark.size > 0 && mark.size <= kLargest) {
        bytes.resize(static_cast<size_t>(mark.size));
        long n = stream_pread(old, &bytes[0], bytes.size(), 0, &failure_);
        if (n != static_cast<long>(bytes.size())) {
            stream_close(old);
            // A short read: cut since it was looked at.
            failure_.keep_first(Status::of(ERR_CHANGED));
            report(run_, MSG_RECORD_NOT_READ, shown, failure_);
            return false;
        }
    }
    if (old != nullptr)
        stream_close(old);
    // Begun, never written (a kill, or a cut that took its bytes): nothing
    // was named. One cut down to nothing reads the same, and its marked
    // lines go as any marked line does, their sources left.
    if (own && mark.size == 0)
        return true;
    Parsed parsed;
    bool whole = parse(bytes, &parsed) && own;
    // Another list's: the list was replaced since (a run that could not
    // remove its record, then replaced its list), and nothing of it can be
    // told on this one.
    if (whole && (!list_known_ || parsed.list_index != list_id_.index))
        return true;
    // The marks are committed before any source they guard goes.
    if (whole && stream_sync(list_) != 0) {
        report(run_, MSG_RECORD_NOT_READ, shown, stream_status(list_));
        return false;
    }
    bool refused = !whole;
    for (const Recorded& r : parsed.entries) {
        Verdict verdict = whole ? check_and_finish(run, r) : Verdict::Refused;
        if (verdict == Verdict::Unknown) {
            report(run_, MSG_RECORD_NOT_READ, shown, failure_);
            return false;
        }
        if (verdict != Verdict::Refused)
            continue;
        refused = true;
        // Only the sources of marked lines are named: they are the ones a
        // refusal leaves undone.
        std::string raw;
        if (r.source_at < r.text.size() && read_line(r, &raw) && raw[0] == HANDLED_MARK)
            report(run_, MSG_RECORDED_ENTRY_REFUSED, r.text.c_str() + r.source_at);
    }
    // The lines of renames found done are marked now: committed before any of
    // them can go.
    if (marked_now_ && stream_sync(list_) != 0) {
        report(run_, MSG_RECORD_NOT_READ, shown, stream_status(list_));
        return false;
    }
    if (refused) {
        keep_aside(at);
        *left = false;
    }
    return true;
}

bool BatchRecord::finish_stopped_run(TransferRun* run, std::vector<const CopiedEntry*>* finished) {
    bool read = at_ == nullptr || (finish_one(run, at_.get(), shown_, &left_) &&
                                   finish_one(run, other_.get(), other_shown_, &other_left_));
    for (size_t i = 0; i < finished_.size(); ++i) {
        finished_[i].source = sources_[i].c_str();
        finished->push_back(&finished_[i]);
    }
    return read;
}

void BatchRecord::finish_dropped() {
    // Only a name where a record was read is looked at again: most lists
    // have none, and this is done once a list.
    if (left_ && file_type_at(at_.get(), nullptr) == FileKind::Regular)
        file_remove_at(at_.get());
    if (other_left_ && file_type_at(other_.get(), nullptr) == FileKind::Regular)
        file_remove_at(other_.get());
    left_ = other_left_ = false;
    for (CopiedEntry& c : finished_)
        transfer_release(&c);
    near_.reset();
    finished_.clear();
    sources_.clear();
}
