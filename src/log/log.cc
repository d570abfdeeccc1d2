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

namespace {

void log_stamp(Stream* stream) {
    char stamp[80];
    clock_stamp(stamp, sizeof stamp);
    stream_printf(stream, LOG_STAMP, stamp);
}

// Appends the text format makes of args to out.
void append_vprintf(std::string* out, const char* format, va_list args) TARV_PRINTF(2, 0);

void append_vprintf(std::string* out, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, args);
    if (n > 0 && static_cast<size_t>(n) < sizeof small) {
        out->append(small, static_cast<size_t>(n));
    } else if (n > 0) {
        size_t at = out->size();
        out->resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(&(*out)[at], static_cast<size_t>(n) + 1, format, again);
        out->pop_back();
    }
    va_end(again);
}

void append_printf(std::string* out, const char* format, ...) TARV_PRINTF(2, 3);

void append_printf(std::string* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    append_vprintf(out, format, args);
    va_end(args);
}

void log_entry(ListRun* run, const char* format, ...) {
    Stream* log = run->log_fp;
    std::string* waiting = run->sink.waiting;
    if (!run->sink.logging || (log == nullptr && waiting == nullptr))
        return;
    va_list args;
    va_start(args, format);
    if (waiting != nullptr) {
        // Held behind another run's block, stamped as it is made.
        char stamp[80];
        clock_stamp(stamp, sizeof stamp);
        append_printf(waiting, LOG_STAMP, stamp);
        append_vprintf(waiting, format, args);
    } else {
        log_stamp(log);
        stream_vprintf(log, format, args);
        // Each entry reaches the file whole, in one write: a run that is
        // killed leaves every entry it made, and a mailer appending to the
        // same log interleaves with it only between entries.
        stream_flush(log);
    }
    va_end(args);
}

void console_text(ListRun* run, const char* format, ...) TARV_PRINTF(2, 3);

void console_text(ListRun* run, const char* format, ...) {
    if (!run->sink.console)
        return;
    va_list args;
    va_start(args, format);
    console_vprintf(format, args, !run->sink.gathering);
    va_end(args);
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

// The cause of a failure just reported, which names what failed as arg does.
void write_reason(ListRun* run, const char* arg, const Status& why) {
    std::string line = arg;
    line += ": ";
    line += why.reason();
    line += '\n';
    if (run->sink.console)
        console_error_line(("tarv: " + line).c_str());
    else
        run->sink.reasons += line;
}

// The console text comes first; while the console gathers an entry's lines
// (console_gather), they go out after its log entries. A failure's cause
// follows it.
void write_report(ListRun* run, Message msg, const char* arg, size_t size,
                  const Status& why = Status()) {
    std::string shown;
    arg = shown_text(arg, size, &shown);
    const MessageText& text = message_text(msg);
    if (text.console != nullptr)
        console_text(run, text.console, arg);
    if (text.log != nullptr)
        log_entry(run, text.log, arg);
    if (!why.ok())
        write_reason(run, arg, why);
}

}  // namespace

void open_log(ListRun* run) {
    if (!run->run_config.log_enabled)
        return;
    Status why;
    Stream* log =
        stream_open(run->run_config.log_name, OpenMode::text_of(Access::Append).lone(), &why);
    if (log == nullptr) {
        report(run, MSG_LOG_NOT_OPENED, run->run_config.log_name, why);
        run->run_config.log_enabled = 0;
        return;
    }
    start_log_block(run, log);
}

void start_log_block(ListRun* run, Stream* log) {
    run->log_fp = log;
    run->sink.logging = true;
    if (log == nullptr)
        run->sink.waiting->append(LOG_BLOCK_START);
    else
        stream_puts(log, LOG_BLOCK_START);
    report(run, MSG_LOG_BEGIN, program_version);
}

bool log_open(const ListRun* run) {
    return run->sink.logging;
}

void close_log(ListRun* run) {
    report(run, MSG_LOG_END, "");
    if (run->log_fp != nullptr) {
        stream_flush(run->log_fp);
        if (run->sink.owns_log)
            stream_close(run->log_fp);
    }
    run->log_fp = nullptr;
    run->sink.logging = false;
}

void release_log(ListRun* run, Stream* log) {
    std::string* waiting = run->sink.waiting;
    run->sink.waiting = nullptr;
    run->log_fp = run->sink.logging ? log : nullptr;
    if (waiting == nullptr || waiting->empty())
        return;
    stream_write(log, waiting->data(), waiting->size());
    stream_flush(log);
    waiting->clear();
}

void report(ListRun* run, Message msg, const char* arg, const Status& why) {
    write_report(run, msg, arg, strlen(arg), why);
}

void report_bytes(ListRun* run, Message msg, const char* arg, size_t size, const Status& why) {
    write_report(run, msg, arg, size, why);
}

void report_count(ListRun* run, Message msg, int64_t count) {
    const MessageText& text = message_text(msg);
    if (text.console != nullptr)
        console_text(run, text.console, count);
    if (text.log != nullptr)
        log_entry(run, text.log, count);
}

void console_gather(ListRun* run, bool on) {
    run->sink.gathering = on;
    if (!on)
        console_flush();
}

void HeldReports::add(Message msg, const char* arg, size_t size, const Status& why) {
    if (out_ != nullptr)
        write_report(out_, msg, arg, size, why);
    else
        held_.push_back(Held{msg, std::string(arg, size), why});
}

void HeldReports::add(Message msg, const char* arg, const Status& why) {
    add(msg, arg, strlen(arg), why);
}

void HeldReports::write(ListRun* run) {
    for (const Held& held : held_)
        write_report(run, held.msg, held.arg.c_str(), held.arg.size(), held.why);
    held_.clear();
    out_ = run;
}

void HeldReports::clear() {
    held_.clear();
}

void ReportTo::operator()(Message msg, const char* arg, const Status& why) const {
    if (held != nullptr)
        held->add(msg, arg, why);
    else
        report(run, msg, arg, why);
}
