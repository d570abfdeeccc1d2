// A file system for the tests that loses, on command, what a power cut
// loses. It keeps every file twice, in memory: what the programs see (the
// live state) and what a disk would still hold after the power went (the
// durable state). Only what reaches a file system server counts: an fsync of
// a file makes its bytes durable, an fsync of a directory its names. The
// kernel passes neither syncfs() nor sync() to a FUSE server, so neither
// makes anything durable here, exactly as on any FUSE file system. A rename
// is one step, as in a journal: once either directory's half of it is
// committed, so is the other's.
//
// A real cut leaves no process running: cut when no program holds a file
// open here (a file held across a cut goes on with its bytes as they were
// made durable, or nameless when the cut took its name).
//
// Usage: tarv-powercut-fs [-o option[,option...]] mountpoint
//
//   strict_names        a name is durable only once its directory is
//                       fsynced; by default an fsync of a file commits its
//                       own names too (and its directories' names up to the
//                       root), as ext4's journal does
//   names_without_data  at a cut every name survives, pointing at its file's
//                       durable bytes (which may be none): the journal
//                       committed the names, the data never came
//   no_modes            a file's mode and owner cannot be changed: a change
//                       of either fails with ENOSYS, as on a FUSE FAT file
//                       system, whose mount fixes them
//   image=PATH          the state is read from PATH at the start (when it
//                       exists) and written there at the end, so that an
//                       unmount and a mount again is a reboot that changes
//                       nothing; only a cut loses anything
//
// Any other option goes to FUSE. default_permissions is always on, so the
// kernel checks permissions as on any disk, and allow_other when started by
// root, so that the tests' runs as another user can reach the files.
//
// The control file /.powercut (not listed, readable and writable by the
// server's user only) takes commands, one write of whitespace-separated
// words: "cut" (every undurable byte and name is lost), "sync" (everything is
// made durable, without counting: a fixture that has long been on disk) and
// "reset" (the counts start again). An unknown word fails the write with
// EINVAL and nothing is done. Reading it gives the counts: "cuts <n>", then a
// line "<request> <n> <path>" for every fsync, fdatasync and fsyncdir request
// seen, by the path the file had then. SIGUSR1 cuts the power too.
//
// When the server is mounted it prints "ready" on its standard output; it
// exits with status 3 when the mount fails, 1 on any other failure.
#define FUSE_USE_VERSION 34
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Ino = fuse_ino_t;
using Link = std::pair<Ino, std::string>;  // a directory and a name in it

const Ino kRoot = FUSE_ROOT_ID;
const Ino kControl = FUSE_ROOT_ID + 1;
const char kControlName[] = ".powercut";
const size_t kNameMax = 255;
const size_t kMaxSize = size_t{1} << 34;  // 16 GiB, all of it in memory

struct Options {
    bool strict_names = false;
    bool names_without_data = false;
    bool no_modes = false;
    std::string image;
};

struct Attr {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    dev_t rdev = 0;
    timespec atime{}, mtime{}, ctime{};
};

struct Node {
    Ino ino = 0;
    Attr attr;
    Attr durable_attr;
    std::string data;  // a file's bytes, or a symbolic link's target
    std::string durable_data;
    std::map<std::string, Ino> entries;  // a directory's names
    std::map<std::string, Ino> durable_entries;
    std::set<Link> links;  // where this node is named
    std::set<Link> durable_links;
    uint64_t subdirs = 0;  // live directories among the entries
    uint64_t lookups = 0;  // the kernel's references
    uint64_t opens = 0;
};

bool is_dir(const Node& n) {
    return S_ISDIR(n.attr.mode);
}

bool is_file(const Node& n) {
    return S_ISREG(n.attr.mode);
}

// What a read of the control file gives, taken when it is opened.
struct ControlHandle {
    std::string report;
};

// A directory's names as they were when it was opened, so that its readers
// go on at the right place whatever is made or removed meanwhile.
struct DirHandle {
    struct Entry {
        std::string name;
        Ino ino;
        mode_t mode;
    };
    std::vector<Entry> entries;
};

struct State {
    std::mutex lock;
    Options options;
    std::unordered_map<Ino, std::unique_ptr<Node>> nodes;
    Ino next_ino = kControl + 1;
    uint64_t cuts = 0;
    std::map<std::pair<std::string, std::string>, uint64_t> counts;  // (request, path)
    // The handles the kernel holds, by number. Not every one is released:
    // at an unmount the kernel drops the releases it has not sent yet (seen
    // right after a killed program's many closes). Kept here, a handle goes
    // with the state whatever the kernel sends.
    std::map<uint64_t, std::unique_ptr<ControlHandle>> controls;
    std::map<uint64_t, std::unique_ptr<DirHandle>> dirs;
    uint64_t next_handle = 1;
};

State g_state;

timespec now() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

Node* find(Ino ino) {
    auto it = g_state.nodes.find(ino);
    return it == g_state.nodes.end() ? nullptr : it->second.get();
}

Ino find_in(const std::map<std::string, Ino>& names, const std::string& name) {
    auto it = names.find(name);
    return it == names.end() ? 0 : it->second;
}

void touch(Node& n) {
    n.attr.mtime = n.attr.ctime = now();
}

// A node that nothing names, durably or not, and that neither the kernel nor
// an open file holds any more is gone.
void free_if_unused(Ino ino);

void add_live(Node& dir, const std::string& name, Node& child) {
    dir.entries[name] = child.ino;
    child.links.insert({dir.ino, name});
    if (is_dir(child))
        dir.subdirs++;
}

