/*
 * Keeps a file system in memory in two states: what a running program sees, and what would survive
 * a power cut. names_ maps normalized paths to inode numbers and inodes_ holds the contents;
 * durable_names_ and each inode's durable fields are their lasting twins, brought up to date by
 * the sync and commit calls. Operations pass through up(), which counts them and can run a hook,
 * cut the power or kill the program at a chosen one; after that they fail until power_on(). Calls
 * within a held directory turn its handle into a path and go on as the calls by path.
 */
#include "support/mem_fs.h"

#include <errno.h>
#include <string.h>

#include "platform/status.h"

namespace {

// Expects a path from normalize(): "/a/b" gives "/a", and both "/a" and "/" give "/".
std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name that names nothing, as the host tells it.
int missing() {
    errno = ENOENT;
    return -1;
}

}  // namespace

// The gate an operation passes before it does anything. It counts the call, runs a due hook,
// applies a due cut or kill, and tells whether the call may go on. The call at which the power
// goes does not itself take effect: with a cut at 3, calls 1 and 2 are carried out and the third
// fails with EIO.
bool MemFs::up() {
    ++calls_;
    if (before_ != 0 && calls_ == before_ && before_what_) {
        // Copied and cleared before it runs, so it runs once even though read() and others step
        // the count back and pass the same number twice. The hook may also use this file system:
        // its calls come back through here and are counted.
        std::function<void()> what = before_what_;
        before_what_ = nullptr;
        what();
    }
    if (cut_at_ != 0 && calls_ == cut_at_) {
        // A kill ends the program but not the host, so written data stays visible without a sync.
        // A power cut goes back to the durable state.
        if (kill_)
            dead_ = true;
        else
            cut_power();
    }
    if (dead_)
        errno = EIO;
    return !dead_;
}

// The number is compared with the running count of calls, which power_on() does not reset, and 0
// arms nothing. This shares its field with kill_at(), so the later of the two replaces the
// earlier.
void MemFs::cut_power_at(long call) {
    cut_at_ = call;
    kill_ = false;
}

void MemFs::kill_at(long call) {
    cut_at_ = call;
    kill_ = true;
}

void MemFs::before_call(long call, std::function<void()> what) {
    before_ = call;
    before_what_ = what;
}

void MemFs::cut_power() {
    // By default, names made or removed since their directory was last committed are undone. With
    // names_outlive_data the present names last while the contents still fall back: a new file
    // written with "abc" but not synced is then found under its name, empty.
    if (!names_outlive_data)
        names_ = durable_names_;
    durable_names_ = names_;
    // Contents go back to the last sync, for inodes without a name too.
    for (auto& entry : inodes_) {
        entry.second.data = entry.second.durable;
        entry.second.mtime = entry.second.durable_mtime;
    }
    dead_ = true;
}

// Starts the program anew on what is left. Its handles are gone with the old run, and next_handle_
// is not reset, so a stale number does not come to mean a new file. The armed cut is dropped; a
// pending hook stays.
void MemFs::power_on() {
    handles_.clear();
    dirs_.clear();
    dead_ = false;
    cut_at_ = 0;
    kill_ = false;
}

