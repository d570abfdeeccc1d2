// The real file system on POSIX hosts.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#endif

#include <new>

#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/status.h"

namespace {

struct PosixFs : FileSystem {
    int open(const std::string& path, int flags, FileId* opened) override {
        return open_in(AT_FDCWD, path, flags, opened);
    }

    int open_at(int dir, const std::string& name, int flags, FileId* opened) override {
        return open_in(dir, name, flags & ~FS_NOFOLLOW_DIR, opened);
    }

    int open_dir(const std::string& path, bool follow) override {
        return hold_dir(path, follow);
    }

    int open_dir_at(int dir, const std::string& name) override {
#if defined(O_PATH)
        int how = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
        int how = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
        int fd;
        do {
            fd = ::openat(dir, name.c_str(), how);
        } while (fd < 0 && errno == EINTR);
        return fd;
    }

    // The directory at path, through a link as its last component only when
    // follow.
    static int hold_dir(const std::string& path, bool follow = false) {
#if defined(O_PATH)
        // Only to name files within: no right to read the directory is
        // needed, as none is to reach the files by their whole paths.
        int how = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
        int how = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
        if (!follow)
            how |= O_NOFOLLOW;
        int fd;
        do {
            fd = ::open(path.c_str(), how);
        } while (fd < 0 && errno == EINTR);
        return fd;
    }

