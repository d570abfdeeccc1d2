#include "run/sweep.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "flow/busy_flag.h"
#include "flow/keep_file.h"
#include "flow/list_take.h"
#include "flow/pass.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/resolve.h"
#include "platform/user.h"
#include "run/sweep_messages.h"
#include "tarv.h"

namespace {

// A list whose lock another run holds a moment longer is busy: the next
// sweep takes it.
enum { LOCK_WAIT_SECONDS = 3 };
// The lists worked through one pass at a time, each holding a few files open
// from its taking to its end (the list, its flag, its record, and its keep
// file once a line stays). The more, the fewer barriers for them all.
enum { GROUP_MAX = 1024, FILES_PER_LIST = 4 };

// The text SweepText::LockNotOpened names it too.
const char LOCK_NAME[] = "tarv-outbound.lock";
// Each list's keep file, in the state directory: "tarv-keep-<n>.$$$", no
// name of a list nor of a mailer's file.
const char KEEP_PREFIX[] = "tarv-keep-";
const char KEEP_SUFFIX[] = ".$$$";
const char MEMORY_NAME[] = "tarv-outbound.kept";
const char MEMORY_NEW_NAME[] = "tarv-outbound.kept.new";
const char MEMORY_HEAD[] = "tarv-outbound kept 1\n";
// The memory is ours to read back: never larger than this.
const int64_t MEMORY_MAX = 16 << 20;

uint64_t fnv(const std::string& bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : bytes)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return h;
}

std::string mode_text(int mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

// A list's node: its directory and the base of its name, in lower case.
std::string node_of(const Found& list) {
    std::string node = std::to_string(list.dir) + "/" + list.name.substr(0, list.name.rfind('.'));
    for (char& c : node)
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return node;
}

size_t group_size() {
    long fit = host_files_free() / 2 / FILES_PER_LIST;
    return fit < 1 ? 1 : fit < GROUP_MAX ? static_cast<size_t>(fit) : size_t{GROUP_MAX};
}

}  // namespace

// One list of a group, from its taking to what is said of it.
struct Sweep::List {
    explicit List(const Found* f) : found(f), keep(&run) {}
    const Found* found;
    ListRun run;
    std::string keep_name;
    std::string waiting;                  // its log block, while an earlier one is written
    std::vector<std::string> near_names;  // of its directory, of its node's
    PlacePtr at;
    BusyFlag flag;
    KeepFile keep;
    Stream* list = nullptr;
    TakeEnd end = TakeEnd::Refused;
    Status refused;                  // why it could not be opened as a list
    std::unique_ptr<PassList> pass;  // once begun
};

Sweep::Sweep(const SweepConfig* config, const Place* log_dir, const Place* state_dir)
    : config_(config), log_dir_(log_dir), state_dir_(state_dir) {
    snprintf(dest_dir_, sizeof dest_dir_, "%s\\", config->hold.c_str());
}

// The log, opened for a block under its configured name and case, never
// through a link: made rw-r----- when it is missing (after a rotation), an
// existing one kept as it is. Null when it cannot be opened; the block is
// then not written.
Stream* Sweep::open_log() {
    PlacePtr at(place_named(log_dir_, config_->log_name.c_str()));
    int mask = user_set_umask(027);
    Stream* log = stream_open_at(at.get(), OpenMode::text_of(Access::Append).lone());
    user_set_umask(mask);
    return log;
}

void Sweep::take(SweepFinder* finder, List* l, bool head) {
    ListRun* run = &l->run;
    RunConfig* c = &run->run_config;
    snprintf(c->flo_name, sizeof c->flo_name, "%s", l->found->path.c_str());
    snprintf(c->dest_dir, sizeof c->dest_dir, "%s", dest_dir_);
    snprintf(c->log_name, sizeof c->log_name, "%s", config_->log_name.c_str());
    c->log_enabled = 1;
    run->sink.console = false;
    run->keep_name = l->keep_name.c_str();
    // The first list of a group writes its block as it goes, in a log its
    // end closes; the others' wait for it, to follow in list order.
    Stream* log = nullptr;
    if (head)
        log = open_log();
    run->sink.owns_log = log != nullptr;
    if (log == nullptr)
        run->sink.waiting = &l->waiting;
    start_log_block(run, log);
    report(run, MSG_USING_LIST, c->flo_name);
    // The flags of the list's node and what runs left of theirs begin with
    // its base name.
    const FoundDir& dir = finder->dirs[l->found->dir];
    std::string base = l->found->name.substr(0, l->found->name.rfind('.') + 1);
    for (char& ch : base)
        ch = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    l->near_names = dir.starting(base);
    ListFrom from = {dir.place.get(), l->found->name.c_str(), LOCK_WAIT_SECONDS, &l->near_names,
                     true};
    // No other run shares the list's keep file: it is made only when a line
    // stays.
    l->keep.hold_when_needed();
    l->list = take_list_from(run, &from, &l->at, &l->flag, &l->keep, &l->end, &l->refused);
}

