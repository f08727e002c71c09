// A master's rule data and configuration in step with its nodes: the nodes' recent rule-hit
// lines in the cache, and the full configuration push when it was asked for.
#include <algorithm>
#include <map>
#include <mutex>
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

// Retry spacing of the configuration push after failed runs: 3 s doubling up to 48 s, so a
// node that keeps refusing is not pushed to every 3 s while the flag stays up for the retry.
struct PushRetry {
    std::mutex mu;
    int failures = 0;
    int64_t not_before = 0;
};
PushRetry& Retry() {
    static PushRetry r;
    return r;
}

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
    if (!cache::Has(cluster_core::kSyncAllConfigFlag)) {
        logging::Debug("************** 主配置同步被控 ********* >> 无需同步");
        return;
    }
    auto& retry = Retry();
    {
        std::lock_guard lock(retry.mu);
        if (clock::Unix() < retry.not_before) return;
    }
    // Taken before the files are read, so a change made during the push asks for another one.
    (void)cache::Remove(cluster_core::kSyncAllConfigFlag);
    const auto& tools = cluster_core::ToolsSingleton();
    const auto sids = tools.GetSidListWithoutItself();
    std::vector<std::string> refused;
    const Err e = tools.SyncAllBySidList(sids, &refused);
    {
        std::lock_guard lock(retry.mu);
        if ((e || !refused.empty()) && !sids.empty()) {
            // Some node did not take the files (not reached, or its write failed and left it
            // half old, half new): ask again, after a pause that grows.
            retry.failures = std::min(retry.failures + 1, 5);
            retry.not_before = clock::Unix() + (int64_t{3} << (retry.failures - 1));
            tools.SyncAll();
        } else {
            retry.failures = 0;
            retry.not_before = 0;
        }
    }
    if (e) logging::Error("同步主控所有配置文件到所有被控节点失败：", e);
    logging::Debug("************** 主配置同步被控 ********* >> 完成");
}

}  // namespace pl::providers
