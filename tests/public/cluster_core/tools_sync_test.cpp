// The master's rule-set push payload and the rule-hit sums over a private MariaDB database,
// with the recording bus standing in for the nodes.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "providers/mysql.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/recording_cluster_upper.h"
#include "public/cluster_core/tools.h"
#include "public/db/db_test_support.h"
#include "support/temp_home.h"

namespace pl::cluster_core {
namespace {

// For literals known to be valid JSON, since the parse result is dereferenced unchecked.
Json J(std::string_view text) { return *JsonDecode(text); }

TEST(SyncAllPayload, SixteenMembersWithoutTheMastersSecrets) {
    pl::testing::TempHome home;
    const std::string dir = home.Root("/www/palisor/nginx/conf.d/waf/");
    ASSERT_FALSE(common::MkdirAll(dir + "config", 0755));
    ASSERT_FALSE(common::MkdirAll(dir + "rule", 0755));
    // Holds two things that must stay on the master. Comparing the whole object with {"open":1}
    // below shows that both the database block and route_token are gone.
    ASSERT_FALSE(common::WriteFileAtomic(dir + "config/config.json",
                                         R"({"database":{"password":"p"},"route_token":"t","open":1})", 0644));
    ASSERT_FALSE(common::WriteFileAtomic(dir + "rule/ip_black.json", "[]", 0644));
    const Json p = ToolsSingleton().SyncAllPayload();
    // The number of members is fixed: only two files exist here, and the others still appear, as
    // empty strings.
    ASSERT_EQ(p.size(), 16u);
    EXPECT_EQ(J(p["global_rule"].get<std::string>()), J(R"({"open":1})"));
    EXPECT_EQ(p["ip_black"], "[]");
    EXPECT_EQ(p["ip_white"], "");  // missing on the master
}

class ClusterSums : public pl::testing::PrivateMySqlTest {
protected:
    void SetUp() override {
        // A fatal failure in the base SetUp would only return from that function; the wrapper
        // stops here too, before conn_ is used.
        ASSERT_NO_FATAL_FAILURE(PrivateMySqlTest::SetUp());
        for (const char* s : {"create_table_cluster_nodes.sql", "create_cluster_rule_hit.sql"})
            ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, s));
        // Must be in place before a test pushes anything, as the tests script the nodes' answers
        // and read the pushes through it.
        bus_ = UseRecordingClusterUpper();
    }
    // A node takes part only if its row is enabled (status 1) and its presence flag is set, so
    // both are written.
    void Node(const std::string& sid) {
        ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (sid, status, itself) VALUES (?, 1, 0)", false, {Json(sid)}).ok());
        Online(sid);
    }
    // Also used alone, to bring back a node whose flag was removed while its row stayed.
    void Online(const std::string& sid) {
        ASSERT_FALSE(cache::Set(std::string(kLowerExistsPrefix) + sid, Json::object(), 120));
    }
    // The fixed order by type and rule_id lets the tests address rows by position.
    Json Rows() {
        auto rows = conn_->Query("SELECT type, rule_id, hit, ext1, ext2, ext3 FROM cluster_rule_hit ORDER BY type, rule_id");
        EXPECT_TRUE(rows.ok());
        return rows.ok() ? *rows : Json();
    }
    pl::testing::TempHome home_;
    std::shared_ptr<RecordingClusterUpper> bus_;
};

TEST_F(ClusterSums, RepliesSummedPerKindAndRule) {
    for (const char* sid : {"n1", "n2", "n3"}) Node(sid);
    bus_->SetResponder([](const RecordedPush& p) {
        // An empty "location" object adds no row to the table.
        if (p.sid == "n1")
            return Answer::Ok(J(R"({"recaptcha":{"k":3},"location":{},"speed":{"s":{"hit":12,"req":1,"today_hit":2,"today_req":5}}})"));
        if (p.sid == "n2")
            return Answer::Ok(J(R"({"recaptcha":{"k":4,"only2":1},"ua_black":{"k":6},"speed":{"s":{"hit":1,"req":1,"today_hit":1,"today_req":1}}})"));
        return Answer::Ok(J(R"({"recaptcha":{"only2":10}})"));
    });
    ASSERT_FALSE(ToolsSingleton().SyncAllRuleHit());
    EXPECT_EQ(bus_->Pushes("Synchronous/SummaryHit").size(), 3u);
    // Worked sums: recaptcha k is 3 + 4 = 7 and only2 is 1 + 10 = 11. For speed, hit is 12 + 1 =
    // 13, and ext1 to ext3 hold req 1 + 1 = 2, today_hit 2 + 1 = 3 and today_req 5 + 1 = 6.
    EXPECT_EQ(Rows(), J(R"([{"type":1,"rule_id":"k","hit":7,"ext1":0,"ext2":0,"ext3":0},
                           {"type":1,"rule_id":"only2","hit":11,"ext1":0,"ext2":0,"ext3":0},
                           {"type":8,"rule_id":"k","hit":6,"ext1":0,"ext2":0,"ext3":0},
                           {"type":10,"rule_id":"s","hit":13,"ext1":2,"ext2":3,"ext3":6}])"));

    // The sums replace the old ones.
    bus_->SetResponder([](const RecordedPush& p) {
        if (p.sid == "n1") return Answer::Ok(J(R"({"recaptcha":{"k":1}})"));
        if (p.sid == "n2") return Answer::Ok(J(R"({"recaptcha":{"k":0}})"));
        return Answer::Ok(J(R"({"recaptcha":{"only2":0}})"));
    });
    ASSERT_FALSE(ToolsSingleton().SyncAllRuleHit());
    EXPECT_EQ(Rows()[0]["hit"], 1);
    // n2 answers without only2 and n3 reports 0, so the sum is 0: a fresh answer replaces the
    // node's earlier hits, and the row stays with 0.
    EXPECT_EQ(Rows()[1]["hit"], 0);
    EXPECT_EQ(Rows()[2]["hit"], 6);  // ua_black k: no node reports it any more, it keeps its last sum
}

