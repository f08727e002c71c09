#include "public/domains.h"

#include <cstdio>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/waf_config.h"

namespace pl::pub {
namespace {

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

}  // namespace

Err WriteDomain(const std::vector<std::string>& server_names, const std::string& site_id) {
    const auto [mirror, engine] = DomainsFiles();
    auto locks = EngineFileLocks::Acquire({mirror, engine});
    if (!locks.ok()) return locks.err();
    Json element = Json::object();
    element["name"] = site_id;
    element["domains"] = server_names.empty() ? Json(nullptr) : ToJson(server_names);

    auto list = CurrentList();
    if (!list.ok()) return list.err();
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
    if (!bytes.ok()) return bytes.err();
    for (const auto& p : {mirror, engine}) {
        if (Err e = WriteEngineFile(p, *bytes)) {
            std::fputs(("Error: " + e.Error() + "\n").c_str(), stdout);
            std::fflush(stdout);
        }
    }
    return {};
}

Result<std::vector<std::string>> GetDomainEntry(const std::string& site_id) {
    auto list = CurrentList();
    if (!list.ok()) return list.err();
    for (const auto& e : *list) {
        if (!Names(e, site_id)) continue;
        std::vector<std::string> names;
        if (auto err = FromJson(e.value("domains", Json()), names)) return err;
        return names;
    }
    return Err("domains.json has no element for " + site_id);
}

}  // namespace pl::pub
