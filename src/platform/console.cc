// Console output. Nothing here looks at the result of a write: a closed, full
// or broken standard output must never stop or change a run.
#include "platform/console.h"

#include <stdio.h>

void console_vprintf(const char* format, va_list args, bool flush) {
    vfprintf(stdout, format, args);
    if (flush)
        fflush(stdout);
}

void console_flush() {
    fflush(stdout);
}

void console_error_line(const char* line) {
    fputs(line, stderr);
    fflush(stderr);
}
