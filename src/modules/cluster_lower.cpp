/*
 * Serves the master's management of its nodes: adding, changing, removing and listing them,
 * install and update commands, and figures for the dashboard and charts. Lasting data sits in the
 * database, with cluster_nodes at the centre, while install progress, update flags, live figures
 * and online marks are cache entries found by prefix plus key or sid. Changes of a node's group
 * run inside the load group helpers' transaction, so the node row, the group and the queued site
 * events are written through one connection. Commands to nodes leave through the upper's
 * PushEvent. The member lock mu_ guards the creation of the master's own row and the file of
 * server addresses.
 */
#include "modules/cluster_lower.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/random.h"
#include "core/common/record.h"
#include "core/registry.h"
#include "core/request.h"
#include "core/server_ip.h"
#include "modules/site_sync.h"
#include "modules/wafmasterload.h"
#include "public/cluster_core/cipher.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/event_bus.h"
#include "public/cluster_core/link_tokens.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/cluster_core/sync_hooks.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/dates.h"
#include "public/db/mysql.h"
#include "public/db/query.h"
#include "public/db_helpers.h"
#include "public/files.h"
#include "public/load_balance.h"
#include "types/cluster_nodes.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// How long an install key can be polled through InstallStatus, and how long an update or repair
// flag holds back the next command to the same node.
constexpr int64_t kInstallLifetime = 600;
constexpr int64_t kUpdatingLifetime = 600;
constexpr std::string_view kRealtimePrefix = "CLUSTER_LOWER_REALTIME__";

// Shared by Create and Update. A group_id of 0 means no load group; the sid picks the row and is
// not itself changed by either.
struct NodeParams {
    std::string sid;
    int64_t group_id = 0;
    std::string remark;
    types::ClusterNodeDetail detail;
    PL_RECORD(NodeParams, PL_FIELD(sid, "sid"), PL_FIELD(group_id, "group_id"), PL_FIELD(remark, "remark"),
              PL_FIELD(detail, "detail"))
};

struct SidsParams {
    std::vector<std::string> sid;
    PL_RECORD(SidsParams, PL_FIELD(sid, "sid"))
};

struct SidParams {
    std::string sid;
    PL_RECORD(SidParams, PL_FIELD(sid, "sid"))
};

struct ServerIpParams {
    std::string server_ip;
    PL_RECORD(ServerIpParams, PL_FIELD(server_ip, "server_ip"))
};

struct KeyParams {
    std::string key;
    PL_RECORD(KeyParams, PL_FIELD(key, "key"))
};

struct ChartParams {
    std::string sid;
    int64_t show_type = 0;
    std::string mountpoint;
    PL_RECORD(ChartParams, PL_FIELD(sid, "sid"), PL_FIELD(show_type, "show_type"), PL_FIELD(mountpoint, "mountpoint"))
};

// The dashboard and chart replies.
struct ClusterNodeDashboard {
    types::ClusterNodes state;
    int64_t today_request = 0;
    int64_t today_malicious = 0;
    int64_t sites = 0;
    PL_RECORD(ClusterNodeDashboard, PL_FIELD(state, "state"), PL_FIELD(today_request, "today_request"),
              PL_FIELD(today_malicious, "today_malicious"), PL_FIELD(sites, "sites"))
};

// Written by InstallCommand and read by GetIps, both under mu_.
std::string ServerIpsPath() { return common::AbsPath("./data/.cluster-server-ips"); }

// Puts the caller's lead in front of an error and gives a new Err. Wrapping the same error twice
// would show two leads.
Err Wrap(const char* lead, const Err& e) { return Err(std::string(lead) + e.Error()); }

// The cached live figures of a node, an empty record when there are none.
types::ClusterNodeRealtime CachedRealtime(const std::string& sid) {
    // A cached value that doesn't decode is not reported: live figures are an extra and must not
    // fail a list or dashboard.
    types::ClusterNodeRealtime rt;
    if (auto v = cache::Get(std::string(kRealtimePrefix) + sid)) (void)FromJson(*v, rt);
    return rt;
}

