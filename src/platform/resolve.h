// DOS paths to host paths.
//
// On POSIX hosts a DOS path is taken apart at "\" and "/", its drive is looked
// up in TARV_DRIVE_<LETTER>, and every component is matched against the
// directory as DOS would match it: case-insensitively. On Windows the path
// goes to the system as written.
#ifndef TARV_PLATFORM_RESOLVE_H_
#define TARV_PLATFORM_RESOLVE_H_

#include <stddef.h>

#include <string>

// 0 and the host path, with exists telling whether every component named an
// existing entry; -1 when the path can name no file (empty, or an unknown
// drive).
int resolve_path(const char* dos, std::string* host, bool* exists);

// Keeps the directory cache right about the program's own changes.
void resolve_note_created(const std::string& host);
void resolve_note_removed(const std::string& host);

// Forgets everything read so far, and puts back the cache's own bounds.
void resolve_reset();

// For tests: what the directory cache holds, in directories and about how
// many bytes; and tighter bounds for it than a run's.
void resolve_cache_use(size_t* dirs, size_t* bytes);
void resolve_limit_cache(size_t dirs, size_t bytes);

#endif  // TARV_PLATFORM_RESOLVE_H_
