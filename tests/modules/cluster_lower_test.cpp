// Node management of a master on a private MariaDB database: group membership and node rows
// change together or not at all, install commands and their progress, upgrade flags, the list
// with the master's own row, and one node's dashboard and per-minute charts.
#include "modules/cluster_lower.h"

#include <gtest/gtest.h>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/registry.h"
#include "core/request.h"
#include "providers/mysql.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/event_bus.h"
#include "public/cluster_core/link_tokens.h"
#include "public/cluster_core/recording_cluster_upper.h"
#include "public/convert.h"
#include "public/db/db_test_support.h"
#include "public/dates.h"
#include "support/temp_home.h"
#include "support/test_cert.h"

namespace pl::modules {
namespace {

// The result is dereferenced unchecked, so the text must be valid JSON.
Json J(std::string_view text) { return *JsonDecode(text); }

// Group membership is kept in two places: group_id in the node's row and the list of nodes in the
// group's load_balance row. Most tests change it through the routes and then compare both, along
// with wait_sync_nodes, the queue of site changes each node has still to receive.
class NodeManagement : public pl::testing::PrivateMySqlTest {
protected:
    void SetUp() override {
        // The rest of the setup uses conn_, so a failed base setup has to stop it here.
        ASSERT_NO_FATAL_FAILURE(PrivateMySqlTest::SetUp());
        for (const char* s : {"create_table_cluster_nodes.sql", "create_table_cluster_load_balance.sql",
                              "create_table_cluster_site_info.sql", "create_table_cluster_wait_sync_nodes.sql",
                              "create_table_cluster_link_tokens.sql", "create_table_cluster_node_history.sql",
                              "create_table_cluster_corrupt_transfer.sql"})
            ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, s)) << s;
        ASSERT_FALSE(providers::mysqlProvider::createTableDayCounts(*conn_));
        // The recorder takes the place of the link to the nodes. It keeps what was pushed, and a
        // test can script the answers with SetResponder().
        bus_ = cluster_core::UseRecordingClusterUpper();
        RegisterClusterLowerRoutes();
        // Groups 3 and 5 hold one other node each, so taking ours out is allowed.
        Exec("INSERT INTO cluster_nodes (id, sid, status) VALUES (1, 'n1', 0), (2, 'n2', 1), (8, 'other3', 1), "
             "(9, 'other5', 1)");
        Exec(R"(INSERT INTO load_balance (id, load_name, dns_name, nodes, ps) VALUES
                (3, 'g3', '', '[{"id":"other3","weight":1}]', ''), (5, 'g5', '', '[{"id":"other5","weight":1}]', ''))");
        // Row and list must name the same group from the start, or the tests would begin from a
        // broken membership. n1 and n2 stay without a group.
        Exec("UPDATE cluster_nodes SET group_id = 3 WHERE id = 8");
        Exec("UPDATE cluster_nodes SET group_id = 5 WHERE id = 9");
    }
    void Exec(const std::string& sql) { ASSERT_TRUE(conn_->Exec(sql).ok()) << sql; }
    Json Query(const std::string& sql) { return *conn_->Query(sql); }
    // Returns the whole reply as JSON, or null if the call itself failed, so the following checks
    // fail without a crash.
    Json Call(const char* action, const Json& body) {
        auto r = core::CallModuleActionSimulateAssertJson("ClusterLower", action, body);
        EXPECT_TRUE(r.ok()) << r.err().Error();
        return r.ok() ? (*r)->ToJson() : Json();
    }
    // Messages are returned as plain text and other results as JSON text, so both compare with a
    // string.
    std::string Res(const char* action, const Json& body) {
        Json r = Call(action, body);
        return r["res"].is_string() ? r["res"].get<std::string>() : JsonDump(r["res"]);
    }
    // The sids in a group's node list.
    std::vector<std::string> Members(int group) {
        std::vector<std::string> out;
        auto rows = Query("SELECT nodes FROM load_balance WHERE id = " + std::to_string(group));
        for (const auto& n : J(rows[0]["nodes"].get<std::string>())) out.push_back(n["id"].get<std::string>());
        return out;
    }
    int64_t GroupOf(const std::string& sid) {
        return pub::InterfaceToInt64(Query("SELECT group_id FROM cluster_nodes WHERE sid = '" + sid + "'")[0]["group_id"]);
    }
    // The body shared by create and update. Remark and address are valid by default, so a test
    // changes just the part it wants refused.
    static Json Node(const std::string& sid, int64_t group, const std::string& ip = "10.0.0.1") {
        return Json{{"sid", sid}, {"group_id", group}, {"remark", "edge"}, {"detail", Json{{"server_ip", ip}}}};
    }
    using V = std::vector<std::string>;
    pl::testing::TempHome home_;
    std::shared_ptr<cluster_core::RecordingClusterUpper> bus_;
};

