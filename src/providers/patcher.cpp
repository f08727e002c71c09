/*
 * Clears old engine data and writes the rule-hit type file, leaving an empty marker file for each
 * patch done. Run creates the marker folder, asks isPatched about a name, runs that patch's steps
 * and then calls patch to leave the marker.
 */
#include "providers/patcher.h"

#include <cstdio>
#include <filesystem>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "public/engine_control.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/http_post_by_token.h"
#include "public/rule_hit_log.h"
#include "types/rule_files.h"

namespace pl::providers {
namespace {

// Removes a folder with everything in it; a missing one is no error.
Err RemoveAll(const std::string& path) {
    std::error_code ec;
    // The error_code form reports a file system failure through ec instead of throwing it.
    std::filesystem::remove_all(path, ec);
    if (ec) return Err("unlinkat " + path + ": " + ec.message());
    return {};
}

void PrintLine(const Err& e) {
    const std::string line = e.Error() + "\n";
    std::fputs(line.c_str(), stdout);
    // Flushed so that the line shows at once even when stdout is a pipe or a file.
    std::fflush(stdout);
}

}  // namespace

patcher::patcher() : rootPath(common::AbsPath("./data/.tags")) {}

void patcher::Run() const {
    // 0755 rather than the files' 0644: a folder needs its search bit.
    if (auto e = common::MkdirAll(rootPath, 0755)) {
        logging::Error("补丁标记根目录创建失败：", e);
        return;
    }
    // The marker comes after the steps: a start interrupted between them runs the steps again.
    if (!isPatched("clear_webcache_v1")) {
        DeleteSpeedOldData();
        DeleteRulesHitOldData();
        (void)patch("clear_webcache_v1");
    }
    if (!isPatched("clear_webcache_v2")) {
        AddHitRuleTypeJson();
        (void)patch("clear_webcache_v2");
    }
}

bool patcher::isPatched(std::string_view name) const {
    // Existence alone counts; the marker's content is not read.
    return common::PathExists(rootPath + "/" + std::string(name));
}

Err patcher::patch(std::string_view name) const { return pub::WriteFile(rootPath + "/" + std::string(name), ""); }

void DeleteSpeedOldData() {
    if (auto e = RemoveAll(common::HostPath("/www/palisor/nginx/conf.d/waf/data/speed_total/"))) {
        PrintLine(e);
        logging::Error("清空网站统计失败：", e);
    }
    // Runs even when the first folder could not be removed.
    if (auto e = RemoveAll(common::HostPath("/www/palisor/nginx/conf.d/waf/data/speed_cache/"))) {
        PrintLine(e);
        logging::Error("清空网站缓存失败：", e);
    }
}

void DeleteRulesHitOldData() {
    if (auto r = pub::ClearRuleHitLog(); !r.ok()) logging::Error("删除规则命中日志文件失败：", r.err());
}

void AddHitRuleTypeJson() {
    (void)pub::WriteRuleHitType(pub::RuleHitTypePath(), pub::DefaultRuleHitType());
    (void)pub::EngineNotify(pub::kUpdateRule);
}

}  // namespace pl::providers
