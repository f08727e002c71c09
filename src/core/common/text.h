#pragma once
// Small text helpers shared by the conversions, validators and AES.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pl::common {

// Removes leading and trailing white space (ASCII and the Unicode space characters such as
// U+00A0, U+2000-U+200A, U+3000).
std::string_view TrimSpaceView(std::string_view text);
std::string TrimSpace(std::string_view text);

// A decimal 64-bit integer with an optional sign, the whole text; false when it is not one.
bool ParseInt64(std::string_view text, int64_t& out);

// The pieces between every separator ("a||b" -> "a", "", "b"; "" -> one empty piece).
std::vector<std::string> Split(std::string_view text, char sep);

// Appends one Unicode code point in UTF-8.
void AppendUtf8(std::string& out, uint32_t code_point);

}  // namespace pl::common
