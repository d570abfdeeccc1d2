// DOS path resolution for POSIX hosts.
//
// The listings of the directories a run walks through are read once and kept,
// so that thousands of entries in one directory cost one scan of it rather
// than one scan each. A lookup comes several times an entry, each right after
// a system call has left the caches cold: the names are found by the hash of
// their folded spelling in one flat table, which touches the table and the
// names that match, and a name added costs nothing but its own string.
//
// What is kept is bounded whatever a list names: a path below a file, or
// below a directory this process cannot reach, keeps nothing, and past a
// bound in directories or in bytes every listing is dropped and read again
// as it is needed. A directory larger than the bound is still kept, alone:
// its size is the file system's, not the list's.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/resolve.h"

namespace {

struct DirListing {
    bool readable = false;
    std::vector<std::string> names;  // as the host spells them; "" once removed
    // Open addressing: 0 for none, else the name's folded hash in the high
    // half and its index + 1 in the low half. A removed name keeps its slot.
    std::vector<uint64_t> slots;
    size_t used = 0;
    size_t name_bytes = 0;  // the names' own bytes
    size_t bytes = 0;       // about what the listing holds, as last counted
};

// The bounds of the cache: far more directories than any list of real
// files touches, and the names of a directory of a quarter million files.
const size_t MAX_DIRS = 1024;
const size_t MAX_BYTES = 16 << 20;
size_t g_max_dirs = MAX_DIRS;
size_t g_max_bytes = MAX_BYTES;

std::unordered_map<std::string, DirListing> g_dirs;
size_t g_bytes;  // the sum of the listings' bytes
// The directory looked up last, as most lookups follow one in the same one.
const std::string* g_last_dir;
DirListing* g_last_listing;

// The folded name's hash as a slot keeps it: never 0.
uint32_t slot_hash(const char* name, size_t size) {
    uint64_t h = fold_hash(FOLD_HASH_START, name, size);
    uint32_t folded = static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h);
    return folded != 0 ? folded : 1;
}

void put_slot(DirListing* listing, uint32_t hash, size_t index) {
    size_t mask = listing->slots.size() - 1;
    size_t i = hash & mask;
    while (listing->slots[i] != 0)
        i = (i + 1) & mask;
    listing->slots[i] = static_cast<uint64_t>(hash) << 32 | (index + 1);
    ++listing->used;
}

// Keeps the table at most half full; removed names go when it grows.
void make_room(DirListing* listing) {
    if ((listing->used + 1) * 2 <= listing->slots.size())
        return;
    size_t live = 0;
    for (const std::string& name : listing->names)
        live += !name.empty();
    size_t size = 64;
    while (size < (live + 1) * 4)
        size *= 2;
    listing->slots.assign(size, 0);
    listing->used = 0;
    std::vector<std::string> names;
    names.reserve(live + 1);
    for (std::string& name : listing->names) {
        if (name.empty())
            continue;
        names.push_back(std::move(name));
        put_slot(listing, slot_hash(names.back().data(), names.back().size()), names.size() - 1);
    }
    listing->names.swap(names);
    listing->name_bytes = 0;
    for (const std::string& name : listing->names)
        listing->name_bytes += name.size() + 1;
}

// The entry of the listing that name means, or null when there is none. An
// exact match wins over one that differs in case, else the bytewise smallest
// of those that do.
std::string* match_entry(DirListing* listing, const char* name, size_t size) {
    if (listing->slots.empty())
        return nullptr;
    uint32_t hash = slot_hash(name, size);
    size_t mask = listing->slots.size() - 1;
    std::string* best = nullptr;
    for (size_t i = hash & mask; listing->slots[i] != 0; i = (i + 1) & mask) {
        uint64_t slot = listing->slots[i];
        if (static_cast<uint32_t>(slot >> 32) != hash)
            continue;
        std::string& entry = listing->names[static_cast<uint32_t>(slot) - 1];
        if (entry.size() != size || !same_folded(entry.data(), name, size))
            continue;
        if (memcmp(entry.data(), name, size) == 0)
            return &entry;
        if (best == nullptr || entry < *best)
            best = &entry;
    }
    return best;
}

