// The host file system, by host path and handle.
//
// All file access of the program goes through g_fs, so tests can put a
// double in its place that fails any chosen call.
#ifndef TARV_PLATFORM_FS_H_
#define TARV_PLATFORM_FS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum {
    FS_READ = 1,
    FS_WRITE = 2,
    FS_CREATE = 4,
    FS_TRUNC = 8,
    FS_APPEND = 16,
    // With FS_CREATE: fail when the name exists already (a link included).
    FS_EXCL = 32,
    // Never open through a symbolic link.
    FS_NOFOLLOW = 64,
    // A new file is readable and writable by its owner only.
    FS_PRIVATE = 128,
    // Only a regular file that no other name links to, never waiting for a
    // device or a pipe, whether the open creates or not.
    FS_LONE = 256,
    // Nor through a symbolic link as the last component of the directory
    // that holds it: the file is opened relative to that directory, held
    // open, so that the directory cannot change in between.
    FS_NOFOLLOW_DIR = 512,
    // A new file is readable by its owner's group too, by nobody else.
    FS_GROUP_READ = 1024,
};

// Answers beside 0 and -1: the host cannot do what was asked, the caller
// must do it another way (FS_CANNOT); the name asked for exists (FS_EXISTS);
// the path names no directory this process can reach, so that nothing below
// it can exist either (FS_NOT_DIR).
enum { FS_CANNOT = -2, FS_EXISTS = 1, FS_NOT_DIR = -3 };

// What a path names itself, a symbolic link not followed.
enum { PATH_MISSING = 0, PATH_FILE = 1, PATH_DIR = 2, PATH_LINK = 3, PATH_OTHER = 4 };

// What identifies a file on its volume: device and inode on POSIX, volume
// serial and file index on Windows.
struct FileId {
    uint64_t volume;
    uint64_t index;
    bool is_dir;
    bool is_regular;
    uint64_t links;
    int64_t size;
    int64_t mtime;  // the last modification, in nanoseconds since 1970
    int mode;       // the permission bits, 0 where the host has none
    bool sparse;    // fewer blocks than its length: it may hold holes
    // Owned by the user the process runs as; true where files have no owner
    // in that sense (Windows).
    bool owned;
    uint32_t owner = 0;  // the owner's user id, 0 where the host has none
};

