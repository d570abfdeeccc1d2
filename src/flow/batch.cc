/*
 * Tracks the entries of one batch and the hashed source and target names they use. A caller hashes
 * an entry with names_of_entry, asks touches about the batches held, then passes the same hashes
 * to add. clear empties entries and names together for reuse.
 */
#include "flow/batch.h"

#include <string.h>

#include <utility>

#include "flow/naming.h"
#include "platform/platform.h"

namespace {

// The key of a name; 0 marks an empty slot.
uint64_t name_key(uint64_t hash) {
    // A real hash of 0 would look like an empty slot and never be found, so it shares key 1.
    return hash != 0 ? hash : 1;
}

}  // namespace

EntryNames names_of_entry(const char* line, const char* dest_dir) {
    const char* source;
    transfer_mode(line, &source);
    char name[13];
    make_target_name(source, name, sizeof name);
    EntryNames names;
    names.source = name_key(fold_hash(FOLD_HASH_START, source, strlen(source)));
    // The hash runs on from directory to name, so a target matches a later entry's source spelt as
    // the same full path.
    names.target = name_key(
        fold_hash(fold_hash(FOLD_HASH_START, dest_dir, strlen(dest_dir)), name, strlen(name)));
    return names;
}

size_t NameTable::slot_of(uint64_t key) {
    return static_cast<size_t>(key ^ (key >> 29)) & (SLOTS - 1);
}

void NameTable::add(uint64_t key) {
    size_t i = slot_of(key);
    // Only a free slot or the key itself ends this probe: 1,024 entries add at most 2,048 keys to
    // 4,096 slots.
    while (slot_[i] != 0 && slot_[i] != key)
        i = (i + 1) & (SLOTS - 1);
    if (slot_[i] == 0) {
        slot_[i] = key;
        ++count_;
    }
}

bool NameTable::has(uint64_t key) const {
    if (count_ == 0)
        return false;
    // Stopping at the first empty slot is sound because keys are never removed singly.
    for (size_t i = slot_of(key); slot_[i] != 0; i = (i + 1) & (SLOTS - 1)) {
        if (slot_[i] == key)
            return true;
    }
    return false;
}

void NameTable::clear() {
    if (count_ != 0)
        memset(slot_, 0, sizeof slot_);
    count_ = 0;
}

void Batch::add(Entry entry, const EntryNames& names_of) {
    if (entries.empty())
        began = clock_ms();
    names.add(names_of.source);
    names.add(names_of.target);
    entries.push_back(std::move(entry));
}

bool Batch::touches(const EntryNames& names_of) const {
    return names.has(names_of.source) || names.has(names_of.target);
}

bool Batch::full(size_t cap) const {
    return entries.size() >= cap || clock_ms() - began >= BATCH_MS;
}

bool Batch::destroys(const PassList* list) const {
    for (const Entry& e : entries) {
        if (e.kind != EntryKind::Plain && (list == nullptr || e.list == list))
            return true;
    }
    return false;
}

std::vector<PassList*> Batch::lists() const {
    std::vector<PassList*> found;
    for (const Entry& e : entries) {
        if (found.empty() || found.back() != e.list) {
            bool known = false;
            for (PassList* l : found)
                known = known || l == e.list;
            if (!known)
                found.push_back(e.list);
        }
    }
    return found;
}

std::vector<const Entry*> Batch::entries_of(const PassList* list) const {
    std::vector<const Entry*> found;
    for (const Entry& e : entries) {
        // These pointers reach into entries, so a later add or clear can invalidate them.
        if (e.list == list)
            found.push_back(&e);
    }
    return found;
}

void Batch::clear() {
    entries.clear();
    recorded = false;
    failure = Status();
    names.clear();
}
