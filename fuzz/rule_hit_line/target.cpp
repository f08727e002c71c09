// Lines of the engine's rule-hit log: any text gives a hit row exactly when it holds at least
// nine "|"-separated fields, with every key present, a whole-number time and a site name
// without dots in server_name_.
#include <cstdint>
#include <string_view>

#include "../check.h"
#include "core/common/json.h"
#include "public/rule_hit_log.h"

using pl::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    size_t bars = 0;
    for (char c : line) bars += c == '|';
    auto row = pl::pub::ParseRuleHitLine(line);
    Check(row.has_value() == (bars >= 8));
    if (!row) return 0;
    Check(row->size() == 13);
    Check((*row)["timestimp"].is_number_integer());
    Check((*row)["server_name_"].get<std::string>().find('.') == std::string::npos);
    if (bars != 11) Check((*row)["ip_country"] == "" && (*row)["ip_province"] == "" && (*row)["ip_city"] == "");
    return 0;
}
