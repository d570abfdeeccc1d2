// Console output. Nothing here looks at the result of a write: a closed, full
// or broken standard output must never stop or change a run.
#include "platform/console.h"

#include <stdarg.h>
#include <stdio.h>

namespace {
bool g_gathering;
}  // namespace

void console_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    if (!g_gathering)
        fflush(stdout);
}

void console_gather(bool on) {
    g_gathering = on;
    if (!on)
        fflush(stdout);
}
