#pragma once
// Rows of the master's node registry (MySQL cluster_nodes) and the figures shown with them.
// Other consoles and the browser read these JSON shapes: keys stay as they are.
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/record_fields.h"
#include "types/cluster_node_detail.h"
#include "types/system_info.h"

namespace pl::types {

// Live figures of one machine.
struct ClusterNodeRealtime {
    uint64_t Qps = 0;
    uint64_t Upload = 0;
    uint64_t Download = 0;
    uint64_t ResourceTime = 0;
    types::Loadavg Loadavg;
    types::CPU Cpu;
    types::Mem Mem;
    std::vector<types::Disk> DiskList;
    std::vector<types::NetIO> NetIOList;

    // The sums over net_io_list (sent, recv and both rates); name empty.
    types::NetIO NetIOSummary() const;
    // The sums over disk_list of the read and write bytes and their rates; all else zero.
    types::Disk DiskIOSummary() const;

    PL_RECORD(ClusterNodeRealtime, PL_FIELD(Qps, "qps"), PL_FIELD(Upload, "upload"), PL_FIELD(Download, "download"),
              PL_FIELD(ResourceTime, "resource_time"), PL_FIELD(Loadavg, "loadavg"), PL_FIELD(Cpu, "cpu"),
              PL_FIELD(Mem, "mem"), PL_FIELD(DiskList, "disk_list"), PL_FIELD(NetIOList, "net_io_list"))
};

// One raw cluster_nodes row; detail is its JSON text ("" when NULL).
struct ClusterNodesFromDatabase {
    int64_t Id = 0;
    int64_t GroupId = 0;
    int64_t Status = 0;
    int64_t IsOnline = 0;
    int64_t Type = 0;
    int64_t CreateTime = 0;
    int64_t ReleaseTime = 0;
    int64_t Itself = 0;
    std::string Sid;
    int64_t LastHeartbeatTime = 0;
    std::string Remark;
    std::string Detail;
    PL_RECORD(ClusterNodesFromDatabase, PL_FIELD(Id, "id"), PL_FIELD(GroupId, "group_id"), PL_FIELD(Status, "status"),
              PL_FIELD(IsOnline, "is_online"), PL_FIELD(Type, "type"), PL_FIELD(CreateTime, "create_time"),
              PL_FIELD(ReleaseTime, "release_time"), PL_FIELD(Itself, "itself"), PL_FIELD(Sid, "sid"),
              PL_FIELD(LastHeartbeatTime, "last_heartbeat_time"), PL_FIELD(Remark, "remark"),
              PL_FIELD(Detail, "detail"))
};

// A row as the program shows it: the facts decoded, and live figures filled by the caller.
struct ClusterNodes {
    int64_t Id = 0;
    int64_t GroupId = 0;
    int64_t Status = 0;
    int64_t IsOnline = 0;
    int64_t Type = 0;
    int64_t CreateTime = 0;
    int64_t ReleaseTime = 0;
    int64_t Itself = 0;
    std::string Sid;
    int64_t LastHeartbeatTime = 0;
    std::string Remark;
    ClusterNodeDetail Detail;
    ClusterNodeRealtime Realtime;
    PL_RECORD(ClusterNodes, PL_FIELD(Id, "id"), PL_FIELD(GroupId, "group_id"), PL_FIELD(Status, "status"),
              PL_FIELD(IsOnline, "is_online"), PL_FIELD(Type, "type"), PL_FIELD(CreateTime, "create_time"),
              PL_FIELD(ReleaseTime, "release_time"), PL_FIELD(Itself, "itself"), PL_FIELD(Sid, "sid"),
              PL_FIELD(LastHeartbeatTime, "last_heartbeat_time"), PL_FIELD(Remark, "remark"),
              PL_FIELD(Detail, "detail"), PL_FIELD(Realtime, "realtime"))
};

// Every column copied; a non-empty detail text decoded (its error, with an empty record, when
// it is no facts object).
Result<ClusterNodes> ToClusterNodes(const ClusterNodesFromDatabase& row);

// The state of one install command, kept in the cache under "CLUSTER_LOWER_INSTALL__" + key.
struct ClusterLowerInstallStatus {
    std::string Sid;
    int64_t Status = 0;  // 0 waiting, 1 the node has reported
    ClusterNodeDetail Detail;
    PL_RECORD(ClusterLowerInstallStatus, PL_FIELD(Sid, "sid"), PL_FIELD(Status, "status"), PL_FIELD(Detail, "detail"))
};

}  // namespace pl::types
