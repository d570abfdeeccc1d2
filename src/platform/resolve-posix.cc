// DOS path resolution for POSIX hosts.
//
// A name means the entry spelt exactly as written, else the bytewise smallest
// of those that differ from it only in case. Of all the spellings of a name
// the one in upper case is the bytewise smallest and the one in lower case
// the largest; every spelling in mixed case lies between the two. So most
// names are found without reading their directory: the file system is asked
// for the entry as written, then in upper case; an entry in lower case is the
// answer once it is known that no entry spells the name in mixed case, and
// only those need a listing. The cost of a name is then a few calls whatever
// the size of its directory, and the directory is read at most once: when a
// name needs it, or once the names looked up there have cost about what
// reading it would (as its size tells), since a directory kept whole answers
// with no call at all.
//
// What a listing keeps of a directory, as much as its share of the bound
// lets it:
//   every name     names are found in memory, with no call at all;
//   mixed case     the names in mixed case only (mailers and tossers spell
//                  theirs in one case, so that a large directory keeps next
//                  to nothing), the others are looked up;
//   a filter       of the names in mixed case: a name it does not hold is
//                  looked up, one it may hold has the directory read again
//                  (what a directory of very many names in mixed case costs).
// A lookup comes several times an entry, each right after a system call has
// left the caches cold: the names are found by the hash of their folded
// spelling in one flat table, which touches the table and the names that
// match, and a name added costs nothing but its own string.
//
// What is kept is bounded whatever a list names: a path below a file, or
// below a directory this process cannot reach, keeps nothing; no listing
// takes more than a quarter of the bound; and past a bound the listings used
// least recently give way, first to their names in mixed case, which lose no
// answer, then altogether.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/resolve.h"

namespace {

// What is kept of a directory's names.
enum class Kept {
    Unread,   // not yet: lookups_left more names are looked up before it is
    Nothing,  // it could not be read: a name no lookup finds is taken as written
    All,
    Mixed,   // the names in mixed case
    Filter,  // a filter of the names in mixed case
};

struct DirListing {
    Kept kept = Kept::Nothing;
    size_t lookups_left = 0;
    std::vector<std::string> names;  // as the host spells them; "" once removed
    // Open addressing: 0 for none, else the name's folded hash in the high
    // half and its index + 1 in the low half. A removed name keeps its slot.
    std::vector<uint64_t> slots;
    size_t used = 0;
    size_t name_bytes = 0;         // the names' own bytes
    std::vector<uint64_t> filter;  // two bits a name, for Kept::Filter
    size_t bytes = 0;              // about what the listing holds, as last counted
    uint64_t last_use = 0;
};

// The bounds of the cache: far more directories than any list of real files
// touches, and 16 MiB, of which one listing takes at most a quarter: the
// whole of a directory of some 40,000 names, or as many of its names in mixed
// case (more have a filter).
const size_t MAX_DIRS = 1024;
const size_t MAX_BYTES = 16 << 20;
size_t g_max_dirs = MAX_DIRS;
size_t g_max_bytes = MAX_BYTES;

typedef std::unordered_map<std::string, DirListing> Listings;
Listings g_dirs;
size_t g_bytes;    // the sum of the listings' bytes
uint64_t g_clock;  // counts the uses of listings, for their last_use
// The directory looked up last, as most lookups follow one in the same one.
const std::string* g_last_dir;
DirListing* g_last_listing;

// The most one listing may hold.
size_t share() {
    return g_max_bytes / 4;
}

bool in_mixed_case(const char* name, size_t size) {
    bool upper = false, lower = false;
    for (size_t i = 0; i < size; ++i) {
        upper = upper || (name[i] >= 'A' && name[i] <= 'Z');
        lower = lower || (name[i] >= 'a' && name[i] <= 'z');
    }
    return upper && lower;
}

// The folded name's hash as a slot keeps it: never 0.
uint32_t slot_hash(const char* name, size_t size) {
    uint64_t h = fold_hash(FOLD_HASH_START, name, size);
    uint32_t folded = static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h);
    return folded != 0 ? folded : 1;
}

// The slots of a table for names: at most half full, with room to grow.
size_t table_size(size_t names) {
    size_t size = 64;
    while (size < names * 4)
        size *= 2;
    return size;
}

