// The DOS rules that every part of the program shares.
#ifndef TARV_PLATFORM_DOS_H_
#define TARV_PLATFORM_DOS_H_

#include <stddef.h>
#include <stdint.h>

// Ctrl-Z ends a DOS text file.
enum { CTRL_Z = 0x1A };

// The one case fold of names: ASCII letters only, whatever the locale.
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether the names a and b, of size bytes each, are one name as DOS
// matches names: ASCII letters in either case alike.
inline bool same_folded(const char* a, const char* b, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

// Names as DOS matches them, ASCII letters in either case alike: a hash of
// name going on from h (FOLD_HASH_START for a new one), FNV-1a.
const uint64_t FOLD_HASH_START = 14695981039346656037u;
inline uint64_t fold_hash(uint64_t h, const char* name, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        h = (h ^ static_cast<unsigned char>(ascii_lower(name[i]))) * 1099511628211u;
    }
    return h;
}

#endif  // TARV_PLATFORM_DOS_H_
