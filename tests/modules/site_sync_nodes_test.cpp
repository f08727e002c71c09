// A master's site changes and rule set reaching real nodes: the console with the site routes and
// the cluster endpoint in this process, two controlled nodes as console processes with their own
// stand-ins, the queue and push jobs run by the test.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/fsutil.h"
#include "core/request.h"
#include "modules/cluster.h"
#include "modules/cluster_lower.h"
#include "modules/limit.h"
#include "modules/wafmasterload.h"
#include "modules/site_edit_fixture.h"
#include "modules/site_sync.h"
#include "providers/cron.h"
#include "public/cluster_core/event_bus.h"
#include "public/cluster_core/link_tokens.h"
#include "public/cluster_core/tools.h"
#include "public/http.h"
#include "standins/standins.h"
#include "support/node_processes.h"

namespace pl::modules {
namespace {

using pl::testing::J;

const std::vector<std::pair<std::string, std::string>> kNodes{{"one", std::string(32, 'a')},
                                                              {"two", std::string(32, 'b')}};

class SiteSyncWithNodes : public pl::testing::SiteEditTest {
protected:
    void SetUp() override {
        setenv("PALISOR_CLUSTER_TIME_SCALE", "0.1", 1);
        setenv("PALISOR_LOCAL_IP_PROBE", "127.0.0.1:9", 1);
        master_ = true;
        ASSERT_NO_FATAL_FAILURE(SiteEditTest::SetUp());
        // The program clock runs here (a minute ahead, so the certificates made now are valid):
        // the link's timers, a pull's hold among them, must fire.
        clock::SetNowForTest([this] { return std::chrono::system_clock::now() + std::chrono::minutes(1) + ahead_.load(); });
        for (const char* s : {"create_table_cluster_link_tokens.sql", "create_cluster_sync_time.sql"})
            ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn, s)) << s;
        bus_ = cluster_core::InstallEventBus();
        RegisterClusterRoute();
    }
    void TearDown() override {
        children_.clear();
        engines_.clear();
        cluster_core::SetClusterUpper(nullptr);
        SiteEditTest::TearDown();
        clock::SetNowForTest(nullptr);
        unsetenv("PALISOR_CLUSTER_TIME_SCALE");
        unsetenv("PALISOR_LOCAL_IP_PROBE");
    }

