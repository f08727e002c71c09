// Load-balance groups: creation and membership, on a private MariaDB database.
#include "modules/wafmasterload.h"

#include <gtest/gtest.h>

#include "core/common/json.h"
#include "core/common/record.h"
#include "providers/mysql.h"
#include "public/convert.h"
#include "public/db/db_test_support.h"
#include "public/load_balance.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"
#include "types/load_balance.h"

namespace pl::modules {
namespace {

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

class LoadGroups : public pl::testing::PrivateMySqlTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PrivateMySqlTest::SetUp());
        for (const char* s : {"create_table_cluster_load_balance.sql", "create_table_cluster_nodes.sql"})
            ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, s));
        ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (id, sid) VALUES (4, 'sid-a'), (5, 'sid-b')").ok());
    }
    Json Groups() { return *conn_->Query("SELECT * FROM load_balance ORDER BY id"); }
    int64_t GroupOf(int64_t node) {
        return pub::InterfaceToInt64((*conn_->Query("SELECT group_id FROM cluster_nodes WHERE id = ?", {Json(node)}))[0]["group_id"]);
    }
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
    EXPECT_EQ(CreateLoadBalanceByPublic(g).Error(), "节点不能为空");

    g.Nodes = {Node("sid-a"), Node("unknown")};
    g.Method = "dns";
    ASSERT_FALSE(CreateLoadBalanceByPublic(g));
    EXPECT_EQ(g.CreateTime, 1800000000);
    auto rows = Groups();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["load_name"], "edge");
    EXPECT_EQ(rows[0]["load_method"], "dns");
    EXPECT_EQ(rows[0]["create_time"], 1800000000);
    auto nodes = TransformBack(rows[0]["nodes"].get<std::string>());
    EXPECT_EQ((*nodes)[1].CreateTime, 1800000000);  // stamped, whatever was sent
    EXPECT_EQ(GroupOf(4), rows[0]["id"]);
    EXPECT_EQ(GroupOf(5), 0);

    EXPECT_EQ(CreateLoadBalanceByPublic(g).Error(), "集群名称[edge已存在");
    EXPECT_EQ(Groups().size(), 1u);
}

TEST_F(LoadGroups, DefaultGroupTakesIdOneOrNothing) {
    types::MasterLoadBalanceAll g;
    g.Name = "默认分组";
    ASSERT_FALSE(CreateLoadBalanceByPublic(g));
    auto rows = Groups();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], 1);
    EXPECT_EQ(rows[0]["nodes"], "[]");

    // With id 1 taken by another group the whole creation is undone.
    ASSERT_TRUE(conn_->Exec("UPDATE load_balance SET load_name = 'other' WHERE id = 1").ok());
    g.Nodes = {Node("sid-b")};
    const auto e = CreateLoadBalanceByPublic(g);
    EXPECT_EQ(e.Error().rfind("添加规则失败：数据库插入失败 ", 0), 0u) << e.Error();
    EXPECT_EQ(Groups().size(), 1u);
    EXPECT_EQ(GroupOf(5), 0);
}

TEST_F(LoadGroups, AddNodeAppendsOnceAndBindsTheRegistryRow) {
    ASSERT_TRUE(conn_->Exec("INSERT INTO load_balance (id, load_name, dns_name, nodes, ps) VALUES (3, 'g', '', "
                            "'[{\"id\":\"gone\"},{\"id\":\"sid-b\",\"weight\":7}]', '')")
                    .ok());
    EXPECT_EQ(pub::AddNodeToLoadBalance(9, 4).Error(), "集群规则[9不存在");
    EXPECT_EQ(pub::AddNodeToLoadBalance(3, 5).Error(), "节点[5已存在");
    EXPECT_EQ(GroupOf(5), 0);  // nothing written

    ASSERT_FALSE(pub::AddNodeToLoadBalance(3, 4));
    EXPECT_EQ(GroupOf(4), 3);
    auto nodes = TransformBack(Groups()[0]["nodes"].get<std::string>());
    ASSERT_EQ(nodes->size(), 3u);
    EXPECT_EQ((*nodes)[1].Weight, 7);
    EXPECT_EQ(JsonDump(ToJson((*nodes)[2])),
              R"({"ip":"","weight":1,"region":"","status":1,"id":"sid-a","ps":"","is_parse":false,"create_time":0})");
    EXPECT_EQ(pub::AddNodeToLoadBalance(3, 4).Error(), "节点[4已存在");

    ASSERT_TRUE(conn_->Exec("UPDATE load_balance SET nodes = 'broken' WHERE id = 3").ok());
    EXPECT_TRUE(pub::AddNodeToLoadBalance(3, 5));
}

}  // namespace
}  // namespace pl::modules
