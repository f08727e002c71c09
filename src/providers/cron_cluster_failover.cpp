// Failover of faulty nodes: the nodes of every load-balance group with the check on are probed
// ("is the engine running?"); five failed probes in a row take a node out of its group, and a
// node that answers both probes of a later run is put back. The last node of a group stays.
#include <algorithm>
#include <set>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "modules/site_sync.h"
#include "providers/cron.h"
#include "providers/cron_internal.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/database.h"
#include "public/db/mysql.h"
#include "public/load_balance.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::providers {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kProbeSpacing = 9;   // a pair is probed again only after this many seconds
// cnt rises by one per failed probe and a good one sets it to 0, so the fifth failure in a row
// makes it 5, above 4.
constexpr int64_t kFailThreshold = 4;  // cnt above this: faulty
// Added to last_time, which then lies in the future and keeps the pair out of both queries: moved
// at 1000, it gets 1600 and is due again when 1600 + 9 < now, at 1610.
constexpr int64_t kHoldAfterMove = 600;

struct item {
    int64_t GroupId = 0;
    int64_t NodeId = 0;
    std::string Sid;
    PL_RECORD(item, PL_FIELD(GroupId, "group_id"), PL_FIELD(NodeId, "node_id"), PL_FIELD(Sid, "sid"))
};

// Probes the sids; every sid that answers "running" leaves `unanswered`. Each node is judged by
// its own answer: one unreachable node does not fail the others.
void Probe(const std::vector<std::string>& sids, std::set<std::string>& unanswered) {
    if (sids.empty()) return;
    (void)cluster_core::ClusterUpperSingleton().PushEvents(
        sids, cluster_core::events::kSystemIsRunning, nullptr,
        [&](const cluster_core::ClusterMessage& m) -> Err {
            // A negative answer counts like none: the sid stays in the set, as it does when no
            // reply comes before the 20-second timeout.
            if (m.Status) unanswered.erase(m.Sid);
            return {};
        },
        Context::WithTimeout(20s));
}

void LogOffline(const std::string& sid) { logging::Debug("故障检测中 ----> 检测到节点", sid, "已离线"); }

// Pairs as "(group_id = ? AND node_id = ?)" conditions.
void WherePairs(db::Query& q, const std::vector<item>& pairs) {
    std::string cond;
    Json args = Json::array();
    for (const auto& p : pairs) {
        cond += (cond.empty() ? "" : " OR ") + std::string("(group_id = ? AND node_id = ?)");
        args.push_back(p.GroupId);
        args.push_back(p.NodeId);
    }
    q.Where("(" + cond + ")", args);
}

// The insert decides what cnt means: the failed branch passes 1 and adds it to the stored count,
// the passed branch passes 0 and overwrites.
Json PairRow(const item& p, int64_t cnt, int64_t last_time) {
    Json r = JsonRecord();
    r["group_id"] = p.GroupId;
    r["node_id"] = p.NodeId;
    r["cnt"] = cnt;
    r["last_time"] = last_time;
    return r;
}

}  // namespace

