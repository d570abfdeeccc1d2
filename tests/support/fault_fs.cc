/*
 * Wraps another file system and can make chosen calls on chosen files fail. A call's name and path
 * go to hit(), which logs the pair and decides whether a fault set up by fail() fires; if one
 * does, the wrapper returns its failure value, and otherwise it hands the call to real_. Handles
 * carry no path, so paths_ remembers one for each open handle, and calls by handle look it up to
 * be matched. Faults on a commit are decided in commit_start and reported by commit_wait, which
 * must follow it. UseFs puts such a file system in place of g_fs for a scope.
 */
#include "support/fault_fs.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

namespace {

// The names of the calls, as hit() is given them.
const char* const kOps[] = {
    "open",
    "read",
    "write",
    "pread",
    "pwrite",
    "copy",
    "size",
    "truncate",
    "sync",
    "close",
    "id",
    "path_id",
    "remove",
    "sync_dir_of",
    "list_dir",
    "lock",
    "rename",
    "age",
    "keep_owner_and_mode",
    "sync_volume",
    "path_type",
    "rename_new",
    "copy_mode",
    "open_unnamed",
    "link_new",
    "start_writeback",
    "link",
    "access",
    "make_dir",
};

// A fault or a count for a call that does not exist would never fire, and
// the test would pass without testing anything.
void check_op(const std::string& op) {
    for (const char* known : kOps) {
        if (op == known)
            return;
    }
    // This failure is not fatal: the test goes on to its end and is then reported as failed, and
    // the caller still records its fault or returns its count.
    ADD_FAILURE() << "no file system call is named \"" << op << "\"";
}

}  // namespace