// Turns the sid that requests carry into the numeric row id by which the count and chart tables
// know a node.
Result<int64_t> NodeIdBySid(const std::string& sid) {
    auto v = pub::M("cluster_nodes").Where("sid = ?", sid).Value("id");
    if (!v.ok()) return v.err();
    return pub::InterfaceToInt64(*v);
}

}  // namespace

ResponsePtr ClusterLower::Create(core::Request& r) {
    NodeParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    if (p.sid.empty()) return Fail("缺少参数：sid");
    if (p.remark.empty()) return Fail("节点备注不能为空");
    // Create never inserts: the row must exist already, and this call only completes it with
    // group, remark and detail. A sid without a row is therefore refused as not installed.
    auto row = pub::M("cluster_nodes").Field({"id"}).Where("sid = ?", p.sid).Find();
    if (!row.ok()) return Fail(row.err());
    if (row->is_null()) return Fail("添加节点失败：该节点未安装成功");
    const int64_t id = pub::InterfaceToInt64((*row)["id"]);
    if (Err e = p.detail.Validate()) return Fail(Wrap("添加节点失败：", e));
    auto detail = types::NodeDetailText(p.detail);
    if (!detail.ok()) return Fail(Wrap("添加节点失败：", detail.err()));

    // A node serves one group: one it is still tied to lets it go first (its list, its sites).
    bool joining = false;
    // The callback sets joining first, so a failure after the call tells where it arose. Errors
    // from before the callback still need the lead text; those from inside it already carry one
    // and are passed on as they are.
    Err step = JoinLoadGroup(p.group_id, {p.sid}, [&](db::MySql& tx) -> Err {
        joining = true;
        if (p.group_id > 0) {
            if (Err e = pub::JoinNodeToLoadBalanceIn(tx, p.group_id, id))
                return Wrap("添加节点失败, 无法将节点添加到负载均衡组：", e);
            // The node joins a group: it is sent the group's sites.
            if (Err e = QueueGroupSites(tx, p.group_id, SiteSyncAction::kSend, clock::Unix(), p.sid))
                return Wrap("添加节点失败：", e);
        }
        // The row is written through tx, like the group change and the queued sites, and not
        // through pub::M, which would put it outside the transaction.
        Json values = Json::object();
        values["sid"] = p.sid;
        values["group_id"] = p.group_id;
        values["remark"] = p.remark;
        values["detail"] = *detail;
        values["status"] = 1;
        auto u = tx.NewQuery().Table("cluster_nodes").Where("sid = ?", p.sid).Update(values);
        if (!u.ok()) return Wrap("添加节点失败：", u.err());
        return {};
    });
    if (step) return Fail(joining ? step : Wrap("添加节点失败, ", step));
    return Success("添加成功");
}

