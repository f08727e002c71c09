// Menus, API rights, users and roles on a temporary SQLite file made by the providers.
#include "public/access/access.h"

#include <gtest/gtest.h>

#include "core/common/json.h"
#include "core/config.h"
#include "providers/installer.h"
#include "providers/sqlite.h"
#include "public/convert.h"
#include "public/database.h"
#include "support/temp_home.h"

namespace pl::testing {
inline Json J(std::string_view text) { return JsonDecode(text).value(); }
}  // namespace pl::testing

namespace pl::access {
namespace {

class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        pl::testing::Installer::Sqlite();
        pl::testing::WriteText(home.Home("config/sysconfig.json"), R"({"password_complexity": true})");
        ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
        Init();
        for (auto [name, salt] : {std::pair{"admin", "a"}, {"clerk", "b"}, {"guest", "c"}}) {
            Json row = Json::object();
            row["username"] = name;
            row["salt"] = salt;
            row["md5_passwd"] = pub::StringMd5WithSalt("Start#123", salt);
            row["create_time"] = 1000;
            ASSERT_TRUE(pub::S("users").Insert(row).ok());
        }
        Exec("INSERT INTO pl_logs (uid, log_type, content) VALUES (1, 1, 'a'), (2, 1, 'b'), (3, 1, 'c'), (3, 2, 'd')");
    }
    void Exec(const std::string& sql) {
        auto r = pub::S("users").Exec(sql);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.err().Error();
    }
    Json Rows(const std::string& sql) { return *pub::S("users").RawQuery(sql); }
    // Role 3 holding the given nodes and menus, granted to user 2.
    void GrantClerk(std::vector<int64_t> nodes, std::vector<int64_t> menus) {
        Exec("INSERT OR IGNORE INTO pl_role (id, name) VALUES (3, 'clerks')");
        Exec("INSERT OR IGNORE INTO pl_user_role (uid, role_id) VALUES (2, 3)");
        for (auto n : nodes) Exec("INSERT INTO pl_role_node (role_id, node_id) VALUES (3, " + std::to_string(n) + ")");
        for (auto m : menus) Exec("INSERT INTO pl_role_menu (role_id, menu_id) VALUES (3, " + std::to_string(m) + ")");
    }
    pl::testing::TempHome home;
};

TEST_F(AccessTest, StartWritesTheBuiltinRowsAndKeepsMenuSortAndStatus) {
    EXPECT_EQ(Rows("SELECT id, pid, type, name, uri FROM pl_access_node ORDER BY id"), pl::testing::J(R"([
        {"id":1,"pid":0,"type":0,"name":"攻击报表","uri":"/api/report"},
        {"id":2,"pid":1,"type":1,"name":"获取拦截日志","uri":"/api/report/attack_report_log"},
        {"id":3,"pid":1,"type":2,"name":"解封IP","uri":"/api/report/unset_ip"},
        {"id":4,"pid":1,"type":2,"name":"解封所有IP","uri":"/api/report/unset_all_ip"},
        {"id":5,"pid":0,"type":0,"name":"授权","uri":"/api/auth"},
        {"id":7,"pid":5,"type":2,"name":"绑定Palisor账号","uri":"/api/auth/login"},
        {"id":8,"pid":5,"type":2,"name":"解绑Palisor账号","uri":"/api/auth/logout"},
        {"id":11,"pid":5,"type":2,"name":"提交NPS问卷","uri":"/api/auth/submit_nps"}])"));
    auto menus = Rows("SELECT id, pid, name, uri, sort, status FROM pl_menu ORDER BY id");
    ASSERT_EQ(menus.size(), 10u);
    EXPECT_EQ(menus[0], pl::testing::J(R"({"id":1,"pid":0,"name":"首页概览","uri":"/dashboard","sort":0,"status":1})"));
    EXPECT_EQ(menus[9]["uri"], "/logout");
    for (const char* t : {"pl_role", "pl_user_role", "pl_role_node", "pl_role_menu"})
        EXPECT_EQ(Rows(std::string("SELECT count(*) AS n FROM sqlite_master WHERE name = '") + t + "'")[0]["n"], 1) << t;

    Exec("UPDATE pl_menu SET sort = 7, status = 0, name = 'renamed' WHERE id = 3");
    Exec("INSERT INTO pl_menu (id, name) VALUES (40, 'retired')");
    Exec("UPDATE pl_access_node SET uri = '/api/x' WHERE id = 2");
    EXPECT_FALSE(GetMenu().init());
    EXPECT_FALSE(GetRbac().init());
    EXPECT_EQ(Rows("SELECT name, sort, status FROM pl_menu WHERE id = 3")[0],
              pl::testing::J(R"({"name":"拦截日志","sort":7,"status":0})"));
    EXPECT_EQ(Rows("SELECT count(*) AS n FROM pl_menu")[0]["n"], 11);
    EXPECT_EQ(Rows("SELECT uri FROM pl_access_node WHERE id = 2")[0]["uri"], "/api/report/attack_report_log");
}