void put_slot(DirListing* listing, uint32_t hash, size_t index) {
    size_t mask = listing->slots.size() - 1;
    size_t i = hash & mask;
    while (listing->slots[i] != 0)
        i = (i + 1) & mask;
    listing->slots[i] = static_cast<uint64_t>(hash) << 32 | (index + 1);
    ++listing->used;
}

// Builds the table anew for the names left and coming more; removed names
// go.
void rebuild_table(DirListing* listing, size_t coming) {
    size_t live = 0;
    for (const std::string& name : listing->names)
        live += !name.empty();
    std::vector<std::string> names;
    names.reserve(live + coming);
    for (std::string& name : listing->names) {
        if (!name.empty())
            names.push_back(std::move(name));
    }
    listing->names.swap(names);
    listing->slots.assign(table_size(live + coming), 0);
    listing->used = 0;
    listing->name_bytes = 0;
    for (size_t i = 0; i < listing->names.size(); ++i) {
        const std::string& name = listing->names[i];
        put_slot(listing, slot_hash(name.data(), name.size()), i);
        listing->name_bytes += name.size() + 1;
    }
}

// Keeps the table at most half full.
void make_room(DirListing* listing) {
    if ((listing->used + 1) * 2 > listing->slots.size())
        rebuild_table(listing, 1);
}

// The entry of the listing that name means, or null when there is none. An
// exact match wins over one that differs in case, else the bytewise smallest
// of those that do.
const std::string* match_entry(const std::vector<std::string>& names,
                               const std::vector<uint64_t>& slots, const char* name, size_t size) {
    if (slots.empty())
        return nullptr;
    uint32_t hash = slot_hash(name, size);
    size_t mask = slots.size() - 1;
    const std::string* best = nullptr;
    for (size_t i = hash & mask; slots[i] != 0; i = (i + 1) & mask) {
        uint64_t slot = slots[i];
        if (static_cast<uint32_t>(slot >> 32) != hash)
            continue;
        const std::string& entry = names[static_cast<uint32_t>(slot) - 1];
        if (entry.size() != size || !same_folded(entry.data(), name, size))
            continue;
        if (memcmp(entry.data(), name, size) == 0)
            return &entry;
        if (best == nullptr || entry < *best)
            best = &entry;
    }
    return best;
}

const std::string* match_entry(const DirListing& listing, const char* name, size_t size) {
    return match_entry(listing.names, listing.slots, name, size);
}

// The entry spelt exactly as name, or null.
std::string* exact_entry(DirListing* listing, const char* name, size_t size) {
    const std::string* found = match_entry(*listing, name, size);
    if (found == nullptr || found->compare(0, std::string::npos, name, size) != 0)
        return nullptr;
    return &listing->names[static_cast<size_t>(found - listing->names.data())];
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

// The two bits of the filter that stand for a name.
void filter_bits(const DirListing& listing, const char* name, size_t size, size_t* a, size_t* b) {
    uint64_t h = fold_hash(FOLD_HASH_START, name, size);
    uint64_t mask = listing.filter.size() * 64 - 1;
    *a = static_cast<size_t>(h & mask);
    *b = static_cast<size_t>((h >> 32 | h << 32) & mask);
}

void filter_add(DirListing* listing, const char* name, size_t size) {
    size_t a, b;
    filter_bits(*listing, name, size, &a, &b);
    listing->filter[a / 64] |= uint64_t(1) << (a % 64);
    listing->filter[b / 64] |= uint64_t(1) << (b % 64);
}

// Whether a name spelt in mixed case that folds as name may be in the
// directory.
bool filter_may_hold(const DirListing& listing, const char* name, size_t size) {
    size_t a, b;
    filter_bits(listing, name, size, &a, &b);
    return (listing.filter[a / 64] >> (a % 64) & 1) != 0 &&
           (listing.filter[b / 64] >> (b % 64) & 1) != 0;
}

// About the memory a listing takes: its key, its names and its table, and
// what the map spends on an entry.
const size_t ENTRY_OVERHEAD = 128;
size_t cost_of(const std::string& dir, const DirListing& listing) {
    return ENTRY_OVERHEAD + dir.size() + 1 + listing.names.capacity() * sizeof(std::string) +
           listing.name_bytes + listing.slots.capacity() * sizeof(uint64_t) +
           listing.filter.capacity() * sizeof(uint64_t);
}

// What a listing of names of name_bytes would take, its table included.
size_t cost_of_names(const std::string& dir, size_t names, size_t name_bytes) {
    return ENTRY_OVERHEAD + dir.size() + 1 + names * sizeof(std::string) + name_bytes +
           table_size(names) * sizeof(uint64_t);
}

// A filter of 16 to 32 bits a name, as far as the listing's share lets it.
void keep_filter_only(DirListing* listing) {
    size_t live = 0;
    for (const std::string& name : listing->names)
        live += !name.empty();
    size_t words = 8, most = std::max(share() / sizeof(uint64_t), size_t(8));
    while (words < live / 4 && words * 2 <= most)
        words *= 2;
    listing->filter.assign(words, 0);
    for (const std::string& name : listing->names) {
        if (!name.empty())
            filter_add(listing, name.data(), name.size());
    }
    std::vector<std::string>().swap(listing->names);
    std::vector<uint64_t>().swap(listing->slots);
    listing->used = 0;
    listing->name_bytes = 0;
    listing->kept = Kept::Filter;
}

// Keeps the names in mixed case alone, or a filter of them where even those
// take more than the share.
void keep_mixed_only(const std::string& dir, DirListing* listing) {
    std::vector<std::string>& names = listing->names;
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) {
                                   return !in_mixed_case(name.data(), name.size());
                               }),
                names.end());
    listing->kept = Kept::Mixed;
    size_t bytes = 0;
    for (const std::string& name : names)
        bytes += name.size() + 1;
    if (cost_of_names(dir, names.size(), bytes) > share()) {
        keep_filter_only(listing);
        return;
    }
    if (names.empty()) {
        std::vector<std::string>().swap(names);
        std::vector<uint64_t>().swap(listing->slots);
        listing->used = 0;
        listing->name_bytes = 0;
        return;
    }
    rebuild_table(listing, 0);
}

