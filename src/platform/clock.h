// The time stamp of the activity log.
#ifndef TARV_PLATFORM_CLOCK_H_
#define TARV_PLATFORM_CLOCK_H_

#include <stddef.h>
#include <time.h>

// "%d %b %H:%M:%S" with English month names, whatever the locale.
void format_stamp(const struct tm* t, char* buf, size_t size);

#endif  // TARV_PLATFORM_CLOCK_H_
