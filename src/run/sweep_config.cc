// Reading the sweep's configuration: one setting a line, "#" to the line's
// end a comment, words parted by spaces and tabs.
#include "run/sweep_config.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "run/sweep_messages.h"

namespace {

// Folds only the ASCII letters, whatever the locale; a byte outside A to Z comes back unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The length test has to come first: with s shorter than tail, s.size() - n would wrap round and
// substr would throw.
bool ends_ignoring_case(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    return s.size() >= n && same_ignoring_case(s.substr(s.size() - n), tail);
}

// Letters, digits, dots, underscores and dashes: a name that no shell, tarv
// nor a mailer reads as anything but itself.
bool plain_name(const std::string& s) {
    // An empty name is refused here, and callers lean on that: an outbound of "/" gets an empty
    // base, and a log path ending in a slash an empty name, and both are turned down by this test.
    if (s.empty())
        return false;
    for (char c : s) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

// A decimal number of 1 to 5 digits up to 65535 (leading zeros allowed).
bool number(const std::string& s, int64_t* value) {
    // The cap of five digits bounds n at 99999 before the range test at the end, so the sum cannot
    // overflow however long the word is. "00005" gives 5, "65536" and "000005" are refused.
    if (s.empty() || s.size() > 5)
        return false;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    *value = n;
    return n <= 65535;
}

// A number, or "*" for any, in a node pattern.
bool number_or_any(const std::string& s, int64_t* value) {
    if (s == "*") {
        *value = ANY;
        return true;
    }
    return number(s, value);
}

// min to max hex digits.
bool hex(const std::string& s, size_t min, size_t max, int64_t* value) {
    // Callers ask for at most 8 digits, so the largest value, 0xFFFFFFFF, fits an int64_t without
    // turning negative and cannot be mistaken for ANY.
    if (s.size() < min || s.size() > max)
        return false;
    int64_t n = 0;
    for (char c : s) {
        char l = lower(c);
        int digit = l >= '0' && l <= '9' ? l - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        n = n * 16 + digit;
    }
    *value = n;
    return true;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty string gives one empty piece.
// The result therefore has at least one element, and callers must refuse the empty ones
// themselves.
std::vector<std::string> split(const std::string& s, char at) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t end = s.find(at, from);
        parts.push_back(s.substr(from, end == std::string::npos ? end : end - from));
        if (end == std::string::npos)
            return parts;
        from = end + 1;
    }
}

std::string without_trailing_slashes(std::string dir) {
    // Stops at one character, so "/" stays "/" and "/a//" becomes "/a".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// Takes the configuration in two stages: line() once for each line in file order, then finish()
// once, when all outbounds and the zone are known. Settings go straight into the caller's
// SweepConfig, so after a failure it is left partly filled. Both pointers are borrowed and must
// outlive the reader.
class Reader {
  public:
    Reader(SweepConfig* config, std::string* error) : c_(config), error_(error) {}
    bool line(const std::string& text);
    bool finish();

  private:
    // The text, said of the configuration's path and the line's number.
    bool fail(SweepText text, const std::string& a = "", const std::string& b = "") {
        // Named rather than a temporary because sweep_text is handed bare pointers, which must
        // stay valid until it returns. The result is false in every case, so callers can write
        // "return fail(...)".
        std::string line = std::to_string(line_no_);
        *error_ = sweep_text(text, {c_->path.c_str(), line.c_str(), a.c_str(), b.c_str()});
        return false;
    }
    bool path_setting(const std::string& key, const std::string& value);
    bool outbound(const std::vector<std::string>& words, const std::string& text);
    bool drive(const std::string& letter, const std::string& dir);
    bool node_key(const std::string& spec, NodeKey* key, std::string* no_domain) const;
    bool address_key(const std::string& spec, NodeKey* key, std::string* no_domain) const;
    bool base_key(const std::string& spec, NodeKey* key) const;

    SweepConfig* c_;
    std::string* error_;
    // Counts blank and comment lines too, so that the number in a message is the one an editor
    // shows.
    int line_no_ = 0;
    int64_t zone_ = 0;  // of the "zone" line, for the outbounds that name none
    // The words of the "node" lines, kept unread until finish(): their meaning depends on the
    // outbounds, their zones and base names, which may come from later lines.
    std::vector<std::string> node_words_;
};

// A directory setting: an absolute path without a backslash, which tarv
// would read as a separator, or a quote.
bool Reader::path_setting(const std::string& key, const std::string& value) {
    // Words come from the splitting in line(), which never yields an empty one, so value[0]
    // exists.
    if (value[0] != '/')
        return fail(SweepText::ConfigNotAbsolute, key, value);
    if (value.find_first_of("\\'\"") != std::string::npos)
        return fail(SweepText::ConfigQuoteInPath, key, value);
    return true;
}

// "outbound DIR [ZONE [DOMAIN]]".
bool Reader::outbound(const std::vector<std::string>& words, const std::string& text) {
    Outbound o;
    if (!path_setting("outbound", words[1]))
        return false;
    o.dir = without_trailing_slashes(words[1]);
    if (words.size() > 2) {
        // A word that isn't all digits, as in "outbound /x name", is answered with the whole line,
        // since a domain may only follow a zone. "0" or "70000" is all digits and gets the zone
        // message instead.
        bool digits = words[2].find_first_not_of("0123456789") == std::string::npos;
        if (!digits)
            return fail(SweepText::ConfigNotUnderstood, text);
        if (!number(words[2], &o.zone) || o.zone < 1)
            return fail(SweepText::ConfigNotZone, words[2]);
    }
    if (words.size() > 3) {
        if (!plain_name(words[3]))
            return fail(SweepText::ConfigNotDomain, words[3]);
        o.domain = words[3];
        // Domains must differ, ignoring case, because address_key picks the outbound by its domain
        // alone. Outbounds without a domain don't clash, as o.domain is not empty here.
        for (const Outbound& other : c_->outbounds) {
            if (same_ignoring_case(other.domain, o.domain))
                return fail(SweepText::ConfigDomainTwice, o.domain, other.dir);
        }
    }
    // With no zone given, o.zone is still 0, the mark by which finish() knows to fill in the
    // "zone" line's value.
    c_->outbounds.push_back(o);
    return true;
}

bool Reader::drive(const std::string& letter, const std::string& dir) {
    // A word of more than one letter becomes '\0', which falls outside a to z and is refused
    // below.
    char l = letter.size() == 1 ? lower(letter[0]) : '\0';
    // The drives the sweep gave tarv for the list, the hold and the log:
    // no configuration ever named them.
    if (l == 'h' || l == 'l' || l == 'o')
        return fail(SweepText::ConfigDriveOwn, letter);
    if (l < 'a' || l > 'z')
        return fail(SweepText::ConfigNotDrive, letter);
    if (!path_setting("drive", dir))
        return false;
    // Stored in upper case whichever way it was written: "c" and "C" both give 'C'.
    c_->drives.push_back({static_cast<char>(l - 'a' + 'A'), dir});
    return true;
}

bool Reader::line(const std::string& raw) {
    ++line_no_;
    std::string text = raw;
    // Lines ended by CR LF arrive with the CR still on; left there, it would become part of the
    // last word.
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    // The cut is made before the words are parted, so a "#" inside a word starts a comment as well
    // and no path can hold one. Messages quote text, which still has the comment.
    std::string setting = text.substr(0, text.find('#'));
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = setting.find_first_not_of(" \t", at)) != std::string::npos) {
        size_t end = setting.find_first_of(" \t", at);
        words.push_back(setting.substr(at, end == std::string::npos ? end : end - at));
        // After the last word end is npos, and a search from npos finds nothing, which ends the
        // loop.
        at = end;
    }
    if (words.empty())
        return true;
    const std::string& key = words[0];
    size_t args = words.size() - 1;
    // A known key with the wrong number of words matches none of these branches and ends at the
    // last line as not understood.
    if (key == "outbound" && args >= 1 && args <= 3)
        return outbound(words, text);
    if ((key == "hold" || key == "state" || key == "log") && args == 1) {
        if (!path_setting(key, words[1]))
            return false;
        // A repeated setting replaces the earlier one, while "outbound", "node" and "drive" lines
        // add up.
        std::string* to = key == "hold" ? &c_->hold : key == "state" ? &c_->state : &c_->log;
        *to = words[1];
        return true;
    }
    // Still accepted, so that a configuration that has it goes on working: the line leaves a
    // notice and changes nothing else.
    if (key == "program" && args == 1) {
        std::string line = std::to_string(line_no_);
        c_->notices.push_back(
            sweep_text(SweepText::ConfigProgramUnused, {c_->path.c_str(), line.c_str()}));
        return true;
    }
    if (key == "zone" && args == 1) {
        if (!number(words[1], &zone_) || zone_ < 1)
            return fail(SweepText::ConfigNotZone, words[1]);
        return true;
    }
    if (key == "user" && args == 1) {
        // plain_name lets a dash stand anywhere, so a leading one, which a command would take for
        // an option, needs its own test.
        if (words[1][0] == '-' || !plain_name(words[1]))
            return fail(SweepText::ConfigNotUser, words[1]);
        c_->user = words[1];
        return true;
    }
    if (key == "node") {
        if (args == 0)
            return fail(SweepText::ConfigNodeNamesNone);
        // One line may name several nodes, and several lines add to the same list.
        node_words_.insert(node_words_.end(), words.begin() + 1, words.end());
        return true;
    }
    if (key == "drive" && args == 2)
        return drive(words[1], words[2]);
    return fail(SweepText::ConfigNotUnderstood, text);
}

