// The node pages of a cluster master in chromium (static/e2e/cluster.e2e.mjs) against the real
// console program in role 1, with node rows, a load-balance group and a node's per-minute
// figures seeded in MariaDB; where the browser's actions land is checked here.
#include <gtest/gtest.h>

#include <ctime>

#include "frontend/panel_fixture.h"
#include "public/convert.h"
#include "public/dates.h"
#include "support/files.h"

namespace pl::testing {
namespace {

constexpr const char* kEdit = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
constexpr const char* kAdd = "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2";
constexpr const char* kRemove = "c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3";

class BrowserCluster : public PanelConsole {
protected:
    int ConsoleRole() const override { return 1; }
    void Exec(const std::string& sql, std::vector<Json> args = {}) {
        auto r = conn_->Exec(sql, false, args);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.err().Error();
    }
    Json Row(const std::string& sid) {
        auto rows = conn_->Query("SELECT status, remark, group_id, detail FROM cluster_nodes WHERE sid = ?", {Json(sid)});
        EXPECT_TRUE(rows.ok());
        return rows.ok() && !rows->empty() ? (*rows)[0] : Json();
    }
};

TEST_F(BrowserCluster, NodeListAddEditRemoveDashboard) {
    ASSERT_NO_FATAL_FAILURE(StartConsole());
    // The master's start-up made the cluster tables; the registry as nodes' heartbeats left it.
    const std::string detail = R"({"server_ip":"192.0.2.10","server_ip_location":"JP","local_ip":"10.1.0.10",)"
                               R"("host":{"host_name":"edge-1","platform":"debian"},"bandwidth":{"upload":0,"download":0}})";
    Exec("INSERT INTO cluster_nodes (id, sid, status, remark, create_time, detail) VALUES "
         "(21, ?, 1, 'edge-tokyo', UNIX_TIMESTAMP(), ?), (22, ?, 0, '', UNIX_TIMESTAMP(), ?), "
         "(23, ?, 1, 'edge-old', UNIX_TIMESTAMP(), ?)",
         {Json(kEdit), Json(detail), Json(kAdd), Json(R"({"server_ip":"192.0.2.20"})"), Json(kRemove),
          Json(R"({"server_ip":"192.0.2.30"})")});
    Exec("INSERT INTO load_balance (id, load_name, dns_name, nodes, ps) VALUES (40, 'edge-east', '', '[]', '')");
    // Today's totals and the last minutes' figures of the node to open.
    Exec("INSERT INTO cluster_day_counts (node_id, timestamp_day, total, malicious) VALUES (21, ?, 4321, 321)",
         {Json(static_cast<int64_t>(pub::ZeroTimestamp()))});
    // The minute calendar of a master that has run for a while (a fresh one starts at its start).
    const int64_t minute = std::time(nullptr) / 60 * 60;
    for (int64_t m = 0; m <= 30; ++m)
        Exec("INSERT IGNORE INTO cluster_chart_help (time_minute) VALUES (?)", {Json(minute - m * 60)});
    for (int64_t m = 1; m <= 3; ++m) {
        const Json t(minute - m * 60);
        Exec("INSERT INTO cluster_node_qps_per_minutes (node_id, qps, create_time) VALUES (21, ?, ?)", {Json(10 * m), t});
        Exec("INSERT INTO cluster_node_system_per_minutes (node_id, cpu, mem, create_time) VALUES (21, 12.5, 40.25, ?)", {t});
    }

    std::string output;
    auto status = RunScript("cluster.e2e.mjs",
                            {{"MASTER_SID", ReadText(common::AbsPath("./data/.sid"))},
                             {"MASTER_IP", "203.0.113.9"},
                             {"EDIT_SID", kEdit},
                             {"EDIT_NAME", "edge-tokyo"},
                             {"EDIT_RENAME", "edge-tokyo-2"},
                             {"EDIT_IP", "192.0.2.10"},
                             {"ADD_SID", kAdd},
                             {"ADD_NAME", "edge-osaka"},
                             {"GROUP_NAME", "edge-east"},
                             {"REMOVE_SID", kRemove},
                             {"EXPECT_REQUESTS", "4321"},
                             {"EXPECT_BLOCKED", "321"}},
                            output);
    ASSERT_TRUE(ExitedWith(status, 0)) << output << "\nconsole:\n" << console_->Err();

    // The install command's address is the one the next command offers first.
    EXPECT_EQ(ReadText(common::AbsPath("./data/.cluster-server-ips")), R"(["203.0.113.9"])");
    // The reported node is enabled, named and in the group, row and group list alike.
    Json added = Row(kAdd);
    EXPECT_EQ(added["status"], 1);
    EXPECT_EQ(added["remark"], "edge-osaka");
    EXPECT_EQ(pub::InterfaceToInt64(added["group_id"]), 40);
    auto group = conn_->Query("SELECT nodes FROM load_balance WHERE id = 40");
    ASSERT_TRUE(group.ok());
    EXPECT_NE(pub::InterfaceToString((*group)[0]["nodes"]).find(kAdd), std::string::npos) << JsonDump(*group);
    // The edit kept the node's facts and stored the bandwidth typed; the refused try left nothing.
    Json edited = Row(kEdit);
    EXPECT_EQ(edited["remark"], "edge-tokyo-2");
    auto facts = JsonDecode(pub::InterfaceToString(edited["detail"]));
    ASSERT_TRUE(facts.ok());
    EXPECT_EQ((*facts)["server_ip"], "192.0.2.10");
    EXPECT_EQ((*facts)["host"]["host_name"], "edge-1");
    EXPECT_EQ((*facts)["bandwidth"]["upload"], 100);
    EXPECT_TRUE(Row(kRemove).is_null());
}

}  // namespace
}  // namespace pl::testing
