// DOS path resolution for POSIX hosts.
//
// The listings of the directories a run walks through are read once and kept,
// folded to lower case, so that thousands of entries in one directory cost one
// scan of it rather than one scan each.
#include <stdlib.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fs.h"
#include "platform/resolve.h"

namespace {

struct DirListing {
    bool readable;
    // Folded name to every entry that folds to it; the first is the bytewise
    // smallest, the one a case-insensitive match takes.
    std::unordered_map<std::string, std::set<std::string>> names;
};

std::unordered_map<std::string, DirListing> g_dirs;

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

std::string fold(const std::string& name) {
    std::string folded = name;
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

DirListing* listing_of(const std::string& dir) {
    auto found = g_dirs.find(dir);
    if (found != g_dirs.end())
        return &found->second;
    DirListing& listing = g_dirs[dir];
    std::vector<std::string> names;
    listing.readable = g_fs->list_dir(dir, &names) == 0;
    for (const std::string& name : names)
        listing.names[fold(name)].insert(name);
    return &listing;
}

// The entry of dir that name means, or null when there is none. An exact
// match wins over one that differs in case.
const std::string* match_entry(DirListing* listing, const std::string& name) {
    auto found = listing->names.find(fold(name));
    if (found == listing->names.end())
        return nullptr;
    auto exact = found->second.find(name);
    if (exact != found->second.end())
        return &*exact;
    return &*found->second.begin();
}

// Adds a component to a host path in place: paths are built for every file
// an entry touches, several times an entry.
void append(std::string* path, const char* name, size_t size) {
    if (path->empty() || path->back() != '/')
        *path += '/';
    path->append(name, size);
}

// Splits a host path into its directory and its last component.
bool split_host(const std::string& host, std::string* dir, std::string* name) {
    size_t slash = host.rfind('/');
    if (slash == std::string::npos || slash + 1 == host.size())
        return false;
    *dir = slash == 0 ? "/" : host.substr(0, slash);
    *name = host.substr(slash + 1);
    return true;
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
        std::string name(p, end);
        p = end;
        if (name == "." || name == "..") {
            append(&path, name.data(), name.size());
            continue;
        }
        const std::string* entry = nullptr;
        if (found_all) {
            DirListing* listing = listing_of(path);
            if (listing->readable) {
                entry = match_entry(listing, name);
                found_all = entry != nullptr;
            }
        }
        const std::string& component = entry != nullptr ? *entry : name;
        append(&path, component.data(), component.size());
    }
    // "FILE\" must not open FILE: DOS refuses it, and so does the host.
    if (p != rest && is_dos_separator(p[-1]) && path.back() != '/')
        path += '/';
    *exists = found_all;
    return 0;
}

void resolve_note_created(const std::string& host) {
    std::string dir, name;
    if (!split_host(host, &dir, &name))
        return;
    auto found = g_dirs.find(dir);
    if (found != g_dirs.end())
        found->second.names[fold(name)].insert(name);
}

void resolve_note_removed(const std::string& host) {
    std::string dir, name;
    if (!split_host(host, &dir, &name))
        return;
    auto found = g_dirs.find(dir);
    if (found == g_dirs.end())
        return;
    auto entry = found->second.names.find(fold(name));
    if (entry == found->second.names.end())
        return;
    entry->second.erase(name);
    if (entry->second.empty())
        found->second.names.erase(entry);
}

void resolve_reset() {
    g_dirs.clear();
    for (Drive& drive : g_drives)
        drive = Drive();
}