ResponsePtr ClusterLower::Update(core::Request& r) {
    NodeParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    if (p.sid.empty()) return Fail("缺少参数：sid");
    if (p.remark.empty()) return Fail("节点备注不能为空");
    if (Err e = p.detail.Validate()) return Fail(Wrap("修改节点失败：", e));
    auto detail = types::NodeDetailText(p.detail);
    if (!detail.ok()) return Fail(Wrap("修改节点失败：", detail.err()));

    // Keeps Id 0 when no row is found, and the code below uses Id > 0 as its test for an existing
    // node.
    types::ClusterNodesFromDatabase current;
    // The error text is the only sign that separates "no row" from a real database failure, so it
    // must stay equal to what FindAs gives. An absent node is tolerated just for group 0; with a
    // group there would be nothing to join.
    if (Err e = pub::M("cluster_nodes").Field({"id", "group_id"}).Where("sid = ?", p.sid).FindAs(current)) {
        // A sid without a row changes nothing: the update below would touch no row either.
        if (e.Error() != "FindAs(): empty result" || p.group_id > 0) return Fail(e);
    }
    // Group 0 takes the node out of its group too, so its row and the group's list agree; a node
    // serves one group, so every other group that still holds it lets it go (its list, its sites).
    const bool moves = current.Id > 0 && current.GroupId != p.group_id;
    // Stays empty for a sid without a row, so that no unknown node is handed to the group change.
    std::vector<std::string> sids;
    if (current.Id > 0) sids.push_back(p.sid);
    bool joining = false;
    Err step = JoinLoadGroup(p.group_id, sids, [&](db::MySql& tx) -> Err {
        joining = true;
        // From group 3 to 5 the node is joined to 5 and sent its sites. From 5 to 5 it is joined
        // again, but nothing is queued because it hasn't moved. From 5 to 0 this block is skipped,
        // and leaving the group rests with JoinLoadGroup.
        if (current.Id > 0 && p.group_id > 0) {
            if (Err e = pub::JoinNodeToLoadBalanceIn(tx, p.group_id, current.Id))
                return Wrap("添加节点失败, 无法将节点添加到负载均衡组：", e);
            if (moves)
                if (Err e = QueueGroupSites(tx, p.group_id, SiteSyncAction::kSend, clock::Unix(), p.sid))
                    return Wrap("修改节点失败：", e);
        }
        // Unlike Create, this leaves the status column alone, so an edit doesn't alter it.
        Json values = Json::object();
        values["sid"] = p.sid;
        values["group_id"] = p.group_id;
        values["remark"] = p.remark;
        values["detail"] = *detail;
        auto u = tx.NewQuery().Table("cluster_nodes").Where("sid = ?", p.sid).Update(values);
        if (!u.ok()) return Wrap("修改节点失败：", u.err());
        return {};
    });
    if (step) return Fail(joining ? step : Wrap("添加节点失败, ", step));
    return Success("操作成功");
}

ResponsePtr ClusterLower::Remove(core::Request& r) {
    SidsParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    if (p.sid.empty()) return Fail("请选择要删除的节点");
    std::vector<types::ClusterNodesFromDatabase> rows;
    if (Err e = pub::M("cluster_nodes").Field({"id", "group_id", "sid"}).WhereIn("sid", p.sid).SelectAs(rows))
        return Fail(Wrap("删除节点失败：", e));
    if (rows.empty()) return Fail("无可删除的节点");
    // Both lists come from the rows found, not from the request, so sids that match no row are
    // ignored as long as at least one does match.
    std::vector<int64_t> groups;
    std::vector<std::string> removed;
    for (const auto& row : rows) {
        groups.push_back(row.GroupId);
        removed.push_back(row.Sid);
    }
    // All the groups concerned are handed over at once, so one transaction covers the whole
    // selection: an error for any node makes the callback fail for all of them.
    Err step = pub::RunInLoadGroups(groups, [&](db::MySql& tx) -> Err {
        for (const auto& row : rows) {
            // A node without a group has no group list to be taken from; its row is still deleted
            // below.
            if (row.GroupId <= 0) continue;
            if (Err e = pub::DeleteNodeFromLoadBalanceIn(tx, row.GroupId, row.Id)) return Wrap("删除节点失败：", e);
        }
        auto d = tx.NewQuery().Table("cluster_nodes").WhereIn("sid", p.sid).Delete();
        if (!d.ok()) return Wrap("删除节点失败：", d.err());
        // The node's credentials go with its row: a heartbeat with the old token re-creates nothing.
        if (Err e = cluster_core::DeleteNodeTokensIn(tx, removed)) return Wrap("删除节点失败：", e);
        // In this table node_id is matched against sids, whereas in the day count and chart tables
        // it is the numeric row id. The two must not be swapped.
        if (auto q = tx.NewQuery().Table("wait_sync_nodes").WhereIn("node_id", removed).Delete(); !q.ok())
            return Wrap("删除节点失败：", q.err());
        return {};
    });
    if (step) return Fail(step);
    // From here on the transaction has succeeded. What follows lies outside the database and can't
    // be rolled back with it, so it must not move up into the callback.
    cluster_core::ForgetNodeTokens(removed);
    // Queues go only once the rows are gone, so a refused removal loses no waiting event.
    for (const auto& sid : removed) (void)cache::Remove(std::string(cluster_core::kLowerExistsPrefix) + sid);
    // The bus is absent when none was installed; the removal counts as done either way.
    if (auto bus = cluster_core::InstalledEventBus()) {
        for (const auto& sid : removed) bus->RemoveLower(sid);
    }
    return Success("操作成功");
}