// The entry spelt exactly as name, or null.
std::string* exact_entry(DirListing* listing, const char* name, size_t size) {
    std::string* found = match_entry(listing, name, size);
    return found != nullptr && found->compare(0, std::string::npos, name, size) == 0 ? found
                                                                                     : nullptr;
}

void add_entry(DirListing* listing, const char* name, size_t size) {
    if (exact_entry(listing, name, size) != nullptr)
        return;
    make_room(listing);
    listing->names.emplace_back(name, size);
    listing->name_bytes += size + 1;
    put_slot(listing, slot_hash(name, size), listing->names.size() - 1);
}

void remove_entry(DirListing* listing, const char* name, size_t size) {
    std::string* found = exact_entry(listing, name, size);
    if (found != nullptr)
        found->clear();
}

// The drives' directories, read from the environment once a run.
struct Drive {
    bool known;
    std::string root;  // "" for a drive that is not set
};
Drive g_drives[26];

const std::string& drive_root(char letter) {
    Drive& drive = g_drives[letter - 'A'];
    if (!drive.known) {
        char name[] = "TARV_DRIVE_X";
        name[sizeof name - 2] = letter;
        const char* root = getenv(name);
        drive.root = root != nullptr ? root : "";
        // One spelling per directory, so that the cache sees one key for it.
        while (drive.root.size() > 1 && drive.root.back() == '/')
            drive.root.pop_back();
        drive.known = true;
    }
    return drive.root;
}

bool is_dos_separator(char c) {
    return c == '\\' || c == '/';
}

// The listing of dir already read, or null; it is kept at hand for the
// lookups that follow.
DirListing* known_listing(const std::string& dir) {
    if (g_last_dir != nullptr && *g_last_dir == dir)
        return g_last_listing;
    auto found = g_dirs.find(dir);
    if (found == g_dirs.end())
        return nullptr;
    g_last_dir = &found->first;
    g_last_listing = &found->second;
    return g_last_listing;
}

void drop_listings() {
    g_dirs.clear();
    g_bytes = 0;
    g_last_dir = nullptr;
    g_last_listing = nullptr;
}

// About the memory a listing takes: its key, its names and its table, and
// what the map spends on an entry.
size_t cost_of(const std::string& dir, const DirListing& listing) {
    const size_t ENTRY_OVERHEAD = 128;
    return ENTRY_OVERHEAD + dir.size() + 1 + listing.names.capacity() * sizeof(std::string) +
           listing.name_bytes + listing.slots.capacity() * sizeof(uint64_t);
}

bool over_bounds() {
    return g_dirs.size() > g_max_dirs || g_bytes > g_max_bytes;
}

// Counts a listing again after a change; past a bound, everything goes.
void recount(const std::string& dir, DirListing* listing) {
    g_bytes -= listing->bytes;
    listing->bytes = cost_of(dir, *listing);
    g_bytes += listing->bytes;
    if (over_bounds())
        drop_listings();
}

// The listing of dir, read now if it is not known; null when dir names no
// directory that can be reached, and then nothing is kept for it.
DirListing* listing_of(const std::string& dir) {
    DirListing* known = known_listing(dir);
    if (known != nullptr)
        return known;
    std::vector<std::string> names;
    int listed = g_fs->list_dir(dir, &names);
    if (listed == FS_NOT_DIR)
        return nullptr;
    // A listing too large for the memory left is one that cannot be read:
    // names in it are taken as written.
    try {
        DirListing listing;
        listing.readable = listed == 0;
        for (const std::string& name : names)
            add_entry(&listing, name.data(), name.size());
        listing.bytes = cost_of(dir, listing);
        if (g_dirs.size() + 1 > g_max_dirs || g_bytes + listing.bytes > g_max_bytes)
            drop_listings();
        g_bytes += listing.bytes;
        g_dirs[dir] = std::move(listing);
    } catch (const std::bad_alloc&) {
        memory_ran_out();
        drop_listings();
        std::vector<std::string>().swap(names);
        DirListing unread;
        unread.readable = false;
        g_dirs[dir] = std::move(unread);
    }
    return known_listing(dir);
}

