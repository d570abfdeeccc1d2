// The outbound's busy flags: whoever works on a node's lists first creates
// "<list>.bsy" beside them, exclusively, with its process id in it, keeps it
// fresh while it works and removes it when done. A mailer in a call also
// holds "<list>.csy". A flag of a live holder means: leave the node alone.
//
// Tarv's own flag holds one line, "<pid> tarv <host>": mailers read the
// process id at its start, and a later run on this host knows from the rest
// that a flag whose process is gone was left by a Tarv run that died.
#include "flow/busy_flag.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "flow/naming.h"
#include "log/log.h"
#include "platform/platform.h"
#include "tarv.h"

namespace {

// A live holder touches its flag every minute; one untouched for longer than
// STALE_SECONDS, whose process is gone, was left by a run that died. One
// untouched for longer than the age limit is stale whatever its process id
// says (binkd's kill-old-bsy): a holder that never lets go must not keep the
// node for ever.
enum { TOUCH_SECONDS = 30, STALE_SECONDS = 600 };
const int64_t MAX_AGE_SECONDS = 12 * 3600;
// The age limit may be set, but never so short that a live holder's flag,
// touched every 30 seconds by Tarv (binkd touches its own too), could pass
// for stale.
const int64_t MIN_MAX_AGE_SECONDS = 2 * TOUCH_SECONDS;
const char MAX_AGE_SETTING[] = "TARV_FLAG_MAX_AGE";
// A process that started later than this after a flag was last written did
// not write it. The slack covers the clocks' steps: FAT dates a file to two
// seconds, and a process's start on Linux is told to the second.
const int64_t START_SLACK_NS = 3 * 1000000000LL;
// What a run names the flag it is making on a host that makes no file
// without a name: "<flag>.<pid>.new". It holds no node, whatever it holds.
const char MAKING_SUFFIX[] = ".new";

int64_t max_age() {
    int64_t seconds = MAX_AGE_SECONDS;
    const char* set = getenv(MAX_AGE_SETTING);
    if (set == nullptr || *set == '\0')
        return seconds;
    int64_t value = 0;
    const char* p = set;
    for (; *p >= '0' && *p <= '9' && value < 100000000; ++p)
        value = value * 10 + (*p - '0');
    if (*p == '\0' && value >= MIN_MAX_AGE_SECONDS)
        seconds = value;
    return seconds;
}

// The process a regular flag names, and whether it is a Tarv run's of this
// host. Read never through a link; a flag that cannot be read names none.
long holder_of(Place* at, bool* own_kind) {
    *own_kind = false;
    Stream* flag = stream_open_at(at, OpenMode::binary(Access::Read).lone());
    if (flag == nullptr)
        return 0;
    char text[128];
    long n = stream_read(flag, text, sizeof text - 1);
    stream_close(flag);
    text[n > 0 ? n : 0] = '\0';
    long pid = 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    const char* digits = p;
    for (; *p >= '0' && *p <= '9' && pid < 100000000; ++p)
        pid = pid * 10 + (*p - '0');
    std::string own = std::string(" tarv ") + host_name() + "\n";
    *own_kind = p != digits && *host_name() != '\0' && own == p;
    return pid;
}

// How far from now the last change of the file at a place lies, either way:
// a flag dated ahead (a clock set back since, another host's clock ahead)
// must grow old as any other, and one a few seconds ahead is as fresh as
// one just made.
int flag_age_at(Place* at, int64_t* age) {
    if (file_age_at(at, age) != 0)
        return -1;
    if (*age < 0)
        *age = -*age;
    return 0;
}

// Whether the process pid holds a flag last changed at mtime (nanoseconds
// since 1970), age seconds from now: a live process, unless it started after
// the flag was last written, when it only got the id of the flag's maker
// after that one was gone. A holder writes its flag after its own start and
// touches it only later, so a flag last changed before the start is not its.
// Only a flag older than STALE_SECONDS is judged so: a share whose clock
// lags this host's, or a clock set back on Windows, which dates a process
// by the clock at its start, can date a live holder's fresh touch before
// that start. Where the start cannot be told, a live process holds.
bool holds(long pid, int64_t mtime, int64_t age) {
    if (!process_alive(pid))
        return false;
    int64_t started;
    if (age <= STALE_SECONDS || !process_start_time(pid, &started))
        return true;
    return started <= mtime + START_SLACK_NS;
}

// What stands under a flag's name, and what became of it.
enum class Flag {
    ABSENT,    // nothing, or it was stale and has been cleared
    HELD,      // a live holder's, or one too fresh to tell
    NOT_FILE,  // not a regular file, and it holds the node
};

// The rule for a regular flag of the given age and last change (see judge).
bool regular_flag_stale(Place* at, int64_t age, int64_t mtime) {
    bool own_kind;
    long pid = holder_of(at, &own_kind);
    bool alive = holds(pid, mtime, age);
    return age > max_age() || (own_kind ? !alive : !alive && age > STALE_SECONDS);
}

// How a flag stood when it was judged, to tell it again after a move.
struct Seen {
    FileKind type;
    int64_t mtime;
    FileMark mark;  // a regular flag's identity
};

bool still_as_seen(Place* at, const Seen& seen) {
    Seen now;
    if (file_type_at(at, &now.mtime) != seen.type || now.mtime != seen.mtime)
        return false;
    return seen.type != FileKind::Regular ||
           (file_mark_at(at, &now.mark) == 0 && same_file(now.mark, seen.mark));
}

// The place of name in the directory held for the list.
PlacePtr in_list_dir(const Place* list, const std::string& name) {
    return PlacePtr(place_named(list, name.c_str()));
}

// Moves a stale flag out of the way: renamed to a name of this run's own, it
// is removed only while it is still the flag that was found stale; one that
// another program made in the meantime is put back. A name that a removal
// fails to clear, or that a kill leaves, a later run sweeps away (see
// sweep_asides). A directory is never moved: it is removed in place, and
// only when empty, which can never remove another program's flag file.
void clear_stale(Place* at, const std::string& name, const Seen& seen) {
    if (seen.type == FileKind::Dir) {
        file_remove_dir_at(at);
        return;
    }
    PlacePtr aside = in_list_dir(at, name + "." + std::to_string(process_id()));
    if (!file_rename_at(at, aside.get()).ok())
        return;
    // Putting a live flag back never replaces a newer one; a flag that lost
    // that race is superseded and goes.
    if (still_as_seen(aside.get(), seen) || file_publish_at(aside.get(), at) != Publish::Done)
        file_remove_at(aside.get());
}

// Judges the flag at path, and clears it when it is stale. A regular flag
// is stale once older than the age limit; a Tarv run's of this host as soon
// as its process is gone; any other once its process is gone and it is 10
// minutes old. A process that started after the flag was last written counts
// as gone once the flag is 10 minutes old (see holds). Anything else under
// the name holds no process id to go by: it is judged by its age alone, and
// holds the node as NOT_FILE until it has been cleared. Every age counts
// either way from now (see flag_age_at).
Flag judge(const Place* list, const std::string& name) {
    PlacePtr at = in_list_dir(list, name);
    Seen seen;
    seen.type = file_type_at(at.get(), &seen.mtime);
    int64_t age;
    if (seen.type == FileKind::Missing || seen.type == FileKind::Unknown ||
        flag_age_at(at.get(), &age) != 0)
        return Flag::ABSENT;  // the exclusive create then tells
    bool stale;
    if (seen.type == FileKind::Regular) {
        if (file_mark_at(at.get(), &seen.mark) != 0)
            return Flag::ABSENT;
        stale = regular_flag_stale(at.get(), age, seen.mtime);
    } else {
        stale = age > STALE_SECONDS;
    }
    if (stale)
        clear_stale(at.get(), name, seen);
    FileKind now = file_type_at(at.get(), nullptr);
    if (now == FileKind::Missing || now == FileKind::Unknown)
        return Flag::ABSENT;
    if (now != FileKind::Regular)
        return Flag::NOT_FILE;
    // A stale flag that stays, or one made since: the create tells.
    return stale ? Flag::ABSENT : Flag::HELD;
}

// Mailers and tossers on hosts where case matters (binkd, crashmail) spell
// their flags in lower case whatever the list's case: the run takes and looks
// for the flag under that spelling, so that its exclusive create and theirs
// contend for one name. Where case does not matter it is the same file.
void lower_name_part(char* path) {
    for (char* p = path + (name_part(path) - path); *p != '\0'; ++p)
        *p = ascii_lower(*p);
}

}  // namespace

