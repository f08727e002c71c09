#include "public/site_names.h"

#include "core/common/common.h"
#include "core/common/json.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/engine_files.h"

namespace pl::pub {
namespace {

// The name in the file-held record; nothing when there is no readable record.
std::optional<std::string> RecordName(const std::string& site_id) {
    if (!common::IsPlainComponent(site_id)) return std::nullopt;
    auto rec = ReadInterfaceFileBytes(common::HostPath("/www/palisor/vhost/site_json/" + site_id + ".json"));
    if (!rec.ok() || !rec->is_object()) return std::nullopt;
    auto it = rec->find("site_name");
    return it != rec->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string FileSiteName(const std::string& site_id) { return RecordName(site_id).value_or(std::string()); }

std::optional<std::string> HeldSiteName(const std::string& site_id) {
    if (!common::IsPlainComponent(site_id)) return std::nullopt;
    if (auto name = RecordName(site_id)) return name;
    try {
        auto row = M("site_info").Field({"site_name"}).Where("site_id", site_id).Find();
        if (row.ok() && row->is_object()) return InterfaceToString((*row)["site_name"]);
    } catch (...) {
        // No usable database configuration (a node): only the file-held model counts.
    }
    return std::nullopt;
}

std::string SiteName(const std::string& site_id) { return HeldSiteName(site_id).value_or(std::string()); }

}  // namespace pl::pub
