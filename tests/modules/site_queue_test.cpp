// The master's site queue run against a private MariaDB database, with the recording bus as
// the nodes: what each node is sent, what stays queued, and what a run leaves behind.
#include <gtest/gtest.h>

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/registry.h"
#include "core/request.h"
#include "modules/site_sync.h"
#include "modules/wafmastersite_nodes.h"
#include "providers/mysql.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/recording_cluster_upper.h"
#include "public/cluster_core/tools.h"
#include "public/db/db_test_support.h"
#include "support/temp_home.h"

namespace pl::modules {
namespace {

using cluster_core::Answer;
using cluster_core::RecordedPush;

Json J(std::string_view text) { return *JsonDecode(text); }

class SiteQueue : public pl::testing::PrivateMySqlTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PrivateMySqlTest::SetUp());
        for (const char* s : {"create_table_cluster_nodes.sql", "create_table_cluster_site_info.sql",
                              "create_table_cluster_wait_sync_nodes.sql", "create_cluster_sync_time.sql"})
            ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, s)) << s;
        bus_ = cluster_core::UseRecordingClusterUpper();
        bus_->SetResponder([](const RecordedPush&) { return Answer::Ok("ok"); });
        Exec("INSERT INTO cluster_nodes (id, sid, status, is_online, group_id, itself) VALUES "
             "(1, 'n1', 1, 1, 7, 0), (2, 'n2', 1, 1, 7, 0), (3, 'self', 1, 1, 7, 1)");
        Online("n1");
        Online("n2");
    }
    void Exec(const std::string& sql) { ASSERT_TRUE(conn_->Exec(sql).ok()) << sql; }
    Json Query(const std::string& sql) { return *conn_->Query(sql); }
    void Online(const std::string& sid) {
        ASSERT_FALSE(cache::Set(std::string(cluster_core::kLowerExistsPrefix) + sid, Json::object(), 120));
    }
    // A stored site of group 7 with its vhost text (none for a paused site).
    void Site(const std::string& id, int status, bool ssl, bool cert_files = true) {
        Json server = Json{{"server_name", {id + ".example"}}, {"user_include_text", "# " + id},
                           {"ssl", Json{{"is_ssl", ssl ? 1 : 0}}}};
        ASSERT_TRUE(conn_->Exec("INSERT INTO site_info (site_id, site_name, server, load_group_id, status) VALUES (?, ?, ?, 7, ?)",
                                false, {Json(id), Json(id), Json(JsonDump(server)), Json(status)})
                        .ok());
        if (status == 1) Put("/www/palisor/nginx/conf.d/vhost/" + id + ".conf", "server { # " + id + " }");
        if (ssl && cert_files) {
            Put("/www/palisor/nginx/conf.d/cert/" + id + "/fullchain.pem", "CHAIN " + id);
            Put("/www/palisor/nginx/conf.d/cert/" + id + "/privkey.pem", "KEY " + id);
        }
    }
    void Put(const std::string& abs, const std::string& text) {
        const std::string p = home_.Root(abs);
        ASSERT_FALSE(common::MkdirAll(p.substr(0, p.rfind('/'))));
        ASSERT_FALSE(common::WriteFileAtomic(p, text));
    }
    void Order(const std::string& sid, const std::string& site_id) {
        ASSERT_TRUE(conn_->Exec("INSERT INTO wait_sync_nodes (node_id, site_id, create_time) VALUES (?, ?, 100)", false,
                                {Json(sid), Json(site_id)})
                        .ok());
    }
    Json Queue() { return Query("SELECT node_id, site_id FROM wait_sync_nodes ORDER BY id"); }
    std::vector<RecordedPush> Sent() { return bus_->Pushes("SiteSync/SyncSiteContent"); }

    pl::testing::TempHome home_;
    std::shared_ptr<cluster_core::RecordingClusterUpper> bus_;
};

