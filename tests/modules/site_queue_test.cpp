// The master's site queue against a private MariaDB database, with the recording bus as the
// nodes: what the changes queue, what each node is sent, what stays queued, and what a run
// leaves behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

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
#include "public/database.h"
#include "public/db/db_test_support.h"
#include "public/db/mysql.h"
#include "support/temp_home.h"

namespace pl::modules {
namespace {

using cluster_core::Answer;
using cluster_core::RecordedPush;

// For literals in these tests and for texts known to be JSON: the result is dereferenced without a
// check.
Json J(std::string_view text) { return *JsonDecode(text); }

// Two nodes, n1 and n2, share group 7 with the master's own row, and a third node sits alone in
// group 8. A test stores sites, queues changes, runs SyncNodeSiteInfo and then compares both ends:
// Sent shows what reached the bus and Rows shows what is still queued.
class SiteQueue : public pl::testing::PrivateMySqlTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PrivateMySqlTest::SetUp());
        for (const char* s : {"create_table_cluster_nodes.sql", "create_table_cluster_site_info.sql",
                              "create_table_cluster_wait_sync_nodes.sql", "create_cluster_sync_time.sql",
                              "create_table_cluster_corrupt_transfer.sql"})
            ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, s)) << s;
        bus_ = cluster_core::UseRecordingClusterUpper();
        // Each push succeeds unless a test sets its own responder.
        bus_->SetResponder([](const RecordedPush&) { return Answer::Ok("ok"); });
        Exec("INSERT INTO cluster_nodes (id, sid, status, is_online, group_id, itself) VALUES "
             "(1, 'n1', 1, 1, 7, 0), (2, 'n2', 1, 1, 7, 0), (3, 'self', 1, 1, 7, 1), (4, 'other', 1, 1, 8, 0)");
        // The master's own row gets no key. Reachability is decided by these cache keys and not by
        // the is_online column, as the node "away" shows further down.
        for (const char* sid : {"n1", "n2", "other"}) Online(sid);
    }
    void Exec(const std::string& sql) { ASSERT_TRUE(conn_->Exec(sql).ok()) << sql; }
    Json Query(const std::string& sql) { return *conn_->Query(sql); }
    void Online(const std::string& sid) {
        // The key lapses after 120 seconds, which a test has to stay within.
        ASSERT_FALSE(cache::Set(std::string(cluster_core::kLowerExistsPrefix) + sid, Json::object(), 120));
    }
    // A stored site of a group with its vhost text (none for a paused site).
    void Site(const std::string& id, int status, bool ssl, bool cert_files = true, int group = 7) {
        Json server = Json{{"server_name", {id + ".example"}}, {"user_include_text", "# " + id},
                           {"ssl", Json{{"is_ssl", ssl ? 1 : 0}}}};
        ASSERT_TRUE(conn_->Exec("INSERT INTO site_info (site_id, site_name, server, load_group_id, status) VALUES (?, ?, ?, ?, ?)",
                                false, {Json(id), Json(id), Json(JsonDump(server)), Json(group), Json(status)})
                        .ok());
        // A running site without this file cannot be read for sending; a paused one is sent with
        // an empty text.
        if (status == 1) Put("/www/palisor/nginx/conf.d/vhost/" + id + ".conf", "server { # " + id + " }");
        // With cert_files false the record asks for TLS but the files are absent, which makes the
        // site unreadable on purpose.
        if (ssl && cert_files) {
            Put("/www/palisor/nginx/conf.d/cert/" + id + "/fullchain.pem", "CHAIN " + id);
            Put("/www/palisor/nginx/conf.d/cert/" + id + "/privkey.pem", "KEY " + id);
        }
    }
    void Put(const std::string& abs, const std::string& text) {
        const std::string p = home_.Root(abs);
        // The directory is made first, from the path up to its last slash, since the fresh home
        // may not have it yet.
        ASSERT_FALSE(common::MkdirAll(p.substr(0, p.rfind('/'))));
        ASSERT_FALSE(common::WriteFileAtomic(p, text));
    }
    // Queueing as the changes do it, each in a transaction of its own.
    void InTx(const std::function<Err(db::MySql&)>& fn) {
        auto r = pub::MySqlWithClose([&](db::MySql& tx) -> Result<Json> {
            if (Err e = tx.Begin()) return e;
            // An error returns before Commit, so rows queued by a failing fn are not committed.
            if (Err e = fn(tx)) return e;
            if (Err e = tx.Commit()) return e;
            return Json(nullptr);
        });
        ASSERT_TRUE(r.ok()) << r.err().Error();
    }
    void Queue(int group, const std::string& site, SiteSyncAction action) {
        InTx([&](db::MySql& tx) { return QueueSiteSync(tx, group, site, action, clock::Unix()); });
    }
    // Ordered by id, which is the order the rows are delivered in.
    Json Rows() { return Query("SELECT node_id, site_id, action FROM wait_sync_nodes ORDER BY id"); }
    // "sid site types" of every push, in push order.
    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        for (const auto& p : bus_->Pushes("SiteSync/SyncSiteContent"))
            out.push_back(p.sid + " " + p.data["site_id"].get<std::string>() + " " + p.data["types"].get<std::string>() +
                          (p.data["types"] == "modify" && p.data["master_conf"] == "" ? " paused" : ""));
        return out;
    }

    pl::testing::TempHome home_;
    std::shared_ptr<cluster_core::RecordingClusterUpper> bus_;
};

