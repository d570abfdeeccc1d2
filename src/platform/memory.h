// Running out of memory: a run that does ends as a stop does, nothing half
// done. A reserve is set aside as the run begins; the first allocation that
// finds no memory gives it back, so that the run can finish the entries it
// holds, and marks the run short of memory, which the pass takes for a
// request to stop.
#ifndef TARV_PLATFORM_MEMORY_H_
#define TARV_PLATFORM_MEMORY_H_

// Sets the reserve aside; once a run.
void memory_reserve();
// Whether an allocation has found no memory since.
bool memory_short();
// Notes that an allocation failed where the caller took the failure itself
// (a listing too large to hold).
void memory_ran_out();

#endif  // TARV_PLATFORM_MEMORY_H_
