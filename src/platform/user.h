// The host's users, for a program that is started as root and works as the
// mail user (user-posix.cc; the sweep is built for POSIX hosts alone).
#ifndef TARV_PLATFORM_USER_H_
#define TARV_PLATFORM_USER_H_

#include <stdint.h>

#include <string>

// Whether the process runs as root.
bool user_is_root();
// Makes the process run as the user name, with that user's group and
// supplementary groups: false, with *why saying what failed, when it cannot.
bool user_become(const char* name, std::string* why);
// The name of the user the process runs as, and that of the user id uid
// (its number where it has no name).
std::string user_current();
std::string user_name(uint32_t uid);
// Whether the process may make and remove files in the directory dir.
bool user_may_write_dir(const char* dir);
// The file-mode creation mask, set to mask: the old one.
int user_set_umask(int mask);

#endif  // TARV_PLATFORM_USER_H_
