// The entry transfer in two steps, so that the commits of many entries can
// be made at once: transfer_copy puts the copy under its target name and, for
// an entry whose source is to be destroyed, answers XFER_COPIED with what
// transfer_finish needs, having reported nothing yet. The caller then puts
// the copy and the entry's mark on stable storage, and transfer_finish
// destroys the source, if it still is the file that was copied.
#ifndef TARV_FLOW_TRANSFER_H_
#define TARV_FLOW_TRANSFER_H_

#include "platform/platform.h"
#include "tarv.h"

enum { XFER_COPIED = 2 };
// transfer_finish: the source is no longer the file that was copied. The
// entry stays (reported); its copy is the caller's to take back, once the
// line's mark is gone from the list on disk.
enum { XFER_CHANGED = 3 };

struct CopiedEntry {
    int mode;
    const char* source;  // within the line given to transfer_copy
    char target[FIELD_SIZE + 12];
    bool placed;       // this run put the copy there (not a file of the same bytes)
    bool source_gone;  // transfer_finish found the source gone
    FileMark before;   // the source as the copy began
};

int transfer_copy(const char* line, const RunConfig* config, CopiedEntry* entry);
// 1 when the source path still names the file that was copied, as it was.
int transfer_source_unchanged(const CopiedEntry* entry);
// Reports that the source is no longer as it was copied, before the line was
// marked: the line stays, and the copy is taken back.
void transfer_source_changed(const CopiedEntry* entry);
// Takes back the copy the entry made, unless its source is gone, or was when
// transfer_finish found it changed (the copy then holds the only bytes left
// of it): a run that follows copies the file as it is then. Reports nothing
// but a copy that cannot be removed.
void transfer_withdraw(const CopiedEntry* entry);
// Destroys the source as the entry's mode asks, and reports: XFER_HANDLED,
// XFER_STAYS or XFER_CHANGED. Only once the copy and the entry's mark in the
// list are on stable storage: a run that dies in between then finds the line
// marked, not a line that would copy the emptied source over the good copy.
int transfer_finish(CopiedEntry* entry);

#endif  // TARV_FLOW_TRANSFER_H_
