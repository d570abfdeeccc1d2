#include "run/sweep_find.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tarv.h"

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string s) {
    for (char& c : s)
        c = lower(c);
    return s;
}

// 8 hex digits, a dot, and an extension of three letters that *ext gets in
// lower case.
bool is_hex_name(const std::string& name, int64_t* value, std::string* ext) {
    if (name.size() != 12 || name[8] != '.')
        return false;
    int64_t n = 0;
    for (size_t i = 0; i < 8; ++i) {
        char c = lower(name[i]);
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        n = n * 16 + digit;
    }
    *value = n;
    *ext = lowered(name.substr(9));
    return true;
}

bool is_flag_name(const std::string& name, int64_t* value) {
    std::string ext;
    return is_hex_name(name, value, &ext) && (ext == "bsy" || ext == "csy");
}

bool is_point_dir_name(const std::string& name, int64_t* value) {
    std::string ext;
    return is_hex_name(name, value, &ext) && ext == "pnt";
}

// Whether a zone's directory beside the outbound base: "<base>.<3 or 4 hex
// digits>", in any case; the zone in *zone.
bool is_zone_dir_name(const std::string& name, const std::string& base, int64_t* zone) {
    size_t digits = name.size() - base.size() - 1;
    if (name.size() <= base.size() + 1 || digits < 3 || digits > 4 || name[base.size()] != '.' ||
        lowered(name.substr(0, base.size())) != lowered(base))
        return false;
    int64_t n = 0;
    for (size_t i = base.size() + 1; i < name.size(); ++i) {
        char c = lower(name[i]);
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        n = n * 16 + digit;
    }
    *zone = n;
    return n > 0;
}

NodeKey key_of(size_t outbound, int64_t zone, int64_t netnode, int64_t point) {
    return NodeKey{outbound, zone, netnode >> 16, netnode & 0xFFFF, point};
}

// Whether a spec could name a point of the node netnode, or any.
bool wants_points_of(const NodeSpec& spec, size_t outbound, int64_t zone, int64_t netnode) {
    NodeKey any = key_of(outbound, zone, netnode, 1);
    NodeSpec node = spec;
    node.key.point = ANY;
    return spec.key.point != 0 && node.matches(any);
}

void sort_names(FoundDir* dir) {
    std::sort(dir->names.begin(), dir->names.end());
    dir->folded.reserve(dir->names.size());
    for (const std::string& name : dir->names)
        dir->folded.emplace_back(lowered(name), name);
    std::sort(dir->folded.begin(), dir->folded.end());
}