// "[ZONE:]NET/NODE[.POINT][@DOMAIN]", any number of them "*"; a domain that
// no outbound has in *no_domain.
bool Reader::address_key(const std::string& spec, NodeKey* key, std::string* no_domain) const {
    // The address is taken apart from its ends: first "@DOMAIN", then "ZONE:", leaving
    // NET/NODE[.POINT]. For "2:5020/1.7@name" that gives zone 2, net 5020, node 1, point 7, in the
    // outbound whose domain is "name".
    std::string rest = spec;
    size_t at = rest.find('@');
    const Outbound* in = nullptr;
    if (at != std::string::npos) {
        std::string domain = rest.substr(at + 1);
        rest.erase(at);
        for (size_t i = 0; i < c_->outbounds.size() && in == nullptr; ++i) {
            if (same_ignoring_case(c_->outbounds[i].domain, domain)) {
                in = &c_->outbounds[i];
                key->outbound = i;
            }
        }
        // Refuses an empty domain, as in "5020/1@", which the loop would have matched to an
        // outbound that has none. It comes before the next test so that a malformed domain is
        // reported as a bad node, not as an unknown domain.
        if (!plain_name(domain))
            return false;
        if (in == nullptr) {
            *no_domain = domain;
            return false;
        }
    }
    // The zone when the address names none; an explicit one replaces it below, even where it
    // differs from the outbound's own.
    key->zone = in != nullptr ? in->zone : c_->outbounds[0].zone;
    at = rest.find(':');
    if (at != std::string::npos) {
        if (!number_or_any(rest.substr(0, at), &key->zone) || key->zone == 0)
            return false;
        rest.erase(0, at + 1);
    }
    std::vector<std::string> parts = split(rest, '/');
    if (parts.size() != 2 || !number_or_any(parts[0], &key->net))
        return false;
    std::vector<std::string> node = split(parts[1], '.');
    key->point = 0;
    if (node.size() > 2 || !number_or_any(node[0], &key->node) ||
        (node.size() == 2 && !number_or_any(node[1], &key->point)))
        return false;
    // Without a domain, the outbound of the address's zone, else the first.
    if (in == nullptr) {
        // The first outbound stands when no zone matches. That includes a zone of "*": ANY equals
        // no configured zone, so such a pattern covers the first outbound only.
        key->outbound = 0;
        for (size_t i = 0; i < c_->outbounds.size(); ++i) {
            if (c_->outbounds[i].zone == key->zone) {
                key->outbound = i;
                break;
            }
        }
    }
    return true;
}