TEST_F(SiteQueue, EveryQueuedSiteIsDeliveredInOrderWithItsLatestAction) {
    Site("a", 1, false);
    Site("b", 1, false);
    Site("c", 1, false);
    Site("p", 0, false);
    Site("s", 1, true);
    // Two deletions in one period, a change followed by a deletion, a change after a deletion,
    // a pause, a site that moved to another group meanwhile.
    Queue(7, "gone1", SiteSyncAction::kRemove);
    Queue(7, "gone2", SiteSyncAction::kRemove);
    Queue(7, "c", SiteSyncAction::kSend);
    Queue(7, "c", SiteSyncAction::kRemove);
    Queue(7, "a", SiteSyncAction::kRemove);
    Queue(7, "a", SiteSyncAction::kSend);
    Queue(7, "p", SiteSyncAction::kSend);
    Queue(7, "s", SiteSyncAction::kSend);
    // Stored in group 8 but queued for group 7. The group is looked at again when sending, so the
    // nodes of group 7 get a deletion although the queued action was a send.
    Site("moved", 1, false, true, 8);
    Queue(7, "moved", SiteSyncAction::kSend);
    // One row per node and site, the master's own row left out.
    EXPECT_EQ(Rows().size(), 14u);
    EXPECT_EQ(Query("SELECT DISTINCT node_id FROM wait_sync_nodes ORDER BY node_id"), J(R"([{"node_id":"n1"},{"node_id":"n2"}])"));

    SyncNodeSiteInfo();
    const std::vector<std::string> one{"gone1 delete", "gone2 delete", "c delete",    "a modify",
                                       "p modify paused", "s modify", "moved delete"};
    std::vector<std::string> want;
    // One node's whole list goes out before the next node's begins.
    for (const char* sid : {"n1", "n2"})
        for (const auto& s : one) want.push_back(std::string(sid) + " " + s);
    EXPECT_EQ(Sent(), want);
    const auto pushes = bus_->Pushes("SiteSync/SyncSiteContent");
    // The first seven pushes are n1's in the order of the list above, so index 3 is a, 5 is s and
    // 0 is gone1.
    const Json& a = pushes[3].data;
    EXPECT_EQ(a["master_conf"], "server { # a }");
    EXPECT_EQ(a["domains"], J(R"(["a.example"])"));
    // Maps site ids to names for the sites stored in group 7. c is still there because only its
    // deletion was queued and its record remains; moved is absent as it belongs to group 8. The
    // map is itself JSON text inside the payload, hence the second decoding.
    EXPECT_EQ(J(a["site_id_content"].get<std::string>()), J(R"({"a":"a","b":"b","c":"c","p":"p","s":"s"})"));
    // Pins the number of fields, so a field added to or dropped from the payload fails here.
    EXPECT_EQ(a.size(), 12u);
    EXPECT_EQ(pushes[5].data["private_key"], "KEY s");
    EXPECT_EQ(pushes[5].data["site_id_content"], "");  // once per node and run
    EXPECT_TRUE(pushes[0].data["domains"].is_null());
    EXPECT_EQ(Rows(), Json::array());
    // node_id is the numeric id of cluster_nodes here, while the queue's node_id holds the sid.
    EXPECT_EQ(Query("SELECT node_id, type FROM cluster_sync_time ORDER BY node_id"),
              J(R"([{"node_id":1,"type":2},{"node_id":2,"type":2}])"));
    // A run that delivered something asks for a full configuration push through this flag.
    EXPECT_TRUE(cache::Has(cluster_core::kSyncAllConfigFlag));
}

