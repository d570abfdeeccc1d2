// The outbound's busy flags: whoever works on a node's lists first creates
// "<list>.bsy" beside them, exclusively, with its process id in it, keeps it
// fresh while it works and removes it when done. A mailer in a call also
// holds "<list>.csy". A flag of a live holder means: leave the node alone.
#include "flow/busy_flag.h"

#include <stdio.h>
#include <string.h>

#include "flow/naming.h"
#include "platform/platform.h"
#include "tarv.h"

namespace {

// A live holder touches its flag every minute; one untouched for longer than
// this, whose process is gone, was left by a run that died.
enum { TOUCH_SECONDS = 30, STALE_SECONDS = 600 };

// The flag this run holds, and the flags looked at: one run takes one flag.
Stream* g_flag;
char g_flag_path[HOST_PATH_SIZE];
char g_call_path[HOST_PATH_SIZE];

long holder_of(const char* path) {
    Stream* flag = stream_open(path, "rb");
    if (flag == nullptr)
        return 0;
    char text[32];
    long n = stream_read(flag, text, sizeof text - 1);
    stream_close(flag);
    text[n > 0 ? n : 0] = '\0';
    long pid = 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    for (; *p >= '0' && *p <= '9' && pid < 100000000; ++p)
        pid = pid * 10 + (*p - '0');
    return pid;
}

// 1 when the flag at path is held: its process lives, or it is fresh enough
// that its holder may be alive on another host. 0 when absent or stale.
int flag_held(const char* path) {
    int64_t age;
    if (file_age(path, &age) != 0)
        return 0;
    return process_alive(holder_of(path)) || age <= STALE_SECONDS;
}

// Mailers and tossers on hosts where case matters (binkd, crashmail) spell
// their flags in lower case whatever the list's case: the run takes and looks
// for the flag under that spelling, so that its exclusive create and theirs
// contend for one name. Where case does not matter it is the same file.
void lower_name_part(char* path) {
    for (char* p = path + (name_part(path) - path); *p != '\0'; ++p)
        *p = ascii_lower(*p);
}

}  // namespace

void flag_name(const char* list, const char* ext, char* name, size_t size) {
    const char* base = name_part(list);
    const char* dot = strrchr(base, '.');
    size_t stem = dot != nullptr ? static_cast<size_t>(dot - list) : strlen(list);
    // The name takes the case of the list's own extension, as the list is
    // shown in reports.
    bool lower = false;
    for (const char* p = dot != nullptr ? dot : base; *p != '\0'; ++p)
        lower = lower || (*p >= 'a' && *p <= 'z');
    char cased[4];
    for (int i = 0; i < 3; ++i) {
        char c = ext[i];
        cased[i] = lower || c < 'a' || c > 'z' ? c : static_cast<char>(c - 'a' + 'A');
    }
    cased[3] = '\0';
    snprintf(name, size, "%.*s.%s", static_cast<int>(stem), list, cased);
}

namespace {

// Whether a flag of either spelling, binkd's lower case or the list's own,
// holds the node. Each is looked at on the disk itself, as another program
// may have made it a moment ago.
bool either_held(const char* list_host, const char* ext, char* lower, size_t size) {
    char own[HOST_PATH_SIZE];
    flag_name(list_host, ext, own, sizeof own);
    snprintf(lower, size, "%s", own);
    lower_name_part(lower);
    return flag_held(lower) || (strcmp(own, lower) != 0 && flag_held(own));
}

// Moves a stale flag out of the way: renamed to a name of this run's own, it
// is removed only while it is still the flag that was found stale; one that
// another program made in the meantime is put back.
void clear_stale(const char* path, const FileMark& stale) {
    char aside[HOST_PATH_SIZE + 24];
    snprintf(aside, sizeof aside, "%s.%ld", path, process_id());
    if (file_rename(path, aside) != 0)
        return;
    FileMark now;
    bool same = file_mark(aside, &now) == 0 && same_file(now, stale) && now.mtime == stale.mtime;
    // Putting a live flag back never replaces a newer one; a flag that lost
    // that race is superseded and goes.
    if (same || file_publish(aside, path) != Publish::Done)
        file_remove(aside);
}

}  // namespace

FlagTaken take_busy_flag(const char* list_host, const char** flag) {
    *flag = g_call_path;
    if (either_held(list_host, "csy", g_call_path, sizeof g_call_path))
        return FlagTaken::Busy;
    *flag = g_flag_path;
    if (either_held(list_host, "bsy", g_flag_path, sizeof g_flag_path))
        return FlagTaken::Busy;
    for (int tries = 0; tries < 2; ++tries) {
        g_flag = stream_open(g_flag_path, "x+b");
        if (g_flag != nullptr)
            break;
        FileMark stale;
        if (file_mark(g_flag_path, &stale) != 0)
            return FlagTaken::NotCreated;
        if (flag_held(g_flag_path))
            return FlagTaken::Busy;
        // Stale: its holder died and nobody has touched it since. When it
        // cannot be cleared, the create fails again and the node counts as
        // busy, which is reported.
        clear_stale(g_flag_path, stale);
    }
    if (g_flag == nullptr)
        return FlagTaken::Busy;
    if (stream_printf(g_flag, "%ld\n", process_id()) != 0 || stream_flush(g_flag) != 0) {
        release_busy_flag();
        return FlagTaken::NotCreated;
    }
    stream_keep_touching(g_flag, TOUCH_SECONDS);
    return FlagTaken::Taken;
}

void release_busy_flag() {
    if (g_flag == nullptr)
        return;
    stream_stop_touching();
    // Removed while still open, so that nobody can take the name between the
    // two and lose the flag to this removal; and only while the name is still
    // this run's flag (a mailer may have judged it stale and made its own).
    // A flag that cannot be removed names this process and is no longer
    // touched: once the process is gone and the flag is older than
    // STALE_SECONDS, every program takes it for stale. Until then the node
    // waits; nothing is lost but time.
    if (stream_same_file(g_flag, g_flag_path))
        file_remove(g_flag_path);
    stream_close(g_flag);
    g_flag = nullptr;
}