TEST_F(NodeManagement, CreateJoinsTheGroupAndTheRowTogether) {
    // The replies show the order of the checks: sid, remark, whether the node has installed
    // itself, then the address. The second body lacks an address as well, yet the remark is what
    // gets reported.
    EXPECT_EQ(Res("create", Node("", 0)), "缺少参数：sid");
    EXPECT_EQ(Res("create", Json{{"sid", "n1"}}), "节点备注不能为空");
    EXPECT_EQ(Res("create", Node("nobody", 0)), "添加节点失败：该节点未安装成功");
    EXPECT_EQ(Res("create", Node("n1", 0, "  ")), "添加节点失败：IP地址不能为空");

    // A group that does not exist: nothing of the node changes.
    EXPECT_EQ(Res("create", Node("n1", 7)).rfind("添加节点失败, 无法将节点添加到负载均衡组：", 0), 0u);
    // The row is as it was seeded: status 0, no group and no remark. Had the node been saved
    // before the group was found missing, the remark "edge" would show here.
    EXPECT_EQ(Query("SELECT status, group_id, remark FROM cluster_nodes WHERE sid = 'n1'"),
              J(R"([{"status":0,"group_id":0,"remark":""}])"));

    // One site in each group, so the queue shows by site id which group's sites were sent.
    Exec("INSERT INTO site_info (site_id, server, load_group_id) VALUES ('g3_site', '{}', 3), ('g5_site', '{}', 5)");
    EXPECT_EQ(Res("create", Node("n1", 3)), "添加成功");
    EXPECT_EQ(Members(3), (V{"other3", "n1"}));
    EXPECT_EQ(GroupOf("n1"), 3);
    auto row = Query("SELECT status, remark, detail FROM cluster_nodes WHERE sid = 'n1'")[0];
    EXPECT_EQ(row["status"], 1);
    EXPECT_EQ(J(row["detail"].get<std::string>())["server_ip"], "10.0.0.1");
    // The node is sent its group's sites, and only it.
    EXPECT_EQ(Query("SELECT node_id, site_id, action FROM wait_sync_nodes"),
              J(R"([{"node_id":"n1","site_id":"g3_site","action":"modify"}])"));
}

TEST_F(NodeManagement, UpdateMovesBetweenGroupsOrNotAtAll) {
    Exec("INSERT INTO site_info (site_id, server, load_group_id) VALUES ('g3_site', '{}', 3), ('g5_site', '{}', 5)");
    ASSERT_EQ(Res("create", Node("n1", 3)), "添加成功");
    EXPECT_EQ(Res("update", Node("n1", 5)), "操作成功");
    EXPECT_EQ(Members(3), (V{"other3"}));
    EXPECT_EQ(Members(5), (V{"other5", "n1"}));
    EXPECT_EQ(GroupOf("n1"), 5);
    // The old group's sites leave the node, the new group's come.
    const char* queue = "SELECT site_id, action FROM wait_sync_nodes WHERE node_id = 'n1' ORDER BY id";
    // The "modify" queued for g3_site by the create is gone and a "delete" stands instead. A node
    // has one pending action per site, so it cannot receive a site it must drop.
    EXPECT_EQ(Query(queue), J(R"([{"site_id":"g3_site","action":"delete"},{"site_id":"g5_site","action":"modify"}])"));

    // The new group is missing: the node stays in group 5, row and list alike.
    EXPECT_EQ(Res("update", Node("n1", 42)).rfind("添加节点失败, 无法将节点添加到负载均衡组：", 0), 0u);
    // Leaving the old group and joining the new one succeed or fail together. Without that, the
    // node would now be in no list at all.
    EXPECT_EQ(Members(5), (V{"other5", "n1"}));
    EXPECT_EQ(GroupOf("n1"), 5);

    // Group 0 takes it out of its group, so the row never claims less than the list holds.
    EXPECT_EQ(Res("update", Node("n1", 0)), "操作成功");
    EXPECT_EQ(Members(5), (V{"other5"}));
    EXPECT_EQ(GroupOf("n1"), 0);
    // The pending "modify" of g5_site has turned into "delete" as well, and the earlier delete of
    // g3_site is still waiting.
    EXPECT_EQ(Query(queue), J(R"([{"site_id":"g3_site","action":"delete"},{"site_id":"g5_site","action":"delete"}])"));
    EXPECT_EQ(Res("update", Node("n1", 0, "bad ip")), "修改节点失败：IP地址格式错误");
}

