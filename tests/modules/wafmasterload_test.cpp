// Load-balance groups: creation and membership, on a private MariaDB database.
#include "modules/wafmasterload.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/cache/cache.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/request.h"
#include "providers/installer.h"
#include "providers/mysql.h"
#include "providers/sqlite.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/convert.h"
#include "public/db/db_test_support.h"
#include "public/load_balance.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"
#include "types/load_balance.h"

namespace pl::modules {
namespace {

// Checks that a load-balance group's JSON node list and the group_id of the matching cluster_nodes
// rows stay in agreement while groups are created, edited, joined, left and deleted. The first
// test covers the text form of the list alone, which the later ones read back with TransformBack.
// LoadGroups calls the functions directly on a private database with two registered nodes;
// LoadGroupRoutes adds further tables, SQLite and the registered routes on top. Group entries name
// a node by sid, while the membership functions take the numeric row id, so sid-a is node 4 and
// sid-b is node 5. An Err that tests as false means success, hence the many ASSERT_FALSE calls.
TEST(LoadNodeList, TextFormAndBack) {
    types::MasterLoadBalanceAll g;
    g.Name = "g";
    g.Nodes.push_back({});
    g.Nodes[0].Id = "abc";
    g.Nodes[0].Weight = 1;
    g.Nodes[0].Status = 1;
    auto e = Transform(g);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->Nodes,
              R"([{"ip":"","weight":1,"region":"","status":1,"id":"abc","ps":"","is_parse":false,"create_time":0}])");
    g.Nodes.clear();
    EXPECT_EQ(Transform(g)->Nodes, "[]");
    auto back = TransformBack(R"([{"id":"x","weight":3}])");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ((*back)[0].Weight, 3);
    EXPECT_FALSE(TransformBack("not json").ok());
    EXPECT_FALSE(TransformBack(R"({"id":"x"})").ok());
}

// Gives each test its own tables, a fixed clock and a temporary home, with small readers for the
// two places that hold membership.
class LoadGroups : public pl::testing::PrivateMySqlTest {
protected:
    void SetUp() override {
        // The base opens conn_, so it has to run first, and a fatal failure there must stop this
        // SetUp before the connection is used.
        ASSERT_NO_FATAL_FAILURE(PrivateMySqlTest::SetUp());
        for (const char* s : {"create_table_cluster_load_balance.sql", "create_table_cluster_nodes.sql"})
            ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, s));
        // No group_id is given, so both nodes start in group 0, which stands for no group.
        ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (id, sid) VALUES (4, 'sid-a'), (5, 'sid-b')").ok());
    }
    // Ordering by id makes the index follow creation, so Groups()[1] is the second group made.
    Json Groups() { return *conn_->Query("SELECT * FROM load_balance ORDER BY id"); }
    // Takes the numeric row id, not the sid, and returns 0 for a node that belongs to no group.
    int64_t GroupOf(int64_t node) {
        return pub::InterfaceToInt64((*conn_->Query("SELECT group_id FROM cluster_nodes WHERE id = ?", {Json(node)}))[0]["group_id"]);
    }
    // The create time of 5 is far from the clock's 1800000000, so a test can tell a stamped time
    // from one that was kept.
    static types::LoadNodes Node(const std::string& sid) {
        types::LoadNodes n;
        n.Id = sid;
        n.Weight = 2;
        n.CreateTime = 5;
        return n;
    }

    pl::testing::ManualClock clk_{pl::testing::ManualClock::At(1800000000)};
    pl::testing::TempHome home_;
};

