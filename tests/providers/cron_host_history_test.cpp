// The per-minute host history on a private MariaDB database.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/common/common.h"
#include "core/common/json.h"
#include "providers/cron.h"
#include "providers/installer.h"
#include "providers/scripts.h"
#include "public/cluster_core/tools.h"
#include "public/database.h"
#include "standins/standins.h"
#include "support/loopback.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"
#include "types/cluster_nodes.h"

namespace pl::providers {
namespace {

using pl::testing::LocalUnix;
using pl::testing::ManualClock;

class HostHistory : public pl::testing::PrivateMySqlTest {
protected:
    void SetUp() override {
        PrivateMySqlTest::SetUp();
        ASSERT_FALSE(ExecEmbeddedScript(*conn_, "mysql_scripts/single/create_plwaf_realtime_history.sql"));
    }
    // The ordering is what makes fixed indexes valid in the tests: the oldest minute comes first
    // and, for disks, "/" comes before "/data" within a minute.
    Json Rows(const std::string& table) {
        auto q = pub::M(table).Order("create_time");
        if (table == "plwaf_disk_realtime_history") q.Order("mountpoint");
        return *q.Select();
    }

    pl::testing::TempHome home;
    cronProvider cron;
};

// Derives the traffic and disk rates from few inputs, so expected values can be worked out by
// hand: qps 10 gives download 1000, and a disk with 800 used gives read 400 and write 200.
types::ClusterNodeRealtime Sample(double cpu, double mem, uint64_t qps, std::vector<std::pair<std::string, uint64_t>> disks) {
    types::ClusterNodeRealtime s;
    s.Cpu.Percent = cpu;
    s.Mem.UsedPercent = mem;
    s.Qps = qps;
    s.Download = qps * 100;
    s.Upload = qps * 10;
    for (const auto& [mount, used] : disks) {
        types::Disk d;
        d.Mountpoint = mount;
        d.Used = used;
        d.ReadBytesPerSecond = used / 2;
        d.WriteBytesPerSecond = used / 4;
        s.DiskList.push_back(d);
    }
    return s;
}

TEST_F(HostHistory, SamplesOfAMinuteFoldIntoItsRowHalvingTheStoredValue) {
    const int64_t minute = LocalUnix(2024, 5, 1, 12, 0, 0) / 60 * 60;
    const struct {
        double cpu, mem;
        uint64_t qps;
        double want_cpu, want_mem;
        // Each step averages the stored value with the new sample, so later samples weigh more:
        // cpu goes 40, (40+20)/2 = 30, (30+60)/2 = 45, where a plain mean of the three would be
        // 40. In the last step qps is (15+40)/2 = 27.5, stored as 28.
        int64_t want_qps, want_download;
    } steps[] = {
        {40, 10, 10, 40, 10, 10, 1000},
        {20, 30, 20, 30, 20, 15, 1500},
        {60, 50, 40, 45, 35, 28, 2750},
    };
    for (const auto& s : steps) {
        // The disk figures are the same in each step, so halving leaves them unchanged, while
        // adding them up would not.
        cron.foldHostSample(Sample(s.cpu, s.mem, s.qps, {{"/", 4000}, {"/data", 800}}), minute);
        const Json rows = Rows("plwaf_realtime_history");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_DOUBLE_EQ(rows[0]["cpu"].get<double>(), s.want_cpu);
        EXPECT_DOUBLE_EQ(rows[0]["mem"].get<double>(), s.want_mem);
        EXPECT_EQ(rows[0]["qps"], s.want_qps);
        EXPECT_EQ(rows[0]["download"], s.want_download);
        EXPECT_EQ(rows[0]["create_time"], minute);
    }
    // Two disks: two rows for the minute, each folded the same way.
    Json disks = Rows("plwaf_disk_realtime_history");
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0]["mountpoint"], "/");
    EXPECT_EQ(disks[0]["used"], 4000);
    EXPECT_EQ(disks[1]["mountpoint"], "/data");
    EXPECT_EQ(disks[1]["read"], 400);
    // A sample without disks in the next minute: a new host row, no disk row.
    cron.foldHostSample(Sample(5, 5, 1, {}), minute + 60);
    EXPECT_EQ(Rows("plwaf_realtime_history").size(), 2u);
    EXPECT_EQ(Rows("plwaf_disk_realtime_history").size(), 2u);
    // Traffic figures past the column's range keep the row.
    cron.foldHostSample(Sample(5, 5, uint64_t{1} << 40, {}), minute + 120);
    // 2^40 does not fit, so the largest unsigned 32-bit value is stored instead. Index 2 is the
    // third minute.
    EXPECT_EQ(Rows("plwaf_realtime_history")[2]["qps"], 4294967295LL);
}

TEST_F(HostHistory, TheJobSamplesThisHostAndTheEngine) {
    pl::standins::Standins standins(home);
    pl::testing::WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/config/config.json"),
                           R"({"route_token":"tok"})");
    // Starts 37 seconds into the minute, to show that the row is stamped with the minute's start.
    ManualClock clk(ManualClock::At(LocalUnix(2024, 5, 1, 12, 0, 37)));
    const auto up = cluster_core::ToolsSingleton().RealtimeSelf();
    EXPECT_EQ(up.Qps, 3u);
    EXPECT_EQ(up.ResourceTime, 12u);
    EXPECT_EQ(up.Download, 2048u);
    EXPECT_EQ(up.Upload, 4096u);
    EXPECT_GT(up.Mem.Total, 0u);
    cron.UpdateRealtimeHistory();
    // The engine stops answering: the next sample of the minute carries no traffic.
    setenv("PALISOR_ENGINE_URL", ("http://127.0.0.1:" + std::to_string(pl::testing::FreeLoopbackPort())).c_str(), 1);
    const auto down = cluster_core::ToolsSingleton().RealtimeSelf();
    EXPECT_EQ(down.Qps + down.ResourceTime + down.Download + down.Upload, 0u);
    // Host figures do not depend on the engine, so memory is still reported.
    EXPECT_GT(down.Mem.Total, 0u);
    // Still within 12:00, so this sample folds into the existing row.
    clk.Set(ManualClock::At(LocalUnix(2024, 5, 1, 12, 0, 40)));
    cron.UpdateRealtimeHistory();
    const Json rows = Rows("plwaf_realtime_history");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["create_time"], LocalUnix(2024, 5, 1, 12, 0, 0));
    EXPECT_EQ(rows[0]["qps"], 2);  // (3 + 0) / 2, rounded by the column
    EXPECT_EQ(rows[0]["download"], 1024);
    EXPECT_EQ(rows[0]["upload"], 2048);
    // The statuses that are not "true" give no traffic either.
    setenv("PALISOR_ENGINE_URL", standins.engine().Url().c_str(), 1);
    // The reply does carry a qps of 9, so a result of 0 shows that the status decides.
    standins.engine().SetReply("/get_global_status", {200, R"({"status":false,"msg":{"qps":9}})"});
    EXPECT_EQ(cluster_core::ToolsSingleton().RealtimeSelf().Qps, 0u);
}

}  // namespace
}  // namespace pl::providers
