#include "public/speed_files.h"

#include "core/common/common.h"
#include "core/logging/logging.h"
#include "public/shell.h"
#include "types/paths.h"

namespace pl::pub {

std::string SpeedShowPath() { return types::WafRuleDir() + "speed_show.json"; }
std::string SpeedMapPath() { return types::WafRuleDir() + "speed.json"; }
std::string WwwRootDir() { return common::HostPath("/www/palisor/wwwroot"); }

bool EmptySiteCacheFolder(const std::string& site_id) {
    if (!common::IsPlainComponent(site_id)) {
        logging::Error("网站缓存目录不合法：", site_id);
        return false;
    }
    return DeleteFileAll(WwwRootDir() + "/" + site_id + "/*", {WwwRootDir()}, {".well-known"});
}

}  // namespace pl::pub
