/*
 * Supplies the name comparison and the error texts that the record templates call when they fill a
 * struct from JSON.
 */
#include "core/common/record.h"

#include "core/common/text.h"

namespace pl::detail {

bool EqualFoldAscii(std::string_view a, std::string_view b) { return common::EqualFoldAscii(a, b); }

std::string KindError(std::string_view field, std::string_view want, const Json& got) {
    std::string name = field.empty() ? std::string("value") : "'" + std::string(field) + "'";
    return name + " expected type '" + std::string(want) + "', got unconvertible type '" + JsonKindName(got) + "'";
}

// An empty field name, as at the top level, gives "value expected type 'int', got a number out of
// its range"; a named one appears in quotes.
std::string RangeError(std::string_view field, std::string_view want) {
    std::string name = field.empty() ? std::string("value") : "'" + std::string(field) + "'";
    return name + " expected type '" + std::string(want) + "', got a number out of its range";
}

}  // namespace pl::detail
