#pragma once
// Base64 in the standard alphabet (with "=" padding) and in the URL-safe one.
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace pl::common {

// Standard alphabet, "=" padded.
std::string Base64StdEncode(std::string_view data);
// Strict standard decoding: padding is required; line feeds and carriage returns are skipped.
Result<std::string> Base64StdDecode(std::string_view text);

// URL-safe alphabet ("-" and "_"), trailing "=" removed.
std::string Base64UrlEncode(std::string_view data);
// URL-safe decoding; missing "=" padding is restored first. A text of 4n+1 characters is an error.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace pl::common