    // A node with its own engine and container stand-ins.
    void StartNode(const std::string& name, const std::string& sid) {
        const std::string root = nodes_.Root(name);
        pl::testing::WriteText(root + "/www/palisor/nginx/conf.d/waf/config/config.json", R"({"route_token":"tok"})");
        standins::EngineStandin::Options eo;
        eo.socket_path = root + "/www/palisor/nginx/conf.d/ip_filter.sock";
        engines_.push_back(std::make_unique<standins::EngineStandin>(eo));
        children_.push_back(nodes_.Start(name, sid, cluster_core::IssueNodeToken().value(), base + "/api/cluster/main",
                                         pub::CertificateFileSha256(cert_file).value(),
                                         {{"PALISOR_ENGINE_URL", engines_.back()->Url()},
                                          {"PALISOR_DOCKER", standins::DockerStandinPath()},
                                          {"PALISOR_DOCKER_STATE", nodes_.Dir(name) + "/docker"}}));
    }
    // Waits for the node's first heartbeat to register it.
    void Registered(const std::string& name, const std::string& sid) {
        ASSERT_TRUE(pl::testing::WaitUntil(
            [&] { return !Rows("SELECT id FROM cluster_nodes WHERE sid = '" + sid + "' AND last_heartbeat_time > 0").empty(); },
            std::chrono::seconds(30)))
            << nodes_.Log(name);
    }
    // Nodes one (sid a...) and two (sid b...) registered, enabled and in group 1, with the
    // master's own row as the default group holds it when with_master; failover checks the group
    // when checked.
    void TwoNodesInGroup(bool with_master, bool checked) {
        for (const auto& [name, sid] : kNodes) StartNode(name, sid);
        for (const auto& [name, sid] : kNodes) ASSERT_NO_FATAL_FAILURE(Registered(name, sid));
        ASSERT_TRUE(conn->Exec("UPDATE cluster_nodes SET status = 1, group_id = 1").ok());
        Json members = Json::array();
        for (const auto& [name, sid] : kNodes) members.push_back(Json{{"id", sid}, {"weight", 1}, {"status", 1}});
        if (with_master) {
            ASSERT_TRUE(conn->Exec("INSERT INTO cluster_nodes (sid, status, group_id, itself, is_online) VALUES (?, 1, 1, 1, 1)",
                                   false, {Json(authorization::SID())})
                            .ok());
            members.push_back(Json{{"id", authorization::SID()}, {"weight", 1}, {"status", 1}});
        }
        ASSERT_TRUE(conn->Exec("INSERT INTO load_balance (id, load_name, nodes, dns_name, ps, corrupt_check) VALUES "
                               "(1, 'g', ?, '', '', ?)",
                               false, {Json(JsonDump(members)), Json(checked ? 1 : 0)})
                        .ok());
    }
    static Json InGroup(Json body) {
        body["load_group_id"] = 1;
        return body;
    }
    std::string NodeFile(const std::string& name, const std::string& abs) { return nodes_.Root(name) + abs; }
    bool Served(const std::string& name, const std::string& id) {
        return common::PathExists(NodeFile(name, "/www/palisor/nginx/conf.d/vhost/" + id + ".conf"));
    }
    bool HasKeys(const std::string& name, const std::string& id) {
        return common::PathExists(NodeFile(name, "/www/palisor/nginx/conf.d/cert/" + id + "/privkey.pem"));
    }
    size_t Notices() {
        size_t n = 0;
        for (auto& e : engines_) n += e->Actions("http", "/updateinfo").size();
        return n;
    }
    size_t NoticesOf(size_t node) { return engines_[node]->Actions("http", "/updateinfo").size(); }
    // A master route called in this process; its reply.
    static Json Route(const char* module, const char* action, const Json& body) {
        auto r = core::CallModuleActionSimulateAssertJson(module, action, body);
        EXPECT_TRUE(r.ok()) << r.err().Error();
        return r.ok() ? (*r)->ToJson() : Json();
    }
    // The sids of a group's node list.
    std::vector<std::string> Members(int64_t group) {
        std::vector<std::string> out;
        auto rows = Rows("SELECT nodes FROM load_balance WHERE id = " + std::to_string(group));
        if (rows.empty()) return {"(no group)"};
        const Json list = JsonDecode(rows[0]["nodes"].get<std::string>()).value();
        for (const auto& n : list) out.push_back(n["id"].get<std::string>());
        return out;
    }
    // Whether the node's deny list holds an entry with this note.
    bool Denies(const std::string& name, const std::string& note) {
        const std::string file = NodeFile(name, "/www/palisor/nginx/conf.d/waf/rule/ip_black.json");
        return common::PathExists(file) && pl::testing::ReadText(file).find(note) != std::string::npos;
    }
    // An address denied on the master's panel, with a note to find it by.
    void DenyOnMaster(const std::string& ip, const std::string& note) {
        auto r = browser->Post("/api/limit/set_ip", Json{{"types", 1}, {"ip_type", 0}, {"start", ip}, {"notes", note}});
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_EQ(JsonDecode(r.body).value()["code"], 0) << r.body;
        ASSERT_TRUE(cache::Has(cluster_core::kSyncAllConfigFlag));
    }

    // Moves the program clock on (the link's own timers keep real time).
    void Advance(std::chrono::seconds by) { ahead_ = ahead_.load() + by; }

    std::atomic<std::chrono::seconds> ahead_{std::chrono::seconds(0)};
    std::shared_ptr<cluster_core::EventBus> bus_;
    pl::testing::NodeProcesses nodes_{home, cert};
    std::vector<std::unique_ptr<standins::EngineStandin>> engines_;
    std::vector<std::unique_ptr<pl::testing::ChildProcess>> children_;
};

