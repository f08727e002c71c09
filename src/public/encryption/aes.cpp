/*
 * Encrypts short texts with AES-CBC through OpenSSL and wraps the result in Base64, and reverses
 * both steps. The two public functions trim their arguments, let CipherFor choose the cipher by
 * key length and share Run for the actual pass. Run has OpenSSL's padding switched off, so
 * AesEncrypt adds the padding by hand and AesDecrypt removes it by the same rule.
 */
#include "public/encryption/aes.h"

#include <openssl/evp.h>

#include <memory>

#include "core/common/base64.h"
#include "core/common/text.h"

namespace pl::encryption {
namespace {

constexpr const char* kKeyRule = "Aes key length must multiple of 16 and greater than 15";

Result<const EVP_CIPHER*> CipherFor(std::string_view key) {
    // A 24-byte key fails here, as 24 is no multiple of 16; a 48-byte key passes and gets the
    // "invalid key size" error below.
    if (key.size() < 16 || key.size() % 16 != 0) return Err(kKeyRule);
    if (key.size() == 16) return EVP_aes_128_cbc();
    if (key.size() == 32) return EVP_aes_256_cbc();
    return Err("aes: invalid key size " + std::to_string(key.size()));
}

// One CBC pass without padding of its own (the data is whole blocks already).
Result<std::string> Run(const EVP_CIPHER* cipher, std::string_view key, std::string_view data, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return Err("aes: out of memory");
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    // The second k is the IV. CBC reads 16 bytes there, which the minimum length in CipherFor
    // guarantees.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, k, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return Err("aes: cipher setup failed");
    std::string out(data.size() + 32, '\0');
    int n = 0, tail = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1)
        return Err("aes: cipher failed");
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

}  // namespace

Result<std::string> AesEncrypt(std::string_view plain, std::string_view key) {
    plain = common::TrimSpaceView(plain);
    key = common::TrimSpaceView(key);
    if (plain.empty() || key.empty()) return Err("origData or key is empty");
    auto cipher = CipherFor(key);
    if (!cipher) return cipher.err();
    std::string data(plain);
    // The padding is 1 to key.size() bytes, each holding the count. With a 32-byte key a 20-byte
    // text gets 12 bytes, and a 32-byte text gets 32 more, so there is always a count to read
    // back.
    const size_t n = key.size() - data.size() % key.size();
    data.append(n, static_cast<char>(n));
    auto out = Run(*cipher, key, data, true);
    if (!out) return out.err();
    return common::Base64StdEncode(*out);
}

Result<std::string> AesDecrypt(std::string_view crypted, std::string_view key) {
    crypted = common::TrimSpaceView(crypted);
    key = common::TrimSpaceView(key);
    if (crypted.empty() || key.empty()) return Err("crypted or key is empty");
    auto raw = common::Base64StdDecode(crypted);
    if (!raw) return raw.err();
    auto cipher = CipherFor(key);
    if (!cipher) return cipher.err();
    // Also guarantees that the decrypted text is not empty, which out.back() below relies on.
    if (raw->empty() || raw->size() % 16 != 0) return Err("aes: cipher text is not a whole number of blocks");
    auto plain = Run(*cipher, key, *raw, false);
    if (!plain) return plain.err();
    std::string out = std::move(plain).value();
    const auto pad = static_cast<unsigned char>(out.back());
    // A last byte of 0 or above the key length is not taken as padding, and the text is returned
    // whole.
    if (pad != 0 && pad <= key.size()) {
        // With a 32-byte key, a single 16-byte block ending in 20 lands here; without the check
        // the subtraction would wrap around.
        if (pad > out.size()) return Err("aes: padding longer than the data");
        out.resize(out.size() - pad);
    }
    return out;
}

}  // namespace pl::encryption
