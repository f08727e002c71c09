/*
 * Turns loosely typed JSON values into strings, integers, floats and booleans without reporting
 * errors, and adds small helpers for digests, time, addresses and Base64 text. The InterfaceTo
 * functions branch on the value's JSON type; for numbers, strings go through the strict parsers
 * ParseInt and ParseFloat, whose answer to malformed text is 0. A caller therefore cannot tell a
 * bad value from a real zero.
 */
#include "public/convert.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/random.h"
#include "core/common/text.h"
#include "core/common/values.h"

namespace pl::pub {
namespace {

std::string FloatText(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    // to_chars writes the shortest digits that read back as the same double, here without an
    // exponent: 1e21 gives 1 and 21 zeros. That stays below 350 characters, so 400 are enough.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    if (r.ec != std::errc()) return {};
    return std::string(buf, r.ptr);
}

// Optional sign and decimal digits; out of range gives the nearest limit; anything else 0.
int64_t ParseInt(std::string_view s) {
    if (s.empty()) return 0;
    bool neg = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return 0;
    uint64_t v = 0;
    bool over = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return 0;
        // After an overflow the scan goes on, because a later wrong character still turns the
        // result into 0: twenty nines give the upper limit, twenty nines and an x give 0.
        if (!over) {
            const uint64_t d = static_cast<uint64_t>(c - '0');
            if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) over = true;
            else v = v * 10 + d;
        }
    }
    constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (neg) {
        if (over || v > kMaxPos + 1) return std::numeric_limits<int64_t>::min();
        // The magnitude 9223372036854775808 fits on the negative side alone and has no positive
        // int64_t, so it cannot be cast and then negated.
        return v == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    }
    if (over || v > kMaxPos) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
}

using detail::EqualFoldAscii;

// Decimal and exponent forms with an optional sign, infinities and NaN; anything else 0.
double ParseFloat(std::string_view s) {
    if (s.empty()) return 0;
    bool neg = false;
    std::string_view body = s;
    if (body[0] == '+' || body[0] == '-') {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    if (EqualFoldAscii(body, "inf") || EqualFoldAscii(body, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // Compared with the sign still on, so a signed nan falls through to 0.
    if (EqualFoldAscii(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // Shape check: digits [. digits] | . digits, then an optional exponent.
    size_t i = 0, mant = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mant;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mant;
    }
    if (mant == 0) return 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp;
        if (exp == 0) return 0;
    }
    // from_chars would stop at the first wrong character; here the whole text has to match, so
    // 12px gives 0 and not 12.
    if (i != body.size()) return 0;
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow gives an infinity, underflow zero (as strtod rounds them).
        v = std::strtod(std::string(body).c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        return 0;
    }
    return neg ? -v : v;
}

int64_t FloatToInt(double f) {
    if (std::isnan(f)) return 0;
    // The largest int64_t has no exact double, but 2 to the power 63 does, so the upper test is
    // >=. The lower limit is exact and allowed. In between the cast cuts the fraction: -2.9
    // becomes -2.
    if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (f < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(f);
}

std::string DigestHex(const EVP_MD* kind, std::string_view a, std::string_view b) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Both parts feed one digest, so the result is that of a and b joined. A failing step gives an
    // empty string, which callers have to tell from a digest.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), kind, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

}  // namespace

std::string InterfaceToString(const Json& v) {
    std::string out;
    // The unsigned test stands before the integer test, because is_number_integer holds for
    // unsigned values too and 18446744073709551615 would come out as -1. Null, arrays and objects
    // give an empty string.
    if (v.is_string()) out = v.get_ref<const std::string&>();
    else if (v.is_number_float()) out = FloatText(v.get<double>());
    else if (v.is_number_unsigned()) out = std::to_string(v.get<uint64_t>());
    else if (v.is_number_integer()) out = std::to_string(v.get<int64_t>());
    else if (v.is_boolean()) out = v.get<bool>() ? "true" : "false";
    return common::TrimSpace(out);
}

int64_t InterfaceToInt64(const Json& v) {
    // Text is not trimmed or rounded: a leading space or "3.7" gives 0, while the number 3.7 gives
    // 3.
    if (v.is_string()) return ParseInt(v.get_ref<const std::string&>());
    if (v.is_number_float()) return FloatToInt(v.get<double>());
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                               : static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return 0;
}

int64_t InterfaceToInt(const Json& v) { return InterfaceToInt64(v); }

double InterfaceToFloat64(const Json& v) {
    if (v.is_string()) return ParseFloat(v.get_ref<const std::string&>());
    if (v.is_number_float()) return v.get<double>();
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return 0;
}

bool InterfaceToBool(const Json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // Just these spellings count as true, without trimming; "yes" and "on" are false, as is
        // the number 2 below.
        return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
    }
    if (v.is_number_float()) return v.get<double>() == 1.0;
    if (v.is_number_unsigned()) return v.get<uint64_t>() == 1;
    if (v.is_number_integer()) return v.get<int64_t>() == 1;
    if (v.is_boolean()) return v.get<bool>();
    return false;
}

std::string StringMd5(std::string_view text) { return DigestHex(EVP_md5(), text, {}); }
std::string StringMd5WithSalt(std::string_view text, std::string_view salt) { return DigestHex(EVP_md5(), text, salt); }
std::string StringSha256(std::string_view data) { return DigestHex(EVP_sha256(), data, {}); }

std::string GetNowTimeStr() {
    const std::time_t t = static_cast<std::time_t>(clock::Unix());
    std::tm tm{};
    // Local time zone, written into a tm of our own, so threads do not share localtime's static
    // buffer.
    localtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string RandomStr(int n) { return common::RandomStr3(n); }

double Round(double value, int places) { return common::Round(value, places); }

std::string LongToIp(uint32_t n) {
    // Highest byte first: 0x01020304 gives the parts 1, 2, 3 and 4 in that order.
    return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) +
           "." + std::to_string(n & 255);
}

// Changes between the two Base64 alphabets without decoding. Any other target returns the text
// unchanged.
std::string Base64Transform(std::string_view text, std::string_view to) {
    std::string out(text);
    if (to == "url") {
        for (auto& c : out) {
            if (c == '+') c = '-';
            else if (c == '/') c = '_';
        }
        while (!out.empty() && out.back() == '=') out.pop_back();
    } else if (to == "base64") {
        // Padding brings the length to a multiple of 4: -_8 has three characters and becomes +/8=.
        if (const size_t r = out.size() % 4; r != 0) out.append(4 - r, '=');
        for (auto& c : out) {
            if (c == '-') c = '+';
            else if (c == '_') c = '/';
        }
    }
    return out;
}

}  // namespace pl::pub