TEST_F(SiteSyncWithNodes, EveryChangeReachesTheNodesAndAnIdleQueueSendsNothing) {
    const std::vector<std::string> names{"one", "two"};
    ASSERT_NO_FATAL_FAILURE(TwoNodesInGroup(true, false));

    // Two sites, one with its keys, reach both nodes.
    const std::string a = Create(InGroup(SiteRequest({"a.example.com"})));
    const auto pair = Cert({"b.example.com"});
    Json https = InGroup(SiteRequest({"b.example.com"}));
    https["server"]["ssl"] = Json{{"is_ssl", 1}, {"force_https", 0}, {"full_chain", pair.chain}, {"private_key", pair.key}};
    const std::string b = Create(https);
    SyncNodeSiteInfo();
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(Served(n, a)) << nodes_.Log(n);
        EXPECT_TRUE(Served(n, b));
        EXPECT_TRUE(HasKeys(n, b));
    }

    // Both deleted within one period: both leave every node, the keys with them.
    ASSERT_EQ(Call("delete_site", Json{{"site_id", a}}).status, 200);
    ASSERT_EQ(Call("delete_site", Json{{"site_id", b}}).status, 200);
    SyncNodeSiteInfo();
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(Served(n, a));
        EXPECT_FALSE(Served(n, b));
        EXPECT_FALSE(HasKeys(n, b));
    }

    // A paused site is served nowhere, and comes back with its resume.
    const std::string c = Create(InGroup(SiteRequest({"c.example.com"})));
    SyncNodeSiteInfo();
    ASSERT_TRUE(Served("one", c));
    for (int status : {0, 1}) {
        SCOPED_TRACE(status);
        ASSERT_EQ(Modify(c, "startStopSite", Json{{"status", status}}).status, 200);
        SyncNodeSiteInfo();
        for (const auto& n : names) EXPECT_EQ(Served(n, c), status == 1) << n;
    }

    // Idle: nothing queued is left, the full push is not asked for, no node hears anything
    // (once each has had the push its first appearance owes it).
    EXPECT_TRUE(Rows("SELECT id FROM wait_sync_nodes").empty());
    (void)cache::Remove(cluster_core::kSyncAllConfigFlag);
    providers::cronProvider cron;
    cron.SyncAllClusterLowerConfig();
    const size_t notices = Notices();
    for (int i = 0; i < 2; ++i) {
        SyncNodeSiteInfo();
        cron.SyncAllClusterLowerConfig();
    }
    EXPECT_FALSE(cache::Has(cluster_core::kSyncAllConfigFlag));
    EXPECT_EQ(Notices(), notices);
}

// A node failover took out and put back ends with exactly its group's sites: what was made
// meanwhile arrives, what was deleted meanwhile goes.
TEST_F(SiteSyncWithNodes, FailoverPutsANodeBackWithExactlyItsGroupsSites) {
    ASSERT_NO_FATAL_FAILURE(TwoNodesInGroup(false, true));
    ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn, "create_table_cluster_corrupt_transfer.sql"));
    const std::string two = kNodes[1].second;
    auto group_of_two = [&] { return Rows("SELECT group_id FROM cluster_nodes WHERE sid = '" + two + "'")[0]["group_id"]; };
    const std::string gone = Create(InGroup(SiteRequest({"gone.example.com"})));
    SyncNodeSiteInfo();
    ASSERT_TRUE(Served("two", gone)) << nodes_.Log("two");

    // Node two stops and the master notices: five failed probes take it out of the group.
    kill(children_[1]->pid(), SIGSTOP);
    ASSERT_FALSE(cache::Remove(std::string(cluster_core::kLowerExistsPrefix) + two));
    providers::cronProvider cron;
    for (int run = 0; run < 5; ++run) {
        cron.CorruptTransferTask();
        Advance(std::chrono::seconds(10));
    }
    ASSERT_EQ(group_of_two(), 0);

    // A site made meanwhile reaches node one only; one deleted meanwhile leaves node one.
    const std::string d = Create(InGroup(SiteRequest({"d.example.com"})));
    ASSERT_EQ(Call("delete_site", Json{{"site_id", gone}}).status, 200);
    SyncNodeSiteInfo();
    EXPECT_TRUE(Served("one", d));
    EXPECT_FALSE(Served("two", d));
    EXPECT_FALSE(Served("one", gone));

    // Node two answers again; after the hold failover puts it back, and it gets the site.
    // (Presence is judged by the program clock: both nodes beat again after the move on.)
    kill(children_[1]->pid(), SIGCONT);
    Advance(std::chrono::seconds(600));
    for (const auto& [name, sid] : kNodes)
        ASSERT_TRUE(pl::testing::WaitUntil([&] { return bus_->LowerExists(sid); }, std::chrono::seconds(30))) << nodes_.Log(name);
    cron.CorruptTransferTask();
    ASSERT_EQ(group_of_two(), 1);
    SyncNodeSiteInfo();
    EXPECT_TRUE(Served("two", d)) << nodes_.Log("two");
    EXPECT_FALSE(Served("two", gone)) << nodes_.Log("two");
    EXPECT_TRUE(Rows("SELECT id FROM wait_sync_nodes").empty());
}

