// A batch: entries whose copies are in place, waiting for one commit.
#ifndef TARV_FLOW_BATCH_H_
#define TARV_FLOW_BATCH_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "flow/entry.h"
#include "platform/status.h"

// Batches are bounded in entries and in time, so that the console keeps
// moving.
enum { BATCH_ENTRIES = 1024, BATCH_MS = 1000 };

// The source and the target that an entry names, folded to one case, as
// 64-bit hashes: what is looked for in the batches held.
struct EntryNames {
    uint64_t source, target;
};
EntryNames names_of_entry(const char* line, const char* dest_dir);

// The names of a batch, as the keys of a table of open addressing: no name is
// stored or allocated, and two names with one hash only make a batch go first.
class NameTable {
  public:
    void add(uint64_t key);
    bool has(uint64_t key) const;
    void clear();

  private:
    enum { SLOTS = 4096 };  // twice the names a batch can hold
    static_assert(SLOTS >= 4 * BATCH_ENTRIES, "a table of names stays at most half full");
    static size_t slot_of(uint64_t key);

    uint64_t slot_[SLOTS] = {};  // 0 for none
    size_t count_ = 0;
};

struct Batch {
    std::vector<Entry> entries;
    NameTable names;
    int64_t began = 0;      // clock_ms() when its first entry came
    bool recorded = false;  // its record is written, to be committed with it
    Status failure;         // why a barrier it shares failed: each entry's reason

    void add(Entry entry, const EntryNames& names_of);
    // Whether an entry that names these must see what the batch did first.
    bool touches(const EntryNames& names_of) const;
    // Full at cap entries (copies stay open until named), or once a
    // second has passed.
    bool full(size_t cap) const;
    // Whether any of its entries (of list, when not null) destroys a source:
    // only then are barriers needed.
    bool destroys(const PassList* list = nullptr) const;
    // The lists its entries are of, in the order they first come.
    std::vector<PassList*> lists() const;
    // The entries of list, in their order.
    std::vector<const Entry*> entries_of(const PassList* list) const;
    void clear();
};

#endif  // TARV_FLOW_BATCH_H_