namespace {

// Builds the path that a fault is matched against. "/d" and "f" give "/d/f", while "/d" and an
// empty name give "/d/", which is how a held directory itself is named. An empty dir, as path_of
// gives for an unknown handle, leaves the name alone.
std::string joined(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

// Faults add up: a second one for the same call does not replace the first, and each keeps its own
// counters. The path is matched as a substring, so an empty one matches any file.
void FaultFs::fail(const std::string& op, const std::string& path, int after, int times,
                   int error) {
    check_op(op);
    faults_.push_back(Fault{op, path, after, times, error});
}

int FaultFs::count(const std::string& op, const std::string& path) const {
    check_op(op);
    int n = 0;
    // The log also holds the calls that a fault made fail, so those are counted too. A call turned
    // away before hit(), such as copy with kernel_copy off, is not.
    for (const auto& call : log_) {
        if (call.first == op && call.second.find(path) != std::string::npos)
            ++n;
    }
    return n;
}

bool FaultFs::hit(const char* op, const std::string& path) {
    // Logged before the faults are looked at, so that a failed call is counted like any other.
    log_.push_back({op, path});
    // Faults are tried in the order they were added, and the first to fire ends the walk, so the
    // counters of later ones do not move on that call. With after = 2 and times = 1, the first two
    // matching calls bring after to 0, the third fails and brings times to 0, and the fourth goes
    // through.
    for (Fault& fault : faults_) {
        if (fault.op != op || path.find(fault.path) == std::string::npos)
            continue;
        if (fault.after > 0) {
            --fault.after;
            continue;
        }
        // A fault whose times has run down to 0 is spent but stays in the list. The default of -1
        // is not counted down, so that fault goes on firing.
        if (fault.times == 0)
            continue;
        if (fault.times > 0)
            --fault.times;
        // Set last, so that the wrapper which returns -1 straight after leaves this error for its
        // caller to read.
        errno = fault.error;
        return true;
    }
    return false;
}

std::string FaultFs::path_of(int h) const {
    auto found = paths_.find(h);
    return found != paths_.end() ? found->second : std::string();
}

int FaultFs::open(const std::string& path, int flags, FileId* opened) {
    // The fault is tried before the real open, so a failed open neither creates nor truncates
    // anything.
    if (hit("open", path))
        return -1;
    return opened_as(real_->open(path, flags, opened), path, opened);
}

// What the open tells of the file is the look that id takes.
int FaultFs::opened_as(int h, const std::string& path, FileId* opened) {
    // "id" is logged only when the open succeeded and its caller asked for the identity. An open
    // without that wish therefore does not use up a fault on "id".
    if (h >= 0 && opened != nullptr && hit("id", path)) {
        // The caller gets -1 and no handle to close, so the handle is closed here. It goes
        // straight to real_, which keeps a "close" the caller did not make out of the log.
        real_->close(h);
        return -1;
    }
    if (h >= 0)
        paths_[h] = path;
    return h;
}

long FaultFs::read(int h, void* buf, size_t size) {
    return hit("read", path_of(h)) ? -1 : real_->read(h, buf, size);
}

long FaultFs::write(int h, const void* buf, size_t size) {
    return hit("write", path_of(h)) ? -1 : real_->write(h, buf, size);
}

long FaultFs::pread(int h, void* buf, size_t size, int64_t offset) {
    return hit("pread", path_of(h)) ? -1 : real_->pread(h, buf, size, offset);
}

long FaultFs::pwrite(int h, const void* buf, size_t size, int64_t offset) {
    return hit("pwrite", path_of(h)) ? -1 : real_->pwrite(h, buf, size, offset);
}

long FaultFs::copy(int in, int out, size_t size, bool holes) {
    // Answered before hit(), so a copy that is switched off is neither logged nor failed.
    // Otherwise the fault is matched against the file written to, not the one read.
    if (!kernel_copy)
        return FS_CANNOT;
    return hit("copy", path_of(out)) ? -1 : real_->copy(in, out, size, holes);
}

int64_t FaultFs::size(int h) {
    return hit("size", path_of(h)) ? -1 : real_->size(h);
}

int FaultFs::truncate(int h, int64_t size) {
    return hit("truncate", path_of(h)) ? -1 : real_->truncate(h, size);
}

int FaultFs::sync(int h) {
    return hit("sync", path_of(h)) ? -1 : real_->sync(h);
}

int FaultFs::close(int h) {
    // The path is taken before its entry is erased, since hit() needs it afterwards. The real
    // close runs even when a fault fires: only the result is turned into a failure, and the host's
    // handle does not leak.
    std::string path = path_of(h);
    paths_.erase(h);
    int r = real_->close(h);
    return hit("close", path) ? -1 : r;
}

int FaultFs::id(int h, FileId* id) {
    return hit("id", path_of(h)) ? -1 : real_->id(h, id);
}

int FaultFs::path_id(const std::string& path, FileId* id) {
    return hit("path_id", path) ? -1 : real_->path_id(path, id);
}

int FaultFs::remove(const std::string& path) {
    return hit("remove", path) ? -1 : real_->remove(path);
}

int FaultFs::remove_dir(const std::string& path) {
    return hit("remove_dir", path) ? -1 : real_->remove_dir(path);
}

int FaultFs::sync_dir_of(const std::string& path) {
    return hit("sync_dir_of", path) ? -1 : real_->sync_dir_of(path);
}

int FaultFs::list_dir(const std::string& path, std::vector<std::string>* names) {
    return hit("list_dir", path) ? -1 : real_->list_dir(path, names);
}

int FaultFs::lock(int h) {
    return hit("lock", path_of(h)) ? -1 : real_->lock(h);
}

int FaultFs::rename(const std::string& from, const std::string& to) {
    // A fault may name either end, so a rename is logged once for each: moving "a.tmp" to "a"
    // counts as two for the path "a". If the fault on the source fires, the target is not logged.
    // Handles open on the file keep the path they had.
    return hit("rename", from) || hit("rename", to) ? -1 : real_->rename(from, to);
}

int FaultFs::age(const std::string& path, int64_t* seconds) {
    return hit("age", path) ? -1 : real_->age(path, seconds);
}

int FaultFs::keep_owner_and_mode(int from, int to) {
    return hit("keep_owner_and_mode", path_of(to)) ? -1 : real_->keep_owner_and_mode(from, to);
}

void FaultFs::commit_start(int dir, const std::vector<int>& handles, bool whole_volume) {
    // "sync_volume" is logged only when a whole-volume commit is asked for, under the directory's
    // path with its separator.
    volume_failed_ = whole_volume && hit("sync_volume", joined(path_of(dir), ""));
    // Saved at once, because later calls may change errno before commit_wait reports it.
    commit_error_ = volume_failed_ ? errno : 0;
    sync_failed_.clear();
    std::vector<int> synced;
    for (int h : handles) {
        // A file whose "sync" fails is held back from the real commit while the others go on. With
        // handles 5, 6 and 7 and a fault on 6, real_ is given 5 and 7, and commit_wait adds 6 to
        // the failed ones.
        if (hit("sync", path_of(h))) {
            sync_failed_.push_back(h);
            // The first error is kept: a volume fault's before that of any file.
            commit_error_ = commit_error_ != 0 ? commit_error_ : errno;
        } else {
            synced.push_back(h);
        }
    }
    // With a failed volume commit nothing is started below, so commit_wait must not wait on real_
    // either.
    if (!volume_failed_)
        real_->commit_start(dir, synced, whole_volume);
}

int FaultFs::commit_wait(std::vector<int>* failed) {
    if (volume_failed_) {
        // Cleared so that the failure is reported once.
        volume_failed_ = false;
        errno = commit_error_;
        return -1;
    }
    int r = real_->commit_wait(failed);
    // Faulted files are added only when the real commit itself succeeded. The result then stays 0
    // and the list carries the failure, unless the caller passed no list, in which case -1 is the
    // only way to tell it.
    if (r == 0 && !sync_failed_.empty()) {
        errno = commit_error_;
        if (failed == nullptr)
            return -1;
        failed->insert(failed->end(), sync_failed_.begin(), sync_failed_.end());
    }
    return r;
}

bool FaultFs::names_logged_in_order(int dir) {
    return real_->names_logged_in_order(dir);
}

bool FaultFs::volume_commit_honoured(int dir) {
    // per_file_commits answers before real_ is asked, whatever the host could do.
    return !per_file_commits && real_->volume_commit_honoured(dir);
}

// The held directory's calls fail as the same calls by path do: the path a
// fault names is the directory's (with its separator), or a file's within
// it.
int FaultFs::sync_entry_at(int dir, const std::string& name) {
    return hit("sync_dir_of", joined(path_of(dir), name)) ? -1 : real_->sync_entry_at(dir, name);
}

int FaultFs::list_at(int dir, std::vector<std::string>* names) {
    return hit("list_dir", joined(path_of(dir), "")) ? -1 : real_->list_at(dir, names);
}

int FaultFs::rename_new_at(int dir, const std::string& from, const std::string& to) {
    return hit("rename_new", joined(path_of(dir), to)) ? -1 : real_->rename_new_at(dir, from, to);
}

// A name that cannot be removed cannot be renamed away either: a move's
// source fails as its removal would.
int FaultFs::rename_new_between(int from_dir, const std::string& from, int to_dir,
                                const std::string& to) {
    // The target is tried first, so "remove" is logged for the source only when no "rename_new"
    // fault fired. A count of "remove" thus includes such moves.
    return hit("rename_new", joined(path_of(to_dir), to)) ||
                   hit("remove", joined(path_of(from_dir), from))
               ? -1
               : real_->rename_new_between(from_dir, from, to_dir, to);
}

int FaultFs::make_dir_at(int dir, const std::string& name) {
    return hit("make_dir", joined(path_of(dir), name)) ? -1 : real_->make_dir_at(dir, name);
}

int FaultFs::open_unnamed_at(int dir, int mode) {
    if (!unnamed)
        return FS_CANNOT;
    // The file has no name yet, so its handle goes by the directory's path, "/d/" for one held as
    // "/d". A fault naming a file within it does not match until link_new_at gives the handle that
    // name.
    std::string path = joined(path_of(dir), "");
    if (hit("open_unnamed", path))
        return -1;
    int h = real_->open_unnamed_at(dir, mode);
    if (h >= 0)
        paths_[h] = path;
    return h;
}

int FaultFs::link_new_at(int h, int dir, const std::string& name) {
    std::string to = joined(path_of(dir), name);
    if (hit("link_new", to))
        return -1;
    int r = real_->link_new_at(h, dir, name);
    // From here on, calls on the handle are matched by the file's new path. After a failed link it
    // keeps the directory's.
    if (r == 0)
        paths_[h] = to;
    return r;
}

int FaultFs::rename_at(int dir, const std::string& from, const std::string& to) {
    std::string a = joined(path_of(dir), from), b = joined(path_of(dir), to);
    return hit("rename", a) || hit("rename", b) ? -1 : real_->rename_at(dir, from, to);
}

int FaultFs::remove_dir_at(int dir, const std::string& name) {
    return hit("remove_dir", joined(path_of(dir), name)) ? -1 : real_->remove_dir_at(dir, name);
}

int FaultFs::age_at(int dir, const std::string& name, int64_t* seconds) {
    return hit("age", joined(path_of(dir), name)) ? -1 : real_->age_at(dir, name, seconds);
}

// Where no file may have a second name, no source is moved either: its
// directory reads as one whose names the run may not change, as a move
// looks first.
bool FaultFs::removable_at(int dir, const std::string& name) {
    // A fault on "access" shows as false, the same answer as for a name that may not be removed.
    // With links off, nothing is logged.
    return links && !hit("access", joined(path_of(dir), name)) && real_->removable_at(dir, name);
}

int FaultFs::link_open_at(int h, int dir, const std::string& name) {
    if (!links)
        return FS_CANNOT;
    return hit("link", joined(path_of(dir), name)) ? -1 : real_->link_open_at(h, dir, name);
}

int FaultFs::path_type(const std::string& path, int64_t* mtime) {
    return hit("path_type", path) ? -1 : real_->path_type(path, mtime);
}

int FaultFs::rename_new(const std::string& from, const std::string& to) {
    return hit("rename_new", to) ? -1 : real_->rename_new(from, to);
}

int FaultFs::copy_mode(int from, int to) {
    return hit("copy_mode", path_of(to)) ? -1 : real_->copy_mode(from, to);
}

int FaultFs::open_unnamed(const std::string& dir, int mode) {
    if (!unnamed)
        return FS_CANNOT;
    if (hit("open_unnamed", dir))
        return -1;
    int h = real_->open_unnamed(dir, mode);
    if (h >= 0)
        paths_[h] = dir;
    return h;
}

int FaultFs::link_new(int h, const std::string& to) {
    if (hit("link_new", to))
        return -1;
    int r = real_->link_new(h, to);
    if (r == 0)
        paths_[h] = to;
    return r;
}

void FaultFs::start_writeback(int h) {
    // The call returns nothing, so a fault cannot show: the result is dropped and the real call
    // runs either way. This line serves to log it.
    hit("start_writeback", path_of(h));
    real_->start_writeback(h);
}

int FaultFs::open_dir(const std::string& path, bool follow) {
    if (hit("open_dir", path))
        return -1;
    int h = real_->open_dir(path, follow);
    // Needed by the calls within the directory, which build their files' paths from this entry.
    if (h >= 0)
        paths_[h] = path;
    return h;
}

int FaultFs::open_dir_at(int dir, const std::string& name) {
    std::string path = joined(path_of(dir), name);
    if (hit("open_dir", path))
        return -1;
    int h = real_->open_dir_at(dir, name);
    if (h >= 0)
        paths_[h] = path;
    return h;
}

int FaultFs::open_at(int dir, const std::string& name, int flags, FileId* opened) {
    std::string path = joined(path_of(dir), name);
    if (hit("open", path))
        return -1;
    return opened_as(real_->open_at(dir, name, flags, opened), path, opened);
}

int FaultFs::id_at(int dir, const std::string& name, FileId* id) {
    return hit("path_id", joined(path_of(dir), name)) ? -1 : real_->id_at(dir, name, id);
}

int FaultFs::type_at(int dir, const std::string& name, int64_t* mtime) {
    return hit("path_type", joined(path_of(dir), name)) ? -1 : real_->type_at(dir, name, mtime);
}

// One look, which the host may answer as both: it fails as either would.
int FaultFs::look_at(int dir, const std::string& name, FileId* id) {
    std::string path = joined(path_of(dir), name);
    // The one look is logged under both names, but "path_id" only if the "path_type" fault did not
    // fire.
    if (hit("path_type", path) || hit("path_id", path))
        return -1;
    return real_->look_at(dir, name, id);
}

int FaultFs::remove_at(int dir, const std::string& name) {
    return hit("remove", joined(path_of(dir), name)) ? -1 : real_->remove_at(dir, name);
}

// The old pointer is saved before it is replaced, so scopes may nest as long as they end in
// reverse order. fs is not owned and must outlive the scope.
UseFs::UseFs(FileSystem* fs) : saved(g_fs) {
    g_fs = fs;
}

UseFs::~UseFs() {
    g_fs = saved;
}