void flag_name(const char* list, const char* ext, char* name, size_t size) {
    const char* base = name_part(list);
    const char* dot = strrchr(base, '.');
    size_t stem = dot != nullptr ? static_cast<size_t>(dot - list) : strlen(list);
    // The name takes the case of the list's own extension, as the list is
    // shown in reports.
    bool lower = false;
    for (const char* p = dot != nullptr ? dot : base; *p != '\0'; ++p)
        lower = lower || (*p >= 'a' && *p <= 'z');
    char cased[4];
    for (int i = 0; i < 3; ++i) {
        char c = ext[i];
        cased[i] = lower || c < 'a' || c > 'z' ? c : static_cast<char>(c - 'a' + 'A');
    }
    cased[3] = '\0';
    snprintf(name, size, "%.*s.%s", static_cast<int>(stem), list, cased);
}

namespace {

// The flags of either spelling, binkd's lower case or the list's own: the
// first that holds the node, in *path; stale ones are cleared on the way.
// Each is looked at on the disk itself, as another program may have made it
// a moment ago.
Flag judge_either(const Place* list, const char* ext, char* path, size_t size) {
    char own[HOST_PATH_SIZE];
    flag_name(place_host(list), ext, own, sizeof own);
    snprintf(path, size, "%s", own);
    lower_name_part(path);
    Flag lower = judge(list, name_part(path));
    if (lower != Flag::ABSENT || strcmp(own, path) == 0)
        return lower;
    Flag other = judge(list, name_part(own));
    if (other != Flag::ABSENT)
        snprintf(path, size, "%s", own);
    return other;
}

// The flag that is not a file, named as the list is shown.
void report_not_file(ListRun* run, const char* ext) {
    char shown[HOST_PATH_SIZE];
    flag_name(run->run_config.flo_name, ext, shown, sizeof shown);
    report(run, MSG_FLAG_NOT_FILE, shown);
}

// The names of either flag of the list that runs give their files: a flag
// moved aside, "<flag>.<pid>", which may still be a live flag (see
// clear_stale), or a flag being made, "<flag>.<pid>.new", which never is.
enum class Aside { NONE, MOVED, MAKING };

// What name is, in either case, with its process id in *pid.
Aside aside_of(const char* name, const char* lower_bsy, const char* lower_csy, long* pid) {
    size_t stem = strlen(lower_bsy);
    char folded[HOST_PATH_SIZE];
    snprintf(folded, sizeof folded, "%s", name);
    lower_name_part(folded);
    if (strlen(folded) <= stem + 1 || folded[stem] != '.' ||
        (strncmp(folded, lower_bsy, stem) != 0 && strncmp(folded, lower_csy, stem) != 0))
        return Aside::NONE;
    *pid = 0;
    const char* p = folded + stem + 1;
    for (; *p >= '0' && *p <= '9' && *pid < 100000000; ++p)
        *pid = *pid * 10 + (*p - '0');
    if (*pid == 0 || p == folded + stem + 1)
        return Aside::NONE;
    if (*p == '\0')
        return Aside::MOVED;
    return strcmp(p, MAKING_SUFFIX) == 0 ? Aside::MAKING : Aside::NONE;
}

// Removes what stands at a place, a directory only while empty.
void remove_any(Place* at, FileKind type) {
    if (type == FileKind::Dir)
        file_remove_dir_at(at);
    else
        file_remove_at(at);
}

// Clears the names that runs which died while making their flag, or while
// moving a stale flag out of the way, left beside the list. A flag that was
// being made is removed once its maker is gone: it never held the node, and
// may be empty or half written. One moved aside is removed once its mover is
// gone, unless it is a flag that still holds the node (a live flag moved
// aside a moment before the kill), which is put back where no flag stands.
void sweep_asides(Place* list, const std::vector<std::string>* listed) {
    char bsy[HOST_PATH_SIZE], csy[HOST_PATH_SIZE];
    flag_name(place_host(list), "bsy", bsy, sizeof bsy);
    flag_name(place_host(list), "csy", csy, sizeof csy);
    lower_name_part(bsy);
    lower_name_part(csy);
    std::vector<std::string> names;
    if (listed == nullptr && file_list_at(list, &names) != 0)
        return;
    for (const std::string& name : listed != nullptr ? *listed : names) {
        long pid = 0;
        Aside kind = aside_of(name.c_str(), name_part(bsy), name_part(csy), &pid);
        if (kind == Aside::NONE)
            continue;
        PlacePtr aside = in_list_dir(list, name);
        int64_t mtime = 0;
        FileKind type = file_type_at(aside.get(), &mtime);
        if (type == FileKind::Missing || type == FileKind::Unknown)
            continue;
        int64_t age;
        bool aged = flag_age_at(aside.get(), &age) == 0;
        if (kind == Aside::MAKING) {
            if (!(aged ? holds(pid, mtime, age) : process_alive(pid)))
                remove_any(aside.get(), type);
            continue;
        }
        if (process_alive(pid))
            continue;
        if (type == FileKind::Dir) {
            file_remove_dir_at(aside.get());
            continue;
        }
        bool live =
            type == FileKind::Regular && aged && !regular_flag_stale(aside.get(), age, mtime);
        // Which flag it was is in its name, in the case it was spelt.
        PlacePtr flag = in_list_dir(list, name.substr(0, name.rfind('.')));
        if (!live || file_publish_at(aside.get(), flag.get()) != Publish::Done)
            file_remove_at(aside.get());
    }
}

}  // namespace

