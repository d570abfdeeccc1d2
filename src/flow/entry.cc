/*
 * Decides how a list entry may advance from stage to stage, and what its fields must show on
 * arrival. Entry::move_to stores the new stage, then asks the move table and after it stage_fault,
 * and aborts with a message when either objects; with NDEBUG defined it just stores the stage.
 * stage_fault holds the copy against the entry's kind first, then against the stage reached. So
 * the kind and the copy's fields must be up to date before move_to is called, not after.
 */
#include "flow/entry.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

// A step in one direction: the way back needs a row of its own. No row has equal ends, so moving
// an entry to the stage it is already in is refused.
struct Move {
    Stage from, to;
};

// Every move the pass may make, and no other (the diagram in pass.h).
const Move kMoves[] = {
    {Stage::Read, Stage::Copied},
    {Stage::Read, Stage::Linked},
    {Stage::Linked, Stage::Named},  // one barrier for its data and its name
    {Stage::Linked, Stage::Withdrawn},
    {Stage::Read, Stage::Moving},
    {Stage::Moving, Stage::CopiesDurable},  // its record, and its file's bytes, durable
    {Stage::Moving, Stage::Withdrawn},
    {Stage::Read, Stage::Stays},
    {Stage::Read, Stage::Abandoned},
    {Stage::Copied, Stage::CopiesDurable},
    {Stage::Copied, Stage::Withdrawn},
    {Stage::CopiesDurable, Stage::Named},
    {Stage::CopiesDurable, Stage::Withdrawn},
    {Stage::Named, Stage::Marking},
    {Stage::Named, Stage::Withdrawn},
    {Stage::Marking, Stage::MarkDurable},
    {Stage::Marking, Stage::Handled},  // a plain copy's mark waits for the next commit
    {Stage::Marking, Stage::PutBack},
    {Stage::MarkDurable, Stage::Handled},
    {Stage::MarkDurable, Stage::PutBack},
    {Stage::PutBack, Stage::PutBackDurable},
    {Stage::PutBack, Stage::Stays},
    {Stage::PutBack, Stage::Abandoned},
    {Stage::PutBackDurable, Stage::Withdrawn},
    {Stage::Withdrawn, Stage::Stays},
    {Stage::Withdrawn, Stage::Abandoned},
};

}  // namespace

// A pair without a row is refused. Handled, Stays and Abandoned have no row as from, which is what
// makes them final.
bool stage_move_allowed(Stage from, Stage to) {
    for (const Move& move : kMoves) {
        if (move.from == from && move.to == to)
            return true;
    }
    return false;
}

const char* stage_name(Stage stage) {
    // Indexed by the stage's value, so the names must keep the order of the enum. A stage put in
    // before Abandoned without its name here would shift the later names and leave a null for the
    // last.
    static const char* const kNames[STAGE_COUNT] = {
        "Read",      "Copied",  "Linked",      "Moving",    "CopiesDurable",
        "Named",     "Marking", "MarkDurable", "PutBack",   "PutBackDurable",
        "Withdrawn", "Handled", "Stays",       "Abandoned",
    };
    return kNames[static_cast<int>(stage)];
}

bool is_final(Stage stage) {
    return stage == Stage::Handled || stage == Stage::Stays || stage == Stage::Abandoned;
}

Stage first_stage(EntryKind kind) {
    return kind == EntryKind::Renames ? Stage::Moving
           : kind == EntryKind::Moves ? Stage::Linked
                                      : Stage::Copied;
}

namespace {

// What its transfer made of the entry, against the kind the pass took it
// for.
const char* kind_fault(const Entry& e) {
    const CopiedEntry& c = e.copied;
    switch (e.kind) {
    case EntryKind::Plain:
        if (c.mode != XferMode::XFER_COPY || c.linked || c.moves)
            return "a plain copy is copied, and leaves its source";
        break;
    case EntryKind::Destroys:
        if (c.mode == XferMode::XFER_COPY || c.linked || c.moves)
            return "a copy that destroys its source is neither linked nor renamed";
        break;
    case EntryKind::Moves:
        // kind_of tests moves before linked, so a copy with both set arrives as Renames and is
        // refused there, not here.
        if (c.mode != XferMode::XFER_DELETE || !c.linked || c.moves || c.renamed)
            return "a move by a second name is a \"^\" entry's, linked and not renamed";
        break;
    case EntryKind::Renames:
        // Whether renamed is set is not asked here, as it changes on the way: false in Moving,
        // true from Named on.
        if (c.mode != XferMode::XFER_DELETE || !c.moves || c.linked)
            return "a rename is a \"^\" entry's, never linked";
        break;
    }
    return nullptr;
}

// Nothing of the copy open, and no temporary name left to it.
bool let_go(const CopiedEntry& c) {
    return c.out == nullptr && c.temp_at == nullptr && c.temp[0] == '\0';
}

// Copied, and CopiesDurable for a copy: its own file, not yet named.
const char* unnamed_copy_fault(const Entry& e) {
    const CopiedEntry& c = e.copied;
    if (c.placed)
        return "a copy gets its target name only once it is durable (invariant 1)";
    // The temporary place and name are set together or not at all, and need the stream open. An
    // open copy with no temporary name passes; one closed with ".tarv-1-0.tmp" still set does not.
    if ((c.temp_at != nullptr) != (c.temp[0] != '\0') || (c.temp_at != nullptr && c.out == nullptr))
        return "a copy under a temporary name is open until it is named";
    if (c.to == nullptr)
        return "a copy has its target's place in the destination held";
    if (e.kind == EntryKind::Destroys && c.place == nullptr)
        return "a source to be destroyed is held at its place (invariant 2)";
    return nullptr;
}

// The target name holds the entry's file: Named and every stage up to
// its mark's being taken back.
const char* named_fault(const Entry& e) {
    const CopiedEntry& c = e.copied;
    // The stream may still be open in Named, provided the copy is placed. A closed copy passes
    // unplaced, since the target name may show another file of the same bytes.
    if (c.temp_at != nullptr || c.temp[0] != '\0' || (c.out != nullptr && !c.placed))
        return "a named copy has no temporary name left (invariant 1)";
    if (e.kind == EntryKind::Moves && !c.placed)
        return "a move's second name is its target name (invariant 1)";
    if (e.kind == EntryKind::Renames && !(c.renamed && c.placed))
        return "a rename has its source's file under its target name, its first name gone "
               "(invariant 2)";
    return nullptr;
}

}  // namespace

