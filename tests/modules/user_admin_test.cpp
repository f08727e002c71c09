// Profile, version, update, repair and restart routes over HTTPS; the process control records
// the restart and the service-script hand-over instead of ending the test.
#include <gtest/gtest.h>

#include "core/authorization/server_id.h"
#include "modules/console_fixture.h"
#include "modules/user.h"
#include "public/public.h"
#include "support/files.h"
#include "support/recording_process.h"
#include "support/vendor_standin.h"

namespace pl::modules {
namespace {

using pl::testing::Body;
using pl::testing::J;
using pl::testing::Res;

class UserAdmin : public pl::testing::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        ASSERT_FALSE(authorization::Init());
        pub::InitPublic();
        // The routes and the recorder are in place before Start, so the first request meets both
        // and no restart can reach the test process itself.
        RegisterUserAdmin();
        process = pl::testing::RecordingProcess::Install();
        Start();
        b = NewBrowser("10.8.0.1");
        LogIn(*b);
    }
    std::shared_ptr<pl::testing::RecordingProcess> process;
    std::unique_ptr<pl::testing::Browser> b;
};

TEST_F(UserAdmin, ProfileShowsAccountSettingsAndIdentity) {
    // The stored number 13812345678 comes back as 138****5678: the first three and last four
    // digits stay. The uid in this file is not part of the expected pl_account.
    pl::testing::WriteText(home.Home("data/.userinfo"), R"({"username":"13812345678","ip":"203.0.113.1","uid":3})", 0600);
    // The flag file is left empty, and the profile still reports malicious_ip_shared as true: its
    // presence counts, not its content.
    pl::testing::WriteText(pub::Paths().malicious_ip_share_flag, "");
    Json p = Body(b->Post("/api/user/profile", Json::object()))["res"];
    EXPECT_EQ(p["id"], 1);
    EXPECT_EQ(p["username"], "admin");
    EXPECT_EQ(p["pl_account"], J(R"({"phone":"138****5678","ip":"203.0.113.1"})"));
    EXPECT_EQ(p["title"], "Palisor");
    EXPECT_EQ(p["logo"], "");
    EXPECT_EQ(p["uuid"], authorization::UUID());
    EXPECT_EQ(p["malicious_ip_shared"], true);
    EXPECT_EQ(p["language"], "CN");
    EXPECT_EQ(p["version"], "1.0");
}

