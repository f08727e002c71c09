// Jobs that keep this machine in order in every role: the debug-log folder, nginx when the
// engine stops answering, the rule-hit log's length, the expired site caches and the memory that
// large jobs freed.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/memory.h"
#include "core/common/record.h"
#include "core/common/scope_end.h"
#include "core/logging/logging.h"
#include "providers/cron.h"
#include "providers/cron_internal.h"
#include "public/engine_control.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/shell.h"
#include "public/speed_files.h"

namespace pl::providers {
namespace {

using namespace std::chrono_literals;

// The service script gets this long to restart nginx before the container is restarted.
constexpr auto kRestartScriptLimit = 120s;
constexpr int kHitLogLines = 2000;

std::string RuleHitLogPath() { return common::HostPath("/www/palisor/nginx/conf.d/waf/data/plwaf_rule_hit.json"); }

// What the cache job reads of a site's entry in speed.json.
struct SpeedTimes {
    bool open = false;
    int64_t expire = 0;
    int64_t timestamp = 0;
    PL_RECORD(SpeedTimes, PL_FIELD(open, "open"), PL_FIELD(expire, "expire"), PL_FIELD(timestamp, "timestamp"))
};

}  // namespace

void GiveBackFreedMemory() {
    if (common::FreeHeldBytes() < static_cast<int64_t>(kFreeMemoryToGiveBack)) return;
    const int64_t before = common::ResidentBytes();
    common::GiveMemoryBack();
    logging::Debug("归还空闲内存：", std::to_string((before - common::ResidentBytes()) >> 20) + "MB");
}

void ClearDebugLog() {
    std::error_code ec;
    std::filesystem::remove_all(common::AbsPath("./logs/debug"), ec);
    if (ec) logging::Error("清理debug日志失败：", ec.message());
}

void cronProvider::RestartNginx() {
    // Runs overlap; a run that finds another still checking leaves it to that one.
    if (!TrySetNginxRestarting()) return;
    const AtScopeEnd clear{[] { SetNginxRestartingFlag(false); }};
    if (!pub::NginxDownCheck()) return;
    logging::Error("WAF引擎无响应，正在重启nginx");
    auto script = pub::Exec("bash", {common::HostPath("/www/palisor/plw.init"), "nginx_restart"}, true, true,
                            kRestartScriptLimit);
    if (!script.failure) return;
    if (Err e = pub::RestartNginxContainer()) logging::Error("重启nginx容器失败：", e);
}

void cronProvider::CheckHitLog() {
    const std::string path = RuleHitLogPath();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;
    // The console's own writers of this file (clearing it) wait for the trim.
    auto lock = pub::EngineFileLock::Acquire(path);
    if (!lock.ok()) {
        logging::Error("规则命中日志裁剪失败：", lock.err());
        return;
    }
    auto cut = pub::TrimToLastLines(path, kHitLogLines, 0644);
    if (!cut.ok()) logging::Error("规则命中日志裁剪失败：", cut.err());
}

void cronProvider::CheckSpeedCacheNew() {
    const int64_t now = clock::Unix();
    auto text = pub::ReadFileBytes(pub::SpeedMapPath());
    if (!text.ok()) return;
    auto decoded = JsonDecode(*text);
    if (!decoded.ok()) return;
    std::map<std::string, SpeedTimes> sites;
    if (FromJson(*decoded, sites)) return;
    for (const auto& [site, t] : sites) {
        if (!t.open || t.timestamp + t.expire >= now) continue;
        (void)pub::EmptySiteCacheFolder(site);
        (void)updateSpeedTimestamp(site, now);
    }
}

bool cronProvider::updateSpeedTimestamp(const std::string& site_id, int64_t time) {
    // The cache-rule editors hold the list's lock while they rebuild the map: hold it too, so
    // neither write is lost.
    auto show = pub::EngineFileLock::Acquire(pub::SpeedShowPath());
    auto map = pub::EngineFileLock::Acquire(pub::SpeedMapPath());
    if (!show.ok() || !map.ok()) {
        logging::Error("读原始文件失败lua5：", show.ok() ? map.err() : show.err());
        return false;
    }
    auto text = pub::ReadFileBytes(pub::SpeedMapPath());
    if (!text.ok()) {
        logging::Error("读原始文件失败lua5：", text.err());
        return false;
    }
    auto data = JsonDecode(*text);
    if (!data.ok() || !data->is_object()) {
        logging::Error("解析文件失败：", data.ok() ? Err("not an object") : data.err());
        return false;
    }
    auto entry = data->find(site_id);
    if (entry == data->end() || !entry->is_object()) {
        logging::Error("解析文件失败：", "site " + site_id + " is not an object");
        return false;
    }
    (*entry)["timestamp"] = time;
    if (Err e = pub::WriteJsonFile(pub::SpeedMapPath(), *data, pub::JsonFileForm::kEngine)) {
        logging::Error("Failed to write JSON:", e);
        return false;
    }
    return true;
}

}  // namespace pl::providers