// Takes the name away; the node it named is freed by the caller, once the
// whole request is done with it.
Ino remove_live(Node& dir, const std::string& name) {
    auto it = dir.entries.find(name);
    Ino ino = it->second;
    Node* child = find(ino);
    child->links.erase({dir.ino, name});
    if (is_dir(*child))
        dir.subdirs--;
    dir.entries.erase(it);
    return ino;
}

// Makes the durable name dir/name point at ino (0: at nothing).
void set_durable(Node& dir, const std::string& name, Ino ino) {
    Ino old = find_in(dir.durable_entries, name);
    if (old == ino)
        return;
    if (old != 0) {
        dir.durable_entries.erase(name);
        find(old)->durable_links.erase({dir.ino, name});
    }
    if (ino != 0) {
        dir.durable_entries[name] = ino;
        find(ino)->durable_links.insert({dir.ino, name});
    }
    if (old != 0)
        free_if_unused(old);
}

void free_if_unused(Ino ino) {
    Node* n = find(ino);
    if (n == nullptr || ino == kRoot || !n->links.empty() || !n->durable_links.empty() ||
        n->lookups != 0 || n->opens != 0)
        return;
    // A directory's live names are gone before its own (it is empty or
    // unreachable); its durable names go with it.
    std::vector<std::string> names;
    for (const auto& entry : n->durable_entries)
        names.push_back(entry.first);
    for (const auto& name : names)
        set_durable(*n, name, 0);
    g_state.nodes.erase(ino);
}

// The path a node is named by, for the counts.
std::string path_of(Ino ino) {
    std::string path;
    for (int depth = 0; ino != kRoot && depth < 4096; depth++) {
        Node* n = find(ino);
        if (n == nullptr || n->links.empty())
            return "(unlinked)" + path;
        const Link& link = *n->links.begin();
        path = "/" + link.second + path;
        ino = link.first;
    }
    return path.empty() ? "/" : path;
}

// Makes dir/name durable as it is now. A rename is one step in a real file
// system's journal: once one directory's half of it is committed, so is the
// other's. So a node that gets a durable name here loses the durable names
// it no longer has, and a node that loses its last durable name here gets
// the names it has now: a moved file is never found under both names, or
// under neither, after a cut.
void commit_name(Node& dir, const std::string& name) {
    Ino live = find_in(dir.entries, name);
    Ino old = find_in(dir.durable_entries, name);
    if (live == old)
        return;
    std::deque<Ino> gained, lost;
    if (live != 0)
        gained.push_back(live);
    if (old != 0)
        lost.push_back(old);
    set_durable(dir, name, live);
    // Each step below makes one more durable name as it is live, so the
    // work ends.
    while (!gained.empty() || !lost.empty()) {
        if (!gained.empty()) {
            Node* n = find(gained.front());
            gained.pop_front();
            if (n == nullptr)
                continue;
            std::vector<Link> stale;
            for (const Link& l : n->durable_links)
                if (n->links.count(l) == 0)
                    stale.push_back(l);
            // Only the old name goes: whatever another node now has under
            // it is not part of this move.
            for (const Link& l : stale)
                set_durable(*find(l.first), l.second, 0);
            continue;
        }
        Ino ino = lost.front();
        lost.pop_front();
        Node* n = find(ino);
        if (n == nullptr || !n->durable_links.empty())
            continue;
        std::vector<Link> named(n->links.begin(), n->links.end());
        for (const Link& l : named) {
            Node* d = find(l.first);
            Ino replaced = find_in(d->durable_entries, l.second);
            set_durable(*d, l.second, ino);
            if (replaced != 0)
                lost.push_back(replaced);
        }
    }
}

// The names of the directories that lead to dir, as they are now.
void commit_path_to(Ino dir) {
    for (int depth = 0; dir != kRoot && depth < 4096; depth++) {
        Node* n = find(dir);
        if (n == nullptr || n->links.empty())
            return;
        Link link = *n->links.begin();
        commit_name(*find(link.first), link.second);
        dir = link.first;
    }
}

// An fsync of a file (or of a directory, for its own attributes).
void commit_node(Node& n) {
    n.durable_data = n.data;
    n.durable_attr = n.attr;
    if (g_state.options.strict_names)
        return;
    std::vector<Link> named(n.links.begin(), n.links.end());
    for (const Link& l : named) {
        commit_name(*find(l.first), l.second);
        commit_path_to(l.first);
    }
}

void commit_dir(Node& dir) {
    std::set<std::string> names;
    for (const auto& entry : dir.entries)
        names.insert(entry.first);
    for (const auto& entry : dir.durable_entries)
        names.insert(entry.first);
    for (const auto& name : names)
        commit_name(dir, name);
    dir.durable_attr = dir.attr;
    if (!g_state.options.strict_names)
        commit_path_to(dir.ino);
}

void count(const char* request, Ino ino) {
    g_state.counts[{request, path_of(ino)}]++;
}

// Everything as it is now becomes durable.
void sync_all() {
    for (auto& entry : g_state.nodes) {
        Node& n = *entry.second;
        n.durable_data = n.data;
        n.durable_attr = n.attr;
    }
    std::vector<Ino> dirs;
    for (auto& entry : g_state.nodes)
        if (is_dir(*entry.second))
            dirs.push_back(entry.first);
    for (Ino ino : dirs) {
        Node* dir = find(ino);
        if (dir == nullptr)
            continue;
        std::set<std::string> names;
        for (const auto& e : dir->entries)
            names.insert(e.first);
        for (const auto& e : dir->durable_entries)
            names.insert(e.first);
        for (const auto& name : names)
            set_durable(*dir, name, find_in(dir->entries, name));
    }
}