// The flags of a group's lists are made first, then committed at once (one
// volume commit where their directories are on one volume that honours it),
// and only then named: a flag is never named before its line is durable.
void Sweep::commit_flags(SweepFinder* finder, List** lists, size_t count) {
    std::vector<Stream*> flags;
    const Place* volume = nullptr;
    bool one_volume = true;
    FileMark first = {};
    for (size_t i = 0; i < count; ++i) {
        List* l = lists[i];
        if (l->end != TakeEnd::Pending)
            continue;
        flags.push_back(l->flag.pending());
        const Place* dir = finder->dirs[l->found->dir].place.get();
        FileMark mark;
        bool known = file_mark_at(dir, &mark) == 0;
        if (volume == nullptr) {
            volume = dir;
            first = mark;
            one_volume = known;
        } else {
            one_volume = one_volume && known && mark.volume == first.volume;
        }
    }
    Status committed;
    if (!flags.empty()) {
        bool whole = one_volume && file_volume_commit_honoured(volume);
        file_commit_start(volume, whole ? std::vector<Stream*>() : flags, whole);
        file_commit_wait(nullptr, &committed);
    }
    for (size_t i = 0; i < count; ++i) {
        List* l = lists[i];
        if (l->end == TakeEnd::Pending)
            l->list = take_list_finish(&l->run, l->list, l->at.get(), &l->flag, &l->keep, committed,
                                       &l->end);
    }
}

void Sweep::write_blocks(List** lists, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        List* l = lists[i];
        if (l->waiting.empty())
            continue;
        Stream* log = open_log();
        if (log == nullptr)
            continue;
        release_log(&l->run, log);
        stream_close(log);
    }
}

void Sweep::carry(const std::string& path) {
    auto before = kept_before_.find(path);
    if (before != kept_before_.end())
        kept_now_[path] = before->second;
}

// A list the pass could not take: busy, or not to be opened as a list (the
// log says which; what stands there is told).
void Sweep::tell_not_taken(List* l) {
    const char* path = l->found->path.c_str();
    carry(l->found->path);
    if (l->end == TakeEnd::Busy) {
        sweep_print(SweepText::Busy, {path});
        later_ = true;
        return;
    }
    stays_ = true;
    // Told by why its open failed, not by a look at what stands there now,
    // which may be another file by then.
    int error = l->refused.error();
    Place* at = l->at.get();
    FileMark mark;
    if (error == ENOENT) {
        stays_ = false;  // gone since it was found: nothing to do
    } else if (error == ELOOP) {
        sweep_print(SweepText::Link, {path});
    } else if (error == ERR_NOT_REGULAR) {
        sweep_print(SweepText::NotRegular, {path});
    } else if (error == EACCES && at != nullptr && file_mark_at(at, &mark) == 0) {
        Stream* readable = stream_open_at(at, OpenMode::binary(Access::Read).lone());
        if (readable != nullptr)
            stream_close(readable);
        sweep_print(readable != nullptr ? SweepText::NotWritable : SweepText::NotReadable,
                    {path, user_name(mark.owner).c_str(), mode_text(mark.mode).c_str()});
    } else if (error != 0) {
        sweep_print(SweepText::LeftAloneWhy, {path, l->refused.reason().c_str()});
    } else {
        sweep_print(SweepText::NotWorked, {path, config_->log.c_str()});
        tell_reasons(l);
    }
}

