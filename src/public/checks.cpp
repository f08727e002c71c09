/*
 * Tests texts by form: the address and host tests lean on the validate functions, while the local,
 * network, range and four-group tests are RE2 patterns. IsUrl and CheckIp first strip the scheme
 * through ReplaceHttp and then test what is left. Nothing is shared between calls but the
 * patterns, each compiled once on first use.
 */
#include "public/checks.h"

#include <re2/re2.h>

#include "core/common/text.h"
#include "public/validate/validate.h"

namespace pl::pub {
namespace {

const re2::RE2& LocalIpRe() {
    static const re2::RE2 re(R"(^(192\.168|127|10|172\.(16|17|18|19|20|21|22|23|24|25|26|27|28|29|30|31))\.)");
    return re;
}
const re2::RE2& NetworkRe() {
    static const re2::RE2 re(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}/\d{1,2}$)");
    return re;
}
const re2::RE2& RangeRe() {
    static const re2::RE2 re(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}-\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)");
    return re;
}
const re2::RE2& FourGroupsRe() {
    static const re2::RE2 re(R"(^\d+(\.\d+){3}$)");
    return re;
}

void ReplaceAll(std::string& s, std::string_view from) {
    // The erase moves the rest of the text down to p, so the search goes on from p and not behind
    // it.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p)) s.erase(p, from.size());
}

}  // namespace

bool IsIpAddr(std::string_view text) { return validate::IsIpText(text); }

bool IsIpv4(std::string_view text) { return IsIpAddr(text) && text.find('.') != std::string_view::npos; }
bool IsIpv6(std::string_view text) { return IsIpAddr(text) && text.find(':') != std::string_view::npos; }

bool IsLocalIP(std::string_view text) { return re2::RE2::PartialMatch(text, LocalIpRe()); }
bool IsIpNetwork(std::string_view text) { return re2::RE2::PartialMatch(text, NetworkRe()); }
bool IsIpRange(std::string_view text) { return re2::RE2::PartialMatch(text, RangeRe()); }
bool IsStringValid(std::string_view text) { return re2::RE2::PartialMatch(text, FourGroupsRe()); }

std::string ReplaceHttp(std::string_view text) {
    std::string s = common::TrimSpace(text);
    ReplaceAll(s, "https://");
    ReplaceAll(s, "http://");
    return s;
}

bool IsUrl(std::string_view text) {
    if (text.substr(0, 7) != "http://" && text.substr(0, 8) != "https://") return false;
    if (!validate::IsUrl(text)) return false;
    const std::string rest = ReplaceHttp(text);
    return validate::IsHost(std::string_view(rest).substr(0, rest.find('/')));
}

bool CheckIp(std::string_view text) {
    const std::string s = ReplaceHttp(text);
    return IsIpv4(s) || IsIpv6(s);
}

bool IsHostName(std::string_view text) {
    if (text.substr(0, 2) == "*.") text.remove_prefix(2);
    return text.find(':') == std::string_view::npos && validate::IsHost(text);
}

bool IsNginxValue(std::string_view text) {
    // The length 9 is given because the set ends in a NUL byte, which a plain literal would lose.
    return text.find_first_of(std::string_view("\r\n;{}\"'#\0", 9)) == std::string_view::npos;
}

}  // namespace pl::pub
