// The activity log: one block of time-stamped entries per run, appended.
#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tarv.h"

Stream* log_fp;

namespace {

// Reports held back while a batch of entries waits for its commit: each
// console text and log text, in the order made.
struct HeldReport {
    std::string console;
    std::string log;
};
std::vector<HeldReport> g_held;
bool g_holding;

}  // namespace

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
    if (g_holding) {
        HeldReport held;
        char text[ENTRY_MAX + 256];
        snprintf(text, sizeof text, console_format, arg);
        held.console = text;
        snprintf(text, sizeof text, log_format, arg);
        held.log = text;
        g_held.push_back(held);
        return;
    }
    console_printf(console_format, arg);
    log_entry(log_format, arg);
}

void hold_reports(bool on) {
    g_holding = on;
}

size_t held_reports() {
    return g_held.size();
}

void release_reports(size_t from, size_t to) {
    // Each is written now, its log entry stamped with the time it is written.
    for (size_t i = from; i < to; ++i) {
        console_printf("%s", g_held[i].console.c_str());
        log_entry("%s", g_held[i].log.c_str());
    }
}

void drop_held_reports() {
    g_held.clear();
}
