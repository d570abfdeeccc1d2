// The sweep's configuration (tarv-outbound(8)): the outbounds and their
// zones, the hold, the state directory, the log, the mail user, the nodes
// whose lists are swept and the drives their lines name.
#ifndef TARV_RUN_SWEEP_CONFIG_H_
#define TARV_RUN_SWEEP_CONFIG_H_

#include <stdint.h>

#include <string>
#include <vector>

// A mailer's outbound: the lists of its main zone lie in it, those of its
// other zones beside it, in "<base>.<zone in hex>".
struct Outbound {
    std::string dir;     // absolute, no trailing slash
    std::string parent;  // the directory that holds it and its zones'
    std::string base;    // its own name
    int64_t zone = 0;
    std::string domain;  // "" where none is named
};

// Any number, in a node pattern.
enum : int64_t { ANY = -1 };

// Where a list belongs: its outbound (an index), zone, net, node and point
// (0 for the node itself).
struct NodeKey {
    size_t outbound;
    int64_t zone, net, node, point;
};

// A "node" word: one node or point, or a pattern of them (ANY in a place).
struct NodeSpec {
    std::string text;  // as written
    NodeKey key;
    // A pattern's point ANY matches points alone; a node's own lists are
    // named by a point of 0 (or no point at all).
    bool matches(const NodeKey& found) const;
};

struct SweepConfig {
    std::string path;  // of the configuration file
    std::vector<Outbound> outbounds;
    std::string hold;
    std::string state = "/var/lib/tarv";
    std::string log = "/var/log/tarv/tarv.log";
    std::string log_dir, log_name;
    std::string user = "ftn";
    std::vector<NodeSpec> nodes;
    // Each drive a lines' sources may name, with its directory.
    struct Drive {
        char letter;
        std::string dir;
    };
    std::vector<Drive> drives;
    // The lines that no longer mean anything, noted on standard error.
    std::vector<std::string> notices;
};

enum class ConfigRead { Read, Unreadable, Wrong };

// Reads the configuration at path: Wrong, with *error saying what and where
// (without the program's name), when it cannot be used.
ConfigRead read_sweep_config(const char* path, SweepConfig* config, std::string* error);

#endif  // TARV_RUN_SWEEP_CONFIG_H_
