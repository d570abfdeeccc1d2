// The activity log: one block of time-stamped entries per run, appended.
//
// Nothing here looks at the result of a write to the log: the log is where
// failures are reported, so its own failures cannot be reported anywhere,
// and a log that cannot be written must never stop or change a run.
#include "log/log.h"

#include <stdarg.h>
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tarv.h"

Stream* log_fp;

namespace {

// Where reports go while they are held, or null.
HeldReports* g_held;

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

bool is_control(char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
}

// A control byte in a list line or a name (any but TAB, a NUL too) could
// move a terminal's cursor, rub out what it shows, set its title or cut the
// text short: it is shown as "?" on the console and in the log. Text without
// one is passed on as it is.
const char* shown_text(const char* arg, size_t size, std::string* shown) {
    size_t at = 0;
    while (at < size && !is_control(arg[at]))
        ++at;
    if (at == size && arg[size] == '\0')
        return arg;
    shown->assign(arg, size);
    for (char& c : *shown) {
        if (is_control(c))
            c = '?';
    }
    return shown->c_str();
}

// The console text comes first; while the console gathers an entry's lines
// (console_gather), they go out after its log entries.
void write_report(Message msg, const char* arg, size_t size) {
    std::string shown;
    arg = shown_text(arg, size, &shown);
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

void report(Message msg, const char* arg) {
    report_bytes(msg, arg, strlen(arg));
}

void report_bytes(Message msg, const char* arg, size_t size) {
    if (g_held != nullptr) {
        g_held->add(msg, arg, size);
        return;
    }
    write_report(msg, arg, size);
}

void report_count(Message msg, int64_t count) {
    const MessageText& text = message_text(msg);
    if (text.console != nullptr)
        console_printf(text.console, count);
    if (text.log != nullptr)
        log_entry(text.log, count);
}

void HeldReports::add(Message msg, const char* arg, size_t size) {
    held_.push_back(Held{msg, std::string(arg, size)});
}

void HeldReports::write() {
    for (const Held& held : held_)
        write_report(held.msg, held.arg.c_str(), held.arg.size());
    held_.clear();
}

void HeldReports::clear() {
    held_.clear();
}

void hold_reports_in(HeldReports* held) {
    g_held = held;
}
