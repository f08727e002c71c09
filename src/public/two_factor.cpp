/*
 * Wraps liboath for one-time codes and Base32 keys, turning its status codes and allocated buffers
 * into strings and results. A login check runs from CheckTotp to ValidateTotp, which decodes the
 * key and compares the code with those TotpCode makes for three neighbouring steps. Every path
 * into liboath calls OathInit first.
 */
#include "public/two_factor.h"

#include <liboath/oath.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/common/text.h"

namespace pl::pub {
namespace {

constexpr int kLoginDigits = 6;
constexpr int kLoginPeriod = 30;

// liboath wants its global set-up before other calls; call_once makes that happen once even when
// several threads arrive together.
void OathInit() {
    static std::once_flag once;
    std::call_once(once, [] { oath_init(); });
}

int OathFlags(OtpAlgorithm alg) {
    switch (alg) {
        case OtpAlgorithm::kSha256: return OATH_TOTP_HMAC_SHA256;
        case OtpAlgorithm::kSha512: return OATH_TOTP_HMAC_SHA512;
        case OtpAlgorithm::kSha1: break;
    }
    // No flag means HMAC-SHA-1, the library's default.
    return 0;
}

}  // namespace

std::string HotpCode(std::string_view key, uint64_t counter, int digits) {
    OathInit();
    // Eight digits and the closing zero byte fit with room to spare.
    char out[16] = {0};
    if (oath_hotp_generate(key.data(), key.size(), counter, static_cast<unsigned>(digits), false,
                           OATH_HOTP_DYNAMIC_TRUNCATION, out) != OATH_OK)
        return {};
    return out;
}

std::string TotpCode(std::string_view key, int64_t unix_time, int digits, int period, OtpAlgorithm alg) {
    OathInit();
    // Must come before the cast to unsigned below, which would turn -1 into a huge period.
    if (period <= 0) period = 30;
    char out[16] = {0};
    // The 0 is the start of counting, so time 59 with period 30 gives counter 1.
    if (oath_totp_generate2(key.data(), key.size(), static_cast<time_t>(unix_time), static_cast<unsigned>(period), 0,
                            static_cast<unsigned>(digits), OathFlags(alg), out) != OATH_OK)
        return {};
    return out;
}

Result<std::string> Base32Decode(std::string_view text) {
    text = common::TrimSpaceView(text);
    // The library would skip blanks inside the key; a key is one word here.
    for (char c : text)
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return Err("two-factor key is not valid Base32");
    OathInit();
    char* raw = nullptr;
    size_t len = 0;
    const int rc = oath_base32_decode(text.data(), text.size(), &raw, &len);
    // The library allocates the buffer and the caller frees it. The guard takes it before the
    // status check so that both ways out release it.
    std::unique_ptr<char, decltype(&std::free)> guard(raw, std::free);
    if (rc != OATH_OK) return Err(std::string("two-factor key is not valid Base32: ") + oath_strerror(rc));
    return std::string(raw ? raw : "", raw ? len : 0);
}

std::string Base32Encode(std::string_view raw) {
    OathInit();
    char* out = nullptr;
    size_t len = 0;
    if (oath_base32_encode(raw.data(), raw.size(), &out, &len) != OATH_OK) return {};
    std::unique_ptr<char, decltype(&std::free)> guard(out, std::free);
    std::string text(out ? out : "", out ? len : 0);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

Result<bool> ValidateTotp(std::string_view code, std::string_view secret_base32, int64_t unix_time) {
    // Checked first, as the comparison below reads exactly code.size() bytes of both strings.
    if (code.size() != kLoginDigits) return Err("the one-time code must have 6 digits");
    auto key = Base32Decode(secret_base32);
    if (!key.ok()) return key.err();
    if (key.value().empty()) return Err("two-factor key is empty");
    bool match = false;
    // Allows for clock drift: at time 1000 the times tried are 970, 1000 and 1030, which are
    // counters 32, 33 and 34.
    for (int64_t skew = -1; skew <= 1; ++skew) {
        // A failed generation gives "", whose size differs from the code's, so it can never match.
        const std::string want = TotpCode(key.value(), unix_time + skew * kLoginPeriod, kLoginDigits, kLoginPeriod);
        // Compare every candidate in full so timing tells nothing about which step matched.
        if (want.size() == code.size() && CRYPTO_memcmp(want.data(), code.data(), code.size()) == 0) match = true;
    }
    return match;
}

bool CheckTotp(std::string_view code, std::string_view secret_base32, int64_t unix_time) {
    auto r = ValidateTotp(code, secret_base32, unix_time);
    return r.ok() && r.value();
}

}  // namespace pl::pub
