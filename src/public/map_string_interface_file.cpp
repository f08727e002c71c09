/*
 * Loads a JSON-object file and stores one back; failures go to the caller as an Err.
 */
#include "public/map_string_interface_file.h"

#include <cstdio>

#include "core/common/json.h"
#include "public/files.h"

namespace pl::pub {
namespace {

void PrintErr(const Err& e) {
    const std::string line = "err: " + e.Error() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

Result<Json> ReadMapStringInterfaceFile(const std::string& path) {
    auto data = ReadFileBytes(path);
    // A file that cannot be read returns here without the print below.
    if (!data.ok()) return data.err();
    auto j = JsonDecode(*data);
    Err e;
    if (!j.ok()) e = j.err();
    else if (!j->is_object() && !j->is_null()) e = Err(std::string("json: cannot decode a ") + JsonKindName(*j) + " into a map");
    if (e) {
        PrintErr(e);
        return e;
    }
    // A file holding just null counts as an empty map, so success yields an object.
    if (j->is_null()) return Json::object();
    return std::move(*j);
}

Err WriteMapStringInterfaceFile(const std::string& path, const Json& map) {
    // The parameter is const, so the keys are ordered in a copy.
    Json m = map;
    JsonToMapOrder(m);
    auto text = JsonEncode(m);
    if (!text.ok()) return text.err();
    return WriteFile(path, *text);
}

}  // namespace pl::pub
