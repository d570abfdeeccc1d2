// A file system double for tests: the real one, but any chosen call on a
// chosen file fails, as a full disk or a failing drive would make it.
#ifndef TARV_TESTS_FAULT_FS_H_
#define TARV_TESTS_FAULT_FS_H_

#include <errno.h>

#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"

struct FaultFs : FileSystem {
    explicit FaultFs(FileSystem* under = real_fs()) : real_(under) {}

    // Fails the call named op on every file whose host path holds path,
    // after the first `after` such calls have gone through: every call from
    // then on, or only the next `times` ones, as a passing fault would; the
    // call fails with the system's error number error.
    void fail(const std::string& op, const std::string& path, int after = 0, int times = -1,
              int error = EIO);
    // How often op was called on a file whose path holds path.
    int count(const std::string& op, const std::string& path) const;
    // Every call so far, in order: its name and the file's host path.
    const std::vector<std::pair<std::string, std::string>>& calls() const {
        return log_;
    }

    int open(const std::string& path, int flags, FileId* opened) override;
    long read(int h, void* buf, size_t size) override;
    long write(int h, const void* buf, size_t size) override;
    long pread(int h, void* buf, size_t size, int64_t offset) override;
    long pwrite(int h, const void* buf, size_t size, int64_t offset) override;
    long copy(int in, int out, size_t size, bool holes) override;
    int64_t size(int h) override;
    int truncate(int h, int64_t size) override;
    int sync(int h) override;
    int close(int h) override;
    int id(int h, FileId* id) override;
    int path_id(const std::string& path, FileId* id) override;
    int remove(const std::string& path) override;
    int remove_dir(const std::string& path) override;
    // The calls within a held directory are counted and failed under the
    // names of the calls by path (open, path_id, path_type, remove), with the
    // file's whole path.
    int open_dir(const std::string& path, bool follow) override;
    int open_dir_at(int dir, const std::string& name) override;
    int open_at(int dir, const std::string& name, int flags, FileId* opened) override;
    int id_at(int dir, const std::string& name, FileId* id) override;
    int mount_at(int dir, uint64_t* mount) override {
        return real_->mount_at(dir, mount);
    }
    int type_at(int dir, const std::string& name, int64_t* mtime) override;
    int look_at(int dir, const std::string& name, FileId* id) override;
    int remove_at(int dir, const std::string& name) override;
    int sync_dir_of(const std::string& path) override;
    int list_dir(const std::string& path, std::vector<std::string>* names) override;
    int lock(int h) override;
    int rename(const std::string& from, const std::string& to) override;
    int age(const std::string& path, int64_t* seconds) override;
    int keep_owner_and_mode(int from, int to) override;
    // A commit is counted and failed when it starts: its volume commit as
    // "sync_volume", and the fsync of each of its files as "sync".
    void commit_start(int dir, const std::vector<int>& handles, bool whole_volume) override;
    int commit_wait(std::vector<int>* failed) override;
    bool volume_commit_honoured(int dir) override;
    bool names_logged_in_order(int dir) override;
    int sync_entry_at(int dir, const std::string& name) override;
    int list_at(int dir, std::vector<std::string>* names) override;
    int rename_new_at(int dir, const std::string& from, const std::string& to) override;
    int rename_new_between(int from_dir, const std::string& from, int to_dir,
                           const std::string& to) override;
    int make_dir_at(int dir, const std::string& name) override;
    int open_unnamed_at(int dir, int mode) override;
    int link_new_at(int h, int dir, const std::string& name) override;
    int link_open_at(int h, int dir, const std::string& name) override;
    int rename_at(int dir, const std::string& from, const std::string& to) override;
    int remove_dir_at(int dir, const std::string& name) override;
    int age_at(int dir, const std::string& name, int64_t* seconds) override;
    bool removable_at(int dir, const std::string& name) override;
    int path_type(const std::string& path, int64_t* mtime) override;
    int rename_new(const std::string& from, const std::string& to) override;
    int copy_mode(int from, int to) override;
    int open_unnamed(const std::string& dir, int mode) override;
    int link_new(int h, const std::string& to) override;
    void start_writeback(int h) override;

    // Whether copy may use the host's in-kernel copy.
    bool kernel_copy = true;
    // Whether open_unnamed may make files without names, where the host can.
    bool unnamed = true;
    // Whether every file is committed by an fsync of its own, as where the
    // volume commit is not honoured.
    bool per_file_commits = false;
    // Whether a file may have a second name made by link_open_at, and a
    // "^" source be moved rather than copied (as on one volume, not FAT).
    bool links = true;

    // The path h was opened by (for an unnamed file, its directory).
    std::string path_of(int h) const;

  private:
    struct Fault {
        std::string op;
        std::string path;
        int after;
        int times;  // -1 for every one
        int error;
    };
    bool hit(const char* op, const std::string& path);
    int opened_as(int h, const std::string& path, FileId* opened);

    FileSystem* real_;
    std::map<int, std::string> paths_;
    bool volume_failed_ = false;
    int commit_error_ = 0;          // the error of the commit's fault
    std::vector<int> sync_failed_;  // the handles of the commit whose fsync fails
    std::vector<Fault> faults_;
    std::vector<std::pair<std::string, std::string>> log_;
};

// Puts fs in place of the program's file system for one scope.
struct UseFs {
    explicit UseFs(FileSystem* fs);
    ~UseFs();
    FileSystem* saved;
};

// A FaultFs over the real file system, in place for one test.
struct ScopedFaultFs {
    FaultFs fs;
    UseFs use{&fs};
};

#endif  // TARV_TESTS_FAULT_FS_H_
