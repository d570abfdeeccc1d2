// The table of an entry's moves keeps the pass's invariants: whatever the
// pass does, no road through it breaks them.
#include "flow/entry.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

std::vector<Stage> all_stages() {
    std::vector<Stage> stages;
    for (int s = 0; s < STAGE_COUNT; ++s)
        stages.push_back(static_cast<Stage>(s));
    return stages;
}

// The stages reachable from `from` without passing through `avoid`.
std::vector<bool> reachable(Stage from, Stage avoid) {
    std::vector<bool> seen(STAGE_COUNT);
    std::vector<Stage> todo = {from};
    seen[static_cast<int>(from)] = true;
    while (!todo.empty()) {
        Stage at = todo.back();
        todo.pop_back();
        for (Stage next : all_stages()) {
            if (next == avoid || seen[static_cast<int>(next)] || !stage_move_allowed(at, next))
                continue;
            seen[static_cast<int>(next)] = true;
            todo.push_back(next);
        }
    }
    return seen;
}

bool can_reach(Stage from, Stage to, Stage avoid) {
    return reachable(from, avoid)[static_cast<int>(to)];
}

TEST(Stages, AFinalStageIsFinal) {
    for (Stage from : all_stages()) {
        for (Stage to : all_stages()) {
            if (is_final(from)) {
                EXPECT_FALSE(stage_move_allowed(from, to)) << stage_name(from);
            }
        }
    }
}

TEST(Stages, EveryStageLeadsToAFinalOne) {
    for (Stage from : all_stages()) {
        bool any = false;
        for (Stage to : {Stage::Handled, Stage::Stays, Stage::Abandoned})
            any = any || can_reach(from, to, Stage::Read);
        EXPECT_TRUE(any || is_final(from)) << stage_name(from);
    }
}

TEST(Stages, AMarkedLineLosesItsCopyOnlyOnceItsByteIsBackOnDisk) {
    // From where the mark may be in the list, a copy is withdrawn only past
    // a committed put-back.
    for (Stage from : {Stage::Marking, Stage::MarkDurable, Stage::PutBack})
        EXPECT_FALSE(can_reach(from, Stage::Withdrawn, Stage::PutBackDurable)) << stage_name(from);
}

TEST(Stages, TheRoadToHandledPassesTheCommittedMarkOrIsAPlainCopys) {
    // Handled is reached from MarkDurable (a destroyed source) or straight
    // from Marking (a plain copy, whose source stays), and from nowhere else.
    for (Stage from : all_stages()) {
        bool allowed = stage_move_allowed(from, Stage::Handled);
        EXPECT_EQ(from == Stage::MarkDurable || from == Stage::Marking, allowed)
            << stage_name(from);
    }
}

// Stand-ins for a place and a stream held: the check only looks at whether
// there is one.
char held_place, held_stream;
Place* const kPlace = reinterpret_cast<Place*>(&held_place);
Stream* const kStream = reinterpret_cast<Stream*>(&held_stream);

bool copies(EntryKind kind) {
    return kind == EntryKind::Plain || kind == EntryKind::Destroys;
}

// An entry of the kind as the pass has it on reaching the stage: a copy open
// and unnamed until CopiesDurable, named from Named on and let go of by its
// mark; a rename renamed from Named on.
Entry reached(EntryKind kind, Stage stage) {
    Entry e;
    e.kind = kind;
    e.stage = stage;
    CopiedEntry& c = e.copied;
    c.mode = kind == EntryKind::Plain      ? XferMode::XFER_COPY
             : kind == EntryKind::Destroys ? XferMode::XFER_TRUNCATE
                                           : XferMode::XFER_DELETE;
    c.to = kPlace;
    c.place = kind == EntryKind::Plain ? nullptr : kPlace;
    c.linked = kind == EntryKind::Moves;
    c.placed = kind == EntryKind::Moves;
    c.moves = kind == EntryKind::Renames;
    bool named = stage == Stage::Named || stage == Stage::Marking || stage == Stage::MarkDurable ||
                 stage == Stage::PutBack || stage == Stage::PutBackDurable ||
                 stage == Stage::Handled;
    if (copies(kind) && (stage == Stage::Copied || stage == Stage::CopiesDurable))
        c.out = kStream;
    if (named && kind == EntryKind::Renames)
        c.renamed = true;
    if (named)
        c.placed = true;
    return e;
}

// A copy closed while it still has only its temporary name.
void left_under_temp_name(Entry* e) {
    e->copied.out = nullptr;
    e->copied.temp_at = kPlace;
    snprintf(e->copied.temp, sizeof e->copied.temp, ".tarv-1-0.tmp");
}

struct FaultCase {
    const char* fault;  // what the pass got wrong
    EntryKind kind;
    Stage from, to;
    void (*spoil)(Entry*);
    const char* broken;  // in the check's answer: what it names as broken
};

