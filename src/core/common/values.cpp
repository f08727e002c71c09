/*
 * Rounding goes through decimal text, formatting the double and parsing it back, while the JSON
 * clean-up recurses through containers and replaces binary nodes where they stand.
 */
#include "core/common/values.h"

#include <charconv>
#include <string>

#include "core/common/json.h"

namespace pl::common {

double Round(double value, int digits) {
    if (digits < 0) return 0;
    // Beyond 1074 decimals a double has nothing more to show.
    if (digits > 1100) digits = 1100;
    // The largest double has 309 digits before the point, so 330 extra bytes also hold the sign
    // and the point.
    std::string buf(static_cast<size_t>(digits) + 330, '\0');
    auto w = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, digits);
    if (w.ec != std::errc()) return 0;
    double out = 0;
    auto r = std::from_chars(buf.data(), w.ptr, out);
    if (r.ec != std::errc() || r.ptr != w.ptr) return 0;
    return out;
}

Json& LocateRecursive(Json& value) {
    if (value.is_binary()) {
        const auto& b = value.get_binary();
        // b refers into value, so the string is built completely before the assignment replaces
        // the bytes it was copied from.
        value = std::string(b.begin(), b.end());
    } else if (value.is_structured()) {
        for (auto& e : value) LocateRecursive(e);
    }
    return value;
}

}  // namespace pl::common
