// The end of a pass: the list replaced by the lines that stay, or deleted.
#ifndef TARV_FLOW_LIST_UPDATE_H_
#define TARV_FLOW_LIST_UPDATE_H_

#include <stdint.h>

#include "platform/status.h"

struct Place;
struct Stream;

struct ListRun;

struct ListChange {
    ListRun* run;           // the run of the list, whose reports these are
    Stream* list;           // open for update and locked; closed here when replaced
    Place* list_at;         // its place, its directory held
    Stream* keep;           // the keep file, or null when no line stays
    int64_t keep_bytes;     // whole lines in the keep file
    int64_t rest;           // where the list's unhandled rest begins
    bool committed;         // every handled entry is on stable storage
    Status commit_failure;  // why not, when not
};

// The list becomes the kept lines followed by every byte from rest on
// (lines appended meanwhile included), or is deleted when that leaves
// nothing; reported on the console and in the log. False when the list
// stays as it was.
bool update_list(ListChange* change);

#endif  // TARV_FLOW_LIST_UPDATE_H_
