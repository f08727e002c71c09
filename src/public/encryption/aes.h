#pragma once
// AES-CBC for short texts kept on disk (cluster blob, node cipher file, DNS credentials).
// The key (16 or 32 bytes) also gives the IV (its first 16 bytes); padding fills up to a
// multiple of the key length. Stored texts depend on both, so neither may change.
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace pl::encryption {

// Surrounding white space of both arguments is removed first. Gives standard Base64.
Result<std::string> AesEncrypt(std::string_view plain, std::string_view key);
// Errors (never a crash) for bad Base64, cipher texts that are not whole blocks and padding
// that would reach before the start.
Result<std::string> AesDecrypt(std::string_view crypted, std::string_view key);

}  // namespace pl::encryption
