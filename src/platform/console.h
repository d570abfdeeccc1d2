// Console output.
#ifndef TARV_PLATFORM_CONSOLE_H_
#define TARV_PLATFORM_CONSOLE_H_

#include <stdarg.h>

#if defined(__GNUC__)
#define TARV_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define TARV_PRINTF(f, a)
#endif

// The console: standard output, in the host's own line ends. A line goes
// out at once when flush, so that the capture of a run that is killed shows
// all it did; else it waits for the next flush (one write for one entry's
// lines).
void console_vprintf(const char* format, va_list args, bool flush) TARV_PRINTF(1, 0);
void console_flush();
// One line on standard error, at once: the cause of a failure.
void console_error_line(const char* line);

#endif  // TARV_PLATFORM_CONSOLE_H_
