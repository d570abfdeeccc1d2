// What a run takes before it touches anything: the list, locked; the node's
// busy flag; and the keep file.
#ifndef TARV_FLOW_LIST_TAKE_H_
#define TARV_FLOW_LIST_TAKE_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "flow/busy_flag.h"
#include "flow/keep_file.h"
#include "log/messages.h"
#include "tarv.h"

struct Stream;

// Reports what stops the pass before it began (a failure with its cause),
// and closes the run's log.
void abort_pass(ListRun* run, Message msg, const char* arg, const Status& why = Status());
// The list open for update, its place (its directory held) in *at, its busy
// flag taken and the keep file held; null after the abort has been
// reported. Whatever the run does beside the list it does in that very
// directory, whatever the list's path names meanwhile.
Stream* take_list(ListRun* run, PlacePtr* at, BusyFlag* flag, KeepFile* keep);
// The same for a list a sweep found, as name within the directory dir it
// holds (names, the directory's listing), waiting lock_wait seconds at most
// for another run to let go of it; *end tells how the taking ended. With
// later, a list whose flag is made ends Pending: the caller commits the
// flag's line (BusyFlag::pending) and take_list_finish names it.
struct ListFrom {
    const Place* dir;
    const char* name;
    int lock_wait;
    const std::vector<std::string>* names;
    bool later;
};
enum class TakeEnd { Taken, Busy, Refused, Pending };
// *refused, where not null, is told why a list that is not taken could not
// be opened as one.
Stream* take_list_from(ListRun* run, const ListFrom* from, PlacePtr* at, BusyFlag* flag,
                       KeepFile* keep, TakeEnd* end, Status* refused = nullptr);
// A Pending list, once its flag's line is committed (or not, for why): the
// list, or null when it is not the run's after all (reported).
Stream* take_list_finish(ListRun* run, Stream* list, Place* at, BusyFlag* flag, KeepFile* keep,
                         const Status& committed, TakeEnd* end);
// Lets go of the list, then of the busy flag.
void release_list(ListRun* run, Stream* list, BusyFlag* flag);

#endif  // TARV_FLOW_LIST_TAKE_H_