// Before it lists anything, this makes sure that the master has a row of its own, then pages
// through the nodes and adds to each its group name, live figures and online state.
ResponsePtr ClusterLower::List(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    const std::string self = authorization::SID();
    // A failed count also reads as "no own row". That leads to one more attempt to add it, which
    // the duplicate clause of the insert absorbs.
    bool has_own_row;
    {
        // The shared lock ends with this block because a shared mutex can't be upgraded: asking
        // for the exclusive lock while still holding the shared one would deadlock.
        std::shared_lock lk(mu_);
        auto n = pub::M("cluster_nodes").Where("sid = ? AND itself = ?", self, 1).Count(true);
        has_own_row = n.ok() && *n > 0;
    }
    if (!has_own_row) {
        // Two requests can both have seen the row missing and then come here one after the other,
        // so the insert has to cope with a row that already exists. The result of the push is
        // dropped: a list without the own row is still a list, and the next call tries again.
        std::unique_lock lk(mu_);
        (void)cluster_core::ClusterUpperSingleton().PushEvent(
            self, cluster_core::events::kSystemGetSystemInfo, nullptr,
            [&self](const cluster_core::ClusterMessage& m) -> Err {
                // A reply that reports failure adds no row and raises no error.
                if (!m.Status) return {};
                types::ClusterNodeDetail d;
                if (Err e = FromJson(m.Data, d)) return e;
                auto text = JsonEncode(ToJson(d));
                if (!text.ok()) return text.err();
                Json row = Json::object();
                row["status"] = 1;
                row["is_online"] = 1;
                row["create_time"] = clock::Unix();
                row["itself"] = 1;
                row["sid"] = self;
                row["remark"] = "主控节点";
                row["detail"] = *text;
                // On a row with the same key just these four columns are refreshed; its
                // create_time and detail stay as they were.
                auto ins = pub::M("cluster_nodes")
                               .Duplicate({{"status", "values(`status`)"},
                                           {"is_online", "values(`is_online`)"},
                                           {"itself", "values(`itself`)"},
                                           {"remark", "values(`remark`)"}})
                               .Insert(row);
                return ins.ok() ? Err() : ins.err();
            });
    }

    // The left join keeps nodes whose group_id matches no group, such as 0, and IFNULL gives them
    // an empty name. An inner join would drop them from the list.
    auto q = pub::M("cluster_nodes AS n")
                 .Field({"n.*", "IFNULL(l.load_name, '') AS group_name"})
                 .Join("LEFT", "load_balance AS l", "n.group_id = l.id");
    if (Err e = pub::AddQueryWithKeyword(*params, [&q](const std::string& kw) { q.Where("n.remark LIKE ?", "%" + kw + "%"); }))
        return Fail("获取请求参数失败：" + e.Error());
    auto page = pub::SimplePage(q.Order("n.id", "asc"), *params);
    if (!page.ok()) return Fail(Wrap("获取节点列表失败：", page.err()));
    Json list = Json::array();
    // A single row that can't be converted fails the whole reply. The group name is added to the
    // JSON afterwards because it is read from the query row, not from the converted node.
    for (const auto& row : (*page)["list"]) {
        types::ClusterNodesFromDatabase raw;
        if (Err e = FromJson(row, raw)) return Fail(Wrap("获取节点列表失败：", e));
        auto node = types::ToClusterNodes(raw);
        if (!node.ok()) return Fail(Wrap("获取节点列表失败：", node.err()));
        node->Realtime = CachedRealtime(node->Sid);
        // Replaces the stored is_online value by the present state: a node counts as online while
        // its cache entry exists, and the master itself always does.
        node->IsOnline = node->Sid == self || cache::Has(std::string(cluster_core::kLowerExistsPrefix) + node->Sid) ? 1 : 0;
        Json shown = ToJson(*node);
        shown["group_name"] = row.contains("group_name") ? pub::InterfaceToString(row["group_name"]) : "";
        list.push_back(std::move(shown));
    }
    Json out = Json::object();
    out["total"] = (*page)["total"];
    out["list"] = std::move(list);
    return Success(out);
}