const FaultCase kFaults[] = {
    {"a copy named before its first barrier", EntryKind::Destroys, Stage::Copied,
     Stage::CopiesDurable, [](Entry* e) { e->copied.placed = true; }, "invariant 1"},
    {"a copy whose own fsync failed taken for durable", EntryKind::Destroys, Stage::Copied,
     Stage::CopiesDurable, [](Entry* e) { e->barrier_failed = true; }, "invariant 1"},
    {"a copy named although its barrier failed", EntryKind::Plain, Stage::CopiesDurable,
     Stage::Named, [](Entry* e) { e->barrier_failed = true; }, "invariant 1"},
    {"a copy under a temporary name closed before it is named", EntryKind::Destroys, Stage::Read,
     Stage::Copied, left_under_temp_name, "temporary name"},
    {"a source to be destroyed not held at its place", EntryKind::Destroys, Stage::Read,
     Stage::Copied, [](Entry* e) { e->copied.place = nullptr; }, "invariant 2"},
    {"a move by a second name that has none", EntryKind::Moves, Stage::Read, Stage::Linked,
     [](Entry* e) { e->copied.placed = false; }, "invariant 1"},
    {"a rename made before its record is durable", EntryKind::Renames, Stage::Read, Stage::Moving,
     [](Entry* e) { e->copied.renamed = e->copied.placed = true; }, "invariant 1"},
    {"a rename made before its record's count is durable", EntryKind::Renames, Stage::Moving,
     Stage::CopiesDurable, [](Entry* e) { e->copied.renamed = e->copied.placed = true; },
     "invariant 1"},
    {"a rename marked that was never made", EntryKind::Renames, Stage::Named, Stage::Marking,
     [](Entry* e) { e->copied.renamed = e->copied.placed = false; }, "invariant 2"},
    {"a line marked while its copy is still open", EntryKind::Plain, Stage::Named, Stage::Marking,
     [](Entry* e) { e->copied.out = kStream; }, "invariant 1"},
    {"a withdrawn copy's temporary file left", EntryKind::Destroys, Stage::Copied, Stage::Withdrawn,
     left_under_temp_name, "leaves nothing"},
    {"an entry that stays with its copy still open", EntryKind::Destroys, Stage::Named,
     Stage::Stays, [](Entry* e) { e->copied.out = kStream; }, "invariant 6"},
    {"a plain copy taken for a move", EntryKind::Moves, Stage::Read, Stage::Linked,
     [](Entry* e) { e->copied.mode = XferMode::XFER_COPY; }, "second name"},
    {"a move by a second name that is also renamed", EntryKind::Moves, Stage::Named, Stage::Marking,
     [](Entry* e) { e->copied.moves = true; }, "second name"},
    {"a rename on a copy's road", EntryKind::Destroys, Stage::Read, Stage::Copied,
     [](Entry* e) {
         e->kind = EntryKind::Renames;
         e->copied.mode = XferMode::XFER_DELETE;
         e->copied.moves = true;
     },
     "road of its kind"},
};

TEST(StageChecks, WhatMustHoldInAStageIsChecked) {
    for (const FaultCase& f : kFaults) {
        Entry sound = reached(f.kind, f.to);
        EXPECT_EQ(nullptr, stage_fault(sound, f.from)) << f.fault << ": the sound entry";
        Entry spoilt = sound;
        f.spoil(&spoilt);
        const char* found = stage_fault(spoilt, f.from);
        ASSERT_NE(nullptr, found) << f.fault;
        EXPECT_NE(nullptr, strstr(found, f.broken)) << f.fault << ": " << found;
    }
}

TEST(StageChecks, ASourceIsDestroyedOnlyFromItsDurableMark) {
    // A "#" source truncated, a moved file's first name removed, a rename
    // counted done: each only once the line's mark is committed.
    for (EntryKind kind : {EntryKind::Destroys, EntryKind::Moves, EntryKind::Renames}) {
        Entry handled = reached(kind, Stage::Handled);
        EXPECT_EQ(nullptr, stage_fault(handled, Stage::MarkDurable));
        const char* found = stage_fault(handled, Stage::Marking);
        ASSERT_NE(nullptr, found);
        EXPECT_NE(nullptr, strstr(found, "invariant 2")) << found;
    }
}

TEST(StageChecks, ALineThatStaysBeforeItsTransferHasNothingToShow) {
    // A line that names no file, or whose source cannot be opened: no kind,
    // no copy.
    Entry bare;
    bare.copied.mode = XferMode::XFER_DELETE;
    for (Stage end : {Stage::Stays, Stage::Abandoned}) {
        bare.stage = end;
        EXPECT_EQ(nullptr, stage_fault(bare, Stage::Read)) << stage_name(end);
    }
    // A plain copy is handled from its mark, whether committed or not.
    for (Stage from : {Stage::Marking, Stage::MarkDurable})
        EXPECT_EQ(nullptr, stage_fault(reached(EntryKind::Plain, Stage::Handled), from));
}

#ifndef NDEBUG
TEST(StagesDeathTest, AStageReachedWithoutWhatHoldsThereIsCaught) {
    Entry entry = reached(EntryKind::Renames, Stage::Marking);
    entry.copied.renamed = false;
    entry.stage = Stage::Named;
    EXPECT_DEATH(entry.move_to(Stage::Marking), "breaks what holds there: a rename");
}

TEST(StagesDeathTest, AMoveTheTableDoesNotAllowIsCaught) {
    Entry entry;
    entry.stage = Stage::CopiesDurable;
    EXPECT_DEATH(entry.move_to(Stage::Handled), "stage table");
}
#endif

}  // namespace
