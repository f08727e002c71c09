// The scan of an engine JSON file's top-level entries over any text: it accepts exactly what the
// JSON reader accepts, and each entry's bytes read as the same member or element as the whole
// text does, under the same name.
#include <cstdint>
#include <string>
#include <string_view>

#include "../check.h"
#include "core/common/json.h"
#include "public/json_entries.h"

using pl::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto scan = pl::pub::ScanJsonEntries(text);
    auto whole = pl::JsonDecode(text);
    Check(scan.ok() == whole.ok());
    if (!scan.ok()) return 0;
    const auto& x = scan.value();
    const pl::Json& v = whole.value();
    using Kind = pl::pub::JsonEntries::Kind;
    Check((x.kind == Kind::kObject) == v.is_object());
    Check((x.kind == Kind::kList) == v.is_array());
    Check((x.kind == Kind::kNull) == v.is_null());
    Check(x.size == size);
    if (x.kind == Kind::kObject) {
        // The last member of each name is the one the reader keeps.
        pl::Json seen = pl::Json::object();
        for (const auto& e : x.entries) {
            Check(e.named && e.start < e.value && e.value < e.end && e.end <= size);
            auto member = pl::JsonDecode(text.substr(e.value, e.end - e.value));
            Check(member.ok());
            seen[std::string(x.Name(e))] = member.value();
        }
        Check(seen == v);
    }
    if (x.kind == Kind::kList) {
        Check(x.entries.size() == v.size());
        for (size_t i = 0; i < x.entries.size(); ++i) {
            const auto& e = x.entries[i];
            auto element = pl::JsonDecode(text.substr(e.value, e.end - e.value));
            Check(element.ok() && element.value() == v[i]);
            const pl::Json& el = v[i];
            const bool named = el.is_object() && el.contains("name") && el["name"].is_string();
            Check(e.named == named);
            if (named) Check(x.Name(e) == el["name"].get<std::string>());
        }
    }
    return 0;
}