ResponsePtr ClusterLower::GetIps(core::Request&) {
    Json ips = Json::array();
    {
        std::shared_lock lk(mu_);
        // An unreadable or absent file just means that no address was stored yet, but a file that
        // doesn't decode fails the request. The two detected addresses are added at the end in
        // every case, even when they repeat a stored one.
        if (auto bytes = common::ReadFile(ServerIpsPath()); bytes.ok()) {
            auto v = JsonDecode(*bytes);
            if (!v.ok()) return Fail(v.err());
            std::vector<std::string> stored;
            if (Err e = FromJson(*v, stored)) return Fail(e);
            for (auto& s : stored) ips.push_back(std::move(s));
        }
    }
    const auto [public_ip, local_ip] = core::GetServerIp();
    ips.push_back(public_ip);
    ips.push_back(local_ip);
    return Success(ips);
}

ResponsePtr ClusterLower::InstallCommand(core::Request& r) {
    ServerIpParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    // This key ties the command to its progress: it goes into the script's payload and is the
    // cache key that InstallStatus is asked for. The script is generated first, so a failure there
    // leaves neither file nor cache entry.
    const std::string key = common::RandomStr3(32);
    Json payload = Json::object();
    payload["key"] = key;
    auto cmd = cluster_core::GenerateInstallScript(p.server_ip, payload);
    if (!cmd.ok()) return Fail(Wrap("获取安装命令失败：", cmd.err()));
    {
        // The file is replaced, not extended, so it holds just the address of the latest command.
        std::unique_lock lk(mu_);
        Json ips = Json::array({p.server_ip});
        if (Err e = common::WriteFileAtomic(ServerIpsPath(), JsonDump(ips), 0644))
            return Fail(Wrap("获取安装命令失败：", e));
    }
    // The entry must exist before the key is returned, since InstallStatus refuses a key that it
    // can't find.
    if (Err e = cache::Set(std::string(cluster_core::kInstallPrefix) + key, ToJson(types::ClusterLowerInstallStatus{}),
                           kInstallLifetime))
        return Fail(Wrap("获取安装命令失败：", e));
    Json out = JsonRecord();
    out["key"] = key;
    out["cmd"] = *cmd;
    return Success(out);
}

ResponsePtr ClusterLower::InstallStatus(core::Request& r) {
    KeyParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    if (p.key.empty()) return Fail("缺少参数：key");
    // With status 0 the entry stays and can be polled again. With any other value it is removed,
    // so the next poll with that key gets the "not found" answer, the same as for an unknown key.
    const std::string cache_key = std::string(cluster_core::kInstallPrefix) + p.key;
    auto v = cache::Get(cache_key);
    if (!v) return Fail("未查询到该节点安装信息");
    types::ClusterLowerInstallStatus status;
    (void)FromJson(*v, status);
    // A completed installation is reported once.
    if (status.Status != 0) (void)cache::Remove(cache_key);
    return Success(ToJson(status));
}