// What older moves left behind: a list that still names a node of no group, a group failover holds
// the node out of. Putting the node into that first group keeps its one entry (no "already there"
// refusal); the hold ends, and the held group's site leaves the node.
TEST_F(NodeManagement, UpdateMendsWhatOlderMovesLeftBehind) {
    Exec("INSERT INTO site_info (site_id, server, load_group_id) VALUES ('g3_site', '{}', 3), ('g5_site', '{}', 5)");
    // The list of group 3 names n1 while the node's row still says group 0.
    Exec(R"(UPDATE load_balance SET nodes = '[{"id":"other3","weight":1},{"id":"n1","weight":1}]' WHERE id = 3)");
    // node_id 1 is the numeric id of n1, not its sid. The row holds n1 out of group 5, so group
    // 5's list does not name it.
    Exec("INSERT INTO cluster_corrupt_transfer_help (group_id, node_id, cnt, is_corrupted) VALUES (5, 1, 5, 1)");
    EXPECT_EQ(Res("update", Node("n1", 3)), "操作成功");
    EXPECT_EQ(Members(3), (V{"other3", "n1"}));
    EXPECT_EQ(Members(5), (V{"other5"}));
    EXPECT_EQ(GroupOf("n1"), 3);
    EXPECT_EQ(Query("SELECT COUNT(*) AS n FROM cluster_corrupt_transfer_help"), J(R"([{"n":0}])"));
    // The delete is queued ahead of the modify, so the node drops the old group's site before it
    // takes the new one.
    EXPECT_EQ(Query("SELECT site_id, action FROM wait_sync_nodes WHERE node_id = 'n1' ORDER BY id"),
              J(R"([{"site_id":"g5_site","action":"delete"},{"site_id":"g3_site","action":"modify"}])"));

    // Left in group 3's list while its row names group 5: an edit of its remark lets group 3 go.
    Exec(R"(UPDATE load_balance SET nodes = '[{"id":"other5","weight":1},{"id":"n1","weight":1}]' WHERE id = 5)");
    Exec("UPDATE cluster_nodes SET group_id = 5 WHERE sid = 'n1'");
    // Cleared so that the last check sees just what the next update queues.
    Exec("DELETE FROM wait_sync_nodes");
    EXPECT_EQ(Res("update", Node("n1", 5)), "操作成功");
    EXPECT_EQ(Members(3), (V{"other3"}));
    EXPECT_EQ(Members(5), (V{"other5", "n1"}));
    // n1 was already a member of group 5, so g5_site is not sent again; the leftover group's site
    // is the only change.
    EXPECT_EQ(Query("SELECT site_id, action FROM wait_sync_nodes WHERE node_id = 'n1' ORDER BY id"),
              J(R"([{"site_id":"g3_site","action":"delete"}])"));
}

