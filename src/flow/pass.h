// The pass over a flow list: every entry is reported and transferred, the
// lines that stay go to the keep file, and the list is then replaced by them
// or deleted (list_update.cc).
//
// The list is its own journal, as mailers keep it: once an entry is handled
// its line's first byte becomes "~" in place. Entries are copied in batches,
// and each batch is committed with as few barriers as the host allows; what
// comes out is what one entry at a time would have made.
//
// Words the comments use:
//   durable   on stable storage: fsynced, or covered by a volume commit
//             (syncfs, only where the file system honours it) begun after
//             it was written.
//   commit    the barrier that makes something durable.
//   mark      the "~" written over a line's first byte: the line is done.
//   put back  the line's own first byte written back over its mark.
//   withdraw  remove our own copy from the destination (never a file that
//             was there before, never the only bytes left of a source).
//   batch     entries copied one after the other, waiting for one commit.
//   the rest  the bytes of the list from where the pass stopped on, which
//             the list's new contents carry over as they stand.
//
// Invariants. They hold at every moment, a kill at any system call and a
// power cut that drops whatever is not durable included:
//
// (1) A name only for durable data. A copy gets its target name only once
//     its bytes, and the batch's record, are durable (CopiesDurable); its
//     name is durable before its line is marked (MarkDurable comes after
//     commit_names); a plain copy's name is durable before its line can
//     leave the list. A move's target name is the source's own file, whose
//     bytes are the source's whatever becomes of them. A move by a second
//     name gets that name at once (Linked), and the file's data, the name
//     and the record are durable before its line is marked (commit_copies).
//     A move by rename (a "^" source of one name, this user's own, in a
//     directory that is this user's alone, on the destination's mount; both
//     directories writable) renames the source's very file to its target
//     only once the file's data, the batch's record (where the entry has
//     mode 3, record.h) and the record's count are durable: in
//     choose_marks, after commit_names. Its new name is made durable before
//     its line's mark is written (commit_marks commits both directories,
//     then writes and commits the marks), and a next run that finds the
//     rename without its mark marks the line by the record.
//
// (2) A source is destroyed only from MarkDurable: its copy (or a file of
//     the very same bytes) is durable under its target name, and its line's
//     mark is durable in the list. It is destroyed at its place (the
//     directory held since it was opened for the copy), and only while it
//     is still the file that was copied. A run killed after the destruction
//     finds the line marked, never a line that would copy the emptied source
//     over the good copy. A rename destroys no byte: the source's first name
//     goes with the rename itself (Named), before the mark, but its file is
//     then under its target name; a run that finds the line unmarked and
//     the recorded file there marks the line (finish_unmarked_rename), and
//     one that finds the line marked and the rename not made (as a record
//     can claim) makes it (finish_marked_rename). At MarkDurable a rename is
//     only reported.
//
// (3) Nothing half done is left for good: the batch's record (record.h) is
//     durable before any copy of the batch is named and stays until the
//     batch's destructions are durable, so a next run finishes the
//     destructions a stopped run left and removes its own partial copies;
//     and the destructions are committed before the list's new contents drop
//     any line (commit_destructions).
//
// (4) A line that reads as done on disk has its copy in the destination.
//     So a copy is withdrawn only once its line reads as not done on disk:
//     it was never marked, or its put-back byte is durable (PutBackDurable),
//     or the list's new contents, which hold the line as it was, are in
//     place (the deferred withdrawals). Where none of these can be made
//     sure, the copy stays, and a next run that finds the line marked drops
//     it with its file delivered.
//
// (5) A copy is never withdrawn while its source is gone: it holds the only
//     bytes left of it. Nor is a moved file's second name while its first
//     is gone: it is then the file's only name. A renamed file has no name
//     but its target: it is never removed, and withdrawing it renames it
//     back to its source's name, never over a file there; where that cannot
//     be done it stays under its target name, its line kept, and its record
//     is left for the next run where the list could not be replaced.
//
// (6) Every entry reaches exactly one final stage before the pass ends, and
//     each final stage leaves:
//       Handled    its source truncated or deleted as asked (or, a plain
//                  copy, left alone), its copy in the destination, its line
//                  dropped from the list's new contents;
//       Stays      its line, whole and as read, in the keep file, or in the
//                  rest when the pass stopped at it; its copy withdrawn, or
//                  kept where it holds the source's very bytes (the next run
//                  counts it as the copy);
//       Abandoned  its line in the rest, reading as before (its mark put
//                  back) or, where that could not be made sure, marked with
//                  its copy kept, as (4) asks.
//     files_processed counts the entries that end Handled or Stays.
//
// (7) As one entry at a time: the console and the log show, in list order,
//     exactly what one entry at a time would have shown. An entry's reports
//     travel with it and go out when it reaches Handled or Stays; entries
//     are finished in list order; an Abandoned entry's reports are never
//     written, as one entry at a time would never have reached it. An
//     entry's console lines go out in one write once its source is done.
//
// (8) Batches: one is being copied and at most one committed, whose first
//     barrier runs while the next is copied. The committed batch is finished
//     before the next commit begins. An entry that names a source or target
//     of a held batch again (in any case), and anything that is not a
//     batched entry (a line that stays at once, test mode, a "~" or "!"
//     line, a failed read, a stop request), has every batch held committed
//     first, so that it sees, and its reports follow, theirs. The end of a
//     list leaves its entries to the next list's batches: the list is
//     updated only once every batch that holds one of them is committed
//     (commit_all, before finish). A stop request is looked at again at every step of a commit:
//     before the batch's marks it leaves the whole batch as if never
//     reached, and after them every entry from the one not yet finished.
//
// (9) While the pass reads the list it writes only marks and put-back
//     bytes into it, each over a line's first byte; the list's new contents
//     go to a new file renamed over it.
//
// The stages of an entry (entry.h), and every move between them: each road
// is drawn from left to right, each arrow named by the function that makes
// it. A road begins at Read, or at a stage an earlier road reached.
//
// A copy ("#", a plain copy, a "^" that can be neither renamed nor linked),
// a move by a second name, and a move by rename:
//
//   Read --take_entry--> Copied --commit_copies--> CopiesDurable --name_copies--> Named
//   Read --take_entry--> Linked --commit_copies--> Named
//   Read --take_entry--> Moving --commit_copies--> CopiesDurable --choose_marks--> Named
//
// Every kind on from its name: its mark, then its source destroyed. A plain
// copy whose list destroys nothing in the batch is done with its mark
// written, which the next commit makes durable:
//
//   Named --choose_marks--> Marking --commit_marks--> MarkDurable --commit--> Handled
//   Marking --commit--> Handled
//
// A line that stays after its mark was chosen gets its first byte back; its
// copy goes only once that byte is durable (invariant 4):
//
//   Marking --put_back--> PutBack --commit_put_back--> PutBackDurable --withdraw--> Withdrawn
//   MarkDurable --put_back--> PutBack --commit--> Stays
//   PutBack --abandon--> Abandoned
//
// A copy taken back before any mark: a barrier failed, no name could be
// had, the source changed, or a stop came first:
//
//   Copied --finish_entry--> Withdrawn --commit--> Stays
//   Linked --finish_entry--> Withdrawn --abandon--> Abandoned
//   Moving --finish_entry--> Withdrawn
//   CopiesDurable --name_copies--> Withdrawn
//   Named --finish_entry--> Withdrawn
//
// A line whose transfer failed, which never joins a batch:
//
//   Read --stays_at_once--> Stays
//   Read --stays_at_once--> Abandoned
//
// Every move, and every function that makes it (a final stage through
// settle, which counts the entry):
//
//   Read -> Copied, Linked, Moving: take_entry, stop_short_of_memory
//       (its transfer made, by its kind; one whose transfer ran short of
//       memory is withdrawn at once)
//   Read -> Stays: stays_at_once, read (its transfer failed; a line that can
//       name no file)
//   Read -> Abandoned: stays_at_once, stop_short_of_memory (the batches
//       before it stopped the pass; the memory ran short)
//   Copied, Moving -> CopiesDurable: commit_copies (the first barrier: the
//       copy's bytes, or the file's to be renamed, and the record)
//   Linked -> Named: commit_copies (its one barrier, for its data and name)
//   CopiesDurable -> Named: name_copies, choose_marks (a copy named; a file
//       renamed once its record's count is durable)
//   Named -> Marking: choose_marks (a plain copy, a move, or a source still
//       as copied)
//   Marking -> MarkDurable: commit_marks (the batch's renames committed,
//       then its marks written and committed)
//   Marking, MarkDurable -> Handled: commit (from Marking a plain copy
//       alone; from MarkDurable finish_entry destroyed the source)
//   Marking, MarkDurable -> PutBack: put_back
//   PutBack -> PutBackDurable: commit_put_back, abandon
//   PutBackDurable -> Withdrawn: withdraw
//   Copied, Linked, Moving -> Withdrawn: finish_entry, withdraw_copy (a
//       barrier failed; a stop came first)
//   CopiesDurable -> Withdrawn: name_copies, choose_marks, finish_entry,
//       withdraw_copy (no name could be had; the rename could not be made;
//       the names' barrier failed; a stop came first)
//   Named -> Withdrawn: commit_names, finish_entry, withdraw_copy (the copy
//       may not be whole; its source changed, or a barrier failed; a stop
//       came first)
//   PutBack, Withdrawn -> Stays: commit (the line is kept)
//   PutBack, Withdrawn -> Abandoned: abandon (a stop came first)
//   Withdrawn -> Abandoned: abandon_copying, stop_short_of_memory
//
// The table in entry.cc allows these moves and no other; the assertion
// builds check every one, and what must hold in the stage it reaches
// (stage_fault). stage_test.cc holds this diagram, this list and the table
// to one another.
//
// Many lists may go through one pass (a sweep of an outbound): their entries
// share the batches, and each barrier is made once for all of them, while
// every list keeps its own order and its own record, marks, keep file and
// reports. A stop request stops them all; a failure of one list's own (its
// marks, its keep file) stops that list alone.
#ifndef TARV_FLOW_PASS_H_
#define TARV_FLOW_PASS_H_