// The system's reasons for the failures the log shows of a list just told,
// each after the list's path: "<list>: <what failed>: <reason>".
void Sweep::tell_reasons(const List* l) {
    const std::string& reasons = l->run.sink.reasons;
    // After the list's own line, wherever the two streams meet (a journal).
    if (!reasons.empty())
        fflush(stdout);
    for (size_t at = 0; at < reasons.size();) {
        size_t end = reasons.find('\n', at);
        if (end == std::string::npos)
            end = reasons.size();
        std::string reason = reasons.substr(at, end - at);
        sweep_print(SweepText::Reason, {l->found->path.c_str(), reason.c_str()});
        at = end + 1;
    }
}

void Sweep::tell(List* l) {
    const char* path = l->found->path.c_str();
    const char* log = config_->log.c_str();
    if (l->pass == nullptr) {
        if (l->list == nullptr && !stopped_)
            tell_not_taken(l);
        else
            carry(l->found->path);  // a stop came first: left as it was
        return;
    }
    PassList* p = l->pass.get();
    if (p->update_failed || (p->stopped && !stopped_)) {
        carry(l->found->path);
        stays_ = true;
        sweep_print(SweepText::NotWorkedToEnd, {path, log});
        tell_reasons(l);
        return;
    }
    int64_t lines = l->keep.lines();
    if (lines == 0)
        return;
    stays_ = true;
    Kept now = {l->keep.digest(), lines};
    kept_now_[l->found->path] = now;
    auto before = kept_before_.find(l->found->path);
    if (before != kept_before_.end() && before->second.digest == now.digest &&
        before->second.lines == now.lines)
        return;
    if (lines == 1)
        sweep_print(SweepText::OneLineStays, {path, log});
    else
        sweep_print(SweepText::LinesStay, {path, std::to_string(lines).c_str(), log});
    tell_reasons(l);
}

void Sweep::work_group(SweepFinder* finder, const std::vector<size_t>& found) {
    // What the last group read of the directories the lines name is as old
    // as that group: a tosser may have written files since.
    resolve_reset();
    std::vector<std::unique_ptr<List>> group;
    for (size_t i : found) {
        if (stop_requested() != nullptr)
            break;
        reached_.insert(i);
        auto l = std::make_unique<List>(&finder->found[i]);
        l->keep_name = KEEP_PREFIX + std::to_string(group.size()) + KEEP_SUFFIX;
        take(finder, l.get(), group.empty());
        group.push_back(std::move(l));
    }
    std::vector<List*> lists;
    for (auto& l : group)
        lists.push_back(l.get());
    commit_flags(finder, lists.data(), lists.size());
    auto pass = std::make_unique<Pass>(dest_dir_, false);
    bool go = true;
    for (auto& l : group) {
        if (l->list == nullptr || !go)
            continue;
        l->pass = std::make_unique<PassList>(&l->run, l->list, l->at.get(), &l->flag, &l->keep);
        if (pass->begin(l->pass.get()))
            go = pass->read(l->pass.get());
    }
    if (go)
        pass->commit_all();
    // A stop that came while the batches were committed stopped the pass as
    // surely as one that came while it read.
    stopped_ = stopped_ || !go || stop_requested() != nullptr;
    for (auto& l : group) {
        if (l->pass != nullptr) {
            pass->finish(l->pass.get());
            report_count(&l->run, MSG_FILES_PROCESSED, l->run.files_processed);
        } else if (l->list != nullptr) {
            // Taken, but never begun: let go of as it was.
            l->keep.let_go();
            release_list(&l->run, l->list, &l->flag);
            l->list = nullptr;
            l->waiting.clear();
            l->run.sink.waiting = nullptr;
        }
        if (log_open(&l->run))
            close_log(&l->run);
    }
    pass->end();
    write_blocks(lists.data(), lists.size());
    for (List* l : lists)
        tell(l);
    fflush(stdout);
}

// The keep files a killed sweep left: this sweep holds the lock, so none is
// another's; and their lines are still in their lists.
void Sweep::remove_keep_files() {
    std::vector<std::string> names;
    if (file_list_at(state_dir_, &names) != 0)
        return;
    for (const std::string& name : names) {
        if (name.compare(0, strlen(KEEP_PREFIX), KEEP_PREFIX) != 0 ||
            name.size() <= strlen(KEEP_PREFIX) + strlen(KEEP_SUFFIX) ||
            name.compare(name.size() - strlen(KEEP_SUFFIX), std::string::npos, KEEP_SUFFIX) != 0)
            continue;
        PlacePtr at(place_named(state_dir_, name.c_str()));
        if (file_type_at(at.get(), nullptr) == FileKind::Regular)
            file_remove_at(at.get());
    }
}

