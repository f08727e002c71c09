/*
 * Adds up a machine's per-interface and per-disk figures, and turns a raw registry row into the
 * record that the program shows. The conversion leaves the live figures at their defaults, and the
 * sums are worked out from the lists at each call.
 */
#include "types/cluster_nodes.h"

#include "core/common/record.h"

namespace pl::types {

NetIO ClusterNodeRealtime::NetIOSummary() const {
    NetIO sum;
    for (const auto& n : NetIOList) {
        sum.Sent += n.Sent;
        sum.Recv += n.Recv;
        sum.SentPerSecond += n.SentPerSecond;
        sum.RecvPerSecond += n.RecvPerSecond;
    }
    return sum;
}

Disk ClusterNodeRealtime::DiskIOSummary() const {
    Disk sum;
    for (const auto& d : DiskList) {
        sum.ReadBytes += d.ReadBytes;
        sum.WriteBytes += d.WriteBytes;
        sum.ReadBytesPerSecond += d.ReadBytesPerSecond;
        sum.WriteBytesPerSecond += d.WriteBytesPerSecond;
    }
    return sum;
}

Result<ClusterNodes> ToClusterNodes(const ClusterNodesFromDatabase& row) {
    ClusterNodes n;
    n.Id = row.Id;
    n.GroupId = row.GroupId;
    n.Status = row.Status;
    n.IsOnline = row.IsOnline;
    n.Type = row.Type;
    n.CreateTime = row.CreateTime;
    n.ReleaseTime = row.ReleaseTime;
    n.Itself = row.Itself;
    n.Sid = row.Sid;
    n.LastHeartbeatTime = row.LastHeartbeatTime;
    n.Remark = row.Remark;
    // An empty text is no error: the facts keep their defaults.
    if (!row.Detail.empty()) {
        auto detail = JsonDecode(row.Detail);
        if (!detail) return detail.err();
        // Valid JSON of another kind, such as "[]", is refused here, before the fields are read.
        if (!detail->is_object())
            return Err("node detail: want an object, got " + std::string(JsonKindName(*detail)));
        if (auto e = FromJson(*detail, n.Detail)) return e;
    }
    return n;
}

}  // namespace pl::types