// Rebuilds the names every node has, and the counts of subdirectories, from
// the directories' entries.
void relink_all() {
    for (auto& entry : g_state.nodes) {
        entry.second->links.clear();
        entry.second->durable_links.clear();
        entry.second->subdirs = 0;
    }
    for (auto& entry : g_state.nodes) {
        Node& dir = *entry.second;
        for (const auto& e : dir.entries) {
            Node& child = *find(e.second);
            child.links.insert({dir.ino, e.first});
            if (is_dir(child))
                dir.subdirs++;
        }
        for (const auto& e : dir.durable_entries)
            find(e.second)->durable_links.insert({dir.ino, e.first});
    }
}

// The power goes: what a reboot finds is what is durable, reached from the
// root through durable names. A directory that two durable names reach
// keeps the first.
void cut() {
    g_state.cuts++;
    if (g_state.options.names_without_data) {
        for (auto& entry : g_state.nodes) {
            Node& n = *entry.second;
            if (!is_dir(n))
                continue;
            n.durable_entries = n.entries;
        }
    }
    std::set<Ino> reached{kRoot};
    std::deque<Ino> todo{kRoot};
    while (!todo.empty()) {
        Node& dir = *find(todo.front());
        todo.pop_front();
        for (auto it = dir.durable_entries.begin(); it != dir.durable_entries.end();) {
            Node& child = *find(it->second);
            bool seen = reached.count(child.ino) != 0;
            if (seen && is_dir(child)) {
                it = dir.durable_entries.erase(it);
                continue;
            }
            if (!seen) {
                reached.insert(child.ino);
                if (is_dir(child))
                    todo.push_back(child.ino);
            }
            ++it;
        }
    }
    for (auto& entry : g_state.nodes) {
        Node& n = *entry.second;
        if (reached.count(n.ino) == 0) {
            // Gone; only a reference the kernel or an open file still holds
            // keeps it, nameless, until that goes too.
            n.entries.clear();
            n.durable_entries.clear();
            continue;
        }
        n.data = n.durable_data;
        if (g_state.options.names_without_data)
            n.durable_attr = n.attr;
        else
            n.attr = n.durable_attr;
        n.entries = n.durable_entries;
    }
    relink_all();
    std::vector<Ino> all;
    for (auto& entry : g_state.nodes)
        all.push_back(entry.first);
    for (Ino ino : all)
        free_if_unused(ino);
}

std::string report() {
    std::string text = "cuts " + std::to_string(g_state.cuts) + "\n";
    for (const auto& entry : g_state.counts)
        text += entry.first.first + " " + std::to_string(entry.second) + " " + entry.first.second +
                "\n";
    return text;
}