TEST_F(NodeManagement, RemoveIsAllOrNothing) {
    // An empty selection and a selection that matches no node get different texts.
    EXPECT_EQ(Res("remove", Json{{"sid", Json::array()}}), "请选择要删除的节点");
    EXPECT_EQ(Res("remove", Json{{"sid", {"ghost"}}}), "无可删除的节点");
    ASSERT_EQ(Res("create", Node("n1", 3)), "添加成功");
    // other5 is the only node of group 5: the whole removal is refused, n1 stays in group 3.
    EXPECT_EQ(Res("remove", Json{{"sid", {"n1", "other5"}}}), "删除节点失败：集群规则[5]只有一个节点，不能删除");
    EXPECT_EQ(Members(3), (V{"other3", "n1"}));
    EXPECT_EQ(Query("SELECT COUNT(*) AS n FROM cluster_nodes")[0]["n"], 4);

    // What the nodes held goes with them: their tokens (no message of theirs is taken any more),
    // their queued sites and their presence.
    const std::string token = cluster_core::IssueNodeToken().value();
    // The token works for n1 before the removal, so the refusal further down can only come from
    // the removal.
    ASSERT_FALSE(cluster_core::CheckNodeToken(token, "n1"));
    Exec("INSERT INTO wait_sync_nodes (node_id, site_id, action) VALUES ('n1', 's', 'modify'), ('other3', 's', 'modify')");
    ASSERT_FALSE(cache::Set(std::string(cluster_core::kLowerExistsPrefix) + "n1", Json(1), 120));
    // n2 belongs to no group, so there is no list to take it out of and no last-member rule to
    // stop it.
    EXPECT_EQ(Res("remove", Json{{"sid", {"n1", "n2"}}}), "操作成功");
    EXPECT_EQ(Members(3), (V{"other3"}));
    EXPECT_EQ(Query("SELECT sid FROM cluster_nodes ORDER BY id"), J(R"([{"sid":"other3"},{"sid":"other5"}])"));
    EXPECT_EQ(cluster_core::CheckNodeToken(token, "n1").Error(), cluster_core::kInvalidSecret);
    // other3 was not removed, so its queued site has to stay.
    EXPECT_EQ(Query("SELECT node_id FROM wait_sync_nodes"), J(R"([{"node_id":"other3"}])"));
    EXPECT_FALSE(bus_->LowerExists("n1"));
}

TEST_F(NodeManagement, InstallCommandStatusAndAddresses) {
    pl::testing::TestCert cert(pl::testing::TestKey::kEcP256);
    ASSERT_FALSE(common::MkdirAll(home_.Home("ssl")));
    ASSERT_FALSE(common::WriteFileAtomic(home_.Home("ssl/certificate.pem"), cert.CertPem()));

    // The address is validated, so shell text after it is refused and does not get into an install
    // command.
    EXPECT_EQ(Res("install_command", Json{{"server_ip", "1.2.3.4; rm -rf /"}}).rfind("获取安装命令失败：", 0), 0u);
    Json first = Call("install_command", Json{{"server_ip", "192.0.2.1"}})["res"];
    Json second = Call("install_command", Json{{"server_ip", "192.0.2.9"}})["res"];
    ASSERT_EQ(second["key"].get<std::string>().size(), 32u);
    EXPECT_NE(second["cmd"].get<std::string>().find("install_waf_slave.sh"), std::string::npos);
    EXPECT_EQ(*common::ReadFile(home_.Home("data/.cluster-server-ips")), R"(["192.0.2.9"])");
    Json ips = Call("get_ips", Json::object())["res"];
    ASSERT_EQ(ips.size(), 3u);
    // The address used last heads the list offered to the user.
    EXPECT_EQ(ips[0], "192.0.2.9");

    // The first command's key is used on purpose: issuing a second command must not end the first
    // one.
    const std::string key = first["key"];
    EXPECT_EQ(Res("install_status", Json::object()), "缺少参数：key");
    EXPECT_EQ(Res("install_status", Json{{"key", "unknown"}}), "未查询到该节点安装信息");
    // Still waiting. Reading a record in this state does not remove it, so the page can ask again
    // until the node reports.
    EXPECT_EQ(Call("install_status", Json{{"key", key}})["res"]["status"], 0);
    // The node reports (the heartbeat fills the record): shown once, then gone.
    ASSERT_TRUE(cache::Update(std::string(cluster_core::kInstallPrefix) + key, [](Json& v) {
        v["status"] = 1;
        v["sid"] = "n9";
    }));
    EXPECT_EQ(Call("install_status", Json{{"key", key}})["res"]["sid"], "n9");
    // The call before returned the finished record and removed it, so the key is now as unknown as
    // one that was never issued.
    EXPECT_EQ(Res("install_status", Json{{"key", key}}), "未查询到该节点安装信息");
}

