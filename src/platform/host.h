// What the host layer's own files share, below platform.h.
#ifndef TARV_PLATFORM_HOST_H_
#define TARV_PLATFORM_HOST_H_

// Sets the modification time of the file open in h to now every `seconds`
// seconds, until host_stop_touching; one file at a time.
void host_keep_touching(int h, int seconds);
void host_stop_touching();

#endif  // TARV_PLATFORM_HOST_H_
