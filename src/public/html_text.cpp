/*
 * Turns HTML character references into UTF-8 in a single left-to-right pass. At an ampersand the
 * scanner tries a numeric reference, then a name from a fixed table, and hands the code point to
 * the encoder; where neither fits, the ampersand is copied and the scan goes on at the next
 * character. Output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
 */
#include "public/html_text.h"

#include <cstdint>
#include <map>

namespace pl::pub {
namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
    // Zero, surrogate halves and values past Unicode become U+FFFD, so "&#0;" gives the
    // replacement character and not a NUL byte.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Two bytes carry 5 + 6 bits: 0xA9 gives 0xC2 0xA9.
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

const std::map<std::string_view, uint32_t>& Named() {
    static const std::map<std::string_view, uint32_t> names = {
        {"amp", '&'},      {"lt", '<'},        {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
        {"nbsp", 0xA0},    {"copy", 0xA9},     {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026},
        {"mdash", 0x2014}, {"ndash", 0x2013},  {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},
        {"rdquo", 0x201D}, {"middot", 0xB7},   {"times", 0xD7},   {"laquo", 0xAB},   {"raquo", 0xBB},
    };
    return names;
}

}  // namespace

std::string HtmlUnescape(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] != '&') {
            out += in[i++];
            continue;
        }
        size_t j = i + 1;
        if (j < in.size() && in[j] == '#') {
            ++j;
            const bool hex = j < in.size() && (in[j] == 'x' || in[j] == 'X');
            if (hex) ++j;
            uint32_t cp = 0;
            size_t digits = 0;
            // The limit of eight digits keeps cp from overflowing: eight hex digits reach at most
            // 0xFFFFFFFF, which still fits in 32 bits.
            while (j < in.size() && digits < 8) {
                const char c = in[j];
                int v = -1;
                if (c >= '0' && c <= '9') v = c - '0';
                else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
                if (v < 0) break;
                cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
                ++j;
                ++digits;
            }
            if (digits == 0) {
                // Without a digit, as in "&#x;", just the ampersand goes out here and the rest
                // follows as plain text.
                out += in[i++];
                continue;
            }
            if (j < in.size() && in[j] == ';') ++j;
            AppendUtf8(out, cp);
            i = j;
            continue;
        }
        size_t k = j;
        while (k < in.size() && k - j < 10 && ((in[k] >= 'a' && in[k] <= 'z') || (in[k] >= 'A' && in[k] <= 'Z'))) ++k;
        const std::string_view name = in.substr(j, k - j);
        auto it = Named().find(name);
        // The whole run of letters must match: "&lt5" gives "<5", while "&ltx" stays as written.
        // Other names, such as "nbsp", need the semicolon.
        const bool basic = name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
        if (it != Named().end() && ((k < in.size() && in[k] == ';') || basic)) {
            AppendUtf8(out, it->second);
            i = k < in.size() && in[k] == ';' ? k + 1 : k;
            continue;
        }
        out += in[i++];
    }
    return out;
}

}  // namespace pl::pub
