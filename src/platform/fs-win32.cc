// The real file system on Windows, through the C runtime's descriptors and
// the Win32 calls where the runtime has no equivalent.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <string.h>
#include <sys/stat.h>
#include <windows.h>
#include <winternl.h>

#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/status.h"

namespace {

// The error number a POSIX host would give for a Win32 error, left in errno
// as the file layer leaves every failure's cause.
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

// A failed Win32 call: -1, its cause in errno.
int last_failure() {
    errno = errno_of(GetLastError());
    return -1;
}

HANDLE handle_of(int h) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(h));
}

// The paths the wide calls take, so that a path's length is bound by what
// the list allows rather than by the 260 characters of the ANSI calls.
//
// A path's bytes are read in the ANSI code page, up to a NUL, as the ANSI
// calls read them.
std::wstring widen(const std::string& path) {
    const char* bytes = path.c_str();
    int size = MultiByteToWideChar(CP_ACP, 0, bytes, -1, nullptr, 0);
    if (size <= 1)
        return std::wstring();
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes, -1, &wide[0], size);
    wide.resize(static_cast<size_t>(size - 1));
    return wide;
}

// A path is made whole as the ANSI calls would make it (against the current
// directory, "." and ".." taken out, "/" read as "\", the blanks and dots
// that end it dropped), so that a short path names the very file it named
// before; then it gets the prefix that has it taken as it stands: "\\?\",
// or "\\?\UNC\" for a share. A device ("\\.\NUL") and a path that has
// the prefix already stay as they are.
std::wstring whole(const std::wstring& wide) {
    if (wide.empty() || wide.compare(0, 4, L"\\\\?\\") == 0)
        return wide;
    std::wstring full(MAX_PATH, L'\0');
    DWORD got = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (got >= full.size()) {
        full.resize(got);
        got = GetFullPathNameW(wide.c_str(), got, &full[0], nullptr);
    }
    // A path the system cannot make whole goes to it as it is, to fail there.
    if (got == 0 || got >= full.size())
        return wide;
    full.resize(got);
    if (full.compare(0, 4, L"\\\\.\\") == 0 || full.compare(0, 4, L"\\\\?\\") == 0)
        return full;
    if (full.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring wide_path(const std::string& path) {
    return whole(widen(path));
}

// A path the system gives back with the long-path prefix, as one to be
// made whole again: "\\?\UNC\server\share" as "\\server\share", "\\?\C:\dir" as
// "C:\dir".
std::wstring without_prefix(const std::wstring& path) {
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        return L"\\\\" + path.substr(8);
    if (path.compare(0, 4, L"\\\\?\\") == 0)
        return path.substr(4);
    return path;
}

// The path the open file or directory has now, as the file system spells
// it, with the long-path prefix.
bool final_path(HANDLE file, std::wstring* path) {
    std::wstring got(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(file, &got[0], static_cast<DWORD>(got.size()),
                                        FILE_NAME_NORMALIZED);
    if (n >= got.size()) {
        got.resize(n);
        n = GetFinalPathNameByHandleW(file, &got[0], n, FILE_NAME_NORMALIZED);
    }
    if (n == 0 || n >= got.size())
        return false;
    got.resize(n);
    *path = got;
    return true;
}

// A name the system gives back, in the bytes of the ANSI code page, as the
// ANSI calls gave it: a character the code page lacks becomes its nearest or
// "?".
std::string narrow_name(const wchar_t* name) {
    int size = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, name, -1, &bytes[0], size, nullptr, nullptr);
    bytes.resize(static_cast<size_t>(size - 1));
    return bytes;
}

// FILETIME counts 100 ns steps from 1601.
int64_t unix_ns(const FILETIME& t) {
    uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return (static_cast<int64_t>(ticks) - 116444736000000000LL) * 100;
}

// The serial of the volume that holds the file, as the file system reports
// it. Where a service of the system works it out (Wine's mount manager), one
// query costs about a millisecond, some hundred times what the file's other
// facts cost: so the serial is asked once a volume, and the volume is known by
// the device that heads the file's name in the system's own name space
// ("\Device\HarddiskVolume3\...", or Wine's "\??\Z:\..."). A name of any
// other shape, a share through a redirector among them, has its serial asked
// every time, as one device there may stand for many shares.
class VolumeSerials {
  public:
    bool of(HANDLE file, uint64_t* serial) {
        std::wstring device;
        if (GetFileType(file) == FILE_TYPE_DISK && device_of(file, &device)) {
            auto known = serials_.find(device);
            if (known != serials_.end()) {
                *serial = known->second;
                return true;
            }
            if (!ask(file, serial))
                return false;
            serials_[device] = *serial;
            return true;
        }
        return ask(file, serial);
    }

  private:
    // As the call that asks for all of a file's facts gives it: Wine gives 0
    // for a file on a Unix file system that none of its drives is rooted on,
    // where the volume's own call fails.
    static bool ask(HANDLE file, uint64_t* serial) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(file, &info))
            return false;
        *serial = info.dwVolumeSerialNumber;
        return true;
    }

    // The device at the head of the file's name, when it is a volume of a
    // disk or a drive of its own; false for any other name.
    static bool device_of(HANDLE file, std::wstring* device) {
        std::vector<char> buffer(sizeof(OBJECT_NAME_INFORMATION) + 1024 * sizeof(wchar_t));
        ULONG needed = 0;
        NTSTATUS status = NtQueryObject(file, ObjectNameInformation, buffer.data(),
                                        static_cast<ULONG>(buffer.size()), &needed);
        if (status < 0 && needed > buffer.size()) {
            buffer.resize(needed);
            status = NtQueryObject(file, ObjectNameInformation, buffer.data(),
                                   static_cast<ULONG>(buffer.size()), &needed);
        }
        if (status < 0)
            return false;
        const UNICODE_STRING& name =
            reinterpret_cast<OBJECT_NAME_INFORMATION*>(buffer.data())->Name;
        std::wstring full(name.Buffer, name.Length / sizeof(wchar_t));
        static const wchar_t kVolume[] = L"\\Device\\HarddiskVolume";
        static const size_t kVolumeLength = sizeof kVolume / sizeof kVolume[0] - 1;
        if (full.compare(0, kVolumeLength, kVolume) == 0) {
            size_t end = kVolumeLength;
            while (end < full.size() && full[end] >= L'0' && full[end] <= L'9')
                end++;
            if (end == kVolumeLength || (end < full.size() && full[end] != L'\\'))
                return false;
            *device = full.substr(0, end);
            return true;
        }
        // "\??\X:" and the rest of the path.
        wchar_t letter = full.size() >= 6 ? full[4] : L'\0';
        if (full.size() >= 6 && full.compare(0, 4, L"\\??\\") == 0 &&
            ((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z')) &&
            full[5] == L':' && (full.size() == 6 || full[6] == L'\\')) {
            *device = full.substr(0, 6);
            return true;
        }
        return false;
    }

    std::map<std::wstring, uint64_t> serials_;
};

VolumeSerials& volume_serials() {
    static VolumeSerials serials;
    return serials;
}

// A file's identity and facts, each asked of the file system on its own:
// the call that asks for all of them at once asks for the volume's serial
// too, every time. The volume, where the caller knows it, is not asked.
bool fill(HANDLE file, FileId* id, const uint64_t* volume = nullptr) {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    FILE_INTERNAL_INFORMATION internal;
    IO_STATUS_BLOCK io;
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
        NtQueryInformationFile(file, &io, &internal, sizeof internal, FileInternalInformation) < 0)
        return false;
    if (volume != nullptr)
        id->volume = *volume;
    else if (!volume_serials().of(file, &id->volume))
        return false;
    id->index = static_cast<uint64_t>(internal.IndexNumber.QuadPart);
    id->is_dir = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || standard.Directory;
    id->is_regular = !id->is_dir && GetFileType(file) == FILE_TYPE_DISK;
    id->links = standard.NumberOfLinks;
    id->size = standard.EndOfFile.QuadPart;
    FILETIME written;
    written.dwLowDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart);
    written.dwHighDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart >> 32);
    id->mtime = unix_ns(written);
    id->mode = 0;
    id->sparse = false;  // copied through the program, holes and all
    id->owned = true;    // an owner on Windows is another matter: its access rules
    return true;
}

