/*
 * Writes configuration texts to a scratch file, has read_sweep_config read them, and checks what
 * comes back: the keys of node specs, the fields of outbounds, notices, error texts and which
 * lists a spec matches. The tests go through read_config, mostly with TWO_NETWORKS and a node line
 * after it, and look at the Read it returns. They share no parsed state, since a call makes its
 * own Scratch and its own config.
 */
#include "run/sweep_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scratch.h"

namespace {

// Two networks: fidonet's outbound for zone 2 (zone 3's beside it), and
// othernet's for zone 99.
const char TWO_NETWORKS[] =
    "outbound /var/spool/ftn/outb 2 fidonet\n"
    "outbound /var/spool/ftn/othernet/ 99 OtherNet  # a comment\n"
    "hold /srv/ftn/hold\n";

// What one reading gave. The tests assert that result is ConfigRead::Read before they index the
// vectors of config; for a refused text they look at error instead.
struct Read {
    ConfigRead result;
    std::string error;
    SweepConfig config;
};

// The file is written and read under the same bare name, which is why the messages expected below
// begin with "outbound.conf".
Read read_config(const std::string& text) {
    Scratch scratch;
    scratch.write("outbound.conf", text);
    Read r;
    r.result = read_sweep_config("outbound.conf", &r.config, &r.error);
    return r;
}

// Gives "outbound zone:net/node.point", where outbound is the index in config.outbounds. One
// string comparison so covers all five fields, and a failure shows them together.
std::string key_text(const NodeKey& k) {
    return std::to_string(k.outbound) + " " + std::to_string(k.zone) + ":" + std::to_string(k.net) +
           "/" + std::to_string(k.node) + "." + std::to_string(k.point);
}

// Parts a spec leaves out are filled in: 201/330 takes zone 2 from outbound 0, 1/2@othernet takes
// zone 99 from its domain's outbound, and a missing point becomes 0, not a wildcard.
TEST(SweepConfig, NodesNameTheirOutboundZoneNetNodeAndPoint) {
    struct Case {
        // Either an address or a list's base name in hex, whose upper four digits are the net and
        // lower four the node: 00c9014a is 0x00c9 = 201 and 0x014a = 330. The suffix of
        // OTHERNET.064 is the zone, 0x64 = 100.
        const char* spec;
        const char* key;  // "-1" is any
    } cases[] = {
        {"2:201/330", "0 2:201/330.0"},
        {"201/330", "0 2:201/330.0"},
        {"2:201/05.7", "0 2:201/5.7"},
        {"3:633/267", "0 3:633/267.0"},  // zone 3's directory beside the outbound
        {"99:1/2", "1 99:1/2.0"},        // the outbound of its zone
        {"1/2@othernet", "1 99:1/2.0"},  // a domain, in any case
        {"100:1/2@OTHERNET", "1 100:1/2.0"},
        {"2:201/330@fidonet", "0 2:201/330.0"},
        {"2:201/*", "0 2:201/-1.0"},
        {"2:*/*", "0 2:-1/-1.0"},
        {"2:201/330.*", "0 2:201/330.-1"},
        {"*:*/*@othernet", "1 -1:-1/-1.0"},
        {"00c9014a", "0 2:201/330.0"},
        {"00C9014A.PNT/0000000a", "0 2:201/330.10"},
        {"outb.003/0279010b", "0 3:633/267.0"},
        {"OTHERNET.064/00010002", "1 100:1/2.0"},
    };
    for (const Case& c : cases) {
        // TWO_NETWORKS must end in a newline, or the node line would run on from its hold line.
        Read r = read_config(std::string(TWO_NETWORKS) + "node " + c.spec + "\n");
        ASSERT_EQ(ConfigRead::Read, r.result) << c.spec << ": " << r.error;
        // One word must give one spec; this also guards the nodes[0] below.
        ASSERT_EQ(1u, r.config.nodes.size());
        EXPECT_EQ(c.key, key_text(r.config.nodes[0].key)) << c.spec;
    }
}

// An unknown domain gets a message of its own, as the address before it is well formed. The others
// fail by their form: an empty domain, a star after a digit, a star alone, zone 0, and a zone
// suffix of one digit where three or four are needed.
TEST(SweepConfig, WordsThatNameNoNodeAreRefused) {
    struct Case {
        const char* spec;
        const char* why;
    } cases[] = {
        {"2:201/330@nonet", "names no outbound of domain nonet"},
        {"2:201/330@", "not a node's address or list base name"},
        {"2:201/3*", "not a node's address or list base name"},
        {"*", "not a node's address or list base name"},
        {"0:201/3", "not a node's address or list base name"},
        {"othernet.3/00010002", "not a node's address or list base name"},
    };
    for (const Case& c : cases) {
        Read r = read_config(std::string(TWO_NETWORKS) + "node " + c.spec + "\n");
        EXPECT_EQ(ConfigRead::Wrong, r.result) << c.spec;
        // These messages name the file but no line, and end in the word as it was written. The
        // whole text is compared.
        EXPECT_EQ(std::string("outbound.conf: ") + c.why + ": " + c.spec, r.error);
    }
}

TEST(SweepConfig, OutboundLines) {
    Read r = read_config(std::string(TWO_NETWORKS));
    ASSERT_EQ(ConfigRead::Read, r.result) << r.error;
    ASSERT_EQ(2u, r.config.outbounds.size());
    const Outbound& other = r.config.outbounds[1];
    // The trailing slash is gone, so that the path splits into parent and base; SweepFinder looks
    // in parent for the zone directories named after base. The domain keeps its spelling, though
    // specs name it in any case.
    EXPECT_EQ("/var/spool/ftn/othernet", other.dir);
    EXPECT_EQ("/var/spool/ftn", other.parent);
    EXPECT_EQ("othernet", other.base);
    EXPECT_EQ(99, other.zone);
    EXPECT_EQ("OtherNet", other.domain);

    // The zone line of old: the zone of every outbound that names none.
    r = read_config("outbound /a/outb\noutbound /b/outb 5\nzone 3\nhold /h\nprogram /x/tarv\n");
    ASSERT_EQ(ConfigRead::Read, r.result) << r.error;
    // The first outbound takes zone 3 although the zone line comes after it, and the second keeps
    // its own 5.
    EXPECT_EQ(3, r.config.outbounds[0].zone);
    EXPECT_EQ(5, r.config.outbounds[1].zone);
    // The program line, fifth in the text, gives a notice and leaves the result at Read, so a
    // configuration that still has it goes on working.
    EXPECT_EQ(std::vector<std::string>{"outbound.conf:5: program is no longer used: the sweep "
                                       "moves the files itself"},
              r.config.notices);

    // "/h/" and 80 letters make 83 characters, past the limit of 78.
    const std::string long_hold = "hold /h/" + std::string(80, 'x') + "\n";
    const struct {
        std::string text;
        const char* error;
    } wrong[] = {
        {"outbound /a/outb 2 fido\noutbound /b/outb 3 FIDO\nhold /h\n",
         "outbound.conf:2: domain FIDO has an outbound already: /a/outb"},
        {"outbound /a/outb 2 fi/do\nhold /h\n", "outbound.conf:1: not a domain name: fi/do"},
        {"outbound /a/outb 0\nhold /h\n", "outbound.conf:1: not a zone number: 0"},
        {"outbound /a/outb 2 fido x\nhold /h\n",
         "outbound.conf:1: not understood: outbound /a/outb 2 fido x"},
        {"outbound /a/outb 2\n" + long_hold,
         "outbound.conf: the hold directory's path is longer than 78 characters: /h/"},
    };
    for (const auto& w : wrong) {
        r = read_config(w.text);
        EXPECT_EQ(ConfigRead::Wrong, r.result) << w.text;
        // Position 0 means that the error begins with the expected text, so the row for the long
        // path can stop at "/h/".
        EXPECT_EQ(0u, r.error.find(w.error)) << r.error;
    }
}

TEST(SweepConfig, APatternMatchesOnlyTheListsItNames) {
    Read r =
        read_config(std::string(TWO_NETWORKS) + "node 2:201/* 2:201/330.* 3:*/* 1/2@othernet\n");
    ASSERT_EQ(ConfigRead::Read, r.result) << r.error;
    const std::vector<NodeSpec>& n = r.config.nodes;
    struct Case {
        NodeKey found;
        // Column i answers for the i-th word of the node line above. A word added or moved there
        // needs the same change in each row, and a new count here and in the loop below.
        bool matches[4];
    } cases[] = {
        {{0, 2, 201, 330, 0}, {true, false, false, false}},
        {{0, 2, 201, 330, 1}, {false, true, false, false}},  // a point: not a node
        {{0, 2, 201, 331, 1}, {false, false, false, false}},
        {{0, 2, 202, 330, 0}, {false, false, false, false}},
        {{0, 3, 633, 267, 0}, {false, false, true, false}},
        {{0, 3, 633, 267, 4}, {false, false, false, false}},
        {{1, 2, 201, 330, 0}, {false, false, false, false}},  // another network's
        {{1, 99, 1, 2, 0}, {false, false, false, true}},
        {{0, 99, 1, 2, 0}, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(c.matches[i], n[i].matches(c.found)) << n[i].text << " " << key_text(c.found);
    }
}

}  // namespace