TEST_F(NodeManagement, UpgradeAndRepairWaitForTheNextHeartbeat) {
    // n2 accepts every push, and any other node answers as offline.
    bus_->SetResponder([](const cluster_core::RecordedPush& p) {
        return p.sid == "n2" ? cluster_core::Answer::Ok() : cluster_core::Answer::Offline();
    });
    EXPECT_EQ(Res("upgrade", Json::object()), "缺少参数：sid");
    EXPECT_EQ(Res("upgrade", Json{{"sid", "n2"}}), "已通知被控节点进行更新操作");
    // The upgrade marks n2 as busy, and the mark blocks a repair as well. The refusal comes before
    // anything is sent, which is why no repair push is recorded below.
    EXPECT_EQ(Res("repair", Json{{"sid", "n2"}}), "被控节点更新失败: 被控节点正在更新中");
    EXPECT_EQ(bus_->Pushes("system/update").size(), 1u);
    EXPECT_TRUE(bus_->Pushes("system/repair").empty());
    // An offline node gives an error at once, under the repair's own prefix.
    EXPECT_EQ(Res("repair", Json{{"sid", "n1"}}).rfind("被控节点修复失败：", 0), 0u);
}

TEST_F(NodeManagement, ListMakesTheMastersOwnRowAndShowsPresence) {
    const std::string self = authorization::SID();
    // Only the master's own sid gets system information; its address in the list below comes from
    // this answer.
    bus_->SetResponder([&self](const cluster_core::RecordedPush& p) {
        return p.sid == self ? cluster_core::Answer::Ok(Json{{"server_ip", "192.0.2.2"}}) : cluster_core::Answer::Offline();
    });
    // Presence and live figures are two separate cache entries. n1 has neither and has to show as
    // offline.
    ASSERT_FALSE(cache::Set(std::string(cluster_core::kLowerExistsPrefix) + "n2", Json::object(), 120));
    ASSERT_FALSE(cache::Set("CLUSTER_LOWER_REALTIME__n2", Json{{"qps", 12}}, 120));
    Json res = Call("list", Json{{"p", 1}, {"p_size", 10}})["res"];
    // Four seeded nodes and the master's own row, which listing creates.
    ASSERT_EQ(res["total"], 5);
    std::map<std::string, Json> by_sid;
    for (const auto& n : res["list"]) by_sid[n["sid"].get<std::string>()] = n;
    EXPECT_EQ(by_sid[self]["remark"], "主控节点");
    EXPECT_EQ(by_sid[self]["itself"], 1);
    // No presence entry was set for the master, yet it counts as online.
    EXPECT_EQ(by_sid[self]["is_online"], 1);
    EXPECT_EQ(by_sid[self]["detail"]["server_ip"], "192.0.2.2");
    EXPECT_EQ(by_sid["n2"]["is_online"], 1);
    EXPECT_EQ(by_sid["n2"]["realtime"]["qps"], 12);
    EXPECT_EQ(by_sid["n1"]["is_online"], 0);
    EXPECT_EQ(by_sid["other3"]["group_name"], "g3");
    EXPECT_EQ(by_sid["n1"]["group_name"], "");

    Exec("UPDATE cluster_nodes SET remark = 'edge 100%' WHERE sid = 'n2'");
    res = Call("list", Json{{"keyword", "100%"}})["res"];
    // Of the five rows, n2 alone has this text in its remark. The keyword contains %, which is a
    // wildcard in an SQL LIKE.
    EXPECT_EQ(res["total"], 1);
    EXPECT_EQ(bus_->Pushes("system/get_system_info").size(), 1u);  // the row exists now
}

