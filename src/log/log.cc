// The activity log: one block of time-stamped entries per run, appended.
//
// Nothing here looks at the result of a write to the log: the log is where
// failures are reported, so its own failures cannot be reported anywhere,
// and a log that cannot be written must never stop or change a run.
#include <stdarg.h>
#include <stddef.h>

#include <string>
#include <vector>

#include "log/messages.h"
#include "platform/platform.h"
#include "tarv.h"

Stream* log_fp;

namespace {

// Reports held back while a batch of entries waits for its commit, in the
// order made.
struct HeldReport {
    int msg;
    std::string arg;
};
std::vector<HeldReport> g_held;
// The number of the first report in g_held: numbers stay valid while the
// reports before them are dropped.
size_t g_held_base;
bool g_holding;

void log_stamp(Stream* stream) {
    char stamp[80];
    clock_stamp(stamp, sizeof stamp);
    stream_printf(stream, LOG_STAMP, stamp);
}

void log_entry(const char* format, ...) {
    if (log_fp == nullptr)
        return;
    log_stamp(log_fp);
    va_list args;
    va_start(args, format);
    stream_vprintf(log_fp, format, args);
    va_end(args);
    // Each entry reaches the file whole, in one write: a run that is killed
    // leaves every entry it made, and a mailer appending to the same log
    // interleaves with it only between entries.
    stream_flush(log_fp);
}

// A control byte in a list line or a name (any but TAB) could move a
// terminal's cursor, rub out what it shows or set its title: it is shown as
// "?" on the console and in the log. Text without one is passed on as it is.
const char* shown_text(const char* arg, std::string* shown) {
    const char* p = arg;
    while (*p != '\0' && (static_cast<unsigned char>(*p) >= 0x20 || *p == '\t') && *p != 0x7F)
        ++p;
    if (*p == '\0')
        return arg;
    shown->assign(arg);
    for (char& c : *shown) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
            c = '?';
    }
    return shown->c_str();
}

// The console text comes first; while the console gathers an entry's lines
// (console_gather), they go out after its log entries.
void write_report(int msg, const char* arg) {
    std::string shown;
    arg = shown_text(arg, &shown);
    const MessageText& text = message_text(msg);
    if (text.console != nullptr)
        console_printf(text.console, arg);
    if (text.log != nullptr)
        log_entry(text.log, arg);
}

}  // namespace

void open_log() {
    if (!run_config.log_enabled)
        return;
    log_fp = stream_open(run_config.log_name, "an");
    if (log_fp == nullptr) {
        report(MSG_LOG_NOT_OPENED, run_config.log_name);
        run_config.log_enabled = 0;
        return;
    }
    stream_puts(log_fp, LOG_BLOCK_START);
    report(MSG_LOG_BEGIN, program_version);
}

void close_log() {
    report(MSG_LOG_END, "");
    stream_flush(log_fp);
    stream_close(log_fp);
    log_fp = nullptr;
}

void report(int msg, const char* arg) {
    if (g_holding) {
        HeldReport held;
        held.msg = msg;
        held.arg = arg;
        g_held.push_back(held);
        return;
    }
    write_report(msg, arg);
}

void report_count(int msg, int64_t count) {
    const MessageText& text = message_text(msg);
    if (text.console != nullptr)
        console_printf(text.console, count);
    if (text.log != nullptr)
        log_entry(text.log, count);
}

void hold_reports(bool on) {
    g_holding = on;
}

size_t held_reports() {
    return g_held_base + g_held.size();
}

void release_reports(size_t from, size_t to) {
    // Each is written now, its log entry stamped with the time it is written.
    // Only reports still held can be.
    for (size_t i = from < g_held_base ? g_held_base : from; i < to && i < held_reports(); ++i)
        write_report(g_held[i - g_held_base].msg, g_held[i - g_held_base].arg.c_str());
}

void drop_held_reports_before(size_t to) {
    g_held.erase(g_held.begin(), g_held.begin() + static_cast<std::ptrdiff_t>(to - g_held_base));
    g_held_base = to;
}

void drop_held_reports() {
    drop_held_reports_before(held_reports());
}
