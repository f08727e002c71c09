// Vendor account binding and the satisfaction survey through their routes, against the loopback
// vendor.
#include "modules/auth.h"

#include <gtest/gtest.h>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/request.h"
#include "modules/console_fixture.h"
#include "support/vendor_standin.h"

namespace pl::modules {
namespace {

using pl::testing::J;

class AuthRoutes : public pl::testing::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // A returned error tests as true, so ASSERT_FALSE means success here and in the other
        // calls of this kind.
        ASSERT_FALSE(authorization::Init());
        RegisterAuth();
    }
    std::pair<int64_t, Json> Call(const char* action, const Json& body = Json::object()) {
        auto r = core::CallModuleActionSimulateAssertJson("auth", action, body);
        EXPECT_TRUE(r.ok());
        return {(*r)->Code, (*r)->Res()};
    }
    // As a member it is built after the base part, which supplies `home`, and before SetUp() runs.
    pl::testing::VendorStandin vendor{home.Home("vendor-ca.pem")};
};

TEST_F(AuthRoutes, BindShowAndUnbind) {
    EXPECT_EQ(Call("userinfo").second, "未绑定Palisor账号");
    // The vendor's own message has to reach the caller unchanged, with code -1.
    vendor.Reply("/authorization/login", 200, R"({"status":false,"err_no":3,"msg":"密码错误"})");
    EXPECT_EQ(Call("login", J(R"({"username":"13812345678","password":"x"})")), std::make_pair(int64_t(-1), Json("密码错误")));
    vendor.ApiOk("/authorization/login", J(R"({"uid":7,"username":"13812345678","ip":"203.0.113.5","access_key":"a",
        "secret_key":"s","server_id":"v"})"));
    EXPECT_EQ(Call("login", J(R"({"username":"13812345678","password":"x"})")).second, "绑定成功");
    auto [code, res] = Call("userinfo");
    EXPECT_EQ(code, 0);
    // The first three and last four digits stay readable: 13812345678 becomes 138****5678.
    EXPECT_EQ(res["phone"], "138****5678");
    EXPECT_EQ(res["ip"], "203.0.113.5");
    EXPECT_EQ(pub::NewPlAccountInfo().uid, 7);
    EXPECT_EQ(Call("logout").second, "解绑成功");
    EXPECT_EQ(pub::NewPlAccountInfo().uid, 0);
    // Unbinding with nothing bound gives the same answer as a real unbind.
    EXPECT_EQ(Call("logout").second, "解绑成功");
    EXPECT_EQ(Call("userinfo").second, "未绑定Palisor账号");
}

TEST_F(AuthRoutes, SurveyIsCachedThrottledAndCounted) {
    vendor.WebOk("/api/v2/contact/nps/questions", J(R"([{"q":"how"}])"));
    EXPECT_EQ(Call("get_nps_questions").second, J(R"([{"q":"how"}])"));
    EXPECT_EQ(Call("get_nps_questions").second, J(R"([{"q":"how"}])"));
    // Two route calls but one vendor request, so the second answer came from the cache.
    EXPECT_EQ(vendor.CallsTo("/api/v2/contact/nps/questions").size(), 1u);

    // A refused submission must not start the throttle, or the accepted one right after it would
    // be turned away.
    vendor.Reply("/api/v2/contact/nps/submit", 200, R"({"success":false,"res":"请先登录"})");
    auto [code, res] = Call("submit_nps", J(R"({"rate":9,"feedback":"ok","phone_back":1,"questions":"a &amp; b"})"));
    EXPECT_EQ(code, 2001);
    vendor.WebOk("/api/v2/contact/nps/submit", "done");
    EXPECT_EQ(Call("submit_nps", J(R"({"rate":9,"feedback":"ok","phone_back":1,"questions":"a &amp; b"})")).second, "ok");
    auto sent = vendor.CallsTo("/api/v2/contact/nps/submit");
    ASSERT_EQ(sent.size(), 2u);
    // Index 1 is the accepted submission. The HTML entity in the form text is decoded before
    // sending, so "a &amp; b" leaves as "a & b".
    EXPECT_EQ(sent[1].body["questions"], "a & b");
    EXPECT_EQ(sent[1].body["product_type"], 5);
    EXPECT_EQ(Call("submit_nps", J(R"({"rate":1})")).second, "请不要频繁提交问卷");
    // Still two requests: the throttled submission was stopped before it reached the vendor.
    EXPECT_EQ(vendor.CallsTo("/api/v2/contact/nps/submit").size(), 2u);

    // First login 10.5 days ago; the vendor is not reachable: still an answer, not submitted.
    Json row = Json::object();
    row["uid"] = 1;
    row["log_type"] = 1;
    row["content"] = "login";
    // 907200 seconds are 10.5 days of 86400, and the half day is dropped, giving 10.
    row["create_time"] = clock::Unix() - 907200;
    ASSERT_TRUE(pub::S("logs").Insert(row).ok());
    unsetenv("PALISOR_VENDOR_WEB");
    auto check = Call("check_nps_submitted");
    EXPECT_EQ(check.second["submitted"], false);
    EXPECT_EQ(check.second["installed_days"], 10);
}

TEST_F(AuthRoutes, WithoutLoginRowsTheDaysCountFrom1970) {
    vendor.WebOk("/api/v2/contact/nps/check", "yes");
    auto check = Call("check_nps_submitted").second;
    EXPECT_EQ(check["submitted"], true);
    // With no login row the start time counts as 0, so the result is the number of whole days
    // since the Unix epoch.
    EXPECT_EQ(check["installed_days"], clock::Unix() / 86400);
}

}  // namespace
}  // namespace pl::modules