TEST_F(SiteQueue, NodesJoiningAndLeavingAGroup) {
    Site("a", 1, false);
    Site("b", 1, false);
    Site("x", 1, false, true, 8);
    // With a node named, only that node gets rows, one for each site of the group; x in group 8
    // stays out.
    InTx([](db::MySql& tx) { return QueueGroupSites(tx, 7, SiteSyncAction::kSend, 1, "n1"); });
    EXPECT_EQ(Rows(), J(R"([{"node_id":"n1","site_id":"a","action":"modify"},{"node_id":"n1","site_id":"b","action":"modify"}])"));
    Exec("DELETE FROM wait_sync_nodes");
    // A node named is taken as it is, also when its row already left the group.
    Exec("UPDATE cluster_nodes SET group_id = 0 WHERE sid = 'n2'");
    InTx([](db::MySql& tx) { return QueueGroupSites(tx, 7, SiteSyncAction::kRemove, 1, "n2"); });
    // An empty sid means the nodes of the group, here only "other".
    InTx([](db::MySql& tx) { return QueueGroupSites(tx, 8, SiteSyncAction::kSend, 1, ""); });
    EXPECT_EQ(Rows(), J(R"([{"node_id":"n2","site_id":"a","action":"delete"},{"node_id":"n2","site_id":"b","action":"delete"},
                           {"node_id":"other","site_id":"x","action":"modify"}])"));
}

TEST_F(SiteQueue, OfflineNodesWaitAndNothingIsAskedOfAnIdleCluster) {
    Site("a", 1, false);
    // Counts as online in the table but has no cache key, so its row is queued and waits.
    Exec("INSERT INTO cluster_nodes (id, sid, status, is_online, group_id) VALUES (5, 'away', 1, 1, 7)");
    Queue(7, "a", SiteSyncAction::kSend);
    // Rows of the master's own row (an older release queued it) and of a removed node.
    Exec("INSERT INTO wait_sync_nodes (node_id, site_id, action) VALUES ('self', 'a', 'modify'), ('ghost', 'a', 'modify')");
    // Taken away after queueing: n2 has a row but can no longer be reached.
    ASSERT_FALSE(cache::Remove(std::string(cluster_core::kLowerExistsPrefix) + "n2"));
    SyncNodeSiteInfo();
    EXPECT_EQ(Sent(), (std::vector<std::string>{"n1 a modify"}));
    // The rows of self and ghost are gone without a push, while those of the two unreachable nodes
    // stay.
    EXPECT_EQ(Rows(), J(R"([{"node_id":"n2","site_id":"a","action":"modify"},{"node_id":"away","site_id":"a","action":"modify"}])"));
    EXPECT_TRUE(cache::Has(cluster_core::kSyncAllConfigFlag));

    // Nothing deliverable: no push, and no full configuration push asked for.
    ASSERT_FALSE(cache::Remove(cluster_core::kSyncAllConfigFlag));
    bus_->Clear();
    for (int i = 0; i < 2; ++i) SyncNodeSiteInfo();
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(cache::Has(cluster_core::kSyncAllConfigFlag));
}

TEST_F(SiteQueue, AFailedPushStopsOnlyThatNodeAndAnUnreadableSiteOnlyItsRow) {
    Site("s", 1, true, false);  // its certificate files are missing
    Site("a", 1, false);
    Queue(7, "s", SiteSyncAction::kSend);
    Queue(7, "a", SiteSyncAction::kSend);
    // n2 gives no result, which counts as a failed push and must keep its row.
    bus_->SetResponder([](const RecordedPush& p) { return p.sid == "n2" ? Answer::NoResult() : Answer::Ok(); });
    SyncNodeSiteInfo();
    // s waits on both; n1 gets a, n2 does not answer and keeps it.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"n1 a modify", "n2 a modify"}));
    EXPECT_EQ(Rows(), J(R"([{"node_id":"n1","site_id":"s","action":"modify"},{"node_id":"n2","site_id":"s","action":"modify"},
                           {"node_id":"n2","site_id":"a","action":"modify"}])"));

    // With the files back, n1 gets s; n2 still does not answer and keeps both.
    bus_->Clear();
    Put("/www/palisor/nginx/conf.d/cert/s/fullchain.pem", "CHAIN s");
    Put("/www/palisor/nginx/conf.d/cert/s/privkey.pem", "KEY s");
    SyncNodeSiteInfo();
    // n2 is offered s only: its failed push ends the node's turn, so a is not tried in this run.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"n1 s modify", "n2 s modify"}));
    EXPECT_EQ(Rows(), J(R"([{"node_id":"n2","site_id":"s","action":"modify"},{"node_id":"n2","site_id":"a","action":"modify"}])"));
}

