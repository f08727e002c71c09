#include "public/load_balance.h"

#include <string>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "public/convert.h"
#include "public/database.h"
#include "types/load_balance.h"

namespace pl::pub {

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

Err CreateLoadBalanceByPublic(types::MasterLoadBalanceAll& group) {
    const int64_t now = clock::Unix();
    group.CreateTime = now;
    for (auto& n : group.Nodes) n.CreateTime = now;
    const bool is_default = group.Name == kDefaultLoadGroupName;
    if (group.Nodes.empty() && !is_default) return Err("节点不能为空");
    if (M("load_balance").Where("load_name", group.Name).Exists())
        return Err("集群名称[" + group.Name + "已存在");
    auto entry = Transform(group);
    if (!entry.ok()) return entry.err();

    auto r = MySqlWithClose([&](db::MySql& conn) -> Result<Json> {
        if (auto e = conn.Begin()) return e;
        auto step = [&]() -> Err {
            auto id = conn.NewQuery().Table("load_balance").Insert(StructToMap(*entry));
            if (!id.ok()) return id.err();
            int64_t group_id = *id;
            if (is_default) {
                auto moved = conn.NewQuery().Table("load_balance").Where("id=?", group_id).SetValue("id", 1);
                if (!moved.ok()) return moved.err();
                group_id = 1;
            }
            for (const auto& n : group.Nodes) {
                auto bound = conn.NewQuery().Table("cluster_nodes").Where("sid", n.Id).SetValue("group_id", group_id);
                if (!bound.ok()) return bound.err();
            }
            group.Id = group_id;
            return {};
        };
        if (auto e = step()) {
            conn.Rollback();
            return e;
        }
        if (auto e = conn.Commit()) return e;
        return Json(nullptr);
    });
    if (!r.ok()) return Err("添加规则失败：数据库插入失败 " + r.err().Error());
    return {};
}


Err AddNodeToLoadBalance(int64_t group_id, int64_t node_id) {
    auto group = M("load_balance").Where("id=?", group_id).Find();
    if (!group.ok()) return group.err();
    if (group->is_null()) return Err("集群规则[" + std::to_string(group_id) + "不存在");
    auto nodes = TransformBack(InterfaceToString((*group)["nodes"]));
    if (!nodes.ok()) return nodes.err();

    for (const auto& n : *nodes) {
        auto row = M("cluster_nodes").Field({"id"}).Where("sid", n.Id).Find();
        if (!row.ok()) return row.err();
        if (row->is_null()) continue;  // an entry without a registry row
        if (InterfaceToInt64((*row)["id"]) == node_id) return Err("节点[" + std::to_string(node_id) + "已存在");
    }

    auto node = M("cluster_nodes").Field({"sid"}).Where("id=?", node_id).Find();
    if (!node.ok()) return node.err();
    if (node->is_null()) return Err("节点[" + std::to_string(node_id) + "]不存在");
    const Json sid = (*node)["sid"];

    if (auto r = M("cluster_nodes").Where("id=?", node_id).SetValue("group_id", group_id); !r.ok()) return r.err();

    types::LoadNodes entry;
    entry.Id = InterfaceToString(sid);
    entry.Weight = 1;
    entry.Status = 1;
    nodes->push_back(std::move(entry));
    auto text = JsonEncode(ToJson(*nodes));
    if (!text.ok()) return text.err();
    if (auto r = M("load_balance").Where("id=?", group_id).SetValue("nodes", *text); !r.ok()) return r.err();
    return {};
}

}  // namespace pl::pub
