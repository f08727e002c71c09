// Site logs here or on a node, the group's nodes, and the job that caches the nodes' live site
// figures, over a private MariaDB database with the recording bus as the nodes.
#include "modules/wafmastersite_nodes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/cache/cache.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/registry.h"
#include "core/request.h"
#include "providers/installer.h"
#include "providers/mysql.h"
#include "providers/sqlite.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/recording_cluster_upper.h"
#include "public/database.h"
#include "public/db/db_test_support.h"
#include "support/temp_home.h"

namespace pl::modules {
namespace {

using namespace std::chrono_literals;
using cluster_core::Answer;
using cluster_core::RecordedPush;

// Drives the module's actions through simulated calls and compares the replies with files,
// database rows, cache entries and pushes on a recording bus. SetUp builds a private database and
// the bus before it registers the actions, and the requests then work on files under a temporary
// home. OnNode turns a local request into one for a node, which the bus's responder answers in
// place of a real machine. The figures job takes nodes and sites from rows, asks over the bus and
// leaves the answers in the cache, from which the real-time figures of a master are added up.
Json J(std::string_view text) { return *JsonDecode(text); }

class SiteNodes : public pl::testing::PrivateMySqlTest {
protected:
    // The base set-up has to come first, because conn_ is used right after it. A fatal assertion
    // only leaves the function it stands in, so the wrapper is what stops SetUp here when the base
    // failed.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PrivateMySqlTest::SetUp());
        for (const char* s : {"create_table_cluster_nodes.sql", "create_table_cluster_site_info.sql",
                              "create_table_cluster_load_balance.sql"})
            ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, s)) << s;
        pl::testing::Installer::Sqlite();
        ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
        bus_ = cluster_core::UseRecordingClusterUpper();
        RegisterWafmastersiteNodes();
    }
    void Exec(const std::string& sql) { ASSERT_TRUE(conn_->Exec(sql).ok()) << sql; }
    // A failed call is reported and yields a null value instead of reading the missing result, so
    // the test goes on and its later comparisons show what they got.
    Json Call(const char* action, const Json& body) {
        auto r = core::CallModuleActionSimulateAssertJson("Wafmastersite", action, body);
        EXPECT_TRUE(r.ok()) << r.err().Error();
        return r.ok() ? (*r)->ToJson() : Json();
    }
    Json Res(const char* action, const Json& body) { return Call(action, body)["res"]; }
    void Put(const std::string& abs, const std::string& text) {
        const std::string p = home_.Root(abs);
        ASSERT_FALSE(common::MkdirAll(p.substr(0, p.rfind('/'))));
        ASSERT_FALSE(common::WriteFileAtomic(p, text));
    }
    // Takes the body by value, so the caller's request stays a local one. The log test below seeds
    // no row for group 7, so those actions must work from the two added fields alone.
    static Json OnNode(Json body, const std::string& node = "n1") {
        body["load_group_id"] = 7;
        body["node_id"] = node;
        return body;
    }
    // As a member it is constructed before SetUp runs, so the temporary home is there when the
    // SQLite databases are created.
    pl::testing::TempHome home_;
    std::shared_ptr<cluster_core::RecordingClusterUpper> bus_;
};

