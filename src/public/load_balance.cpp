#include "public/load_balance.h"

#include <string>

#include "core/common/json.h"
#include "core/common/record.h"
#include "modules/wafmasterload.h"
#include "public/convert.h"
#include "public/database.h"
#include "types/load_balance.h"

namespace pl::pub {

Err AddNodeToLoadBalance(int64_t group_id, int64_t node_id) {
    auto group = M("load_balance").Where("id=?", group_id).Find();
    if (!group.ok()) return group.err();
    if (group->is_null()) return Err("集群规则[" + std::to_string(group_id) + "不存在");
    auto nodes = modules::TransformBack(InterfaceToString((*group)["nodes"]));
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
