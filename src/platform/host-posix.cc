// Console, clock and process set-up on POSIX hosts.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/platform.h"

void platform_init() {
    // A reader that has gone away must not end the run halfway through a
    // list: the write fails quietly instead.
    signal(SIGPIPE, SIG_IGN);
    // With a standard descriptor closed, the next file opened would take its
    // number and receive the console text; park /dev/null there instead.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd)
                close(null_fd);
        }
    }
}

void console_clear() {
    // Only a real terminal has a screen; with none the clear does nothing.
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    static const char kClear[] = "\033[0m\033[2J\033[H";
    ssize_t n = write(fd, kClear, sizeof kClear - 1);
    (void)n;
    close(fd);
}

void clock_stamp(char* buf, size_t size) {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr)
        memset(&local, 0, sizeof local);
    format_stamp(&local, buf, size);
}

bool is_name_separator(char c) {
    // A POSIX file name cannot hold "/", so lists written with Unix paths
    // name their files after the last "/" as well.
    return c == '\\' || c == '/';
}

long process_id() {
    return static_cast<long>(getpid());
}

bool process_alive(long pid) {
    // A process of another user answers EPERM, but it is there.
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}
