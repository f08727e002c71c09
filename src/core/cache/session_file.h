#pragma once
// The session file: one MessagePack map {"Expires": fixed 64-bit signed int, "Value": value}.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::cache {

std::string EncodeSessionItem(int64_t expires, const Json& value);
// Reads a session file's content. Maps come back as maps (keys in byte order).
Err DecodeSessionItem(std::string_view data, int64_t& expires, Json& value);

}  // namespace pl::cache
