// The naming rule on arbitrary source paths: the target name is always an
// 8.3 name cut from the path's own name part, and never climbs.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "flow/naming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.c_str();  // a list line ends at its first NUL
    const char* source;
    XferMode mode = transfer_mode(line.c_str(), &source);
    if (mode != XferMode::XFER_COPY && source != line.c_str() + 1)
        abort();
    // At most the one directive character comes before the path.
    if (source != line.c_str() && source != line.c_str() + 1)
        abort();

    const char* part = name_part(source);
    if (part < source || part > source + strlen(source))
        abort();
    char name[13];
    make_target_name(source, name, sizeof name);
    size_t len = strlen(name);
    const char* dot = strchr(name, '.');
    size_t stem = dot != nullptr ? static_cast<size_t>(dot - name) : len;
    if (len > 12 || stem > 8 || (dot != nullptr && len - stem > 4))
        abort();
    // Both pieces come from the start of the name part and of its first dot.
    if (strncmp(name, part, stem) != 0)
        abort();
    if (dot != nullptr && strncmp(dot, strchr(part, '.'), len - stem) != 0)
        abort();
    return 0;
}
