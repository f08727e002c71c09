// A master's rule data and configuration in step with its nodes: the nodes' recent rule-hit
// lines in the cache, and the full configuration push: to every node when it was asked for,
// else to the nodes owed one (back after an absence, or not taking the last one).
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "providers/cron.h"
#include "providers/cron_internal.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/cluster_core/tools.h"
#include "public/node_info.h"
#include "types/node_info.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::providers {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRuleHitKeyPrefix = "cron_sync_get_rule_hit_list_";
constexpr int64_t kRuleHitLifetime = 120;

}  // namespace

bool cronProvider::dataNoTypeToArreyMap(const Json& value, Json& list) {
    list = Json::array();
    if (value.is_null()) return true;
    if (!value.is_array()) {
        logging::Error("未知类型数据转换失败", std::string("not a list: ") + value.type_name());
        return false;
    }
    for (const auto& item : value) {
        if (!item.is_object() && !item.is_null()) {
            logging::Error("未知类型数据转换失败", std::string("list item not an object: ") + item.type_name());
            list = Json::array();
            return false;
        }
        list.push_back(item.is_null() ? Json::object() : item);
    }
    return true;
}

void cronProvider::SyncRuleHitLog() {
    static std::atomic<bool> busy{false};
    SingleRun run(busy);
    if (!run.held()) return;
    logging::Info("*****************开始同步规则命中日志");
    const auto nodes = pub::GetNodeInfo();
    if (nodes.empty()) return;
    (void)cluster_core::ClusterUpperSingleton().PushEvents(
        cluster_core::ToolsSingleton().GetSidListAll(), cluster_core::events::kReportSyncGetRuleHitList,
        nullptr,
        [&](const cluster_core::ClusterMessage& m) -> Err {
            if (!m.Status) {
                logging::Error("获取被控数据失败(规则命中日志)", m.ErrMsg);
                return {};
            }
            const auto id = NodeIdOf(nodes, m.Sid);
            if (!id) {
                logging::Error("获取被控id失败");
                return {};
            }
            Json list;
            if (!dataNoTypeToArreyMap(m.Data, list)) {
                logging::Error("转类型失败9 (规则命中日志)断言失败 真实类型是:", std::string(m.Data.type_name()));
                return {};
            }
            (void)cache::Set(kRuleHitKeyPrefix + std::to_string(*id), std::move(list), kRuleHitLifetime);
            return {};
        },
        Context::WithTimeout(50s));
    logging::Info("*****************同步规则命中日志 结束");
}

void cronProvider::SyncAllClusterLowerConfig() {
    static std::atomic<bool> busy{false};
    SingleRun run(busy);
    if (!run.held()) return;
    auto& owed = cluster_core::OwedFullPushes();
    const bool all = cache::Has(cluster_core::kSyncAllConfigFlag);
    if (!all && owed.Empty()) {
        logging::Debug("************** 主配置同步被控 ********* >> 无需同步");
        return;
    }
    const int64_t now = clock::Unix();
    // Read before the online list: a node is marked present before it is owed, so an owed node
    // that is online now is in that list.
    const auto due = owed.Due(now);
    // Taken before the files are read, so a change made during the push asks for another one.
    if (all) (void)cache::Remove(cluster_core::kSyncAllConfigFlag);
    const auto& tools = cluster_core::ToolsSingleton();
    const auto online = tools.GetSidListWithoutItself();
    // An owed node that is gone or offline is owed again when it comes back.
    owed.KeepOnly(online);
    std::vector<std::string> targets;
    if (all) {
        targets = online;
    } else {
        const std::set<std::string> is_due(due.begin(), due.end());
        for (const auto& sid : online)
            if (is_due.count(sid)) targets.push_back(sid);
    }
    // A push asked for with no node online fails as such (logged below); a debt waits.
    if (targets.empty() && !all) return;
    std::vector<std::string> not_taken;
    const Err e = tools.SyncAllBySidList(targets, &not_taken);
    // A node that did not take the files (not reached, or its write failed and left it half
    // old, half new) is pushed again on its own, after a pause that grows; the others are done.
    const std::set<std::string> missed(not_taken.begin(), not_taken.end());
    for (const auto& sid : targets) owed.Done(sid, !missed.count(sid), now);
    if (e) logging::Error("同步主控所有配置文件到所有被控节点失败：", e);
    logging::Debug("************** 主配置同步被控 ********* >> 完成");
}

}  // namespace pl::providers
