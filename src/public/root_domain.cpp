#include "public/root_domain.h"

#include <libpsl.h>

#include <cctype>
#include <vector>

namespace pl::pub {
namespace {

// The list Debian keeps current; the one built into the library when the file is missing.
const psl_ctx_t* List() {
    static const psl_ctx_t* ctx = [] {
        const psl_ctx_t* c = psl_latest(nullptr);
        return c ? c : psl_builtin();
    }();
    return ctx;
}

std::vector<std::string_view> Labels(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

}  // namespace

DomainParts SplitDomain(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty()) return {};
    const auto labels = Labels(host);
    if (labels.size() < 2) return {};
    std::string lower(host);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A leading "*" label is not looked up: it stands for any name below the rest.
    const bool wild = labels.front() == "*";
    const char* reg = psl_registrable_domain(List(), wild ? lower.c_str() + 2 : lower.c_str());
    if (!reg || !*reg) return {};
    const size_t n = Labels(reg).size();
    if (n > labels.size()) return {};
    DomainParts out;
    for (size_t i = labels.size() - n; i < labels.size(); ++i) out.root += (out.root.empty() ? "" : ".") + std::string(labels[i]);
    for (size_t i = 0; i + n < labels.size(); ++i) out.sub += (i ? "." : "") + std::string(labels[i]);
    return out;
}

}  // namespace pl::pub
