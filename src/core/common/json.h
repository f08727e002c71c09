#pragma once
// The console's JSON value and its one writer and reader.
//
// Writer rules (the byte forms peers and stored files rely on):
//  - map objects are written with keys in byte order, record objects in declared order;
//  - floating values in shortest round-trip form without ".0" (12, 0.5, 1e+21, 1e-7);
//  - "<", ">", "&", U+2028 and U+2029 escaped when EscapeHtml is on (replies, request log);
//  - invalid UTF-8 inside texts becomes U+FFFD; byte strings (binary) are written as Base64;
//  - NaN and infinities cannot be written: the encoder gives an error.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/common/json_object.h"

namespace pl {

// Deepest nesting of lists and objects the reader accepts from any text; the writer refuses
// values nested more than twice as deep. Every walk over a value may recurse this far.
inline constexpr int kJsonMaxDepth = 512;

struct JsonWriteOptions {
    bool escape_html = true;
    int indent = -1;  // < 0: compact; otherwise spaces per level ("key": value, one item per line)
    bool trailing_newline = false;
};

// Encodes a value; the only failure is a NaN or infinite number.
Result<std::string> JsonEncode(const Json& value, const JsonWriteOptions& options = {});
// Compact encoding for places that cannot fail: NaN and infinities are written as null.
std::string JsonDump(const Json& value, bool escape_html = true);
// Indented encoding (4 spaces) as the configuration files use.
Result<std::string> JsonEncodeIndent(const Json& value, int indent = 4);

// Decodes exactly one JSON value (trailing white space allowed; a NUL byte anywhere is refused,
// never taken as the end). Objects come back as maps.
Result<Json> JsonDecode(std::string_view text);
// Decodes the first JSON value of the text and ignores what follows it (a stream decoder).
Result<Json> JsonDecodeFirst(std::string_view text);

// An empty object that keeps insertion order (for records and fixed-order replies).
Json JsonRecord();
// Marks an object as record (insertion order) or map (byte order; sorts it).
void JsonSetRecord(Json& object, bool record);
bool JsonIsRecord(const Json& object);
// Turns every object inside the value into a map (keys in byte order), as written files want.
void JsonToMapOrder(Json& value);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);
bool IsValidUtf8(std::string_view text);

// Kind name for messages ("string", "number", "bool", "null", "array", "object", "binary").
const char* JsonKindName(const Json& value);

}  // namespace pl
