/*
 * Creates, edits, deletes and lists load-balancing groups, and lists the nodes they can hold. A
 * node's tie to a group is stored in three places that must agree: group_id in its cluster_nodes
 * row, the encoded nodes list in load_balance, and failover holds in
 * cluster_corrupt_transfer_help. Creating and editing go through JoinLoadGroup, which locks the
 * groups concerned, takes the nodes out of their old groups and then runs the caller's own step in
 * the same transaction. Site sends and removals are queued inside that transaction, so they are
 * tied to the membership change that caused them.
 */
#include "modules/wafmasterload.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "core/authorization/server_id.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/registry.h"
#include "core/request.h"
#include "modules/site_sync.h"
#include "modules/wafmastersite.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db_helpers.h"
#include "public/db/mysql.h"
#include "public/db/query.h"
#include "public/load_balance.h"
#include "types/cluster_node_detail.h"
#include "types/load_balance.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// Each group's Id drives the checks and the deletion, while its Name is used for the messages and
// comes from the request, not from the database.
struct DeleteParams {
    std::vector<types::MasterLoadBalanceAll> load_list;
    PL_RECORD(DeleteParams, PL_FIELD(load_list, "load_list"))
};

// The paging values reach the query through SimplePage. The keyword does not: GetLoadBalanceList
// tests it on the rows it has loaded.
struct ListParams {
    std::string keyword;
    int64_t p = 0;
    int64_t p_size = 0;
    PL_RECORD(ListParams, PL_FIELD(keyword, "keyword"), PL_FIELD(p, "p"), PL_FIELD(p_size, "p_size"))
};

// Puts a blank between names but not around them: a and b give "a b", and an empty list gives an
// empty string.
std::string JoinBlank(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
    return out;
}

// Separates a failed query from a missing group, so callers do not report a database failure as an
// unknown group.
Result<bool> GroupExists(int64_t id) {
    auto n = pub::M("load_balance").Where("id = ?", id).Count(true);
    if (!n.ok()) return n.err();
    return *n > 0;
}

// The stored facts of a node's detail column; null is no facts.
Result<types::ClusterNodeDetail> NodeDetail(const Json& column) {
    types::ClusterNodeDetail d;
    if (column.is_null()) return d;
    Json value = column;
    // The column can arrive as JSON text or as a value that is already decoded. Only the text form
    // is decoded here; both then go through FromJson.
    if (column.is_string()) {
        auto decoded = JsonDecode(column.get<std::string>());
        if (!decoded.ok()) return decoded.err();
        value = std::move(*decoded);
    }
    if (Err e = FromJson(value, d)) return e;
    return d;
}

using QueryOn = std::function<db::Query(std::string_view table)>;

// What ties one of the moving nodes to a group other than the one it joins.
struct Holder {
    std::set<std::string> sids;  // every tie: its row, the group's list or a failover hold
    // The part of sids found in the group's own list. LeaveGroupIn edits the list only when this
    // is not empty.
    std::set<std::string> listed;
    std::set<int64_t> held;  // node row ids failover holds out of the group
};

