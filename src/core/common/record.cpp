#include "core/common/record.h"

namespace pl::detail {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string KindError(std::string_view field, std::string_view want, const Json& got) {
    std::string name = field.empty() ? std::string("value") : "'" + std::string(field) + "'";
    return name + " expected type '" + std::string(want) + "', got unconvertible type '" + JsonKindName(got) + "'";
}

}  // namespace pl::detail
