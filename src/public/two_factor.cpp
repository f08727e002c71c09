#include "public/two_factor.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace pl::pub {
namespace {

constexpr int kLoginDigits = 6;
constexpr int kLoginPeriod = 30;

const EVP_MD* Digest(OtpAlgorithm alg) {
    switch (alg) {
        case OtpAlgorithm::kSha256: return EVP_sha256();
        case OtpAlgorithm::kSha512: return EVP_sha512();
        case OtpAlgorithm::kSha1: break;
    }
    return EVP_sha1();
}

int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::string HotpCode(std::string_view key, uint64_t counter, int digits, OtpAlgorithm alg) {
    if (digits < 1 || digits > 9) digits = 6;
    unsigned char msg[8];
    for (int i = 7; i >= 0; --i) {
        msg[i] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    static const unsigned char kNoKey = 0;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : static_cast<const void*>(key.data());
    if (!HMAC(Digest(alg), k, static_cast<int>(key.size()), msg, sizeof msg, mac, &len) || len < 20) return {};
    // Dynamic truncation: 31 bits from the offset the last nibble names.
    const unsigned off = mac[len - 1] & 0x0f;
    const uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) | (static_cast<uint32_t>(mac[off + 1]) << 16) |
                         (static_cast<uint32_t>(mac[off + 2]) << 8) | static_cast<uint32_t>(mac[off + 3]);
    uint32_t mod = 1;
    for (int i = 0; i < digits; ++i) mod *= 10;
    std::string code = std::to_string(bin % mod);
    return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

std::string TotpCode(std::string_view key, int64_t unix_time, int digits, int period, OtpAlgorithm alg) {
    if (period <= 0) period = 30;
    return HotpCode(key, static_cast<uint64_t>(FloorDiv(unix_time, period)), digits, alg);
}

Result<std::string> Base32Decode(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Characters left over after whole 8-character groups: 2, 4, 5 or 7 (or none).
    const size_t rest = text.size() % 8;
    if (rest == 1 || rest == 3 || rest == 6) return Err("two-factor key is not valid Base32: wrong length");
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= '2' && c <= '7') v = c - '2' + 26;
        else return Err("two-factor key is not valid Base32 at byte " + std::to_string(i));
        buffer = (buffer << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

Result<bool> ValidateTotp(std::string_view code, std::string_view secret_base32, int64_t unix_time) {
    if (code.size() != kLoginDigits) return Err("the one-time code must have 6 digits");
    auto key = Base32Decode(secret_base32);
    if (!key.ok()) return key.err();
    if (key.value().empty()) return Err("two-factor key is empty");
    bool match = false;
    for (int64_t skew = -1; skew <= 1; ++skew) {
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