void clear_dead_flag(const Place* dir, const char* name) {
    PlacePtr at = in_list_dir(dir, name);
    Seen seen;
    seen.type = file_type_at(at.get(), &seen.mtime);
    int64_t age;
    if (seen.type != FileKind::Regular || file_mark_at(at.get(), &seen.mark) != 0 ||
        flag_age_at(at.get(), &age) != 0)
        return;
    bool own_kind;
    long pid = holder_of(at.get(), &own_kind);
    if (own_kind && !holds(pid, seen.mtime, age))
        clear_stale(at.get(), name, seen);
}

FlagTaken BusyFlag::take(ListRun* run, Place* list, Stream* like, const char** flag,
                         const std::vector<std::string>* names, bool later) {
    sweep_asides(list, names);
    *flag = call_path_;
    Flag call = judge_either(list, "csy", call_path_, sizeof call_path_);
    if (call == Flag::NOT_FILE)
        report_not_file(run, "csy");
    if (call != Flag::ABSENT)
        return FlagTaken::Busy;
    *flag = path_;
    Flag busy = judge_either(list, "bsy", path_, sizeof path_);
    at_.reset(place_named(list, name_part(path_)));
    if (busy == Flag::NOT_FILE) {
        // Nobody holds it, yet no flag can be made in its place.
        report_not_file(run, "bsy");
        failure_ = Status::of(ERR_NOT_REGULAR);
        return FlagTaken::NotCreated;
    }
    if (busy == Flag::HELD)
        return FlagTaken::Busy;
    // Two tries: a flag that comes back at once has a live maker, and the
    // node counts as busy, which is reported.
    for (int tries = 0; tries < 2; ++tries) {
        if (make_flag(list, like))
            break;
        if (file_type_at(at_.get(), nullptr) == FileKind::Missing)
            return FlagTaken::NotCreated;  // nothing stands there, yet none can be made
        Flag found = judge(list, name_part(path_));
        if (found == Flag::HELD)
            return FlagTaken::Busy;
        if (found == Flag::NOT_FILE) {
            report_not_file(run, "bsy");
            failure_ = Status::of(ERR_NOT_REGULAR);
            return FlagTaken::NotCreated;
        }
    }
    if (making_ == nullptr)
        return FlagTaken::Busy;
    if (later)
        return FlagTaken::Pending;
    if (stream_sync(making_) != 0) {
        failure_ = stream_status(making_);
        discard();
        return FlagTaken::NotCreated;
    }
    return publish();
}

