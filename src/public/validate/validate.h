#pragma once
// Named, precompiled patterns (RE2 dialect) and the host, port and URL checks.
#include <string_view>

namespace re2 {
class RE2;
}

namespace pl::validate {

// Start-up: compiles the named patterns, so a broken one shows at once (first use does it too).
void Init();

// The pattern of that name: "dotAndNumber", "host", "email", "admin_path", "chinese",
// "double_byte", "base63"; nullptr for an unknown name.
const re2::RE2* Regexp(std::string_view name);

// Whether the named pattern matches the text (anywhere, unless the pattern is anchored);
// false for an unknown name.
bool Match(std::string_view name, std::string_view text);

// Dotted-decimal IPv4: four numbers 0-255 without leading zeros.
bool IsIpv4Text(std::string_view text);

// IsIpv4Text, or IPv6 in its standard text forms (no brackets, zone or prefix length).
bool IsIpText(std::string_view text);

// An address block "address/bits": bits in decimal, at most 32 for IPv4 and 128 for IPv6
// (host bits may be set).
bool IsCidr(std::string_view text);

// An IPv4 address (when the text is only digits and dots) or a name of at least two
// dot-separated labels of letters, digits, "_" and "-", with an optional ":port".
bool IsHost(std::string_view text);

// A decimal integer from 1 to 65535 (optional sign and leading zeros allowed).
bool IsPort(std::string_view text);

// An absolute URL with a scheme and a host, in the request-target form as well.
bool IsUrl(std::string_view text);

}  // namespace pl::validate