// Runs the commands of one write to the control file: all of them, or none
// when one is unknown.
int run_commands(const std::string& text) {
    std::vector<std::string> words;
    size_t at = 0;
    while (true) {
        at = text.find_first_not_of(" \t\r\n", at);
        if (at == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t\r\n", at);
        words.push_back(text.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    for (const auto& word : words)
        if (word != "cut" && word != "sync" && word != "reset")
            return EINVAL;
    for (const auto& word : words) {
        if (word == "cut")
            cut();
        else if (word == "sync")
            sync_all();
        else
            g_state.counts.clear();
    }
    return 0;
}

// --- What the kernel is told ---

void fill_stat(const Node& n, struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_ino = n.ino;
    st->st_mode = n.attr.mode;
    st->st_nlink = is_dir(n) ? 2 + n.subdirs : n.links.size();
    st->st_uid = n.attr.uid;
    st->st_gid = n.attr.gid;
    st->st_rdev = n.attr.rdev;
    st->st_size = static_cast<off_t>(n.data.size());
    st->st_blksize = 4096;
    // Never fewer blocks than the length: no file here has holes.
    st->st_blocks = static_cast<blkcnt_t>((n.data.size() + 4095) / 4096 * 8);
    st->st_atim = n.attr.atime;
    st->st_mtim = n.attr.mtime;
    st->st_ctim = n.attr.ctime;
}

void fill_control_stat(struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_ino = kControl;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_uid = geteuid();
    st->st_gid = getegid();
    st->st_blksize = 4096;
}

// Every answer times out at once, so that the kernel asks again for every
// name and every attribute and never serves what a cut took away.
void reply_entry(fuse_req_t req, Node& n) {
    fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = n.ino;
    fill_stat(n, &e.attr);
    n.lookups++;
    fuse_reply_entry(req, &e);
}

bool control_name(Ino parent, const char* name) {
    return parent == kRoot && strcmp(name, kControlName) == 0;
}

// The directory a request names, or an error for it.
int dir_of(Ino ino, Node** dir) {
    *dir = find(ino);
    if (*dir == nullptr)
        return ENOENT;
    return is_dir(**dir) ? 0 : ENOTDIR;
}

// --- The requests ---

void op_init(void*, fuse_conn_info* conn) {
    // Every write reaches the server when it is made, so what the server
    // holds is what the programs wrote.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

void op_lookup(fuse_req_t req, Ino parent, const char* name) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    if (control_name(parent, name)) {
        fuse_entry_param e;
        memset(&e, 0, sizeof e);
        e.ino = kControl;
        fill_control_stat(&e.attr);
        fuse_reply_entry(req, &e);
        return;
    }
    Node* dir;
    if (int err = dir_of(parent, &dir)) {
        fuse_reply_err(req, err);
        return;
    }
    Ino ino = find_in(dir->entries, name);
    if (ino == 0) {
        fuse_reply_err(req, strlen(name) > kNameMax ? ENAMETOOLONG : ENOENT);
        return;
    }
    reply_entry(req, *find(ino));
}

void forget_one(Ino ino, uint64_t nlookup) {
    Node* n = find(ino);
    if (n == nullptr)
        return;
    n->lookups -= std::min(n->lookups, nlookup);
    free_if_unused(ino);
}

void op_forget(fuse_req_t req, Ino ino, uint64_t nlookup) {
    {
        std::lock_guard<std::mutex> hold(g_state.lock);
        forget_one(ino, nlookup);
    }
    fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    {
        std::lock_guard<std::mutex> hold(g_state.lock);
        for (size_t i = 0; i < count; i++)
            forget_one(forgets[i].ino, forgets[i].nlookup);
    }
    fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, Ino ino, fuse_file_info*) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    struct stat st;
    if (ino == kControl) {
        fill_control_stat(&st);
        fuse_reply_attr(req, &st, 0);
        return;
    }
    Node* n = find(ino);
    if (n == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fill_stat(*n, &st);
    fuse_reply_attr(req, &st, 0);
}

void op_setattr(fuse_req_t req, Ino ino, struct stat* attr, int to_set, fuse_file_info*) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    struct stat st;
    if (ino == kControl) {
        // Opening it with O_TRUNC, as a shell's redirection does, is fine.
        if (to_set & ~FUSE_SET_ATTR_SIZE) {
            fuse_reply_err(req, EPERM);
            return;
        }
        fill_control_stat(&st);
        fuse_reply_attr(req, &st, 0);
        return;
    }
    Node* n = find(ino);
    if (n == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if ((to_set & FUSE_SET_ATTR_SIZE) && !is_file(*n)) {
        fuse_reply_err(req, is_dir(*n) ? EISDIR : EINVAL);
        return;
    }
    if ((to_set & FUSE_SET_ATTR_SIZE) && static_cast<uint64_t>(attr->st_size) > kMaxSize) {
        fuse_reply_err(req, EFBIG);
        return;
    }
    if (g_state.options.no_modes &&
        (to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    timespec t = now();
    if (to_set & FUSE_SET_ATTR_MODE)
        n->attr.mode = (n->attr.mode & S_IFMT) | (attr->st_mode & 07777);
    if (to_set & FUSE_SET_ATTR_UID)
        n->attr.uid = attr->st_uid;
    if (to_set & FUSE_SET_ATTR_GID)
        n->attr.gid = attr->st_gid;
    if (to_set & FUSE_SET_ATTR_SIZE) {
        n->data.resize(static_cast<size_t>(attr->st_size), '\0');
        n->attr.mtime = t;
    }
    if (to_set & FUSE_SET_ATTR_ATIME_NOW)
        n->attr.atime = t;
    else if (to_set & FUSE_SET_ATTR_ATIME)
        n->attr.atime = attr->st_atim;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW)
        n->attr.mtime = t;
    else if (to_set & FUSE_SET_ATTR_MTIME)
        n->attr.mtime = attr->st_mtim;
    n->attr.ctime = (to_set & FUSE_SET_ATTR_CTIME) ? attr->st_ctim : t;
    fill_stat(*n, &st);
    fuse_reply_attr(req, &st, 0);
}

void op_readlink(fuse_req_t req, Ino ino) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    Node* n = find(ino);
    if (n == nullptr || !S_ISLNK(n->attr.mode)) {
        fuse_reply_err(req, n == nullptr ? ENOENT : EINVAL);
        return;
    }
    fuse_reply_readlink(req, n->data.c_str());
}

// A new node named parent/name. Its durable state is what it is made with:
// no bytes, its first attributes.
int make_node(fuse_req_t req, Ino parent, const char* name, mode_t mode, dev_t rdev,
              const std::string& target, Node** made) {
    if (control_name(parent, name))
        return EEXIST;
    Node* dir;
    if (int err = dir_of(parent, &dir))
        return err;
    if (strlen(name) > kNameMax)
        return ENAMETOOLONG;
    if (dir->entries.count(name) != 0)
        return EEXIST;
    const fuse_ctx* ctx = fuse_req_ctx(req);
    auto n = std::make_unique<Node>();
    n->ino = g_state.next_ino++;
    n->attr.mode = mode;
    n->attr.uid = ctx->uid;
    n->attr.gid = ctx->gid;
    // A directory with the set-group-id bit hands its group down, as on
    // any disk.
    if (dir->attr.mode & S_ISGID) {
        n->attr.gid = dir->attr.gid;
        if (S_ISDIR(mode))
            n->attr.mode |= S_ISGID;
    }
    n->attr.rdev = rdev;
    n->attr.atime = n->attr.mtime = n->attr.ctime = now();
    n->durable_attr = n->attr;
    n->data = target;
    n->durable_data = target;
    Node* child = n.get();
    g_state.nodes[child->ino] = std::move(n);
    add_live(*dir, name, *child);
    touch(*dir);
    *made = child;
    return 0;
}

void reply_made(fuse_req_t req, int err, Node* made) {
    if (err != 0)
        fuse_reply_err(req, err);
    else
        reply_entry(req, *made);
}

void op_mknod(fuse_req_t req, Ino parent, const char* name, mode_t mode, dev_t rdev) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    Node* made = nullptr;
    int err = S_ISDIR(mode) || S_ISLNK(mode)
                  ? EINVAL
                  : make_node(req, parent, name, mode, rdev, std::string(), &made);
    reply_made(req, err, made);
}

void op_mkdir(fuse_req_t req, Ino parent, const char* name, mode_t mode) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    Node* made = nullptr;
    int err = make_node(req, parent, name, S_IFDIR | (mode & 07777), 0, std::string(), &made);
    reply_made(req, err, made);
}

void op_symlink(fuse_req_t req, const char* target, Ino parent, const char* name) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    Node* made = nullptr;
    int err = make_node(req, parent, name, S_IFLNK | 0777, 0, target, &made);
    reply_made(req, err, made);
}