#include <stdint.h>

#include <list>
#include <string>
#include <vector>

#include "flow/batch.h"
#include "flow/busy_flag.h"
#include "flow/journal.h"
#include "flow/keep_file.h"
#include "flow/list_reader.h"
#include "flow/record.h"
#include "flow/transfer.h"

// One list in the pass: what the pass keeps of it from its taking to the
// update that ends it.
struct PassList {
    PassList(ListRun* run, Stream* list, Place* list_at, BusyFlag* flag, KeepFile* keep);

    ListRun* run;
    Stream* list;
    Place* list_at;  // its place, its directory held; null in test mode
    BusyFlag* flag;
    KeepFile* keep;
    Journal journal;
    BatchRecord record;
    ListReader reader;
    // Copies whose lines got their first bytes back when that could not be
    // made sure of on disk: taken back once the list's new contents are in
    // place, which hold those lines as they were (invariant 4).
    struct Withdrawal {
        std::string source;
        CopiedEntry copied;
    };
    std::vector<Withdrawal> deferred;
    int64_t stop_at = -1;  // where the unhandled rest of the list begins
    bool stopped = false;  // it goes no further in this pass
    Status list_failure;   // why a mark could not be written or committed
    bool any_line = false;
    bool put_back_held = false;  // first bytes put back, not yet committed
    bool update_failed = false;  // its new contents could not be put in place
    // For the batch being committed: why its marks could not be written or
    // committed (a success while they could).
    Status marks_failure;