TEST_F(UserAdmin, UpdateProfileChangesNameAndPassword) {
    // Reads the contents oldest first, so they line up with the order of the calls. A failed query
    // gives an empty list, which the comparison at the end then reports.
    auto logs = [] {
        std::vector<std::string> out;
        auto rows = pub::S("logs").Field({"content"}).Where("log_type", 3).Order("id", "asc").Select();
        if (rows.ok())
            for (const auto& r : *rows) out.push_back(r["content"].get<std::string>());
        return out;
    };
    // Two empty fields are accepted and change nothing, yet leave a row whose text ends after "更新
    // " with no field named.
    EXPECT_EQ(Res(b->Post("/api/user/update_profile", J(R"({"username":"","password":""})"))), "操作成功");
    EXPECT_EQ(Res(b->Post("/api/user/update_profile", J(R"({"username":"root"})"))), "操作成功");
    // The complexity setting is turned on while the server runs and applies to the next request.
    // The refused "abcdefgh" writes no row, so the three rows compared below belong to the three
    // accepted calls.
    WriteSysConfig(J(R"({"password_complexity":true})"));
    EXPECT_EQ(Res(b->Post("/api/user/update_profile", J(R"({"password":"abcdefgh"})"))), "密码强度不符合要求");
    EXPECT_EQ(Res(b->Post("/api/user/update_profile", J(R"({"username":"boss","password":"New#pass9"})"))), "操作成功");
    EXPECT_EQ(logs(), (std::vector<std::string>{"更新 ", "更新 用户名", "更新 用户名, 密码"}));
    // A second browser proves that the new name and password were really stored, without leaning
    // on the login b already had.
    auto fresh = NewBrowser("10.8.0.2");
    LogIn(*fresh, "boss", "New#pass9");
}

// The program clock stands still: the login, the change and the calls share one second.
TEST_F(UserAdmin, ANewPasswordEndsTheTokenOfTheSameSecondAtOnce) {
    ASSERT_EQ(b->Post("/api/user/profile", Json::object()).status, 200);  // its user's state is now cached
    EXPECT_EQ(Res(b->Post("/api/user/update_profile", J(R"({"password":"New#pass9"})"))), "操作成功");
    // Token and password change carry the same second, so the refusal cannot depend on the change
    // having a later time.
    EXPECT_EQ(b->Post("/api/user/profile", Json::object()).status, 401);
    auto fresh = NewBrowser("10.8.0.2");
    // The new login falls into that second too and must work. Refusing everything issued in the
    // second of the change would pass the check above and fail here.
    LogIn(*fresh, "admin", "New#pass9");
    EXPECT_EQ(fresh->Post("/api/user/profile", Json::object()).status, 200);
}

TEST_F(UserAdmin, UpdateRepairRestartAndStatus) {
    pl::testing::VendorStandin vendor{home.Home("vendor-ca.pem")};
    // The vendor offers the version that is already running, so the update route answers "已是最新版本"
    // and the recorder stays empty.
    vendor.ApiOk("/pl_waf/latest_version", J(R"({"version":"1.0","description":"same","create_time":5})"));
    EXPECT_EQ(Res(b->Post("/api/user/update", Json::object())), "已是最新版本");
    Json lv = Body(b->Post("/api/user/latest_version", Json::object()))["res"];
    // The first three fields are the vendor's, with version renamed to latest_version; cur_version
    // is added by the route.
    EXPECT_EQ(lv, J(R"({"latest_version":"1.0","description":"same","create_time":5,"cur_version":"1.0"})"));
    EXPECT_TRUE(process->Calls().empty());

    vendor.ApiOk("/pl_waf/latest_version", J(R"({"version":"1.0.1","description":"fix","create_time":6})"));
    EXPECT_EQ(Res(b->Post("/api/user/update", Json::object())), "更新成功[1.0.1]");
    // An update ends in handing over to the service script. The paths lie under the test's own
    // root, and the script's output is appended to the error log.
    const std::string script = "script " + home.Root("/www/palisor/plw.init") + " 17 >> " + home.Home("logs/error.log");
    // The recorder's list keeps growing through this test: the update is entry 0, the repair entry
    // 1 and the restart entry 2, so each step waits for one call more than the step before.
    EXPECT_EQ(process->WaitCalls(1), std::vector<std::string>{script});
    auto row = pub::S("logs").Field({"content", "uid"}).Where("log_type", 6).Find();
    ASSERT_TRUE(row.ok() && row->is_object());
    EXPECT_EQ((*row)["content"], "更新版本: 1.0 -> 1.0.1");
    EXPECT_EQ((*row)["uid"], 1);

    EXPECT_EQ(Res(b->Post("/api/user/repair", Json::object())), "修复成功");
    EXPECT_EQ(process->WaitCalls(2).at(1), script);
    EXPECT_EQ(Res(b->Post("/api/user/restart", Json::object())), "重启成功");
    EXPECT_EQ(process->WaitCalls(3).at(2), "restart");
    EXPECT_EQ(Res(b->Post("/api/user/check_status", Json::object())), "重启成功");

    // A 500 from the vendor reaches the user as a failed connection to the vendor's site, not as
    // an empty version.
    vendor.Reply("/pl_waf/latest_version", 500, "");
    EXPECT_EQ(Res(b->Post("/api/user/latest_version", Json::object())), "获取最新版本号失败，无法与Palisor官网建立通信");
}

TEST_F(UserAdmin, SharingPlanAndSystemInfo) {
    pl::testing::VendorStandin vendor{home.Home("vendor-ca.pem")};
    vendor.ApiOk("/pl_waf/get_malicious_ip", J(R"([{"ip":"192.0.2.9","release_time":1}])"));
    const std::string marker = pub::Paths().malicious_ip_share_flag;
    // The marker must be gone first, since the opening request cancels a membership that does not
    // exist and expects to be told so.
    std::remove(marker.c_str());
    pl::testing::WriteText(pub::Paths().malicious_ip_rule, "{}");  // made by the start-up providers
    EXPECT_EQ(Res(b->Post("/api/user/confirm_malicious_ip_share_plain", J(R"({"confirm":0})"))),
              "您尚未加入《Palisor恶意IP共享计划》");
    EXPECT_EQ(Res(b->Post("/api/user/confirm_malicious_ip_share_plain", J(R"({"confirm":1})"))), "加入成功，谢谢支持");
    EXPECT_EQ(pl::testing::ReadText(pub::Paths().malicious_ip_rule), R"({"192.0.2.9":{"release_time":1}})");
    EXPECT_EQ(Res(b->Post("/api/user/confirm_malicious_ip_share_plain", J(R"({"confirm":0})"))), "取消成功，谢谢支持");
    EXPECT_FALSE(common::PathExists(marker));
    // Leaving the plan removes the marker but keeps the addresses already fetched.
    EXPECT_EQ(pl::testing::ReadText(pub::Paths().malicious_ip_rule), R"({"192.0.2.9":{"release_time":1}})");
    EXPECT_EQ(Res(b->Post("/api/user/confirm_malicious_ip_share_plain", J(R"({"confirm":2})"))), "未知错误，请稍后重试~");
    EXPECT_EQ(Res(b->Post("/api/user/submit_claim_text", J(R"({"claim_text":""})"))), "需求反馈不能为空");

    auto info = b->Post("/api/sys/get_system_info", Json::object());
    EXPECT_EQ(info.status, 200);
    // The figures depend on the machine running the test, so just the presence of the cpu section
    // is checked.
    EXPECT_TRUE(Body(info)["res"].contains("cpu"));
}

}  // namespace
}  // namespace pl::modules