void op_unlink(fuse_req_t req, Ino parent, const char* name) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    if (control_name(parent, name)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    Node* dir;
    if (int err = dir_of(parent, &dir)) {
        fuse_reply_err(req, err);
        return;
    }
    Ino ino = find_in(dir->entries, name);
    if (ino == 0 || is_dir(*find(ino))) {
        fuse_reply_err(req, ino == 0 ? ENOENT : EISDIR);
        return;
    }
    remove_live(*dir, name);
    touch(*dir);
    find(ino)->attr.ctime = dir->attr.mtime;
    free_if_unused(ino);
    fuse_reply_err(req, 0);
}

void op_rmdir(fuse_req_t req, Ino parent, const char* name) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    Node* dir;
    if (int err = dir_of(parent, &dir)) {
        fuse_reply_err(req, err);
        return;
    }
    Ino ino = find_in(dir->entries, name);
    if (ino == 0 || !is_dir(*find(ino))) {
        fuse_reply_err(req, ino == 0 ? ENOENT : ENOTDIR);
        return;
    }
    if (!find(ino)->entries.empty()) {
        fuse_reply_err(req, ENOTEMPTY);
        return;
    }
    remove_live(*dir, name);
    touch(*dir);
    free_if_unused(ino);
    fuse_reply_err(req, 0);
}

// Whether dir is ino or lies below it.
bool inside(Ino dir, Ino ino) {
    for (int depth = 0; depth < 4096; depth++) {
        if (dir == ino)
            return true;
        Node* n = find(dir);
        if (dir == kRoot || n == nullptr || n->links.empty())
            return false;
        dir = n->links.begin()->first;
    }
    return true;
}

int rename_node(Ino parent, const char* name, Ino newparent, const char* newname,
                unsigned int flags) {
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE | RENAME_EXCHANGE))
        return EINVAL;
    if ((flags & RENAME_NOREPLACE) && (flags & RENAME_EXCHANGE))
        return EINVAL;
    if (control_name(parent, name) || control_name(newparent, newname))
        return EPERM;
    Node *from, *to;
    if (int err = dir_of(parent, &from))
        return err;
    if (int err = dir_of(newparent, &to))
        return err;
    if (strlen(newname) > kNameMax)
        return ENAMETOOLONG;
    Ino moved = find_in(from->entries, name);
    if (moved == 0)
        return ENOENT;
    Ino there = find_in(to->entries, newname);
    Node* m = find(moved);
    if (is_dir(*m) && inside(newparent, moved))
        return EINVAL;
    if (flags & RENAME_EXCHANGE) {
        if (there == 0)
            return ENOENT;
        if (there == moved)
            return 0;
        Node* t = find(there);
        if (is_dir(*t) && inside(parent, there))
            return EINVAL;
        remove_live(*from, name);
        remove_live(*to, newname);
        add_live(*from, name, *t);
        add_live(*to, newname, *m);
    } else {
        if (there == moved)
            return 0;
        if (there != 0) {
            Node* t = find(there);
            if (flags & RENAME_NOREPLACE)
                return EEXIST;
            if (is_dir(*m) && !is_dir(*t))
                return ENOTDIR;
            if (!is_dir(*m) && is_dir(*t))
                return EISDIR;
            if (is_dir(*t) && !t->entries.empty())
                return ENOTEMPTY;
            remove_live(*to, newname);
        }
        remove_live(*from, name);
        add_live(*to, newname, *m);
    }
    touch(*from);
    touch(*to);
    m->attr.ctime = to->attr.mtime;
    if (there != 0)
        free_if_unused(there);
    return 0;
}

void op_rename(fuse_req_t req, Ino parent, const char* name, Ino newparent, const char* newname,
               unsigned int flags) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    fuse_reply_err(req, rename_node(parent, name, newparent, newname, flags));
}

void op_link(fuse_req_t req, Ino ino, Ino newparent, const char* newname) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    Node* n = find(ino);
    Node* dir;
    int err = ino == kControl || n == nullptr ? EPERM : dir_of(newparent, &dir);
    if (err == 0 && is_dir(*n))
        err = EPERM;
    else if (err == 0 && control_name(newparent, newname))
        err = EEXIST;
    else if (err == 0 && strlen(newname) > kNameMax)
        err = ENAMETOOLONG;
    else if (err == 0 && dir->entries.count(newname) != 0)
        err = EEXIST;
    if (err != 0) {
        fuse_reply_err(req, err);
        return;
    }
    add_live(*dir, newname, *n);
    touch(*dir);
    n->attr.ctime = dir->attr.mtime;
    reply_entry(req, *n);
}

