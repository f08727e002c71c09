#include "core/common/text.h"

#include <charconv>

namespace pl::common {
namespace {

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of a white-space code point starting at s[i] (0 when there is none).
size_t SpaceAt(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return IsAsciiSpace(b) ? 1 : 0;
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
        if (!s.empty() && s.front() == '-') return false;
    }
    if (s.empty()) return false;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string AsciiUpper(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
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

// Code points of numeric references that browsers read as Windows-1252 (0x80-0x9F).
constexpr uint16_t kCp1252[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                  0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// Names of U+00A0 to U+00FF, in order.
constexpr const char* kLatin1Names[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

// Code point of a reference name, 0 when unknown.
uint32_t NamedReference(std::string_view name) {
    if (name == "amp") return '&';
    if (name == "lt") return '<';
    if (name == "gt") return '>';
    if (name == "quot") return '"';
    if (name == "apos") return '\'';
    for (uint32_t i = 0; i < 96; ++i)
        if (name == kLatin1Names[i]) return 0xA0 + i;
    return 0;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads the reference at s[i] == '&'; gives its length (0 when there is none) and its text.
size_t ReadReference(std::string_view s, size_t i, std::string& out) {
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
        ++j;
        const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
        if (hex) ++j;
        const size_t digits = j;
        uint32_t cp = 0;
        bool over = false;
        while (j < s.size() && (hex ? IsHexDigit(s[j]) : (s[j] >= '0' && s[j] <= '9'))) {
            const char c = s[j];
            const uint32_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            if (!over) cp = cp * (hex ? 16 : 10) + d;
            if (cp > 0x10FFFF) over = true;
            ++j;
        }
        if (j == digits) return 0;
        if (j < s.size() && s[j] == ';') ++j;
        if (over || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        else if (cp >= 0x80 && cp <= 0x9F) cp = kCp1252[cp - 0x80];
        AppendUtf8(out, cp);
        return j - i;
    }
    while (j < s.size() && j - i <= 8 && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z') ||
                                          (s[j] >= '0' && s[j] <= '9')))
        ++j;
    const std::string_view name = s.substr(i + 1, j - i - 1);
    if (j < s.size() && s[j] == ';') {
        if (const uint32_t cp = NamedReference(name)) {
            AppendUtf8(out, cp);
            return j + 1 - i;
        }
    }
    // Without the semicolon browsers still read the four oldest names.
    for (std::string_view legacy : {"amp", "lt", "gt", "quot"}) {
        if (name.substr(0, legacy.size()) == legacy) {
            AppendUtf8(out, NamedReference(legacy));
            return legacy.size() + 1;
        }
    }
    return 0;
}

}  // namespace

std::string HtmlUnescape(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            if (const size_t n = ReadReference(text, i, out)) {
                i += n;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace pl::common
