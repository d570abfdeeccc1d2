// The outbound's busy flags: whoever works on a node's lists holds
// "<base>.bsy" beside them, and a mailer in a call "<base>.csy".
#ifndef TARV_FLOW_BUSY_FLAG_H_
#define TARV_FLOW_BUSY_FLAG_H_

#include <stddef.h>

#include <string>
#include <vector>

// The name of the file beside list with extension ext, in the case of the
// list's own extension.
void flag_name(const char* list, const char* ext, char* name, size_t size);

#include "platform/platform.h"
#include "tarv.h"

struct Stream;

// The flag name in the directory held by dir, of a node whose lists a sweep
// does not take: removed when a Tarv run of this host left it and its process
// is gone, as a run taking the node's list would remove it. Any other is
// left to the run that takes the node's next list.
void clear_dead_flag(const Place* dir, const char* name);

enum class FlagTaken { Taken, Busy, NotCreated, Pending };

// The busy flag a run holds, from the start of its pass to its end.
class BusyFlag {
  public:
    // Takes the busy flag of the list at its place list: Busy when another
    // program holds it (or the node's call flag). *flag names the flag
    // concerned. Stale flags are cleared on the way, and the names left by
    // runs that died making or clearing one: among names, the directory's
    // listing where the caller has one. Every flag is looked at, made and
    // removed in the list's directory, held. A new flag gets the permission
    // bits a copy of like would get. With later, the flag is made and its
    // line written, but neither committed nor named: Pending, and the caller
    // commits pending() (with other runs' flags) before publish names it.
    FlagTaken take(ListRun* run, Place* list, Stream* like, const char** flag,
                   const std::vector<std::string>* names = nullptr, bool later = false);
    Stream* pending() const;
    // Names the pending flag, once committed: Taken, or Busy when another
    // program's flag came first.
    FlagTaken publish();
    // Lets go of the flag, or of one pending.
    void release();
    // Why the flag could not be made (NotCreated).
    const Status& failure() const {
        return failure_;
    }

  private:
    bool make_flag(Place* list, Stream* like);
    void discard();

    Stream* flag_ = nullptr;
    Stream* making_ = nullptr;  // pending: its line written, no name yet
    PlacePtr making_at_;        // its making name, where it has one
    PlacePtr at_;               // where the flag is
    char path_[HOST_PATH_SIZE] = "";
    char call_path_[HOST_PATH_SIZE] = "";
    Status failure_;
};

#endif  // TARV_FLOW_BUSY_FLAG_H_
