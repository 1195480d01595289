// Decoding of smbd 4.17's requests for the adapter (see request417.h).
#include "request417.h"

#include <cstring>
#include <strings.h>

namespace tarq417 {

bool IsDefaultStream(const char *stream) { return stream != nullptr && strcasecmp(stream, "::$DATA") == 0; }

bool IsNamedStream(const char *stream) { return stream != nullptr && stream[0] != '\0' && !IsDefaultStream(stream); }

bool HasBadType(const char *stream)
{
    if (!IsNamedStream(stream))
        return false;
    // The server hands any type over as the client sent it; the stored name
    // ends at the second ':'.
    const char *type = std::strchr(stream + 1, ':');
    return type != nullptr && strcasecmp(type, ":$DATA") != 0;
}

std::string RelPath(const char *dirName, const char *name, const char *cwd)
{
    if (name == nullptr)
        return std::string();
    std::string dir;
    if (dirName != nullptr && name[0] != '/')
        dir = dirName;
    if (!dir.empty() && dir[0] == '/' && cwd != nullptr) {
        // The share's own handle carries the absolute share path.
        const size_t len = std::strlen(cwd);
        if (dir == cwd)
            dir.clear();
        else if (len > 0 && dir.compare(0, len, cwd) == 0 && dir.size() > len && dir[len] == '/')
            dir.erase(0, len + 1);
    }
    if (dir.empty() || dir == ".")
        return name;
    if (std::strcmp(name, ".") == 0)
        return dir;
    return dir + "/" + name;
}

bool SameSpelling(const char *requested, const char *stored)
{
    return requested != nullptr && stored != nullptr && std::strcmp(requested, stored) == 0;
}

} // namespace tarq417
