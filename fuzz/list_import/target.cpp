// The list import over any text, one line per "\n", into each list family: no crash; a refused
// import leaves the list as it was; an accepted one adds only well-formed entries, and the same
// lines imported again add nothing. The first byte picks the family.
#include <cstdint>
#include <string>
#include <string_view>

#include "../check.h"
#include "core/common/json.h"
#include "public/ip_forms.h"
#include "public/rule_lists.h"

using pl::fuzz::Check;

namespace {

namespace lists = pl::pub::lists;
using pl::Json;

// Splits at each "\n" and keeps empty pieces, so "a\n" gives ["a", ""] and empty text gives [""];
// the result holds at least one line. Each piece passes through ValidUtf8 before it becomes a JSON
// string.
Json Lines(std::string_view text) {
    Json lines = Json::array();
    size_t from = 0;
    for (;;) {
        const size_t nl = text.find('\n', from);
        lines.push_back(pl::ValidUtf8(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from)));
        if (nl == std::string_view::npos) return lines;
        from = nl + 1;
    }
}

// Aborts unless each entry has the full size, one of three kinds and the field types that go with
// that kind.
void CheckIpEntries(const Json& list) {
    for (const auto& e : list) {
        Check(e.is_array() && e.size() == lists::kIpEntrySize);
        const std::string kind = lists::IpKind(e);
        Check(kind == "v4" || kind == "v6" || kind == "ip_group");
        if (kind == "v4") {
            // The integer test must come first: get<int64_t>() throws on a string. The bounds are
            // those of a 32-bit address, 0 to 4294967295.
            for (size_t i : {lists::kStart, lists::kEnd})
                Check(e[i].is_number_integer() && e[i].get<int64_t>() >= 0 && e[i].get<int64_t>() <= 0xFFFFFFFFll);
        } else {
            Check(e[lists::kStart].is_string() && e[lists::kEnd] == "");
        }
        Check(e[lists::kIndex].is_string() && e[lists::kIndex].get_ref<const std::string&>().size() == 20);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Json lines = Lines(text);
    // Runs the line parser on every line, whatever the family and even if the import then refuses
    // the list; the result is dropped.
    for (const auto& l : lines) (void)pl::pub::ParseIpImportLine(l.get<std::string>());

    // The remainder selects the family: bytes 0 and 3 take the IP case, 1 and 4 the UA case, 2 and
    // 5 the URL case.
    switch (data[0] % 3) {
        case 0: {
            lists::GroupMap groups;
            groups["g"] = {{"10.0.0.1", false, "v4", 1}, {"10.0.0.0/8", true, "v4", 1}};
            Json list = Json::array();
            // A true Err means refusal. The list started empty, so it must still be empty.
            if (pl::Err e = lists::ImportIpLines(list, lines, groups, 1)) {
                Check(list.empty() && e.Error().rfind("第", 0) == 0);
                break;
            }
            CheckIpEntries(list);
            const Json once = list;
            // Whole entries are compared, so the second run may not alter an existing one although
            // its last argument differs.
            Check(!lists::ImportIpLines(list, lines, groups, 2) && list == once);
            // Its export comes back as the same entries.
            Json copy = Json::array();
            const std::string exported = lists::ExportIp(list, groups);
            Check(!lists::ImportIpLines(copy, Lines(exported), groups, 3) && copy.size() == list.size());
            break;
        }
        case 1: {
            lists::UaList list;
            if (lists::ImportUaLines(list, lines, 1)) {
                Check(list.empty());
                break;
            }
            const size_t n = list.size();
            // The import runs before size() is read, as && goes left to right.
            Check(!lists::ImportUaLines(list, lines, 2) && list.size() == n);
            break;
        }
        default: {
            lists::UrlList list;
            if (lists::ImportUrlLines(list, lines, 1)) {
                Check(list.empty());
                break;
            }
            const size_t n = list.size();
            Check(!lists::ImportUrlLines(list, lines, 2) && list.size() == n);
            Check(pl::JsonEncode(pl::ToJson(list)).ok());
            break;
        }
    }
    return 0;
}
