/*
 * Holds the text handling behind the request and header types: splitting a request target, reading
 * cookies, and escaping or unescaping URL parts. Header fields sit in a plain list that is
 * searched from the front without regard to case, so repeated fields keep their order and the
 * first one wins in single-value lookups. SetTarget cuts the target into host, path and query
 * first and decodes just the path, leaving the query raw. Malformed input is reported through an
 * error or an empty optional, not an exception.
 */
#include "core/http_types.h"

#include <strings.h>

#include "core/common/text.h"

namespace pl::core {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again. The result may hold
// any byte, including NUL.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both digits must exist: for "%4" the index i + 2 is 2, which is not below the size
            // 2, so it is refused before s[i + 2] is read.
            if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
                std::string_view bad = s.substr(i, 3);
                return Err("invalid URL escape \"" + std::string(bad) + "\"");
            }
            // For "%41" this is 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
    // The sizes are compared first because views carry no terminator and strncasecmp needs a
    // length that is valid for both.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// For "[::1]:8443" the bracket closes at index 4, the host is the three characters "::1" and the
// port is "8443". The port is not checked to be a number.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
    std::string_view host, port;
    if (!hostport.empty() && hostport.front() == '[') {
        const size_t close = hostport.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = hostport.substr(close + 1);
        if (rest.empty() || rest.front() != ':' || rest.find(':', 1) != std::string_view::npos) return std::nullopt;
        host = hostport.substr(1, close - 1);
        port = rest.substr(1);
    } else {
        const size_t colon = hostport.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        // A bare IPv6 address such as "::1" ends here, since without brackets the port cannot be
        // told apart from the address.
        if (hostport.find(':', colon + 1) != std::string_view::npos) return std::nullopt;  // too many colons
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
    }
    // Catches brackets left over inside either half, as in "a]:80" or "[[::1]:80".
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
        return std::nullopt;
    return std::pair{std::string(host), std::string(port)};
}

// An absent field and an empty one both give ""; use Find or Has where the difference matters.
std::string Headers::Get(std::string_view name) const {
    const std::string* v = Find(name);
    return v ? *v : std::string();
}

// The pointer leads into the entry list, so adding, setting or deleting fields can invalidate it.
const std::string* Headers::Find(std::string_view name) const {
    for (const auto& [k, v] : entries_)
        if (EqualFold(k, name)) return &v;
    return nullptr;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : entries_)
        if (EqualFold(k, name)) out.push_back(v);
    return out;
}

bool Headers::Has(std::string_view name) const { return Find(name) != nullptr; }

// The new value goes to the end of the list, not to the old position. Del runs before the name is
// copied, so name must not view into an entry of this same object.
void Headers::Set(std::string_view name, std::string value) {
    Del(name);
    entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

// Unlike field names, cookie names are compared exactly. A pair without "=" counts as a cookie
// with an empty value, which differs from the nullopt of a missing one.
std::optional<std::string> Request::Cookie(std::string_view name) const {
    for (const auto& [k, line] : headers.Entries()) {
        if (!EqualFold(k, "Cookie")) continue;
        std::string_view rest = line;
        while (!rest.empty()) {
            size_t semi = rest.find(';');
            std::string_view part = common::TrimSpaceView(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            if (part.empty()) continue;
            // The split is at the first "=", so "k=a=b" gives the value "a=b".
            size_t eq = part.find('=');
            std::string_view n = part.substr(0, eq);
            std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            if (n.empty() || n != name) continue;
            // The size test keeps a value that is a single quote character from being treated as a
            // quoted pair.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
    }
    return std::nullopt;
}

Err Request::SetTarget(std::string_view t) {
    target = std::string(t);
    path.clear();
    raw_query.clear();
    url_host.clear();
    if (t.empty()) return {};
    if (t == "*") {
        path = "*";
        return {};
    }
    std::string_view rest = t;
    if (t.front() != '/') {
        size_t colon = t.find("://");
        if (colon == std::string_view::npos) return Err("invalid request target");
        std::string_view scheme = t.substr(0, colon);
        if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return Err("invalid request target");
        rest = t.substr(colon + 3);
        size_t end = rest.find_first_of("/?");
        url_host = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // The query is cut off before decoding, so an escaped "%3F" stays part of the path instead of
    // starting a query.
    size_t q = rest.find('?');
    std::string_view raw_path = rest.substr(0, q);
    if (q != std::string_view::npos) raw_query = std::string(rest.substr(q + 1));
    auto p = PathUnescape(raw_path);
    // After a bad escape the path stays empty, while the query and host may already be set.
    if (!p.ok()) return p.err();
    path = std::move(p).value();
    if (path.empty() && !url_host.empty()) path = "/";
    return {};
}

Result<std::string> PathUnescape(std::string_view text) { return Unescape(text, false); }
Result<std::string> QueryUnescape(std::string_view text) { return Unescape(text, true); }

std::string QueryEscape(std::string_view text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned bytes keep the table index in range: 0xC3 gives 12 and 3, hence "%C3", where a
    // signed char could shift to a negative index.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace pl::core
