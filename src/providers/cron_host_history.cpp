// The per-minute history of this host's load (standalone console and controlled node): every
// sample is folded into the row of its minute, each later sample of the minute halving the
// weight of what was stored.
#include <algorithm>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "providers/cron.h"
#include "public/cluster_core/tools.h"
#include "public/database.h"
#include "types/cluster_nodes.h"

namespace pl::providers {
namespace {

// The traffic columns are int unsigned: a larger figure is stored as their largest value
// rather than losing the minute's whole row to the range error.
constexpr uint64_t kIntUnsignedMax = 4294967295ULL;
uint64_t Clamped(uint64_t v) { return std::min(v, kIntUnsignedMax); }

std::string Halve(const char* column) {
    const std::string c = std::string("`") + column + "`";
    return "(" + c + " + values(" + c + ")) / 2";
}

}  // namespace

void cronProvider::UpdateRealtimeHistory() {
    logging::Debug("正在更新主机实时数据");
    const types::ClusterNodeRealtime sample = cluster_core::ToolsSingleton().RealtimeSelf();
    const int64_t now = clock::Unix();
    foldHostSample(sample, now - now % 60);
    logging::Debug("更新主机实时数据 >> 完成");
}

void cronProvider::foldHostSample(const types::ClusterNodeRealtime& s, int64_t minute_start) {
    Json row = JsonRecord();
    row["cpu"] = s.Cpu.Percent;
    row["mem"] = s.Mem.UsedPercent;
    row["qps"] = Clamped(s.Qps);
    row["download"] = Clamped(s.Download);
    row["upload"] = Clamped(s.Upload);
    row["create_time"] = minute_start;
    auto host = pub::M("plwaf_realtime_history")
                    .Duplicate({{"cpu", Halve("cpu")},
                                {"mem", Halve("mem")},
                                {"qps", Halve("qps")},
                                {"upload", Halve("upload")},
                                {"download", Halve("download")}})
                    .Insert(row);
    if (!host.ok()) logging::Error("更新主机资源历史数据失败：", host.err());

    Json disks = Json::array();
    for (const auto& d : s.DiskList) {
        Json r = JsonRecord();
        r["mountpoint"] = d.Mountpoint;
        r["read"] = d.ReadBytesPerSecond;
        r["write"] = d.WriteBytesPerSecond;
        r["used"] = d.Used;
        r["create_time"] = minute_start;
        disks.push_back(std::move(r));
    }
    if (disks.empty()) return;
    auto written = pub::M("plwaf_disk_realtime_history")
                       .Duplicate({{"used", Halve("used")}, {"read", Halve("read")}, {"write", Halve("write")}})
                       .InsertAll(disks);
    if (!written.ok()) logging::Error("更新主机资源历史数据失败：", written.err());
}

}  // namespace pl::providers