SweepStatus Sweep::run(SweepFinder* finder) {
    read_memory();
    remove_keep_files();
    std::vector<size_t> lists;
    for (size_t i = 0; i < finder->found.size(); ++i) {
        const Found& f = finder->found[i];
        if (f.kind == Found::Kind::Flag)
            clear_dead_flag(finder->dirs[f.dir].place.get(), f.name.c_str());
        else if (f.kind == Found::Kind::List)
            lists.push_back(i);
    }
    // Groups of lists of as many nodes: two lists of one node, whose
    // records share a name, never go through one pass.
    size_t cap = group_size();
    while (!lists.empty() && !stopped_) {
        std::vector<size_t> group, later;
        std::set<std::string> nodes;
        for (size_t i : lists) {
            if (group.size() < cap && nodes.insert(node_of(finder->found[i])).second)
                group.push_back(i);
            else
                later.push_back(i);
        }
        work_group(finder, group);
        lists.swap(later);
        stopped_ = stopped_ || stop_requested() != nullptr;
    }
    // The lists no group reached keep what was remembered of them.
    for (size_t i = 0; i < finder->found.size(); ++i) {
        if (finder->found[i].kind == Found::Kind::List && reached_.count(i) == 0)
            carry(finder->found[i].path);
    }
    write_memory();
    if (stopped_)
        sweep_print(SweepText::Stopped);
    return stays_               ? SweepStatus::Stays
           : later_ || stopped_ ? SweepStatus::Later
                                : SweepStatus::Clean;
}

// The memory of the lines that stayed: read back only from a file of the
// sweep's own (a regular file of one name, owned by this user and writable
// by nobody else) that is whole (its checksum); anything else is forgotten,
// and every line that stays is told again.
void Sweep::read_memory() {
    PlacePtr at(place_named(state_dir_, MEMORY_NAME));
    Stream* s = stream_open_at(at.get(), OpenMode::binary(Access::Read).lone());
    if (s == nullptr)
        return;
    FileMark mark;
    std::string text;
    bool ours = stream_opened_mark(s, &mark) == 0 && mark.owned && (mark.mode & 022) == 0 &&
                mark.size <= MEMORY_MAX;
    if (ours) {
        text.resize(static_cast<size_t>(mark.size));
        long n = text.empty() ? 0 : stream_read(s, &text[0], text.size());
        ours = n == static_cast<long>(text.size());
    }
    stream_close(s);
    size_t end = text.rfind("end ");
    if (!ours || text.compare(0, strlen(MEMORY_HEAD), MEMORY_HEAD) != 0 ||
        end == std::string::npos || text.size() != end + 4 + 16 + 1 || text.back() != '\n')
        return;
    char sum[17];
    snprintf(sum, sizeof sum, "%016" PRIx64, fnv(text.substr(0, end)));
    if (text.compare(end + 4, 16, sum) != 0)
        return;
    size_t at_line = strlen(MEMORY_HEAD);
    while (at_line < end) {
        size_t eol = text.find('\n', at_line);
        std::string line = text.substr(at_line, eol - at_line);
        at_line = eol + 1;
        unsigned long long digest;
        long long lines;
        int used = 0;
        if (sscanf(line.c_str(), "%16llx %lld %n", &digest, &lines, &used) != 2 || used == 0)
            return;
        kept_before_[line.substr(static_cast<size_t>(used))] = Kept{digest, lines};
    }
}

void Sweep::write_memory() {
    std::string text = MEMORY_HEAD;
    for (const auto& kept : kept_now_) {
        char head[48];
        snprintf(head, sizeof head, "%016" PRIx64 " %" PRId64 " ", kept.second.digest,
                 kept.second.lines);
        text += head + kept.first + "\n";
    }
    char sum[24];
    snprintf(sum, sizeof sum, "end %016" PRIx64 "\n", fnv(text));
    text += sum;
    PlacePtr fresh(place_named(state_dir_, MEMORY_NEW_NAME));
    PlacePtr at(place_named(state_dir_, MEMORY_NAME));
    file_remove_at(fresh.get());
    Stream* s = stream_open_at(fresh.get(), OpenMode::binary(Access::OwnNew));
    if (s == nullptr)
        return;
    bool ok = stream_write(s, text.data(), text.size()) == 0;
    ok = stream_close(s) == 0 && ok;
    // A memory lost costs the lines told once more, nothing else.
    if (!ok || !file_rename_at(fresh.get(), at.get()).ok())
        file_remove_at(fresh.get());
}

