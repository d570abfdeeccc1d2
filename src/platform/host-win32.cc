// Console, clock and process set-up on Windows.
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/clock.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace {

volatile LONG g_stop_event = -1;
HANDLE g_touch_stop;
HANDLE g_touch_thread;

// The files kept fresh, shared with the thread that touches them.
struct Touch {
    CRITICAL_SECTION lock;
    std::vector<HANDLE> files;
    DWORD every_ms;
};
Touch g_touch;
bool g_touch_ready = false;

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    InterlockedExchange(&g_stop_event, static_cast<LONG>(event));
    // Windows ends the process as soon as the handler of a closed console
    // returns, or once the few seconds it allows are up: the handler waits
    // instead, so that the run stops as at a Ctrl-C, and the run's own exit
    // ends this thread with the process.
    if (event == CTRL_CLOSE_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

DWORD WINAPI touch_loop(void*) {
    while (WaitForSingleObject(g_touch_stop, g_touch.every_ms) == WAIT_TIMEOUT) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        EnterCriticalSection(&g_touch.lock);
        for (HANDLE file : g_touch.files)
            SetFileTime(file, nullptr, nullptr, &now);
        LeaveCriticalSection(&g_touch.lock);
    }
    return 0;
}

}  // namespace

void platform_init() {
    // An unattended run must never stop at a "drive not ready" box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // The console flushes its lines itself (console_gather). The buffer
    // holds an entry's lines, which the Windows runtime's BUFSIZ would not.
    setvbuf(stdout, nullptr, _IOFBF, 16384);
}

void stop_signals_watch() {
    // Only a request made during the run counts.
    InterlockedExchange(&g_stop_event, -1);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

const char* stop_requested() {
    switch (g_stop_event) {
    case -1:
        return nullptr;
    case CTRL_C_EVENT:
        return "CTRL-C";
    case CTRL_BREAK_EVENT:
        return "CTRL-BREAK";
    default:
        return "CLOSE";
    }
}

long host_open_files() {
    // The C runtime's own table of descriptors.
    return 2048;
}

long host_files_free() {
    return host_open_files();  // the file layer's handles are its own, without a limit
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
    return static_cast<long>(GetCurrentProcessId());
}

bool process_alive(long pid) {
    if (pid <= 0 || pid == process_id())
        return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED;
    bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

bool process_start_time(long pid, int64_t* ns) {
    if (pid <= 0)
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return false;
    FILETIME created, exited, kernel, user;
    bool known = GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
    CloseHandle(process);
    if (!known)
        return false;
    // 100-nanosecond steps since 1601.
    uint64_t ticks = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    *ns = (static_cast<int64_t>(ticks) - 116444736000000000LL) * 100;
    return true;
}

const char* host_name() {
    static char name[65];
    static bool known;
    if (!known) {
        DWORD size = sizeof name;
        if (!GetComputerNameA(name, &size))
            name[0] = '\0';
        tidy_host_name(name, sizeof name);
        known = true;
    }
    return name;
}

void host_keep_touching(int h, int seconds) {
    if (!g_touch_ready) {
        InitializeCriticalSection(&g_touch.lock);
        g_touch_ready = true;
    }
    EnterCriticalSection(&g_touch.lock);
    g_touch.files.push_back(reinterpret_cast<HANDLE>(_get_osfhandle(h)));
    LeaveCriticalSection(&g_touch.lock);
    if (g_touch_thread != nullptr)
        return;
    g_touch.every_ms = static_cast<DWORD>(seconds) * 1000;
    g_touch_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_touch_stop != nullptr)
        g_touch_thread = CreateThread(nullptr, 0, touch_loop, nullptr, 0, nullptr);
}

void host_stop_touching(int h) {
    if (!g_touch_ready)
        return;
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(h));
    EnterCriticalSection(&g_touch.lock);
    auto& files = g_touch.files;
    files.erase(std::remove(files.begin(), files.end(), file), files.end());
    bool any = !files.empty();
    LeaveCriticalSection(&g_touch.lock);
    if (any)
        return;
    if (g_touch_thread != nullptr) {
        SetEvent(g_touch_stop);
        WaitForSingleObject(g_touch_thread, INFINITE);
        CloseHandle(g_touch_thread);
        g_touch_thread = nullptr;
    }
    if (g_touch_stop != nullptr) {
        CloseHandle(g_touch_stop);
        g_touch_stop = nullptr;
    }
}

int64_t clock_ms() {
    return static_cast<int64_t>(GetTickCount64());
}

void sleep_ms(int ms) {
    Sleep(static_cast<DWORD>(ms));
}

void console_clear() {
    // The active screen buffer itself, not standard output: redirected
    // output must hold no trace of the clear. Without a console, nothing.
    HANDLE screen =
        CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE)
        return;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(screen, &info)) {
        const WORD normal = 7;  // light grey on black
        DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
        COORD home = {0, 0};
        DWORD written;
        FillConsoleOutputCharacterA(screen, ' ', cells, home, &written);
        FillConsoleOutputAttribute(screen, normal, cells, home, &written);
        SetConsoleTextAttribute(screen, normal);
        SetConsoleCursorPosition(screen, home);
    }
    CloseHandle(screen);
}

void clock_stamp(char* buf, size_t size) {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_s(&local, &now) != 0)
        memset(&local, 0, sizeof local);
    format_stamp(&local, buf, size);
}

bool names_looked_up_dearly() {
    return true;
}

bool file_replace_while_open() {
    return false;
}

char host_separator() {
    return '\\';
}

bool ends_host_dir(char c) {
    return c == '\\' || c == '/' || c == ':';
}

bool is_name_separator(char c) {
    // Windows itself separates directories with "/" as well as the backslash.
    return c == '\\' || c == '/';
}