// Takes a directory's names, read now, into a listing: all of them where
// they fit in its share.
void keep_names(const std::string& dir, DirListing* listing, std::vector<std::string>* names) {
    size_t bytes = 0;
    for (const std::string& name : *names)
        bytes += name.size() + 1;
    listing->names.swap(*names);
    if (cost_of_names(dir, listing->names.size(), bytes) > share()) {
        keep_mixed_only(dir, listing);
        return;
    }
    listing->kept = Kept::All;
    rebuild_table(listing, 0);
}

// After a listing grew: what it keeps stays within its share.
void keep_within_share(const std::string& dir, DirListing* listing) {
    if (listing->kept == Kept::All && cost_of(dir, *listing) > share())
        keep_mixed_only(dir, listing);
    if (listing->kept == Kept::Mixed && cost_of(dir, *listing) > share())
        keep_filter_only(listing);
}

void count_again(const std::string& dir, DirListing* listing) {
    g_bytes -= listing->bytes;
    listing->bytes = cost_of(dir, *listing);
    g_bytes += listing->bytes;
}

void drop_listings() {
    g_dirs.clear();
    g_bytes = 0;
    g_last_dir = nullptr;
    g_last_listing = nullptr;
}

// Makes room for more_dirs listings more of more_bytes, sparing the listing
// spare: the listings used least recently keep their names in mixed case
// alone, which costs no answer a reading, and then go, until a quarter of
// each bound is free, so that this is not done again at once.
void give_way(size_t more_dirs, size_t more_bytes, const DirListing* spare) {
    if (g_dirs.size() + more_dirs <= g_max_dirs && g_bytes + more_bytes <= g_max_bytes)
        return;
    size_t dirs_goal = g_max_dirs - g_max_dirs / 4, bytes_goal = g_max_bytes - g_max_bytes / 4;
    std::vector<std::pair<uint64_t, Listings::iterator>> order;
    order.reserve(g_dirs.size());
    for (auto it = g_dirs.begin(); it != g_dirs.end(); ++it) {
        if (&it->second != spare)
            order.emplace_back(it->second.last_use, it);
    }
    std::sort(order.begin(), order.end(),
              [](const std::pair<uint64_t, Listings::iterator>& a,
                 const std::pair<uint64_t, Listings::iterator>& b) { return a.first < b.first; });
    for (auto& use : order) {
        if (g_bytes + more_bytes <= bytes_goal)
            break;
        DirListing& listing = use.second->second;
        if (listing.kept == Kept::All) {
            keep_mixed_only(use.second->first, &listing);
            count_again(use.second->first, &listing);
        }
    }
    for (auto& use : order) {
        if (g_dirs.size() + more_dirs <= dirs_goal && g_bytes + more_bytes <= bytes_goal)
            break;
        g_bytes -= use.second->second.bytes;
        g_dirs.erase(use.second);
    }
    g_last_dir = nullptr;
    g_last_listing = nullptr;
}

