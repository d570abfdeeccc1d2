// Console, clock and process set-up on Windows.
#include <string.h>
#include <time.h>
#include <windows.h>

#include "platform/clock.h"
#include "platform/platform.h"

void platform_init() {
    // An unattended run must never stop at a "drive not ready" box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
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

bool is_name_separator(char c) {
    // Windows itself separates directories with "/" as well as the backslash.
    return c == '\\' || c == '/';
}

long process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

bool process_alive(long pid) {
    if (pid <= 0)
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
}