// A node belongs to one group: put into another (group creation, group edit, node edit) it leaves
// the old group's list and its sites, and gets the new group's; it ends with exactly those.
TEST_F(SiteSyncWithNodes, ANodeMovedBetweenGroupsServesExactlyItsNewGroupsSites) {
    ASSERT_NO_FATAL_FAILURE(TwoNodesInGroup(true, false));
    RegisterWafmasterload();
    RegisterClusterLowerRoutes();
    const std::string one = kNodes[0].second, two = kNodes[1].second, master = authorization::SID();
    auto group_of = [&](const std::string& sid) {
        return Rows("SELECT group_id FROM cluster_nodes WHERE sid = '" + sid + "'")[0]["group_id"].get<int64_t>();
    };
    const auto pair = Cert({"a.example.com"});
    Json https = InGroup(SiteRequest({"a.example.com"}));
    https["server"]["ssl"] = Json{{"is_ssl", 1}, {"force_https", 0}, {"full_chain", pair.chain}, {"private_key", pair.key}};
    const std::string a = Create(https);
    SyncNodeSiteInfo();
    ASSERT_TRUE(Served("two", a)) << nodes_.Log("two");
    ASSERT_TRUE(HasKeys("two", a));
    auto group = [](const std::string& name, const std::vector<std::string>& sids, int64_t id = 0) {
        Json nodes = Json::array();
        for (const auto& s : sids) nodes.push_back(Json{{"id", s}, {"weight", 1}, {"status", 1}});
        return Json{{"id", id}, {"load_name", name}, {"load_method", "dns"}, {"corrupt_check", 0}, {"dns_name", ""},
                    {"ps", ""}, {"nodes", nodes}};
    };

    // A new group takes node two: group 1 lets it go, and group 1's site and its keys leave it.
    ASSERT_EQ(Route("Wafmasterload", "create_load_balance", group("g2", {two}))["code"], 0);
    const int64_t g2 = Rows("SELECT id FROM load_balance WHERE load_name = 'g2'")[0]["id"].get<int64_t>();
    EXPECT_EQ(Members(1), (std::vector<std::string>{one, master}));
    EXPECT_EQ(group_of(two), g2);
    SyncNodeSiteInfo();
    EXPECT_FALSE(Served("two", a)) << nodes_.Log("two");
    EXPECT_FALSE(HasKeys("two", a));
    EXPECT_TRUE(Served("one", a));
    // Group 1's later changes reach node one only; a site of the new group reaches node two only.
    ASSERT_EQ(Modify(a, "startStopSite", Json{{"status", 0}}).status, 200);
    ASSERT_EQ(Modify(a, "startStopSite", Json{{"status", 1}}).status, 200);
    Json in_g2 = SiteRequest({"b.example.com"});
    in_g2["load_group_id"] = g2;
    const std::string b = Create(in_g2);
    SyncNodeSiteInfo();
    EXPECT_TRUE(Served("one", a));
    EXPECT_FALSE(Served("two", a));
    EXPECT_TRUE(Served("two", b));
    EXPECT_FALSE(Served("one", b));

    // A move that would leave a group without nodes is refused, and nothing changes.
    const Json refused = Route("Wafmasterload", "create_load_balance", group("g3", {two}));
    EXPECT_EQ(refused["res"], "无法将节点从原负载均衡组中移除：集群规则[" + std::to_string(g2) + "]只有一个节点，不能删除");
    EXPECT_TRUE(Rows("SELECT id FROM load_balance WHERE load_name = 'g3'").empty());
    EXPECT_EQ(Members(g2), std::vector<std::string>{two});
    EXPECT_EQ(group_of(two), g2);

    // An edit of group 2 takes node one in too: it leaves group 1 and swaps a for b.
    ASSERT_EQ(Route("Wafmasterload", "modify_load_balance", group("g2", {two, one}, g2))["code"], 0);
    EXPECT_EQ(Members(1), std::vector<std::string>{master});
    EXPECT_EQ(group_of(one), g2);
    SyncNodeSiteInfo();
    EXPECT_FALSE(Served("one", a));
    EXPECT_TRUE(Served("one", b)) << nodes_.Log("one");

    // An edit of group 1 takes it back: it leaves group 2 and swaps b for a.
    ASSERT_EQ(Route("Wafmasterload", "modify_load_balance", group("默认分组", {master, one}, 1))["code"], 0);
    EXPECT_EQ(Members(g2), std::vector<std::string>{two});
    EXPECT_EQ(group_of(one), 1);
    SyncNodeSiteInfo();
    EXPECT_TRUE(Served("one", a));
    EXPECT_FALSE(Served("one", b));

    // Group 2 goes (its site first); node two, in no group, is put back into group 1 by its edit.
    ASSERT_EQ(Call("delete_site", Json{{"site_id", b}}).status, 200);
    ASSERT_EQ(Route("Wafmasterload", "delete_load_balance", Json{{"load_list", Json::array({group("g2", {}, g2)})}})["code"], 0);
    EXPECT_EQ(group_of(two), 0);
    const Json back = Route("ClusterLower", "update",
                            Json{{"sid", two}, {"group_id", 1}, {"remark", "two"}, {"detail", Json{{"server_ip", "127.0.0.1"}}}});
    EXPECT_EQ(back["res"], "操作成功");
    EXPECT_EQ(Members(1), (std::vector<std::string>{master, one, two}));
    SyncNodeSiteInfo();
    for (const auto& n : {"one", "two"}) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(Served(n, a)) << nodes_.Log(n);
        EXPECT_TRUE(HasKeys(n, a));
        EXPECT_FALSE(Served(n, b));
    }
    EXPECT_TRUE(Rows("SELECT id FROM wait_sync_nodes").empty());
}