// Turns a path into the key used in names_. With cwd "/w", "a/./b/../c" becomes "/w/a/c"; a ".."
// at the root is dropped. It returns an empty string when the path leads through a file or ends in
// a slash after one, so callers check for that. The path itself need not exist.
std::string MemFs::normalize(const std::string& path) const {
    std::string full = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound includes full.size() so that a trailing slash, which leaves start there, gives one
    // last empty part; that part is skipped below.
    while (start <= full.size()) {
        size_t end = full.find('/', start);
        if (end == std::string::npos)
            end = full.size();
        std::string part = full.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    auto is_file = [this](const std::string& key) {
        auto name = names_.find(key);
        return name != names_.end() && !inodes_.at(name->second).dir;
    };
    std::string out;
    // Taken by reference because the last part is told by its address: in "/a/a" both parts have
    // the same text, but only the second is the last and may be a file.
    for (const std::string& part : parts) {
        out += "/" + part;
        // A file cannot stand where a directory is needed.
        if (&part != &parts.back() && is_file(out))
            return "";
    }
    if (out.empty())
        return "/";
    if (full.back() == '/' && is_file(out))
        return "";
    return out;
}

MemFs::Inode* MemFs::inode_at(const std::string& path) {
    std::string key = normalize(path);
    auto found = names_.find(key);
    return key.empty() || found == names_.end() ? nullptr : &inodes_[found->second];
}

// Null for a directory's handle as well, since those are kept in dirs_ and not in handles_.
MemFs::Inode* MemFs::inode_of(int h) {
    auto found = handles_.find(h);
    return found == handles_.end() ? nullptr : &inodes_[found->second.inode];
}

// The durable content starts out empty, so a new file that is not synced comes back empty at best.
// The caller must put the number into names_ or a handle. clock_ is a counter, not a time of day:
// it steps with each change, so a later change has a greater mtime.
uint64_t MemFs::new_inode(bool dir, const std::string& data) {
    inodes_[next_index_] = Inode{dir, data, "", clock_, clock_};
    ++clock_;
    return next_index_++;
}

// The add_ calls set up a test's starting state. They do not pass up(), so they are not counted,
// and they write both name maps, so what they add survives a power cut.
void MemFs::add_dir(const std::string& path) {
    std::string key = normalize(path);
    names_[key] = durable_names_[key] = new_inode(true, "");
}

void MemFs::add_file(const std::string& path, const std::string& data) {
    std::string key = normalize(path);
    uint64_t ino = new_inode(false, data);
    inodes_[ino].durable = data;
    names_[key] = durable_names_[key] = ino;
}

// path is the name that exists, and at() throws if it does not; to is the second name given to the
// same inode.
void MemFs::add_link(const std::string& path, const std::string& to) {
    std::string key = normalize(to);
    names_[key] = durable_names_[key] = names_.at(normalize(path));
}

// Looks the names up as given, so they must already be in normalized form. Two hard links to one
// inode count as the same file.
bool MemFs::same_file(const std::string& a, const std::string& b) const {
    auto x = names_.find(a), y = names_.find(b);
    return x != names_.end() && y != names_.end() && x->second == y->second;
}

// "(none)" stands for a missing name or a directory, which lets a test tell either from an empty
// file.
std::string MemFs::data(const std::string& path) const {
    auto found = names_.find(path);
    if (found == names_.end() || inodes_.at(found->second).dir)
        return "(none)";
    return inodes_.at(found->second).data;
}

std::vector<std::string> MemFs::names_in(const std::string& dir) const {
    std::vector<std::string> names;
    std::string prefix = dir == "/" ? "/" : dir + "/";
    for (const auto& name : names_) {
        // Takes direct children only. For "/a" the prefix is "/a/": "/a/b" gives "b", while
        // "/a/b/c" and "/ab" are passed over. The root's own key also begins with its prefix, so
        // it is left out by name.
        if (name.first.compare(0, prefix.size(), prefix) == 0 &&
            name.first.find('/', prefix.size()) == std::string::npos && name.first != "/")
            names.push_back(name.first.substr(prefix.size()));
    }
    return names;
}

int MemFs::open(const std::string& path, int flags, FileId* opened) {
    if (!up())
        return -1;
    std::string key = normalize(path);
    if (key.empty())
        return -1;
    Inode* n = inode_at(key);
    if (n != nullptr && (flags & FS_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    if (n == nullptr) {
        Inode* parent = inode_at(parent_of(key));
        if (!(flags & (FS_CREATE | FS_EXCL)) || parent == nullptr || !parent->dir)
            return missing();
        // Only the visible name is made; until the directory is committed, a power cut takes it
        // away again.
        names_[key] = new_inode(false, "");
        n = inode_at(key);
    } else if (n->dir) {
        // As the host's: only a regular file opens.
        errno = ERR_NOT_REGULAR;
        return -1;
    } else if ((flags & FS_LONE) && links_of(names_[key]) != 1) {
        // FS_LONE accepts only a file with exactly one name, so that a file with hard links is not
        // changed through one of them.
        errno = ERR_OTHER_NAMES;
        return -1;
    } else if (flags & FS_TRUNC) {
        // The durable content is left alone: after a power cut without a sync, the old content is
        // back.
        n->data.clear();
        n->mtime = clock_++;
    }
    // The handle holds the inode's number and not the path, so it goes on working after the file
    // is renamed or removed.
    handles_[next_handle_] = Handle{names_[key], flags, 0, false};
    if (opened != nullptr && !(flags & FS_CREATE)) {
        // id() counts itself in up(), so the count is stepped back first and the whole open counts
        // as one call.
        --calls_;  // what the open tells is part of the open
        id(next_handle_, opened);
    }
    return next_handle_++;
}

long MemFs::read(int h, void* buf, size_t size) {
    if (!up())
        return -1;
    // pread() counts the call again, so this takes back the count made above. Call numbers given
    // to cut_power_at() thus see one read as one call.
    --calls_;
    long n = pread(h, buf, size, handles_[h].pos);
    if (n > 0)
        handles_[h].pos += n;
    return n;
}

long MemFs::write(int h, const void* buf, size_t size) {
    if (!up())
        return -1;
    Inode* n = inode_of(h);
    if (n == nullptr)
        return missing();
    Handle& handle = handles_[h];
    // An appending handle goes to the present end before each write, wherever its position was and
    // whoever made the file grow.
    if (handle.flags & FS_APPEND)
        handle.pos = static_cast<int64_t>(n->data.size());
    --calls_;
    long written = pwrite(h, buf, size, handle.pos);
    if (written > 0)
        handle.pos += written;
    return written;
}

long MemFs::pread(int h, void* buf, size_t size, int64_t offset) {
    if (!up())
        return -1;
    Inode* n = inode_of(h);
    if (n == nullptr || n->dir || !(handles_[h].flags & FS_READ))
        return missing();
    // Reading at or past the end gives 0 and is not an error.
    if (offset >= static_cast<int64_t>(n->data.size()))
        return 0;
    // A read may come up short: with 10 bytes of data, 4 bytes asked for at offset 8 give 2.
    size_t take = n->data.size() - static_cast<size_t>(offset);
    take = take < size ? take : size;
    memcpy(buf, n->data.data() + offset, take);
    return static_cast<long>(take);
}

long MemFs::pwrite(int h, const void* buf, size_t size, int64_t offset) {
    if (!up())
        return -1;
    Inode* n = inode_of(h);
    if (n == nullptr || !(handles_[h].flags & FS_WRITE))
        return missing();
    size_t at = static_cast<size_t>(offset);
    // Writing past the end fills the gap with zero bytes: 2 bytes written at offset 5 of a 3-byte
    // file make it 7 long, with bytes 3 and 4 zero. A write inside the data leaves its length as
    // it was.
    if (n->data.size() < at + size)
        n->data.resize(at + size);
    memcpy(&n->data[at], buf, size);
    n->mtime = clock_++;
    return static_cast<long>(size);
}

// There is no in-kernel copy here. The answer comes without up(), so the attempt is not counted.
long MemFs::copy(int, int, size_t, bool) {
    return FS_CANNOT;
}

int64_t MemFs::size(int h) {
    if (!up())
        return -1;
    Inode* n = inode_of(h);
    return n == nullptr ? -1 : static_cast<int64_t>(n->data.size());
}

int MemFs::truncate(int h, int64_t size) {
    if (!up())
        return -1;
    Inode* n = inode_of(h);
    if (n == nullptr)
        return missing();
    // May also lengthen the file, with zero bytes. Like a write, it changes only the visible
    // content until a sync.
    n->data.resize(static_cast<size_t>(size));
    n->mtime = clock_++;
    return 0;
}

// Makes the content and mtime durable but not the file's name: a new file is lost in a power cut
// unless its directory is committed too.
int MemFs::sync(int h) {
    if (!up())
        return -1;
    Inode* n = inode_of(h);
    if (n == nullptr)
        return missing();
    n->durable = n->data;
    n->durable_mtime = n->mtime;
    return 0;
}

int MemFs::close(int h) {
    if (!up())
        return -1;
    // Files and directories draw their handles from the same counter, so a number is in at most
    // one of the two maps. Closing syncs nothing.
    if (dirs_.erase(h) == 1)
        return 0;
    return handles_.erase(h) == 1 ? 0 : -1;
}

int MemFs::open_dir(const std::string& path, bool) {
    if (!up())
        return -1;
    std::string key = normalize(path.empty() ? "." : path);
    Inode* n = inode_at(key);
    if (key.empty() || n == nullptr || !n->dir)
        return missing();
    // What is held is the directory's path, not its inode, so calls within it look that path up
    // afresh.
    dirs_[next_handle_] = key;
    return next_handle_++;
}

int MemFs::open_dir_at(int dir, const std::string& name) {
    std::string path = within(dir, name);
    return path.empty() ? not_held() : open_dir(path, false);
}

// Gives the path of a name in a held directory, or an empty string if dir is not held, which the
// callers test for. The root is handled apart to avoid a double slash.
std::string MemFs::within(int dir, const std::string& name) const {
    auto held = dirs_.find(dir);
    if (held == dirs_.end())
        return "";
    return held->second == "/" ? "/" + name : held->second + "/" + name;
}

int MemFs::open_at(int dir, const std::string& name, int flags, FileId* opened) {
    std::string path = within(dir, name);
    if (path.empty())
        return -1;
    return open(path, flags, opened);
}

int MemFs::id_at(int dir, const std::string& name, FileId* id) {
    std::string path = within(dir, name);
    if (path.empty())
        return -1;
    return path_id(path, id);
}

int MemFs::type_at(int dir, const std::string& name, int64_t* mtime) {
    std::string path = within(dir, name);
    if (path.empty())
        return -1;
    return path_type(path, mtime);
}

int MemFs::remove_at(int dir, const std::string& name) {
    std::string path = within(dir, name);
    if (path.empty())
        return -1;
    return remove(path);
}

namespace {

FileId id_of(uint64_t index, bool dir, const std::string& data, int64_t mtime, uint64_t count) {
    return FileId{1,     index, dir,   !dir, count, static_cast<int64_t>(data.size()),
                  mtime, 0644,  false, true};
}

}  // namespace

// Counted from the visible names on each call, so there is no stored count to keep in step. A file
// that is open but has no name, whether removed or not yet linked, gives 0.
uint64_t MemFs::links_of(uint64_t index) const {
    uint64_t count = 0;
    for (const auto& name : names_)
        count += name.second == index ? 1 : 0;
    return count;
}

int MemFs::id(int h, FileId* id) {
    if (!up())
        return -1;
    auto found = handles_.find(h);
    if (found == handles_.end())
        return -1;
    const Inode& n = inodes_[found->second.inode];
    *id = id_of(found->second.inode, n.dir, n.data, n.mtime, links_of(found->second.inode));
    return 0;
}

int MemFs::path_id(const std::string& path, FileId* id) {
    if (!up())
        return -1;
    std::string key = normalize(path);
    auto found = names_.find(key);
    if (key.empty() || found == names_.end())
        return missing();
    const Inode& n = inodes_[found->second];
    *id = id_of(found->second, n.dir, n.data, n.mtime, links_of(found->second));
    return 0;
}

int MemFs::remove(const std::string& path) {
    if (!up())
        return -1;
    std::string key = normalize(path);
    Inode* n = inode_at(key);
    if (n == nullptr || n->dir)
        return missing();
    // Only the visible name goes. The inode stays for open handles and other links, and the
    // durable name stays until the directory is committed, so a power cut before that brings the
    // file back.
    names_.erase(key);
    return 0;
}

// Makes the durable names directly within dir the same as the visible ones; deeper names and other
// directories are untouched. So if "/a/f" is moved to "/b/f" and only "/b" is committed, a power
// cut leaves the file under both names.
void MemFs::commit_dir(const std::string& dir) {
    std::string prefix = dir == "/" ? "/" : dir + "/";
    auto in_dir = [&prefix](const std::string& name) {
        return name != "/" && name.compare(0, prefix.size(), prefix) == 0 &&
               name.find('/', prefix.size()) == std::string::npos;
    };
    // Removed names are dropped first, and the loop below adds or replaces the rest. erase()
    // returns the next entry, so the iterator is advanced only when nothing was erased.
    for (auto it = durable_names_.begin(); it != durable_names_.end();) {
        if (in_dir(it->first) && names_.count(it->first) == 0)
            it = durable_names_.erase(it);
        else
            ++it;
    }
    for (const auto& name : names_) {
        if (in_dir(name.first))
            durable_names_[name.first] = name.second;
    }
}

int MemFs::remove_dir(const std::string& path) {
    if (!up())
        return -1;
    std::string key = normalize(path);
    Inode* n = inode_at(key);
    if (n == nullptr || !n->dir || key == "/")
        return missing();
    if (!names_in(key).empty())
        return -1;  // not empty
    names_.erase(key);
    return 0;
}

int MemFs::sync_dir_of(const std::string& path) {
    if (!up())
        return -1;
    // Commits the directory that holds path. The path itself need not exist any more, which lets a
    // removal be made durable.
    std::string dir = parent_of(normalize(path));
    if (inode_at(dir) == nullptr)
        return missing();
    commit_dir(dir);
    return 0;
}

int MemFs::list_dir(const std::string& path, std::vector<std::string>* names) {
    if (!up())
        return -1;
    // Counted before the path is checked, so listings that fail are included.
    ++list_calls;
    std::string key = normalize(path);
    Inode* n = inode_at(key);
    if (n == nullptr || !n->dir)
        return FS_NOT_DIR;
    // Names are added to what the caller's list already holds.
    for (const std::string& name : names_in(key))
        names->push_back(name);
    return 0;
}

int MemFs::lock(int h) {
    if (!up())
        return -1;
    // One process: every lock is granted.
    return inode_of(h) == nullptr ? -1 : 0;
}

int MemFs::rename(const std::string& from, const std::string& to) {
    if (!up())
        return -1;
    std::string a = normalize(from), b = normalize(to);
    Inode* n = inode_at(a);
    if (n == nullptr || n->dir || b.empty())
        return missing();
    // The number is saved and the old name erased before the new one is set. In this order
    // renaming a file to itself keeps it, where the reverse would lose it. An existing target is
    // replaced, and neither change is durable until committed.
    uint64_t moved = names_[a];
    names_.erase(a);
    names_[b] = moved;
    return 0;
}

int MemFs::age(const std::string& path, int64_t* seconds) {
    if (!up())
        return -1;
    // Whatever exists has the one age that the test set in age_seconds.
    if (inode_at(path) == nullptr)
        return missing();
    *seconds = age_seconds;
    return 0;
}

int MemFs::path_type(const std::string& path, int64_t* mtime) {
    if (!up())
        return -1;
    Inode* n = inode_at(path);
    // A missing path is an answer here and not an error, unlike in path_id(), which returns -1 for
    // it.
    if (n == nullptr)
        return PATH_MISSING;
    if (mtime != nullptr)
        *mtime = n->mtime;
    return n->dir ? PATH_DIR : PATH_FILE;
}

int MemFs::rename_new(const std::string& from, const std::string& to) {
    if (!up())
        return -1;
    std::string old_key = normalize(from), new_key = normalize(to);
    Inode* n = inode_at(old_key);
    Inode* parent = inode_at(parent_of(new_key));
    if (n == nullptr || new_key.empty() || parent == nullptr || !parent->dir)
        return missing();
    // The difference from rename(): an existing target is left as it is and reported.
    if (inode_at(new_key) != nullptr)
        return FS_EXISTS;
    uint64_t moved = names_[old_key];
    names_.erase(old_key);
    names_[new_key] = moved;
    return 0;
}

int MemFs::keep_owner_and_mode(int from, int to) {
    if (!up())
        return -1;
    return inode_of(from) == nullptr || inode_of(to) == nullptr ? -1 : 0;
}

// The whole commit is done here, and commit_wait() only reports on it, so a power cut between the
// two loses nothing that was committed.
void MemFs::commit_start(int, const std::vector<int>& handles, bool whole_volume) {
    commit_failed_.clear();
    // This call returns nothing, so its failure is kept for commit_wait() to return.
    commit_result_ = up() ? 0 : -1;
    if (commit_result_ != 0)
        return;
    // What was written before the start is committed, all of it.
    if (whole_volume && honours_volume_commit) {
        // A volume commit covers all contents and names, including files that are not among the
        // handles. Where it is not honoured, only the handles' contents become durable below, and
        // no names.
        for (auto& entry : inodes_) {
            entry.second.durable = entry.second.data;
            entry.second.durable_mtime = entry.second.mtime;
        }
        durable_names_ = names_;
    }
    for (int h : handles) {
        Inode* n = inode_of(h);
        if (n == nullptr) {
            commit_failed_.push_back(h);
        } else {
            n->durable = n->data;
            n->durable_mtime = n->mtime;
        }
    }
}

int MemFs::commit_wait(std::vector<int>* failed) {
    if (!up())
        return -1;
    // Handles that were not open are passed back in the caller's list with a result of 0; without
    // a list, they make the whole wait fail.
    if (commit_result_ == 0 && !commit_failed_.empty()) {
        if (failed == nullptr)
            return -1;
        failed->insert(failed->end(), commit_failed_.begin(), commit_failed_.end());
    }
    return commit_result_;
}

bool MemFs::volume_commit_honoured(int) {
    return honours_volume_commit;
}

bool MemFs::names_logged_in_order(int) {
    return false;  // a name is durable with its directory's fsync
}

int MemFs::copy_mode(int from, int to) {
    if (!up())
        return -1;
    return inode_of(from) != nullptr && inode_of(to) != nullptr ? 0 : -1;
}

int MemFs::open_unnamed(const std::string& dir, int) {
    if (!up())
        return -1;
    std::string key = normalize(dir);
    Inode* parent = inode_at(key);
    if (key.empty() || parent == nullptr || !parent->dir)
        return -1;
    // The inode is put in no name map, so the file can be reached through this handle alone until
    // link_new() names it.
    handles_[next_handle_] = Handle{new_inode(false, ""), FS_READ | FS_WRITE, 0, true};
    return next_handle_++;
}

int MemFs::link_new(int h, const std::string& to) {
    if (!up())
        return -1;
    auto handle = handles_.find(h);
    std::string key = normalize(to);
    if (handle == handles_.end() || !handle->second.unnamed || key.empty())
        return -1;
    Inode* parent = inode_at(parent_of(key));
    if (parent == nullptr || !parent->dir)
        return -1;
    // An existing name is not replaced, and the handle stays unnamed, so the caller can try
    // another name.
    if (inode_at(key) != nullptr)
        return FS_EXISTS;
    names_[key] = handle->second.inode;
    // A file can be given its first name only once; link_open_at() makes further ones. The name
    // and the content still each need their own sync.
    handle->second.unnamed = false;
    return 0;
}

void MemFs::start_writeback(int) {
    up();
}

int MemFs::not_held() {
    up();  // counted as the call it stands for
    return -1;
}

std::string MemFs::held_dir(int dir) const {
    auto held = dirs_.find(dir);
    return held != dirs_.end() ? held->second : std::string();
}

int MemFs::sync_entry_at(int dir, const std::string&) {
    std::string path = held_dir(dir);
    // Tested before up(), because not_held() does the counting itself and the call would otherwise
    // count twice.
    if (path.empty())
        return not_held();
    if (!up())
        return -1;
    // Commits all the names in the directory, not just the one asked for.
    commit_dir(path);
    return 0;
}

int MemFs::list_at(int dir, std::vector<std::string>* names) {
    std::string path = held_dir(dir);
    return path.empty() ? not_held() : list_dir(path, names);
}

int MemFs::rename_new_at(int dir, const std::string& from, const std::string& to) {
    std::string a = within(dir, from);
    return a.empty() ? not_held() : rename_new(a, within(dir, to));
}

int MemFs::rename_new_between(int from_dir, const std::string& from, int to_dir,
                              const std::string& to) {
    // The two directories are held separately, so either may be missing and both paths are tested.
    std::string a = within(from_dir, from), b = within(to_dir, to);
    return a.empty() || b.empty() ? not_held() : rename_new(a, b);
}

int MemFs::make_dir_at(int dir, const std::string& name) {
    std::string path = within(dir, name);
    if (path.empty())
        return not_held();
    if (!up())
        return -1;
    std::string key = normalize(path);
    Inode* parent = inode_at(parent_of(key));
    if (key.empty() || parent == nullptr || !parent->dir)
        return -1;
    if (inode_at(key) != nullptr)
        return FS_EXISTS;
    names_[key] = new_inode(true, "");
    return 0;
}

int MemFs::open_unnamed_at(int dir, int mode) {
    std::string path = held_dir(dir);
    return path.empty() ? not_held() : open_unnamed(path, mode);
}

int MemFs::link_new_at(int h, int dir, const std::string& name) {
    std::string to = within(dir, name);
    return to.empty() ? not_held() : link_new(h, to);
}

int MemFs::link_open_at(int h, int dir, const std::string& name) {
    if (!up())
        return -1;
    auto handle = handles_.find(h);
    std::string to = normalize(within(dir, name));
    // This is for a file that already has, or had, a name; one still unnamed is refused and goes
    // through link_new().
    if (handle == handles_.end() || handle->second.unnamed || to.empty())
        return -1;
    Inode* parent = inode_at(parent_of(to));
    if (parent == nullptr || !parent->dir)
        return -1;
    // Comes before the test of links, so a taken name is reported as such even where second names
    // cannot be made.
    if (inode_at(to) != nullptr)
        return FS_EXISTS;
    if (!links)
        return FS_CANNOT;
    // Both names now lead to one inode, so links_of() goes up by one and an open with FS_LONE
    // refuses the file.
    names_[to] = handle->second.inode;
    return 0;
}

int MemFs::rename_at(int dir, const std::string& from, const std::string& to) {
    std::string a = within(dir, from);
    return a.empty() ? not_held() : rename(a, within(dir, to));
}

int MemFs::remove_dir_at(int dir, const std::string& name) {
    std::string path = within(dir, name);
    return path.empty() ? not_held() : remove_dir(path);
}

int MemFs::age_at(int dir, const std::string& name, int64_t* seconds) {
    std::string path = within(dir, name);
    return path.empty() ? not_held() : age(path, seconds);
}

bool MemFs::removable_at(int, const std::string&) {
    // Any name may be removed while the power is on, even one that does not exist; the question
    // still counts as a call.
    return up();
}