TEST_F(SiteNodes, LocalLogsAndArchives) {
    // No log file exists yet, and the answer is an empty text rather than an error.
    EXPECT_EQ(Res("get_site_log", Json{{"site_id", "s1"}, {"types", "error"}}), "");
    Put("/www/palisor/nginx/logs/s1.log", "a\nb\n");
    Put("/www/palisor/nginx/logs/s1.error.log", "oops\n");
    EXPECT_EQ(Res("get_site_log", Json{{"site_id", "s1"}, {"types", "access"}}), "a\nb\n");

    // Clearing empties the error log but keeps the file, which still reads as "", and leaves the
    // access log of the same site untouched.
    EXPECT_EQ(Res("clear_site_log", Json{{"site_id", "s1"}, {"types", "error"}}), "清空日志成功");
    EXPECT_EQ(*common::ReadFile(home_.Root("/www/palisor/nginx/logs/s1.error.log")), "");
    EXPECT_EQ(*common::ReadFile(home_.Root("/www/palisor/nginx/logs/s1.log")), "a\nb\n");
    // The highest id comes first, so entry 0 is the one the clearing has just written.
    auto logs = pub::S("logs").Field({"content", "log_type"}).Order("id", "desc").Select();
    ASSERT_TRUE(logs.ok());
    ASSERT_FALSE(logs->empty());
    EXPECT_EQ((*logs)[0]["content"], "s1网站-清空错误日志成功");
    EXPECT_EQ((*logs)[0]["log_type"], 8);

    const std::string dir = "/www/palisor/vhost/history_backups/logs/s1/access_log/";
    const char* names[] = {"2024-01-01.zip", "2024-01-03.zip", "2024-01-02.zip"};
    // Day offsets that go with the names: the archives are written in the order 01, 03, 02, so a
    // list in creation order would fail the check for newest first.
    const int day[] = {0, 2, 1};
    for (int i = 0; i < 3; ++i) {
        Put(dir + names[i], "zip");
        const std::string p = home_.Root(dir + names[i]);
        // For 2024-01-03.zip this gives 1700000000 + 2 * 86400 = 1700172800, two days after the
        // oldest archive.
        const time_t mtime = 1700000000 + day[i] * 86400;
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    const Json list = Res("get_log_list", Json{{"site_id", "s1"}, {"types", "access"}});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["name"], "2024-01-03.zip");
    EXPECT_EQ(list[2]["name"], "2024-01-01.zip");
    EXPECT_EQ(list[0]["size"], 3);
    // A site without an archive folder gets null, not an empty list.
    EXPECT_TRUE(Res("get_log_list", Json{{"site_id", "s2"}, {"types", "access"}}).is_null());

    // Both flags are set on purpose, to pin down that download wins over delete. The archive must
    // survive, as the cases further down still need it.
    auto download = core::CallModuleActionSimulate("Wafmastersite", "download_log",
                                                   Json{{"site_id", "s1"}, {"types", "access"}, {"filename", names[0]},
                                                        {"download", 1}, {"delete", 1}});
    ASSERT_TRUE(download.ok());
    EXPECT_TRUE(common::PathExists(home_.Root(dir + names[0])));  // downloaded, not deleted
    Put("/secret.txt", "secret");
    // The link sits in the right folder under a plain name and its target exists, so the refusal
    // can only come from its being a link.
    ASSERT_EQ(symlink(home_.Root("/secret.txt").c_str(), home_.Root(dir + "linked.zip").c_str()), 0);
    const Json linked{{"site_id", "s1"}, {"types", "access"}, {"filename", "linked.zip"}, {"download", 1}};
    EXPECT_EQ(Res("download_log", linked), "open " + home_.Root("/www/palisor/vhost/history_backups/logs") +
                                               "/s1/access_log/linked.zip: a link or not a folder");
    // The rows run in order and share one archive: the first, without flags, leaves it in place,
    // and the second removes it. The others try to leave the folder through the file name, the
    // site id or the log type.
    struct Case {
        Json body;
        std::string want;
    } cases[] = {
        {Json{{"site_id", "s1"}, {"types", "access"}, {"filename", names[0]}}, "操作成功"},
        {Json{{"site_id", "s1"}, {"types", "access"}, {"filename", names[0]}, {"delete", 1}}, "删除成功"},
        {Json{{"site_id", "s1"}, {"types", "access"}, {"filename", "../../x"}, {"delete", 1}}, "参数错误"},
        {Json{{"site_id", ".."}, {"types", "access"}, {"filename", "x"}, {"delete", 1}}, "参数错误"},
        {Json{{"site_id", "s1"}, {"types", "a/b"}}, "参数错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(JsonDump(c.body));
        const char* action = c.body.contains("filename") ? "download_log" : "get_log_list";
        EXPECT_EQ(Res(action, c.body), c.want);
    }
    EXPECT_FALSE(common::PathExists(home_.Root(dir + names[0])));
    // Deleting the same archive again is a failure with code -1, not a silent success.
    Json missing = Call("download_log", Json{{"site_id", "s1"}, {"types", "access"}, {"filename", names[0]}, {"delete", 1}});
    EXPECT_EQ(missing["code"], -1);
}

TEST_F(SiteNodes, LogsOfANodeComeBackToTheirOwnRequest) {
    // Counts only the log reads that reach a node. It is atomic because the responder runs for
    // requests from two threads.
    std::atomic<int> calls{0};
    // The offline node is tested first, so its requests never raise the counter, whatever they ask
    // for.
    bus_->SetResponder([&calls](const RecordedPush& p) {
        if (p.sid == "gone") return Answer::Offline();
        if (p.uri == "SiteSync/GetFilesInDirectory") return Answer::Ok(J(R"([{"name":"n.zip","timestamp":1,"size":2}])"));
        if (p.uri != "SiteSync/GetSiteLog") return Answer::Ok("done");
        // The first reader's node answers late; a second reader meanwhile gets its own answer.
        if (calls.fetch_add(1) == 0) {
            std::this_thread::sleep_for(300ms);
            return Answer::Ok("first");
        }
        return Answer::Ok("second");
    });
    Json first;
    // The loop after this line waits until the slow request has reached the responder. Only then
    // is the next request sure to be the second one, which is answered while the first still
    // sleeps.
    std::thread slow([&] { first = Res("get_site_log", OnNode(Json{{"site_id", "s1"}, {"types", "access"}})); });
    while (calls.load() == 0) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(Res("get_site_log", OnNode(Json{{"site_id", "s1"}, {"types", "access"}})), "second");
    // The join comes before the comparison, since the other thread writes first.
    slow.join();
    EXPECT_EQ(first, "first");
    const auto sent = bus_->Pushes("SiteSync/GetSiteLog");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data["site_id"], "s1");
    EXPECT_EQ(sent[0].data["types"], "access");

    // For an offline node a read gives an empty text, as for a missing log, while a clearing
    // reports failure.
    EXPECT_EQ(Res("get_site_log", OnNode(Json{{"site_id", "s1"}}, "gone")), "");
    EXPECT_EQ(Res("clear_site_log", OnNode(Json{{"site_id", "s1"}}, "gone")), "清空日志失败");
    EXPECT_EQ(Res("clear_site_log", OnNode(Json{{"site_id", "s1"}, {"types", "error"}})), "清空日志成功");
    EXPECT_EQ(Res("get_log_list", OnNode(Json{{"site_id", "s1"}, {"types", "access"}}))[0]["name"], "n.zip");
    EXPECT_EQ(Res("download_log", OnNode(Json{{"site_id", "s1"}, {"types", "access"}, {"filename", "n.zip"}, {"delete", 1}})),
              "删除成功");
    // The request's "filename" travels to the node as "file_name".
    EXPECT_EQ(bus_->Pushes("SiteSync/ClearHistorySiteLog").back().data["file_name"], "n.zip");
    // itself 1 names this console: its own files, no event.
    Json local = OnNode(Json{{"site_id", "s1"}, {"types", "access"}});
    local["itself"] = 1;
    // The push count must not move. The empty answer is the local one, as this test puts no log in
    // its home.
    const size_t before = bus_->Pushes().size();
    EXPECT_EQ(Res("get_site_log", local), "");
    EXPECT_EQ(bus_->Pushes().size(), before);
}

