#pragma once
// Address and URL tests on texts.
#include <string>
#include <string_view>

namespace pl::pub {

// IPv4 in dotted decimal (no leading zeros) or IPv6 in its standard text forms (no brackets,
// zone or prefix length).
bool IsIpAddr(std::string_view text);
bool IsIpv4(std::string_view text);  // IsIpAddr and contains "."
bool IsIpv6(std::string_view text);  // IsIpAddr and contains ":"
// Begins with 192.168., 127., 10. or 172.16. to 172.31. (only the beginning is examined).
bool IsLocalIP(std::string_view text);
// Form only: "1.2.3.4/24" (numbers above 255 pass).
bool IsIpNetwork(std::string_view text);
// Form only: "1.2.3.4-1.2.3.9".
bool IsIpRange(std::string_view text);
// http:// or https://, an absolute URL with a host, and a host part that passes validate::IsHost.
bool IsUrl(std::string_view text);
// Trimmed, with every "https://" and then every "http://" removed.
std::string ReplaceHttp(std::string_view text);
// Four groups of decimal digits joined by dots (whatever their values).
bool IsStringValid(std::string_view text);
// ReplaceHttp(text) is an IPv4 or IPv6 address.
bool CheckIp(std::string_view text);
// One host name as a site takes it, the one check of every place that takes one: an IPv4
// address or a name of two or more labels of letters, digits, "_" and "-" (validate::IsHost),
// "*." allowed in front; no port, scheme, blank or other character.
bool IsHostName(std::string_view text);
// A value that may stand inside a directive of nginx text: no line break, ";", "{", "}", quote
// or "#", any of which could end the directive or open a block or comment of its own.
bool IsNginxValue(std::string_view text);

}  // namespace pl::pub
