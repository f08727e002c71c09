#pragma once
// One line of a site's slow log as the engine writes it: "ip [date time] server method uri ms ...",
// fields separated by single blanks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pl::pub {

struct SlowLogFields {
    std::string ip;           // field 1
    std::string when;         // fields 2 and 3 without the brackets: "YYYY-MM-DD hh:mm:ss"
    std::string server_name;  // field 4
    std::string method;       // field 5
    std::string uri;          // field 6
    int64_t times = 0;        // field 7, 0 when it is no decimal integer
};

// The fields of a trimmed line; nothing for an empty line, one of fewer than seven fields, or a
// time part shorter than two characters.
std::optional<SlowLogFields> ParseSlowLogFields(std::string_view line);

}  // namespace pl::pub