// An open of an existing file.
int open_node(Node& n, fuse_file_info* fi) {
    if (is_dir(n))
        return EISDIR;
    if (!is_file(n))
        return ENXIO;
    if ((fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY && !n.data.empty()) {
        n.data.clear();
        touch(n);
    }
    n.opens++;
    // The kernel drops what it cached of the file at every open: a cut may
    // have changed it behind the kernel's back.
    fi->keep_cache = 0;
    return 0;
}

void op_open(fuse_req_t req, Ino ino, fuse_file_info* fi) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    if (ino == kControl) {
        fi->fh = g_state.next_handle++;
        g_state.controls[fi->fh].reset(new ControlHandle{report()});
        fi->direct_io = 1;
        fuse_reply_open(req, fi);
        return;
    }
    Node* n = find(ino);
    int err = n == nullptr ? ENOENT : open_node(*n, fi);
    if (err != 0)
        fuse_reply_err(req, err);
    else
        fuse_reply_open(req, fi);
}

void op_create(fuse_req_t req, Ino parent, const char* name, mode_t mode, fuse_file_info* fi) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    if (control_name(parent, name)) {
        fuse_reply_err(req, EEXIST);
        return;
    }
    Node* dir;
    if (int err = dir_of(parent, &dir)) {
        fuse_reply_err(req, err);
        return;
    }
    Node* n = nullptr;
    int err = 0;
    Ino ino = find_in(dir->entries, name);
    if (ino != 0 && (fi->flags & O_EXCL))
        err = EEXIST;
    else if (ino != 0)
        // Made by someone else since the kernel looked: opened as it is.
        err = open_node(*(n = find(ino)), fi);
    else if ((err = make_node(req, parent, name, S_IFREG | (mode & 07777), 0, std::string(), &n)) ==
             0)
        err = open_node(*n, fi);
    if (err != 0) {
        fuse_reply_err(req, err);
        return;
    }
    n->lookups++;
    fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = n->ino;
    fill_stat(*n, &e.attr);
    fuse_reply_create(req, &e, fi);
}

void op_read(fuse_req_t req, Ino ino, size_t size, off_t off, fuse_file_info* fi) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    const std::string* data;
    if (ino == kControl) {
        data = &g_state.controls.at(fi->fh)->report;
    } else {
        Node* n = find(ino);
        if (n == nullptr) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        data = &n->data;
    }
    size_t at = static_cast<size_t>(off);
    if (off < 0 || at >= data->size()) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    fuse_reply_buf(req, data->data() + at, std::min(size, data->size() - at));
}

void op_write(fuse_req_t req, Ino ino, const char* buf, size_t size, off_t off,
              fuse_file_info* fi) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    if (ino == kControl) {
        int err = run_commands(std::string(buf, size));
        if (err != 0)
            fuse_reply_err(req, err);
        else
            fuse_reply_write(req, size);
        return;
    }
    Node* n = find(ino);
    if (n == nullptr || off < 0) {
        fuse_reply_err(req, n == nullptr ? ENOENT : EINVAL);
        return;
    }
    size_t at = (fi->flags & O_APPEND) ? n->data.size() : static_cast<size_t>(off);
    if (at + size > kMaxSize) {
        fuse_reply_err(req, EFBIG);
        return;
    }
    if (at + size > n->data.size())
        n->data.resize(at + size, '\0');
    memcpy(&n->data[at], buf, size);
    touch(*n);
    fuse_reply_write(req, size);
}

void op_flush(fuse_req_t req, Ino, fuse_file_info*) {
    fuse_reply_err(req, 0);
}

void op_release(fuse_req_t req, Ino ino, fuse_file_info* fi) {
    {
        std::lock_guard<std::mutex> hold(g_state.lock);
        if (ino == kControl) {
            g_state.controls.erase(fi->fh);
        } else if (Node* n = find(ino)) {
            n->opens -= std::min<uint64_t>(n->opens, 1);
            free_if_unused(ino);
        }
    }
    fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, Ino ino, int datasync, fuse_file_info*) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    if (ino != kControl) {
        Node* n = find(ino);
        if (n == nullptr) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        count(datasync ? "fdatasync" : "fsync", ino);
        commit_node(*n);
    }
    fuse_reply_err(req, 0);
}

void op_opendir(fuse_req_t req, Ino ino, fuse_file_info* fi) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    Node* dir;
    if (int err = dir_of(ino, &dir)) {
        fuse_reply_err(req, err);
        return;
    }
    auto* handle = new DirHandle;
    fi->fh = g_state.next_handle++;
    g_state.dirs[fi->fh].reset(handle);
    Ino up = dir->links.empty() ? kRoot : dir->links.begin()->first;
    handle->entries.push_back({".", ino, S_IFDIR});
    handle->entries.push_back({"..", up, S_IFDIR});
    for (const auto& e : dir->entries)
        handle->entries.push_back({e.first, e.second, find(e.second)->attr.mode});
    fuse_reply_open(req, fi);
}

void op_readdir(fuse_req_t req, Ino, size_t size, off_t off, fuse_file_info* fi) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    const DirHandle* handle = g_state.dirs.at(fi->fh).get();
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(std::max<off_t>(off, 0)); i < handle->entries.size(); i++) {
        const DirHandle::Entry& e = handle->entries[i];
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = e.ino;
        st.st_mode = e.mode;
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(), &st,
                                        static_cast<off_t>(i + 1));
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void op_releasedir(fuse_req_t req, Ino, fuse_file_info* fi) {
    {
        std::lock_guard<std::mutex> hold(g_state.lock);
        g_state.dirs.erase(fi->fh);
    }
    fuse_reply_err(req, 0);
}

