#pragma once
// Conversions of decoded JSON values with one fixed set of rules (never failing: a value that
// cannot be converted gives the empty, zero or false result), MD5 helpers, the time as text,
// random identifiers and the Base64 forms.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/json_fwd.h"

namespace pl::pub {

// Text as is; numbers in plain decimal (floats in their shortest round-trip form, never with an
// exponent); booleans "true"/"false"; anything else (null, arrays, objects, bytes) "". The
// result is trimmed of surrounding white space.
std::string InterfaceToString(const Json& value);

// Texts: optional sign and decimal digits only (else 0; beyond the 64-bit range the nearest
// limit). Floats truncated toward zero (NaN 0, out of range the nearest limit). Booleans 1/0.
// Anything else 0. InterfaceToInt gives the same as InterfaceToInt64 (the console's int is 64-bit).
int64_t InterfaceToInt(const Json& value);
int64_t InterfaceToInt64(const Json& value);

// Texts: decimal and exponent forms, "inf"/"infinity"/"nan" (else 0). Numbers as they are,
// booleans 1/0, anything else 0.
double InterfaceToFloat64(const Json& value);

// True for the texts "1", "t", "T", "TRUE", "true", "True", for numbers exactly 1 and for true.
bool InterfaceToBool(const Json& value);

// MD5 as 32 lower-case hex characters.
std::string StringMd5(std::string_view text);
std::string StringMd5WithSalt(std::string_view text, std::string_view salt);
// SHA-256 as 64 lower-case hex characters.
std::string StringSha256(std::string_view data);

// Local time now, "2006-01-02 15:04:05".
std::string GetNowTimeStr();

// n random characters from the secure source (URL-safe Base64 alphabet); only when that source
// fails, letters from a clock-seeded generator. For identifiers, not for keys.
std::string RandomStr(int n);

// Fixed-point rounding: Round(2.675, 2) == 2.67.
double Round(double value, int places);

// Dotted IPv4 text of a 32-bit number, most significant byte first.
std::string LongToIp(uint32_t number);

// to == "url": standard Base64 into the URL-safe form without "="; to == "base64": back
// (padding restored); any other `to`: the text unchanged.
std::string Base64Transform(std::string_view text, std::string_view to);

}  // namespace pl::pub
