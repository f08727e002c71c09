#include "modules/site_sync.h"

#include "core/common/json.h"
#include "core/logging/logging.h"
#include "public/convert.h"
#include "public/db/mysql.h"
#include "public/db/query.h"

namespace pl::modules {

Err AddSiteSyncData(db::MySql& tx, int64_t group_id, const std::string& site_id, int64_t t) {
    auto nodes = tx.NewQuery().Table("cluster_nodes").Field({"sid"}).Where("group_id = ?", group_id).Select();
    if (!nodes.ok()) {
        logging::Debug("取负载均衡分组节点失败1：", nodes.err());
        return nodes.err();
    }
    logging::Debug("clusterNodes:", *nodes);
    for (const auto& node : *nodes) {
        logging::Debug("node:", node);
        const std::string sid = pub::InterfaceToString(node["sid"]);
        auto queued = tx.NewQuery().Table("wait_sync_nodes").Where("node_id", sid).Count(true);
        if (!queued.ok()) return queued.err();
        Json row = Json::object();
        row["node_id"] = sid;
        row["site_id"] = site_id;
        row["create_time"] = t;
        if (*queued > 0) {
            logging::Debug("更新节点：", sid);
            if (auto r = tx.NewQuery().Table("wait_sync_nodes").Where("node_id", sid).Update(row); !r.ok()) return r.err();
        } else {
            logging::Debug("新增节点：", sid);
            if (auto r = tx.NewQuery().Table("wait_sync_nodes").Insert(row); !r.ok()) return r.err();
        }
    }
    logging::Debug("添加同步任务成功---222");
    return {};
}

}  // namespace pl::modules