// The flag, made exclusively, and named only once its line is written and
// committed, so that no kill leaves a flag that says nobody's name, nor one
// that holds the node for the next run: made without a name where the host
// can, else under its making name "<flag>.<pid>.new" (which holds no node,
// and which a later run sweeps away once this process is gone) and renamed
// to the flag's, never over another. Not under the aside name "<flag>.<pid>"
// of a flag moved aside: a kill there would leave a file that a later run
// may not tell from a live flag moved aside, and puts back. Here it is only
// made and its line written: publish names it once committed. False when
// another flag stands there or none can be made.
bool BusyFlag::make_flag(Place* list, Stream* like) {
    bool cannot = false;
    Stream* fresh =
        like != nullptr ? stream_create_unnamed_at(list, like, &cannot, &failure_) : nullptr;
    if (fresh == nullptr && (like == nullptr || cannot)) {
        std::string name =
            std::string(name_part(path_)) + "." + std::to_string(process_id()) + MAKING_SUFFIX;
        making_at_.reset(place_named(list, name.c_str()));
        fresh = stream_open_at(making_at_.get(), OpenMode::binary(Access::OwnNew), &failure_);
        if (fresh == nullptr) {
            making_at_.reset();
            return false;
        }
    }
    if (fresh == nullptr)
        return false;
    making_ = fresh;
    if (stream_printf(fresh, "%ld tarv %s\n", process_id(), host_name()) != 0 ||
        stream_flush(fresh) != 0) {
        failure_ = stream_status(fresh);
        discard();
        return false;
    }
    // A sweep holds many flags at once: none holds a buffer it is done with.
    stream_drop_buffer(fresh);
    return true;
}