// The groups other than `joined` that hold one of the nodes: the group its row names, any
// group whose list names it (a list an older move left behind) and any group failover holds
// it out of (it still serves that group's sites and would be put back into it).
Result<std::map<int64_t, Holder>> HoldersOf(const QueryOn& q, const std::vector<std::string>& sids, int64_t joined) {
    // The result is keyed by group id. Without nodes it is empty, and returning here avoids a
    // WhereIn over no values.
    std::map<int64_t, Holder> out;
    if (sids.empty()) return out;
    struct NodeRow {
        int64_t id = 0;
        std::string sid;
        int64_t group_id = 0;
        PL_RECORD(NodeRow, PL_FIELD(id, "id"), PL_FIELD(sid, "sid"), PL_FIELD(group_id, "group_id"))
    };
    std::vector<NodeRow> rows;
    if (Err e = q("cluster_nodes").Field({"id", "sid", "group_id"}).WhereIn("sid", sids).SelectAs(rows)) return e;
    // Failover holds name a node by row id and everything else uses the sid, so this map
    // translates between them.
    std::map<int64_t, std::string> sid_of;
    for (const auto& r : rows) {
        sid_of[r.id] = r.sid;
        // A group_id of 0 means the node is in no group, so such a row creates no tie.
        if (r.group_id > 0 && r.group_id != joined) out[r.group_id].sids.insert(r.sid);
    }
    const std::set<std::string> wanted(sids.begin(), sids.end());
    // The list is stored encoded, so it cannot be matched by the query; every group is read and
    // decoded here.
    auto groups = q("load_balance").Field({"id", "nodes"}).Select();
    if (!groups.ok()) return groups.err();
    for (const auto& g : *groups) {
        const int64_t id = pub::InterfaceToInt64(g["id"]);
        if (id == joined) continue;
        auto list = TransformBack(pub::InterfaceToString(g["nodes"]));
        if (!list.ok()) continue;  // a list that does not decode cannot be edited either
        for (const auto& n : *list)
            if (wanted.count(n.Id)) {
                out[id].sids.insert(n.Id);
                out[id].listed.insert(n.Id);
            }
    }
    // With no node rows there are no ids a hold could refer to. Ties found through the lists are
    // still returned.
    if (sid_of.empty()) return out;
    std::vector<int64_t> ids;
    for (const auto& [id, sid] : sid_of) ids.push_back(id);
    auto holds = q("cluster_corrupt_transfer_help").Field({"group_id", "node_id"}).Where("is_corrupted = ?", 1).WhereIn("node_id", ids).Select();
    if (!holds.ok()) return holds.err();
    for (const auto& h : *holds) {
        const int64_t group = pub::InterfaceToInt64(h["group_id"]);
        const int64_t node = pub::InterfaceToInt64(h["node_id"]);
        if (group <= 0 || group == joined) continue;
        // The lookup finds an entry because the query was limited to the ids of this map. The sid
        // is added as well, so that the node's sites are removed even if neither its row nor the
        // list names the group.
        out[group].sids.insert(sid_of[node]);
        out[group].held.insert(node);
    }
    return out;
}

// The nodes leave the group: its list, their rows' tie and failover's hold go, and each is
// queued the removal of the group's sites. A list the move would leave empty refuses it.
Err LeaveGroupIn(db::MySql& tx, int64_t group_id, const Holder& h, int64_t now) {
    // A node tied only by its row or by a hold is not in the list, so there is nothing to edit and
    // the last-node rule does not apply.
    if (!h.listed.empty()) {
        Err e = pub::EditLoadGroupNodesIn(tx, group_id, [&](db::MySql&, std::vector<types::LoadNodes>& nodes) -> Err {
            const auto before = nodes.size();
            std::erase_if(nodes, [&](const types::LoadNodes& n) { return h.listed.count(n.Id) > 0; });
            // Moving A out of a list holding only A is refused, and out of A and B it leaves B. A
            // list that was already empty passes, since the move did not empty it.
            if (nodes.empty() && before > 0)
                return Err("集群规则[" + std::to_string(group_id) + "]只有一个节点，不能删除");
            return {};
        });
        if (e) return Err("无法将节点从原负载均衡组中移除：" + e.Error());
    }
    const std::vector<std::string> sids(h.sids.begin(), h.sids.end());
    // The group condition matters for a node known only from an old list: its row may name another
    // group by now, and that tie must not be cleared here.
    if (auto r = tx.NewQuery().Table("cluster_nodes").Where("group_id = ?", group_id).WhereIn("sid", sids).SetValue("group_id", 0);
        !r.ok())
        return r.err();
    // A hold left behind would let failover put the node back into the group it has just left.
    if (!h.held.empty()) {
        const std::vector<int64_t> held(h.held.begin(), h.held.end());
        if (auto r = tx.NewQuery().Table("cluster_corrupt_transfer_help").Where("group_id = ?", group_id).WhereIn("node_id", held).Delete();
            !r.ok())
            return r.err();
    }
    // Covers every tie and not just the listed nodes, because a node held out by failover still
    // serves the group's sites.
    for (const auto& sid : sids)
        if (Err e = QueueGroupSites(tx, group_id, SiteSyncAction::kRemove, now, sid)) return e;
    return {};
}

}  // namespace

