#include "public/site_names.h"

#include "core/common/common.h"
#include "core/common/json.h"
#include "public/engine_files.h"

namespace pl::pub {

std::string FileSiteName(const std::string& site_id) {
    if (!common::IsPlainComponent(site_id)) return {};
    auto rec = ReadInterfaceFileBytes(common::HostPath("/www/palisor/vhost/site_json/" + site_id + ".json"));
    if (!rec.ok() || !rec->is_object()) return {};
    auto it = rec->find("site_name");
    return it != rec->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace pl::pub