// Counts a listing again after a change; past a bound, others give way.
void recount(const std::string& dir, DirListing* listing) {
    keep_within_share(dir, listing);
    count_again(dir, listing);
    give_way(0, 0, listing);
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
    if (g_last_dir == nullptr || *g_last_dir != dir) {
        auto found = g_dirs.find(dir);
        if (found == g_dirs.end())
            return nullptr;
        g_last_dir = &found->first;
        g_last_listing = &found->second;
    }
    g_last_listing->last_use = ++g_clock;
    return g_last_listing;
}

void forget(const std::string& dir) {
    auto found = g_dirs.find(dir);
    if (found == g_dirs.end())
        return;
    g_bytes -= found->second.bytes;
    g_dirs.erase(found);
    g_last_dir = nullptr;
    g_last_listing = nullptr;
}

// Keeps the listing of dir, once others have made room for it.
DirListing* keep_listing(const std::string& dir, DirListing* listing) {
    listing->bytes = cost_of(dir, *listing);
    give_way(1, listing->bytes, nullptr);
    DirListing& kept = g_dirs[dir];
    kept = std::move(*listing);
    g_bytes += kept.bytes;
    known_listing(dir);
    return &kept;
}

// A listing of a directory that could not be read, for lookups that find
// no room for one of their own.
DirListing g_unread;

// The listing of dir, read now; null when dir names no directory that can be
// reached, and then nothing is kept for it.
DirListing* read_listing(const std::string& dir) {
    forget(dir);
    std::vector<std::string> names;
    int listed = g_fs->list_dir(dir, &names);
    if (listed == FS_NOT_DIR)
        return nullptr;
    // A listing too large for the memory left is one that cannot be read:
    // names in it are taken as written.
    try {
        DirListing listing;
        if (listed == 0)
            keep_names(dir, &listing, &names);
        return keep_listing(dir, &listing);
    } catch (const std::bad_alloc&) {
        memory_ran_out();
        drop_listings();
    }
    std::vector<std::string>().swap(names);
    try {
        DirListing unread;
        return keep_listing(dir, &unread);
    } catch (const std::bad_alloc&) {
        return &g_unread;
    }
}

// What a lookup of a name found.
enum class Lookup {
    Found,      // spelt as *found
    Missing,    // no entry has the name
    Unknown,    // the directory cannot be read: taken as written
    NotInADir,  // the path leads to no directory that can be reached
};

// Whether dir holds an entry spelt name, whatever it is; a link is not
// followed. path is dir, given back as it was.
bool has_entry(std::string* path, const char* name, size_t size) {
    size_t at = path->size();
    if (path->empty() || path->back() != '/')
        *path += '/';
    path->append(name, size);
    bool found = g_fs->path_type(*path, nullptr) > PATH_MISSING;
    path->resize(at);
    return found;
}

// The directory read through for a name: what a directory whose names in
// mixed case are too many to keep costs such a name.
Lookup search_through(const std::string& dir, const char* name, size_t size, std::string* found) {
    std::vector<std::string> names;
    int listed = g_fs->list_dir(dir, &names);
    if (listed == FS_NOT_DIR)
        return Lookup::NotInADir;
    if (listed != 0)
        return Lookup::Unknown;
    const std::string* best = nullptr;
    for (const std::string& entry : names) {
        if (entry.size() != size || !same_folded(entry.data(), name, size))
            continue;
        if (memcmp(entry.data(), name, size) == 0) {
            best = &entry;
            break;
        }
        if (best == nullptr || entry < *best)
            best = &entry;
    }
    if (best == nullptr)
        return Lookup::Missing;
    *found = *best;
    return Lookup::Found;
}

Lookup found_as(const std::string& spelling, std::string* found) {
    *found = spelling;
    return Lookup::Found;
}

Lookup found_in(const std::string* entry, std::string* found) {
    if (entry == nullptr)
        return Lookup::Missing;
    return found_as(*entry, found);
}

