#pragma once
// A cluster node's facts as the node reports them and as cluster_nodes.detail stores them.
// Other consoles read this JSON: keys stay as they are.
#include <string>

#include "core/common/error.h"
#include "core/common/record.h"
#include "types/system_info.h"

namespace pl::types {

struct ClusterBandwidth {
    double Upload = 0;
    double Download = 0;
    PL_RECORD(ClusterBandwidth, PL_FIELD(Upload, "upload"), PL_FIELD(Download, "download"))
};

struct ClusterNodeDetail {
    std::string ServerIp;
    std::string ServerIpLocation;
    std::string LocalIp;
    types::Host Host;
    types::CPU Cpu;
    types::Mem Mem;
    ClusterBandwidth Bandwidth;
    // server_ip, trimmed, must be an IPv4 or IPv6 address: "IP地址不能为空", "IP地址格式错误".
    Err Validate() const;

    PL_RECORD(ClusterNodeDetail, PL_FIELD(ServerIp, "server_ip"), PL_FIELD(ServerIpLocation, "server_ip_location"),
              PL_FIELD(LocalIp, "local_ip"), PL_FIELD(Host, "host"), PL_FIELD(Cpu, "cpu"), PL_FIELD(Mem, "mem"),
              PL_FIELD(Bandwidth, "bandwidth"))
};

// The stored text of a node's facts: a copy whose server_ip and server_ip_location have their
// outer white space removed, as compact JSON.
Result<std::string> NodeDetailText(const ClusterNodeDetail& detail);

}  // namespace pl::types
