// On Windows, DOS paths are native: they go to the system as written.
#include "platform/resolve.h"

int resolve_path(const char* dos, std::string* host, bool* exists) {
    if (*dos == '\0')
        return -1;
    *host = dos;
    *exists = true;
    return 0;
}

void resolve_note_created(const std::string&) {}

void resolve_note_removed(const std::string&) {}

void resolve_reset() {}

void resolve_cache_use(size_t* dirs, size_t* bytes) {
    *dirs = 0;
    *bytes = 0;
}

void resolve_limit_cache(size_t, size_t) {}
