// The online-node lists over a private MariaDB database, and the master's sync after-hooks.
#include "public/cluster_core/tools.h"

#include <gtest/gtest.h>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/json.h"
#include "core/registry.h"
#include "providers/mysql.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/sync_hooks.h"
#include "public/db/db_test_support.h"
#include "support/temp_home.h"

namespace pl::cluster_core {
namespace {

void MarkPresent(const std::string& sid) {
    ASSERT_FALSE(cache::Set(std::string(kLowerExistsPrefix) + sid, Json::object(), 120));
}

class SidList : public pl::testing::PrivateMySqlTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PrivateMySqlTest::SetUp());
        ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, "create_table_cluster_nodes.sql"));
    }
    void Row(const std::string& sid, int status, int itself) {
        ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (sid, status, itself) VALUES (?, ?, ?)", false,
                                {Json(sid), Json(status), Json(itself)})
                        .ok());
    }
    pl::testing::TempHome home_;
};

TEST_F(SidList, EnabledAndPresentNodes) {
    const std::string self = authorization::SID();
    Row("node-present", 1, 0);
    Row(self, 1, 1);           // the master counts as present without a flag
    Row("node-silent", 1, 0);  // enabled, but its flag lapsed
    Row("node-new", 0, 0);     // heartbeats, not yet added by an administrator
    Row("node-second", 1, 0);
    for (const char* sid : {"node-present", "node-new", "node-second"}) MarkPresent(sid);

    using V = std::vector<std::string>;
    EXPECT_EQ(ToolsSingleton().GetSidListAll(), (V{"node-present", self, "node-second"}));
    EXPECT_EQ(ToolsSingleton().GetSidListWithoutItself(), (V{"node-present", "node-second"}));

    // The master's own sid on a row not marked as its own is still left out of the nodes.
    ASSERT_TRUE(conn_->Exec("UPDATE cluster_nodes SET itself = 0 WHERE sid = ?", false, {Json(self)}).ok());
    EXPECT_EQ(ToolsSingleton().GetSidListWithoutItself(), (V{"node-present", "node-second"}));
    EXPECT_EQ(ToolsSingleton().GetSidListAll(), (V{"node-present", self, "node-second"}));

    ASSERT_TRUE(conn_->Exec("DROP TABLE cluster_nodes").ok());
    EXPECT_TRUE(ToolsSingleton().GetSidListAll().empty());
}

struct Editor {
    void Change() {}
    void Read() {}
};

// The hooks set the sync flag after the listed actions, and only on a master.
TEST(SyncAllHooks, MasterOnly) {
    pl::testing::TempHome home;
    Editor editor;
    struct Case {
        int role;
        const char* action;
        bool want_flag;
    } cases[] = {{1, "change", true}, {1, "read", false}, {0, "change", false}, {2, "change", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.role) + " " + c.action);
        core::Registry registry;
        registry.RegisterMethods(&editor, "Editor", {PL_METHOD(Editor, Change), PL_METHOD(Editor, Read)});
        AddSyncAllHooks(registry, c.role, "Editor", {"Change"});
        ASSERT_FALSE(cache::Remove(kSyncAllConfigFlag));
        ASSERT_TRUE(registry.Call("Editor", c.action).ok());
        EXPECT_EQ(cache::Has(kSyncAllConfigFlag), c.want_flag);
    }
}

}  // namespace
}  // namespace pl::cluster_core