TEST_F(SiteQueue, WholeGroupOrderSendsEveryRunningSite) {
    Site("a", 1, false);
    Site("p", 0, false);  // paused: no vhost text, skipped without ending the run
    Site("s", 1, true);
    Order("n1", "");
    Order("n2", "");
    SyncNodeSiteInfo();

    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].sid, "n1");
    EXPECT_EQ(sent[0].data["site_id"], "a");
    EXPECT_EQ(sent[0].data["types"], "modify");
    EXPECT_EQ(sent[0].data["domains"], J(R"(["a.example"])"));
    EXPECT_EQ(sent[0].data["user_include"], "# a");
    EXPECT_EQ(sent[0].data["master_conf"], "server { # a }");
    EXPECT_EQ(J(sent[0].data["site_id_content"].get<std::string>()), J(R"({"a":"a","p":"p","s":"s"})"));
    EXPECT_EQ(sent[0].data.size(), 12u);
    EXPECT_EQ(sent[1].data["site_id"], "s");
    EXPECT_EQ(sent[1].data["full_chain"], "CHAIN s");
    EXPECT_EQ(sent[1].data["private_key"], "KEY s");
    EXPECT_EQ(sent[1].data["site_id_content"], "");
    EXPECT_EQ(sent[2].sid, "n2");
    EXPECT_EQ(Queue(), Json::array());
    EXPECT_EQ(Query("SELECT node_id, type FROM cluster_sync_time ORDER BY node_id"),
              J(R"([{"node_id":1,"type":2},{"node_id":2,"type":2}])"));
    EXPECT_TRUE(cache::Has(cluster_core::kSyncAllConfigFlag));
}

TEST_F(SiteQueue, DeleteOrdersOfflineNodesAndTheMastersRow) {
    Site("a", 1, false);
    Exec("INSERT INTO cluster_nodes (id, sid, status, is_online, group_id) VALUES (4, 'gone', 1, 1, 7)");
    Order("self", "");
    Order("gone", "");  // not present: keeps its order
    Order("n1", "a-deleted");
    SyncNodeSiteInfo();
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data["types"], "delete");
    EXPECT_EQ(sent[0].data["site_id"], "a-deleted");
    EXPECT_TRUE(sent[0].data["domains"].is_null());
    EXPECT_EQ(Queue(), J(R"([{"node_id":"self","site_id":""},{"node_id":"gone","site_id":""}])"));
}

TEST_F(SiteQueue, FailuresLeaveTheOrdersQueued) {
    Site("s", 1, true, false);  // its certificate files are missing: the run ends
    Order("n1", "");
    Order("n2", "x");
    SyncNodeSiteInfo();
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Queue().size(), 2u);

    // A node that does not answer keeps its whole-group order.
    Exec("DELETE FROM site_info");
    Site("a", 1, false);
    bus_->SetResponder([](const RecordedPush& p) { return p.sid == "n1" ? Answer::NoResult() : Answer::Ok(); });
    Exec("DELETE FROM wait_sync_nodes WHERE node_id = 'n2'");
    SyncNodeSiteInfo();
    EXPECT_EQ(Queue(), J(R"([{"node_id":"n1","site_id":""}])"));
}

TEST_F(SiteQueue, AnOrderQueuedWhileSendingIsKept) {
    Site("a", 1, false);
    Order("n1", "");
    // While the node is being sent its group, a deletion queues a new order for it.
    bus_->SetResponder([this](const RecordedPush&) {
        EXPECT_TRUE(conn_->Exec("UPDATE wait_sync_nodes SET site_id = 'b', create_time = 200 WHERE node_id = 'n1'").ok());
        return Answer::Ok();
    });
    SyncNodeSiteInfo();
    EXPECT_EQ(Queue(), J(R"([{"node_id":"n1","site_id":"b"}])"));
    bus_->SetResponder([](const RecordedPush&) { return Answer::Ok(); });
    RegisterWafmastersiteNodes();
    auto r = core::CallModuleActionSimulateAssertJson("Wafmastersite", "sync_test", Json::object());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->Res(), "同步网站配置已执行");
    EXPECT_EQ(Queue(), Json::array());
    EXPECT_EQ(Sent().back().data["types"], "delete");
}

}  // namespace
}  // namespace pl::modules
