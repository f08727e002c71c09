#pragma once
// The JSON writer's pieces for code that writes a value as text without building it as a Json
// first (a large reply written site by site): appended to a string, byte for byte what
// JsonEncode writes in the compact form.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pl {

// The value as JsonEncode writes it (compact: the indent is not looked at), appended.
Err JsonAppend(std::string& out, const Json& value, const JsonWriteOptions& options = {});
// A text as a JSON string (quotes, escapes, invalid UTF-8 as U+FFFD), appended.
void JsonAppendText(std::string& out, std::string_view text, bool escape_html = true);
void JsonAppendInt(std::string& out, int64_t value);
void JsonAppendUint(std::string& out, uint64_t value);
// Fails on NaN and infinities, as JsonEncode does.
Err JsonAppendFloat(std::string& out, double value);

}  // namespace pl