// A node back from an absence (its presence lapsed, then it beats again) gets the rule set it
// missed at once, not with the next push that happens to come.
TEST_F(SiteSyncWithNodes, ANodeBackFromAnAbsenceGetsTheRulesItMissed) {
    ASSERT_NO_FATAL_FAILURE(TwoNodesInGroup(false, false));
    RegisterLimit();
    providers::cronProvider cron;
    cron.SyncAllClusterLowerConfig();
    const std::string two = kNodes[1].second;

    // Node two stops and the master notices; an address is denied meanwhile.
    kill(children_[1]->pid(), SIGSTOP);
    ASSERT_FALSE(cache::Remove(std::string(cluster_core::kLowerExistsPrefix) + two));
    ASSERT_NO_FATAL_FAILURE(DenyOnMaster("10.9.9.9", "while-two-was-away"));
    cron.SyncAllClusterLowerConfig();
    EXPECT_TRUE(Denies("one", "while-two-was-away")) << nodes_.Log("one");
    EXPECT_FALSE(Denies("two", "while-two-was-away"));

    // Back: the next runs of the push job bring it the whole set, nothing else asking for it.
    kill(children_[1]->pid(), SIGCONT);
    EXPECT_TRUE(pl::testing::WaitUntil(
        [&] {
            cron.SyncAllClusterLowerConfig();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return Denies("two", "while-two-was-away");
        },
        std::chrono::seconds(30)))
        << nodes_.Log("two");
}

// A node that cannot take the rule set is pushed again on its own until it takes it; the healthy
// node takes each change once and is not pushed (nor its engine reloaded) again meanwhile.
TEST_F(SiteSyncWithNodes, OnlyTheNodeThatRefusedIsPushedAgain) {
    ASSERT_NO_FATAL_FAILURE(TwoNodesInGroup(false, false));
    RegisterLimit();
    providers::cronProvider cron;
    cron.SyncAllClusterLowerConfig();
    pl::testing::WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/rule/ip_group.json"), R"({"office":["10.1.0.0/16"]})");
    // Node one cannot write its group file: a folder stands where it goes.
    const std::string blocked = NodeFile("one", "/www/palisor/nginx/conf.d/waf/rule/ip_group.json");
    std::filesystem::remove(blocked);
    ASSERT_FALSE(common::MkdirAll(blocked + "/in-the-way"));
    const size_t two_before = NoticesOf(1);

    ASSERT_NO_FATAL_FAILURE(DenyOnMaster("10.9.9.8", "one-refuses"));
    cron.SyncAllClusterLowerConfig();
    EXPECT_TRUE(Denies("two", "one-refuses")) << nodes_.Log("two");
    EXPECT_FALSE(Denies("one", "one-refuses"));
    EXPECT_EQ(NoticesOf(1), two_before + 1);

    // The retries after 3 s and 6 s go to node one alone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        cron.SyncAllClusterLowerConfig();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_FALSE(Denies("one", "one-refuses"));
    EXPECT_EQ(NoticesOf(1), two_before + 1);

    // Node one can write again: a retry brings it the set, and then nobody is pushed.
    std::filesystem::remove_all(blocked);
    EXPECT_TRUE(pl::testing::WaitUntil(
        [&] {
            cron.SyncAllClusterLowerConfig();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return Denies("one", "one-refuses");
        },
        std::chrono::seconds(60)))
        << nodes_.Log("one");
    const size_t one_after = NoticesOf(0);
    for (int i = 0; i < 10; ++i) {
        cron.SyncAllClusterLowerConfig();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(NoticesOf(0), one_after);
    EXPECT_EQ(NoticesOf(1), two_before + 1);
}

}  // namespace
}  // namespace pl::modules