TEST_F(AccessTest, IsAllowedCases) {
    GrantClerk({3}, {});
    struct Case {
        int64_t uid;
        const char* path;
        bool allowed;
    } cases[] = {
        {0, "/api/report/unset_ip", true},          // no token: the token check answers for it
        {1, "/api/report/unset_ip", true},          // super administrator
        {5, "/api/report/unset_ip", false},         // no role
        {5, "/api/Report/UnsetIp", false},          // same path in camel case
        {5, "  /api/report/unset_ip  ", false},     // trimmed
        {5, "/api/report/unset_all_ip", false},
        {5, "/api/report", false},                  // the module node
        {5, "/api/site/list", true},                // no node covers it
        {5, "/static/app.js", true},                // not an API path
        {5, "/api", true},                          // too short
        {2, "/api/report/unset_ip", true},          // granted through role 3
        {2, "/api/Report/UnsetIp", true},
        {2, "/api/report/unset_all_ip", false},     // a neighbour right is not granted
        {2, "/api/report/attack_report_log", false},
        {2, "/api/auth/submit_nps", false},
    };
    for (const auto& c : cases) EXPECT_EQ(GetRbac().IsAllowed(c.uid, c.path), c.allowed) << c.uid << " " << c.path;
}

TEST_F(AccessTest, FailingLookupsDeny) {
    GrantClerk({3}, {});
    Exec("DROP TABLE pl_user_role");
    EXPECT_FALSE(GetRbac().IsAllowed(2, "/api/report/unset_ip"));  // the grant cannot be read
    EXPECT_TRUE(GetRbac().IsAllowed(2, "/api/site/list"));         // still no node covers it
    Exec("DROP TABLE pl_access_node");
    EXPECT_FALSE(GetRbac().IsAllowed(2, "/api/site/list"));
    EXPECT_TRUE(GetRbac().IsAllowed(1, "/api/site/list"));
    EXPECT_TRUE(GetRbac().IsAllowed(2, "/index.html"));
}

TEST_F(AccessTest, MenuTreeByUser) {
    Exec("UPDATE pl_menu SET sort = 5 WHERE id = 9");
    Exec("UPDATE pl_menu SET status = 0 WHERE id = 2");
    Exec("INSERT INTO pl_menu (id, pid, name, uri) VALUES (20, 9, 'sub', '/config/sub'), (21, 99, 'orphan', '/x')");
    auto all = ToJson(GetMenu().List(1));
    ASSERT_EQ(all.size(), 10u);  // hidden rows included, the orphan left out
    EXPECT_EQ(all[0]["id"], 9);
    EXPECT_EQ(JsonDump(all[0]["child"], false), R"([{"id":20,"name":"sub","uri":"/config/sub","child":[],"pid":9,"sort":0,"status":1}])");
    EXPECT_EQ(all[1]["id"], 1);
    EXPECT_EQ(all[2]["id"], 2);

    EXPECT_TRUE(GetMenu().List(2).empty());  // no role
    GrantClerk({}, {0});
    auto shown = ToJson(GetMenu().List(2));
    EXPECT_EQ(shown.size(), 9u);  // every shown row
    for (const auto& m : shown) EXPECT_NE(m["id"], 2);
    Exec("DELETE FROM pl_role_menu");
    GrantClerk({}, {4, 9});
    auto some = ToJson(GetMenu().List(2));
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0]["id"], 9);
    EXPECT_EQ(some[0]["child"].size(), 1u);  // a child of a granted row
    EXPECT_EQ(some[1]["id"], 4);
}

TEST_F(AccessTest, RightsTreeByUser) {
    EXPECT_EQ(JsonDump(ToJson(GetRbac().List(1)), false),
              R"([{"id":1,"name":"攻击报表","module":"","read":[{"id":2,"name":"获取拦截日志","uri":""}],)"
              R"("write":[{"id":3,"name":"解封IP","uri":""},{"id":4,"name":"解封所有IP","uri":""}]},)"
              R"({"id":5,"name":"授权","module":"","read":null,)"
              R"("write":[{"id":7,"name":"绑定Palisor账号","uri":""},{"id":8,"name":"解绑Palisor账号","uri":""},)"
              R"({"id":11,"name":"提交NPS问卷","uri":""}]}])");
    GrantClerk({3}, {});
    EXPECT_TRUE(GetRbac().List(2).empty());  // a right without its module is left out
    GrantClerk({5}, {});
    auto granted = ToJson(GetRbac().List(2));
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0]["id"], 5);
    EXPECT_EQ(granted[0]["write"].size(), 3u);
}

