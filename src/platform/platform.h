// The host layer: DOS behaviour for the rest of the program on every host.
// Each subject has the header of the file that defines it; this one brings
// them together for the parts above.
#ifndef TARV_PLATFORM_PLATFORM_H_
#define TARV_PLATFORM_PLATFORM_H_

#include "platform/commit.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/place.h"
#include "platform/status.h"
#include "platform/stream.h"

#endif  // TARV_PLATFORM_PLATFORM_H_