// Whether the handle is open on a reparse point of any kind.
bool is_reparse_handle(HANDLE file) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    return !GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) ||
           (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether the handle is open on a symbolic link or a junction itself (as
// FILE_FLAG_OPEN_REPARSE_POINT opens one), rather than on what it names. A
// handle that cannot tell counts as one when it is a reparse point at all.
bool is_link_handle(HANDLE file) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag))
        return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
               (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
                tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
    BY_HANDLE_FILE_INFORMATION info;
    return !GetFileInformationByHandle(file, &info) ||
           (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The directory that holds path, opened as itself, never as what a link in
// its place names, and without letting it be renamed or removed while held:
// so the file opened by path next is the one in this very directory.
// INVALID_HANDLE_VALUE when it cannot be opened or is a link.
HANDLE hold_own_dir(const std::string& path) {
    size_t sep = path.find_last_of("\\/");
    if (sep == std::string::npos)
        return INVALID_HANDLE_VALUE;
    std::string dir = path.substr(0, sep == 0 ? 1 : sep);
    // An open that asks for no access takes no part in the sharing checks:
    // the right to traverse makes the hold count.
    HANDLE held = CreateFileW(wide_path(dir).c_str(), FILE_TRAVERSE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (held != INVALID_HANDLE_VALUE && is_link_handle(held)) {
        CloseHandle(held);
        return INVALID_HANDLE_VALUE;
    }
    return held;
}

unsigned chunk(size_t size) {
    return size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
}

struct Win32Fs : FileSystem {
    int open(const std::string& path, int flags, FileId* opened) override {
        HANDLE dir = INVALID_HANDLE_VALUE;
        if (flags & FS_NOFOLLOW_DIR) {
            dir = hold_own_dir(path);
            if (dir == INVALID_HANDLE_VALUE)
                return -1;
        }
        int h = open_file(wide_path(path), flags, opened);
        if (dir != INVALID_HANDLE_VALUE)
            CloseHandle(dir);
        return h;
    }

    // dir_volume: the volume of the held directory the path names an entry
    // of, where it is known. A handle opened on that very entry, without
    // following a link at its name, that is no reparse point, is on that
    // volume: a file's entries are all on its own volume.
    int open_file(const std::wstring& path, int flags, FileId* opened,
                  const uint64_t* dir_volume = nullptr) {
        // CreateFile rather than the runtime's open, for the sharing: others
        // may read and write while Tarv holds a file (as DOS let them), and a
        // list Tarv holds open may still be renamed over.
        DWORD access = 0;
        if (flags & FS_READ)
            access |= GENERIC_READ;
        // An appending handle may only append: each write then lands whole
        // at the end, as O_APPEND makes it on POSIX, never over the text
        // that another program has just appended.
        if (flags & FS_APPEND)
            access |= FILE_APPEND_DATA | SYNCHRONIZE;
        else if (flags & FS_WRITE)
            access |= GENERIC_WRITE;
        DWORD how = OPEN_EXISTING;
        if ((flags & FS_CREATE) && (flags & FS_EXCL))
            how = CREATE_NEW;
        else if ((flags & FS_CREATE) && (flags & FS_TRUNC))
            how = CREATE_ALWAYS;
        else if (flags & FS_CREATE)
            how = OPEN_ALWAYS;
        else if (flags & FS_TRUNC)
            how = TRUNCATE_EXISTING;
        // An existing file within a held directory is opened as itself
        // first: one that is no reparse point is the very file an open that
        // follows links would give, and is known to be on the directory's
        // volume. Only a reparse point is opened again, as asked.
        bool nofollow = (flags & FS_NOFOLLOW) != 0;
        bool itself_first = !nofollow && dir_volume != nullptr && how == OPEN_EXISTING;
        DWORD attributes = FILE_ATTRIBUTE_NORMAL;
        if (nofollow || itself_first)
            attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
        const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        HANDLE file = CreateFileW(path.c_str(), access, sharing, nullptr, how, attributes, nullptr);
        // A link's own access rules may refuse what its target's allow.
        bool refused = file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED;
        if (itself_first &&
            (refused || (file != INVALID_HANDLE_VALUE && is_reparse_handle(file)))) {
            if (file != INVALID_HANDLE_VALUE)
                CloseHandle(file);
            file = CreateFileW(path.c_str(), access, sharing, nullptr, how, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
            itself_first = false;
        }
        if (file == INVALID_HANDLE_VALUE)
            return last_failure();
        // A file made new is an entry of the directory too.
        if (!(nofollow || itself_first || how == CREATE_NEW) || is_reparse_handle(file))
            dir_volume = nullptr;
        // A lone file is a file of its own on a disk: no link, device or
        // pipe, and no other name for it.
        if (flags & FS_LONE) {
            FileId lone = {};
            int not_lone = GetFileType(file) != FILE_TYPE_DISK             ? ERR_NOT_REGULAR
                           : (flags & FS_NOFOLLOW) && is_link_handle(file) ? ELOOP
                           : !fill(file, &lone, dir_volume) ? errno_of(GetLastError())
                           : !lone.is_regular               ? ERR_NOT_REGULAR
                           : lone.links != 1                ? ERR_OTHER_NAMES
                                                            : 0;
            if (not_lone != 0) {
                CloseHandle(file);
                errno = not_lone;
                return -1;
            }
        }
        int oflags = _O_BINARY | _O_NOINHERIT;
        if (!(flags & FS_WRITE))
            oflags |= _O_RDONLY;
        // Devices (NUL, CON, COM1) and pipes open like files; only a file on
        // a disk is one.
        if (!(flags & FS_CREATE) && GetFileType(file) != FILE_TYPE_DISK) {
            CloseHandle(file);
            errno = ERR_NOT_REGULAR;
            return -1;
        }
        if (!(flags & FS_CREATE) && opened != nullptr && !fill(file, opened, dir_volume)) {
            int cause = errno_of(GetLastError());
            CloseHandle(file);
            errno = cause;
            return -1;
        }
        int h = _open_osfhandle(reinterpret_cast<intptr_t>(file), oflags);
        if (h < 0) {
            CloseHandle(file);
            return h;
        }
        Opened& known = files_[h];
        known.path = path;
        known.volume_known = dir_volume != nullptr || (opened != nullptr && !(flags & FS_CREATE));
        if (known.volume_known)
            known.volume = dir_volume != nullptr ? *dir_volume : opened->volume;
        return h;
    }

    // What is known of a file this process opened: the path it was opened
    // by, and the volume it is on once asked (a handle's file never moves to
    // another volume).
    struct Opened {
        std::wstring path;
        bool volume_known = false;
        uint64_t volume = 0;
    };
    std::map<int, Opened> files_;

    long read(int h, void* buf, size_t size) override {
        return ::_read(h, buf, chunk(size));
    }

    long write(int h, const void* buf, size_t size) override {
        return ::_write(h, buf, chunk(size));
    }

    // The runtime has no positioned reads and writes: seek there and back,
    // so that a stream reading on from where it was never notices.
    long pread(int h, void* buf, size_t size, int64_t offset) override {
        int64_t was = _lseeki64(h, 0, SEEK_CUR);
        if (was < 0 || _lseeki64(h, offset, SEEK_SET) < 0)
            return -1;
        long n = read(h, buf, size);
        return _lseeki64(h, was, SEEK_SET) < 0 ? -1 : n;
    }

    long pwrite(int h, const void* buf, size_t size, int64_t offset) override {
        int64_t was = _lseeki64(h, 0, SEEK_CUR);
        if (was < 0 || _lseeki64(h, offset, SEEK_SET) < 0)
            return -1;
        long n = write(h, buf, size);
        return _lseeki64(h, was, SEEK_SET) < 0 ? -1 : n;
    }

    long copy(int, int, size_t, bool) override {
        return FS_CANNOT;
    }

    int64_t size(int h) override {
        return _filelengthi64(h);
    }

    int truncate(int h, int64_t size) override {
        return _chsize_s(h, size) == 0 ? 0 : -1;
    }

    int sync(int h) override {
        return flush(handle_of(h)) ? 0 : last_failure();
    }

    static bool flush(HANDLE file) {
        if (FlushFileBuffers(file))
            return true;
        if (GetLastError() != ERROR_ACCESS_DENIED)
            return false;
        // Flushing needs write access, which a file opened for reading lacks:
        // flush it through a second handle that has it.
        HANDLE writable = ReOpenFile(file, GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
        if (writable == INVALID_HANDLE_VALUE)
            return false;
        bool ok = FlushFileBuffers(writable) != 0;
        CloseHandle(writable);
        return ok;
    }

    int close(int h) override {
        auto held = dirs_.find(h);
        if (held != dirs_.end()) {
            bool ok = CloseHandle(held->second.dir) != 0;
            dirs_.erase(held);
            return ok ? 0 : -1;
        }
        files_.erase(h);
        return ::_close(h) == 0 ? 0 : -1;
    }

    int id(int h, FileId* id) override {
        auto known = files_.find(h);
        if (known == files_.end())
            return fill(handle_of(h), id) ? 0 : last_failure();
        Opened& file = known->second;
        if (!fill(handle_of(h), id, file.volume_known ? &file.volume : nullptr))
            return last_failure();
        file.volume = id->volume;
        file.volume_known = true;
        return 0;
    }

    // The volume of the file open in h: as it was learnt when it was opened,
    // else asked (once a volume).
    bool volume_of(int h, uint64_t* volume) {
        auto known = files_.find(h);
        if (known != files_.end() && known->second.volume_known) {
            *volume = known->second.volume;
            return true;
        }
        return volume_serials().of(handle_of(h), volume);
    }

    int path_id(const std::string& path, FileId* id) override {
        return id_of(wide_path(path), id);
    }

    int id_of(const std::wstring& path, FileId* id) {
        // Backup semantics let a directory be opened too; no access is asked
        // for, so a file that is open elsewhere still answers.
        HANDLE file =
            CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return last_failure();
        bool ok = fill(file, id);
        int cause = errno_of(GetLastError());
        CloseHandle(file);
        errno = cause;
        return ok ? 0 : -1;
    }

    int remove(const std::string& path) override {
        return DeleteFileW(wide_path(path).c_str()) ? 0 : last_failure();
    }

    int remove_dir(const std::string& path) override {
        return RemoveDirectoryW(wide_path(path).c_str()) ? 0 : last_failure();
    }

    // Windows names no file relative to a handle through these calls; but a
    // directory held open without sharing its deletion cannot be renamed or
    // replaced while it is held, so the path through it stays that very
    // directory's (an open that asks for no access would not count: the
    // right to traverse does). A link or a junction is never held.
    //
    // Its path is taken as the file system spells it now: every later name
    // within it is found at once, where a path in another case would have
    // each directory in it read through (as Wine does on a file system that
    // tells case).

    int open_dir(const std::string& path, bool follow) override {
        return open_dir_wide(wide_path(path.empty() ? "." : path), follow);
    }

    int open_dir_wide(const std::wstring& wide, bool follow) {
        DWORD how = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
        HANDLE dir =
            CreateFileW(wide.c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, how, nullptr);
        if (dir == INVALID_HANDLE_VALUE)
            return last_failure();
        FILE_BASIC_INFO info;
        if (!GetFileInformationByHandleEx(dir, FileBasicInfo, &info, sizeof info) ||
            !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (!follow && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
            CloseHandle(dir);
            return -1;
        }
        std::wstring spelt;
        int h = next_dir_++;
        dirs_[h] = Held{dir, without_prefix(final_path(dir, &spelt) ? spelt : wide)};
        return h;
    }

    int open_dir_at(int dir, const std::string& name) override {
        auto held = dirs_.find(dir);
        if (held == dirs_.end())
            return -1;
        return open_dir_wide(within(dir, name), false);
    }

    // The volume of a held directory, asked once.
    const uint64_t* dir_volume(int dir) {
        auto held = dirs_.find(dir);
        if (held == dirs_.end())
            return nullptr;
        Held& d = held->second;
        if (!d.volume_known)
            d.volume_known = volume_serials().of(d.dir, &d.volume);
        return d.volume_known ? &d.volume : nullptr;
    }

    int open_at(int dir, const std::string& name, int flags, FileId* opened) override {
        return open_file(within(dir, name), flags & ~FS_NOFOLLOW_DIR, opened, dir_volume(dir));
    }

    int id_at(int dir, const std::string& name, FileId* id) override {
        return id_of(within(dir, name), id);
    }

    int type_at(int dir, const std::string& name, int64_t* mtime) override {
        return type_of(within(dir, name), mtime);
    }

    int remove_at(int dir, const std::string& name) override {
        return DeleteFileW(within(dir, name).c_str()) ? 0 : last_failure();
    }

    // The path of name within the directory held in dir, as the wide calls
    // take it.
    std::wstring within(int dir, const std::string& name) const {
        auto held = dirs_.find(dir);
        if (held == dirs_.end())
            return wide_path(name);
        const std::wstring& path = held->second.path;
        return whole(path.back() == L'\\' ? path + widen(name) : path + L"\\" + widen(name));
    }

    struct Held {
        HANDLE dir;
        std::wstring path;  // whole, without the long-path prefix
        bool volume_known = false;
        uint64_t volume = 0;
        int logged = -1;  // names_logged_in_order, once asked
    };
    // Held directories, under numbers no descriptor of the runtime takes.
    std::map<int, Held> dirs_;
    int next_dir_ = 1 << 24;

    int sync_dir_of(const std::string&) override {
        // The file's FlushFileBuffers commits its directory entry with it.
        return 0;
    }

    int list_dir(const std::string& path, std::vector<std::string>* names) override {
        std::string pattern = path;
        if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/' &&
            pattern.back() != ':')
            pattern += '\\';
        return list_matching(wide_path(pattern + '*'), names);
    }

    int list_matching(const std::wstring& pattern, std::vector<std::string>* names) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND)
                return 0;
            return error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY ? FS_NOT_DIR : -1;
        }
        do {
            const wchar_t* name = found.cFileName;
            if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0')))
                continue;
            // A listing too large for the memory left is a listing that
            // failed.
            try {
                names->push_back(narrow_name(name));
            } catch (const std::bad_alloc&) {
                memory_ran_out();
                names->clear();
                FindClose(search);
                return -1;
            }
        } while (FindNextFileW(search, &found));
        bool ended = GetLastError() == ERROR_NO_MORE_FILES;
        FindClose(search);
        return ended ? 0 : -1;
    }

    int path_type(const std::string& path, int64_t* mtime) override {
        return type_of(wide_path(path), mtime);
    }

    int type_of(const std::wstring& path, int64_t* mtime) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
            DWORD error = GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PATH_MISSING
                                                                                  : -1;
        }
        if (mtime != nullptr)
            *mtime = unix_ns(data.ftLastWriteTime);
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link(path))
            return PATH_LINK;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            return PATH_DIR;
        return (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) ? PATH_OTHER : PATH_FILE;
    }

    int rename_new(const std::string& from, const std::string& to) override {
        return rename_new_wide(wide_path(from), wide_path(to));
    }

    int rename_new_wide(const std::wstring& from, const std::wstring& to) {
        // Without MOVEFILE_REPLACE_EXISTING an existing name is never
        // replaced. Write-through flushes a move that is made as a copy and
        // a delete; a rename within a volume is durable only as the file
        // system makes it (names_logged_in_order).
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
            return 0;
        DWORD error = GetLastError();
        errno = errno_of(error);
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? FS_EXISTS : -1;
    }

    int copy_mode(int, int) override {
        // A new file takes the access rules of its directory; there are no
        // permission bits to carry over.
        return 0;
    }

    int lock(int h) override {
        // A byte far past any real end: the lock binds other lockers only,
        // never a reader or writer of the file's own bytes.
        OVERLAPPED at = {};
        at.Offset = 0;
        at.OffsetHigh = 0x7FFFFFFF;
        if (LockFileEx(handle_of(h), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                       &at))
            return 0;
        return GetLastError() == ERROR_LOCK_VIOLATION ? 1 : -1;
    }

    int rename(const std::string& from, const std::string& to) override {
        return rename_wide(wide_path(from), wide_path(to));
    }

    static int rename_wide(const std::wstring& from, const std::wstring& to) {
        return MoveFileExW(from.c_str(), to.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : -1;
    }

    int rename_at(int dir, const std::string& from, const std::string& to) override {
        return rename_wide(within(dir, from), within(dir, to));
    }

    int remove_dir_at(int dir, const std::string& name) override {
        return RemoveDirectoryW(within(dir, name).c_str()) ? 0 : last_failure();
    }

    // Windows removes no file with the read-only attribute, under any name.
    bool removable_at(int dir, const std::string& name) override {
        DWORD attributes = GetFileAttributesW(within(dir, name).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_READONLY);
    }

    int age_at(int dir, const std::string& name, int64_t* seconds) override {
        return age_of(within(dir, name), seconds);
    }

    int age(const std::string& path, int64_t* seconds) override {
        return age_of(wide_path(path), seconds);
    }

    static int age_of(const std::wstring& path, int64_t* seconds) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
            return last_failure();
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        *seconds = (ticks(now) - ticks(data.ftLastWriteTime)) / 10000000;
        return 0;
    }

    int keep_owner_and_mode(int from, int to) override {
        // Windows keeps no permission bits on the handle; the new file
        // inherits its directory's access list, as any new file there does.
        (void)from;
        (void)to;
        return 0;
    }

    // Flushing a whole volume needs rights an unattended run lacks: every
    // file is flushed on its own, one after the other, on a thread of the
    // commit's own while the caller goes on (copying the next batch). A stop
    // request is honoured between two of them rather than after the last:
    // the commit then fails, and nothing it did not reach is taken for
    // committed.
    void commit_start(int, const std::vector<int>& handles, bool) override {
        commit_started_ = true;
        commit_result_ = 0;
        commit_error_ = 0;
        commit_files_.clear();
        commit_handles_ = handles;
        commit_failed_.clear();
        for (int h : handles)
            commit_files_.push_back(handle_of(h));
        commit_thread_ = CreateThread(nullptr, 0, run_commit, this, 0, nullptr);
        if (commit_thread_ == nullptr)
            run_commit(this);
    }

    static DWORD WINAPI run_commit(void* self) {
        auto* fs = static_cast<Win32Fs*>(self);
        for (size_t i = 0; i < fs->commit_files_.size(); ++i) {
            if (stop_requested() != nullptr) {
                fs->commit_result_ = -1;
                fs->commit_error_ = EINTR;
                break;
            }
            if (!flush(fs->commit_files_[i])) {
                if (fs->commit_error_ == 0)
                    fs->commit_error_ = errno_of(GetLastError());
                fs->commit_failed_.push_back(fs->commit_handles_[i]);
            }
        }
        return 0;
    }

    int commit_wait(std::vector<int>* failed) override {
        // A wait for no commit must never pass for one.
        if (!commit_started_)
            return -1;
        commit_started_ = false;
        if (commit_thread_ != nullptr) {
            if (WaitForSingleObject(commit_thread_, INFINITE) != WAIT_OBJECT_0)
                commit_result_ = -1;
            CloseHandle(commit_thread_);
            commit_thread_ = nullptr;
        }
        // The cause is the commit thread's: the first that failed.
        errno = commit_error_;
        if (commit_result_ == 0 && !commit_failed_.empty()) {
            if (failed == nullptr)
                return -1;
            failed->insert(failed->end(), commit_failed_.begin(), commit_failed_.end());
        }
        return commit_result_;
    }

    HANDLE commit_thread_ = nullptr;
    std::vector<HANDLE> commit_files_;
    std::vector<int> commit_handles_;  // the file layer's numbers of commit_files_
    std::vector<int> commit_failed_;   // those whose flush failed
    int commit_error_ = 0;             // errno of the first failure

    bool volume_commit_honoured(int) override {
        return false;
    }

    // NTFS logs every change to its names in one log a volume, written in
    // order, and a file's flush writes the log up to that file's last
    // change: every name made before is durable with it. FAT and exFAT keep
    // no log, and a share's server says nothing of its order.
    bool names_logged_in_order(int dir) override {
        auto held = dirs_.find(dir);
        if (held == dirs_.end())
            return false;
        Held& d = held->second;
        if (d.logged < 0) {
            wchar_t name[MAX_PATH + 1];
            d.logged = GetVolumeInformationByHandleW(d.dir, nullptr, 0, nullptr, nullptr, nullptr,
                                                     name, MAX_PATH + 1) &&
                       wcscmp(name, L"NTFS") == 0;
        }
        return d.logged == 1;
    }

    bool commit_started_ = false;
    int commit_result_ = 0;  // written by the commit's thread until it is waited for

    int open_unnamed(const std::string&, int) override {
        // A file that is deleted on close cannot be given a name and kept.
        return FS_CANNOT;
    }

    int link_new(int, const std::string&) override {
        return -1;
    }

    // The held directory's own calls: it cannot be renamed or removed while
    // held, so its path stays its own.
    int sync_entry_at(int, const std::string&) override {
        return 0;  // as sync_dir_of
    }

    int list_at(int dir, std::vector<std::string>* names) override {
        auto held = dirs_.find(dir);
        return held == dirs_.end() ? -1 : list_matching(within(dir, "*"), names);
    }

    int rename_new_at(int dir, const std::string& from, const std::string& to) override {
        return rename_new_wide(within(dir, from), within(dir, to));
    }

    int rename_new_between(int from_dir, const std::string& from, int to_dir,
                           const std::string& to) override {
        return rename_new_wide(within(from_dir, from), within(to_dir, to));
    }

    // A new directory takes its parent's access rules, as every file does
    // here.
    int make_dir_at(int dir, const std::string& name) override {
        if (CreateDirectoryW(within(dir, name).c_str(), nullptr))
            return 0;
        return GetLastError() == ERROR_ALREADY_EXISTS ? FS_EXISTS : last_failure();
    }

    int open_unnamed_at(int, int) override {
        return FS_CANNOT;
    }

    int link_new_at(int, int, const std::string&) override {
        return -1;
    }

    // The file open in h gets the name within the held directory, never
    // over another file; it is kept only where it names that very file. The
    // link is made by the handle where the system takes it so (where it
    // makes it by the path the file was opened at, the look at the name
    // made finds a file swapped in meanwhile); else by that path.
    int link_open_at(int h, int dir, const std::string& name) override {
        HANDLE file = handle_of(h);
        // No link spans two volumes, so none is tried where the file's
        // volume and the directory's differ. Wine gives every drive letter a
        // volume of its own, yet makes the link where both lie on one Unix
        // file system; the look at the name made would then take it for
        // another file, and the name taken back lingers while the file is
        // open anywhere.
        uint64_t volume;
        const uint64_t* dir_is_on = dir_volume(dir);
        if (dir_is_on != nullptr && volume_of(h, &volume) && volume != *dir_is_on)
            return FS_CANNOT;
        std::wstring target = within(dir, name);
        int made = link_by_handle(file, target);
        if (made == FS_CANNOT) {
            auto known = files_.find(h);
            std::wstring from;
            if (known != files_.end())
                from = known->second.path;
            else if (!final_path(file, &from))
                return FS_CANNOT;
            made = link_by_path(from, target);
        }
        if (made != 0)
            return made;
        if (names_file(dir, target, h))
            return 0;
        DeleteFileW(target.c_str());
        return -1;
    }

    // 0, FS_EXISTS, or FS_CANNOT where the system makes no link by handle
    // (or not by this one) and the path should be tried.
    static int link_by_handle(HANDLE file, const std::wstring& target) {
        // The system's own form of the path: "\??\" for "\\?\".
        std::wstring name = target;
        if (name.compare(0, 4, L"\\\\?\\") == 0)
            name[1] = L'?';
        else
            return FS_CANNOT;
        ULONG bytes = static_cast<ULONG>(name.size() * sizeof(wchar_t));
        std::vector<char> buffer(sizeof(FILE_LINK_INFORMATION) + bytes);
        auto* link = reinterpret_cast<FILE_LINK_INFORMATION*>(buffer.data());
        link->ReplaceIfExists = FALSE;
        link->RootDirectory = nullptr;
        link->FileNameLength = bytes;
        memcpy(link->FileName, name.data(), bytes);
        IO_STATUS_BLOCK io;
        NTSTATUS status = NtSetInformationFile(file, &io, link, static_cast<ULONG>(buffer.size()),
                                               FileLinkInformation);
        const NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);
        if (status >= 0)
            return 0;
        return status == kNameCollision ? FS_EXISTS : FS_CANNOT;
    }

    static int link_by_path(const std::wstring& from, const std::wstring& target) {
        if (CreateHardLinkW(target.c_str(), from.c_str(), nullptr))
            return 0;
        switch (GetLastError()) {
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return FS_EXISTS;
        // Another volume, or one without links (FAT), or a file with all
        // the links it may have.
        case ERROR_NOT_SAME_DEVICE:
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
        case ERROR_TOO_MANY_LINKS:
        case ERROR_ACCESS_DENIED:
            return FS_CANNOT;
        default:
            return -1;
        }
    }

    // Whether the name, an entry of the held directory, is the very file
    // open in h: looked at as itself, not as what a link there names.
    bool names_file(int dir, const std::wstring& path, int h) {
        HANDLE named = CreateFileW(
            path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (named == INVALID_HANDLE_VALUE)
            return false;
        FileId there, open;
        bool same = !is_reparse_handle(named) && fill(named, &there, dir_volume(dir)) &&
                    id(h, &open) == 0 && there.index == open.index && there.volume == open.volume;
        CloseHandle(named);
        return same;
    }

    void start_writeback(int) override {
        // Windows has no such hint; the commit flushes each file.
    }

    // Only symbolic links and junctions are links: a deduplicated or cloud
    // file is a reparse point too, and holds its own bytes.
    static bool is_link(const std::wstring& path) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(path.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return false;
        FindClose(search);
        return found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
               found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
    }

    static int64_t ticks(const FILETIME& t) {
        return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) |
                                    t.dwLowDateTime);
    }
};

}  // namespace

FileSystem* real_fs() {
    static Win32Fs fs;
    return &fs;
}

FileSystem* g_fs = real_fs();
