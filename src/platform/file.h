// Files by DOS path, and what a file is: its identity, size, time, links
// and owner, as one look at it tells.
#ifndef TARV_PLATFORM_FILE_H_
#define TARV_PLATFORM_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/status.h"

// What a file is and how it stood at one moment: its identity on its volume,
// its size and its last modification.
struct FileMark {
    uint64_t volume;
    uint64_t index;
    int64_t size;
    int64_t mtime;
    uint64_t links;  // how many names it has
    int mode;        // its permission bits, 0 where the host has none
    bool owned;      // owned by the user this run is (always, on Windows)
    uint32_t owner;  // the owner's user id, 0 where the host has none
};
// The file that path names as it stands now, links followed.
int file_mark(const char* path, FileMark* mark);
// Whether two marks are of one file (whatever became of it in between).
inline bool same_file(const FileMark& a, const FileMark& b) {
    return a.volume == b.volume && a.index == b.index;
}

// The host's own path of the file that path names (on Windows, path itself):
// 0, or -1 when it does not fit or names no file.
int file_host_path(const char* path, char* host, size_t size);
Status file_remove(const char* path);
// Seconds since the file at path was last modified; -1 when there is none.
int file_age(const char* path, int64_t* seconds);
// What path names itself, a symbolic link not followed, with its
// modification time when mtime is not null; Unknown when it cannot be told.
enum class FileKind { Missing, Regular, Dir, Link, Other, Unknown };
FileKind file_type(const char* path, int64_t* mtime);
// 1 when a and b name the same existing file, links followed.
int file_same(const char* a, const char* b);

#endif  // TARV_PLATFORM_FILE_H_