TEST_F(LoadGroups, CreateRefusesEmptyListsAndTakenNames) {
    types::MasterLoadBalanceAll g;
    g.Name = "edge";
    // The name is not the default group's, so an empty node list is refused before anything is
    // written.
    EXPECT_EQ(CreateLoadBalanceByPublic(g).Error(), "节点不能为空");

    // "unknown" has no registry row. It is still accepted into the list; there is just no row to
    // bind for it.
    g.Nodes = {Node("sid-a"), Node("unknown")};
    g.Method = "dns";
    ASSERT_FALSE(CreateLoadBalanceByPublic(g));
    // The stamp is also written into the caller's object, which is passed by reference.
    EXPECT_EQ(g.CreateTime, 1800000000);
    auto rows = Groups();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["load_name"], "edge");
    EXPECT_EQ(rows[0]["load_method"], "dns");
    EXPECT_EQ(rows[0]["create_time"], 1800000000);
    auto nodes = TransformBack(rows[0]["nodes"].get<std::string>());
    EXPECT_EQ((*nodes)[1].CreateTime, 1800000000);  // stamped, whatever was sent
    // Creation binds the registry row of each listed node: node 4 is sid-a and gets the new
    // group's id, while sid-b was not listed and keeps 0.
    EXPECT_EQ(GroupOf(4), rows[0]["id"]);
    EXPECT_EQ(GroupOf(5), 0);

    // The same object again: the name decides, so the reply is a refusal and no second row
    // appears.
    EXPECT_EQ(CreateLoadBalanceByPublic(g).Error(), "集群名称[edge已存在");
    EXPECT_EQ(Groups().size(), 1u);
}

TEST_F(LoadGroups, DefaultGroupTakesIdOneOrNothing) {
    types::MasterLoadBalanceAll g;
    // This name is the exception to the rule on empty lists: the group may be created without
    // nodes, and it is given id 1.
    g.Name = "默认分组";
    ASSERT_FALSE(CreateLoadBalanceByPublic(g));
    auto rows = Groups();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], 1);
    EXPECT_EQ(rows[0]["nodes"], "[]");

    // With id 1 taken by another group the whole creation is undone.
    ASSERT_TRUE(conn_->Exec("UPDATE load_balance SET load_name = 'other' WHERE id = 1").ok());
    // A real node is listed this time, so that a creation only half undone would show in its
    // group_id.
    g.Nodes = {Node("sid-b")};
    const auto e = CreateLoadBalanceByPublic(g);
    // Only the start is compared, because the database's own error text follows it.
    EXPECT_EQ(e.Error().rfind("添加规则失败：数据库插入失败 ", 0), 0u) << e.Error();
    EXPECT_EQ(Groups().size(), 1u);
    EXPECT_EQ(GroupOf(5), 0);
}

TEST_F(LoadGroups, AddNodeAppendsOnceAndBindsTheRegistryRow) {
    // The list is set up by hand with an entry that has no registry row and with sid-b, while node
    // 5 still has group 0. The two places disagree on purpose.
    ASSERT_TRUE(conn_->Exec("INSERT INTO load_balance (id, load_name, dns_name, nodes, ps) VALUES (3, 'g', '', "
                            "'[{\"id\":\"gone\"},{\"id\":\"sid-b\",\"weight\":7}]', '')")
                    .ok());
    EXPECT_EQ(pub::AddNodeToLoadBalance(9, 4).Error(), "集群规则[9不存在");
    // Whether a node is already a member is judged by the list and not by group_id: node 5
    // resolves to sid-b, which is listed.
    EXPECT_EQ(pub::AddNodeToLoadBalance(3, 5).Error(), "节点[5已存在");
    EXPECT_EQ(GroupOf(5), 0);  // nothing written

    ASSERT_FALSE(pub::AddNodeToLoadBalance(3, 4));
    EXPECT_EQ(GroupOf(4), 3);
    auto nodes = TransformBack(Groups()[0]["nodes"].get<std::string>());
    // The new entry goes to the end, after "gone" and sid-b, and the weight of 7 shows that
    // existing entries are left alone.
    ASSERT_EQ(nodes->size(), 3u);
    EXPECT_EQ((*nodes)[1].Weight, 7);
    // An added node gets default values: weight 1, status 1, and a create time of 0, since this
    // path does not stamp it.
    EXPECT_EQ(JsonDump(ToJson((*nodes)[2])),
              R"({"ip":"","weight":1,"region":"","status":1,"id":"sid-a","ps":"","is_parse":false,"create_time":0})");
    EXPECT_EQ(pub::AddNodeToLoadBalance(3, 4).Error(), "节点[4已存在");

    // A list that cannot be parsed must end in an error. Treating it as empty would replace the
    // stored text with a list of one node.
    ASSERT_TRUE(conn_->Exec("UPDATE load_balance SET nodes = 'broken' WHERE id = 3").ok());
    EXPECT_TRUE(pub::AddNodeToLoadBalance(3, 5));
}

