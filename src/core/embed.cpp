/*
 * Serves files from two static tables, each ended by an entry with a null name. Find goes through
 * a hash index built on first use, while List scans the tables and sorts the matches. The views
 * handed out point into the tables' own data, so nothing is copied or freed.
 */
#include "core/embed.h"

#include <algorithm>
#include <unordered_map>

namespace pl::embed {

namespace {
constexpr const detail::Entry* kTables[] = {detail::kEntries, detail::kFrontEndEntries};

// Static files are looked up by name on every request.
const std::unordered_map<std::string_view, const detail::Entry*>& ByName() {
    // Initialised once even when threads race here, and not destroyed, so lookups still work while
    // the process exits.
    static const auto* index = [] {
        auto* m = new std::unordered_map<std::string_view, const detail::Entry*>;
        for (const auto* table : kTables)
            for (const auto* e = table; e->name; ++e) m->emplace(e->name, e);  // the first of a name wins
        return m;
    }();
    return *index;
}
}  // namespace

std::optional<File> Find(std::string_view name) {
    const auto& index = ByName();
    const auto it = index.find(name);
    if (it == index.end()) return std::nullopt;
    const detail::Entry* e = it->second;
    // The size comes from the two pointers, so contents may include zero bytes.
    return File{e->name, std::string_view(e->begin, static_cast<size_t>(e->end - e->begin)), e->mtime};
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
