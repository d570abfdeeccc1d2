// Console output.
#ifndef TARV_PLATFORM_CONSOLE_H_
#define TARV_PLATFORM_CONSOLE_H_

#if defined(__GNUC__)
#define TARV_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define TARV_PRINTF(f, a)
#endif

// The console: standard output, in the host's own line ends.
void console_printf(const char* format, ...) TARV_PRINTF(1, 2);
// Each console line goes out at once, so that the capture of a run that is
// killed shows all it did; while gathering, the lines wait and go out
// together when it ends (one write for one entry's lines).
void console_gather(bool on);

#endif  // TARV_PLATFORM_CONSOLE_H_
