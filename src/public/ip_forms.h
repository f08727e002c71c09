#pragma once
// The address forms of the allow and deny lists and the IP groups: single IPv4 and IPv6
// addresses, IPv4 ranges and networks, IPv6 networks, and the arithmetic between them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/error.h"

namespace pl::pub {

inline constexpr const char* kIpMalformed = "IP格式不正确";  // no address of the expected kind
inline constexpr const char* kIpInvalid = "IP格式不合法";    // an address with a value out of range

// A decimal integer (optional sign) that is the whole text. The error reads
// `parsing "<text>": invalid syntax` or `... value out of range`.
Result<int64_t> ParseDecimal(std::string_view text);

// The number of a dotted IPv4 text (no leading zeros, parts 0-255); nothing for anything else,
// an IPv4-mapped IPv6 text included.
std::optional<uint32_t> Ipv4Number(std::string_view text);

// The text holds "/" and what stands before the first "/" is an IPv6 address.
bool IsIpv6BeforeSlash(std::string_view text);

// An IPv6 address, or one with "/" and a prefix length from 5 to 128. Errors: the prefix's
// parse error, kIpInvalid (length out of range, or a second "/"), kIpMalformed.
Err CheckIpv6Entry(std::string_view text);

// The last address of the IPv4 network start/prefix (prefix 0-32): the low 32 - prefix bits set.
uint32_t NetworkEnd(uint32_t start, int prefix);

// An IPv4 network a.b.c.d/p by form (one to three digits a part, one or two for p): its
// address number and prefix. Nothing when the form does not match; kIpInvalid for a part above
// 255 or a prefix above 32.
Result<std::optional<std::pair<uint32_t, int>>> ParseIpv4Network(std::string_view text);

// A member of an IP group: a single IPv4 or IPv6 address, an IPv6 network (prefix 5-128) or an
// IPv4 network. Errors as CheckIpv6Entry and ParseIpv4Network, else kIpMalformed.
struct GroupMemberForm {
    bool v6 = false;
    bool network = false;
};
Result<GroupMemberForm> ParseGroupMember(std::string_view text);

// One line of an IP list import, trimmed and not empty.
struct IpLine {
    enum Kind { kV4, kV6 } kind = kV4;
    uint32_t start = 0, end = 0;  // kV4
    std::string text;             // kV6: the address, or the address, "/" and the prefix
};
// Forms: a.b.c.d; a.b.c.d-e.f.g.h (order kept); a.b.c.d/p (p 0-32); an IPv6 address; an IPv6
// address with "/" and a prefix 5-128 (anything after a second "/" is dropped).
Result<IpLine> ParseIpImportLine(std::string_view line);

}  // namespace pl::pub