TEST_F(LoadGroups, DeleteNodeTakesEveryEntryOfIt) {
    ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (id, sid) VALUES (6, 'sid-c')").ok());
    // Group 3 lists sid-a twice to show that one removal takes both entries. Group 4 has a single
    // entry for the refusal below.
    ASSERT_TRUE(conn_->Exec("INSERT INTO load_balance (id, load_name, dns_name, nodes, ps) VALUES "
                            "(3, 'g', '', '[{\"id\":\"sid-a\"},{\"id\":\"sid-b\"},{\"id\":\"sid-a\"}]', ''), "
                            "(4, 'one', '', '[{\"id\":\"sid-c\"}]', '')")
                    .ok());
    ASSERT_TRUE(conn_->Exec("UPDATE cluster_nodes SET group_id = 3 WHERE id IN (4, 5)").ok());
    EXPECT_EQ(pub::DeleteNodeFromLoadBalance(9, 4).Error(), "集群规则[9不存在");
    // A group of one entry keeps it, whoever is asked for.
    EXPECT_EQ(pub::DeleteNodeFromLoadBalance(4, 4).Error(), "集群规则[4]只有一个节点，不能删除");
    // A node the list does not hold changes nothing.
    ASSERT_FALSE(pub::DeleteNodeFromLoadBalance(3, 6));
    EXPECT_EQ(TransformBack(Groups()[0]["nodes"].get<std::string>())->size(), 3u);

    ASSERT_FALSE(pub::DeleteNodeFromLoadBalance(3, 4));
    auto nodes = TransformBack(Groups()[0]["nodes"].get<std::string>());
    // From three entries to one in a single call: the rule about the last node looks at the length
    // before the removal, which was three.
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ((*nodes)[0].Id, "sid-b");
    // The removed node is let go, and the one that stays keeps its group.
    EXPECT_EQ(GroupOf(4), 0);
    EXPECT_EQ(GroupOf(5), 3);
}

