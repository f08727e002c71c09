#include "core/embed.h"

#include <algorithm>

namespace pl::embed {

namespace {
constexpr const detail::Entry* kTables[] = {detail::kEntries, detail::kFrontEndEntries};
}  // namespace

std::optional<File> Find(std::string_view name) {
    for (const auto* table : kTables)
        for (const auto* e = table; e->name; ++e) {
            if (name == e->name)
                return File{e->name, std::string_view(e->begin, static_cast<size_t>(e->end - e->begin)), e->mtime};
        }
    return std::nullopt;
}

std::vector<std::string_view> List(std::string_view prefix) {
    std::vector<std::string_view> out;
    for (const auto* table : kTables)
        for (const auto* e = table; e->name; ++e) {
            std::string_view n = e->name;
            if (n.substr(0, prefix.size()) == prefix) out.push_back(n);
        }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace pl::embed
