// The outbound's busy flags: whoever works on a node's lists holds
// "<base>.bsy" beside them, and a mailer in a call "<base>.csy".
#ifndef TARV_FLOW_BUSY_FLAG_H_
#define TARV_FLOW_BUSY_FLAG_H_

#include <stddef.h>

// The name of the file beside list with extension ext, in the case of the
// list's own extension.
void flag_name(const char* list, const char* ext, char* name, size_t size);

enum class FlagTaken { Taken, Busy, NotCreated };
// Takes the busy flag of the list at host path list_host: Busy when another
// program holds it (or the node's call flag). *flag names the flag concerned.
FlagTaken take_busy_flag(const char* list_host, const char** flag);
void release_busy_flag();

#endif  // TARV_FLOW_BUSY_FLAG_H_
