#include "flow/list_take.h"

#include <string.h>

#include "flow/busy_flag.h"
#include "flow/naming.h"
#include "flow/record.h"
#include "log/log.h"
#include "platform/platform.h"
#include "tarv.h"

namespace {

// How long a run waits for another to let go of the list, and how often it
// takes the list again when the one it locked was replaced meanwhile.
enum { LOCK_WAIT_SECONDS = 20, HOLD_TRIES = 5 };

// Opens the list for update and locks it, so that no other run works on it,
// and holds its directory, which must be the one the list was opened in: by
// the list's path, or within the directory a sweep holds (from). Null after
// the abort has been reported.
Stream* hold_list(ListRun* run, const ListFrom* from, PlacePtr* at, TakeEnd* end, Status* why) {
    for (int tries = 0;; ++tries) {
        if (from != nullptr)
            at->reset(place_named(from->dir, from->name));
        Stream* list = from != nullptr
                           ? stream_open_at(at->get(), OpenMode::binary(Access::Update).lone(), why)
                           : stream_open(run->run_config.flo_name,
                                         OpenMode::binary(Access::Update).lone().own_dir(), why);
        if (list == nullptr) {
            abort_pass(run, MSG_LIST_NOT_OPENED, run->run_config.flo_name, *why);
            return nullptr;
        }
        int locked = stream_lock(list, from != nullptr ? from->lock_wait : LOCK_WAIT_SECONDS);
        if (locked != 0) {
            *why = stream_status(list);
            stream_close(list);
            // A host that cannot lock the list cannot keep another run off.
            if (locked == 1) {
                *end = TakeEnd::Busy;
                abort_pass(run, MSG_LIST_IN_USE, run->run_config.flo_name);
            } else {
                abort_pass(run, MSG_LIST_NOT_OPENED, run->run_config.flo_name, *why);
            }
            return nullptr;
        }
        // The run that held the lock may have replaced the list meanwhile;
        // and a directory swapped since the open holds another list, or none.
        if (from == nullptr)
            at->reset(place_open(run->run_config.flo_name, nullptr));
        if (*at != nullptr && stream_same_file_at(list, at->get()))
            return list;
        at->reset();
        stream_close(list);
        // A list that is replaced again and again, or cannot be looked at,
        // is in another program's hands.
        if (tries + 1 == HOLD_TRIES) {
            *end = TakeEnd::Busy;
            abort_pass(run, MSG_LIST_IN_USE, run->run_config.flo_name);
            return nullptr;
        }
    }
}

// A list under a name of Tarv's own beside it would be taken for one of them.
bool named_like_own_file(const char* host) {
    const char* dot = strrchr(name_part(host), '.');
    if (dot == nullptr)
        return false;
    char ext[5] = {};
    for (int i = 0; i < 4 && dot[i] != '\0'; ++i)
        ext[i] = ascii_lower(dot[i]);
    return (dot[4] == '\0' &&
            (strcmp(ext, ".bsy") == 0 || strcmp(ext, ".csy") == 0 || strcmp(ext, ".tv$") == 0)) ||
           named_like_record(name_part(host));
}

enum class Flag { Taken, Again, Refused, Pending };

// The flag that could not be had, reported: the node busy, or no flag to be
// made.
Flag refuse_flag(ListRun* run, FlagTaken taken, bool call, TakeEnd* end, const Status& why) {
    char shown[HOST_PATH_SIZE];
    flag_name(run->run_config.flo_name, call ? "csy" : "bsy", shown, sizeof shown);
    if (taken == FlagTaken::Busy) {
        *end = TakeEnd::Busy;
        abort_pass(run, MSG_OUTBOUND_BUSY, shown);
    } else {
        abort_pass(run, MSG_FLAG_NOT_CREATED, shown, why);
    }
    return Flag::Refused;
}

// The busy flag, taken while the list is held; its absence is reported.
// Again when the list was replaced meanwhile and must be held again; Pending
// when from asks for the flag to be committed and named later.
Flag take_flag(ListRun* run, const ListFrom* from, Stream* list, Place* at, BusyFlag* busy,
               TakeEnd* end) {
    const char* flag = "";
    bool later = from != nullptr && from->later;
    FlagTaken taken =
        busy->take(run, at, list, &flag, from != nullptr ? from->names : nullptr, later);
    if (taken == FlagTaken::Pending)
        return Flag::Pending;
    if (taken == FlagTaken::Taken) {
        // The list may have been replaced while the flag was looked at.
        if (stream_same_file_at(list, at))
            return Flag::Taken;
        busy->release();
        return Flag::Again;
    }
    bool call = strstr(flag, ".csy") != nullptr || strstr(flag, ".CSY") != nullptr;
    return refuse_flag(run, taken, call, end, busy->failure());
}

// The list held and its flag taken: the keep file, and the list is the run's.
Stream* hold_keep_file(ListRun* run, Stream* list, BusyFlag* busy, KeepFile* keep, TakeEnd* end) {
    if (!keep->hold(list)) {
        busy->release();
        stream_close(list);
        abort_pass(run, MSG_KEEP_FILE_IN_USE, run->keep_name);
        return nullptr;
    }
    *end = TakeEnd::Taken;
    return list;
}

}  // namespace

