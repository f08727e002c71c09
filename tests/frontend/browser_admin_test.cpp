// The administrator's own pages in chromium (static/e2e/admin.e2e.mjs) against the real console:
// roles, a switch, the block page, and the navigation of a user limited by a role. What the
// browser changed is checked here where it lands.
#include <gtest/gtest.h>

#include "frontend/panel_fixture.h"
#include "public/convert.h"
#include "public/database.h"
#include "support/files.h"

namespace pl::testing {
namespace {

class BrowserAdmin : public PanelConsole {
protected:
    static void Exec(const std::string& sql) {
        auto r = pub::S("users").Exec(sql);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.err().Error();
    }
};

TEST_F(BrowserAdmin, RoleMenusLimitTheNavigationBlockPageAndSwitchesLand) {
    const std::string page = common::HostPath("/www/palisor/nginx/conf.d/waf/html/black.html");
    WriteText(page, "<html><body><div class=\"desc\">old text</div><p>footer</p></body></html>");
    ASSERT_NO_FATAL_FAILURE(StartConsole());

    // A second user whose role shows the dashboard and the intercept log (with its read right);
    // the role tables exist once the console has started.
    const std::string salt = "Qx7pL2aa";
    Json user = Json::object();
    user["id"] = 2;
    user["username"] = "auditor";
    user["salt"] = salt;
    user["md5_passwd"] = pub::StringMd5WithSalt("Audit#Pass9", salt);
    user["create_time"] = 1700000000;
    user["pwd_update_time"] = static_cast<int64_t>(std::time(nullptr));
    ASSERT_TRUE(pub::S("users").Insert(user).ok());
    ASSERT_NO_FATAL_FAILURE(Exec("INSERT INTO pl_role (id, name, create_time) VALUES (4, 'Auditors', 1700000100)"));
    ASSERT_NO_FATAL_FAILURE(Exec("INSERT INTO pl_user_role (uid, role_id) VALUES (2, 4)"));
    ASSERT_NO_FATAL_FAILURE(Exec("INSERT INTO pl_role_menu (role_id, menu_id) VALUES (4, 1), (4, 3)"));
    ASSERT_NO_FATAL_FAILURE(Exec("INSERT INTO pl_role_node (role_id, node_id) VALUES (4, 2)"));

    const std::string html =
        "<b>Closed for review</b> 50% <script>parent.__previewRan = 1</script>"
        "<img src=\"x\" onerror=\"parent.__previewRan = 2\">";
    std::string output;
    auto status = RunScript("admin.e2e.mjs",
                            {{"LIMITED_USER", "auditor"},
                             {"LIMITED_PASSWORD", "Audit#Pass9"},
                             {"LIMITED_PAGES", "dashboard,logs,reports,account"},
                             {"HIDDEN_PAGES", "sites,lists,protection,users,alerts,settings,system"},
                             {"ROLE_NAME", "Auditors"},
                             {"ROLE_RENAMED", "Log readers"},
                             {"INTERCEPT_HTML", html},
                             {"INTERCEPT_TEXT", "Closed for review"},
                             {"BACK_TEXT", "面板已恢复"}},
                            output);
    ASSERT_TRUE(ExitedWith(status, 0)) << output << "\nconsole:\n" << console_->Err();
    // The restart replaced the program in the same process, which started a second time.
    EXPECT_TRUE(console_->Running());
    const std::string err = console_->Err();
    const std::string started = "Web服务启动成功";
    const auto first = err.find(started);
    EXPECT_TRUE(first != std::string::npos && err.find(started, first + 1) != std::string::npos) << err;

    // The rename keeps the role's creation time (the route writes every column it is given).
    auto role = pub::S("role").Field({"name", "create_time"}).Where("id", 4).Find();
    ASSERT_TRUE(role.ok());
    EXPECT_EQ((*role)["name"], "Log readers");
    EXPECT_EQ((*role)["create_time"], 1700000100);
    // The block page holds the description in its place and nothing else changed.
    EXPECT_EQ(ReadText(page), "<html><body><div class=\"desc\">" + html + "</div><p>footer</p></body></html>");
    auto sys = JsonDecode(ReadText(common::AbsPath("./config/sysconfig.json")));
    ASSERT_TRUE(sys.ok());
    EXPECT_EQ((*sys)["interceptPage"], html);
    EXPECT_EQ((*sys)["warning_open"], false);
    // The engine was told to re-read its configuration.
    bool told = false;
    for (const auto& a : standins_->engine().Actions("http", "/updateinfo")) told = told || a.target.find("types=config") != std::string::npos;
    EXPECT_TRUE(told);
}

}  // namespace
}  // namespace pl::testing
