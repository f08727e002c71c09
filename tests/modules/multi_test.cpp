// The user and role routes over real HTTPS: who may change whom.
#include "modules/multi.h"

#include <gtest/gtest.h>

#include "modules/console_fixture.h"

namespace pl::modules {
namespace {

using pl::testing::Body;
using pl::testing::Res;

// Drives the user and role routes with two logged-in browsers, the administrator and a clerk, and
// checks the HTTP status, the code and the message of the answers. Setup writes the config and
// adds the clerk before it starts the server, then logs each user in from an address of their own.
// The tests send the same kinds of request from both sides, so a difference in the answer comes
// from who is asking.
class MultiTest : public pl::testing::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // The refusal of the password "abc" further down relies on this setting.
        WriteSysConfig(pl::testing::J(R"({"password_complexity": true})"));
        clerk_id = AddUser("clerk", "Clerk#1234", "s5");
        Start();
        admin = NewBrowser("10.4.0.1");
        LogIn(*admin);
        clerk = NewBrowser("10.4.0.2");
        LogIn(*clerk, "clerk", "Clerk#1234");
    }
    int64_t clerk_id = 0;
    std::unique_ptr<pl::testing::Browser> admin, clerk;
};

TEST_F(MultiTest, ASecondUserCannotTakeOverTheAdministrator) {
    // The lambda queries the table anew at each call, so the counts before and after can be
    // compared.
    auto admin_log_rows = [] { return pub::S("logs").Where("uid", 1).Count(true).value(); };
    const int64_t rows_before = admin_log_rows();
    // The login in SetUp has already left rows. With none, the later comparison could not show
    // that rows were kept.
    ASSERT_GT(rows_before, 0);
    struct Case {
        const char* path;
        const char* body;
    } refused[] = {
        {"/api/multi/update_user_password", R"({"id": 1, "password": "Taken#1234"})"},
        {"/api/multi/update_user", R"({"id": 1, "username": "boss"})"},
        {"/api/multi/remove_user", R"({"uids": [1]})"},
        {"/api/multi/update_role", R"({"id": 1, "name": "x"})"},
        {"/api/multi/remove_role", R"({"role_ids": [1]})"},
    };
    // The clerk sends each request and aims it at id 1. The refusal must show both in the HTTP
    // status and in the body.
    for (const auto& c : refused) {
        auto r = clerk->Post(c.path, pl::testing::J(c.body));
        EXPECT_EQ(r.status, 403) << c.path;
        EXPECT_EQ(Body(r)["code"], -1) << c.path;
        EXPECT_EQ(Res(r), "没有权限执行此操作") << c.path;
    }
    // The administrator still logs in with the old password; the log rows are all there.
    auto again = NewBrowser("10.4.0.3");
    LogIn(*again);
    EXPECT_EQ(admin_log_rows(), rows_before + 1);  // the new login's row
    // Lists shrink to what the caller may see: the clerk gets one user of the two and an empty
    // role list, not a 403.
    EXPECT_EQ(Body(clerk->Get("/api/multi/user_list"))["res"].size(), 1u);
    EXPECT_EQ(Body(admin->Get("/api/multi/user_list"))["res"].size(), 2u);
    EXPECT_EQ(Body(clerk->Get("/api/multi/role_list"))["res"], Json::array());
}

TEST_F(MultiTest, UsersChangeTheirOwnNameAndPassword) {
    Json own = Json::object();
    own["id"] = clerk_id;
    own["password"] = "Better#5678";
    auto r = clerk->Post("/api/multi/update_user_password", own);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Res(r), "操作成功");
    // The change ends the clerk's own token too; the new password logs in.
    EXPECT_EQ(clerk->Post("/api/multi/update_user_password", own).status, 401);
    auto next = NewBrowser("10.4.0.4");
    LogIn(*next, "clerk", "Better#5678");

    // The id is still the clerk's, so only the password is at fault. The request goes through the
    // new browser because the old token no longer works.
    own["password"] = "abc";
    EXPECT_EQ(Res(next->Post("/api/multi/update_user_password", own)),
              "密码强度不够，请保证密码长度大于8位、包含大小写字母、特殊字符");

    Json name = Json::object();
    name["id"] = clerk_id;
    name["username"] = "teller";
    // From here on the login name is "teller", so the last login proves the rename and the reset
    // together.
    EXPECT_EQ(next->Post("/api/multi/update_user", name).status, 200);
    // The administrator resets it.
    Json reset = Json::object();
    reset["id"] = clerk_id;
    reset["password"] = "Reset#9999";
    EXPECT_EQ(admin->Post("/api/multi/update_user_password", reset).status, 200);
    LogIn(*next, "teller", "Reset#9999");
}

TEST_F(MultiTest, RouteErrorsAndLists) {
    // A string in place of the list fails while parameters are read, giving 400, not the 403 of a
    // missing permission.
    auto bad = admin->Call("POST", "/api/multi/remove_user", R"({"uids": "all"})");
    EXPECT_EQ(bad.status, 400);
    // rfind with position 0 matches only at the start, so the detail after the prefix is left
    // open.
    EXPECT_EQ(Res(bad).rfind("获取请求参数失败：", 0), 0u) << bad.body;
    EXPECT_EQ(Res(admin->Post("/api/multi/update_role", pl::testing::J(R"({"id": 0})"))), "用户组不存在");
    // An empty list removes nobody and still counts as success.
    EXPECT_EQ(Res(admin->Post("/api/multi/remove_user", pl::testing::J(R"({"uids": []})"))), "操作成功");
    auto menus = admin->Get("/api/multi/menu_list");
    EXPECT_EQ(Body(menus)["res"].size(), 10u);
    EXPECT_EQ(Body(admin->Get("/api/multi/website_list"))["res"], Body(menus)["res"]);
    EXPECT_EQ(Body(admin->Get("/api/multi/node_list"))["res"].size(), 2u);
    // As with roles, a user without access gets an empty array and no error.
    EXPECT_EQ(Body(clerk->Get("/api/multi/node_list"))["res"], Json::array());
}

}  // namespace
}  // namespace pl::modules