    // Stops the list: its rest begins at at (or earlier, where it stopped
    // before).
    void stop(int64_t at);
};

class Pass {
  public:
    // A pass into the destination dest_dir; in test mode it only reads.
    Pass(const char* dest_dir, bool test_mode);

    // What a run that stopped left of the list is finished, and committed,
    // first: false when the list must be left as it is for a later run.
    bool begin(PassList* list);
    // Reads and carries out the list to its end, or to where it must stop;
    // its entries may wait in the batches for the next lists'. False when
    // the whole pass must stop (a stop request): the lists not begun are
    // left as they are.
    bool read(PassList* list);
    // Commits every batch held: every entry read is then final.
    bool commit_all();
    // The list replaced by the lines that stay, or deleted, in its directory
    // held, once its entries are final. Lets go of the list and its keep
    // file.
    void finish(PassList* list);
    // As the pass ends: what it holds of the destination.
    void end();

  private:
    // The loop (flo_pass.cc).
    bool take_entry(PassList* list, const ListLine& line, const EntryNames& names);
    bool stays_at_once(PassList* list, Entry* entry, const ListLine& line);
    bool stop(PassList* list, const char* signal, int64_t at);
    void stop_short_of_memory(PassList* list, Entry* e, CopyResult result, const ListLine& line);