// A list's base name: "00c9014a", "00c9014a.pnt/00000001", and either in
// another zone's directory, "outb.003/00c9014a".
bool Reader::base_key(const std::string& spec, NodeKey* key) const {
    std::vector<std::string> parts = split(spec, '/');
    for (const std::string& part : parts) {
        if (part.empty())
            return false;
    }
    key->outbound = 0;
    key->zone = c_->outbounds[0].zone;
    size_t at = 0;
    // A first part ending in ".pnt" belongs to the node, not to a zone's directory, though both
    // hold a dot. The last dot parts base from zone, so a base may itself hold dots.
    if (parts.size() > 1 && !ends_ignoring_case(parts[0], ".pnt")) {
        size_t dot = parts[0].rfind('.');
        if (dot == std::string::npos || !hex(parts[0].substr(dot + 1), 3, 4, &key->zone))
            return false;
        std::string base = parts[0].substr(0, dot);
        bool found = false;
        // The first outbound with this base name wins; key->outbound is set in each round and so
        // keeps the index at which the search stopped.
        for (size_t i = 0; i < c_->outbounds.size() && !found; ++i) {
            found = same_ignoring_case(c_->outbounds[i].base, base);
            key->outbound = i;
        }
        if (!found)
            return false;
        at = 1;
    }
    size_t left = parts.size() - at;
    if (left < 1 || left > 2)
        return false;
    std::string node = parts[at];
    key->point = 0;
    if (left == 2) {
        if (!ends_ignoring_case(node, ".pnt") || !hex(parts[at + 1], 8, 8, &key->point))
            return false;
        // Takes off the four characters of ".pnt", leaving what must be exactly eight hex digits.
        node.erase(node.size() - 4);
    }
    int64_t netnode;
    if (!hex(node, 8, 8, &netnode))
        return false;
    // The upper four digits are the net and the lower four the node: "00c9014a" gives net 0xc9 =
    // 201 and node 0x14a = 330.
    key->net = netnode >> 16;
    key->node = netnode & 0xFFFF;
    return true;
}

