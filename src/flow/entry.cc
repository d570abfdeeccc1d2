#include "flow/entry.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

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
    {Stage::Named, Stage::Stays},
    {Stage::Marking, Stage::MarkDurable},
    {Stage::Marking, Stage::Handled},  // a plain copy's mark waits for the next commit
    {Stage::Marking, Stage::PutBack},
    {Stage::MarkDurable, Stage::Handled},
    {Stage::MarkDurable, Stage::PutBack},
    {Stage::PutBack, Stage::PutBackDurable},
    {Stage::PutBack, Stage::Stays},
    {Stage::PutBack, Stage::Abandoned},
    {Stage::PutBackDurable, Stage::Withdrawn},
    {Stage::PutBackDurable, Stage::Stays},
    {Stage::PutBackDurable, Stage::Abandoned},
    {Stage::Withdrawn, Stage::Stays},
    {Stage::Withdrawn, Stage::Abandoned},
};

}  // namespace

bool stage_move_allowed(Stage from, Stage to) {
    for (const Move& move : kMoves) {
        if (move.from == from && move.to == to)
            return true;
    }
    return false;
}

const char* stage_name(Stage stage) {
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

void Entry::move_to(Stage next) {
#ifndef NDEBUG
    if (!stage_move_allowed(stage, next)) {
        fprintf(stderr, "a move the stage table does not allow: %s to %s\n", stage_name(stage),
                stage_name(next));
        abort();
    }
#endif
    stage = next;
}

CopiedEntry* Entry::copy() {
    copied.source = text.c_str() + source_at;
    copied.tell = ReportTo{run, &reports};
    return &copied;
}

bool Entry::mark_may_be_there() const {
    return stage == Stage::Marking || stage == Stage::MarkDurable;
}
