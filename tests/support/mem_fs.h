// A file system held in memory, for tests that must not depend on the host's
// own: names that differ only in case can live side by side on any host.
//
// It also models a power cut. Every file keeps, beside what it holds, what is
// durable of it: its bytes as of its last fsync or volume commit. Every
// directory keeps which of its names are durable: those as of its last fsync
// or volume commit. When the power is cut, every byte and name that is not
// durable is lost, and the machine is dead: every call fails until the power
// comes back.
#ifndef TARV_TESTS_MEM_FS_H_
#define TARV_TESTS_MEM_FS_H_

#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"

struct MemFs : FileSystem {
    // Paths here are absolute; a relative host path is taken from cwd. What
    // these make is durable.
    void add_dir(const std::string& path);
    void add_file(const std::string& path, const std::string& data);
    // A second name, to, for the file at path.
    void add_link(const std::string& path, const std::string& to);
    // Whether the two names name one file.
    bool same_file(const std::string& a, const std::string& b) const;
    // The file's bytes, or "(none)" when there is no such file.
    std::string data(const std::string& path) const;
    // The names in dir, in order.
    std::vector<std::string> names_in(const std::string& dir) const;

    // The power is cut just before call number `call` (counted from 1 on,
    // every call of the interface); 0 never.
    void cut_power_at(long call);
    // Cuts it now.
    void cut_power();
    // The program is killed just before call number `call`: the machine
    // keeps everything, durable or not, but the program's calls fail from
    // then on as if it were gone.
    void kill_at(long call);
    // The power comes back: the files are what was durable at the cut, and
    // every handle of the dead machine is gone.
    void power_on();
    bool dead() const {
        return dead_;
    }
    long calls() const {
        return calls_;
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
    // Nothing here is a symbolic link: follow changes nothing.
    int open_dir(const std::string& path, bool follow) override;
    int open_dir_at(int dir, const std::string& name) override;
    int open_at(int dir, const std::string& name, int flags, FileId* opened) override;
    int id_at(int dir, const std::string& name, FileId* id) override;
    int type_at(int dir, const std::string& name, int64_t* mtime) override;
    int remove_at(int dir, const std::string& name) override;
    int sync_dir_of(const std::string& path) override;
    int list_dir(const std::string& path, std::vector<std::string>* names) override;
    int lock(int h) override;
    int rename(const std::string& from, const std::string& to) override;
    int age(const std::string& path, int64_t* seconds) override;
    int keep_owner_and_mode(int from, int to) override;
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

    std::string cwd = "/";
    int list_calls = 0;
    // The harder model of a cut: every name survives, the durable ones and
    // the others alike, each with what is durable of its file's bytes (a
    // file system whose names reach the disk before the data they name).
    bool names_outlive_data = false;
    // What age answers for every file: how long ago the machine wrote it.
    int64_t age_seconds = 0;
    // Whether a commit of the whole volume commits anything (it does not on
    // FUSE): else only each file's own fsync does.
    bool honours_volume_commit = true;
    // Whether a file may have a second name (it may not on FAT, or across
    // volumes).
    bool links = true;

  private:
    struct Inode {
        bool dir;
        std::string data;
        std::string durable;  // as of the last fsync or volume commit
        int64_t mtime;        // a tick of a clock that every change moves on
        int64_t durable_mtime;
    };
    struct Handle {
        uint64_t inode;
        int flags;
        int64_t pos;
        bool unnamed;  // made by open_unnamed, and no name given yet
    };
    // The absolute form of path, "" when it cannot name anything (a file
    // used as a directory).
    std::string normalize(const std::string& path) const;
    Inode* inode_at(const std::string& path);
    Inode* inode_of(int h);
    uint64_t new_inode(bool dir, const std::string& data);
    uint64_t links_of(uint64_t index) const;
    void commit_dir(const std::string& dir);
    // Counts the call; false when the machine is dead.
    bool up();

    std::map<std::string, uint64_t> names_ = {{"/", 1}};
    std::map<std::string, uint64_t> durable_names_ = {{"/", 1}};
    std::map<uint64_t, Inode> inodes_ = {{1, Inode{true, "", "", 0, 0}}};
    std::map<int, Handle> handles_;
    // Held directories, by the path they were held by: nothing here renames
    // a directory.
    std::map<int, std::string> dirs_;
    std::string within(int dir, const std::string& name) const;
    // The path a directory is held by, "" for none; and the answer of a call
    // on a directory not held.
    std::string held_dir(int dir) const;
    int not_held();
    int next_handle_ = 3;
    uint64_t next_index_ = 2;
    int64_t clock_ = 1;
    long calls_ = 0;
    int commit_result_ = 0;
    std::vector<int> commit_failed_;
    long cut_at_ = 0;
    bool kill_ = false;  // cut_at_ kills the program rather than the power
    bool dead_ = false;
};

#endif  // TARV_TESTS_MEM_FS_H_
