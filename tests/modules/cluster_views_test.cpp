// The cluster dashboard and report views over what the master's jobs collected from two nodes
// (recording bus): the merged figures, logs, rule hits and a request body read on its node.
#include <gtest/gtest.h>

#include "core/cache/cache.h"
#include "modules/stats_fixture.h"
#include "providers/cron.h"
#include "providers/cron_cluster_support.h"
#include "providers/sqlite.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/convert.h"
#include "public/db_helpers.h"

namespace pl::modules {
namespace {

using cluster_core::Answer;
using cluster_core::RecordedPush;
using pl::testing::CallRoute;
using pl::testing::Installer;
using pl::testing::JsonOf;
using pl::testing::LocalUnix;

// Sets up a master with its SQLite databases and the overview and report routes. A test calls
// Collect to fill the merged tables from two pretend nodes, then reads them back through Call.
// Expected sums and orders in the tests follow from the numbers in Collect's responder, so a
// change there must be carried into them.
class ClusterViews : public pl::testing::ClusterMasterDb {
protected:
    void SetUp() override {
        // The fixed noon keeps the times built from now on one day, the same 2024-05-31 that the
        // map rows carry.
        SetUpMaster(LocalUnix(2024, 5, 31, 12, 0, 0));
        // A fatal assertion inside SetUpMaster leaves just that function, so SetUp has to stop by
        // itself before it uses a half-built master.
        if (HasFatalFailure()) return;
        Installer::Sqlite();
        ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
        RegisterOverview();
        RegisterReport();
    }

    // Two nodes whose engines report one intercept each, hits and live figures; the master's
    // jobs collect them.
    void Collect() {
        a = Sid('a');
        b = Sid('b');
        na = AddNode(a);
        nb = AddNode(b);
        const int64_t now = clock::Unix();
        // Stands in for both engines and tells them apart by sid. It holds a copy of now, so a
        // later clock advance does not shift the reported times.
        bus->SetResponder([this, now](const RecordedPush& p) {
            const bool is_a = p.sid == a;
            const std::string ip = is_a ? "1.2.3.4" : "5.6.7.8";
            if (p.uri == "Overview/GetAllData") {
                Json d = Json::object();
                // The time is rounded down to the full minute, so both nodes report the same
                // minute and the merge gives one row of 10 + 20 = 30.
                d["request"] = Json::array({{{"request", is_a ? 10 : 20}, {"err_499", 1}, {"err_502", 0},
                                             {"err_504", 0}, {"timestamp", now - now % 60}}});
                // Node b's intercept is 5 s old and node a's 10 s, which puts b first in lists
                // sorted newest first.
                d["intercept"] = Json::array({{{"time", now - (is_a ? 10 : 5)}, {"ip", ip}, {"server_name", "site1"},
                                               {"host", "a.test"}, {"ip_country", "中国"}, {"user_agent", "ua-" + ip},
                                               {"method", "GET"}, {"uri", "/x"}, {"request_uri", "/x"},
                                               {"action", 2}, {"risk_type", "sql"}}});
                d["block"] = Json::array({{{"time", now}, {"ip", ip}, {"server_name", "site1"}, {"host", "a.test"},
                                           {"ip_country", "中国"}, {"blocking_time", 60}, {"block_status", 1}}});
                d["slow"] = Json::array({{{"timestamp", now - 1}, {"ip", ip}, {"server_name", "site1"},
                                          {"method", "POST"}, {"uri", "/slow"}, {"times", 900}, {"domain", "a.test"}}});
                // Date and place are equal on both nodes, so the merge adds the visits: 3 + 4 = 7
                // in one row.
                d["map"] = {{"g_area_r", {{"list", Json::array({{{"date", "2024-05-31"}, {"visits", is_a ? 3 : 4},
                                                                 {"country", "中国"}, {"province", "广东"},
                                                                 {"city", "深圳"}}})}}}};
                d["total"] = {{"request_total", is_a ? 100 : 50}, {"malicious_total", 2}, {"ips_total", 3}};
                return Answer::Ok(d);
            }
            // Two hits a node, one for each status. Here node a has the newest hit (1 s old
            // against 2 s), the reverse of the intercepts, so a test can tell which time a list is
            // sorted by.
            if (p.uri == "Report/SyncGetRuleHitList")
                return Answer::Ok(Json::array(
                    {{{"status", "拦截"}, {"ip", ip}, {"timestimp", now - (is_a ? 1 : 2)}, {"rule_name", "r"}},
                     {{"status", "观察"}, {"ip", ip}, {"timestimp", now - 30}, {"rule_name", "r"}}}));
            if (p.uri == "system/realtime")
                return Answer::Ok(Json{{"qps", is_a ? 3 : 4}, {"net_io_list", Json::array({{{"recv_per_second", 10}}})}});
            // The body carries the sid, which lets a test see which node answered.
            if (p.uri == "Report/get_file_content") return Answer::Ok(Json{{"post_http_log", "body of " + p.sid}});
            return Answer::Failed("no handler");
        });
        // The jobs are run by hand instead of on a schedule, so the tables are filled when Collect
        // returns.
        providers::cronProvider cron;
        cron.SyncClusterAllData();
        cron.SyncInterceptBlockingData();
        cron.SyncRuleHitLog();
        cron.UpdateClusterLowerRealtime();
    }