// Moves nodes into a group, with join doing the part specific to the caller. It runs last, after
// the nodes have left their other groups, and an error from any step is returned from the
// transaction body. A group_id of 0 stands for a group not created yet, so no existing group is
// exempt. With no sids only the join step runs.
Err JoinLoadGroup(int64_t group_id, const std::vector<std::string>& sids, const std::function<Err(db::MySql& tx)>& join) {
    // This first read runs outside the transaction and serves to learn which groups must be
    // locked. Its contents are not used for any change.
    auto before = HoldersOf([](std::string_view t) { return pub::M(t); }, sids, group_id);
    if (!before.ok()) return before.err();
    std::vector<int64_t> locks{group_id};
    for (const auto& [g, h] : *before) locks.push_back(g);
    return pub::RunInLoadGroups(locks, [&](db::MySql& tx) -> Err {
        // Read again under the locks: what the transaction changes is what it saw.
        auto holders = HoldersOf([&tx](std::string_view t) { return tx.NewQuery().Table(t); }, sids, group_id);
        if (!holders.ok()) return holders.err();
        const int64_t now = clock::Unix();
        // Leaving comes before joining, so by the time join runs the old rows no longer name their
        // former groups.
        for (const auto& [g, h] : *holders)
            if (Err e = LeaveGroupIn(tx, g, h, now)) return e;
        return join(tx);
    });
}

// Replaces a group's settings and its node list together. The request must carry the complete
// list: a node missing from it is taken out of the group. Checks that need no lock come first, so
// a bad request changes nothing.
Err ModifyLoadBalanceByPublic(const types::MasterLoadBalanceAll& group) {
    // Group 1 is the default group. Its name is fixed, but its other settings and its nodes can be
    // edited.
    if (group.Id == 1 && group.Name != kDefaultLoadGroupName) return Err("默认分组名称不允许修改");
    auto exists = GroupExists(group.Id);
    if (!exists.ok()) return exists.err();
    if (!*exists) return Err("集群名称[" + group.Name + "不存在");
    // Keeps an edit from emptying a group, in line with the last-node rule in LeaveGroupIn.
    if (group.Nodes.empty()) return Err("节点不能为空");
    // Encoding is tried before any lock is taken or node moved, and the result is reused for the
    // row update.
    auto entry = Transform(group);
    if (!entry.ok()) return entry.err();
    std::vector<std::string> listed;
    for (const auto& n : group.Nodes) listed.push_back(n.Id);
    // A listed node of another group leaves it first (its list, its sites), then joins this one.
    return JoinLoadGroup(group.Id, listed, [&](db::MySql& tx) -> Err {
        return pub::EditLoadGroupNodesIn(tx, group.Id, [&](db::MySql& tx, std::vector<types::LoadNodes>& nodes) -> Err {
            // With A and B stored and B and C requested, A is removed and loses the sites, C joins
            // and receives them, and B, already bound, gets nothing queued.
            const std::set<std::string> kept(listed.begin(), listed.end());
            std::vector<std::string> removed;
            for (const auto& n : nodes)
                if (!kept.count(n.Id)) removed.push_back(n.Id);
            // The listed nodes this group does not hold yet: their rows name another group, or none.
            std::vector<std::string> bound;
            // Must be read before the updates below. Once they set group_id, every listed node
            // would look like a member and no joining node would be sent the sites.
            if (Err e = tx.NewQuery()
                            .Table("cluster_nodes")
                            .Where("group_id = ?", group.Id)
                            .WhereIn("sid", listed)
                            .ColumnAs("sid", bound))
                return e;
            const std::set<std::string> members(bound.begin(), bound.end());
            Json row = StructToMap(*entry);
            row.erase("nodes");  // written with the list below
            if (auto r = tx.NewQuery().Table("load_balance").Where("id = ?", group.Id).Update(row); !r.ok()) return r.err();
            // Binds every listed node; for those already in the group the value stays the same.
            for (const auto& n : group.Nodes)
                if (auto r = tx.NewQuery().Table("cluster_nodes").Where("sid", n.Id).SetValue("group_id", group.Id); !r.ok())
                    return r.err();
            // The group condition protects a node whose row already names another group: it drops
            // out of this list but keeps its newer tie.
            for (const auto& sid : removed)
                if (auto r = tx.NewQuery().Table("cluster_nodes").Where("sid", sid).Where("group_id = ?", group.Id).SetValue("group_id", 0);
                    !r.ok())
                    return r.err();
            // The callback hands the new list back through this reference. It must come after
            // removed is computed, which needs the old contents.
            nodes = group.Nodes;
            // A node that joins gets the group's sites, one that leaves loses them; the others
            // serve the same sites as before.
            const int64_t now = clock::Unix();
            // A sid listed twice in the request is queued once, because only the first insert
            // succeeds.
            std::set<std::string> queued;
            for (const auto& sid : listed)
                if (!members.count(sid) && queued.insert(sid).second)
                    if (Err e = QueueGroupSites(tx, group.Id, SiteSyncAction::kSend, now, sid)) return e;
            for (const auto& sid : removed)
                if (Err e = QueueGroupSites(tx, group.Id, SiteSyncAction::kRemove, now, sid)) return e;
            return Err();
        });
    });
}