struct FileSystem {
    virtual ~FileSystem() {}
    // A handle >= 0, or -1. An open that creates nothing takes regular files
    // only, never waits for a device or a pipe, and tells in *opened (when
    // not null) what it opened.
    virtual int open(const std::string& path, int flags, FileId* opened) = 0;
    // Byte counts, or -1 on failure.
    virtual long read(int h, void* buf, size_t size) = 0;
    virtual long write(int h, const void* buf, size_t size) = 0;
    virtual long pread(int h, void* buf, size_t size, int64_t offset) = 0;
    virtual long pwrite(int h, const void* buf, size_t size, int64_t offset) = 0;
    // Copies up to size bytes inside the kernel, passing over the holes of a
    // source that may hold some; FS_CANNOT when the host cannot.
    virtual long copy(int in, int out, size_t size, bool holes) = 0;
    virtual int64_t size(int h) = 0;
    virtual int truncate(int h, int64_t size) = 0;
    virtual int sync(int h) = 0;
    virtual int close(int h) = 0;
    virtual int id(int h, FileId* id) = 0;
    virtual int path_id(const std::string& path, FileId* id) = 0;
    virtual int remove(const std::string& path) = 0;
    // Removes the directory at path only while it is empty: never a file.
    virtual int remove_dir(const std::string& path) = 0;
    // A handle on the directory at path, held open, its last component a
    // symbolic link (or a junction) only when follow; closed with close.
    // What the calls below name relative to it is in that very directory,
    // whatever is renamed or replaced on the way to it meanwhile. -1 when it
    // cannot be held.
    virtual int open_dir(const std::string& path, bool follow) = 0;
    // The same for the directory name within the directory held in dir, never
    // through a link.
    virtual int open_dir_at(int dir, const std::string& name) = 0;
    // open, path_id (a link at name followed), path_type (not followed) and
    // remove of name, one component, within the directory held in dir.
    virtual int open_at(int dir, const std::string& name, int flags, FileId* opened) = 0;
    virtual int id_at(int dir, const std::string& name, FileId* id) = 0;
    virtual int type_at(int dir, const std::string& name, int64_t* mtime) = 0;
    virtual int remove_at(int dir, const std::string& name) = 0;
    // Commits the directory that holds path.
    virtual int sync_dir_of(const std::string& path) = 0;
    // The calls below that take a directory by path, for the directory held
    // in dir instead: each works in that very directory. sync_entry_at
    // commits the held directory, so that its entry name survives a crash.
    virtual int sync_entry_at(int dir, const std::string& name) = 0;
    virtual int list_at(int dir, std::vector<std::string>* names) = 0;
    virtual int rename_new_at(int dir, const std::string& from, const std::string& to) = 0;
    // The same from one held directory to another of the same volume.
    virtual int rename_new_between(int from_dir, const std::string& from, int to_dir,
                                   const std::string& to) = 0;
    // A new directory name in the directory held in dir, readable and
    // writable by this user alone where the host has modes: 0, FS_EXISTS
    // when the name exists, -1 on any other failure.
    virtual int make_dir_at(int dir, const std::string& name) = 0;
    virtual int open_unnamed_at(int dir, int mode) = 0;
    virtual int link_new_at(int h, int dir, const std::string& name) = 0;
    // A second name, name in dir, for the file open in h (the very file,
    // whatever its own name names by now), never replacing a file: 0,
    // FS_EXISTS when name exists, FS_CANNOT where the two are not on one
    // volume or the file system or this user may make no such link, -1 on
    // any other failure.
    virtual int link_open_at(int h, int dir, const std::string& name) = 0;
    // rename (replacing), remove_dir and age, within the directory held in
    // dir.
    virtual int rename_at(int dir, const std::string& from, const std::string& to) = 0;
    virtual int remove_dir_at(int dir, const std::string& name) = 0;
    virtual int age_at(int dir, const std::string& name, int64_t* seconds) = 0;
    // Whether this process may remove the file named name in dir, as far as
    // can be told without trying: false where it surely may not (a directory
    // it may not write; on Windows a read-only file).
    virtual bool removable_at(int dir, const std::string& name) = 0;
    // 0, -1 for a directory that cannot be read, or FS_NOT_DIR.
    virtual int list_dir(const std::string& path, std::vector<std::string>* names) = 0;
    // The host's exclusive advisory lock on the file open in h, without
    // waiting: 0 when taken, 1 when another process holds it, -1 on failure.
    // It lasts until h is closed.
    virtual int lock(int h) = 0;
    // Atomically puts the file from in place of to, replacing it.
    virtual int rename(const std::string& from, const std::string& to) = 0;
    // Seconds since the file at path was last modified.
    virtual int age(const std::string& path, int64_t* seconds) = 0;
    // Gives the file open in to the owner (where this user may) and the
    // permission bits of the one open in from, as they are.
    virtual int keep_owner_and_mode(int from, int to) = 0;
    // Commits the data of the files open in handles, while the caller goes
    // on: with whole_volume, first every file written on the volume of the
    // directory held in dir before the call (one syncfs), then each of
    // handles with an fsync of its own. commit_wait answers 0, or -1 when
    // the commit as a whole failed (the volume's, or one that was never
    // made); a handle whose own fsync failed is added to *failed, or fails
    // the whole when failed is null. One commit at a time.
    virtual void commit_start(int dir, const std::vector<int>& handles, bool whole_volume) = 0;
    virtual int commit_wait(std::vector<int>* failed) = 0;
    // Whether the file system of the directory held in dir is known to pass
    // a commit of its whole volume on to stable storage (FUSE does not, nor
    // do network file systems).
    virtual bool volume_commit_honoured(int dir) = 0;
    // Whether the file system of the directory held in dir logs the names
    // it gives in the order given, in one log for its volume, so that the
    // flush of any later file of the volume makes every earlier name durable
    // with it (NTFS). Elsewhere a name is durable with its file's flush or
    // its directory's.
    virtual bool names_logged_in_order(int dir) = 0;
    // One of PATH_*, with the entry's own modification time when mtime is
    // not null; -1 when the path cannot be looked at.
    virtual int path_type(const std::string& path, int64_t* mtime) = 0;
    // Renames from to to only where to does not exist: 0, FS_EXISTS when it
    // exists, -1 on any other failure.
    virtual int rename_new(const std::string& from, const std::string& to) = 0;
    // Gives to the permission bits of from, as a new copy would get them.
    virtual int copy_mode(int from, int to) = 0;
    // A new file in dir that no name shows until link_new gives it one, so
    // that a copy cut short leaves nothing behind: a handle open for reading
    // and writing,
    // with the permission bits copy_mode would give a copy of a file of the
    // given mode, -1, or FS_CANNOT where the host or the file system has no
    // such files.
    virtual int open_unnamed(const std::string& dir, int mode) = 0;
    // Gives the unnamed file open in h the name to, only where to does not
    // exist: 0, FS_EXISTS when it exists, -1 on any other failure.
    virtual int link_new(int h, const std::string& to) = 0;
    // Starts writing what h holds to storage, without waiting for it, so that
    // a later commit of many files finds little left to do.
    virtual void start_writeback(int h) = 0;
    // Where the first byte at or after offset stands that lies in no hole of
    // the file open in h, as far as the host tells: the file's size when
    // only a hole is left; offset itself where the host tells no holes, as
    // this default does. h's position stays where it was.
    virtual int64_t data_at(int h, int64_t offset) {
        (void)h;
        return offset;
    }
    // What tells the mount that holds the directory dir apart from any
    // other: a file is renamed from one directory to another only within
    // one (a volume bound at two places is two). By default its volume.
    // What name itself is within the directory held in dir, a link not
    // followed: one of PATH_*, with a file's facts in *id; -1 when it cannot
    // be looked at. By default two looks; one where the host can.
    virtual int look_at(int dir, const std::string& name, FileId* id) {
        int type = type_at(dir, name, nullptr);
        if (type == PATH_FILE && id_at(dir, name, id) != 0)
            return -1;
        return type;
    }
    virtual int mount_at(int dir, uint64_t* mount) {
        FileId id;
        if (id_at(dir, ".", &id) != 0)
            return -1;
        *mount = id.volume;
        return 0;
    }
};

FileSystem* real_fs();
extern FileSystem* g_fs;

#endif  // TARV_PLATFORM_FS_H_
