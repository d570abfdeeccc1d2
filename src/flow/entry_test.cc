// The table of an entry's moves keeps the pass's invariants: whatever the
// pass does, no road through it breaks them.
#include "flow/entry.h"

#include <gtest/gtest.h>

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

#ifndef NDEBUG
TEST(StagesDeathTest, AMoveTheTableDoesNotAllowIsCaught) {
    Entry entry;
    entry.stage = Stage::CopiesDurable;
    EXPECT_DEATH(entry.move_to(Stage::Handled), "stage table");
}
#endif

}  // namespace
