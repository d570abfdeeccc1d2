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

#include <string>

#include "platform/clock.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace {

volatile sig_atomic_t g_stop_signal;
// The files kept fresh: -1 in a free slot. The timer's handler reads them
// while the program adds and removes them, a slot at a time.
enum { TOUCHED_MAX = 1024 };
volatile sig_atomic_t g_touched[TOUCHED_MAX];
bool g_touch_timer = false;

void on_stop_signal(int sig) {
    g_stop_signal = sig;
}

void on_touch_timer(int) {
    int saved = errno;
    for (int i = 0; i < TOUCHED_MAX; ++i) {
        int fd = g_touched[i];
        if (fd > 0)
            futimens(fd - 1, nullptr);
    }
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
    // Only a request made during the run counts (one process may make many
    // runs: the tests).
    g_stop_signal = 0;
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

namespace {

// A file of /proc whole, as long as it is at most limit bytes.
bool read_proc(const char* path, std::string* text, size_t limit) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text->clear();
    char buf[4096];
    bool whole = false;
    while (text->size() <= limit) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        text->append(buf, static_cast<size_t>(n));
    }
    if (close(fd) != 0)
        whole = false;
    return whole && text->size() <= limit;
}

// The decimal number at the start of text; false when it has no digits or
// does not fit.
bool number_at(const char* text, uint64_t* value) {
    *value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (*value > (UINT64_MAX - 9) / 10)
            return false;
        *value = *value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return p != text;
}

// Whether /proc shows the processes as this process sees them: mounted, and
// of the process id space this process's ids are of (a container may show
// its host's).
bool proc_is_ours() {
    static int ours = -1;
    if (ours < 0) {
        char link[32];
        ssize_t n = readlink("/proc/self", link, sizeof link - 1);
        uint64_t pid = 0;
        if (n > 0)
            link[n] = '\0';
        ours = n > 0 && number_at(link, &pid) && link[strspn(link, "0123456789")] == '\0' &&
               pid == static_cast<uint64_t>(getpid());
    }
    return ours == 1;
}

}  // namespace

bool process_start_time(long pid, int64_t* ns) {
    if (pid <= 0 || !proc_is_ours())
        return false;
    // The start in clock ticks since the boot, field 22 of the process's
    // stat line; the name in field 2 may hold blanks and parentheses of its
    // own, so the fields are counted from the last ")".
    std::string stat;
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    if (!read_proc(path.c_str(), &stat, 4096))
        return false;
    uint64_t own = 0;
    size_t close_paren = stat.rfind(')');
    if (!number_at(stat.c_str(), &own) || own != static_cast<uint64_t>(pid) ||
        close_paren == std::string::npos || stat.compare(close_paren, 2, ") ") != 0)
        return false;
    // The blank before field 3, then before each next one up to field 22.
    size_t at = close_paren + 1;
    for (int field = 3; field < 22 && at != std::string::npos; ++field)
        at = stat.find(' ', at + 1);
    uint64_t ticks = 0;
    if (at == std::string::npos || !number_at(stat.c_str() + at + 1, &ticks))
        return false;
    // The boot, in whole seconds since 1970 as the clock stands now.
    std::string system;
    if (!read_proc("/proc/stat", &system, 1 << 20))
        return false;
    size_t line = system.find("\nbtime ");
    uint64_t boot = 0;
    if (line == std::string::npos || !number_at(system.c_str() + line + 7, &boot))
        return false;
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0)
        return false;
    uint64_t per_tick = 1000000000 / static_cast<uint64_t>(hz);
    uint64_t seconds = boot + ticks / static_cast<uint64_t>(hz);
    if (seconds > static_cast<uint64_t>(INT64_MAX / 1000000000 - 1))
        return false;
    *ns = static_cast<int64_t>(seconds * 1000000000 + ticks % static_cast<uint64_t>(hz) * per_tick);
    return true;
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
    // Slots hold h + 1, so that the zeroed array holds no file.
    for (int i = 0; i < TOUCHED_MAX; ++i) {
        if (g_touched[i] == 0) {
            g_touched[i] = h + 1;
            break;
        }
    }
    if (g_touch_timer)
        return;
    g_touch_timer = true;
    handle(SIGALRM, on_touch_timer);
    struct itimerval every;
    memset(&every, 0, sizeof every);
    every.it_interval.tv_sec = seconds;
    every.it_value.tv_sec = seconds;
    setitimer(ITIMER_REAL, &every, nullptr);
}

void host_stop_touching(int h) {
    bool any = false;
    for (int i = 0; i < TOUCHED_MAX; ++i) {
        if (g_touched[i] == h + 1)
            g_touched[i] = 0;
        any = any || g_touched[i] != 0;
    }
    if (any || !g_touch_timer)
        return;
    struct itimerval off;
    memset(&off, 0, sizeof off);
    setitimer(ITIMER_REAL, &off, nullptr);
    g_touch_timer = false;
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
