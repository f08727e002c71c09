/*
 * Splits a URL into scheme, authority, path and query, decoding escapes by the rules of each part.
 * ParseUrl cuts off the fragment and hands the rest to Parse; ParseRequestUri hands over the whole
 * text in the stricter request mode. Parse peels parts off the front in a fixed order, scheme,
 * query, authority, then path, and each step relies on the earlier ones having been removed. The
 * first error ends the parse.
 */
#include "public/validate/url.h"

#include <cctype>

namespace pl::validate {
namespace {

// Only kHost and kZone change what Unescape accepts; the other modes decode alike.
enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Valid only for characters IsHex accepts, as anything else would give a meaningless number.
int Unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether an ASCII character must appear escaped in a host (the only mode checked per character).
bool HostNeedsEscape(unsigned char c) {
    if (IsAlnum(c)) return false;
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
        case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        case '-': case '_': case '.': case '~':
            return false;
        default:
            return true;
    }
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // Both digits must exist: "%4" at the end of the text is refused.
            if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
                return Err("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
            // A host may escape only bytes from 0x80 up, plus "%25" for the percent sign: "%C3"
            // passes and "%41" does not. A zone is free of this limit.
            if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
                return Err("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
            out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
            i += 3;
            continue;
        }
        // Raw bytes from 0x80 up pass, so a host written in UTF-8 is kept as it is.
        if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && HostNeedsEscape(c))
            return Err("invalid character \"" + std::string(1, static_cast<char>(c)) + "\" in host name");
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

// Takes the text with its colon. ":" alone passes, and the range is not checked, so ":99999"
// passes too.
bool ValidOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

// The result keeps the brackets and the port, for example "[::1]:80".
Result<std::string> ParseHost(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        const auto close = host.rfind(']');
        if (close == std::string_view::npos) return Err("missing ']' in host");
        const auto port = host.substr(close + 1);
        if (!ValidOptionalPort(port)) return Err("invalid port \"" + std::string(port) + "\" after host");
        // "[fe80::1%25eth0]:80" is cut into "[fe80::1", "%25eth0" and "]:80", and gives
        // "[fe80::1%eth0]:80". Only the middle piece is decoded by the looser zone rules.
        const auto zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            auto a = Unescape(host.substr(0, zone), Mode::kHost);
            if (!a) return a.err();
            auto b = Unescape(host.substr(zone, close - zone), Mode::kZone);
            if (!b) return b.err();
            auto c = Unescape(host.substr(close), Mode::kHost);
            if (!c) return c.err();
            return *a + *b + *c;
        }
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        const auto port = host.substr(colon);
        if (!ValidOptionalPort(port)) return Err("invalid port \"" + std::string(port) + "\" after host");
    }
    return Unescape(host, Mode::kHost);
}

// Looks at the text before decoding. "%" passes because Unescape checks the escapes afterwards,
// and "@" because the caller splits at the last one.
bool ValidUserinfo(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsAlnum(c)) continue;
        switch (c) {
            case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
            case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
                continue;
            default:
                return false;
        }
    }
    return true;
}

// With `via_request`, text without a scheme must begin with "/" or be exactly "*"; a relative path
// such as "a/b" is an error.
Result<Url> Parse(std::string_view raw, bool via_request) {
    for (char c : raw)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Err("invalid control character in URL");
    if (raw.empty() && via_request) return Err("empty url");
    Url url;
    if (raw == "*") {
        url.path = "*";
        return url;
    }
    // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    std::string_view rest = raw;
    // Any other character before the colon ends the search with no scheme, so "/a:b" stays a path.
    for (size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            // A scheme cannot begin with a digit or sign: "1a:b" goes on without one and is
            // refused below for its colon.
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return Err("missing protocol scheme");
            url.scheme = std::string(raw.substr(0, i));
            for (auto& ch : url.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            rest = raw.substr(i + 1);
        }
        break;
    }
    // Cut before the authority and path are looked at, so a "/" or "@" in the query cannot be
    // mistaken for theirs. The query is kept undecoded.
    const auto q = rest.find('?');
    if (q != std::string_view::npos) {
        url.raw_query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.empty() || rest[0] != '/') {
        if (!url.scheme.empty()) {
            // "mailto:a@b" ends here with "a@b" undecoded and no path.
            url.opaque = std::string(rest);
            return url;
        }
        if (via_request) return Err("invalid URI for request");
        const auto segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos)
            return Err("first path segment in URL cannot contain colon");
    }
    const bool starts_2 = rest.substr(0, 2) == "//";
    if ((!url.scheme.empty() || (!via_request && rest.substr(0, 3) != "///")) && starts_2) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        url.has_authority = true;
        // The last "@" divides: "u@x@h" gives userinfo "u@x" and host "h".
        const auto at = authority.rfind('@');
        auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
        if (!host) return host.err();
        url.host = std::move(host).value();
        if (at != std::string_view::npos) {
            const auto info = authority.substr(0, at);
            if (!ValidUserinfo(info)) return Err("invalid userinfo");
            auto user = Unescape(info, Mode::kUserPassword);
            if (!user) return user.err();
            url.userinfo = std::move(user).value();
        }
    }
    auto path = Unescape(rest, Mode::kPath);
    if (!path) return path.err();
    url.path = std::move(path).value();
    return url;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
    // With no "#", `hash` is npos and the substr below takes the whole text.
    const auto hash = text.find('#');
    auto r = Parse(text.substr(0, hash), false);
    if (!r || hash == std::string_view::npos) return r;
    auto frag = Unescape(text.substr(hash + 1), Mode::kFragment);
    if (!frag) return frag.err();
    r->fragment = std::move(frag).value();
    return r;
}

// "#" is not special here: "/a#b" gives the path "/a#b".
Result<Url> ParseRequestUri(std::string_view text) { return Parse(text, true); }

}  // namespace pl::validate