std::string within(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

std::vector<std::string> FoundDir::starting(const std::string& prefix) const {
    std::vector<std::string> found;
    auto at = std::lower_bound(folded.begin(), folded.end(), std::make_pair(prefix, std::string()));
    for (; at != folded.end() && at->first.compare(0, prefix.size(), prefix) == 0; ++at)
        found.push_back(at->second);
    return found;
}

bool is_list_name(const std::string& name, int64_t* value) {
    std::string ext;
    return is_hex_name(name, value, &ext) && ext[1] == 'l' && ext[2] == 'o' &&
           strchr("fcdhi", ext[0]) != nullptr;
}

void SweepFinder::left_alone(const std::string& path, SweepText why, const std::string& detail) {
    if (!taken_.insert(path).second)
        return;
    found.push_back(Found{Found::Kind::LeftAlone, 0, "", path, why, detail});
}

// The directory name within parent, held and listed: its index, or
// dirs.size() when it is not one that may be entered (reported where it is
// a link).
size_t SweepFinder::hold_dir(const Place* parent, const std::string& name,
                             const std::string& path) {
    PlacePtr entry(place_named(parent, name.c_str()));
    FileKind kind = file_type_at(entry.get(), nullptr);
    if (kind == FileKind::Link) {
        left_alone(path, SweepText::Link);
        return dirs.size();
    }
    if (kind != FileKind::Dir)
        return dirs.size();
    FoundDir dir;
    dir.place.reset(place_open_child(parent, name.c_str()));
    dir.path = path;
    if (dir.place == nullptr) {
        // Swapped for a link since it was looked at, or not to be entered.
        bool link = file_type_at(entry.get(), nullptr) == FileKind::Link;
        left_alone(path, link ? SweepText::Link : SweepText::DirNotEntered);
        return dirs.size();
    }
    if (file_list_at(dir.place.get(), &dir.names) != 0) {
        left_alone(path, SweepText::DirNotRead);
        return dirs.size();
    }
    sort_names(&dir);
    dirs.push_back(std::move(dir));
    return dirs.size() - 1;
}

// The outbound itself, named by the configuration (a link may lead to it),
// and the zones' directories beside it, found in its parent's listing.
bool SweepFinder::hold_outbound(size_t index, std::string* error) {
    const Outbound& o = config_->outbounds[index];
    FoundDir parent;
    parent.place.reset(place_open_host_dir(o.parent.c_str()));
    parent.path = o.parent;
    if (parent.place == nullptr || file_list_at(parent.place.get(), &parent.names) != 0) {
        *error = sweep_text(SweepText::OutboundParentNotRead, {o.parent.c_str()});
        return false;
    }
    sort_names(&parent);
    FoundDir own;
    own.place.reset(place_open_host_dir(o.dir.c_str()));
    own.path = o.dir;
    if (own.place == nullptr || file_list_at(own.place.get(), &own.names) != 0) {
        *error = sweep_text(SweepText::OutboundNotRead, {o.dir.c_str()});
        return false;
    }
    sort_names(&own);
    dirs.push_back(std::move(own));
    own_dirs_.push_back(dirs.size() - 1);
    size_t parent_dir = dirs.size();
    dirs.push_back(std::move(parent));
    for (const std::string& name : dirs[parent_dir].names) {
        int64_t zone;
        // A directory of the outbound's own zone is no zone's.
        if (!is_zone_dir_name(name, o.base, &zone) || zone == o.zone)
            continue;
        ZoneDir z;
        z.outbound = index;
        z.parent = parent_dir;
        z.name = name;
        z.zone = zone;
        zone_dirs_.push_back(z);
    }
    return true;
}

bool SweepFinder::find(std::string* error) {
    for (size_t i = 0; i < config_->outbounds.size(); ++i) {
        if (!hold_outbound(i, error))
            return false;
    }
    for (const NodeSpec& spec : config_->nodes)
        sweep_spec(spec);
    // The flags of nodes none of whose lists is to be worked here.
    for (const Found& flag : flags_) {
        bool listed = false;
        for (const Found& f : found) {
            listed = listed || (f.kind == Found::Kind::List && f.dir == flag.dir &&
                                lowered(f.name.substr(0, 8)) == lowered(flag.name.substr(0, 8)));
        }
        if (!listed)
            found.push_back(flag);
    }
    return true;
}

void SweepFinder::sweep_spec(const NodeSpec& spec) {
    size_t index = spec.key.outbound;
    int64_t own_zone = config_->outbounds[index].zone;
    if (spec.key.zone == ANY || spec.key.zone == own_zone)
        sweep_dir(spec, own_dirs_[index], own_zone);
    for (ZoneDir& zone : zone_dirs_) {
        if (zone.outbound != index || (spec.key.zone != ANY && spec.key.zone != zone.zone))
            continue;
        if (!zone.tried) {
            zone.tried = true;
            const FoundDir& parent = dirs[zone.parent];
            zone.dir = hold_dir(parent.place.get(), zone.name, within(parent.path, zone.name));
        }
        if (zone.dir < dirs.size())
            sweep_dir(spec, zone.dir, zone.zone);
    }
}

// The lists in a zone's directory that spec names, then those in its point
// directories.
void SweepFinder::sweep_dir(const NodeSpec& spec, size_t dir, int64_t zone) {
    size_t outbound = spec.key.outbound;
    const std::vector<std::string>& names = dirs[dir].names;
    for (const std::string& name : names) {
        int64_t netnode;
        NodeKey key;
        if (is_list_name(name, &netnode)) {
            key = key_of(outbound, zone, netnode, 0);
            if (spec.matches(key))
                take(dir, name);
        } else if (is_flag_name(name, &netnode)) {
            key = key_of(outbound, zone, netnode, 0);
            if (spec.matches(key))
                flags_.push_back(Found{Found::Kind::Flag, dir, name, "", SweepText::Link, ""});
        }
    }
    for (const std::string& name : names) {
        int64_t netnode;
        if (is_point_dir_name(name, &netnode) && wants_points_of(spec, outbound, zone, netnode))
            sweep_points(spec, dir, zone, netnode, name);
    }
}

void SweepFinder::sweep_points(const NodeSpec& spec, size_t zone_dir, int64_t zone, int64_t netnode,
                               const std::string& name) {
    std::string path = within(dirs[zone_dir].path, name);
    size_t dir = dirs.size();
    bool known = false;
    for (const auto& point : points_) {
        if (point.first == path) {
            dir = point.second;
            known = true;
        }
    }
    if (!known) {
        dir = hold_dir(dirs[zone_dir].place.get(), name, path);
        points_.emplace_back(path, dir);
    }
    if (dir >= dirs.size())
        return;
    for (const std::string& list : dirs[dir].names) {
        int64_t point;
        NodeKey key = key_of(spec.key.outbound, zone, netnode, 0);
        if (is_list_name(list, &point)) {
            key.point = point;
            if (point != 0 && spec.matches(key))
                take(dir, list);
        } else if (is_flag_name(list, &point)) {
            key.point = point;
            if (point != 0 && spec.matches(key))
                flags_.push_back(Found{Found::Kind::Flag, dir, list, "", SweepText::Link, ""});
        }
    }
}

// A list the spec names, unless it was found already: to be worked, or
// left alone when it is not a regular file of its own name, and skipped
// when empty (a poll, for the mailer alone to answer).
void SweepFinder::take(size_t dir, const std::string& name) {
    const FoundDir& d = dirs[dir];
    std::string path = within(d.path, name);
    if (taken_.count(path) != 0)
        return;
    // The pass finds the names of the lines' files in any case: of two lists
    // that differ only in case, a run would be taken for the other's.
    std::vector<std::string> same = d.starting(lowered(name));
    size_t spellings = 0;
    for (const std::string& other : same)
        spellings += other.size() == name.size();
    if (spellings > 1) {
        std::string all;
        for (const std::string& other : d.names) {
            if (lowered(other) == lowered(name))
                all += (all.empty() ? "" : " ") + within(d.path, other);
        }
        left_alone(path, SweepText::CaseTwins, all);
        return;
    }
    PlacePtr at(place_named(d.place.get(), name.c_str()));
    FileKind kind = file_type_at(at.get(), nullptr);
    if (kind == FileKind::Missing)
        return;
    if (kind == FileKind::Link) {
        left_alone(path, SweepText::Link);
        return;
    }
    if (kind != FileKind::Regular) {
        left_alone(path, SweepText::NotRegular);
        return;
    }
    FileMark mark;
    if (file_mark_at(at.get(), &mark) == 0 && mark.size == 0)
        return;
    if (path.size() >= FIELD_SIZE) {
        left_alone(path, SweepText::PathTooLong);
        return;
    }
    taken_.insert(path);
    found.push_back(Found{Found::Kind::List, dir, name, path, SweepText::Link, ""});
}
