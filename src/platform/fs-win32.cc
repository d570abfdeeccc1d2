// The real file system on Windows, through the C runtime's descriptors and
// the Win32 calls where the runtime has no equivalent.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform/fs.h"

namespace {

HANDLE handle_of(int h) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(h));
}

bool fill(HANDLE file, FileId* id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return false;
    id->volume = info.dwVolumeSerialNumber;
    id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id->is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

unsigned chunk(size_t size) {
    return size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
}

struct Win32Fs : FileSystem {
    int open(const std::string& path, int flags) override {
        int oflags = _O_BINARY | _O_NOINHERIT;
        if ((flags & FS_READ) && (flags & FS_WRITE))
            oflags |= _O_RDWR;
        else if (flags & FS_WRITE)
            oflags |= _O_WRONLY;
        else
            oflags |= _O_RDONLY;
        if (flags & FS_CREATE)
            oflags |= _O_CREAT;
        if (flags & FS_TRUNC)
            oflags |= _O_TRUNC;
        if (flags & FS_APPEND)
            oflags |= _O_APPEND;
        return ::_open(path.c_str(), oflags, _S_IREAD | _S_IWRITE);
    }

    long read(int h, void* buf, size_t size) override {
        return ::_read(h, buf, chunk(size));
    }

    long write(int h, const void* buf, size_t size) override {
        return ::_write(h, buf, chunk(size));
    }

    long pread(int h, void* buf, size_t size, int64_t offset) override {
        if (_lseeki64(h, offset, SEEK_SET) < 0)
            return -1;
        return read(h, buf, size);
    }

    long pwrite(int h, const void* buf, size_t size, int64_t offset) override {
        if (_lseeki64(h, offset, SEEK_SET) < 0)
            return -1;
        return write(h, buf, size);
    }

    long copy(int, int, size_t) override {
        return -2;
    }

    int64_t size(int h) override {
        return _filelengthi64(h);
    }

    int truncate(int h, int64_t size) override {
        return _chsize_s(h, size) == 0 ? 0 : -1;
    }

    int sync(int h) override {
        return FlushFileBuffers(handle_of(h)) ? 0 : -1;
    }

    int close(int h) override {
        return ::_close(h) == 0 ? 0 : -1;
    }

    int id(int h, FileId* id) override {
        return fill(handle_of(h), id) ? 0 : -1;
    }

    int path_id(const std::string& path, FileId* id) override {
        // Backup semantics let a directory be opened too; no access is asked
        // for, so a file that is open elsewhere still answers.
        HANDLE file =
            CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return -1;
        bool ok = fill(file, id);
        CloseHandle(file);
        return ok ? 0 : -1;
    }

    int remove(const std::string& path) override {
        return DeleteFileA(path.c_str()) ? 0 : -1;
    }

    int sync_dir_of(const std::string&) override {
        // The file's FlushFileBuffers commits its directory entry with it.
        return 0;
    }

    int list_dir(const std::string&, std::vector<std::string>*) override {
        // Windows matches names itself; nothing here lists a directory.
        return -1;
    }
};

}  // namespace

FileSystem* real_fs() {
    static Win32Fs fs;
    return &fs;
}

FileSystem* g_fs = real_fs();