Stream* BusyFlag::pending() const {
    return making_;
}

// A flag whose line a power cut brings back must still say whose it is, or
// it would hold the node for the full ten minutes of a stranger's: the flag
// gets its name only once its line is committed (by take, or by the caller
// of a take that was to be finished later).
FlagTaken BusyFlag::publish() {
    Stream* fresh = making_;
    making_ = nullptr;
    Publish named = making_at_ != nullptr ? file_publish_at(making_at_.get(), at_.get(), &failure_)
                                          : stream_publish_at(fresh, at_.get(), &failure_);
    if (named != Publish::Done) {
        if (making_at_ != nullptr)
            file_remove_at(making_at_.get());
        making_at_.reset();
        stream_close(fresh);
        // Another program's flag came first: the node is in its hands.
        return named == Publish::Exists ? FlagTaken::Busy : FlagTaken::NotCreated;
    }
    making_at_.reset();
    flag_ = fresh;
    stream_keep_touching(flag_, TOUCH_SECONDS);
    return FlagTaken::Taken;
}

void BusyFlag::discard() {
    if (making_ == nullptr)
        return;
    stream_close(making_);
    making_ = nullptr;
    if (making_at_ != nullptr)
        file_remove_at(making_at_.get());
    making_at_.reset();
}

void BusyFlag::release() {
    discard();
    if (flag_ == nullptr)
        return;
    stream_stop_touching(flag_);
    // Removed while still open, so that nobody can take the name between the
    // two and lose the flag to this removal; and only while the name is still
    // this run's flag (a mailer may have judged it stale and made its own).
    // A flag that cannot be removed names this process and is no longer
    // touched: once the process is gone, the next Tarv run on this host takes
    // it for stale at once, and every other program once it is older than
    // STALE_SECONDS. Until then the node waits; nothing is lost but time.
    if (stream_same_file_at(flag_, at_.get()))
        file_remove_at(at_.get());
    stream_close(flag_);
    flag_ = nullptr;
}
