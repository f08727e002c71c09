// The notification routes: refusals, the test message sent on a copy before anything changes,
// the list that never shows the password, and clearing.
#include "modules/notification.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/request.h"
#include "core/response.h"
#include "public/notification/notification.h"
#include "support/files.h"
#include "support/smtp_standin.h"
#include "support/stub_http_server.h"
#include "support/temp_home.h"
#include "support/test_cert.h"

namespace pl::modules {
namespace {

using pl::testing::StubHttpServer;
using pl::testing::StubReply;
using pl::testing::StubRequest;

Json J(std::string_view t) { return JsonDecode(t).value(); }

// Every test starts from a new home in which no channel is configured, and goes through the routes
// as a caller would.
class NotificationRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // notification.json lives in this directory, so it is made before the notification code is
        // initialised and the routes are registered.
        ASSERT_FALSE(common::MkdirAll(home.Home("config")));
        notification::Init();
        RegisterNotification();
    }
    // (code, res) of a route.
    std::pair<int64_t, Json> Call(const char* action, const Json& body) {
        auto r = core::CallModuleActionSimulateAssertJson("notification", action, body);
        EXPECT_TRUE(r.ok());
        return {(*r)->Code, (*r)->Res()};
    }
    // The tests pick entries by position: 0 is the email channel and 1 is dingding.
    Json List() { return Call("list", Json::object()).second; }
    // The raw text on disk. It is needed next to List because the list hides the password, while
    // the file shows what was really stored.
    std::string File() { return pl::testing::ReadText(home.Home("config/notification.json")); }

    pl::testing::TempHome home;
};