// A record of the directory dir, not read yet: reading one costs about as
// much as looking up a name for every 128 bytes of its size (on ext4 some 30
// bytes a name; a name looked up costs about four names read). Null where
// dir is no directory, which a reading then tells apart from one that cannot
// be reached.
DirListing* first_look(const std::string& dir) {
    FileId id;
    if (g_fs->path_id(dir, &id) != 0 || !id.is_dir)
        return nullptr;
    DirListing unread;
    unread.kept = Kept::Unread;
    unread.lookups_left =
        std::max(static_cast<size_t>(id.size > 0 ? id.size / 128 : 0), size_t(32));
    return keep_listing(dir, &unread);
}

// The entry of the directory dir (the path so far, given back as it was)
// that name means.
Lookup look_up(std::string* dir, const char* name, size_t size, std::string* found) {
    DirListing* listing = known_listing(*dir);
    if (listing == nullptr)
        listing = first_look(*dir);
    else if (listing->kept == Kept::Unread && --listing->lookups_left == 0)
        listing = read_listing(*dir);
    if (listing == nullptr)
        listing = read_listing(*dir);
    if (listing == nullptr)
        return Lookup::NotInADir;
    if (listing->kept == Kept::All)
        return found_in(match_entry(*listing, name, size), found);

    // As written: an exact match wins whatever else the directory holds.
    if (has_entry(dir, name, size)) {
        found->assign(name, size);
        return Lookup::Found;
    }
    // In upper case: the bytewise smallest of all its spellings.
    static std::string upper, lower;
    upper.assign(name, size);
    lower.assign(name, size);
    for (size_t i = 0; i < size; ++i) {
        upper[i] = ascii_upper(name[i]);
        lower[i] = ascii_lower(name[i]);
    }
    if (upper.compare(0, std::string::npos, name, size) != 0 &&
        has_entry(dir, upper.data(), upper.size()))
        return found_as(upper, found);

    // Only now can another spelling be the answer: one in mixed case (each
    // is smaller than the one in lower case), else the one in lower case.
    if (listing->kept == Kept::Unread) {
        listing = read_listing(*dir);
        if (listing == nullptr)
            return Lookup::NotInADir;
        if (listing->kept == Kept::All)
            return found_in(match_entry(*listing, name, size), found);
    }
    switch (listing->kept) {
    case Kept::Unread:  // read above
    case Kept::Nothing:
        return Lookup::Unknown;
    case Kept::Mixed: {
        const std::string* mixed = match_entry(*listing, name, size);
        if (mixed != nullptr)
            return found_as(*mixed, found);
        break;
    }
    case Kept::Filter:
        if (filter_may_hold(*listing, name, size))
            return search_through(*dir, name, size, found);
        break;
    case Kept::All:
        break;
    }
    if (lower.compare(0, std::string::npos, name, size) != 0 &&
        has_entry(dir, lower.data(), lower.size()))
        return found_as(lower, found);
    return Lookup::Missing;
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
    static std::string found;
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
        Lookup lookup = Lookup::Unknown;
        if (found_all && !dots) {
            try {
                lookup = look_up(&path, name, size, &found);
            } catch (const std::bad_alloc&) {
                memory_ran_out();
                drop_listings();
            }
            // Below a file, or where nothing can be, or a name that is not
            // there: nothing after it can be either.
            found_all = lookup == Lookup::Found || lookup == Lookup::Unknown;
        }
        if (lookup == Lookup::Found)
            append(&path, found.data(), found.size());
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
    const char* name = host.data() + at;
    size_t size = host.size() - at;
    try {
        switch (listing->kept) {
        case Kept::All:
            add_entry(listing, name, size);
            break;
        case Kept::Mixed:
            if (in_mixed_case(name, size))
                add_entry(listing, name, size);
            break;
        case Kept::Filter:
            if (in_mixed_case(name, size))
                filter_add(listing, name, size);
            break;
        case Kept::Unread:
        case Kept::Nothing:
            break;
        }
        recount(*dir, listing);
    } catch (const std::bad_alloc&) {
        // Forgotten, the directory is read again as it is needed.
        memory_ran_out();
        drop_listings();
    }
}

void resolve_note_removed(const std::string& host) {
    const std::string* dir;
    size_t at;
    DirListing* listing = listing_holding(host, &dir, &at);
    // A filter keeps the name: a lookup that it sends through the directory
    // finds it gone.
    if (listing != nullptr && (listing->kept == Kept::All || listing->kept == Kept::Mixed))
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
    for (auto& dir : g_dirs) {
        keep_within_share(dir.first, &dir.second);
        count_again(dir.first, &dir.second);
    }
    give_way(0, 0, nullptr);
}
