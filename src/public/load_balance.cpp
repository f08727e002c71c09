/*
 * Keeps load-balance groups and their nodes in step across two tables: a group's row holds its
 * node list as JSON text, and each node's row in cluster_nodes holds the group_id it belongs to.
 * Creating a group writes both sides in one transaction. Later changes go through
 * EditLoadGroupNodesIn, which locks the row, decodes the list, lets an edit function change it and
 * writes it back. Functions ending in In work inside the caller's transaction, while the others
 * open their own, and node edits among those also hold a mutex per group.
 */
#include "public/load_balance.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "public/convert.h"
#include "public/database.h"
#include "types/load_balance.h"

namespace pl::pub {
namespace {

std::string GroupText(int64_t id) { return std::to_string(id); }

// The node's sid, or nothing when it has no registry row.
Result<std::string> NodeSid(db::MySql& tx, int64_t node_id) {
    auto row = tx.NewQuery().Table("cluster_nodes").Field({"sid"}).Where("id = ?", node_id).Find();
    if (!row.ok()) return row.err();
    if (row->is_null()) return std::string();
    return InterfaceToString((*row)["sid"]);
}

}  // namespace

// The id is not carried over, as the insert yields it; InsertLoadBalanceIn puts it into the group
// afterwards.
Result<types::EntryMasterLoadBalance> Transform(const types::MasterLoadBalanceAll& group) {
    auto nodes = JsonEncode(ToJson(group.Nodes));
    if (!nodes.ok()) return nodes.err();
    types::EntryMasterLoadBalance e;
    e.Name = group.Name;
    e.CorruptCheck = group.CorruptCheck;
    e.DnsName = group.DnsName;
    e.Method = group.Method;
    e.Nodes = std::move(*nodes);
    e.Ps = group.Ps;
    e.CreateTime = group.CreateTime;
    return e;
}

Result<std::vector<types::LoadNodes>> TransformBack(std::string_view nodes) {
    auto j = JsonDecode(nodes);
    if (!j.ok()) return Result<std::vector<types::LoadNodes>>({}, j.err());
    std::vector<types::LoadNodes> out;
    if (auto e = FromJson(*j, out)) return Result<std::vector<types::LoadNodes>>({}, e);
    return out;
}

// Stamps the group and its nodes with one and the same time, then checks it. Only the default
// group may be created without nodes.
Err PrepareLoadBalance(types::MasterLoadBalanceAll& group) {
    const int64_t now = clock::Unix();
    group.CreateTime = now;
    for (auto& n : group.Nodes) n.CreateTime = now;
    if (group.Nodes.empty() && group.Name != kDefaultLoadGroupName) return Err("节点不能为空");
    if (M("load_balance").Where("load_name", group.Name).Exists())
        return Err("集群名称[" + group.Name + "已存在");
    return {};
}

// Needs an open transaction: a failure part way leaves earlier writes for the caller to roll back.
// group.Id is set only once every step has succeeded.
Err InsertLoadBalanceIn(db::MySql& tx, types::MasterLoadBalanceAll& group) {
    auto entry = Transform(group);
    if (!entry.ok()) return entry.err();
    auto id = tx.NewQuery().Table("load_balance").Insert(StructToMap(*entry));
    if (!id.ok()) return id.err();
    int64_t group_id = *id;
    // The default group always lives at id 1. The row is moved there before the nodes are bound,
    // so that they get the final id and not the one the insert gave.
    if (group.Name == kDefaultLoadGroupName) {
        auto moved = tx.NewQuery().Table("load_balance").Where("id=?", group_id).SetValue("id", 1);
        if (!moved.ok()) return moved.err();
        group_id = 1;
    }
    for (const auto& n : group.Nodes) {
        auto bound = tx.NewQuery().Table("cluster_nodes").Where("sid", n.Id).SetValue("group_id", group_id);
        if (!bound.ok()) return bound.err();
    }
    group.Id = group_id;
    return {};
}

Err CreateLoadBalanceByPublic(types::MasterLoadBalanceAll& group) {
    if (Err e = PrepareLoadBalance(group)) return e;
    // A trial encoding before the database is touched: its error is returned as it is, without the
    // insert-failure prefix added below.
    if (auto entry = Transform(group); !entry.ok()) return entry.err();
    auto r = MySqlWithClose([&](db::MySql& conn) -> Result<Json> {
        if (auto e = conn.Begin()) return e;
        if (auto e = InsertLoadBalanceIn(conn, group)) {
            conn.Rollback();
            return e;
        }
        if (auto e = conn.Commit()) return e;
        return Json(nullptr);
    });
    if (!r.ok()) return Err("添加规则失败：数据库插入失败 " + r.err().Error());
    return {};
}

// One mutex per group id, made on first use and never removed, so the pointer stays valid after
// map_mu is released. The group's mutex is taken outside map_mu, so waiting for one group does not
// hold up callers of another. It covers this process only.
std::unique_lock<std::mutex> LockLoadGroup(int64_t group_id) {
    static std::mutex map_mu;
    static std::map<int64_t, std::unique_ptr<std::mutex>> locks;
    std::mutex* m;
    {
        std::lock_guard lk(map_mu);
        auto& slot = locks[group_id];
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    return std::unique_lock(*m);
}

Err EditLoadGroupNodesIn(db::MySql& tx, int64_t group_id, const NodeListEdit& fn) {
    // FOR UPDATE holds the row until the transaction ends, so two edits of the same group cannot
    // both start from the same old list. Without an open transaction the lock would not last until
    // the write below.
    auto rows = tx.Query("SELECT `nodes` FROM `" + tx.PreFix + "load_balance` WHERE `id` = ? FOR UPDATE", {Json(group_id)});
    if (!rows.ok()) return rows.err();
    if (rows->empty()) return Err("集群规则[" + GroupText(group_id) + "不存在");
    auto nodes = TransformBack(InterfaceToString((*rows)[0]["nodes"]));
    if (!nodes.ok()) return nodes.err();
    // fn may write other tables through tx as well; on its error the list is not stored, and the
    // caller's rollback undoes the rest.
    if (Err e = fn(tx, *nodes)) return e;
    auto text = JsonEncode(ToJson(*nodes));
    if (!text.ok()) return text.err();
    auto w = tx.NewQuery().Table("load_balance").Where("id = ?", group_id).SetValue("nodes", *text);
    if (!w.ok()) return w.err();
    return {};
}

// Since the mutexes are held while fn runs, fn must use the In functions: EditLoadGroupNodes on
// one of these groups would wait for a mutex its own thread holds.
Err RunInLoadGroups(std::vector<int64_t> group_ids, const std::function<Err(db::MySql& tx)>& fn) {
    std::erase_if(group_ids, [](int64_t g) { return g <= 0; });
    // Sorting gives all calls the same lock order, so {3,5} and {5,3} cannot block each other, and
    // dropping repeats keeps a mutex from being locked twice. {5,0,3,5} becomes {3,5}.
    std::sort(group_ids.begin(), group_ids.end());
    group_ids.erase(std::unique(group_ids.begin(), group_ids.end()), group_ids.end());
    std::vector<std::unique_lock<std::mutex>> locks;
    for (int64_t g : group_ids) locks.push_back(LockLoadGroup(g));
    Err failed;
    auto r = MySqlWithClose([&](db::MySql& tx) -> Result<Json> {
        if (Err e = tx.Begin()) return e;
        Err e = fn(tx);
        // fn's own error is kept aside so that the caller gets it unchanged, whatever the
        // connection wrapper returns.
        if (e) failed = e;
        if (!e) e = tx.Commit();
        if (e) {
            if (tx.InTransaction()) (void)tx.Rollback();
            return e;
        }
        return Json(nullptr);
    });
    if (failed) return failed;
    return r.ok() ? Err() : r.err();
}

Err EditLoadGroupNodes(int64_t group_id, const NodeListEdit& fn) {
    return RunInLoadGroups({group_id}, [&](db::MySql& tx) { return EditLoadGroupNodesIn(tx, group_id, fn); });
}

namespace {

// listed_ok decides what happens when the group already lists the node: an error for an add, while
// a join just writes the node's group_id again and leaves the list alone. A node not yet listed is
// bound first and then appended with weight 1 and status 1.
Err AddNodeEditOr(bool listed_ok, int64_t group_id, int64_t node_id, db::MySql& tx, std::vector<types::LoadNodes>& nodes) {
    auto sid = NodeSid(tx, node_id);
    if (!sid.ok()) return sid.err();
    if (sid->empty()) return Err("节点[" + std::to_string(node_id) + "]不存在");
    for (const auto& n : nodes) {
        if (n.Id != *sid) continue;
        if (!listed_ok) return Err("节点[" + std::to_string(node_id) + "已存在");
        auto bound = tx.NewQuery().Table("cluster_nodes").Where("id = ?", node_id).SetValue("group_id", group_id);
        return bound.ok() ? Err() : bound.err();
    }
    auto bound = tx.NewQuery().Table("cluster_nodes").Where("id = ?", node_id).SetValue("group_id", group_id);
    if (!bound.ok()) return bound.err();
    types::LoadNodes entry;
    entry.Id = *sid;
    entry.Weight = 1;
    entry.Status = 1;
    nodes.push_back(std::move(entry));
    return {};
}

Err AddNodeEdit(int64_t group_id, int64_t node_id, db::MySql& tx, std::vector<types::LoadNodes>& nodes) {
    return AddNodeEditOr(false, group_id, node_id, tx, nodes);
}

Err JoinNodeEdit(int64_t group_id, int64_t node_id, db::MySql& tx, std::vector<types::LoadNodes>& nodes) {
    return AddNodeEditOr(true, group_id, node_id, tx, nodes);
}

Err DeleteNodeEdit(int64_t group_id, int64_t node_id, db::MySql& tx, std::vector<types::LoadNodes>& nodes) {
    // Checked before the node is looked up, so the last entry of a group cannot be taken out.
    if (nodes.size() == 1) return Err("集群规则[" + GroupText(group_id) + "]只有一个节点，不能删除");
    auto sid = NodeSid(tx, node_id);
    if (!sid.ok()) return sid.err();
    if (sid->empty()) return {};
    const auto before = nodes.size();
    std::erase_if(nodes, [&](const types::LoadNodes& n) { return n.Id == *sid; });
    // The binding is cleared only if the list really held the node; otherwise a node that belongs
    // to another group would lose its group_id.
    if (nodes.size() != before) {
        auto unbound = tx.NewQuery().Table("cluster_nodes").Where("id = ?", node_id).SetValue("group_id", 0);
        if (!unbound.ok()) return unbound.err();
    }
    return {};
}

// Captures the ids and the function pointer by value, so the result does not depend on the
// caller's variables.
NodeListEdit Bind(Err (*edit)(int64_t, int64_t, db::MySql&, std::vector<types::LoadNodes>&), int64_t group_id,
                  int64_t node_id) {
    return [=](db::MySql& tx, std::vector<types::LoadNodes>& nodes) { return edit(group_id, node_id, tx, nodes); };
}

}  // namespace

Err AddNodeToLoadBalance(int64_t group_id, int64_t node_id) {
    return EditLoadGroupNodes(group_id, Bind(AddNodeEdit, group_id, node_id));
}

// Takes no group mutex and relies on the row lock; a caller wanting the mutex too runs it inside
// RunInLoadGroups.
Err AddNodeToLoadBalanceIn(db::MySql& tx, int64_t group_id, int64_t node_id) {
    return EditLoadGroupNodesIn(tx, group_id, Bind(AddNodeEdit, group_id, node_id));
}

// Can be repeated for the same node without an error, unlike AddNodeToLoadBalanceIn.
Err JoinNodeToLoadBalanceIn(db::MySql& tx, int64_t group_id, int64_t node_id) {
    return EditLoadGroupNodesIn(tx, group_id, Bind(JoinNodeEdit, group_id, node_id));
}

Err DeleteNodeFromLoadBalance(int64_t group_id, int64_t node_id) {
    return EditLoadGroupNodes(group_id, Bind(DeleteNodeEdit, group_id, node_id));
}

Err DeleteNodeFromLoadBalanceIn(db::MySql& tx, int64_t group_id, int64_t node_id) {
    return EditLoadGroupNodesIn(tx, group_id, Bind(DeleteNodeEdit, group_id, node_id));
}

}  // namespace pl::pub
