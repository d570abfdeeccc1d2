// The host: process set-up, signals, processes, time, and the host's own
// rules for paths (host-posix.cc, host-win32.cc).
#ifndef TARV_PLATFORM_HOST_H_
#define TARV_PLATFORM_HOST_H_

#include <stddef.h>
#include <stdint.h>

// True for the characters that end a directory name in the host's syntax.
bool is_name_separator(char c);
// True for the characters after which a file's name begins in a host path
// (on Windows a drive's colon too).
bool ends_host_dir(char c);
// The separator the host puts between a directory and a name in it.
char host_separator();
// Whether a file may be renamed over while this process holds it open, or
// while the file renamed is open (not on Windows).
bool file_replace_while_open();
// Whether the host may look a name up dearly when no file has it: Windows
// finds names in any case, which on a file system that tells case (Wine on
// Linux) means reading the whole directory through. A look that a later
// step makes again anyway is spared there.
bool names_looked_up_dearly();

// Clears the screen, writing nothing to standard output.
void console_clear();

// The local wall-clock time, as "%d %b %H:%M:%S" with English month names.
void clock_stamp(char* buf, size_t size);

// Makes the process safe to run with closed or broken standard streams.
void platform_init();

// From here on, a request to stop (SIGTERM, SIGINT, SIGHUP; on Windows the
// console's break and close events) is noted rather than ending the process;
// one noted before is forgotten.
void stop_signals_watch();
// The name of the stop request received, or null.
const char* stop_requested();

// How many files the process may hold open at once, and how many more it
// may open now.
long host_open_files();
long host_files_free();

// The host's name, as other programs on the host see it, in printable
// characters without a space (any other byte shown as "?"); "" when it
// cannot be told.
const char* host_name();

long process_id();
// Whether pid names a live process on this host other than this one.
bool process_alive(long pid);
// When the process pid started, in nanoseconds since 1970 by the clock that
// dates files, at most a second early: false when that cannot be told.
bool process_start_time(long pid, int64_t* ns);
void sleep_ms(int ms);
// A clock that only ever moves forward, in milliseconds.
int64_t clock_ms();

// For the stream layer: sets the modification time of the file open in h to
// now every `seconds` seconds (the first file's), until host_stop_touching(h);
// any number of files at once.
void host_keep_touching(int h, int seconds);
void host_stop_touching(int h);

#endif  // TARV_PLATFORM_HOST_H_
