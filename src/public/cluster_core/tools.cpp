#include "public/cluster_core/tools.h"

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/database.h"
#include "public/engine_control.h"
#include "public/system/system.h"
#include "types/cluster_node_realtime.h"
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

namespace {
// A figure of the engine's reply as an unsigned count; anything else (or below 0) is 0.
uint64_t Figure(const Json& msg, const char* key) {
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_number()) return 0;
    const double v = it->get<double>();
    return v > 0 ? static_cast<uint64_t>(v) : 0;
}
}  // namespace

types::ClusterNodeRealtime Tools::RealtimeSelf() const {
    const types::SystemInfo host = pub::GetSystemInfo();
    types::ClusterNodeRealtime r;
    r.Cpu = host.CPU;
    r.Mem = host.Mem;
    r.DiskList = host.DiskList;
    r.NetIOList = host.NetIOList;
    r.Loadavg = host.Loadavg;
    auto reply = pub::EngineGlobalStatus();
    if (!reply.ok() || !reply->is_object()) return r;
    auto status = reply->find("status");
    auto msg = reply->find("msg");
    if (status == reply->end() || *status != true || msg == reply->end() || !msg->is_object()) return r;
    r.Qps = Figure(*msg, "qps");
    r.ResourceTime = Figure(*msg, "proxy_time");
    r.Download = Figure(*msg, "recv_bytes");
    r.Upload = Figure(*msg, "send_bytes");
    return r;
}

void Tools::SyncAll() const { (void)cache::Set(kSyncAllConfigFlag, Json::object(), kSyncAllConfigLifetime); }

Tools& ToolsSingleton() {
    static Tools tools;
    return tools;
}

}  // namespace pl::cluster_core