TEST_F(AccessTest, OnlyTheSuperAdministratorChangesOthers) {
    const Err none;
    const Err denied{std::string(kNoRightText)};
    auto text = [](const Err& e) { return e ? e.Error() : std::string("ok"); };
    auto pw = [](int64_t id, const std::string& p) {
        UserSecretItem s;
        s.id = id;
        s.password = p;
        return s;
    };
    auto user = [](int64_t id, const std::string& name, int64_t ct = 0) { return UserItem{id, name, ct, 0}; };
    Rbac& rbac = GetRbac();

    struct Case {
        std::string what;
        Err got;
        std::string want;
    } cases[] = {
        {"clerk resets admin password", rbac.UpdatePassword(2, pw(1, "Other#123")), text(denied)},
        {"no user resets a password", rbac.UpdatePassword(0, pw(2, "Other#123")), text(denied)},
        {"clerk changes own password", rbac.UpdatePassword(2, pw(2, " Clerk#999 ")), "ok"},
        {"admin resets clerk password", rbac.UpdatePassword(1, pw(3, "Guest#999")), "ok"},
        {"missing id", rbac.UpdatePassword(1, pw(0, "Guest#999")), "缺少UID"},
        {"blank password", rbac.UpdatePassword(1, pw(3, "   ")), "密码不能为空"},
        {"short password", rbac.UpdatePassword(1, pw(3, "abc")), "密码强度不够，请保证密码长度大于8位、包含大小写字母、特殊字符"},
        {"unknown user", rbac.UpdatePassword(1, pw(77, "Guest#999")), "用户不存在"},
        {"clerk renames admin", rbac.UpdateUser(2, user(1, "boss")), text(denied)},
        {"clerk renames self", rbac.UpdateUser(2, user(2, "clerk2")), "ok"},
        {"clerk takes admin's name", rbac.UpdateUser(2, user(2, "admin")), "用户名已存在"},
        {"empty name", rbac.UpdateUser(1, user(3, " ")), "用户名不能为空"},
        {"admin renames guest", rbac.UpdateUser(1, user(3, "visitor", 2000)), "ok"},
        {"clerk removes guest", rbac.RemoveUser(2, {3}), text(denied)},
        {"admin removes nobody", rbac.RemoveUser(1, {}), "ok"},
        {"admin removes self", rbac.RemoveUser(1, {1}), "不能删除超级管理员"},
        {"clerk updates a role", rbac.UpdateRole(2, RoleItem{3, "x", 0}), text(denied)},
        {"role 0", rbac.UpdateRole(1, RoleItem{0, "x", 0}), "用户组不存在"},
        {"unknown role", rbac.UpdateRole(1, RoleItem{44, "x", 0}), "用户组不存在"},
        {"clerk removes a role", rbac.RemoveRole(2, {3}), text(denied)},
    };
    for (const auto& c : cases) EXPECT_EQ(text(c.got), c.want) << c.what;

    auto users = Rows("SELECT id, username, salt, md5_passwd, create_time FROM pl_users ORDER BY id");
    EXPECT_EQ(users[0]["md5_passwd"], pub::StringMd5WithSalt("Start#123", "a"));  // untouched
    EXPECT_EQ(users[1]["md5_passwd"], pub::StringMd5WithSalt("Clerk#999", "b"));  // trimmed before hashing
    EXPECT_EQ(users[1]["username"], "clerk2");
    EXPECT_EQ(users[1]["create_time"], 1000);  // kept when the request leaves it out
    EXPECT_EQ(users[2]["username"], "visitor");
    EXPECT_EQ(users[2]["create_time"], 2000);
    EXPECT_EQ(ToJson(rbac.UserList(2)).size(), 1u);
    EXPECT_EQ(ToJson(rbac.UserList(2))[0]["id"], 2);
    EXPECT_EQ(rbac.UserList(1).size(), 3u);
}

TEST_F(AccessTest, RemovingUsersAndRolesTakesTheirRows) {
    GrantClerk({3}, {2});
    Exec("INSERT INTO pl_user_role (uid, role_id) VALUES (3, 3)");
    EXPECT_TRUE(GetRbac().RoleList(2).empty());
    ASSERT_EQ(GetRbac().RoleList(1).size(), 1u);
    EXPECT_FALSE(GetRbac().UpdateRole(1, RoleItem{3, "tellers", 0}));
    EXPECT_EQ(GetRbac().RoleList(1)[0].name, "tellers");

    EXPECT_FALSE(GetRbac().RemoveUser(1, {3}));
    EXPECT_EQ(Rows("SELECT id FROM pl_users ORDER BY id"), pl::testing::J(R"([{"id":1},{"id":2}])"));
    EXPECT_EQ(Rows("SELECT uid FROM pl_logs ORDER BY id"), pl::testing::J(R"([{"uid":1},{"uid":2}])"));

    EXPECT_FALSE(GetRbac().RemoveRole(1, {3}));
    EXPECT_EQ(Rows("SELECT count(*) AS n FROM pl_role")[0]["n"], 0);
    EXPECT_EQ(Rows("SELECT count(*) AS n FROM pl_role_node")[0]["n"], 0);
    EXPECT_EQ(Rows("SELECT count(*) AS n FROM pl_user_role")[0]["n"], 0);
    EXPECT_EQ(Rows("SELECT count(*) AS n FROM pl_role_menu")[0]["n"], 1);  // menu links stay
    EXPECT_FALSE(GetRbac().IsAllowed(2, "/api/report/unset_ip"));
}

}  // namespace
}  // namespace pl::access