const char* stage_fault(const Entry& e, Stage from) {
    const CopiedEntry& c = e.copied;
    // A line that stays, or is abandoned, before its transfer is made has
    // no kind yet.
    bool transferred = !(from == Stage::Read && is_final(e.stage));
    // A "^" line that fails before its transfer still has the default kind Plain beside the mode
    // XFER_DELETE, which kind_fault would refuse.
    const char* fault = transferred ? kind_fault(e) : nullptr;
    if (fault != nullptr)
        return fault;
    switch (e.stage) {
    case Stage::Read:
        return "no entry goes back to Read";
    case Stage::Copied:
    case Stage::Linked:
    case Stage::Moving:
        // The table lets Read go to Copied, Linked or Moving whatever the kind; the kind's own
        // road is enforced here.
        if (e.stage != first_stage(e.kind))
            return "an entry starts on the road of its kind";
        if (c.to == nullptr || (e.kind != EntryKind::Plain && c.place == nullptr))
            return "an entry holds its target's place, and a source to be destroyed its own "
                   "(invariant 2)";
        if (e.stage == Stage::Copied)
            return unnamed_copy_fault(e);
        if (c.out != nullptr || c.temp_at != nullptr)
            return "a move makes no copy";
        if (e.stage == Stage::Linked && !c.placed)
            return "a move by a second name has that name at once (invariant 1)";
        if (e.stage == Stage::Moving && (c.placed || c.renamed))
            return "a rename waits for its record to be durable (invariant 1)";
        return nullptr;
    case Stage::CopiesDurable:
        if (e.barrier_failed)
            return "only a copy whose barrier held is durable (invariant 1)";
        // A rename has no copy to look at, so it must not fall through to unnamed_copy_fault.
        if (e.kind == EntryKind::Renames)
            return c.placed || c.renamed
                       ? "a rename waits for its record's count to be durable (invariant 1)"
                       : nullptr;
        return unnamed_copy_fault(e);
    case Stage::Named:
        if (e.barrier_failed)
            return "only a durable copy is named (invariant 1)";
        return named_fault(e);
    case Stage::Marking:
    case Stage::MarkDurable:
        // Asked again after Named, because fail_barrier can set the flag at any stage.
        if (e.barrier_failed)
            return "a line is marked only once its copy and its record are durable (invariant 1)";
        if (!let_go(c))
            return "a copy is let go of, its name durable, before its line is marked "
                   "(invariant 1)";
        return named_fault(e);
    // barrier_failed is not asked here, so an entry whose barrier failed can still have its mark
    // taken back.
    case Stage::PutBack:
    case Stage::PutBackDurable:
        if (!let_go(c))
            return "a copy whose line was marked is let go of (invariant 1)";
        return named_fault(e);
    case Stage::Withdrawn:
        return let_go(c) ? nullptr : "a copy withdrawn leaves nothing of it open";
    case Stage::Handled:
        // The table allows Marking to Handled without knowing the kind; this narrows that step to
        // plain copies.
        if (e.kind != EntryKind::Plain && from != Stage::MarkDurable)
            return "a source is destroyed only from MarkDurable (invariant 2)";
        if (!let_go(c))
            return "a copy handled is let go of (invariant 6)";
        return named_fault(e);
    case Stage::Stays:
    case Stage::Abandoned:
        return let_go(c) ? nullptr
                         : "an entry's final stage leaves nothing of its copy open "
                           "(invariant 6)";
    }
    return nullptr;
}

void Entry::move_to(Stage next) {
#ifndef NDEBUG
    Stage from = stage;
    // Set before the checks, because stage_fault reads the stage reached from the entry itself.
    stage = next;
    if (!stage_move_allowed(from, next)) {
        fprintf(stderr, "a move the stage table does not allow: %s to %s\n", stage_name(from),
                stage_name(next));
        abort();
    }
    const char* fault = stage_fault(*this, from);
    if (fault != nullptr) {
        fprintf(stderr, "an entry moved from %s to %s breaks what holds there: %s\n",
                stage_name(from), stage_name(next), fault);
        abort();
    }
#endif
    stage = next;
}

// Both pointers lead into this entry, so they go stale when it is moved, as take_entry does into
// the batch, and calling this again renews them. source_at is 0 during the transfer, which
// take_entry then sets to the source's offset in the line.
CopiedEntry* Entry::copy() {
    copied.source = text.c_str() + source_at;
    copied.tell = ReportTo{run, &reports};
    return &copied;
}

// False again from PutBack on, where the line's first byte has been written back.
bool Entry::mark_may_be_there() const {
    return stage == Stage::Marking || stage == Stage::MarkDurable;
}