// Nodes joining and leaving one group from several threads: the list and the node rows agree
// at the end, and no node is listed twice.
TEST_F(LoadGroups, ConcurrentMembershipChangesKeepBothPlacesInAgreement) {
    // Six threads of 25 steps make 150 changes on eight nodes, so threads often hit the same node
    // and the same stored list. An update lost between reading and writing that list would show at
    // the end.
    constexpr int kNodes = 8;
    std::string values;
    // Builds the rows as one VALUES list, (10, 'n10'),(11, 'n11') and so on up to 17, with a comma
    // before each row but the first.
    for (int i = 10; i < 10 + kNodes; ++i)
        values += (values.empty() ? "" : ",") + std::string("(") + std::to_string(i) + ", 'n" + std::to_string(i) + "')";
    ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (id, sid) VALUES " + values).ok());
    // Two entries that nobody removes, so removals are never refused for a last entry.
    ASSERT_TRUE(conn_->Exec("INSERT INTO load_balance (id, load_name, dns_name, nodes, ps) VALUES "
                            "(3, 'g', '', '[{\"id\":\"sid-a\"},{\"id\":\"sid-b\"}]', '')")
                    .ok());
    ASSERT_TRUE(conn_->Exec("UPDATE cluster_nodes SET group_id = 3 WHERE id IN (4, 5)").ok());

    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value, because the loop variable changes while the threads are running.
        threads.emplace_back([t] {
            // Seeding with the thread number gives each thread the same choices on every run; only
            // the interleaving differs.
            std::mt19937 rng(t);
            for (int i = 0; i < 25; ++i) {
                const int64_t node = 10 + static_cast<int64_t>(rng() % kNodes);
                const Err e = rng() % 2 ? pub::AddNodeToLoadBalance(3, node) : pub::DeleteNodeFromLoadBalance(3, node);
                // Adding a node that is already listed is the one refusal allowed. Removing an
                // absent node succeeds, so another text, such as a database error, fails the test.
                if (e) EXPECT_NE(e.Error().find("已存在"), std::string::npos) << e.Error();
            }
        });
    }
    // The final state may be read only after the last change, and a std::thread destroyed while
    // still joinable would end the process.
    for (auto& th : threads) th.join();

    auto nodes = TransformBack(Groups()[0]["nodes"].get<std::string>());
    ASSERT_TRUE(nodes.ok());
    // A multiset keeps repeats, so a sid listed twice counts as 2 and breaks the limit below.
    std::multiset<std::string> listed;
    for (const auto& n : *nodes) listed.insert(n.Id);
    for (int64_t id = 10; id < 10 + kNodes; ++id) {
        const std::string sid = "n" + std::to_string(id);
        EXPECT_LE(listed.count(sid), 1u) << sid;
        // Agreement in both directions: a listed node must have group 3, and an unlisted one must
        // be back at 0.
        EXPECT_EQ(GroupOf(id), listed.count(sid) ? 3 : 0) << sid;
    }
    EXPECT_EQ(listed.count("sid-a"), 1u);
}

// The five routes, called as the panel calls them.
class LoadGroupRoutes : public LoadGroups {
protected:
    // The base tables come first, then those for sites and pending syncs. Sqlite() has to run
    // before CreateDatabases, and the routes are registered last, before the first Call.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(LoadGroups::SetUp());
        ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, "create_table_cluster_site_info.sql"));
        ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, "create_table_cluster_wait_sync_nodes.sql"));
        ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, "create_table_cluster_corrupt_transfer.sql"));
        pl::testing::Installer::Sqlite();
        ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
        RegisterWafmasterload();
    }
    // A refusal by the route is still an ordinary reply with its text in res. Only a failed call
    // is recorded as an error here, and it yields a null Json.
    Json Call(const char* action, const Json& body) {
        auto r = core::CallModuleActionSimulateAssertJson("Wafmasterload", action, body);
        EXPECT_TRUE(r.ok()) << r.err().Error();
        return r.ok() ? (*r)->ToJson() : Json();
    }
    // Nodes carry time 7 and the group 9, both different from the clock, so a test can see whether
    // an action stamps or keeps them. The id of 0 suits creation, where the database assigns one.
    static Json Group(const std::string& name, std::vector<std::string> sids, int64_t id = 0) {
        Json nodes = Json::array();
        for (const auto& s : sids) nodes.push_back(Json{{"id", s}, {"weight", 1}, {"create_time", 7}});
        return Json{{"id", id}, {"load_name", name}, {"dns_name", "aliyun"}, {"load_method", "dns"},
                    {"corrupt_check", 1}, {"nodes", nodes}, {"ps", "p"}, {"create_time", 9}};
    }
};