TEST_F(SiteNodes, GroupNodesAndTheFiguresJob) {
    // Each row differs in one thing that matters: n2 has type 2, n3 is offline and n4 belongs to
    // group 3.
    Exec("INSERT INTO cluster_nodes (id, sid, status, is_online, group_id, type) VALUES "
         "(1, 'n1', 1, 1, 7, 1), (2, 'n2', 1, 1, 7, 2), (3, 'n3', 1, 0, 7, 1), (4, 'n4', 1, 1, 3, 1)");
    Exec(R"(INSERT INTO load_balance (id, load_name, dns_name, nodes, ps) VALUES
            (7, 'g7', '', '[{"id":"n1","ip":"1.1.1.1"},{"id":"n2"},{"id":"n3"}]', ''))");
    Exec("INSERT INTO site_info (site_id, site_name, server, load_group_id) VALUES ('s1', 's1', '', 7), ('s0', 's0', '', 0)");
    // n3 drops out for being offline and n4 for its group, while the temporary n2 is still listed.
    // The job below chooses differently.
    EXPECT_EQ(Res("get_site_all_node", Json{{"load_group_id", 7}}),
              J(R"([{"sid":"n1","itself":0,"remark":""},{"sid":"n2","itself":0,"remark":""}])"));

    for (const char* sid : {"n1", "n2", "n3"})
        ASSERT_FALSE(cache::Set(std::string(cluster_core::kLowerExistsPrefix) + sid, Json::object(), 120));
    // Switched by the test while the responder may be reading it on another thread, hence atomic.
    std::atomic<bool> hang{false};
    bus_->SetResponder([&hang](const RecordedPush& p) {
        if (hang) return Answer::Lost();
        return Answer::Ok(Json{{"s1", Json{{"site_id", "s1"}, {"access_num", p.sid == "n1" ? 5 : 9}}}});
    });
    GetNodeRealTimeData();
    // Only resident nodes are asked (n2 is temporary); the ungrouped site asks nobody.
    const auto sent = bus_->Pushes("SiteSync/GetRealTimeData");
    // The two pushes are for n1 and n3: n3 has is_online 0 in its row, but its key was put in the
    // cache above.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].sid, "n1");
    EXPECT_EQ(sent[0].data, J(R"(["s1"])"));
    EXPECT_EQ(cache::Get(NodeRealTimeKey("n1", "s1")).value()["access_num"], 5);
    EXPECT_FALSE(cache::Has(NodeRealTimeKey("n2", "s1")));

    // A hung node: a run that starts while one is still waiting does nothing.
    hang = true;
    // Empties the record of pushes, so that the loop below waits for one made by the new run and
    // not for an old one.
    bus_->Clear();
    std::thread stuck([] { GetNodeRealTimeData(); });
    while (bus_->Pushes().empty()) std::this_thread::sleep_for(5ms);
    GetNodeRealTimeData();
    // One push means that the waiting run is still at its first node and that the second run sent
    // nothing.
    EXPECT_EQ(bus_->Pushes().size(), 1u);
    stuck.join();

    EXPECT_EQ(Res("test_del_node_from_load_group", Json{{"group_id", 99}, {"node_id", 1}}), "集群规则[99不存在");
}

