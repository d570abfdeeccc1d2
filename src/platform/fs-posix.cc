// The real file system on POSIX hosts.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include "platform/fs.h"

namespace {

struct PosixFs : FileSystem {
    int open(const std::string& path, int flags) override {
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
        int fd;
        do {
            fd = ::open(path.c_str(), oflags, 0666);
        } while (fd < 0 && errno == EINTR);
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

    long copy(int in, int out, size_t size) override {
#if defined(__linux__) && defined(SYS_copy_file_range)
        // The in-kernel copy writes a hole out as zeros, so a file that holds
        // fewer blocks than its length is copied one stretch of data at a time.
        struct stat st;
        if (fstat(in, &st) != 0)
            return -1;
        if (st.st_blocks * 512 < st.st_size)
            return copy_sparse(in, out, size, st.st_size);
        return kernel_copy(in, out, size);
#else
        (void)in;
        (void)out;
        (void)size;
        return -2;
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

    int sync_dir_of(const std::string& path) override {
        size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        int r = fsync(fd);
        ::close(fd);
        return r == 0 ? 0 : -1;
    }

    int list_dir(const std::string& path, std::vector<std::string>* names) override {
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr)
            return -1;
        errno = 0;
        while (struct dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            names->push_back(name);
        }
        int failed = errno != 0;
        closedir(dir);
        return failed ? -1 : 0;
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
            return -2;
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
    }
};

}  // namespace

FileSystem* real_fs() {
    static PosixFs fs;
    return &fs;
}

FileSystem* g_fs = real_fs();
