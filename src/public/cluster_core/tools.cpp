#include "public/cluster_core/tools.h"

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/database.h"
#include "types/node_info.h"

namespace pl::cluster_core {

std::vector<std::string> Tools::getSidList(bool withoutItself) const {
    const std::string self = authorization::SID();
    auto q = pub::M("cluster_nodes").Field({"id", "sid"}).Where("status = ?", 1);
    if (withoutItself) q.Where("itself = ?", 0);
    else q.Where("(itself = ? OR sid = ?)", 0, self);
    std::vector<types::NodeInfo> rows;
    if (Err e = q.Order("id", "asc").SelectAs(rows)) {
        logging::Error("获取所有在线的节点ID失败：", e);
        return {};
    }
    auto& upper = ClusterUpperSingleton();
    std::vector<std::string> sids;
    for (auto& r : rows) {
        // A row of the master that is not marked as its own still is not a node.
        if (withoutItself && r.sid == self) continue;
        if (upper.LowerExists(r.sid)) sids.push_back(std::move(r.sid));
    }
    return sids;
}

void Tools::SyncAll() const { (void)cache::Set(kSyncAllConfigFlag, Json::object(), kSyncAllConfigLifetime); }

Tools& ToolsSingleton() {
    static Tools tools;
    return tools;
}

}  // namespace pl::cluster_core