ResponsePtr ClusterLower::pushVersionCommand(core::Request& r, bool upgrade) {
    SidParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    if (p.sid.empty()) return Fail("缺少参数：sid");
    // Update and repair share this one flag per node, so either of them blocks the other while it
    // is set. The flag is set only after the push succeeded; a failed push can thus be repeated at
    // once.
    const std::string flag = std::string(cluster_core::kUpdatingPrefix) + p.sid;
    if (cache::Has(flag)) return Fail("被控节点更新失败: 被控节点正在更新中");
    if (Err e = cluster_core::ClusterUpperSingleton().PushEvent(
            p.sid, upgrade ? cluster_core::events::kSystemUpdate : cluster_core::events::kSystemRepair,
            nullptr))
        return Fail(Wrap(upgrade ? "被控节点更新失败：" : "被控节点修复失败：", e));
    (void)cache::Set(flag, Json::object(), kUpdatingLifetime);
    return Success(upgrade ? "已通知被控节点进行更新操作" : "已通知被控节点进行修复操作");
}

ResponsePtr ClusterLower::Upgrade(core::Request& r) { return pushVersionCommand(r, true); }
ResponsePtr ClusterLower::Repair(core::Request& r) { return pushVersionCommand(r, false); }

ResponsePtr ClusterLower::Dashboard(core::Request& r) {
    SidParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    if (p.sid.empty()) return Fail("缺少参数：sid");
    auto node = cluster_core::ToolsSingleton().GetClusterNodeBySid(p.sid);
    if (!node.ok()) return Fail(Wrap("获取节点信息失败：", node.err()));
    // The sid is enough for the node record and the live figures, but the day counts are stored
    // under the row id.
    auto id = NodeIdBySid(p.sid);
    if (!id.ok()) return Fail(Wrap("获取图表数据失败: ", id.err()));
    ClusterNodeDashboard d;
    d.state = std::move(*node);
    d.state.Realtime = CachedRealtime(p.sid);
    auto day = pub::M("cluster_day_counts")
                   .Field({"total", "malicious"})
                   .Where("node_id = ? AND timestamp_day = ?", *id, pub::ZeroTimestamp())
                   .Find();
    if (!day.ok()) return Fail(Wrap("获取节点信息失败：", day.err()));
    // No row for today means no requests were counted yet, and the two totals keep their 0.
    if (day->is_object()) {
        d.today_request = pub::InterfaceToInt64((*day)["total"]);
        d.today_malicious = pub::InterfaceToInt64((*day)["malicious"]);
    }
    // Sites hang on the load group, not on the node, so this counts those whose group equals the
    // node's current one.
    auto n = pub::M("site_info AS s")
                 .Join("INNER", "cluster_nodes AS n", "s.load_group_id = n.group_id")
                 .Where("n.id = ?", *id)
                 .Count(true);
    if (!n.ok()) return Fail(Wrap("获取节点信息失败：", n.err()));
    d.sites = *n;
    return Success(ToJson(d));
}

