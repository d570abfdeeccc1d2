// A file system held in memory, for tests that must not depend on the host's
// own: names that differ only in case can live side by side on any host.
#ifndef TARV_TESTS_MEM_FS_H_
#define TARV_TESTS_MEM_FS_H_

#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"

struct MemFs : FileSystem {
    // Paths here are absolute; a relative host path is taken from cwd.
    void add_dir(const std::string& path);
    void add_file(const std::string& path, const std::string& data);
    // The file's bytes, or "(none)" when there is no such file.
    std::string data(const std::string& path) const;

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
    int sync_dir_of(const std::string& path) override;
    int list_dir(const std::string& path, std::vector<std::string>* names) override;
    int lock(int h) override;
    int rename(const std::string& from, const std::string& to) override;
    int age(const std::string& path, int64_t* seconds) override;
    int keep_owner_and_mode(int from, int to) override;
    void sync_volume_start(const std::string& path) override;
    int sync_volume_wait() override;
    int path_type(const std::string& path, int64_t* mtime) override;
    int rename_new(const std::string& from, const std::string& to) override;
    int copy_mode(int from, int to) override;
    int open_unnamed(const std::string& dir, int mode) override;
    int link_new(int h, const std::string& to) override;
    void start_writeback(int h) override;

    std::string cwd = "/";
    int list_calls = 0;

  private:
    struct Node {
        bool dir;
        std::string data;
        uint64_t index;
        int64_t mtime;  // a tick of a clock that every change moves on
    };
    struct Handle {
        std::string path;  // for an unnamed file, its directory
        int flags;
        int64_t pos;
        bool unnamed;
    };
    // The absolute form of path, "" when it cannot name anything (a file
    // used as a directory).
    std::string normalize(const std::string& path) const;
    Node* node(const std::string& path);
    Node* node_of(int h);

    std::map<std::string, Node> nodes_ = {{"/", Node{true, "", 1, 0}}};
    std::map<int, Handle> handles_;
    std::map<int, Node> unnamed_;  // by handle
    int next_handle_ = 3;
    uint64_t next_index_ = 2;
    int64_t clock_ = 1;
};

#endif  // TARV_TESTS_MEM_FS_H_