// An address's first part holds no dot; a base name's does, or is all.
bool Reader::node_key(const std::string& spec, NodeKey* key, std::string* no_domain) const {
    size_t slash = spec.find('/');
    // "5020/1.7" has no dot before its slash and is read as an address; "00c9014a.pnt/00000001"
    // and "outb.003/00c9014a" have one and are base names. A word without a slash can only be a
    // base name.
    if (slash != std::string::npos && spec.substr(0, slash).find('.') == std::string::npos)
        return address_key(spec, key, no_domain);
    return base_key(spec, key);
}

// The order matters: zones and base names are filled in before the node words are read, since
// address_key and base_key look them up, and both use outbounds[0], which the first test
// guarantees.
bool Reader::finish() {
    const char* path = c_->path.c_str();
    if (c_->outbounds.empty()) {
        *error_ = sweep_text(SweepText::ConfigNoOutbound, {path});
        return false;
    }
    for (Outbound& o : c_->outbounds) {
        // Done here and not as each outbound is read, so the "zone" line may stand before or after
        // them.
        if (o.zone == 0)
            o.zone = zone_;
        if (o.zone == 0) {
            *error_ = sweep_text(SweepText::ConfigNoZone, {path});
            return false;
        }
    }
    if (c_->hold.empty()) {
        *error_ = sweep_text(SweepText::ConfigNoHold, {path});
        return false;
    }
    // Trimmed before it is measured, so trailing slashes don't count: 78 characters and the
    // closing backslash make 79.
    c_->hold = without_trailing_slashes(c_->hold);
    // tarv's destination, with the backslash that ends it, fits 79
    // characters.
    if (c_->hold.size() > 78) {
        *error_ = sweep_text(SweepText::ConfigHoldTooLong, {path, c_->hold.c_str()});
        return false;
    }
    for (Outbound& o : c_->outbounds) {
        size_t slash = o.dir.rfind('/');
        o.base = o.dir.substr(slash + 1);
        // For "/outb" the only slash is at 0 and the parent is "/", where the plain cut would give
        // an empty string.
        o.parent = slash == 0 ? "/" : o.dir.substr(0, slash);
        if (!plain_name(o.base)) {
            *error_ = sweep_text(SweepText::ConfigOutboundName, {path, o.dir.c_str()});
            return false;
        }
    }
    size_t slash = c_->log.rfind('/');
    c_->log_dir = slash == 0 ? "/" : c_->log.substr(0, slash);
    c_->log_name = c_->log.substr(slash + 1);
    if (!plain_name(c_->log_name)) {
        *error_ = sweep_text(SweepText::ConfigLogName, {path, c_->log.c_str()});
        return false;
    }
    for (const std::string& word : node_words_) {
        NodeSpec spec;
        spec.text = word;
        // Fresh for each word: whether it is still empty after a failure decides which of the two
        // messages is given.
        std::string no_domain;
        if (!node_key(word, &spec.key, &no_domain)) {
            *error_ = no_domain.empty() ? sweep_text(SweepText::ConfigNotNode, {path, word.c_str()})
                                        : sweep_text(SweepText::ConfigNoSuchDomain,
                                                     {path, no_domain.c_str(), word.c_str()});
            return false;
        }
        c_->nodes.push_back(spec);
    }
    return true;
}

}  // namespace

bool NodeSpec::matches(const NodeKey& found) const {
    auto fits = [](int64_t want, int64_t got) { return want == ANY || want == got; };
    bool point = key.point == ANY ? found.point != 0 : key.point == found.point;
    return key.outbound == found.outbound && fits(key.zone, found.zone) &&
           fits(key.net, found.net) && fits(key.node, found.node) && point;
}

// Lines are added to the vectors already in *config, so it should come in freshly made, with its
// defaults. When the file cannot be opened, *error is left untouched.
ConfigRead read_sweep_config(const char* path, SweepConfig* config, std::string* error) {
    config->path = path;
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return ConfigRead::Unreadable;
    Reader reader(config, error);
    std::string line;
    bool ok = true;
    // An int, not a char, so that a byte of 0xFF can be told from EOF.
    int c;
    while (ok && (c = getc(f)) != EOF) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        ok = reader.line(line);
        line.clear();
    }
    // Asked before fclose, after which f may no longer be used. A read error is reported ahead of
    // anything the lines held, so a file cut short by one is never taken as complete.
    bool read = !ferror(f);
    fclose(f);
    if (!read)
        return ConfigRead::Unreadable;
    // A last line without a newline is still waiting here and counts like the others.
    if (ok && !line.empty())
        ok = reader.line(line);
    return ok && reader.finish() ? ConfigRead::Read : ConfigRead::Wrong;
}
