// One entry of the list on its way through the pass: the line as read, where
// it lies in the list, its copy, the reports it has made and the stage it has
// reached. The stages and the steps between them are laid out in pass.h.
#ifndef TARV_FLOW_ENTRY_H_
#define TARV_FLOW_ENTRY_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "flow/transfer.h"
#include "log/log.h"

enum class Stage : uint8_t {
    Read,            // reported ("Processing"); nothing done to any file yet
    Copied,          // a whole copy, no target name shows it yet
    Linked,          // a move: the source's file has its target name as a second one
    Moving,          // a rename: nothing done yet; renamed once its record's count is durable
    CopiesDurable,   // the copies of its batch, and its record, are durable
    Named,           // its copy under its target name (or a file of the same bytes)
    Marking,         // found as copied: its "~" may be in the list from here on
    MarkDurable,     // its copy's name and its mark are committed
    PutBack,         // its line's own first byte written back over the mark
    PutBackDurable,  // ... and committed
    Withdrawn,       // its copy taken back (or left where it is the only one)
    // Final stages: the entry's reports are out, and nothing more happens.
    Handled,    // source destroyed as asked, or a plain copy made: line dropped
    Stays,      // its line stays in the list, whole; counted as processed
    Abandoned,  // a stop came first: its line reads as before, not counted
};
enum { STAGE_COUNT = static_cast<int>(Stage::Abandoned) + 1 };

const char* stage_name(Stage stage);
bool is_final(Stage stage);
// Whether the pass may move an entry from one stage to the other.
bool stage_move_allowed(Stage from, Stage to);

// "^" and "#" entries destroy their sources; a plain copy leaves its source.
// A "^" entry whose source is a file of one name, this user's own, moves:
// nothing is copied. It is renamed to its target where its directory is
// this user's alone and on the destination's mount (Renames), else given
// its target name as a second name where it can be (Moves).
enum class EntryKind : uint8_t { Plain, Destroys, Moves, Renames };

// The stage an entry of the kind reaches once its transfer is made.
Stage first_stage(EntryKind kind);

struct PassList;

struct Entry {
    PassList* list = nullptr;  // the list it is an entry of
    ListRun* run = nullptr;    // and that list's run
    Stage stage = Stage::Read;
    EntryKind kind = EntryKind::Plain;
    CopiedEntry copied = {};
    std::string text;  // the line, its line end and carriage returns dropped
    size_t source_at = 0;
    int64_t start = 0, end = 0;   // the line's place in the list
    char first = 0;               // the line's first byte in the list, whatever it was
    bool barrier_failed = false;  // its own part of a batch's barrier failed
    Status barrier_why;           // ... and why: its failure's report tells it
    HeldReports reports;          // made, not yet written

    // Its own part of a batch's barrier failed, for why (the first cause
    // kept).
    void fail_barrier(const Status& why) {
        barrier_failed = true;
        barrier_why.keep_first(why);
    }

    // Moves the entry on; a move the stage table does not allow, or a stage
    // reached without what must hold in it (stage_fault), is a fault of the
    // pass, caught by the assertion builds.
    void move_to(Stage next);
    // The copy, its source pointing into the entry's own text and its reports
    // held with the entry's own (which move with the entry).
    CopiedEntry* copy();
    // Whether its mark was chosen, so that it may be in the list.
    bool mark_may_be_there() const;
};

// What the entry's own fields must show in the stage it has just reached
// from `from`, by the invariants of pass.h: null when all of it holds, else
// what does not. Only the fields are looked at, never a file, so that the
// assertion builds can check it on every move.
const char* stage_fault(const Entry& entry, Stage from);

#endif  // TARV_FLOW_ENTRY_H_
