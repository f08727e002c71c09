/*
 * Trimming moves two byte offsets inward over whole UTF-8 white-space sequences and returns a view
 * into the caller's text, so that text must outlive the view; TrimSpace copies it into a string.
 * The integer parser, the splitter and the UTF-8 encoder stand on their own. Nothing here keeps
 * state or depends on the locale.
 */
#include "core/common/text.h"

#include <charconv>

namespace pl::common {
namespace {

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of a white-space code point starting at s[i] (0 when there is none).
size_t SpaceAt(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return IsAsciiSpace(b) ? 1 : 0;
    // Gives 0 past the end, so a sequence cut short matches nothing and no byte outside the view
    // is read.
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;     // U+1680
    if (b == 0xE2 && at(1) == 0x80) {
        const auto c = at(2);
        if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
    }
    if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of a white-space code point ending at s[end-1] (0 when there is none).
size_t SpaceBefore(std::string_view s, size_t end) {
    // A length counts only if the space found there ends exactly at end. For the bytes E3 80 80,
    // lengths 1 and 2 start on 80, which begins no space, and length 3 matches.
    for (size_t len = 1; len <= 3 && len <= end; ++len)
        if (SpaceAt(s, end - len) == len) return len;
    return 0;
}

}  // namespace

std::string_view TrimSpaceView(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e) {
        size_t n = SpaceAt(text, b);
        if (n == 0) break;
        b += n;
    }
    while (e > b) {
        // The view is cut at e so that bytes already trimmed cannot take part in a match.
        size_t n = SpaceBefore(text.substr(0, e), e);
        if (n == 0) break;
        e -= n;
    }
    return text.substr(b, e - b);
}

std::string TrimSpace(std::string_view text) { return std::string(TrimSpaceView(text)); }

bool ParseInt64(std::string_view s, int64_t& out) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // from_chars accepts a minus but no plus, so the plus is removed by hand; without this
        // check "+-5" would be read as -5.
        if (!s.empty() && s.front() == '-') return false;
    }
    if (s.empty()) return false;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Both tests are needed: "12x" parses without an error but stops at the x. In that case out
    // already holds 12, so it means something only when true is returned.
    return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string> Split(std::string_view text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t p = text.find(sep, start);
        // A separator at the very end leaves start equal to the size, which substr allows, so "a,"
        // gives "a" and an empty piece.
        out.emplace_back(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) return out;
        start = p + 1;
    }
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC takes this branch: its top 4, middle 6 and low 6 bits become E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace pl::common