void abort_pass(ListRun* run, Message msg, const char* arg, const Status& why) {
    report(run, msg, arg, why);
    if (log_open(run))
        close_log(run);
}

Stream* take_list(ListRun* run, PlacePtr* at, BusyFlag* busy, KeepFile* keep) {
    TakeEnd end;
    return take_list_from(run, nullptr, at, busy, keep, &end);
}

Stream* take_list_from(ListRun* run, const ListFrom* from, PlacePtr* at, BusyFlag* busy,
                       KeepFile* keep, TakeEnd* end, Status* refused) {
    *end = TakeEnd::Refused;
    Status why;
    for (int tries = 0;; ++tries) {
        Stream* list = hold_list(run, from, at, end, &why);
        if (list == nullptr) {
            if (refused != nullptr)
                *refused = why;
            return nullptr;
        }
        if (named_like_own_file(place_host(at->get()))) {
            at->reset();
            stream_close(list);
            why = Status::of(ERR_OWN_NAME);
            if (refused != nullptr)
                *refused = why;
            abort_pass(run, MSG_LIST_NOT_OPENED, run->run_config.flo_name, why);
            return nullptr;
        }
        Flag flag = take_flag(run, from, list, at->get(), busy, end);
        if (flag == Flag::Again && tries + 1 == HOLD_TRIES) {
            stream_close(list);
            *end = TakeEnd::Busy;
            abort_pass(run, MSG_LIST_IN_USE, run->run_config.flo_name);
            return nullptr;
        }
        if (flag == Flag::Again) {
            stream_close(list);
            continue;
        }
        if (flag == Flag::Refused) {
            stream_close(list);
            return nullptr;
        }
        if (flag == Flag::Pending) {
            *end = TakeEnd::Pending;
            return list;
        }
        return hold_keep_file(run, list, busy, keep, end);
    }
}

Stream* take_list_finish(ListRun* run, Stream* list, Place* at, BusyFlag* busy, KeepFile* keep,
                         const Status& committed, TakeEnd* end) {
    *end = TakeEnd::Refused;
    FlagTaken taken = committed.ok() ? busy->publish() : FlagTaken::NotCreated;
    if (!committed.ok())
        busy->release();
    if (taken == FlagTaken::Taken && !stream_same_file_at(list, at)) {
        // Replaced while the flag was made: another program's hands are on it.
        busy->release();
        stream_close(list);
        *end = TakeEnd::Busy;
        abort_pass(run, MSG_LIST_IN_USE, run->run_config.flo_name);
        return nullptr;
    }
    if (taken != FlagTaken::Taken) {
        stream_close(list);
        refuse_flag(run, taken, false, end, committed.ok() ? busy->failure() : committed);
        return nullptr;
    }
    return hold_keep_file(run, list, busy, keep, end);
}

void release_list(ListRun*, Stream* list, BusyFlag* flag) {
    // The list is let go of first: on Windows a deleted list that is still
    // open keeps a tosser from making a new one once the flag is gone. A run
    // that gets the list's lock in between finds the flag and touches nothing.
    // Only marks were written to the list, in place. Every mark that guards
    // a destroyed source is committed already; one that a failed close loses
    // belongs to a plain copy, which the next run finds made.
    if (list != nullptr)
        stream_close(list);
    flag->release();
}
