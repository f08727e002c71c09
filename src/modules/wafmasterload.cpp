#include "modules/wafmasterload.h"

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "public/database.h"
#include "types/load_balance.h"

namespace pl::modules {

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
    if (pub::M("load_balance").Where("load_name", group.Name).Exists())
        return Err("集群名称[" + group.Name + "已存在");
    auto entry = Transform(group);
    if (!entry.ok()) return entry.err();

    auto r = pub::MySqlWithClose([&](db::MySql& conn) -> Result<Json> {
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

}  // namespace pl::modules