// A node that gives no answer now (offline, lost, failed, undecodable) counts with its last
// known hits, so a total never falls because a node was silent; a removed node counts no more.
TEST_F(ClusterSums, SilentNodesKeepTheirLastHits) {
    for (const char* sid : {"n1", "n2"}) Node(sid);
    std::map<std::string, Answer> answers = {{"n1", Answer::Ok(J(R"({"ip_black":{"i1":5}})"))},
                                             {"n2", Answer::Ok(J(R"({"ip_black":{"i1":7}})"))}};
    // Captures answers by reference, so changing the map later changes what the nodes reply on the
    // next run.
    bus_->SetResponder([&](const RecordedPush& p) { return answers.at(p.sid); });
    // Runs a full summing round and returns the hits of the first row, which is the whole total
    // because i1 is the only rule reported.
    auto total = [&] {
        EXPECT_FALSE(ToolsSingleton().SyncAllRuleHit());
        const Json rows = Rows();
        return rows.empty() ? Json() : rows[0]["hit"];
    };
    EXPECT_EQ(total(), 12);

    // The cases build on each other and must run in this order: the first takes n2 offline, the
    // second brings it back and the later ones rely on that. n2 counts as 7 throughout, so the
    // wanted totals are n1 + 7, for example 6 + 7 = 13.
    struct Case {
        const char* what;
        std::function<void()> silence;
        int n1;  // node one's count meanwhile
        int want;
    } cases[] = {
        {"offline", [&] { ASSERT_FALSE(cache::Remove(std::string(kLowerExistsPrefix) + "n2")); }, 6, 13},
        {"lost", [&] { Online("n2"); answers["n2"] = Answer::NoResult(); }, 7, 14},
        {"failed", [&] { answers["n2"] = Answer::Failed("boom"); }, 8, 15},
        {"undecodable", [&] { answers["n2"] = Answer::Ok(J(R"({"ip_black":"nope"})")); }, 9, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.silence();
        // The raw literal stops before the number and the closing braces follow it, giving
        // {"ip_black":{"i1":6}} for the first case.
        answers["n1"] = Answer::Ok(J(R"({"ip_black":{"i1":)" + std::to_string(c.n1) + "}}"));
        EXPECT_EQ(total(), c.want);
    }
    // Back with a new count; then removed: its hits leave the sum.
    answers["n2"] = Answer::Ok(J(R"({"ip_black":{"i1":1}})"));
    // A real answer replaces the remembered 7 even though it is lower: 9 + 1 = 10.
    EXPECT_EQ(total(), 10);
    // Unlike the offline case above, the row goes as well as the flag, and the remembered hits of
    // n2 no longer count: 9 + 0 = 9.
    ASSERT_TRUE(conn_->Exec("DELETE FROM cluster_nodes WHERE sid = 'n2'").ok());
    ASSERT_FALSE(cache::Remove(std::string(kLowerExistsPrefix) + "n2"));
    EXPECT_EQ(total(), 9);
}

TEST_F(ClusterSums, PushOfTheRuleSet) {
    // An empty target list is an error of its own, not a push that succeeds with nothing to do.
    EXPECT_EQ(ToolsSingleton().SyncAllBySidList({}).Error(), kEmptyTargets);
    Node("n1");
    Node("n2");
    // Two different failures: n1 received the push and reports an error, while n2 could not be
    // reached. Only the second belongs in the returned error.
    bus_->SetResponder([](const RecordedPush& p) { return p.sid == "n1" ? Answer::Failed("disk full") : Answer::Offline(); });
    Err e = ToolsSingleton().SyncAllBySidList({"n1", "n2"});
    ASSERT_TRUE(e);
    EXPECT_NE(e.Error().find("[n2]"), std::string::npos) << e.Error();
    EXPECT_EQ(e.Error().find("[n1]"), std::string::npos) << e.Error();  // answered: logged, not a delivery error
    const auto pushes = bus_->Pushes("Synchronous/SyncAll");
    // The failure of one node does not keep the other from being tried.
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].data.size(), 16u);
}

}  // namespace
}  // namespace pl::cluster_core
