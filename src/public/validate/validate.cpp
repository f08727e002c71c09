/*
 * Checks whether text is an IPv4 or IPv6 address, an address block, a host, a port or a URL, and
 * keeps a table of named patterns, two of which serve IsHost. The table is built on first use and
 * is constant afterwards, so Regexp and Match read it without a lock. IsIpv4Text is the base of
 * the address checks: IsIpText, IsCidr and IsHost all build on it.
 */
#include "public/validate/validate.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <map>
#include <memory>
#include <string>

#include "public/validate/url.h"

namespace pl::validate {
namespace {

struct Patterns {
    std::map<std::string, std::unique_ptr<re2::RE2>, std::less<>> by_name;
    Patterns() {
        const std::pair<const char*, const char*> table[] = {
            {"dotAndNumber", R"(^(?:\d+|\.)+$)"},
            {"host", R"(^[\w\-]+(?:\.[\w\-]+)+(?::\d+)?$)"},
            {"email", R"(^.+@\[?[\w\-.]+\.(?:[a-zA-Z]{2,3}|\d{1,3})\]?$)"},
            {"admin_path", R"(^[\w\/\-\.]+$)"},
            {"chinese", R"([\p{Han}])"},
            {"double_byte", R"([^\x00-\xff])"},
            {"base63", R"(^[a-zA-Z0-9_]+$)"},
        };
        re2::RE2::Options opt;
        opt.set_log_errors(false);
        for (const auto& [name, pattern] : table) by_name.emplace(name, std::make_unique<re2::RE2>(pattern, opt));
    }
};

const Patterns& All() {
    static const Patterns p;
    return p;
}

}  // namespace

void Init() { (void)All(); }

const re2::RE2* Regexp(std::string_view name) {
    const auto& m = All().by_name;
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second.get();
}

bool Match(std::string_view name, std::string_view text) {
    const re2::RE2* re = Regexp(name);
    // A pattern that failed to compile is still in the table, so ok() is tested and such a pattern
    // matches nothing.
    return re && re->ok() && re2::RE2::PartialMatch(text, *re);
}

bool IsIpv4Text(std::string_view text) {
    int parts = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + (text[i] - '0');
            // Checked after each digit, so a long run of digits cannot overflow: 256 fails at its
            // third digit.
            if (value > 255) return false;
            ++i;
        }
        const size_t len = i - start;
        // Also catches a trailing dot: in "1.2.3." the fourth number has no digits.
        if (len == 0 || (len > 1 && text[start] == '0')) return false;
        ++parts;
        if (i == text.size()) break;
        if (text[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

bool IsIpText(std::string_view text) {
    if (IsIpv4Text(text)) return true;
    // inet_pton stops at a zero byte, so without this test "::1" followed by one and more text
    // would pass.
    if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return false;
    unsigned char buf[16];
    return inet_pton(AF_INET6, std::string(text).c_str(), buf) == 1;
}

bool IsCidr(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view addr = text.substr(0, slash), bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3) return false;
    int n = 0;
    for (char c : bits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (IsIpv4Text(addr)) return n <= 32;
    return IsIpText(addr) && n <= 128;
}

bool IsHost(std::string_view text) {
    if (Match("dotAndNumber", text)) return IsIpv4Text(text);
    return Match("host", text);
}

bool IsPort(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return false;
    long value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > 65535) return false;  // no need to read further
    }
    return !negative && value >= 1;
}

bool IsUrl(std::string_view text) {
    // An absolute path passes this parser but has no scheme, so the second parse rejects it.
    if (!ParseRequestUri(text).ok()) return false;
    auto u = ParseUrl(text);
    return u.ok() && !u->scheme.empty() && !u->host.empty();
}

}  // namespace pl::validate