    // The batches (pass_commit.cc).
    bool pass_on();
    bool finish_committing();
    void start_commit(Batch* batch);
    bool commit(Batch* batch);
    bool stop_in_commit(Batch* batch);
    bool commit_copies(Batch* batch);
    void add_copy(Entry* entry);
    bool name_copies(Batch* batch);
    bool commit_names(Batch* batch);
    bool choose_marks(Batch* batch, bool names);
    void commit_marks(Batch* batch);
    Status commit_renames(const std::vector<Place*>& from);
    bool finish_entry(Entry* entry, const Batch& batch, bool copies, bool names, bool* changed);
    void settle_staying(Entry* entry, bool changed);
    bool put_back(Entry* entry);
    bool commit_put_back(Entry* entry);
    void withdraw(Entry* entry);
    void withdraw_copy(Entry* entry);
    void note_destroyed(const CopiedEntry& copied);
    void commit_destructions();
    void defer_withdrawal(const Entry& entry);
    // Takes back the copies deferred once the list is replaced: whether a
    // moved file, which cannot be taken back, was left under its target
    // name.
    bool withdraw_deferred(PassList* list, bool list_replaced);
    void abandon(const std::vector<Entry*>& entries, std::vector<PassList*> lists,
                 const char* signal);
    void abandon_copying();
    void report_stop(const char* signal, const std::vector<PassList*>& lists);
    // Moves the entry to a final stage and counts it.
    void settle(Entry* entry, Stage final_stage);

    bool test_mode_;
    const char* dest_dir_;
    PassList* reading_ = nullptr;  // the list being read
    bool swept_ = false;           // the destination's leftovers
    ListLine line_;
    TransferRun transfers_;
    Batch batches_[2];
    Batch* copying_ = &batches_[0];     // the batch being copied
    Batch* committing_ = &batches_[1];  // the one whose volume commit runs
    // The directories whose files were destroyed (one of their paths, and
    // the files emptied there), to be committed before a list's update.
    struct Destroyed {
        Destroyed() = default;
        Destroyed(const Destroyed&) = delete;
        Destroyed& operator=(const Destroyed&) = delete;
        ~Destroyed();
        std::string dir;
        Place* at = nullptr;          // the directory, held
        std::vector<Place*> emptied;  // the files emptied there
    };
    // A list, so that a directory noted stays where it is as more are.
    std::list<Destroyed> destroyed_;
    // Files opened again for a barrier, closed once it is over.
    std::vector<Stream*> reopened_;
    // The files a barrier commits, and whose part each is: an entry's copy,
    // or a list's own file (its record, the list), whose failure fails every
    // entry of that list in the batch.
    struct Barrier {
        std::vector<Stream*> files;
        std::vector<Entry*> owners;
        std::vector<PassList*> lists;
        void add(Stream* file, Entry* owner, PassList* list);
        void clear();
        // False when the barrier failed as a whole.
        bool wait(Batch* batch);
    };
    Barrier barrier_;
    // Whether the destination's volume commit is honoured (else every copy
    // is committed by its own fsync), and how many copies a batch may hold
    // open.
    bool volume_mode_ = false;
    size_t batch_cap_ = BATCH_ENTRIES;
};

#endif  // TARV_FLOW_PASS_H_