// A new group is created with its nodes moved in from wherever they were. PrepareLoadBalance runs
// before the node ids are collected, so the ids come from the group as it stands after that step.
ResponsePtr Wafmasterload::CreateLoadBalance(core::Request& r) {
    types::MasterLoadBalanceAll in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (Err e = pub::PrepareLoadBalance(in)) return Fail(e);
    // The encoded form is not kept. This only makes sure the group can be encoded before any node
    // leaves its old group.
    if (auto entry = Transform(in); !entry.ok()) return Fail(entry.err());
    std::vector<std::string> listed;
    for (const auto& n : in.Nodes) listed.push_back(n.Id);
    // A listed node leaves the group it was in (its list, its sites): a node serves one group.
    Err failed = JoinLoadGroup(0, listed, [&](db::MySql& tx) -> Err {
        if (Err e = pub::InsertLoadBalanceIn(tx, in)) return Err("添加规则失败：数据库插入失败 " + e.Error());
        return {};
    });
    if (failed) return Fail(failed);
    const std::string text = "负载均衡分组【" + in.Name + "】添加成功";
    (void)pub::WriteOptLog(text, 8, pub::GetUid(r));
    return Success(text);
}

// A thin route over ModifyLoadBalanceByPublic that adds the operation log entry and the reply
// text; all checks are made in the shared function.
ResponsePtr Wafmasterload::ModifyLoadBalance(core::Request& r) {
    types::MasterLoadBalanceAll in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (Err e = ModifyLoadBalanceByPublic(in)) return Fail(e);
    const std::string text = "负载均衡分组【" + in.Name + "】编辑成功";
    (void)pub::WriteOptLog(text, 8, pub::GetUid(r));
    return Success(text);
}