TEST_F(LoadGroupRoutes, CreateModifyAndDelete) {
    // The default group takes id 1 first, so the group created next is Groups()[1].
    ASSERT_TRUE(conn_->Exec("INSERT INTO load_balance (id, load_name, dns_name, nodes, ps) VALUES (1, '默认分组', '', '[]', '')").ok());
    EXPECT_EQ(Call("create_load_balance", Group("edge", {"sid-a"}))["res"], "负载均衡分组【edge】添加成功");
    EXPECT_EQ(Call("create_load_balance", Group("edge", {"sid-a"}))["res"], "集群名称[edge已存在");
    EXPECT_EQ(Call("create_load_balance", Group("none", {}))["res"], "节点不能为空");
    const int64_t id = Groups()[1]["id"].get<int64_t>();
    EXPECT_EQ(GroupOf(4), id);

    // b joins and is sent the group's sites, a leaves and has them removed.
    ASSERT_TRUE(conn_->Exec("INSERT INTO site_info (site_id, server, load_group_id) VALUES ('w_0', '{}', ?)", false,
                            {Json(id)})
                    .ok());
    // The edit sends the complete new list, so replacing sid-a with sid-b is one join and one
    // leave, and both registry rows have to change.
    EXPECT_EQ(Call("modify_load_balance", Group("edge2", {"sid-b"}, id))["res"], "负载均衡分组【edge2】编辑成功");
    EXPECT_EQ(GroupOf(4), 0);
    EXPECT_EQ(GroupOf(5), id);
    auto row = Groups()[1];
    EXPECT_EQ(row["load_name"], "edge2");
    // An edit keeps the times it is sent, 9 for the group and 7 for the node, where creation
    // stamps the clock's time.
    EXPECT_EQ(row["create_time"], 9);
    EXPECT_EQ((*TransformBack(row["nodes"].get<std::string>()))[0].CreateTime, 7);
    // One row per node and site: the joining node is queued first with modify, then the leaving
    // one with delete.
    EXPECT_EQ(JsonDump(*conn_->Query("SELECT node_id, site_id, action FROM wait_sync_nodes ORDER BY id")),
              R"([{"action":"modify","node_id":"sid-b","site_id":"w_0"},{"action":"delete","node_id":"sid-a","site_id":"w_0"}])");
    EXPECT_EQ(Call("modify_load_balance", Group("x", {}, id))["res"], "节点不能为空");
    // The group is looked up by id, so 99 is missing; the name in the message is simply the one
    // that was sent.
    EXPECT_EQ(Call("modify_load_balance", Group("x", {"sid-a"}, 99))["res"], "集群名称[x不存在");
    // Id 1 marks the default group, and sending another name for it is refused.
    EXPECT_EQ(Call("modify_load_balance", Group("renamed", {"sid-a"}, 1))["res"], "默认分组名称不允许修改");

    // Deletion: refusals first, nothing deleted; then the bound nodes are let go.
    ASSERT_TRUE(conn_->Exec("INSERT INTO site_info (site_id, server, load_group_id) VALUES ('s_0', '{}', ?)", false,
                            {Json(id)})
                    .ok());
    // Wraps the groups in load_list. They are built without nodes, which deletion accepts, because
    // it works from the stored group.
    auto del = [&](Json list) { return Call("delete_load_balance", Json{{"load_list", list}}); };
    // Items are checked in order; the first refusal answers.
    EXPECT_EQ(del(Json::array({Group("default", {}, 1), Group("ghost", {}, 77)}))["res"], "默认分组不允许删除");
    // The ghost's own refusal shows that it was a valid reason above too, and that the default
    // group answered only because it came first.
    EXPECT_EQ(del(Json::array({Group("ghost", {}, 77)}))["res"], "集群名称[ghost不存在");
    EXPECT_EQ(del(Json::array({Group("edge2", {}, id)}))["res"], "负载均衡分组[edge2]已绑定网站，请先解绑");
    ASSERT_TRUE(conn_->Exec("DELETE FROM site_info").ok());
    auto reply = del(Json::array({Group("edge2", {}, id)}));
    EXPECT_EQ(reply["code"], 0);
    EXPECT_EQ(reply["res"], "负载均衡分组【edge2】删除成功</br>");
    // Just the default group is left, and node 5 is free again because the deletion released it.
    EXPECT_EQ(Groups().size(), 1u);
    EXPECT_EQ(GroupOf(5), 0);
    // Nothing to delete is not a success: the code is -1, with an empty text.
    reply = del(Json::array());
    EXPECT_EQ(reply["code"], -1);
    EXPECT_EQ(reply["res"], "");
}

