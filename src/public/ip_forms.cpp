/*
 * Recognises the text forms of IP addresses, ranges and networks and turns IPv4 ones into 32-bit
 * numbers in host order, so that they can be compared as start and end. The parsers try the forms
 * one after another. A text that fits no form is kIpMalformed, while one that fits but has a
 * number out of range is kIpInvalid. IPv6 entries are checked but stay text.
 */
#include "public/ip_forms.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "core/common/text.h"
#include "public/checks.h"
#include "public/validate/validate.h"

namespace pl::pub {
namespace {

constexpr int kMinV6Prefix = 5;
constexpr int kMaxV6Prefix = 128;

const re2::RE2& NetworkRe() {
    static const re2::RE2 re(R"((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})/(\d{1,2}))");
    return re;
}
const re2::RE2& RangeRe() {
    static const re2::RE2 re(R"((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})-(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))");
    return re;
}

// Four dotted parts of one to three digits each, every one at most 255 (leading zeros allowed,
// as the range and network forms let them through).
std::optional<uint32_t> LooseIpv4Number(std::string_view text) {
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t j = i;
        unsigned part = 0;
        // Reads at most three digits, so `part` can't overflow. A fourth digit is left over and
        // fails the dot test or the final length test.
        while (j < text.size() && j - i < 3 && std::isdigit(static_cast<unsigned char>(text[j])))
            part = part * 10 + static_cast<unsigned>(text[j++] - '0');
        if (j == i || part > 255) return std::nullopt;
        value = value << 8 | part;
        ++parts;
        if (parts < 4) {
            if (j >= text.size() || text[j] != '.') return std::nullopt;
            ++j;
        }
        i = j;
    }
    if (i != text.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<int64_t> ParseDecimal(std::string_view text) {
    int64_t n = 0;
    if (common::ParseInt64(text, n)) return n;
    // ParseInt64 says only that it failed, so the text is looked at again to choose the message:
    // "99999999999999999999" is out of range, "12a" or a lone "-" is invalid syntax.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    const bool only_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
    return Err("parsing \"" + std::string(text) + "\": " + (only_digits ? "value out of range" : "invalid syntax"));
}

std::optional<uint32_t> Ipv4Number(std::string_view text) {
    // The strict check refuses leading zeros, which the loose conversion below would accept.
    if (!validate::IsIpv4Text(text)) return std::nullopt;
    return LooseIpv4Number(text);
}

bool IsIpv6BeforeSlash(std::string_view text) {
    const size_t slash = text.find('/');
    return slash != std::string_view::npos && IsIpv6(text.substr(0, slash));
}

Err CheckIpv6Entry(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return IsIpv6(text) ? Err() : Err(kIpMalformed);
    if (!IsIpv6(text.substr(0, slash))) return Err(kIpMalformed);
    const std::string_view rest = text.substr(slash + 1);
    const size_t second = rest.find('/');
    // Without a second slash `second` is npos and substr takes the whole rest. The first prefix is
    // judged before the second slash, so "::1/x/64" gives the parse error and "::1/64/64" gives
    // kIpInvalid.
    auto bits = ParseDecimal(rest.substr(0, second));
    if (!bits.ok()) return bits.err();
    if (*bits < kMinV6Prefix || *bits > kMaxV6Prefix) return Err(kIpInvalid);
    // A second prefix has no meaning to the engine.
    if (second != std::string_view::npos) return Err(kIpInvalid);
    return {};
}

uint32_t NetworkEnd(uint32_t start, int prefix) {
    if (prefix <= 0) return 0xFFFFFFFFu;
    if (prefix >= 32) return start;
    return start | (0xFFFFFFFFu >> prefix);
}

Result<std::optional<std::pair<uint32_t, int>>> ParseIpv4Network(std::string_view text) {
    using Network = std::optional<std::pair<uint32_t, int>>;
    re2::StringPiece address_piece, prefix_piece;
    // An empty value inside a successful result means "not this form", which lets callers go on to
    // other forms or choose their own error.
    if (!re2::RE2::FullMatch(text, NetworkRe(), &address_piece, &prefix_piece)) return Network();
    const std::string_view address_text(address_piece.data(), address_piece.size());
    const std::string_view prefix_text(prefix_piece.data(), prefix_piece.size());
    auto address = LooseIpv4Number(address_text);
    int prefix = 0;
    for (char ch : prefix_text) prefix = prefix * 10 + (ch - '0');
    if (!address || prefix > 32) return Err(kIpInvalid);
    return Network(std::make_pair(*address, prefix));
}

Result<GroupMemberForm> ParseGroupMember(std::string_view text) {
    // Tested first so that a bad prefix on an IPv6 address gets its specific error instead of
    // falling through to kIpMalformed.
    if (IsIpv6BeforeSlash(text)) {
        if (auto e = CheckIpv6Entry(text)) return e;
        return GroupMemberForm{true, true};
    }
    // The colon decides the family, so an IPv4-mapped IPv6 text counts as IPv6.
    if (IsIpAddr(text)) return GroupMemberForm{text.find(':') != std::string_view::npos, false};
    auto net = ParseIpv4Network(text);
    if (!net.ok()) return net.err();
    if (*net) return GroupMemberForm{false, true};
    return Err(kIpMalformed);
}

Result<IpLine> ParseIpImportLine(std::string_view line) {
    IpLine out;
    if (auto v4 = Ipv4Number(line)) {
        // A single address is a range of one. `kind` keeps its default, kV4.
        out.start = out.end = *v4;
        return out;
    }
    if (IsIpv6(line)) {
        out.kind = IpLine::kV6;
        out.text = std::string(line);
        return out;
    }
    if (IsIpv6BeforeSlash(line)) {
        // Only the address and the first prefix are kept.
        const size_t slash = line.find('/');
        const std::string_view rest = line.substr(slash + 1);
        const std::string_view prefix = rest.substr(0, rest.find('/'));
        auto bits = ParseDecimal(prefix);
        if (!bits.ok()) return bits.err();
        if (*bits < kMinV6Prefix || *bits > kMaxV6Prefix) return Err(kIpInvalid);
        out.kind = IpLine::kV6;
        // CheckIpv6Entry isn't used here because it refuses a second slash. This form cuts it off:
        // "2001:db8::/32/x" is stored as "2001:db8::/32".
        out.text = std::string(line.substr(0, slash + 1)) + std::string(prefix);
        return out;
    }
    re2::StringPiece from, to;
    if (re2::RE2::FullMatch(line, RangeRe(), &from, &to)) {
        auto s = LooseIpv4Number(std::string_view(from.data(), from.size()));
        auto e = LooseIpv4Number(std::string_view(to.data(), to.size()));
        if (!s || !e) return Err(kIpInvalid);
        // The ends aren't swapped, so `start` can be greater than `end`, and users of IpLine must
        // allow for that.
        out.start = *s;
        out.end = *e;
        return out;
    }
    auto net = ParseIpv4Network(line);
    if (!net.ok()) return net.err();
    if (*net) {
        out.start = (*net)->first;
        out.end = NetworkEnd(out.start, (*net)->second);
        return out;
    }
    return Err(kIpMalformed);
}

}  // namespace pl::pub