// Checks every group before deleting any: the default group, an unknown group or one with bound
// sites refuses the whole request.
ResponsePtr Wafmasterload::DeleteLoadBalance(core::Request& r) {
    DeleteParams in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    for (const auto& g : in.load_list) {
        if (g.Id == 1) return Fail("默认分组不允许删除");
        auto exists = GroupExists(g.Id);
        if (!exists.ok()) return Fail(exists.err());
        if (!*exists) return Fail("集群名称[" + g.Name + "不存在");
        // Sites refer to their group by id, so deleting a bound group would leave them pointing to
        // nothing.
        auto bound = pub::M("site_info").Where("load_group_id = ?", g.Id).Count(true);
        if (!bound.ok()) return Fail(bound.err());
        if (*bound > 0) return Fail("负载均衡分组[" + g.Name + "]已绑定网站，请先解绑");
    }
    // The groups' locks in id order, so two deletions never wait on each other.
    std::vector<int64_t> ids;
    for (const auto& g : in.load_list) ids.push_back(g.Id);
    std::sort(ids.begin(), ids.end());
    // Each id is locked once. The ids 5, 3, 5 become 3, 5; a second lock on the same std::mutex by
    // this thread would not return.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // The locks stay in this vector until the handler returns, so they still hold when the
    // transaction commits.
    std::vector<std::unique_lock<std::mutex>> locks;
    for (auto id : ids) locks.push_back(pub::LockLoadGroup(id));

    std::vector<std::string> done, failed;
    auto result = pub::MySqlWithClose([&](db::MySql& tx) -> Result<Json> {
        if (Err e = tx.Begin()) return e;
        for (const auto& g : in.load_list) {
            auto del = tx.NewQuery().Table("load_balance").Where("id = ?", g.Id).Delete();
            (del.ok() ? done : failed).push_back(g.Name);
            // The nodes of a deleted group go back to 0, which marks them as free in
            // GetDnsBalanceNodeList.
            auto reset = tx.NewQuery().Table("cluster_nodes").Where("group_id = ?", g.Id).SetValue("group_id", 0);
            if (!reset.ok()) {
                (void)tx.Rollback();
                return Err("删除规则失败：从数据库删除数据失败 " + reset.err().Error());
            }
        }
        if (Err e = tx.Commit()) return e;
        return Json(nullptr);
    });
    if (!result.ok()) return Fail(result.err());
    std::string text;
    if (!done.empty()) text += "负载均衡分组【" + JoinBlank(done) + "】删除成功</br>";
    if (!failed.empty()) text += "负载均衡分组【" + JoinBlank(failed) + "】删除失败";
    (void)pub::WriteOptLog(text, 8, pub::GetUid(r));
    // If at least one group was deleted the reply is a success, with the failed names in the same
    // text. Only when none was deleted is it a refusal.
    return done.empty() ? Fail(text) : Success(text);
}

