#pragma once
// Header fields as a test's stand-in server or client received them, in order; names compare
// without regard to case.
#include <strings.h>

#include <string>
#include <utility>
#include <vector>

namespace pl::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first field of that name, or null.
inline const std::string* FindHeader(const HeaderList& headers, const std::string& name) {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return &v;
    return nullptr;
}

}  // namespace pl::testing