TEST_F(NotificationRoutes, UpdateRefusals) {
    // The cases share one state without a reset between them, since none of them may change it.
    // The comparison after the loop proves that for all of them together.
    const std::string before = File();
    struct Case {
        std::string body, res;
    } cases[] = {
        {R"({"config":{"url":"http://a.example.com"}})", "缺少参数：告警通知类型"},
        {R"({"type":"","config":{"url":"http://a.example.com"}})", "缺少参数：告警通知类型"},
        {R"({"type":"dingding","config":{}})", "缺少参数：告警通知配置"},
        {R"({"type":"dingding","config":[1]})", "缺少参数：告警通知配置"},
        {R"({"type":"Email","config":{"email":"a@b.cn"}})", "不支持的告警通知配置：Email"},
        {R"({"type":"sms","config":{"a":1}})", "不支持的告警通知配置：sms"},
        {R"({"type":"feishu","config":{"x":1}})", "缺少配置：飞书机器人webhook推送地址"},
        {R"({"type":"weixin","config":{"url":"ftp:/x"}})", "URL格式错误：ftp:/x"},
        {R"({"type":"email","config":{"host":"h.cn"}})", "缺少配置：发件人邮箱"},
        {R"({"type":"email","config":{"email":"a@b.cn","host":"h.cn","port":"465","password":"p"}})",
         "缺少配置：收件人邮箱列表"},
        {R"({"type":"email","config":{"email":"ab.cn","host":"h.cn","port":"465","password":"p","receivers":["c@d.cn"]}})",
         "发件人邮箱地址格式错误：ab.cn"},
        {R"({"type":"email","config":{"email":"a@b.cn","host":"h","port":"465","password":"p","receivers":["c@d.cn"]}})",
         "SMTP服务器主机地址格式错误：h"},
        {R"({"type":"email","config":{"email":"a@b.cn","host":"h.cn","port":"0","password":"p","receivers":["c@d.cn"]}})",
         "SMTP服务器端口号格式错误：0"},
        {R"({"type":"email","config":{"email":"a@b.cn","host":"h.cn","port":"465","password":"p","receivers":[]}})",
         "收件人不能为空"},
        {R"({"type":"email","config":{"email":"a@b.cn","host":"h.cn","port":"465","password":"p","receivers":["c@d.info"]}})",
         "收件人邮箱地址格式错误：c@d.info"},
        // Members of another kind are refused, not left as they were.
        {R"({"type":"email","config":{"email":"a@b.cn","host":5,"port":"465","password":"p","receivers":["c@d.cn"]}})",
         "SMTP服务器主机地址格式错误：5"},
        {R"({"type":"email","config":{"email":"a@b.cn","host":"h.cn","port":"465","password":"p","receivers":{"c":"c@d.cn"}}})",
         R"(收件人邮箱地址格式错误：{"c":"c@d.cn"})"},
        {R"({"type":"email","config":{"email":"a@b.cn","host":"h.cn","port":"465","password":"p","receivers":["c@d.cn",7]}})",
         "收件人邮箱地址格式错误：7"},
        {R"({"type":"dingding","config":{"url":["http://a.example.com"]}})", R"(URL格式错误：["http://a.example.com"])"},
    };
    for (const auto& c : cases) {
        auto [code, res] = Call("update", J(c.body));
        EXPECT_EQ(code, -1) << c.body;
        EXPECT_EQ(res, c.res) << c.body;
    }
    EXPECT_EQ(File(), before);
    for (const auto& item : List()) EXPECT_FALSE(item["is_configured"].get<bool>());
}

TEST_F(NotificationRoutes, RobotSavedOnlyAfterItsTestPassed) {
    std::string answer = R"({"errcode":310000,"errmsg":"keywords not in content"})";
    // The handler holds answer by reference, so assigning a new text later changes what the
    // running server replies. The HTTP status is 200 both times: success or failure is read from
    // errcode in the body.
    StubHttpServer hook([&](const StubRequest&) { return StubReply(200, answer); });
    const Json body = J(R"({"type":"dingding","config":{"url":")" + hook.Url("/robot/send?access_token=t") + R"("}})");
    const std::string before = File();
    auto [code, res] = Call("update", body);
    EXPECT_EQ(code, -1);
    // The error number and text of the robot's reply are passed on in the form "[errcode]errmsg".
    EXPECT_EQ(res, "[310000]keywords not in content");
    EXPECT_EQ(File(), before);
    EXPECT_FALSE(List()[1]["is_configured"].get<bool>());
    // The new address was tried but not kept: the list still shows the empty one, and the file is
    // unchanged.
    EXPECT_EQ(List()[1]["config"]["url"], "");

    answer = R"({"errcode":0,"errmsg":"ok"})";
    // The same request again; only the robot's answer is different now. std::tie assigns to the
    // two names bound above.
    std::tie(code, res) = Call("update", body);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(res, "ok");
    auto sent = hook.Received();
    // Two requests arrived, as the failed attempt had also sent its message. The second is the one
    // that led to saving.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(JsonDecode(sent[1].body).value()["markdown"]["title"], "Palisor测试消息");
    // The file holds secrets such as the access token in this address, so only its owner may read
    // or write it.
    EXPECT_EQ(pl::testing::FileMode(home.Home("config/notification.json")), 0600u);
    EXPECT_EQ(JsonDecode(File()).value()["dingding"]["url"], hook.Url("/robot/send?access_token=t"));
    Json item = List()[1];
    EXPECT_EQ(item["name"], "钉钉");
    EXPECT_EQ(item["type"], "dingding");
    EXPECT_TRUE(item["is_configured"].get<bool>());

    // Clearing, by any letter case.
    std::tie(code, res) = Call("clear", J(R"({"type":"DingDing"})"));
    EXPECT_EQ(res, "操作成功");
    EXPECT_FALSE(List()[1]["is_configured"].get<bool>());
    // Clearing empties the address but keeps the channel's entry in the file.
    EXPECT_EQ(JsonDecode(File()).value()["dingding"]["url"], "");
    std::tie(code, res) = Call("clear", J(R"({"type":"sms"})"));
    EXPECT_EQ(res, "不支持的告警通知类型：sms");
}

TEST_F(NotificationRoutes, EmailSavedAfterItsTestMailAndListedWithoutPassword) {
    pl::testing::TestCert cert{pl::testing::TestKey::kEcP256};
    pl::testing::WriteText(home.Home("ca.pem"), cert.CertPem());
    setenv("PALISOR_CA_BUNDLE", home.Home("ca.pem").c_str(), 1);
    SSL_CTX* ctx = cert.ServerContext();
    {
        pl::testing::SmtpStandin smtp(pl::testing::SmtpStandin::Mode::kStartTls, ctx, "waf@example.com", "pw-1");
        setenv("PALISOR_SMTP_STARTTLS_PORTS", smtp.Port().c_str(), 1);
        // The config is valid except for the password, so it passes the checks of form and fails
        // only when the test mail is sent.
        Json cfg = J(R"({"email":"waf@example.com","host":"127.0.0.1","password":"wrong","receivers":["ops@example.com"]})");
        // The port goes in as text, the kind the route accepts; the number further down is
        // refused.
        cfg["port"] = smtp.Port();
        Json body = Json::object();
        body["type"] = "email";
        body["config"] = cfg;
        auto [code, res] = Call("update", body);
        EXPECT_EQ(code, -1);
        EXPECT_FALSE(List()[0]["is_configured"].get<bool>());

        body["config"]["password"] = "pw-1";
        std::tie(code, res) = Call("update", body);
        EXPECT_EQ(code, 0) << res;
        // The attempt with the wrong password counts as a session too, so the accepted mail is at
        // index 1.
        auto sessions = smtp.Sessions(2);
        ASSERT_EQ(sessions.size(), 2u);
        EXPECT_EQ(sessions[1].rcpt_to, std::vector<std::string>{"ops@example.com"});
        EXPECT_NE(sessions[1].data.find("Subject: Palisor测试消息\r\n"), std::string::npos);

        Json item = List()[0];
        EXPECT_EQ(item["name"], "邮箱");
        EXPECT_TRUE(item["is_configured"].get<bool>());
        // The list gives an empty password although one is stored; the file checked next has the
        // real one, which sending needs.
        EXPECT_EQ(item["config"]["password"], "");
        EXPECT_EQ(JsonDecode(File()).value()["email"]["password"], "pw-1");

        // A port given as a number is refused; the stored port stays.
        body["config"]["port"] = 465;
        std::tie(code, res) = Call("update", body);
        EXPECT_EQ(code, -1);
        EXPECT_EQ(res, "SMTP服务器端口号格式错误：465");
        EXPECT_EQ(List()[0]["config"]["port"], smtp.Port());
    }
    // The context is released by the test itself. The variables are removed because they belong to
    // the whole process and would reach tests that run later.
    SSL_CTX_free(ctx);
    unsetenv("PALISOR_CA_BUNDLE");
    unsetenv("PALISOR_SMTP_STARTTLS_PORTS");
}

}  // namespace
}  // namespace pl::modules
