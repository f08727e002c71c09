#pragma once
// Two-factor login codes: time-based one-time passwords (RFC 6238 over RFC 4226), made by liboath.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace pl::pub {

enum class OtpAlgorithm { kSha1, kSha256, kSha512 };

// The HMAC-SHA-1 code of a raw key for a counter, as `digits` (6, 7 or 8) decimal digits with
// leading zeros; "" when the digits or the key cannot be used.
std::string HotpCode(std::string_view key, uint64_t counter, int digits = 6);
// The code of a raw key at a unix time (counter = whole periods since 1970); "" as above.
std::string TotpCode(std::string_view key, int64_t unix_time, int digits = 6, int period = 30,
                     OtpAlgorithm alg = OtpAlgorithm::kSha1);

// RFC 4648 Base32 as authenticator keys are written: case and "=" padding do not matter,
// surrounding blanks are ignored.
Result<std::string> Base32Decode(std::string_view text);
// Upper-case RFC 4648 Base32 of raw bytes without "=" padding.
std::string Base32Encode(std::string_view raw);

// Checks a login code against a Base32 key at a unix time: SHA-1, 6 digits, 30-second steps,
// the step of the time and one step either side. A code that is not 6 characters or a key
// that is not Base32 is an error; a wrong code is false.
Result<bool> ValidateTotp(std::string_view code, std::string_view secret_base32, int64_t unix_time);
// ValidateTotp where any error counts as a wrong code.
bool CheckTotp(std::string_view code, std::string_view secret_base32, int64_t unix_time);

}  // namespace pl::pub
