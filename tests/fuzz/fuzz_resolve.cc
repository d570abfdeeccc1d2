// DOS path resolution on arbitrary paths against a small real tree: whatever
// the path, the resolver answers within its drive, the root or the current
// directory, every open of the result is closed again, and a path within the
// tree resolves as a fresh scan of every directory on its way says. The
// cache's bounds change from one path to the next, down to ones that keep
// no directory whole, so that every form a listing can be kept in serves.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "platform/platform.h"
#include "platform/resolve.h"

namespace {

void make_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f != nullptr)
        fclose(f);
}

std::string make_tree() {
    // Under TMPDIR, so that the caller can remove what a run leaves: the
    // fuzzer ends by exit(), never returning here to clean up.
    const char* tmp = getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarv-fuzz-XXXXXX";
    std::string root = mkdtemp(&templ[0]);
    mkdir((root + "/Out").c_str(), 0755);
    mkdir((root + "/out").c_str(), 0755);
    mkdir((root + "/Out/Sub.Dir").c_str(), 0755);
    for (const char* name : {"/Out/Mail.Pkt", "/Out/MAIL.PKT", "/out/x", "/readme"})
        make_file(root + name);
    // Spellings of a few names among many others, more than the smaller
    // bounds keep whole.
    mkdir((root + "/Big").c_str(), 0755);
    mkdir((root + "/Big/sub").c_str(), 0755);
    mkdir((root + "/Big/SUB").c_str(), 0755);
    for (const char* name : {"four.pkt", "fOur.pkt", "foUr.pkt", "Five.pkt", "three.pkt", "ONE.PKT",
                             "one.pkt", "oNe.pkt", "sub/Deep.Pkt", "SUB/deep.pkt"})
        make_file(root + "/Big/" + name);
    char name[32];
    for (int i = 0; i < 200; ++i) {
        snprintf(name, sizeof name, "/Big/f%03d.dat", i);
        make_file(root + name);
    }
    setenv("TARV_DRIVE_E", root.c_str(), 1);
    setenv("TARV_DRIVE_Z", (root + "/Out/").c_str(), 1);
    return root;
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

char folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_but_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (folded(a[i]) != folded(b[i]))
            return false;
    }
    return true;
}

// The entry of dir that name means by a scan of it: spelt so, else the
// bytewise smallest of those that differ only in case; false when there is
// none or dir is no directory (every directory of the tree can be read).
bool scan_for(const std::string& dir, const std::string& name, std::string* entry) {
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr)
        return false;
    bool found = false;
    while (struct dirent* e = readdir(listing)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || !same_but_case(n, name))
            continue;
        if (n == name || !found || (*entry != name && n < *entry))
            *entry = n;
        found = true;
    }
    closedir(listing);
    return found;
}

// What the path after the drive resolves to by scans alone; false when the
// path leaves the tree, where other processes may change what it names.
bool scanned(const std::string& root, const char* rest, std::string* host, bool* exists) {
    std::string path = root;
    bool found_all = true;
    int depth = 0;
    const char* p = rest;
    while (*p != '\0') {
        if (is_separator(*p)) {
            ++p;
            continue;
        }
        const char* end = p;
        while (*end != '\0' && !is_separator(*end))
            ++end;
        std::string name(p, end);
        p = end;
        bool dots = name == "." || name == "..";
        depth += name == ".." ? -1 : dots ? 0 : 1;
        if (depth < 0)
            return false;
        std::string entry = name;
        if (found_all && !dots && !scan_for(path, name, &entry)) {
            entry = name;
            found_all = false;
        }
        if (path.empty() || path.back() != '/')
            path += '/';
        path += entry;
    }
    if (p != rest && is_separator(p[-1]) && path.back() != '/')
        path += '/';
    *host = path;
    *exists = found_all;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string root = make_tree();
    struct Bound {
        size_t dirs, bytes;
    } bounds[] = {{1024, 16 << 20}, {8, 8192}, {4, 2048}, {2, 512}};
    const Bound& bound = bounds[size % 4];
    resolve_limit_cache(bound.dirs, bound.bytes);
    std::string dos(reinterpret_cast<const char*>(data), size);
    dos = dos.c_str();
    std::string host;
    bool exists = false;
    if (resolve_path(dos.c_str(), &host, &exists) != 0)
        return 0;
    bool on_drive = dos.size() >= 2 && dos[1] == ':' &&
                    ((dos[0] >= 'A' && dos[0] <= 'Z') || (dos[0] >= 'a' && dos[0] <= 'z'));
    if (on_drive && host.compare(0, root.size(), root) != 0)
        abort();
    if (!on_drive && host[0] != '/' && host.compare(0, 1, ".") != 0)
        abort();
    char drive = static_cast<char>(on_drive ? folded(dos[0]) : 0);
    if (drive == 'e' || drive == 'z') {
        std::string want;
        bool want_exists;
        if (scanned(drive == 'e' ? root : root + "/Out", dos.c_str() + 2, &want, &want_exists) &&
            (want != host || want_exists != exists))
            abort();
    }
    // Only inside the scratch tree: elsewhere an open could reach a device.
    if (on_drive) {
        Stream* s = stream_open(dos.c_str(), OpenMode::binary(Access::Read));
        if (s != nullptr)
            stream_close(s);
    }
    return 0;
}
