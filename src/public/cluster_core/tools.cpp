/*
 * Finds the nodes that can take events, reads one node's row, measures this machine and raises the
 * flag for a full push. The node list joins two sources: the database says which rows are enabled,
 * the bus which of those sids are present. The live figures start from the host facts and gain the
 * engine's counters only if its reply has the expected shape.
 */
#include "public/cluster_core/tools.h"

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/database.h"
#include "public/http_post_by_token.h"
#include "public/system/system.h"
#include "types/node_info.h"

namespace pl::cluster_core {
namespace {

constexpr int kEngineStatusTimeout = 15;

}  // namespace

std::vector<std::string> Tools::getSidList(bool withoutItself) const {
    const std::string self = authorization::SID();
    auto q = pub::M("cluster_nodes").Field({"id", "sid"}).Where("status = ?", 1);
    // The row marked as the master's own fails itself = 0, so the full list also matches it by
    // sid.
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

Result<types::ClusterNodes> Tools::GetClusterNodeBySid(const std::string& sid) const {
    types::ClusterNodesFromDatabase row;
    if (Err e = pub::M("cluster_nodes").Where("sid = ?", sid).FindAs(row)) return e;
    return types::ToClusterNodes(row);
}

types::ClusterNodeRealtime Tools::RealtimeSelf() const {
    const types::SystemInfo info = pub::GetSystemInfo();
    types::ClusterNodeRealtime r;
    r.Cpu = info.CPU;
    r.Mem = info.Mem;
    r.DiskList = info.DiskList;
    r.NetIOList = info.NetIOList;
    r.Loadavg = info.Loadavg;
    auto reply = pub::HttpPostByToken(pub::EngineControlUrl("/get_global_status"), kEngineStatusTimeout);
    // From here on an early return keeps the host facts and leaves the engine figures at their
    // defaults.
    if (!reply) return r;
    auto status = JsonDecode(*reply);
    if (!status || !status->is_object()) return r;
    auto ok = status->find("status");
    auto msg = status->find("msg");
    // The types are tested before the values are read, because get<bool>() on a non-boolean would
    // throw.
    if (ok == status->end() || !ok->is_boolean() || !ok->get<bool>() || msg == status->end() || !msg->is_object())
        return r;
    // Reads a counter as unsigned: a missing, non-numeric or negative one gives 0, and a fraction
    // is cut, so 12.9 gives 12.
    auto count = [&msg](const char* key) -> uint64_t {
        auto it = msg->find(key);
        if (it == msg->end() || !it->is_number()) return 0;
        if (it->is_number_unsigned()) return it->get<uint64_t>();
        if (it->is_number_integer()) return it->get<int64_t>() > 0 ? static_cast<uint64_t>(it->get<int64_t>()) : 0;
        const double v = it->get<double>();
        return v > 0 ? static_cast<uint64_t>(v) : 0;
    };
    r.Qps = count("qps");
    r.ResourceTime = count("proxy_time");
    r.Download = count("recv_bytes");
    r.Upload = count("send_bytes");
    return r;
}

void Tools::SyncAll() const { (void)cache::Set(kSyncAllConfigFlag, Json::object(), kSyncAllConfigLifetime); }

Tools& ToolsSingleton() {
    static Tools tools;
    return tools;
}

}  // namespace pl::cluster_core
