// DOS paths to host paths.
//
// On POSIX hosts a DOS path is taken apart at "\" and "/", its drive is looked
// up in TARV_DRIVE_<LETTER>, and every component is matched against the
// directory as DOS would match it: case-insensitively. On Windows the path
// goes to the system as written.
#ifndef TARV_PLATFORM_RESOLVE_H_
#define TARV_PLATFORM_RESOLVE_H_

#include <string>

// 0 and the host path, with exists telling whether every component named an
// existing entry; -1 when the path can name no file (empty, or an unknown
// drive).
int resolve_path(const char* dos, std::string* host, bool* exists);

// Keeps the directory cache right about the program's own changes.
void resolve_note_created(const std::string& host);
void resolve_note_removed(const std::string& host);

// Forgets everything read so far.
void resolve_reset();

#endif  // TARV_PLATFORM_RESOLVE_H_
