#include "public/domains.h"

#include <optional>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/files_together.h"
#include "public/json_entries.h"
#include "public/site_internal.h"
#include "public/waf_config.h"

namespace pl::pub {
namespace {

using site_detail::Print;

// The list of the first copy that exists: mirror, then engine copy. An empty file is an empty
// list; one that cannot be read or is no list is an error, so no writer replaces it with a list
// of one site.
Result<Json> CurrentList() {
    const auto [mirror, engine] = DomainsFiles();
    for (const auto& p : {mirror, engine}) {
        if (!common::PathExists(p)) continue;
        auto bytes = ReadFileBytes(p);
        if (!bytes.ok()) return bytes.err();
        if (common::TrimSpace(*bytes).empty()) return Json::array();
        auto v = JsonDecode(*bytes);
        if (!v.ok()) return Err(p + ": " + v.err().Error());
        if (v->is_null()) return Json::array();
        if (!v->is_array()) return Err(p + ": not a JSON list");
        return std::move(*v);
    }
    return Json::array();
}

bool Names(const Json& element, const std::string& site_id) {
    if (!element.is_object()) return false;
    auto it = element.find("name");
    return it != element.end() && it->is_string() && it->get<std::string>() == site_id;
}

// The first copy that exists, open, when it is a list (or null) that reads; nothing otherwise
// (no copy, an empty file, an error): the caller then takes the road of CurrentList.
std::optional<JsonEntriesFile> OpenList() {
    const auto [mirror, engine] = DomainsFiles();
    for (const auto& p : {mirror, engine}) {
        if (!common::PathExists(p)) continue;
        auto f = JsonEntriesFile::Open(p);
        if (!f.ok()) return std::nullopt;
        const auto kind = f->Entries().kind;
        if (kind != JsonEntries::Kind::kList && kind != JsonEntries::Kind::kNull) return std::nullopt;
        return std::move(*f);
    }
    return std::nullopt;
}

// Both copies written together, each whatever befalls the other; the caller holds both locks.
void WriteBothCopies(const std::string& bytes, bool print) {
    const auto [mirror, engine] = DomainsFiles();
    for (const Err& e : WriteCopiesWith({mirror, engine}, bytes, false))
        if (e && print) Print("Error: " + e.Error());
}

}  // namespace

Err WriteDomain(const std::vector<std::string>& server_names, const std::string& site_id) {
    const auto [mirror, engine] = DomainsFiles();
    auto locks = EngineFileLocks::Acquire({mirror, engine});
    if (!locks.ok()) return locks.err();
    Json element = Json::object();
    element["name"] = site_id;
    element["domains"] = server_names.empty() ? Json(nullptr) : ToJson(server_names);

    // The usual case: the site's element spliced into the list as it is.
    if (auto f = OpenList(); f && f->Entries().engine_form && f->Entries().kind == JsonEntries::Kind::kList) {
        auto bytes = EncodeJsonFile(element);
        if (!bytes.ok()) {
            Print("Error: " + bytes.err().Error());
            return bytes.err();
        }
        const std::string replacement = server_names.empty() ? std::string() : *bytes;
        for (const Err& e : f->WriteWithNamed(site_id, replacement, *bytes, {mirror, engine}, false))
            if (e) Print("Error: " + e.Error());
        return {};
    }
    auto list = CurrentList();
    if (!list.ok()) {
        Print("Error: " + list.err().Error());
        return list.err();
    }
    Json out = Json::array();
    bool found = false;
    for (auto& e : *list) {
        if (!Names(e, site_id)) {
            out.push_back(std::move(e));
            continue;
        }
        found = true;
        if (!server_names.empty()) out.push_back(element);
    }
    if (!found) out.push_back(element);
    auto bytes = EncodeJsonFile(out);
    if (!bytes.ok()) {
        Print("Error: " + bytes.err().Error());
        return bytes.err();
    }
    WriteBothCopies(*bytes, true);
    return {};
}

Result<std::vector<std::string>> GetDomainEntry(const std::string& site_id) {
    auto found = FindDomainEntry(site_id);
    if (!found.ok()) return found.err();
    if (!*found) return Err("domains.json has no element for " + site_id);
    return std::move(**found);
}

Result<std::optional<std::vector<std::string>>> FindDomainEntry(const std::string& site_id) {
    Json list = Json::array();
    if (auto f = OpenList()) {
        auto named = f->Named(site_id);
        if (!named.ok()) return named.err();
        for (auto& e : *named) list.push_back(std::move(e));
    } else {
        auto all = CurrentList();
        if (!all.ok()) return all.err();
        list = std::move(*all);
    }
    for (const auto& e : list) {
        if (!Names(e, site_id)) continue;
        std::vector<std::string> names;
        if (auto err = FromJson(e.value("domains", Json()), names)) return err;
        return std::optional(std::move(names));
    }
    return std::optional<std::vector<std::string>>();
}

Err DelSiteIdDomainFile(const std::string& site_id) {
    const auto [mirror, engine] = DomainsFiles();
    auto locks = EngineFileLocks::Acquire({mirror, engine});
    if (!locks.ok()) return locks.err();
    auto list = common::PathExists(mirror) ? ReadListInterfaceFileBytes(mirror) : ReadListInterfaceFileBytes(engine);
    if (!list.ok()) return list.err();
    Json out = Json::array();
    for (auto& e : *list)
        if (!Names(e, site_id)) out.push_back(std::move(e));
    if (auto bytes = EncodeJsonFile(out); bytes.ok()) WriteBothCopies(*bytes, false);
    return {};
}

}  // namespace pl::pub
