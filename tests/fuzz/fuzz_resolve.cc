// DOS path resolution on arbitrary paths against a small real tree: whatever
// the path, the resolver answers within its drive, the root or the current
// directory, and every open of the result is closed again.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "platform/platform.h"
#include "platform/resolve.h"

namespace {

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
    for (const char* name : {"/Out/Mail.Pkt", "/Out/MAIL.PKT", "/out/x", "/readme"}) {
        FILE* f = fopen((root + name).c_str(), "wb");
        fclose(f);
    }
    setenv("TARV_DRIVE_E", root.c_str(), 1);
    setenv("TARV_DRIVE_Z", (root + "/Out/").c_str(), 1);
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string root = make_tree();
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
    // Only inside the scratch tree: elsewhere an open could reach a device.
    if (on_drive) {
        Stream* s = stream_open(dos.c_str(), "rb");
        if (s != nullptr)
            stream_close(s);
    }
    return 0;
}