// The listing already read of the directory of a host path, with that
// directory in *dir and where the path's last component begins; null when
// there is none.
DirListing* listing_holding(const std::string& host, const std::string** dir, size_t* name_at) {
    size_t slash = host.rfind('/');
    if (slash == std::string::npos || slash + 1 == host.size())
        return nullptr;
    static std::string held;
    held.assign(host, 0, slash == 0 ? 1 : slash);
    *dir = &held;
    *name_at = slash + 1;
    return known_listing(held);
}

// Adds a component to a host path in place: paths are built for every file
// an entry touches, several times an entry.
void append(std::string* path, const char* name, size_t size) {
    if (path->empty() || path->back() != '/')
        *path += '/';
    path->append(name, size);
}

// Where a DOS path starts: its drive's directory, the root, or the current
// directory. Returns the rest of the path, or null for an unknown drive.
const char* start_of(const char* dos, std::string* base) {
    char letter = dos[0];
    if (((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) && dos[1] == ':') {
        const std::string& root =
            drive_root(letter >= 'a' ? static_cast<char>(letter - 'a' + 'A') : letter);
        if (root.empty())
            return nullptr;
        *base = root;
        return dos + 2;
    }
    *base = is_dos_separator(letter) ? "/" : ".";
    return dos;
}

}  // namespace

int resolve_path(const char* dos, std::string* host, bool* exists) {
    if (*dos == '\0')
        return -1;
    std::string& path = *host;
    const char* rest = start_of(dos, &path);
    if (rest == nullptr)
        return -1;
    bool found_all = true;
    const char* p = rest;
    while (*p != '\0') {
        if (is_dos_separator(*p)) {
            ++p;
            continue;
        }
        const char* end = p;
        while (*end != '\0' && !is_dos_separator(*end))
            ++end;
        const char* name = p;
        size_t size = static_cast<size_t>(end - p);
        p = end;
        bool dots = (size == 1 || size == 2) && name[0] == '.' && name[size - 1] == '.';
        const std::string* entry = nullptr;
        if (found_all && !dots) {
            DirListing* listing = listing_of(path);
            if (listing == nullptr) {
                found_all = false;  // below a file, or where nothing can be
            } else if (listing->readable) {
                entry = match_entry(listing, name, size);
                found_all = entry != nullptr;
            }
        }
        if (entry != nullptr)
            append(&path, entry->data(), entry->size());
        else
            append(&path, name, size);
    }
    // "FILE\" must not open FILE: DOS refuses it, and so does the host.
    if (p != rest && is_dos_separator(p[-1]) && path.back() != '/')
        path += '/';
    *exists = found_all;
    return 0;
}

void resolve_note_created(const std::string& host) {
    const std::string* dir;
    size_t at;
    DirListing* listing = listing_holding(host, &dir, &at);
    if (listing == nullptr)
        return;
    add_entry(listing, host.data() + at, host.size() - at);
    recount(*dir, listing);
}

void resolve_note_removed(const std::string& host) {
    const std::string* dir;
    size_t at;
    DirListing* listing = listing_holding(host, &dir, &at);
    if (listing != nullptr)
        remove_entry(listing, host.data() + at, host.size() - at);
}

void resolve_reset() {
    drop_listings();
    g_max_dirs = MAX_DIRS;
    g_max_bytes = MAX_BYTES;
    for (Drive& drive : g_drives)
        drive = Drive();
}

void resolve_cache_use(size_t* dirs, size_t* bytes) {
    *dirs = g_dirs.size();
    *bytes = g_bytes;
}

void resolve_limit_cache(size_t dirs, size_t bytes) {
    g_max_dirs = dirs;
    g_max_bytes = bytes;
    if (over_bounds())
        drop_listings();
}