void op_fsyncdir(fuse_req_t req, Ino ino, int, fuse_file_info*) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    Node* dir;
    if (int err = dir_of(ino, &dir)) {
        fuse_reply_err(req, err);
        return;
    }
    count("fsyncdir", ino);
    commit_dir(*dir);
    fuse_reply_err(req, 0);
}

void op_statfs(fuse_req_t req, Ino) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    const fsblkcnt_t blocks = 1u << 22;  // 16 GiB of 4 KiB
    fsblkcnt_t used = 0;
    for (const auto& entry : g_state.nodes)
        used += (entry.second->data.size() + entry.second->durable_data.size() + 4095) / 4096;
    struct statvfs st;
    memset(&st, 0, sizeof st);
    st.f_bsize = st.f_frsize = 4096;
    st.f_blocks = blocks;
    st.f_bfree = st.f_bavail = used < blocks ? blocks - used : 0;
    st.f_files = 1u << 20;
    st.f_ffree = st.f_favail = st.f_files - std::min<fsfilcnt_t>(g_state.nodes.size(), st.f_files);
    st.f_namemax = kNameMax;
    fuse_reply_statfs(req, &st);
}

void op_fallocate(fuse_req_t req, Ino ino, int mode, off_t offset, off_t length, fuse_file_info*) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    Node* n = find(ino);
    int err = 0;
    if (n == nullptr || !is_file(*n))
        err = n == nullptr ? ENOENT : ENODEV;
    else if (mode & ~FALLOC_FL_KEEP_SIZE)
        err = EOPNOTSUPP;
    else if (offset < 0 || length <= 0)
        err = EINVAL;
    else if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) > kMaxSize)
        err = EFBIG;
    else if (!(mode & FALLOC_FL_KEEP_SIZE) &&
             static_cast<size_t>(offset + length) > n->data.size()) {
        n->data.resize(static_cast<size_t>(offset + length), '\0');
        touch(*n);
    }
    fuse_reply_err(req, err);
}

// --- The image: the state across a reboot ---

struct Writer {
    FILE* f;
    void u64(uint64_t v) {
        fwrite(&v, sizeof v, 1, f);
    }
    void str(const std::string& s) {
        u64(s.size());
        fwrite(s.data(), 1, s.size(), f);
    }
    void time(const timespec& t) {
        u64(static_cast<uint64_t>(t.tv_sec));
        u64(static_cast<uint64_t>(t.tv_nsec));
    }
    void attr(const Attr& a) {
        u64(a.mode);
        u64(a.uid);
        u64(a.gid);
        u64(a.rdev);
        time(a.atime);
        time(a.mtime);
        time(a.ctime);
    }
    void names(const std::map<std::string, Ino>& m) {
        u64(m.size());
        for (const auto& e : m) {
            str(e.first);
            u64(e.second);
        }
    }
};

struct Reader {
    FILE* f;
    bool ok = true;
    uint64_t u64() {
        uint64_t v = 0;
        ok = ok && fread(&v, sizeof v, 1, f) == 1;
        return v;
    }
    std::string str() {
        uint64_t n = u64();
        if (!ok || n > (uint64_t{1} << 40)) {
            ok = false;
            return std::string();
        }
        std::string s(n, '\0');
        ok = ok && (n == 0 || fread(&s[0], 1, n, f) == n);
        return s;
    }
    timespec time() {
        timespec t;
        t.tv_sec = static_cast<time_t>(u64());
        t.tv_nsec = static_cast<long>(u64());
        return t;
    }
    Attr attr() {
        Attr a;
        a.mode = static_cast<mode_t>(u64());
        a.uid = static_cast<uid_t>(u64());
        a.gid = static_cast<gid_t>(u64());
        a.rdev = static_cast<dev_t>(u64());
        a.atime = time();
        a.mtime = time();
        a.ctime = time();
        return a;
    }
    std::map<std::string, Ino> names() {
        std::map<std::string, Ino> m;
        uint64_t n = u64();
        for (uint64_t i = 0; ok && i < n; i++) {
            std::string name = str();
            m[name] = u64();
        }
        return m;
    }
};

const char kMagic[] = "tarv-powercut-image 1\n";