TEST_F(SiteQueue, ASiteThatStaysUnreadableIsDroppedAfterItsRunsAndTheRestGoesOn) {
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases{
        {"certificate files missing", [&] { Site("bad", 1, true, false); }},
        {"vhost text missing",
         [&] {
             Site("bad", 1, false);
             // Site has just written the vhost text; taking it away leaves a running site with
             // nothing to send.
             ASSERT_EQ(::unlink(home_.Root("/www/palisor/nginx/conf.d/vhost/bad.conf").c_str()), 0);
         }},
        {"record not decodable", [&] { Exec("INSERT INTO site_info (site_id, server, load_group_id) VALUES ('bad', '{', 7)"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one database and the same site id, so the rows of the case before have
        // to go first.
        Exec("DELETE FROM site_info");
        Exec("DELETE FROM wait_sync_nodes");
        bus_->Clear();
        c.spoil();
        Site("a", 1, false);
        Queue(7, "bad", SiteSyncAction::kSend);
        Queue(7, "a", SiteSyncAction::kSend);
        SyncNodeSiteInfo();
        EXPECT_EQ(Sent(), (std::vector<std::string>{"n1 a modify", "n2 a modify"}));
        // Together with the run above this makes one run fewer than the limit: with a limit of 5
        // the loop would do runs 2, 3 and 4. The rows must still be there after it.
        for (int run = 2; run < kSiteSyncUnreadableRuns; ++run) SyncNodeSiteInfo();
        EXPECT_EQ(Rows(), J(R"([{"node_id":"n1","site_id":"bad","action":"modify"},{"node_id":"n2","site_id":"bad","action":"modify"}])"));
        // The last chance: the rows go, later ones meanwhile are delivered.
        Queue(7, "a", SiteSyncAction::kRemove);
        SyncNodeSiteInfo();
        EXPECT_EQ(Rows(), Json::array());
        // Two pushes of a from the first run and two deletions from the last; the runs between had
        // only the unreadable site and sent nothing.
        EXPECT_EQ(Sent().size(), 4u);
        EXPECT_EQ(Sent().back(), "n2 a delete");
        // Queued again, the site has its runs anew.
        Queue(7, "bad", SiteSyncAction::kSend);
        SyncNodeSiteInfo();
        // One run after queueing anew leaves both rows in place, so the earlier runs no longer
        // count against the site.
        EXPECT_EQ(Rows().size(), 2u);
    }
}

TEST_F(SiteQueue, ASiteQueuedAgainWhileSendingIsKept) {
    Site("a", 1, false);
    Queue(7, "a", SiteSyncAction::kSend);
    // Leaves a single row, so the first run makes one push and the responder below queues the
    // deletion once.
    Exec("DELETE FROM wait_sync_nodes WHERE node_id = 'n2'");
    // While the node is being sent the site, the site is deleted.
    bus_->SetResponder([this](const RecordedPush&) {
        // Changes n1's row from modify to delete in the middle of its own push. The successful
        // answer belongs to the older action, so the run must not remove the row as delivered.
        Queue(7, "a", SiteSyncAction::kRemove);
        return Answer::Ok();
    });
    SyncNodeSiteInfo();
    // n2's row came into being during the run and waits for the next one.
    EXPECT_EQ(Rows(), J(R"([{"node_id":"n1","site_id":"a","action":"delete"},{"node_id":"n2","site_id":"a","action":"delete"}])"));
    // The former responder would queue another deletion at each push, and the queue would not
    // empty.
    bus_->SetResponder([](const RecordedPush&) { return Answer::Ok(); });
    RegisterWafmastersiteNodes();
    // Runs the queue a second time through the module's action, which delivers the deletions left
    // above.
    auto r = core::CallModuleActionSimulateAssertJson("Wafmastersite", "sync_test", Json::object());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->Res(), "同步网站配置已执行");
    EXPECT_EQ(Rows(), Json::array());
    EXPECT_EQ(Sent().back(), "n2 a delete");
}

}  // namespace
}  // namespace pl::modules