    pl::testing::Reply Call(std::string_view module, std::string_view action, const char* body = "{}") {
        return CallRoute(module, action, JsonOf(body));
    }

    // Sids of the two nodes and, below, the ids AddNode gave them; views show the ids as node_id.
    // They stay empty and 0 until Collect has run.
    std::string a, b;
    int64_t na = 0, nb = 0;
};

TEST_F(ClusterViews, DashboardShowsTheMergedFiguresOfEveryNode) {
    // No enabled node online: every part empty, whatever the tables hold.
    auto empty = Call("Overview", "ClusterOverView");
    ASSERT_EQ(empty.code, 0);
    // The part has to be an empty array, since a null would not compare equal to it.
    EXPECT_EQ(empty.res["node"], Json::array());
    EXPECT_EQ(empty.res["count"]["total"], 0);

    Collect();
    auto r = Call("Overview", "ClusterOverView");
    ASSERT_EQ(r.code, 0) << r.res;
    // 100 from node a plus 50 from node b; the malicious count is 2 + 2.
    EXPECT_EQ(r.res["count"]["total"], 150);
    EXPECT_EQ(r.res["count"]["malicious"], 4);
    ASSERT_EQ(r.res["request"].size(), 1u);
    EXPECT_EQ(pub::InterfaceToInt64(r.res["request"][0]["total"]), 30);
    ASSERT_EQ(r.res["intercept"].size(), 2u);
    EXPECT_EQ(r.res["intercept"][0]["ip"], "5.6.7.8");  // newest first
    EXPECT_EQ(r.res["intercept"][0]["node_id"], nb);
    ASSERT_EQ(r.res["slow"].size(), 2u);
    EXPECT_EQ(r.res["slow"][0]["method"], "POST");  // ids resolved to their texts
    EXPECT_EQ(r.res["slow"][0]["request_uri"], "/slow");
    // Live figures are summed over the nodes as well: qps 3 + 4, received bytes 10 + 10.
    EXPECT_EQ(r.res["real_time_data"]["qps"], 7);
    EXPECT_EQ(r.res["real_time_data"]["net_recv"], 20);
    ASSERT_EQ(r.res["map"]["list"].size(), 1u);
    EXPECT_EQ(pub::InterfaceToInt64(r.res["map"]["list"][0]["visits"]), 7);
    ASSERT_EQ(r.res["node"].size(), 2u);
    // Nodes are listed in the order Collect added them, so index 0 is node a with its qps of 3 and
    // index 1 is node b.
    EXPECT_EQ(r.res["node"][0]["is_online"], 1);
    EXPECT_EQ(r.res["node"][0]["realtime"]["qps"], 3);
    EXPECT_EQ(r.res["node"][0]["group_name"], "");

    // A node whose presence lapsed shows offline once the part's 2 s are over.
    SetOnline(b, false);
    clk->Advance(std::chrono::seconds(3));
    r = Call("Overview", "ClusterOverView");
    EXPECT_EQ(r.res["node"][1]["is_online"], 0);

}

// Goes through the list, detail and rule-hit views on one collected data set. Clearing comes last
// because it removes rows the earlier checks count.
TEST_F(ClusterViews, ReportViewsListTheMergedRowsAndHits) {
    Collect();
    auto list = Call("Report", "ClusterAttackReportLog");
    ASSERT_EQ(list.code, 0) << list.res;
    ASSERT_EQ(list.res["total"], 2);
    // Node b's intercept is the newer one, 5 s old against 10 s.
    EXPECT_EQ(list.res["list"][0]["node_id"], nb);
    EXPECT_EQ(list.res["list"][1]["node_id"], na);
    EXPECT_EQ(list.res["list"][0]["ip_type"], 0);
    auto blocks = Call("Report", "ClusterAttackReportIpLog", R"({"keyword":"1.2.3.4"})");
    ASSERT_EQ(blocks.res["total"], 1);
    // An export that matches nothing answers with a text instead of an empty list.
    EXPECT_EQ(Call("Report", "ClusterAttackReportIpLog", R"({"keyword":"9.9.9.9","export":1})").res, "无数据");

    // Index 1 is node a's row, which is why the detail below must show the user agent built from
    // 1.2.3.4.
    const std::string id = pub::InterfaceToString(list.res["list"][1]["id"]);
    auto info = Call("Report", "ClusterAttackReportLogInfo", ("{\"id\":" + id + "}").c_str());
    ASSERT_EQ(info.code, 0) << info.res;
    EXPECT_EQ(info.res["user_agent"], "ua-1.2.3.4");
    EXPECT_EQ(Call("Report", "ClusterAttackReportLogInfo", R"({"id":99999})").res, "无数据");

    auto hits = Call("Report", "ClusterGetRuleHitList", R"({"filter":"拦截","keyword":"1.2.3.4","p":1,"p_size":20})");
    ASSERT_EQ(hits.res["total"], 1);
    EXPECT_EQ(hits.res["list"][0]["node_id"], na);
    EXPECT_EQ(Call("Report", "ClusterGetRuleHitList", R"({"p":1,"p_size":20})").res["total"], 4);
    // Newest of all nodes first.
    EXPECT_EQ(Call("Report", "ClusterGetRuleHitList", R"({"p":1,"p_size":1})").res["list"][0]["node_id"], na);

    // Clearing the merged rows; the operation log says so.
    EXPECT_EQ(Call("Report", "ClusterAttackReportLog", R"({"keyword":"5.6.7.8","clear":1})").res, "清空成功");
    // The clear kept to its keyword: node b's row is gone and node a's remains.
    EXPECT_EQ(Call("Report", "ClusterAttackReportLog").res["total"], 1);
}

TEST_F(ClusterViews, RequestBodiesAreReadOnTheirNodeOnly) {
    Collect();
    ASSERT_TRUE(pub::M("cluster_nodes").Where("id IN (?, ?)", na, nb).Update(Json{{"is_online", 1}}).ok());
    // Id 0 is refused as a bad parameter, while 999 further down is well formed but matches no
    // node and gives "not found".
    EXPECT_EQ(Call("Report", "ClusterGetFileContent", R"({"node_id":0,"path":"/x"})").res, "参数错误");
    // Collect has already pushed to the nodes; emptying the record lets the push counts below
    // start at zero.
    bus->Clear();
    // The path begins with the log directory, so a plain prefix test would pass it, but its five
    // steps up lead to /www/etc/passwd.
    auto outside = Call("Report", "ClusterGetFileContent",
                        (R"({"node_id":)" + std::to_string(na) + R"(,"path":"/www/palisor/nginx/conf.d/waf/logs/../../../../../etc/passwd"})").c_str());
    EXPECT_EQ(outside.res["post_http_log"], "");
    // The master answers with an empty body by itself and sends nothing to the node.
    EXPECT_TRUE(bus->Pushes("Report/get_file_content").empty());
    auto body = Call("Report", "ClusterGetFileContent",
                     (R"({"node_id":)" + std::to_string(na) + R"(,"path":"/www/palisor/nginx/conf.d/waf/logs/2024-05-31/a.log"})").c_str());
    EXPECT_EQ(body.res["post_http_log"], "body of " + a) << body.res;
    // One push, addressed to node a, shows that node b was not asked.
    ASSERT_EQ(bus->Pushes("Report/get_file_content").size(), 1u);
    EXPECT_EQ(bus->Pushes("Report/get_file_content")[0].sid, a);
    EXPECT_EQ(Call("Report", "ClusterGetFileContent", R"({"node_id":999,"path":"/www/palisor/nginx/conf.d/waf/logs/a.log"})").res,
              "not found");
}

}  // namespace
}  // namespace pl::modules