// On a master a site's figures add those its resident nodes reported in the last seconds.
TEST_F(SiteNodes, RealTimeDataAddsTheNodesFigures) {
    ASSERT_FALSE(common::WriteFileAtomic(home_.Home("data/.cluster-state"), "1"));
    Exec("INSERT INTO cluster_nodes (id, sid, status, is_online, group_id, type) VALUES "
         "(1, 'n1', 1, 1, 7, 1), (2, 'n2', 1, 1, 7, 2), (3, 'n3', 1, 1, 7, 1)");
    Exec(R"(INSERT INTO load_balance (id, load_name, dns_name, nodes, ps) VALUES
            (7, 'g7', '', '[{"id":"n1"},{"id":"n2"},{"id":"n3"}]', ''))");
    Exec("INSERT INTO site_info (site_id, site_name, server, load_group_id) VALUES ('s1', 's1', '', 7), ('s0', 's0', '', 0)");
    // The figures go straight into the cache, without running the job. The 100 of n2 is large
    // enough to show at once if it were counted: 112 instead of 5 + 7 = 12.
    for (auto [sid, n] : {std::pair{"n1", 5}, {"n2", 100}, {"n3", 7}})
        ASSERT_FALSE(cache::Set(NodeRealTimeKey(sid, "s1"), Json{{"site_id", "s1"}, {"access_num", n}, {"real_time_send", 1}}, 10));
    std::map<std::string, Json> by_site;
    // Res returns by value, so the loop can range over its result; indexing into a temporary reply
    // here could leave a dangling reference. Keying by site frees the checks from the list's
    // order.
    for (const auto& f : Res("get_real_time_data", Json::object())) by_site[f["site_id"].get<std::string>()] = f;
    ASSERT_EQ(by_site.size(), 2u);
    EXPECT_EQ(by_site["s1"]["access_num"], 12);  // n2 is a temporary node: not counted
    EXPECT_EQ(by_site["s1"]["real_time_send"], 2);
    // The site without a group is still listed, with a zero figure.
    EXPECT_EQ(by_site["s0"]["access_num"], 0);
}

}  // namespace
}  // namespace pl::modules