TEST_F(NodeManagement, DashboardAndCharts) {
    ASSERT_FALSE(providers::mysqlProvider::CreateChartHelpTable(*conn_));
    const int64_t now = clock::Unix();
    // Eight days back covers the seven days of the longest chart with one to spare.
    ASSERT_FALSE(providers::chart_help::Fill(*conn_, now - 8 * 86400, now + 3600));  // the past week too
    // The counters and the per-minute tables refer to a node by its numeric id; 2 is n2.
    Exec("INSERT INTO cluster_day_counts (node_id, total, malicious, timestamp_day) VALUES (2, 40, 4, " +
         std::to_string(pub::ZeroTimestamp()) + ")");
    Exec("INSERT INTO site_info (site_id, site_name, server, load_group_id) VALUES ('a', 'a', '', 0), ('b', 'b', '', 0), ('c', 'c', '', 3)");
    // Rounded down to a full minute, then two minutes back: 1000000 gives 999960 and then 999840.
    // The charts have one point per minute, so a row has to lie on a minute to meet its point.
    const int64_t minute = clock::Unix() / 60 * 60 - 120;
    Exec("INSERT INTO cluster_node_qps_per_minutes (node_id, qps, create_time) VALUES (2, 9, " + std::to_string(minute) + ")");
    Exec("INSERT INTO cluster_node_disk_per_minutes (node_id, mountpoint, `read`, `write`, used, create_time) VALUES (2, '/', 1, 2, 3, " +
         std::to_string(minute) + ")");

    Json d = Call("dashboard", Json{{"sid", "n2"}})["res"];
    EXPECT_EQ(d["today_request"], 40);
    EXPECT_EQ(d["today_malicious"], 4);
    EXPECT_EQ(d["sites"], 2);  // ungrouped node: the ungrouped sites
    EXPECT_EQ(d["state"]["sid"], "n2");
    // No live figures are cached for n2 in this test, so the answer carries zeros and the field is
    // still there.
    EXPECT_EQ(d["state"]["realtime"]["qps"], 0);
    EXPECT_EQ(Res("dashboard", Json{{"sid", "ghost"}}), "获取节点信息失败：FindAs(): empty result");

    // Types 1 to 3 exist. The mountpoint is given here, so the type is all there is to refuse.
    EXPECT_EQ(Res("chart_data", Json{{"sid", "n2"}, {"show_type", 4}, {"mountpoint", "/"}}),
              "获取图表数据失败：无效的show_type 4");
    EXPECT_EQ(Res("chart_data", Json{{"sid", "n2"}, {"show_type", 1}}), "缺少参数：mountpoint");
    EXPECT_EQ(Res("chart_data", Json{{"sid", "ghost"}, {"show_type", 1}, {"mountpoint", "/"}}),
              "获取图表数据失败: not found");
    // An hour, a day and a week at one point per minute with both ends included: 60 + 1, 1440 + 1
    // and 7 * 1440 + 1 = 10081.
    for (auto [type, points] : {std::pair{1, 61u}, {2, 1441u}, {3, 10081u}}) {
        SCOPED_TRACE(type);
        // The stored disk row is for "/", so asking for "/data" must find no figures and still
        // give a full series.
        Json c = Call("chart_data", Json{{"sid", "n2"}, {"show_type", type}, {"mountpoint", "/data"}})["res"];
        ASSERT_TRUE(c.is_object()) << c;
        for (const char* m : {"qps", "resource_time", "website_flow", "errcode", "system", "disk"})
            EXPECT_EQ(c[m].size(), points) << m;
        if (type != 1) continue;
        const Json& qps = c["qps"];
        // The last of the 61 points has index 60, so index 58 is the minute stored above.
        EXPECT_EQ(qps[58]["qps"], 9);  // two minutes before the last point
        EXPECT_EQ(qps[58]["create_time"], minute);
        // Minutes without a row are filled in with zeros and still carry the node's id.
        EXPECT_EQ(qps[0]["qps"], 0);
        EXPECT_EQ(qps[0]["node_id"], 2);
        for (const auto& p : c["disk"]) {  // another mountpoint: zeros carrying the asked one
            EXPECT_EQ(p["mountpoint"], "/data");
            EXPECT_EQ(p["read"], 0);
        }
    }
}

}  // namespace
}  // namespace pl::modules
