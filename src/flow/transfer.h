// The entry transfer in steps, so that the commits of many entries can be
// made at once. transfer_copy writes the copy into a file of its own, which
// no target name shows yet, and reports nothing but a failure. Once the
// copy's bytes are durable, transfer_name gives it its target name; once
// the name is durable too, transfer_close_copy lets go of it; and once the
// entry's mark in the list is durable, transfer_finish destroys the source,
// if it still is the file that was copied.
#ifndef TARV_FLOW_TRANSFER_H_
#define TARV_FLOW_TRANSFER_H_

#include <string>
#include <vector>

#include "flow/naming.h"
#include "log/log.h"
#include "platform/platform.h"
#include "tarv.h"

// What transfer_copy made of an entry: Stays, its line stays (reported);
// Copied, its copy is written (or a file of the very same bytes holds its
// target name), nothing reported yet.
enum class CopyResult { Stays, Copied };
// What transfer_finish made of it: Handled, the source destroyed; Stays, it
// could not be (reported); Changed, the source is no longer the file that
// was copied (reported), and the copy is the caller's to take back once the
// line's mark is gone from the list on disk.
enum class FinishResult { Handled, Stays, Changed };

// dest_dir and any name a directory can hold.
enum { DIR_ENTRY_SIZE = FIELD_SIZE + 256 };

struct CopiedEntry {
    XferMode mode;
    const char* source;  // within the line given to transfer_copy
    char target[FIELD_SIZE + 12];
    Stream* out;                // the copy, open until it is let go of; null for none
    char temp[DIR_ENTRY_SIZE];  // its temporary name until named; "" for an unnamed one
    FileMark copy_id;           // the copy's identity; all 0 for none
    struct TransferRun* run;    // the run that made the copy
    ReportTo tell;              // where its reports go
    Place* place;               // where a source to be destroyed is, held
    Place* to;                  // the target's place in the destination held
    Place* temp_at;             // the temporary name's, while there is one
    bool placed;                // this run named the copy (not a file of the same bytes)
    bool linked;                // the copy is the source's own file, under a second name
    bool unlinked;              // a second name made for a move and taken back: it may linger
    bool moves;                 // the source's own file is to be renamed to the target, not copied
    bool renamed;               // ... and it was: its first name is gone
    bool source_gone;           // transfer_finish found the source gone
    FileMark before;            // the source as the copy began
};

// What the transfers of one run learn and keep: the numbers of its temporary
// copies and where they are, and where the pass's own files are.
struct TransferRun {
    ~TransferRun();
    // The place of the last source to be destroyed: the next one in its
    // directory shares the directory held for it.
    Place* near = nullptr;
    // The destination, held from the start of the run: every copy is made,
    // named, looked at and removed in that very directory, whatever its
    // path names meanwhile. Null when it could not be held.
    Place* dest = nullptr;
    int temp_serial = 0;
    // The directory of temporary copies, held once one is made; null where
    // there is none (they go into dest itself then).
    Place* temps = nullptr;
    bool temps_tried = false;
    bool temps_seen = false;  // the sweep found that directory
    // Temporary copies of this run's whose removal failed, tried again as
    // the run ends.
    std::vector<std::string> stuck;
    const RunConfig* own_of = nullptr;  // the list whose own files these are
    bool has_list = false, has_keep = false;
    FileMark list = {}, keep = {};
    bool dest_is_cwd = false;
};

// The target path of a source in the destination dest_dir: its 8.3 name.
void transfer_target_of(const char* source, const char* dest_dir, char* target, size_t size);
// Removes the temporary copies that killed runs left in the destination,
// shown as dest_dir: at the start of every run that may change anything.
// Reported to the list's run to.
void transfer_sweep_leftovers(TransferRun* run, const char* dest_dir, ListRun* to);
// Tries once more to remove the run's own temporary copies that could not
// be removed, and removes their directory when it is empty.
void transfer_end_run(TransferRun* run);
// Holds the destination for the run; false when it cannot be held (every
// entry then stays, its target not opened).
bool transfer_hold_dest(TransferRun* run, const char* dest_dir);
CopyResult transfer_copy(TransferRun* run, const char* line, const RunConfig* config,
                         CopiedEntry* entry);
// Gives a move's source its target name, never replacing a file there, once
// the batch's record is durable: true when the source's very file has it
// (its first name gone); else nothing changed and the entry stays
// (reported).
bool transfer_rename(CopiedEntry* entry);
// Gives the durable copy its target name, never replacing a file there: true
// when the name holds it, or a file of the very same bytes that counts as
// the copy; else the copy is gone and the entry stays (reported).
bool transfer_name(TransferRun* run, const RunConfig* config, CopiedEntry* entry);
// Lets go of a named copy: false when it then may not be whole (reported,
// and the copy removed).
bool transfer_close_copy(CopiedEntry* entry);
// The file under the target name at to, opened to be committed: for writing,
// or where this user may not write it (a moved file) for reading, as the
// host commits what a reader holds too. Null when it cannot be opened.
Stream* transfer_open_to_commit(Place* to, Status* why = nullptr);
// The fsync of the file under the target name at to, opened so.
Status transfer_commit_file(Place* to);
// Lets go of a copy that was never named: nothing of it stays.
void transfer_drop(CopiedEntry* entry);
// Lets go of what the entry holds once it is done.
void transfer_release(CopiedEntry* entry);
// Reports a plain copy made.
void transfer_report_copied(const CopiedEntry* entry);
// Whether the source path still names the file that was copied, as it was.
bool transfer_source_unchanged(const CopiedEntry* entry);
// Reports that the source is no longer as it was copied, before the line was
// marked: the line stays, and the copy is taken back.
void transfer_source_changed(const CopiedEntry* entry);
// Takes back the copy the entry made, unless its source is gone, or was when
// transfer_finish found it changed (the copy then holds the only bytes left
// of it): a run that follows copies the file as it is then. Reports nothing
// but a copy that cannot be removed.
void transfer_withdraw(CopiedEntry* entry);
// Removes the copy the entry made, named or not, whatever became of its
// source: a copy that may not be durable must not pass for the file.
void transfer_discard(CopiedEntry* entry);
// Destroys the source as the entry's mode asks, and reports. Only once the
// copy and the entry's mark in the list are on stable storage: a run that
// dies in between then finds the line marked, not a line that would copy the
// emptied source over the good copy.
FinishResult transfer_finish(CopiedEntry* entry);

#endif  // TARV_FLOW_TRANSFER_H_
