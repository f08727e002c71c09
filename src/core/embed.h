#pragma once
// Files compiled into the program (front end, SQL scripts, data files), by name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pl::embed {

struct File {
    std::string_view name;  // "static/index.html", "mysql_scripts/x.sql", ...
    std::string_view data;
    int64_t mtime = 0;  // unix seconds the source file had at build time
};

std::optional<File> Find(std::string_view name);
// Names that begin with the prefix, in byte order.
std::vector<std::string_view> List(std::string_view prefix = {});

namespace detail {
struct Entry {
    const char* name;
    const char* begin;
    const char* end;
    int64_t mtime;
};
extern const Entry kEntries[];
extern const Entry kFrontEndEntries[];  // built at build time from the front end
}  // namespace detail

}  // namespace pl::embed