// Takes the groups from the stored rows but each node's address and remark from cluster_nodes, so
// the list shows current values and not those saved with the group. This costs one query for each
// listed node.
ResponsePtr Wafmasterload::GetLoadBalanceList(core::Request& r) {
    ListParams in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    auto q = pub::M("load_balance").Field(
        {"id", "load_name", "dns_name", "load_method", "nodes", "ps", "corrupt_check", "create_time"});
    auto page = pub::SimplePage(q, ToJson(in));
    if (!page.ok()) return Fail("获取列表失败：" + page.err().Error());
    std::vector<types::EntryMasterLoadBalanceAll> rows;
    if (Err e = FromJson((*page)["list"], rows)) return Fail("获取列表失败：" + e.Error());

    Json list = Json::array();
    for (const auto& row : rows) {
        auto nodes = TransformBack(row.Nodes);
        if (!nodes.ok()) return Fail("获取列表失败：" + nodes.err().Error());
        for (auto& n : *nodes) {
            auto node = pub::M("cluster_nodes").Field({"remark", "detail"}).Where("sid = ? AND type = 1", n.Id).Find();
            if (!node.ok()) return Fail(node.err());
            // Cleared before the row is tested, so a node whose row is gone stays in the list with
            // blank fields and not with outdated ones.
            n.Ip.clear();
            n.Ps.clear();
            if (node->is_null()) continue;
            auto detail = NodeDetail((*node)["detail"]);
            if (!detail.ok()) return Fail("获取节点列表失败：" + detail.err().Error());
            n.Ip = detail->ServerIp;
            n.Ps = pub::InterfaceToString((*node)["remark"]);
        }
        const std::string vendor = Label(DnsNameChinese(), row.DnsName);
        const std::string method = Label(LoadMethodChinese(), row.Method);
        // A group is kept if its name or the label of its vendor or method contains the keyword.
        // The labels are computed first because the search works on the displayed text, not on the
        // stored codes.
        if (!in.keyword.empty() && row.Name.find(in.keyword) == std::string::npos &&
            vendor.find(in.keyword) == std::string::npos && method.find(in.keyword) == std::string::npos)
            continue;
        types::MasterLoadBalanceAll g;
        g.Id = row.Id;
        g.Name = row.Name;
        g.CorruptCheck = row.CorruptCheck;
        g.DnsName = row.DnsName;
        g.ChineseName = vendor;
        g.Method = row.Method;
        g.Nodes = std::move(*nodes);
        g.Ps = row.Ps;
        g.CreateTime = row.CreateTime;
        list.push_back(ToJson(g));
    }
    Json out = JsonRecord();
    out["list"] = list;
    out["total"] = list.size();
    return Success(out);
}

// Lists nodes of type 1 with the best candidates for a new group first. The request is not read,
// so there is no filter or paging, and one detail column that does not decode fails the whole
// list.
ResponsePtr Wafmasterload::GetDnsBalanceNodeList(core::Request&) {
    auto rows = pub::M("cluster_nodes").Field({"sid", "remark", "group_id", "detail"}).Where("type = 1").Select();
    if (!rows.ok()) return Fail(rows.err());
    const auto& bus = cluster_core::ClusterUpperSingleton();
    std::vector<types::NodeList> out;
    for (const auto& row : *rows) {
        auto detail = NodeDetail(row["detail"]);
        if (!detail.ok()) return Fail("获取节点列表失败：" + detail.err().Error());
        types::NodeList n;
        n.Ip = detail->ServerIp;
        n.Remark = pub::InterfaceToString(row["remark"]);
        n.Id = pub::InterfaceToString(row["sid"]);
        n.ServerIpLocation = detail->ServerIpLocation;
        // This server counts as online without a lookup, as it answers the request itself. Any
        // other node is online when the cluster bus knows it as a lower node.
        const bool online = n.Id == authorization::SID() || bus.LowerExists(n.Id);
        n.Status = online ? 1 : 0;
        n.InGroup = pub::InterfaceToInt64(row["group_id"]) != 0 ? 1 : 0;
        // A free node adds 2 and an online one adds 1, so being free outweighs being online: free
        // and online 3, free and offline 2, grouped and online 1, grouped and offline 0.
        n.SortId = (n.InGroup ? 0 : 2) + (online ? 1 : 0);
        out.push_back(std::move(n));
    }
    // Highest value first. The stable sort keeps nodes of equal rank in the order the query
    // returned them.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.SortId > b.SortId; });
    return Success(ToJson(out));
}

// The static instance outlives the call because the registry is given its address. Handlers
// missing from this list are not registered.
void RegisterWafmasterload() {
    static Wafmasterload instance;
    core::RegisterModule(&instance, "Wafmasterload",
                         {PL_METHOD(Wafmasterload, CreateLoadBalance), PL_METHOD(Wafmasterload, ModifyLoadBalance),
                          PL_METHOD(Wafmasterload, DeleteLoadBalance), PL_METHOD(Wafmasterload, GetLoadBalanceList),
                          PL_METHOD(Wafmasterload, GetDnsBalanceNodeList)});
}

}  // namespace pl::modules
