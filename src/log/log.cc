// The activity log: one block of time-stamped entries per run, appended.
#include <stdarg.h>

#include "platform/platform.h"
#include "tarv.h"

Stream* log_fp;

void open_log() {
    if (!run_config.log_enabled)
        return;
    log_fp = stream_open(run_config.log_name, "a");
    if (log_fp == nullptr) {
        console_printf("Could not open logfile: %s", run_config.log_name);
        console_printf(" ... Logging disabled\n");
        run_config.log_enabled = 0;
        return;
    }
    stream_puts(log_fp, "\n");
    log_entry("Begin %s", program_version);
}

void log_stamp(Stream* stream) {
    if (stream == nullptr)
        return;
    char stamp[80];
    clock_stamp(stamp, sizeof stamp);
    stream_printf(stream, "\n_ %s Tarv ", stamp);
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

void close_log() {
    log_entry("End");
    stream_flush(log_fp);
    stream_close(log_fp);
    log_fp = nullptr;
}

void report(const char* console_format, const char* log_format, const char* arg) {
    console_printf(console_format, arg);
    if (log_format != nullptr)
        log_entry(log_format, arg);
}
