/*
 * Splits one slow-log line into its fields by position.
 */
#include "public/slow_log.h"

#include <vector>

#include "core/common/text.h"

namespace pl::pub {

std::optional<SlowLogFields> ParseSlowLogFields(std::string_view raw) {
    const std::string line = common::TrimSpace(raw);
    if (line.empty()) return std::nullopt;
    std::vector<std::string> f;
    size_t start = 0;
    // Each blank ends a field, so two in a row make an empty one and shift those after it.
    for (size_t sp; (sp = line.find(' ', start)) != std::string::npos; start = sp + 1) f.push_back(line.substr(start, sp - start));
    f.push_back(line.substr(start));
    if (f.size() < 7) return std::nullopt;
    const std::string when = f[1] + " " + f[2];
    if (when.size() < 2) return std::nullopt;
    SlowLogFields out;
    out.ip = f[0];
    // Cuts one character at each end, the brackets, without checking them: "[D T]" gives "D T".
    out.when = when.substr(1, when.size() - 2);
    out.server_name = f[3];
    out.method = f[4];
    out.uri = f[5];
    // An unreadable duration does not reject the line.
    if (!common::ParseInt64(f[6], out.times)) out.times = 0;
    return out;
}

}  // namespace pl::pub
