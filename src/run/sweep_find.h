// Finding the lists of the configured nodes in their outbounds.
//
// Every directory is held open and read once: an outbound's parent, the
// outbound and its zones' directories, the point directories. A directory is
// entered only within its held parent and never through a symbolic link, so
// that a writer of the outbound who swaps a point directory for a link to
// another node's finds nothing of that node's worked; and a list is a name
// its directory's listing shows, later opened only there, and only as a
// regular file.
#ifndef TARV_RUN_SWEEP_FIND_H_
#define TARV_RUN_SWEEP_FIND_H_

#include <stddef.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "run/sweep_config.h"
#include "run/sweep_messages.h"

// A directory held: the outbound, a zone's or a point's.
struct FoundDir {
    PlacePtr place;
    std::string path;
    std::vector<std::string> names;  // as listed, sorted
    // Each name in lower case beside its own spelling, sorted.
    std::vector<std::pair<std::string, std::string>> folded;
    // The names that begin, in any case, with prefix (in lower case).
    std::vector<std::string> starting(const std::string& prefix) const;
};

// What the finder found, in the order the sweep takes it: a list to work,
// a list or directory left alone (and why), or a node's flag that stands
// where none of its lists is to be worked.
struct Found {
    enum class Kind { List, LeftAlone, Flag };
    Kind kind;
    size_t dir;        // the directory that holds it (List, Flag)
    std::string name;  // as that directory spells it
    std::string path;  // its real path
    // LeftAlone: what it is, said of its path, and what the text names
    // besides.
    SweepText why;
    std::string detail;
};

class SweepFinder {
  public:
    explicit SweepFinder(const SweepConfig* config) : config_(config) {}
    // Finds what the configured nodes name. False, with *error (a text of
    // sweep_text), when an outbound, or the directory that holds it, cannot
    // be held or read.
    bool find(std::string* error);

    std::vector<Found> found;
    // A deque: a directory stays where it is as more are held.
    std::deque<FoundDir> dirs;

  private:
    // A zone's directory beside an outbound, held once a spec names its zone
    // (dir is then its index, or dirs.size() when it cannot be entered).
    struct ZoneDir {
        size_t outbound;
        size_t parent;
        std::string name;
        int64_t zone;
        bool tried = false;
        size_t dir = 0;
    };
    bool hold_outbound(size_t index, std::string* error);
    size_t hold_dir(const Place* parent, const std::string& name, const std::string& path);
    void sweep_spec(const NodeSpec& spec);
    void sweep_dir(const NodeSpec& spec, size_t dir, int64_t zone);
    void sweep_points(const NodeSpec& spec, size_t zone_dir, int64_t zone, int64_t netnode,
                      const std::string& name);
    void take(size_t dir, const std::string& name);
    void left_alone(const std::string& path, SweepText why, const std::string& detail = "");

    const SweepConfig* config_;
    std::vector<size_t> own_dirs_;  // each outbound's own directory
    std::vector<ZoneDir> zone_dirs_;
    // The point directories tried, by path, and their index.
    std::vector<std::pair<std::string, size_t>> points_;
    std::set<std::string> taken_;  // the paths found already
    std::vector<Found> flags_;     // the flags of the nodes named
};

// Whether a name is a node's list: 8 hex digits, a dot and a flavour
// ("flo", "clo", "dlo", "hlo", "ilo") in any case; its digits in *value.
bool is_list_name(const std::string& name, int64_t* value);

#endif  // TARV_RUN_SWEEP_FIND_H_