void cronProvider::CorruptTransferTask() {
    static std::atomic<bool> busy{false};
    SingleRun run(busy);
    if (!run.held()) return;
    // One timestamp serves the whole run. Judged pairs are stored with it as last_time, and the
    // move-out query finds this run's pairs by last_time = now, so reading the clock again further
    // down would break that match.
    const int64_t now = clock::Unix();
    logging::Debug("------------开始执行故障检测-----------");
    const std::string spacing = "ccth.last_time + " + std::to_string(kProbeSpacing) + " < ?";

    std::vector<item> candidates;
    if (auto e = pub::M("load_balance lb")
                     .Field({"lb.id group_id", "cn.id node_id", "cn.sid"})
                     .Join("right", "cluster_nodes cn", "lb.id=cn.group_id")
                     .Join("left", "cluster_corrupt_transfer_help ccth", "lb.id=ccth.group_id and cn.id=ccth.node_id")
                     .Where("lb.corrupt_check = ?", 1)
                     .Where("cn.status = ?", 1)
                     .Where("(ccth.last_time is null OR " + spacing + ")", now)
                     .SelectAs(candidates)) {
        logging::Error("故障转移失败：", e);
        return;
    }
    // Pairs moved out come from the helper table, because their node's group_id is 0 and the
    // candidate query no longer finds them. The list is read before this run's judging, so a pair
    // that turns faulty below waits for a later run to be tried again.
    std::vector<item> faulty;
    if (auto e = pub::M("cluster_corrupt_transfer_help ccth")
                     .Field({"ccth.group_id", "ccth.node_id", "ifnull(cn.sid, '') as `sid`"})
                     .Join("left", "cluster_nodes cn", "ccth.node_id=cn.id")
                     .Where("ccth.is_corrupted = ?", 1)
                     .Where(spacing, now)
                     .SelectAs(faulty)) {
        logging::Error("故障节点检测失败：", e);
        return;
    }

    const auto& bus = cluster_core::ClusterUpperSingleton();
    std::set<std::string> unanswered;
    std::vector<std::string> probe;
    // The set starts with every sid, and Probe takes out those that answer. A node in both lists
    // is inserted, and so probed, once. A sid the bus does not have is not probed and stays in the
    // set, which counts as a failure.
    auto enlist = [&](const item& it) {
        if (!unanswered.insert(it.Sid).second) return;
        if (bus.LowerExists(it.Sid))
            probe.push_back(it.Sid);
        else
            LogOffline(it.Sid);
    };
    for (const auto& f : faulty) enlist(f);
    logging::Debug("所有开启的故障检测的负载均衡组：", ToJson(candidates));
    for (const auto& c : candidates) enlist(c);
    // Has to be asked before Probe: here an empty set means nothing was due, afterwards it would
    // mean that all answered.
    if (unanswered.empty()) {
        logging::Debug("故障检测中 --------> 无可检测的负载均衡组 >> 退出");
        return;
    }
    Probe(probe, unanswered);

    std::vector<item> failed, passed;
    for (const auto& c : candidates) (unanswered.count(c.Sid) ? failed : passed).push_back(c);
    if (!failed.empty()) {
        Json rows = Json::array();
        for (const auto& c : failed) {
            logging::Debug("检测到节点", c.Sid, "本次故障");
            rows.push_back(PairRow(c, 1, now));
        }
        // A stored pair gets the new 1 added, so a cnt of 4 becomes 5 and the update that follows
        // flags it; a first failure is inserted with 1.
        auto r = pub::M("cluster_corrupt_transfer_help")
                     .Duplicate({{"cnt", "`cnt` + values(`cnt`)"}, {"last_time", "values(`last_time`)"}})
                     .InsertAll(rows);
        if (!r.ok()) logging::Error("更新节点连续故障次数失败：", r.err());
        (void)pub::M("cluster_corrupt_transfer_help")
            .Where("`cnt` > ?", kFailThreshold)
            .Where("is_corrupted = ?", 0)
            .Update(Json{{"is_corrupted", 1}});
    }
    if (!passed.empty()) {
        Json rows = Json::array();
        for (const auto& c : passed) {
            logging::Debug("检测到节点", c.Sid, "本次正常");
            rows.push_back(PairRow(c, 0, now));
        }
        // Overwrites cnt with 0, and the update that follows clears the flag where cnt is below 5.
        // Pairs moved out earlier keep their cnt of 5 or more and stay flagged.
        auto r = pub::M("cluster_corrupt_transfer_help")
                     .Duplicate({{"cnt", "values(`cnt`)"}, {"last_time", "values(`last_time`)"}})
                     .InsertAll(rows);
        if (!r.ok()) logging::Error("重置节点连续故障次数失败：", r.err());
        (void)pub::M("cluster_corrupt_transfer_help")
            .Where("`cnt` < ?", kFailThreshold + 1)
            .Where("is_corrupted = ?", 1)
            .Update(Json{{"is_corrupted", 0}});
    }

    // Move out: the pairs judged faulty in this run.
    std::vector<item> to_move;
    if (!pub::M("cluster_corrupt_transfer_help ccth")
             .Field({"ccth.group_id", "ccth.node_id", "ifnull(cn.sid, '') as `sid`"})
             .Join("left", "cluster_nodes cn", "ccth.node_id=cn.id")
             .Where("ccth.is_corrupted = ?", 1)
             .Where("ccth.last_time = ?", now)
             .SelectAs(to_move)) {
        std::vector<item> moved;
        for (const auto& p : to_move) {
            logging::Debug("节点", p.Sid, "故障次数达到阈值，触发转移操作 >> 正在执行故障转移中......");
            // A pair that cannot be removed keeps its group and gets no hold, so it can be a
            // candidate again once the probe spacing has passed.
            if (auto e = pub::DeleteNodeFromLoadBalance(p.GroupId, p.NodeId)) {
                logging::Debug("将节点", p.Sid, "从负载均衡组", p.GroupId, "中移除失败：", e);
                continue;
            }
            moved.push_back(p);
        }
        if (!moved.empty()) {
            std::vector<int64_t> ids;
            for (const auto& p : moved) ids.push_back(p.NodeId);
            auto r = pub::M("cluster_nodes").WhereIn("id", ids).Update(Json{{"group_id", 0}});
            if (!r.ok()) logging::Error("更新节点负载均衡组ID失败：", r.err());
            auto q = pub::M("cluster_corrupt_transfer_help");
            WherePairs(q, moved);
            auto h = q.Update(Json{{"last_time", now + kHoldAfterMove}});
            if (!h.ok()) logging::Error("故障转移辅助表失败：", h.err());
        }
    }

    logging::Debug("开始对故障中的节点执行重新检测操作......");
    if (faulty.empty()) {
        logging::Debug("开始对故障中的节点执行重新检测操作...... >> 无故障中的节点 >> 退出");
        return;
    }
    logging::Debug("开始对故障中的节点执行重新检测操作...... >> ", ToJson(faulty));
    // A node comes back only when it answers a second probe in the same run.
    probe.clear();
    for (const auto& f : faulty) {
        if (unanswered.count(f.Sid)) continue;
        // Put back so that the set means "not answered" again, now for the second probe. The
        // candidates are already sorted into failed and passed, so their results are no longer
        // needed. A node listed twice is skipped the second time, as its sid is then in the set.
        unanswered.insert(f.Sid);
        if (bus.LowerExists(f.Sid))
            probe.push_back(f.Sid);
        else
            LogOffline(f.Sid);
    }
    Probe(probe, unanswered);

    std::vector<item> back;
    for (const auto& f : faulty) {
        if (unanswered.count(f.Sid)) continue;
        logging::Debug("故障检测中 ----> 检测到节点", f.Sid, "已恢复正常，正在尝试将其重新添加回负载均衡组中......");
        // Back in the group, the node is sent the group's sites: those made or changed while it
        // was out were queued for the group's nodes of that time only.
        auto readd = [&](db::MySql& tx) -> Err {
            if (Err e = pub::AddNodeToLoadBalanceIn(tx, f.GroupId, f.NodeId)) return e;
            return modules::QueueGroupSites(tx, f.GroupId, modules::SiteSyncAction::kSend, now, f.Sid);
        };
        // When adding the node or queuing its sites fails, the pair is left out of the reset
        // below, so a moved-out pair stays flagged and due for a later run.
        if (auto e = pub::RunInLoadGroups({f.GroupId}, readd)) {
            logging::Debug("故障检测中 ----> 检测到节点", f.Sid,
                           "已恢复正常，正在尝试将其重新添加回负载均衡组中...... >> 失败：", e);
            continue;
        }
        auto r = pub::M("cluster_nodes").Where("id = ?", f.NodeId).Update(Json{{"group_id", f.GroupId}});
        if (!r.ok()) logging::Error("更新节点负载均衡组ID失败：", r.err());
        back.push_back(f);
    }
    if (!back.empty()) {
        auto q = pub::M("cluster_corrupt_transfer_help");
        WherePairs(q, back);
        // Clears the failure record and gives the node ten minutes in the group before it is
        // probed as a candidate.
        auto r = q.Update(Json{{"cnt", 0}, {"is_corrupted", 0}, {"last_time", now + kHoldAfterMove}});
        if (!r.ok()) logging::Error("更新故障转移表失败：", r.err());
    }
    logging::Debug("-----------故障检测结束--------");
}

}  // namespace pl::providers
