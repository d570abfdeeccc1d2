// Console, clock and process set-up on POSIX hosts.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace {

volatile sig_atomic_t g_stop_signal;
volatile sig_atomic_t g_touched_fd = -1;

void on_stop_signal(int sig) {
    g_stop_signal = sig;
}

void on_touch_timer(int) {
    int saved = errno;
    if (g_touched_fd >= 0)
        futimens(g_touched_fd, nullptr);
    errno = saved;
}

void handle(int sig, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restarted, so that a signal never turns into a failed read or write.
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

}  // namespace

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
    // The console flushes its lines itself (console_gather). The buffer
    // holds an entry's lines, which the Windows runtime's BUFSIZ would not.
    setvbuf(stdout, nullptr, _IOFBF, 16384);
    // A file size limit must fail the write that reaches it, not kill the
    // run between a copy and the list's update.
    signal(SIGXFSZ, SIG_IGN);
    // A batch holds its copies open until they are named: as many files as
    // the hard limit allows, where the soft one is lower.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

long host_open_files() {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 256;
    return files.rlim_cur == RLIM_INFINITY || files.rlim_cur > 1 << 20
               ? 1 << 20
               : static_cast<long>(files.rlim_cur);
}

long host_files_free() {
    long limit = host_open_files();
    // Far more are free than a run would ever hold: not worth counting.
    if (limit > 4096)
        return limit;
    long open = 0;
    for (int fd = 0; fd < limit; ++fd)
        open += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return limit - open;
}

void stop_signals_watch() {
    handle(SIGTERM, on_stop_signal);
    handle(SIGINT, on_stop_signal);
    handle(SIGHUP, on_stop_signal);
}

const char* stop_requested() {
    switch (g_stop_signal) {
    case 0:
        return nullptr;
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    default:
        return "SIGHUP";
    }
}

namespace {

// A name fit to stand in one line of text among others: printable, without
// a space, and of a bounded length.
void tidy_host_name(char* name, size_t size) {
    name[size - 1] = '\0';
    for (char* p = name; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) <= ' ' || static_cast<unsigned char>(*p) >= 0x7F)
            *p = '?';
    }
}

}  // namespace

long process_id() {
    static const long pid = static_cast<long>(getpid());
    return pid;
}

bool process_alive(long pid) {
    if (pid <= 0 || pid == process_id())
        return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

const char* host_name() {
    static char name[65];
    static bool known;
    if (!known) {
        if (gethostname(name, sizeof name) != 0)
            name[0] = '\0';
        tidy_host_name(name, sizeof name);
        known = true;
    }
    return name;
}

void host_keep_touching(int h, int seconds) {
    g_touched_fd = h;
    handle(SIGALRM, on_touch_timer);
    struct itimerval every;
    memset(&every, 0, sizeof every);
    every.it_interval.tv_sec = seconds;
    every.it_value.tv_sec = seconds;
    setitimer(ITIMER_REAL, &every, nullptr);
}

void host_stop_touching() {
    struct itimerval off;
    memset(&off, 0, sizeof off);
    setitimer(ITIMER_REAL, &off, nullptr);
    g_touched_fd = -1;
}

int64_t clock_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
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

bool names_looked_up_dearly() {
    return false;
}

bool file_replace_while_open() {
    return true;
}

char host_separator() {
    return '/';
}

bool ends_host_dir(char c) {
    return c == '/';
}

bool is_name_separator(char c) {
    // A POSIX file name cannot hold "/", so lists written with Unix paths
    // name their files after the last "/" as well.
    return c == '\\' || c == '/';
}
