// The install blob a node is given (its cipher file): any text is refused or decoded, never a
// crash, and whatever decodes seals again into a blob that decodes to the same fields. An input
// whose first byte is odd is taken as the blob's plain text and sealed under the blob key first,
// so the cuts and the payload object are reached, not only the decryption's refusals.
#include <cstdint>
#include <string>
#include <string_view>

#include "../check.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "public/cluster_core/cipher.h"
#include "public/convert.h"
#include "public/encryption/aes.h"

using pl::fuzz::Check;
namespace cc = pl::cluster_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string blob(rest);
    if (data[0] & 1) {
        auto sealed = pl::encryption::AesEncrypt(rest, cc::BlobKey());
        if (!sealed) return 0;  // nothing but white space
        blob = pl::pub::Base64Transform(*sealed, "url");
    }

    auto c = cc::parseCipherText(blob);
    if (!c) {
        Check(!c.err().Error().empty());
        return 0;
    }
    Check(c->secret.find("||") == std::string::npos && c->upperUrl.find("||") == std::string::npos);
    Check(c->payloads.is_object() || c->payloads.is_null());

    auto again = c->String();
    Check(again.ok());
    auto back = cc::parseCipherText(*again);
    Check(back.ok());
    // Sealing trims the plain text, so white space before the secret does not come back.
    const std::string cut = c->secret + "|";
    const std::string_view left = pl::common::TrimSpaceView(cut);
    Check(back->secret == left.substr(0, left.size() - 1));
    Check(back->upperUrl == c->upperUrl);
    Check(back->payloads == c->payloads);
    Check(back->PinnedSha256() == c->PinnedSha256());
    return 0;
}
