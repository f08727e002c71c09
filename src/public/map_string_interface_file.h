#pragma once
// Whole JSON-object files of the engine and the site store, read and written as maps.
#include <string>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::pub {

// The file's JSON object. A decoding error (or a value that is no object) is printed on standard
// output ("err:" and the error) and given back.
Result<Json> ReadMapStringInterfaceFile(const std::string& path);

// Writes the map as compact JSON with keys in byte order (a new file gets 0644).
Err WriteMapStringInterfaceFile(const std::string& path, const Json& map);

}  // namespace pl::pub