    int id_at(int dir, const std::string& name, FileId* id) override {
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, 0) != 0)
            return -1;
        fill(st, id);
        return 0;
    }

    int look_at(int dir, const std::string& name, FileId* id) override {
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT || errno == ENOTDIR ? PATH_MISSING : -1;
        int type = type_of(st, nullptr);
        if (type == PATH_FILE)
            fill(st, id);
        return type;
    }

    int type_at(int dir, const std::string& name, int64_t* mtime) override {
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT || errno == ENOTDIR ? PATH_MISSING : -1;
        return type_of(st, mtime);
    }

    int remove_at(int dir, const std::string& name) override {
        return unlinkat(dir, name.c_str(), 0) == 0 ? 0 : -1;
    }

    static int type_of(const struct stat& st, int64_t* mtime) {
        if (mtime != nullptr)
            *mtime = stamp_of(st);
        if (S_ISREG(st.st_mode))
            return PATH_FILE;
        if (S_ISDIR(st.st_mode))
            return PATH_DIR;
        return S_ISLNK(st.st_mode) ? PATH_LINK : PATH_OTHER;
    }

    // Opens path, relative to the directory held in base (or the current
    // one).
    static int open_in(int base, const std::string& path, int flags, FileId* opened) {
        int oflags = O_CLOEXEC;
        if ((flags & FS_READ) && (flags & FS_WRITE))
            oflags |= O_RDWR;
        else if (flags & FS_WRITE)
            oflags |= O_WRONLY;
        else
            oflags |= O_RDONLY;
        if (flags & FS_CREATE)
            oflags |= O_CREAT;
        if (flags & FS_TRUNC)
            oflags |= O_TRUNC;
        if (flags & FS_APPEND)
            oflags |= O_APPEND;
        if (flags & FS_EXCL)
            oflags |= O_EXCL;
        if (flags & FS_NOFOLLOW)
            oflags |= O_NOFOLLOW;
        // A FIFO would wait for a writer and a terminal would become ours.
        bool existing = !(oflags & O_CREAT);
        bool checked = existing || (flags & FS_LONE);
        if (checked)
            oflags |= O_NONBLOCK | O_NOCTTY;
        mode_t mode = (flags & FS_GROUP_READ) ? 0640 : (flags & FS_PRIVATE) ? 0600 : 0666;
        int dir = base;
        const char* name = path.c_str();
        if (flags & FS_NOFOLLOW_DIR) {
            dir = open_own_dir(path, &name);
            if (dir < 0)
                return -1;
        }
        int fd;
        do {
            fd = ::openat(dir, name, oflags, mode);
        } while (fd < 0 && errno == EINTR);
        if (dir != base) {
            int saved = errno;
            ::close(dir);
            errno = saved;
        }
        if (fd < 0 || !checked)
            return fd;
        return regular_only(fd, (flags & FS_LONE) != 0, opened);
    }

    // The directory that holds path, opened without following a link as
    // its last component; *name is then the file's name within it.
    static int open_own_dir(const std::string& path, const char** name) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            *name = path.c_str();
            return AT_FDCWD;
        }
        *name = path.c_str() + slash + 1;
        return hold_dir(slash == 0 ? "/" : path.substr(0, slash));
    }

    // Hands back fd when it is a regular file (with one link, when lone),
    // with what it is in *opened when asked; else closes it. O_NONBLOCK
    // stays set: it means nothing to a regular file, and clearing it would
    // cost two calls a file.
    static int regular_only(int fd, bool lone, FileId* opened) {
        struct stat st;
        int refused = fstat(fd, &st) != 0        ? errno
                      : !S_ISREG(st.st_mode)     ? ERR_NOT_REGULAR
                      : lone && st.st_nlink != 1 ? ERR_OTHER_NAMES
                                                 : 0;
        if (refused != 0) {
            ::close(fd);
            errno = refused;
            return -1;
        }
        if (opened != nullptr)
            fill(st, opened);
        return fd;
    }

    long read(int h, void* buf, size_t size) override {
        ssize_t n;
        do {
            n = ::read(h, buf, size);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    long write(int h, const void* buf, size_t size) override {
        ssize_t n;
        do {
            n = ::write(h, buf, size);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    long pread(int h, void* buf, size_t size, int64_t offset) override {
        ssize_t n;
        do {
            n = ::pread(h, buf, size, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        return n;
    }

    long pwrite(int h, const void* buf, size_t size, int64_t offset) override {
        ssize_t n;
        do {
            n = ::pwrite(h, buf, size, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        return n;
    }

    long copy(int in, int out, size_t size, bool holes) override {
#if defined(__linux__) && defined(SYS_copy_file_range)
        // The in-kernel copy writes a hole out as zeros, so a file that holds
        // fewer blocks than its length is copied one stretch of data at a time.
        struct stat st;
        if (holes && fstat(in, &st) != 0)
            return -1;
        if (holes && st.st_blocks * 512 < st.st_size)
            return copy_sparse(in, out, size, st.st_size);
        return kernel_copy(in, out, size);
#else
        (void)in;
        (void)out;
        (void)size;
        (void)holes;
        return FS_CANNOT;
#endif
    }

    int64_t size(int h) override {
        struct stat st;
        if (fstat(h, &st) != 0)
            return -1;
        return st.st_size;
    }

    int truncate(int h, int64_t size) override {
        int r;
        do {
            r = ftruncate(h, static_cast<off_t>(size));
        } while (r != 0 && errno == EINTR);
        return r == 0 ? 0 : -1;
    }

    int sync(int h) override {
        return fsync(h) == 0 ? 0 : -1;
    }

    int close(int h) override {
        // After EINTR the descriptor is gone on Linux; retrying could close
        // another file's.
        return ::close(h) == 0 || errno == EINTR ? 0 : -1;
    }

    int id(int h, FileId* id) override {
        struct stat st;
        if (fstat(h, &st) != 0)
            return -1;
        fill(st, id);
        return 0;
    }

    int path_id(const std::string& path, FileId* id) override {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return -1;
        fill(st, id);
        return 0;
    }

    int remove(const std::string& path) override {
        return unlink(path.c_str()) == 0 ? 0 : -1;
    }

    int remove_dir(const std::string& path) override {
        return rmdir(path.c_str()) == 0 ? 0 : -1;
    }

    // The directory that holds path, open for reading.
    static int open_dir_of(const std::string& path) {
        size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }

    int sync_dir_of(const std::string& path) override {
        int fd = open_dir_of(path);
        if (fd < 0)
            return -1;
        int r = fsync(fd);
        ::close(fd);
        return r == 0 ? 0 : -1;
    }

    // The directory held in dir, open for reading: a held directory may be
    // open only to name files within, which neither fsync nor syncfs nor a
    // listing takes.
    static int readable(int dir) {
        int fd;
        do {
            fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        return fd;
    }

    int sync_entry_at(int dir, const std::string&) override {
        int fd = readable(dir);
        if (fd < 0)
            return -1;
        int r = fsync(fd);
        ::close(fd);
        return r == 0 ? 0 : -1;
    }

    int list_at(int dir, std::vector<std::string>* names) override {
        int fd = readable(dir);
        if (fd < 0)
            return -1;
        DIR* listing = fdopendir(fd);
        if (listing == nullptr) {
            ::close(fd);
            return -1;
        }
        return read_names(listing, names);
    }

    int list_dir(const std::string& path, std::vector<std::string>* names) override {
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr)
            return reachable_dir(path) ? -1 : FS_NOT_DIR;
        return read_names(dir, names);
    }

    // Every name in dir but "." and "..", and closes it. A listing too
    // large for the memory left is a listing that failed.
    static int read_names(DIR* dir, std::vector<std::string>* names) {
        errno = 0;
        while (struct dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            try {
                names->push_back(name);
            } catch (const std::bad_alloc&) {
                memory_ran_out();
                names->clear();
                closedir(dir);
                return -1;
            }
        }
        int failed = errno != 0;
        closedir(dir);
        return failed ? -1 : 0;
    }

    // After a failed listing: whether path is a directory that this process
    // reaches but may not read, below which files may still be opened.
    static bool reachable_dir(const std::string& path) {
        if (errno != EACCES && errno != EMFILE && errno != ENFILE && errno != ENOMEM)
            return false;  // nothing there, a file, or a path too long
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    int lock(int h) override {
        int r;
        do {
            r = flock(h, LOCK_EX | LOCK_NB);
        } while (r != 0 && errno == EINTR);
        if (r == 0)
            return 0;
        return errno == EWOULDBLOCK ? 1 : -1;
    }

    int rename(const std::string& from, const std::string& to) override {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
    }

    int rename_at(int dir, const std::string& from, const std::string& to) override {
        return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : -1;
    }

    int remove_dir_at(int dir, const std::string& name) override {
        return unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : -1;
    }

#if defined(STATX_MNT_ID)
    int mount_at(int dir, uint64_t* mount) override {
        struct statx st;
        if (statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 ||
            (st.stx_mask & STATX_MNT_ID) == 0)
            return -1;
        *mount = st.stx_mnt_id;
        return 0;
    }
#else
    // Without the mount's number, two directories are never known to share
    // one.
    int mount_at(int, uint64_t*) override {
        return -1;
    }
#endif

    bool removable_at(int dir, const std::string&) override {
        return faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0;
    }

    int age_at(int dir, const std::string& name, int64_t* seconds) override {
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        *seconds = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(st.st_mtime);
        return 0;
    }

    int age(const std::string& path, int64_t* seconds) override {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return -1;
        *seconds = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(st.st_mtime);
        return 0;
    }

    int path_type(const std::string& path, int64_t* mtime) override {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return errno == ENOENT || errno == ENOTDIR ? PATH_MISSING : -1;
        return type_of(st, mtime);
    }

    int rename_new(const std::string& from, const std::string& to) override {
        return rename_new_in(AT_FDCWD, from, AT_FDCWD, to);
    }

    int rename_new_at(int dir, const std::string& from, const std::string& to) override {
        return rename_new_in(dir, from, dir, to);
    }

    int rename_new_between(int from_dir, const std::string& from, int to_dir,
                           const std::string& to) override {
        return rename_new_in(from_dir, from, to_dir, to);
    }

    int make_dir_at(int dir, const std::string& name) override {
        if (mkdirat(dir, name.c_str(), 0700) == 0)
            return 0;
        return errno == EEXIST ? FS_EXISTS : -1;
    }

    static int rename_new_in(int from_dir, const std::string& from, int dir,
                             const std::string& to) {
#if defined(__linux__) && defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
        if (syscall(SYS_renameat2, from_dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno == EEXIST)
            return FS_EXISTS;
        // Only a kernel or file system without the flag goes on below.
        if (errno != EINVAL && errno != ENOSYS)
            return -1;
#endif
        // A hard link is never made over an existing name.
        if (linkat(from_dir, from.c_str(), dir, to.c_str(), 0) == 0)
            return unlinkat(from_dir, from.c_str(), 0) == 0 ? 0 : -1;
        if (errno == EEXIST)
            return FS_EXISTS;
        if (errno != EPERM && errno != EOPNOTSUPP)
            return -1;
        // A file system without links (FAT) and without the flag: look, then
        // rename, which leaves a moment in which another program could
        // create the name.
        struct stat st;
        if (fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return FS_EXISTS;
        if (errno != ENOENT)
            return -1;
        return renameat(from_dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : -1;
    }

    int open_unnamed(const std::string& dir, int mode) override {
        return open_unnamed_in(AT_FDCWD, dir, mode);
    }

    int open_unnamed_at(int dir, int mode) override {
        return open_unnamed_in(dir, ".", mode);
    }

    static int open_unnamed_in(int base, const std::string& dir, int mode) {
#if defined(__linux__) && defined(O_TMPFILE)
        // The name may have to be given through the file's entry in /proc,
        // which a chroot or a container may lack.
        static const bool can_name = access("/proc/self/fd", X_OK) == 0;
        if (!can_name)
            return FS_CANNOT;
        // No name shows the file while it is written, so it can have its
        // final bits from the start: the source's less the umask, as a file
        // cp creates, and never the set-id bits.
        int fd;
        do {
            fd = ::openat(base, dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC,
                          static_cast<mode_t>(mode) & 0777 & ~umask_of_run());
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return fd;
        // A kernel that predates the flag sees a directory opened for
        // writing; a file system without such files says so.
        if (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL)
            return FS_CANNOT;
        return -1;
#else
        (void)base;
        (void)dir;
        (void)mode;
        return FS_CANNOT;
#endif
    }

    // A link is never made over an existing name.
    int link_new(int h, const std::string& to) override {
        return link_new_in(h, AT_FDCWD, to);
    }

    int link_new_at(int h, int dir, const std::string& name) override {
        return link_new_in(h, dir, name);
    }

    int link_open_at(int h, int dir, const std::string& name) override {
        return link_new_in(h, dir, name);
    }

    // What a link that was not made says: the name is taken, or no such link
    // can be made here (another volume; a file system without links; a file
    // this user may not link, fs.protected_hardlinks; one with all the links
    // it may have), or it failed.
    static int link_refused(int error) {
        switch (error) {
        case EEXIST:
            return FS_EXISTS;
        case EXDEV:
        case EPERM:
        case EOPNOTSUPP:
        case EMLINK:
            return FS_CANNOT;
        default:
            return -1;
        }
    }

    static int link_new_in(int h, int dir, const std::string& to) {
#if defined(AT_EMPTY_PATH)
        // Linking the descriptor itself spares the walk through /proc. A
        // kernel before 6.10 allows it only to a privileged process and
        // says ENOENT to any other (a sandbox may say something else): the
        // link is then made through /proc, and that is remembered for the
        // run once it works.
        static bool by_descriptor = true;
        if (by_descriptor) {
            if (linkat(h, "", dir, to.c_str(), AT_EMPTY_PATH) == 0)
                return 0;
            if (errno == EEXIST || errno == EXDEV)
                return link_refused(errno);
            int r = link_by_proc(h, dir, to);
            if (r == 0)
                by_descriptor = false;
            return r;
        }
#endif
        return link_by_proc(h, dir, to);
    }

    static int link_by_proc(int h, int dir, const std::string& to) {
        char self[48];
        snprintf(self, sizeof self, "/proc/self/fd/%d", h);
        if (linkat(AT_FDCWD, self, dir, to.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        return link_refused(errno);
    }

    int keep_owner_and_mode(int from, int to) override {
        struct stat st;
        if (fstat(from, &st) != 0)
            return -1;
        // The owner too, where this user may give it (root may): a list that
        // root replaced must stay writable by the mailer that owns it.
        int owned = fchown(to, st.st_uid, st.st_gid);
        (void)owned;
        return set_mode(to, st.st_mode & 07777);
    }

    // A file system whose mount fixes every file's mode and owner (FAT, many
    // FUSE ones) refuses to change them: with ENOSYS or EOPNOTSUPP, or with
    // EPERM on a file this user owns, where it can mean nothing else. Its
    // files are as the mount makes them, and that is no failure.
    static int set_mode(int fd, mode_t mode) {
        if (fchmod(fd, mode) == 0)
            return 0;
        if (errno == ENOSYS || errno == EOPNOTSUPP)
            return 0;
        struct stat st;
        return errno == EPERM && fstat(fd, &st) == 0 && st.st_uid == effective_user() ? 0 : -1;
    }

    // A commit runs on a thread of its own, so that the next copies are made
    // while the disk works. That thread takes no signal: they are the main
    // thread's.
    void commit_start(int dir, const std::vector<int>& handles, bool whole_volume) override {
        commit_started_ = true;
        commit_result_ = 0;
        commit_error_ = 0;
        commit_failed_.clear();
        commit_handles_ = handles;
        commit_fd_ = -1;
        if (whole_volume) {
            commit_fd_ = readable(dir);
            if (commit_fd_ < 0) {
                commit_result_ = -1;
                commit_error_ = errno;
                return;
            }
        }
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        commit_running_ = pthread_create(&commit_thread_, nullptr, run_commit, this) == 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!commit_running_)
            run_commit(this);
    }

    int commit_wait(std::vector<int>* failed) override {
        // A wait for no commit must never pass for one.
        if (!commit_started_)
            return -1;
        commit_started_ = false;
        if (commit_running_)
            pthread_join(commit_thread_, nullptr);
        commit_running_ = false;
        if (commit_fd_ >= 0)
            ::close(commit_fd_);
        commit_fd_ = -1;
        // The cause is the commit thread's: the first that failed.
        errno = commit_error_;
        if (commit_result_ == 0 && !commit_failed_.empty()) {
            if (failed == nullptr)
                return -1;
            failed->insert(failed->end(), commit_failed_.begin(), commit_failed_.end());
        }
        return commit_result_;
    }

    static void* run_commit(void* self) {
        PosixFs* fs = static_cast<PosixFs*>(self);
        bool ok = true;
#if defined(__linux__)
        if (fs->commit_fd_ >= 0) {
            ok = syncfs(fs->commit_fd_) == 0;
            if (!ok)
                fs->commit_error_ = errno;
        }
#endif
        fs->commit_failed_.clear();
        for (int h : fs->commit_handles_) {
            if (fsync(h) != 0) {
                if (fs->commit_error_ == 0)
                    fs->commit_error_ = errno;
                fs->commit_failed_.push_back(h);
            }
        }
        fs->commit_result_ = ok ? 0 : -1;
        return nullptr;
    }

    bool names_logged_in_order(int) override {
        return false;  // the directory's fsync commits its names
    }

    bool volume_commit_honoured(int dir) override {
#if defined(__linux__)
        // Only these pass syncfs on to the disk. FUSE (sshfs, mergerfs,
        // gocryptfs, ntfs-3g's fuseblk, ...) sees no syncfs at all, and
        // network file systems commit file by file.
        static const unsigned long kHonoured[] = {
            0xEF53,      // ext2, ext3, ext4
            0x58465342,  // XFS
            0x9123683E,  // btrfs
            0xF2F52010,  // f2fs
            0x01021994,  // tmpfs: nothing there outlives a power cut anyway
        };
        struct statfs st;
        bool known = fstatfs(dir, &st) == 0;
        for (unsigned long type : kHonoured) {
            if (known && static_cast<unsigned long>(st.f_type) == type)
                return true;
        }
#else
        (void)dir;
#endif
        return false;
    }

    int copy_mode(int from, int to) override {
        struct stat st;
        if (fstat(from, &st) != 0)
            return -1;
        // As cp gives a new file: the source's bits less the umask, never
        // the set-id bits.
        return set_mode(to, st.st_mode & 0777 & ~umask_of_run());
    }

    // The umask can only be read by setting it, and nothing here changes
    // it: read once.
    static mode_t umask_of_run() {
        static mode_t mask = [] {
            mode_t m = umask(0);
            umask(m);
            return m;
        }();
        return mask;
    }

    void start_writeback(int h) override {
#if defined(__linux__)
        // Only a hint: the commit that follows checks what matters.
        sync_file_range(h, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
        (void)h;
#endif
    }

    int64_t data_at(int h, int64_t offset) override {
#if defined(SEEK_DATA)
        // The size is taken first: what another program appends meanwhile
        // lies past it, and is never taken for the hole.
        int64_t end = size(h);
        off_t was = lseek(h, 0, SEEK_CUR);
        if (end < 0 || was < 0)
            return offset;
        off_t data = lseek(h, static_cast<off_t>(offset), SEEK_DATA);
        // ENXIO: only a hole is left, or nothing; anything else (a file
        // system that tells no holes): no hole known.
        int64_t found = data >= 0 ? data : errno == ENXIO ? end : offset;
        if (lseek(h, was, SEEK_SET) != was)
            return -1;
        return found < offset ? offset : found;
#else
        (void)h;
        return offset;
#endif
    }

    static int64_t stamp_of(const struct stat& st) {
        return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
#if defined(__linux__) && defined(SYS_copy_file_range)
    static long kernel_copy(int in, int out, size_t size) {
        long n;
        do {
            n = syscall(SYS_copy_file_range, in, nullptr, out, nullptr, size, 0u);
        } while (n < 0 && errno == EINTR);
        if (n >= 0)
            return n;
        // Kernels and file systems that cannot copy in the kernel say so
        // with one of these; the caller then copies through user space.
        if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
            errno == EPERM)
            return FS_CANNOT;
        return -1;
    }

    // Copies the data at in's position, or passes over the hole there in both
    // files; a hole at the end becomes the target's length.
    static long copy_sparse(int in, int out, size_t size, off_t end) {
        off_t at = lseek(in, 0, SEEK_CUR);
        off_t to = lseek(out, 0, SEEK_CUR);
        if (at < 0 || to < 0)
            return -1;
        if (at >= end)
            return 0;
        off_t data = lseek(in, at, SEEK_DATA);
        // A file system that cannot tell holes from data has the rest copied
        // whole, as before.
        if (data < 0 && errno == EINVAL)
            return kernel_copy(in, out, size);
        if (data < 0 && errno != ENXIO)
            return -1;
        if (data < 0 || data > end)
            data = end;  // only a hole is left
        off_t limit = static_cast<off_t>(size);
        if (data > at) {
            off_t skip = data - at < limit ? data - at : limit;
            if (lseek(in, at + skip, SEEK_SET) < 0 || lseek(out, to + skip, SEEK_SET) < 0)
                return -1;
            if (at + skip == end && ftruncate(out, to + skip) != 0)
                return -1;
            return static_cast<long>(skip);
        }
        off_t hole = lseek(in, at, SEEK_HOLE);
        if (hole < 0 || lseek(in, at, SEEK_SET) < 0)
            return -1;
        off_t stretch = hole - at < limit ? hole - at : limit;
        return kernel_copy(in, out, static_cast<size_t>(stretch));
    }
#endif

    static void fill(const struct stat& st, FileId* id) {
        id->volume = static_cast<uint64_t>(st.st_dev);
        id->index = static_cast<uint64_t>(st.st_ino);
        id->is_dir = S_ISDIR(st.st_mode);
        id->is_regular = S_ISREG(st.st_mode);
        id->links = static_cast<uint64_t>(st.st_nlink);
        id->size = static_cast<int64_t>(st.st_size);
        id->mtime = stamp_of(st);
        id->mode = static_cast<int>(st.st_mode & 07777);
        id->sparse = st.st_blocks * 512 < st.st_size;
        id->owned = st.st_uid == effective_user();
        id->owner = static_cast<uint32_t>(st.st_uid);
    }

    // The user the process runs as once it looks at files: a sweep started
    // as root becomes the mail user before it looks at any.
    static uid_t effective_user() {
        static const uid_t user = geteuid();
        return user;
    }

    // The commit under way.
    pthread_t commit_thread_;
    bool commit_started_ = false;
    bool commit_running_ = false;
    int commit_fd_ = -1;
    std::vector<int> commit_handles_;
    std::vector<int> commit_failed_;  // the handles whose fsync failed
    int commit_result_ = 0;
    int commit_error_ = 0;  // errno of the commit's first failure
};

}  // namespace

FileSystem* real_fs() {
    static PosixFs fs;
    return &fs;
}

FileSystem* g_fs = real_fs();
