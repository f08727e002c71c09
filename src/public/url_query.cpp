/*
 * Percent-encodes byte by byte: a space becomes "%20", and "é" in UTF-8 becomes "%C3%A9".
 */
#include "public/url_query.h"

#include <cctype>

namespace pl::pub {

std::string QueryEscape(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Unsigned, so bytes from 0x80 up are valid for isalnum and the table index.
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '.' || c == ':' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace pl::pub