// Every node a name reaches, live or durable; the rest is gone with the
// mount.
bool save_image(const std::string& path) {
    std::set<Ino> kept{kRoot};
    std::deque<Ino> todo{kRoot};
    while (!todo.empty()) {
        Node& dir = *find(todo.front());
        todo.pop_front();
        for (const auto* names : {&dir.entries, &dir.durable_entries})
            for (const auto& e : *names)
                if (kept.insert(e.second).second && is_dir(*find(e.second)))
                    todo.push_back(e.second);
    }
    std::string part = path + ".part";
    FILE* f = fopen(part.c_str(), "wb");
    if (f == nullptr) {
        fprintf(stderr, "tarv-powercut-fs: %s: %s\n", part.c_str(), strerror(errno));
        return false;
    }
    Writer w{f};
    fwrite(kMagic, 1, sizeof kMagic - 1, f);
    w.u64(g_state.next_ino);
    w.u64(kept.size());
    for (Ino ino : kept) {
        const Node& n = *find(ino);
        w.u64(n.ino);
        w.attr(n.attr);
        w.attr(n.durable_attr);
        w.str(n.data);
        w.str(n.durable_data);
        w.names(n.entries);
        w.names(n.durable_entries);
    }
    bool ok = !ferror(f);
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(part.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "tarv-powercut-fs: %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool load_image(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return errno == ENOENT;
    Reader r{f};
    char magic[sizeof kMagic - 1];
    r.ok = fread(magic, 1, sizeof magic, f) == sizeof magic &&
           memcmp(magic, kMagic, sizeof magic) == 0;
    g_state.nodes.clear();
    g_state.next_ino = r.u64();
    uint64_t count = r.u64();
    for (uint64_t i = 0; r.ok && i < count; i++) {
        auto n = std::make_unique<Node>();
        n->ino = r.u64();
        n->attr = r.attr();
        n->durable_attr = r.attr();
        n->data = r.str();
        n->durable_data = r.str();
        n->entries = r.names();
        n->durable_entries = r.names();
        Ino ino = n->ino;
        g_state.nodes[ino] = std::move(n);
    }
    fclose(f);
    // Every name must lead to a node the image holds.
    for (const auto& entry : g_state.nodes)
        for (const auto* names : {&entry.second->entries, &entry.second->durable_entries})
            for (const auto& e : *names)
                r.ok = r.ok && find(e.second) != nullptr;
    if (!r.ok || find(kRoot) == nullptr || g_state.next_ino <= kControl) {
        fprintf(stderr, "tarv-powercut-fs: %s: not an image of this file system\n", path.c_str());
        return false;
    }
    relink_all();
    return true;
}

void make_root() {
    auto root = std::make_unique<Node>();
    root->ino = kRoot;
    root->attr.mode = S_IFDIR | 0755;
    root->attr.uid = geteuid();
    root->attr.gid = getegid();
    root->attr.atime = root->attr.mtime = root->attr.ctime = now();
    root->durable_attr = root->attr;
    g_state.nodes[kRoot] = std::move(root);
}

// SIGUSR1 cuts the power. A thread of its own waits for it, so that the cut
// takes the lock as any request does.
std::atomic<bool> g_quitting{false};

void* wait_for_cuts(void*) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    while (true) {
        int sig;
        if (sigwait(&set, &sig) != 0 || g_quitting)
            return nullptr;
        std::lock_guard<std::mutex> hold(g_state.lock);
        cut();
    }
}

// Takes this program's own options out of a "-o" list; the rest goes to FUSE.
bool take_options(const std::string& list, std::string* rest) {
    size_t at = 0;
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        std::string opt = list.substr(at, end - at);
        if (opt == "strict_names") {
            g_state.options.strict_names = true;
        } else if (opt == "names_without_data") {
            g_state.options.names_without_data = true;
        } else if (opt == "no_modes") {
            g_state.options.no_modes = true;
        } else if (opt.compare(0, 6, "image=") == 0) {
            g_state.options.image = opt.substr(6);
            if (g_state.options.image.empty())
                return false;
        } else if (!opt.empty()) {
            *rest += "," + opt;
        }
        at = end + 1;
    }
    return true;
}

int usage() {
    fprintf(stderr,
            "usage: tarv-powercut-fs [-o strict_names,names_without_data,no_modes,image=PATH,...] "
            "mountpoint\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string fuse_options = "default_permissions,fsname=tarv-powercut,subtype=powercut";
    if (geteuid() == 0)
        fuse_options += ",allow_other";
    const char* mountpoint = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            if (!take_options(argv[++i], &fuse_options))
                return usage();
        } else if (argv[i][0] != '-' && mountpoint == nullptr) {
            mountpoint = argv[i];
        } else {
            return usage();
        }
    }
    if (mountpoint == nullptr)
        return usage();
    if (!g_state.options.image.empty() && !load_image(g_state.options.image))
        return 1;
    if (find(kRoot) == nullptr)
        make_root();

    // The thread that waits for SIGUSR1 takes no other signal: SIGTERM and
    // SIGINT must reach the main thread, to end its loop. No other thread
    // takes SIGUSR1.
    sigset_t all, usr1;
    sigfillset(&all);
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_t cutter;
    bool started = pthread_create(&cutter, nullptr, wait_for_cuts, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &usr1, nullptr);
    if (!started) {
        fprintf(stderr, "tarv-powercut-fs: cannot start the thread for SIGUSR1\n");
        return 1;
    }

    fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.forget = op_forget;
    ops.forget_multi = op_forget_multi;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.readlink = op_readlink;
    ops.mknod = op_mknod;
    ops.mkdir = op_mkdir;
    ops.symlink = op_symlink;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.link = op_link;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
    ops.fsyncdir = op_fsyncdir;
    ops.statfs = op_statfs;
    ops.fallocate = op_fallocate;
    // No flock, getlk or setlk: the kernel then keeps the locks itself, which
    // is right for programs that all run on this one host.

    std::vector<char*> fuse_argv = {argv[0], const_cast<char*>("-o"), &fuse_options[0]};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    // The session keeps its own copy of what it took from the arguments.
    fuse_opt_free_args(&args);
    if (se == nullptr)
        return 1;
    if (fuse_set_signal_handlers(se) != 0) {
        fuse_session_destroy(se);
        return 1;
    }
    if (fuse_session_mount(se, mountpoint) != 0) {
        fuse_remove_signal_handlers(se);
        fuse_session_destroy(se);
        return 3;
    }
    printf("ready\n");
    fflush(stdout);
    int looped = fuse_session_loop(se);
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);

    g_quitting = true;
    pthread_kill(cutter, SIGUSR1);
    pthread_join(cutter, nullptr);
    bool saved;
    {
        std::lock_guard<std::mutex> hold(g_state.lock);
        saved = g_state.options.image.empty() || save_image(g_state.options.image);
    }
    // The loop ends with 0 at an unmount and with a signal's number at
    // SIGTERM or SIGINT; either way the state is saved.
    return looped >= 0 && saved ? 0 : 1;
}
