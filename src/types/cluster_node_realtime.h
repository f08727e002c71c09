#pragma once
// Live figures of one machine: the host's load and the engine's traffic. A node answers them
// to its master, and a console folds its own into the host history. Other consoles read this
// JSON: keys stay as they are.
#include <cstdint>
#include <vector>

#include "core/common/record_fields.h"
#include "types/system_info.h"

namespace pl::types {

struct ClusterNodeRealtime {
    uint64_t Qps = 0;
    uint64_t Upload = 0;        // the engine's send_bytes
    uint64_t Download = 0;      // the engine's recv_bytes
    uint64_t ResourceTime = 0;  // the engine's proxy_time (ms to the origin)
    types::Loadavg Loadavg;
    types::CPU Cpu;
    types::Mem Mem;
    std::vector<types::Disk> DiskList;
    std::vector<types::NetIO> NetIOList;
    PL_RECORD(ClusterNodeRealtime, PL_FIELD(Qps, "qps"), PL_FIELD(Upload, "upload"), PL_FIELD(Download, "download"),
              PL_FIELD(ResourceTime, "resource_time"), PL_FIELD(Loadavg, "loadavg"), PL_FIELD(Cpu, "cpu"),
              PL_FIELD(Mem, "mem"), PL_FIELD(DiskList, "disk_list"), PL_FIELD(NetIOList, "net_io_list"))
};

}  // namespace pl::types
