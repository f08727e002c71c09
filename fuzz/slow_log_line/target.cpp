// Lines of a site's slow log: any text gives either nothing or an entry of six keys whose time
// and address come from the line.
#include <cstdint>
#include <string>
#include <string_view>

#include "../check.h"
#include "core/common/json.h"
#include "modules/overview.h"

using pl::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    pl::Json entry;
    if (!pl::modules::ParseSlowLogLine(line, "site", entry)) return 0;
    Check(entry.size() == 6);
    Check(entry["times"].is_number_integer());
    Check(entry["sites_id"] == "site");
    // The address is the line's first field.
    const std::string host = entry["host"].get<std::string>();
    Check(line.find(host) != std::string_view::npos);
    Check(entry["date"].is_string() && entry["uri"].is_string());
    return 0;
}
