/*
 * Looks up POSIX accounts and changes the process's ids and file mask; user_become gives up root
 * for good, so work needing root comes before it.
 */
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/user.h"

bool user_is_root() {
    return geteuid() == 0;
}

bool user_become(const char* name, std::string* why) {
    // Null means an unknown name or a failed lookup; errno, cleared first, tells them apart.
    errno = 0;
    struct passwd* pw = getpwnam(name);
    if (pw == nullptr) {
        *why = errno != 0 ? strerror(errno) : "no such user";
        return false;
    }
    // The groups first, while the process may still set them; then the user,
    // for good (real, effective and saved alike).
    if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
        setuid(pw->pw_uid) != 0) {
        *why = strerror(errno);
        return false;
    }
    // Succeeds too when name is root itself, so that is refused.
    if (setuid(0) == 0) {
        *why = "root could be had back";
        return false;
    }
    return true;
}

std::string user_name(uint32_t uid) {
    struct passwd* pw = getpwuid(static_cast<uid_t>(uid));
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string user_current() {
    return user_name(static_cast<uint32_t>(geteuid()));
}

bool user_may_write_dir(const char* dir) {
    // access goes by the real user id, not the effective one.
    return access(dir, W_OK | X_OK) == 0;
}

int user_set_umask(int mask) {
    return static_cast<int>(umask(static_cast<mode_t>(mask)));
}