TEST_F(LoadGroupRoutes, ListsAndNodeChoices) {
    ASSERT_TRUE(conn_->Exec("UPDATE cluster_nodes SET type = 1, remark = 'first', "
                            "detail = '{\"server_ip\":\"198.51.100.4\",\"server_ip_location\":\"X\"}' WHERE id = 4")
                    .ok());
    ASSERT_TRUE(conn_->Exec("UPDATE cluster_nodes SET type = 2 WHERE id = 5").ok());
    // The stored entries hold outdated addresses and remarks. The reply has to show the current
    // values from cluster_nodes instead.
    ASSERT_TRUE(conn_->Exec("INSERT INTO load_balance (load_name, dns_name, load_method, nodes, ps) VALUES "
                            "('north', 'aliyun', 'dns', '[{\"id\":\"sid-a\",\"ip\":\"old\",\"ps\":\"old\"},"
                            "{\"id\":\"sid-b\",\"ip\":\"old\"}]', ''), "
                            "('south', 'tencent', 'weight', '[]', '')")
                    .ok());
    auto list = Call("get_load_balance_list", Json{{"p", 1}, {"p_size", 10}})["res"];
    EXPECT_EQ(list["total"], 2);
    EXPECT_EQ(list["list"][0]["chinese_name"], "阿里云DNS");
    EXPECT_EQ(list["list"][0]["nodes"][0]["ip"], "198.51.100.4");
    EXPECT_EQ(list["list"][0]["nodes"][0]["ps"], "first");
    // A node that is not a resident node shows empty.
    EXPECT_EQ(list["list"][0]["nodes"][1]["ip"], "");
    // The keyword is matched against what the user sees as well as the stored name: the vendor's
    // Chinese name finds north, the method's Chinese name finds south, and part of a group name is
    // enough.
    for (const auto& [keyword, name] : {std::pair{"阿里云", "north"}, {"权重", "south"}, {"sou", "south"}}) {
        auto found = Call("get_load_balance_list", Json{{"keyword", keyword}})["res"];
        EXPECT_EQ(found["total"], 1) << keyword;
        EXPECT_EQ(found["list"][0]["load_name"], name) << keyword;
    }

    // Node choices: free online nodes first, then free offline ones, then grouped ones.
    ASSERT_TRUE(conn_->Exec("UPDATE cluster_nodes SET type = 1").ok());
    // Node 7 is in a group and node 8 is free. With nodes 4 and 5, which are free and offline,
    // each rank in the order is covered.
    ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (id, sid, type, group_id) VALUES (7, 'sid-g', 1, 3), (8, 'sid-h', 1, 0)").ok());
    // A node counts as online while a cache entry under this prefix and its sid exists; the value
    // is empty because only its presence matters.
    cache::Set(std::string(cluster_core::kLowerExistsPrefix) + "sid-h", Json(""), 120);
    cache::Set(std::string(cluster_core::kLowerExistsPrefix) + "sid-g", Json(""), 120);
    auto choices = Call("get_dns_balance_node_list", Json::object())["res"];
    std::vector<std::pair<std::string, int64_t>> order;
    for (const auto& n : choices) order.emplace_back(n["id"].get<std::string>(), n["sort_id"].get<int64_t>());
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], std::make_pair(std::string("sid-h"), int64_t{3}));
    // The two free offline nodes share rank 2, so only their rank is checked and their order is
    // left open.
    EXPECT_EQ(order[1].second, 2);
    EXPECT_EQ(order[2].second, 2);
    EXPECT_EQ(order[3], std::make_pair(std::string("sid-g"), int64_t{1}));
    // sid-g is online and still comes last: being in a group outweighs being online, and both
    // facts are reported so the caller can show them.
    EXPECT_EQ(choices[3]["in_group"], 1);
    EXPECT_EQ(choices[3]["status"], 1);
}

}  // namespace
}  // namespace pl::modules