ResponsePtr ClusterLower::ChartData(core::Request& r) {
    ChartParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    if (p.sid.empty()) return Fail("缺少参数：sid");
    if (p.show_type == 0) return Fail("缺少参数：show_type");
    if (p.mountpoint.empty()) return Fail("缺少参数：mountpoint");
    // The span is in seconds: one hour, one day or one week back from the current minute.
    int64_t span = 0;
    switch (p.show_type) {
        case 1: span = 3600; break;
        case 2: span = 86400; break;
        case 3: span = 604800; break;
        default: return Fail("获取图表数据失败：无效的show_type " + std::to_string(p.show_type));
    }
    auto id = NodeIdBySid(p.sid);
    if (!id.ok()) return Fail(Wrap("获取图表数据失败: ", id.err()));
    // Integer division cuts the time down to a full minute. At 7265 with show_type 1, end is 121 *
    // 60 = 7260 and start is 3660.
    const int64_t end = clock::Unix() / 60 * 60, start = end - span;

    // One entry per chart: the reply's member, its table and its value columns. These names are
    // pasted into the SQL text, so they must remain constants and never come from the request.
    struct Series {
        const char* member;
        const char* table;
        std::vector<const char*> values;
        bool disk = false;
    };
    const Series series[] = {
        {"qps", "cluster_node_qps_per_minutes", {"qps"}},
        {"resource_time", "cluster_node_resource_time_per_minutes", {"resource_time"}},
        {"website_flow", "cluster_node_website_flow_per_minutes", {"upload", "download"}},
        {"errcode",
         "cluster_node_errcode_per_minutes",
         {"err_40x", "err_499", "err_500", "err_502", "err_503", "err_504", "total_request"}},
        {"system", "cluster_node_system_per_minutes", {"cpu", "mem", "upload", "download"}},
        {"disk", "cluster_node_disk_per_minutes", {"read", "write", "used"}, true},
    };
    Json out = JsonRecord();
    for (const auto& s : series) {
        auto q = pub::M(s.table).WhereBetween("create_time", start, end).Where("node_id = ?", *id);
        // The fields are read from a row `d` that may be missing for a minute; IFNULL then
        // supplies the node id and zeros, so a gap shows as 0 and not as null. Only the numeric id
        // is written into the text.
        std::vector<std::string> fields = {"IFNULL(`d`.`node_id`, " + std::to_string(*id) + ") AS `node_id`"};
        std::vector<std::string> columns = {"create_time", "node_id"};
        for (const char* v : s.values) {
            columns.push_back(v);
            fields.push_back(std::string("IFNULL(`d`.`") + v + "`, 0) AS `" + v + "`");
        }
        if (s.disk) {
            q.Where("mountpoint = ?", p.mountpoint);
            columns.push_back("mountpoint");
            // The requested mountpoint goes in only as a bound value: the zero rows get it below.
            fields.push_back("IFNULL(`d`.`mountpoint`, '') AS `mountpoint`");
        }
        q.Field(columns);
        Json points = Json::array();
        if (Err e = cluster_core::ToolsSingleton().QueryChartData(q, {start, end}, points, "time_minute", fields,
                                                                  "create_time"))
            return Fail(Wrap("获取图表数据失败: ", e));
        // Overwrites the member on each point, so the filler minutes, which carry an empty
        // mountpoint, look like the measured ones.
        if (s.disk)
            for (auto& pt : points) pt["mountpoint"] = p.mountpoint;
        out[s.member] = std::move(points);
    }
    return Success(out);
}

void RegisterClusterLowerRoutes() {
    // Static because the registry is given its address, and all requests share this object and its
    // lock.
    static ClusterLower instance;
    core::RegisterModule(&instance, "ClusterLower",
                         {PL_METHOD(ClusterLower, Create), PL_METHOD(ClusterLower, Update),
                          PL_METHOD(ClusterLower, Remove), PL_METHOD(ClusterLower, List),
                          PL_METHOD(ClusterLower, GetIps), PL_METHOD(ClusterLower, InstallCommand),
                          PL_METHOD(ClusterLower, InstallStatus), PL_METHOD(ClusterLower, Upgrade),
                          PL_METHOD(ClusterLower, Repair), PL_METHOD(ClusterLower, Dashboard),
                          PL_METHOD(ClusterLower, ChartData)});
}

void RegisterClusterLower() {
    // In any other cluster state neither the routes nor the hook for Create are set up.
    if (cluster_core::ClusterState() != 1) return;
    RegisterClusterLowerRoutes();
    cluster_core::AddSyncAllHooks("ClusterLower", {"Create"});
}

}  // namespace pl::modules
