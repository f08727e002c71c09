// The site's free nginx text, its logs and its engine run mode.
#include <fcntl.h>
#include <unistd.h>

#include "core/common/json.h"
#include "public/convert.h"
#include "public/engine_control.h"
#include "public/nginx_set_aside.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/site_edit.h"
#include "public/site_internal.h"
#include "public/waf_config.h"
#include "types/paths.h"

namespace pl::pub {
namespace {

std::string LogPath(const std::string& site_id, const std::string& kind) {
    return types::NginxLogDir() + site_id + (kind == "error" ? ".error.log" : ".log");
}

}  // namespace

Err ModifyUserConfigInfo(const std::string& site_id, const std::string& text) {
    if (Err e = CheckRegisteredSite(site_id)) return e;
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return locks.err();
    const std::string path = SiteUserPath(site_id);
    site_detail::Backups backups;
    if (Err e = backups.Take({path})) return e;
    if (WriteEngineFile(path, text)) return Err("写入user_include文件失败");
    // A text nginx refuses would fail every later reload: take it back.
    if (Err e = TestNginxSettingAside(SiteVhostPath(site_id))) {
        backups.Restore(false);
        return e;
    }
    return ReloadTestedNginx();
}

std::string GetUserConfigInfo(const std::string& site_id) {
    if (CheckSiteIdText(site_id)) return {};
    auto text = ReadFileBytes(SiteUserPath(site_id));
    return text.ok() ? *text : std::string();
}

std::string GetSiteLogInfo(const std::string& site_id, const std::string& kind) {
    if (CheckSiteIdText(site_id)) return {};
    auto text = Tail(LogPath(site_id, kind), 1000);
    return text.ok() ? *text : std::string();
}

std::pair<bool, Err> ClearSiteLog(const std::string& site_id, const std::string& kind) {
    if (Err e = CheckRegisteredSite(site_id)) return {false, e};
    // Truncated in place: nginx holds the file open, a replaced file would keep growing unseen.
    const std::string path = LogPath(site_id, kind);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return {false, Err::FromErrno("open " + path)};
    ::close(fd);
    return {true, Err()};
}

}  // namespace pl::pub