namespace {

struct StreamCloser {
    void operator()(Stream* s) const {
        stream_close(s);
    }
};
using StreamPtr = std::unique_ptr<Stream, StreamCloser>;

// One sweep at a time: two would contend for every list. Null (said) when
// another holds the lock, or it cannot be had.
StreamPtr take_lock(const SweepConfig& c, const Place* state, SweepStatus* status) {
    PlacePtr at(place_named(state, LOCK_NAME));
    StreamPtr lock(stream_open_at(at.get(), OpenMode::binary(Access::OwnAppending)));
    if (lock == nullptr) {
        *status = sweep_say(SweepStatus::Failed, SweepText::LockNotOpened, {c.state.c_str()});
    } else if (stream_lock(lock.get(), 0) != 0) {
        *status = sweep_say(SweepStatus::Later, SweepText::AnotherSweep, {c.state.c_str()});
        lock.reset();
    }
    return lock;
}

// The log, made at once when missing, so that it is there for the first
// list's block: false (said) when it cannot be.
bool make_log(const SweepConfig& c, const Place* log_dir) {
    PlacePtr at(place_named(log_dir, c.log_name.c_str()));
    int mask = user_set_umask(027);
    StreamPtr log(stream_open_at(at.get(), OpenMode::text_of(Access::Append).lone()));
    user_set_umask(mask);
    if (log == nullptr)
        sweep_say(SweepStatus::Failed, SweepText::LogNotOpened, {c.log.c_str()});
    return log != nullptr;
}

// Says what the finder left alone (and, in a dry run, names what it would
// work): whether it left anything alone.
bool tell_found(const SweepFinder& finder, bool dry_run) {
    bool left = false;
    for (const Found& f : finder.found) {
        if (f.kind == Found::Kind::LeftAlone) {
            sweep_say(SweepStatus::Stays, f.why, {f.path.c_str(), f.detail.c_str()});
            left = true;
        } else if (dry_run && f.kind == Found::Kind::List) {
            sweep_print(SweepText::WouldWork, {f.path.c_str()});
        }
    }
    fflush(stdout);
    return left;
}

}  // namespace

SweepStatus sweep_outbound(const SweepConfig& c, bool dry_run) {
    PlacePtr state(place_open_host_dir(c.state.c_str()));
    PlacePtr log_dir(place_open_host_dir(c.log_dir.c_str()));
    if (state == nullptr || log_dir == nullptr) {
        const std::string& dir = state == nullptr ? c.state : c.log_dir;
        return sweep_say(SweepStatus::Failed, SweepText::NotEntered, {dir.c_str()});
    }
    SweepStatus status = SweepStatus::Clean;
    StreamPtr lock;
    if (!dry_run) {
        lock = take_lock(c, state.get(), &status);
        if (lock == nullptr)
            return status;
        if (!make_log(c, log_dir.get()))
            return SweepStatus::Failed;
    }
    SweepFinder finder(&c);
    std::string error;
    if (!finder.find(&error))
        return sweep_say(SweepStatus::Failed, error);
    bool left = tell_found(finder, dry_run);
    if (dry_run)
        return left ? SweepStatus::Stays : SweepStatus::Clean;
    // A stop lets the entries in progress finish, then ends the sweep.
    stop_signals_watch();
    Sweep sweep(&c, log_dir.get(), state.get());
    status = sweep.run(&finder);
    return left && status != SweepStatus::Failed ? SweepStatus::Stays : status;
}

SweepStatus sweep_say(SweepStatus status, SweepText text, std::initializer_list<const char*> args) {
    sweep_print(text, args);
    return status;
}

SweepStatus sweep_say(SweepStatus status, const std::string& made) {
    sweep_print_error(made);
    return status;
}
