// tarv-outbound: the lists of the configured nodes, found in their outbounds
// (sweep_find.h), worked through one pass in groups, so that the entries of
// many lists share each batch and its barriers; what needs the operator is
// said, one line a list.
//
// Every list is worked as a tarv run given its real path would work it: its
// own busy flag, lock, record and keep file (in the state directory, under a
// name of the sweep's own), and its own block of the log, in list order.
#ifndef TARV_RUN_SWEEP_H_
#define TARV_RUN_SWEEP_H_

#include <stdint.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "run/sweep_config.h"
#include "run/sweep_find.h"
#include "run/sweep_messages.h"
#include "tarv.h"

// The exit status: nothing left to do; a configuration or system error; a
// line stays or a list cannot be worked; nothing could be done now, to be
// tried again later (a busy node, another sweep, a stop).
enum class SweepStatus { Clean = 0, Failed = 1, Stays = 2, Later = 3 };

class Sweep {
  public:
    // The log's and the state's directories, held.
    Sweep(const SweepConfig* config, const Place* log_dir, const Place* state_dir);
    // Works every list found; what needs the operator goes to standard
    // output and standard error.
    SweepStatus run(SweepFinder* finder);

  private:
    struct List;
    struct Kept {
        uint64_t digest;
        int64_t lines;
    };
    void work_group(SweepFinder* finder, const std::vector<size_t>& found);
    void take(SweepFinder* finder, List* l, bool head);
    void commit_flags(SweepFinder* finder, List** lists, size_t count);
    void tell(List* l);
    void tell_not_taken(List* l);
    void tell_reasons(const List* l);
    void carry(const std::string& path);
    Stream* open_log();
    void write_blocks(List** lists, size_t count);
    void remove_keep_files();
    void read_memory();
    void write_memory();

    const SweepConfig* config_;
    const Place* log_dir_;
    const Place* state_dir_;
    char dest_dir_[FIELD_SIZE];
    bool stays_ = false;
    bool later_ = false;
    bool stopped_ = false;
    // The lines that stayed in each list, by its path: as the last sweep
    // left them, and as this one does.
    std::map<std::string, Kept> kept_before_;
    std::map<std::string, Kept> kept_now_;
    std::set<size_t> reached_;  // the lists a group took up
};

// The whole sweep of the configuration's outbounds, in the state directory
// as the current one; with dry_run, the lists it would work are only named.
SweepStatus sweep_outbound(const SweepConfig& config, bool dry_run);

// Says what the sweep found wrong, on standard error after the program's
// name: the status it calls for. The text is filled in with args, or was
// made by sweep_text already.
SweepStatus sweep_say(SweepStatus status, SweepText text,
                      std::initializer_list<const char*> args = {});
SweepStatus sweep_say(SweepStatus status, const std::string& made);

#endif  // TARV_RUN_SWEEP_H_
