/*
 * Turns bytes into Base64 text and back, in two alphabets that differ in their last two
 * characters. One encoder and one decoder do the work for both: the encoder is given the alphabet
 * itself, the decoder a reverse table made from it on first use. The decoder knows padded text
 * alone, so unpadded URL-safe text gets its "=" back before it goes the same way. Errors carry the
 * byte position at which the text stopped making sense.
 */
#include "core/common/base64.h"

#include <array>
#include <cstdint>

namespace pl::common {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
    std::string out;
    // Room for a whole group of four per started three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended, which
    // would set the bits of its neighbours in the group.
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const size_t rest = data.size() - i;
    if (rest == 0) return out;
    uint32_t v = byte(i) << 16;
    // One byte left fills two characters, two bytes fill three, with zero bits at the low end. "M"
    // (0x4D) gives the values 19 and 16, so "TQ" and then "==".
    if (rest == 2) v |= byte(i + 1) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
    return out;
}

using Table = std::array<int8_t, 256>;

Table MakeTable(const char* alphabet) {
    Table t{};
    // 0 is the value of "A", so characters outside the alphabet need a mark of their own.
    t.fill(-1);
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
    return t;
}

Err Illegal(size_t pos) { return Err("illegal base64 data at input byte " + std::to_string(pos)); }

// Padded decoding; \r and \n anywhere are ignored.
Result<std::string> Decode(std::string_view text, const Table& table) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t quantum = 0;
    int have = 0;  // characters in the current quantum
    size_t i = 0;
    const size_t n = text.size();
    auto skip_newlines = [&] {
        while (i < n && (text[i] == '\r' || text[i] == '\n')) ++i;
    };
    for (;;) {
        skip_newlines();
        if (i >= n) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // Padding may only close a quantum of two or three characters.
            if (have < 2) return Illegal(i);
            ++i;
            if (have == 2) {
                skip_newlines();
                // At the end of the text the position given is its length, otherwise that of the
                // character found in place of the second "=".
                if (i >= n || text[i] != '=') return Illegal(i >= n ? n : i);
                ++i;
            }
            skip_newlines();
            if (i < n) return Illegal(i);
            // Two characters hold 12 bits, of which the top 8 are the byte; three hold 18, the top
            // 16 being two bytes. The 4 or 2 bits below them are dropped.
            if (have == 2) {
                out += static_cast<char>((quantum >> 4) & 0xFF);
            } else {
                out += static_cast<char>((quantum >> 10) & 0xFF);
                out += static_cast<char>((quantum >> 2) & 0xFF);
            }
            return out;
        }
        const int v = table[c];
        if (v < 0) return Illegal(i);
        quantum = (quantum << 6) | static_cast<uint32_t>(v);
        ++i;
        if (++have == 4) {
            out += static_cast<char>((quantum >> 16) & 0xFF);
            out += static_cast<char>((quantum >> 8) & 0xFF);
            out += static_cast<char>(quantum & 0xFF);
            quantum = 0;
            have = 0;
        }
    }
    // The text ended inside a group without padding.
    if (have != 0) return Illegal(n);
    return out;
}

const Table& StdTable() {
    static const Table t = MakeTable(kStd);
    return t;
}
const Table& UrlTable() {
    static const Table t = MakeTable(kUrl);
    return t;
}

}  // namespace

std::string Base64StdEncode(std::string_view data) { return Encode(data, kStd, true); }
Result<std::string> Base64StdDecode(std::string_view text) { return Decode(text, StdTable()); }

std::string Base64UrlEncode(std::string_view data) { return Encode(data, kUrl, false); }

Result<std::string> Base64UrlDecode(std::string_view text) {
    std::string padded(text);
    // A length of 4n+1 gets three "=", and Decode refuses the first of them because one character
    // cannot hold a byte.
    if (const size_t r = padded.size() % 4; r != 0) padded.append(4 - r, '=');
    return Decode(padded, UrlTable());
}

}  // namespace pl::common
