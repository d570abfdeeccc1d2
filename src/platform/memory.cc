#include "platform/memory.h"

#include <stdlib.h>

#include <new>

namespace {

// Enough for what a stop still does: the batches held are committed, their
// reports written, the list replaced.
const size_t kReserve = 1 << 20;

void* g_reserve;
bool g_short;

// Called by operator new when it finds no memory: the reserve goes, and the
// allocation is tried again; once it is gone, the allocation fails.
void on_no_memory() {
    g_short = true;
    if (g_reserve == nullptr) {
        std::set_new_handler(nullptr);
        throw std::bad_alloc();
    }
    free(g_reserve);
    g_reserve = nullptr;
}

}  // namespace

void memory_reserve() {
    if (g_reserve == nullptr)
        g_reserve = malloc(kReserve);
    std::set_new_handler(on_no_memory);
}

bool memory_short() {
    return g_short;
}

void memory_ran_out() {
    g_short = true;
}
