/*
 * Replaces HTML character references with UTF-8 and copies the text between them in whole runs.
 * The scan pairs an ampersand with the next semicolon and passes what lies between to the decoder,
 * which gives a code point, or 0 to leave the text as it is. Names are looked up in libxml2's HTML
 * entity table.
 */
#include "public/html_unescape.h"

#include <libxml/HTMLparser.h>

#include <cstdint>

#include "core/common/text.h"

namespace pl::pub {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The character of the reference body between "&" and ";" (0 for none).
uint32_t Decode(std::string_view body) {
    if (body.size() >= 2 && body[0] == '#') {
        const bool hex = body[1] == 'x' || body[1] == 'X';
        std::string_view digits = body.substr(hex ? 2 : 1);
        // Eight hex digits still fit in 32 bits, so the sum below cannot wrap.
        if (digits.empty() || digits.size() > 8) return 0;
        uint32_t cp = 0;
        for (char c : digits) {
            if (hex ? !IsHex(c) : !(c >= '0' && c <= '9')) return 0;
            // Setting bit 0x20 lower-cases a letter: 'F' becomes 'f', which gives 15.
            const uint32_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            cp = cp * (hex ? 16 : 10) + d;
        }
        // No NUL, no surrogate halves, nothing past Unicode.
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
        return cp;
    }
    if (body.empty() || body.size() > 32) return 0;
    for (char c : body)
        if (!IsAlnum(c)) return 0;
    // The lookup needs a NUL-terminated string, which a view does not promise.
    const std::string name(body);
    const htmlEntityDesc* d = htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()));
    return d ? d->value : 0;
}

}  // namespace

std::string HtmlUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) break;
        out.append(text.substr(i, amp - i));
        const size_t semi = text.find(';', amp + 1);
        const uint32_t cp = semi == std::string_view::npos || semi - amp > 34 ? 0 : Decode(text.substr(amp + 1, semi - amp - 1));
        if (cp) {
            common::AppendUtf8(out, cp);
            i = semi + 1;
        } else {
            // Passing over the ampersand alone lets a later reference still count: in "&x &lt;"
            // the body "x &lt" fails, then "&lt;" is decoded.
            out += '&';
            i = amp + 1;
        }
    }
    out.append(text.substr(i));
    return out;
}

}  // namespace pl::pub
