// The settings routes over real HTTPS with the guards: what each writes (and what a refusal
// leaves), the process-control calls of certificate, port, clock and two-factor changes, the
// basic-authentication guard, and a two-factor code made by oathtool.
#include "modules/config.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "core/cache/cache.h"
#include "core/common/base64.h"
#include "core/common/text.h"
#include "modules/console_fixture.h"
#include "support/files.h"
#include "support/recording_process.h"
#include "support/stub_http_server.h"
#include "public/two_factor.h"
#include <ctime>

namespace pl::modules {
namespace {

using pl::testing::Body;
using pl::testing::Browser;
using pl::testing::J;
using pl::testing::ReadText;
using pl::testing::Res;

// Runs the settings routes on a started console with one logged-in browser. Tests post to a route
// and then compare what it left behind: the reply text, the file on disk, the operation log and
// the recorded process calls.
class ConfigRoutes : public pl::testing::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        RegisterConfig();
        // Both switches start off, so the login at the end of SetUp needs neither a one-time code
        // nor basic credentials.
        pl::testing::WriteText(home.Home("config/two_auth.json"), R"({"open":false})", 0600);
        pl::testing::WriteText(home.Home("config/basic_auth.json"), R"({"open":false})");
        // Process control is replaced by a recorder: restarts, firewall changes and clock changes
        // become strings in Calls(), which tests compare in order.
        process = pl::testing::RecordingProcess::Install();
        Start();
        // This address matters to the allow-list test, which has to keep it listed for the
        // browser's next requests to get through.
        b = NewBrowser("10.9.0.1");
        LogIn(*b);
    }
    // Reads the file anew on each call, so tests compare what was really saved.
    Json Settings() { return JsonDecode(ReadText(home.Home("config/sysconfig.json"))).value(); }
    // Operation-log texts of type 0, oldest first.
    std::vector<std::string> LogTexts() {
        std::vector<std::string> out;
        auto rows = pub::S("logs").Field({"content"}).Where("log_type", 0).Order("id", "asc").Select();
        // A failed query gives an empty list here, and the callers' size checks then show the
        // difference.
        if (!rows.ok()) return out;
        for (const auto& row : *rows) out.push_back(row["content"].get<std::string>());
        return out;
    }
    // Sends the body as raw text, which lets a test choose the exact JSON, and returns just the
    // reply's result text.
    std::string Post(const std::string& route, const std::string& body) {
        return Res(b->Call("POST", "/api/config/" + route, body));
    }

    // Kept by the fixture so that tests can read the recorded calls and set an error for the clock
    // call.
    std::shared_ptr<pl::testing::RecordingProcess> process;
    std::unique_ptr<Browser> b;
};

// The rows run in order on one settings file, so each starts from what the earlier ones stored.
// The upper bounds are tried on both sides: 30 days × 24 × 60 = 43200 minutes passes and 43201 is
// refused; 5 × 365 = 1825 days passes and 1826 is refused.
TEST_F(ConfigRoutes, SwitchAndNumberRoutes) {
    // A row with a null stored value expects a refusal; its key and log text then play no part in
    // the checks.
    struct Case {
        std::string route, body, res, key;
        Json stored;  // null: the key stays as it was
        std::string log;
    } cases[] = {
        {"setntp", R"({"open":1})", "时间同步设置成功", "ntptime", true, "开启时间同步设置"},
        {"setntp", R"({"open":2})", "参数不合法!", "ntptime", nullptr, ""},
        {"setntp", R"({})", "时间同步设置成功", "ntptime", true, "关闭时间同步设置"},
        {"set_pwd", R"({"password_complexity":"1"})", "密码复杂度验证设置成功", "password_complexity", true,
         "开启密码复杂度验证"},
        {"set_help", R"({"open":0})", "在线客服设置成功", "worker", false, "关闭在线客服设置成功"},
        {"set_warning_open", R"({})", "缺少参数warning_open!", "warning_open", nullptr, ""},
        {"set_warning_open", R"({"warning_open":0})", "全局告警已关闭", "warning_open", false, "告警关闭成功"},
        {"set_timeout", R"({"session_timeout":0})", "会话超时时间不合法!", "session_timeout", nullptr, ""},
        {"set_timeout", R"({"session_timeout":-1})", "会话超时时间不合法!", "session_timeout", nullptr, ""},
        {"set_timeout", R"({"session_timeout":"abc"})", "会话超时时间不合法!", "session_timeout", nullptr, ""},
        {"set_timeout", R"({"session_timeout":null})", "会话超时时间不合法!", "session_timeout", nullptr, ""},
        {"set_timeout", R"({"session_timeout":"15"})", "会话超时时间设置成功", "session_timeout", 15, "会话超时时间设置成功"},
        {"set_timeout", R"({"session_timeout":1})", "会话超时时间设置成功", "session_timeout", 1, "会话超时时间设置成功"},
        {"set_timeout", R"({})", "会话超时时间不能为空", "session_timeout", nullptr, ""},
        {"set_pwd_expire", R"({"password_expire":30})", "密码过期时间设置成功", "password_expire", 30, "密码过期时间设置成功"},
        {"set_pwd_expire", R"({})", "缺少参数password_expire!", "password_expire", nullptr, ""},
        {"set_pwd_expire", R"({"password_expire":-5})", "密码过期时间不合法!", "password_expire", nullptr, ""},
        // A value of another kind is refused, never read as 0 (off).
        {"setntp", R"({"open":"abc"})", "参数不合法!", "ntptime", nullptr, ""},
        {"set_warning_open", R"({"warning_open":{"on":1}})", "参数不合法!", "warning_open", nullptr, ""},
        {"set_pwd", R"({"password_complexity":"true"})", "密码复杂度验证设置成功", "password_complexity", true,
         "开启密码复杂度验证"},
        {"set_pwd_expire", R"({"password_expire":[30]})", "密码过期时间不合法!", "password_expire", nullptr, ""},
        // Null is a value of the wrong kind too: it never switches a setting off.
        {"setntp", R"({"open":null})", "参数不合法!", "ntptime", nullptr, ""},
        {"set_pwd", R"({"password_complexity":null})", "参数不合法!", "password_complexity", nullptr, ""},
        {"set_help", R"({"open":null})", "参数不合法!", "worker", nullptr, ""},
        {"set_warning_open", R"({"warning_open":null})", "参数不合法!", "warning_open", nullptr, ""},
        {"set_pwd_expire", R"({"password_expire":null})", "密码过期时间不合法!", "password_expire", nullptr, ""},
        // Lifetimes whose seconds would overflow (or lock everyone out) are refused and named.
        {"set_timeout", R"({"session_timeout":43200})", "会话超时时间设置成功", "session_timeout", 43200, "会话超时时间设置成功"},
        {"set_timeout", R"({"session_timeout":43201})", "会话超时时间最长为43200分钟（30天）", "session_timeout", nullptr, ""},
        {"set_timeout", R"({"session_timeout":153722867280912931})", "会话超时时间最长为43200分钟（30天）",
         "session_timeout", nullptr, ""},
        {"set_timeout", R"({"session_timeout":9223372036854775808})", "会话超时时间最长为43200分钟（30天）",
         "session_timeout", nullptr, ""},
        {"set_timeout", R"({"session_timeout":1e300})", "会话超时时间最长为43200分钟（30天）", "session_timeout", nullptr, ""},
        {"set_timeout", R"({"session_timeout":"99999999999999999999"})", "会话超时时间不合法!", "session_timeout", nullptr,
         ""},
        {"set_pwd_expire", R"({"password_expire":1825})", "密码过期时间设置成功", "password_expire", 1825, "密码过期时间设置成功"},
        {"set_pwd_expire", R"({"password_expire":1826})", "密码过期时间最长为1825天（5年）", "password_expire", nullptr, ""},
        {"set_pwd_expire", R"({"password_expire":1e300})", "密码过期时间最长为1825天（5年）", "password_expire", nullptr, ""},
    };
    for (const auto& c : cases) {
        const Json before = Settings();
        // Earlier rows have already written log entries, so the check works on the growth and not
        // on a fixed count.
        const size_t logs = LogTexts().size();
        EXPECT_EQ(Post(c.route, c.body), c.res) << c.route << " " << c.body;
        const Json after = Settings();
        // A refusal must leave the whole settings file unchanged, not just the row's own key, and
        // must write no log entry.
        if (c.stored.is_null()) {
            EXPECT_EQ(after, before) << c.route << " " << c.body;
            EXPECT_EQ(LogTexts().size(), logs) << c.route;
        } else {
            // The comparison includes the JSON type: a timeout sent as the text "15" has to be
            // stored as the number 15.
            EXPECT_EQ(after[c.key], c.stored) << c.route << " " << c.body;
            // Stops the test on a mismatch; past this point the list has at least one entry, which
            // back() below needs.
            ASSERT_EQ(LogTexts().size(), logs + 1) << c.route;
            EXPECT_EQ(LogTexts().back(), c.log);
        }
    }
}

// The switches kept in their own files: null, like any value of another kind, is refused and
// leaves the file as it was (two-factor login stays on, the console is not restarted).
TEST_F(ConfigRoutes, NullNeverSwitchesTwoFactorOrBasicAuthOff) {
    // The seeded contents differ from what SetUp wrote and are put in place after the login, so
    // turning two-factor on here does not ask this browser for a code.
    const std::string two = home.Home("config/two_auth.json"), basic = home.Home("config/basic_auth.json");
    pl::testing::WriteText(two, R"({"open":true,"secret_key":"JBSWY3DPEHPK3PXP"})", 0600);
    pl::testing::WriteText(basic, R"({"open":false,"basic_user":"u","basic_pwd":"p"})", 0600);
    const size_t logs = LogTexts().size();
    // The two-factor route answers with the decoder's message, which names the field and the type
    // it expected, while the basic-authentication route uses its general parameter text.
    struct Case {
        const char* route;
        const char* body;
        std::string reply;
    } cases[] = {
        {"set_two_auth", R"({"open":null})", "'open' expected type 'int', got unconvertible type 'null'"},
        {"set_two_auth", R"({"open":1,"secret_key":null})", "'secret_key' expected type 'string', got unconvertible type 'null'"},
        {"set_basic_auth", R"({"open":null})", "参数不合法!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.body);
        EXPECT_EQ(Post(c.route, c.body), c.reply);
    }
    // Compared as text, so even a rewrite with the same values but other spacing or key order
    // would show up.
    EXPECT_EQ(ReadText(two), R"({"open":true,"secret_key":"JBSWY3DPEHPK3PXP"})");
    EXPECT_EQ(ReadText(basic), R"({"open":false,"basic_user":"u","basic_pwd":"p"})");
    // An accepted change would have recorded a restart.
    EXPECT_TRUE(process->Calls().empty());
    EXPECT_EQ(LogTexts().size(), logs);
}

// Lifetimes stored before they were bounded lock nobody out: a session time beyond the bound is
// read as the default, a password lifetime beyond it as none, so a login gives a token that works.
TEST_F(ConfigRoutes, StoredLifetimesBeyondTheirBoundsLockNobodyOut) {
    // The first value is the smallest whose seconds exceed 64 bits: 153722867280912931 × 60 =
    // 9223372036854775860, which is 53 above the maximum. The second is a floating-point number
    // far beyond that range, the third the maximum itself.
    for (const char* stored : {"153722867280912931", "1e300", "9223372036854775807"}) {
        SCOPED_TRACE(stored);
        Json cfg = Settings();
        // J parses the text, so the file receives a JSON number and not a string.
        cfg["session_timeout"] = J(stored);
        cfg["password_expire"] = J(stored);
        // Written straight to the file because the routes would refuse such values. The cached
        // token lifetime is dropped right after, or a value read earlier could hide the new one.
        pl::testing::WriteText(home.Home("config/sysconfig.json"), JsonDump(cfg), 0600);
        (void)cache::Remove(std::string(jwt::kTtlCacheKey));
        // A second browser is needed, since the fixture's browser already holds a token from
        // before the change.
        auto other = NewBrowser("10.9.0.3");
        const Json login = Body(other->Post("/api/user/login", J(R"({"username":"admin","password":"Admin#123"})")));
        ASSERT_EQ(login["code"], 0) << JsonDump(login);
        other->token = login["res"]["token"].get<std::string>();
        const Json shown = Body(other->Post("/api/config/get_config", Json::object()));
        // The new token has to be accepted on a following request; a lifetime that had overflowed
        // could have ended it at once.
        ASSERT_EQ(shown["code"], 0) << JsonDump(shown);
        // The expiry stays a whole number in the reply, even when the stored lifetime is 1e300.
        EXPECT_EQ(shown["res"]["config"]["password_expire_time"].is_number_integer(), true);
        EXPECT_EQ(jwt::TTL(), jwt::kDefaultTtlMinutes);
    }
}

TEST_F(ConfigRoutes, LanguageTitleLogoAndDefaults) {
    // Language codes are matched by case: "cn" is refused and repeated in the reply, while "CN" is
    // accepted below.
    EXPECT_EQ(Post("set_language", R"({"lan":"cn"})"), "无效的语言类型 cn");
    EXPECT_EQ(Post("set_language", R"({"lan":""})"), "语言类型不能为空");
    // The reply speaks the new language: in English a Chinese text reads "Success".
    EXPECT_EQ(Post("set_language", R"({"lan":"EN"})"), "Success");
    EXPECT_EQ(Settings()["language"], "EN");
    // Back to Chinese, because the texts expected further down are Chinese; the assertion ends the
    // test if that fails.
    ASSERT_EQ(Post("set_language", R"({"lan":"CN"})"), "操作成功");

    // Title needs no login; a missing logo file is made empty.
    auto anon = NewBrowser("10.9.0.2");
    Json t = Body(anon->Post("/api/config/title", Json::object()));
    EXPECT_EQ(t["res"]["title"], "Palisor");
    EXPECT_EQ(t["res"]["logo"], "");
    EXPECT_TRUE(common::PathExists(home.Home("config/logo.txt")));
    // The login page follows the panel's language before anybody logs in.
    EXPECT_EQ(t["res"]["language"], "CN");
    ASSERT_EQ(Post("set_language", R"({"lan":"EN"})"), "Success");
    // The same browser without a login sees the change on its next request.
    EXPECT_EQ(Body(anon->Post("/api/config/title", Json::object()))["res"]["language"], "EN");
    ASSERT_EQ(Post("set_language", R"({"lan":"CN"})"), "操作成功");

    EXPECT_EQ(Post("set_title", R"({"logo":"x"})"), "缺少参数title!");
    EXPECT_EQ(Post("set_title", R"({"title":"Acme"})"), "缺少参数logo!");
    Json body = J(R"({"title":"Acme"})");
    // One character above the limit, then exactly on it: 146286 is refused and 146285 is saved.
    // The bound applies to the length of the text sent, not to a decoded image.
    body["logo"] = std::string(146286, 'a');
    EXPECT_EQ(Res(b->Post("/api/config/set_title", body)), "logo文件大小不能超过100KB");
    // Still the empty file that the title request made, so the refusal wrote nothing.
    EXPECT_EQ(ReadText(home.Home("config/logo.txt")), "");
    body["logo"] = std::string(146285, 'a');
    EXPECT_EQ(Res(b->Post("/api/config/set_title", body)), "设置成功");
    EXPECT_EQ(ReadText(home.Home("config/logo.txt")).size(), 146285u);
    EXPECT_EQ(Body(anon->Post("/api/config/title", Json::object()))["res"]["title"], "Acme");
    EXPECT_EQ(LogTexts().back(), "企业名【Acme】设置成功");

    // Defaults in the reply only.
    Json cfg = Body(b->Post("/api/config/get_config", Json::object()))["res"];
    EXPECT_EQ(cfg["config"]["interceptPage"], kDefaultInterceptDescription);
    EXPECT_EQ(cfg["config"]["worker"], true);
    EXPECT_EQ(cfg["config"]["warning_open"], true);
    EXPECT_EQ(cfg["two_step_auth"], false);
    EXPECT_EQ(cfg["basic_auth"]["open"], false);
    // The date text changes from run to run, so just its length is checked.
    EXPECT_EQ(cfg["systemdate"].get<std::string>().size() > 25, true);
    EXPECT_EQ(cfg["cluster_state"], 0);
    // get_config fills these keys into its reply; finding them in the file would mean that a read
    // had changed the settings.
    EXPECT_FALSE(Settings().contains("interceptPage"));
    EXPECT_FALSE(Settings().contains("cur_time"));
}

TEST_F(ConfigRoutes, InterceptPageRewritesOnlyItsTwoPlaces) {
    // Root places the absolute path below the test's own directory, so the page of a real
    // installation is not touched.
    const std::string page = home.Root("/www/palisor/nginx/conf.d/waf/html/black.html");
    // The old description runs over a line break, so the replacement has to match across lines.
    // The escaped ampersand behind it shows whether the rest of the page is altered.
    pl::testing::WriteText(page,
                           "<svg><image width=\"1\" xlink:href=\"data:old\"/></svg>\n<div class=\"desc\">old\ntext</div>"
                           "<p>&amp;</p>");
    pl::testing::WriteText(home.Home("config/logo.txt"), "data:image/png;base64,NEW");
    EXPECT_EQ(Post("set_intercept_page", R"({})"), "缺少参数data!");
    // "$1" must come out as written, although a regular-expression replacement could take it for a
    // group. The entities in the text are turned into characters, while the image stays, since no
    // logo was asked for.
    EXPECT_EQ(Post("set_intercept_page", R"({"data":"cost $1 &lt;b&gt;"})"), "设置成功");
    EXPECT_EQ(ReadText(page),
              "<svg><image width=\"1\" xlink:href=\"data:old\"/></svg>\n<div class=\"desc\">cost $1 <b></div><p>&amp;</p>");
    // The settings keep the text in its escaped form as it was sent; get_config unescapes it when
    // it answers.
    EXPECT_EQ(Settings()["interceptPage"], "cost $1 &lt;b&gt;");
    EXPECT_EQ(Body(b->Post("/api/config/get_config", Json::object()))["res"]["config"]["interceptPage"], "cost $1 <b>");
    // With type logo the image comes from logo.txt and the data still goes into the description.
    // This path also unescapes the page as a whole, so the ampersand outside the two places
    // changes too.
    EXPECT_EQ(Post("set_intercept_page", R"({"data":"x","type":"logo"})"), "设置成功");
    EXPECT_EQ(ReadText(page),
              "<svg><image width=\"1\" xlink:href=\"data:image/png;base64,NEW\"/></svg>\n<div class=\"desc\">x</div>"
              "<p>&</p>");
}

TEST_F(ConfigRoutes, SyncDateSetsTheClockFromTheVendorTime) {
    // The stub captures this string by reference, so assigning to it changes what the next request
    // is answered.
    std::string answer = "1700000000";
    pl::testing::StubHttpServer vendor(
        [&](const pl::testing::StubRequest&) { return pl::testing::StubReply(200, answer); });
    // Points the route at the local stub. This has to follow the stub's construction, because its
    // port is not known before.
    setenv("PALISOR_VENDOR_TIME", ("http://127.0.0.1:" + std::to_string(vendor.port())).c_str(), 1);
    EXPECT_EQ(Post("sync_date", "{}"), "同步服务器时间成功!");
    // The seconds from the server reach the clock call unchanged.
    EXPECT_EQ(process->Calls(), std::vector<std::string>{"clock 1700000000"});
    EXPECT_EQ(vendor.Received().at(0).target, "/api/index/get_time");
    // The answer must consist of digits: a trailing newline, an empty text or a lone sign counts
    // as a failed connection.
    for (const char* bad : {"1700000000\n", "abc", "", "-"}) {
        answer = bad;
        EXPECT_EQ(Post("sync_date", "{}"), "连接时间服务器失败!") << bad;
    }
    answer = "1700000001";
    // The time is valid this time and setting the clock fails, which has a reply text of its own.
    process->clock_error = Err("date: cannot set date: Operation not permitted");
    EXPECT_EQ(Post("sync_date", "{}"), "设置服务器时间失败!");
    // Removed so that later tests in this process do not inherit it. Without the variable the
    // route here answers as it does for a failed connection.
    unsetenv("PALISOR_VENDOR_TIME");
    EXPECT_EQ(Post("sync_date", "{}"), "连接时间服务器失败!");
}

TEST_F(ConfigRoutes, CertificateIsCheckedAsAPairBeforeItReplacesTheFiles) {
    const std::string cert_file = home.Home("ssl/certificate.pem"), key_file = home.Home("ssl/privateKey.pem");
    // The contents before the refusals, to show that a rejected pair leaves both files alone.
    const std::string old_cert = ReadText(cert_file), old_key = ReadText(key_file);
    // A fresh pair, separate from the fixture's own certificate, whose key serves as the mismatch
    // in the third bad row.
    pl::testing::TestCert other{pl::testing::TestKey::kEcP256};
    // The rows break the certificate, the key and then the match. In the last one both halves are
    // valid by themselves, so checking them one at a time would let it through.
    struct Case {
        std::string cert, key;
    } bad[] = {{"not a certificate", other.Pkcs8Pem()}, {other.CertPem(), "not a key"}, {other.CertPem(), cert.Pkcs8Pem()}};
    for (const auto& c : bad) {
        Json body = Json::object();
        body["certContent"] = c.cert;
        body["keyContent"] = c.key;
        EXPECT_EQ(Res(b->Post("/api/config/set_cert", body)), "证书或私钥无效，或二者不匹配");
        EXPECT_EQ(ReadText(cert_file), old_cert);
        EXPECT_EQ(ReadText(key_file), old_key);
    }
    EXPECT_EQ(Post("set_cert", R"({"keyContent":"k"})"), "请输入证书内容");
    // None of the refusals restarted the console.
    EXPECT_TRUE(process->Calls().empty());

    Json body = Json::object();
    body["certContent"] = other.CertPem();
    body["keyContent"] = other.Pkcs8Pem();
    EXPECT_EQ(Res(b->Post("/api/config/set_cert", body)), "证书设置成功");
    // Parameters arrive trimmed.
    EXPECT_EQ(ReadText(cert_file), common::TrimSpace(other.CertPem()));
    EXPECT_EQ(ReadText(key_file), common::TrimSpace(other.Pkcs8Pem()));
    // The private key file is readable and writable by its owner alone.
    EXPECT_EQ(pl::testing::FileMode(key_file), 0600u);
    // No file with the temporary suffix may stay beside the certificate after the replacement.
    EXPECT_FALSE(common::PathExists(cert_file + ".new"));
    EXPECT_EQ(process->Calls(), std::vector<std::string>{"restart"});
    Json got = Body(b->Post("/api/config/get_cert", Json::object()))["res"];
    EXPECT_EQ(got["cert_pem"], common::TrimSpace(other.CertPem()));
    // The certificate is handed back, but the key field comes out empty although a key is stored.
    EXPECT_EQ(got["key_pem"], "");
}

TEST_F(ConfigRoutes, PortIsCheckedThenOpenedAndTheOldOneClosed) {
    const std::string port_file = home.Home("data/.server-port");
    // Records the port in use, so the test knows which old port must be closed at the end.
    pl::testing::WriteText(port_file, std::to_string(server->Port()));
    // 0 and 65536 are the first values outside the range at either end; text that is no number
    // gets the same reply.
    for (const char* body : {R"({"port":0})", R"({"port":65536})", R"({"port":"abc"})"})
        EXPECT_EQ(Post("set_port", body), "端口范围为1-65535") << body;
    EXPECT_EQ(Post("set_port", "{}"), "请输入端口");
    // The test server itself is listening on this port, so it is certain to be taken.
    EXPECT_EQ(Post("set_port", "{\"port\":" + std::to_string(server->Port()) + "}"), "端口已被占用,请重新设置");
    EXPECT_TRUE(process->Calls().empty());
    const int free_port = pl::testing::FreeLoopbackPort();
    EXPECT_EQ(Post("set_port", "{\"port\":" + std::to_string(free_port) + "}"), "端口设置成功");
    EXPECT_EQ(ReadText(port_file), std::to_string(free_port));
    // The order is part of the check: the new port is opened before the old one is closed, and the
    // restart comes last. Closing first would leave a moment in which neither port is open.
    EXPECT_EQ(process->Calls(), (std::vector<std::string>{"allow " + std::to_string(free_port),
                                                          "delete " + std::to_string(server->Port()), "restart"}));
}

TEST_F(ConfigRoutes, AllowListsAndEntrance) {
    struct Case {
        std::string route, body, res, key;
        Json stored;  // null: unchanged
    } cases[] = {
        // The browser's own address stays listed, or the guard would shut it out.
        {"set_ip", R"({"accept_ip":"10.9.0.1, 10.0.0.1,10.9.0.1"})", "授权IP设置成功", "accept_ip",
         J(R"(["10.9.0.1","10.0.0.1"])")},
        {"set_ip", R"({"accept_ip":"10.0.0.1,abc"})", "IP格式不合法", "accept_ip", nullptr},
        {"set_ip", R"({"accept_ip":5})", "IP格式不合法", "accept_ip", nullptr},
        {"set_ip", R"({"accept_ip":"10.9.0.1,::1"})", "授权IP设置成功", "accept_ip", J(R"(["10.9.0.1","::1"])")},
        {"set_domain", R"({"accept_domain":"localhost"})", "域名格式不合法", "accept_domain", nullptr},
        {"set_domain", R"({"accept_domain":"bad host.example.com"})", "域名格式不合法", "accept_domain", nullptr},
        {"set_domain", R"({"accept_domain":"127.0.0.1"})", "绑定域名设置成功", "accept_domain", "127.0.0.1"},
        {"set_domain", R"({})", "绑定域名设置成功", "accept_domain", "127.0.0.1"},
        {"set_domain", R"({"accept_domain":""})", "绑定域名设置成功", "accept_domain", ""},
        {"set_admin_path", R"({"admin_path":"abcdefg"})", "安全入口最小八位", "admin_path", nullptr},
        {"set_admin_path", R"({"admin_path":"abcd efgh"})", "安全入口格式不正确!", "admin_path", nullptr},
        {"set_admin_path", R"({"admin_path":"abcdefgh"})", "安全入口设置成功", "admin_path", "/abcdefgh"},
        {"set_admin_path", R"({"admin_path":"/abcdefgh"})", "安全入口设置成功", "admin_path", "//abcdefgh"},
        {"set_admin_path", R"({})", "安全入口设置成功", "admin_path", ""},
    };
    for (const auto& c : cases) {
        const Json before = Settings();
        EXPECT_EQ(Post(c.route, c.body), c.res) << c.body;
        // The whole file is compared after a refusal, so a change to another key would be noticed
        // as well.
        if (c.stored.is_null()) EXPECT_EQ(Settings(), before) << c.body;
        else EXPECT_EQ(Settings()[c.key], c.stored) << c.body;
    }
    // The panel, which asks for a refusal in full, is told which address of its list it was.
    EXPECT_EQ(Body(b->Post("/api/config/set_ip", J(R"({"accept_ip":"10.0.0.1,abc"})"), {"X-Refusal-Text: full"}))["res"],
              "IP格式不合法：abc");
}

TEST_F(ConfigRoutes, BasicAuthGuardsTheConsoleOnlyWhenOn) {
    // Name and password are trimmed before the check, so blanks count as empty.
    EXPECT_EQ(Post("set_basic_auth", R"({"open":1,"basic_user":"   ","basic_pwd":"p"})"), "用户名不能为空");
    EXPECT_EQ(Post("set_basic_auth", R"({"open":1,"basic_user":"ops","basic_pwd":" "})"), "密码不能为空");
    EXPECT_EQ(Post("set_basic_auth", R"({"open":3})"), "参数不合法!");
    // The outer blanks of the name are dropped before hashing, which is why the digest below is
    // that of "ops".
    EXPECT_EQ(Post("set_basic_auth", R"({"open":1,"basic_user":" ops ","basic_pwd":"s3cret"})"), "BasicAuth设置成功");
    const Json file = JsonDecode(ReadText(home.Home("config/basic_auth.json"))).value();
    // The file holds MD5 digests of the name and the password, not the texts themselves.
    EXPECT_EQ(file["basic_user"], pub::StringMd5("ops"));
    EXPECT_EQ(file["basic_pwd"], pub::StringMd5("s3cret"));
    EXPECT_EQ(pl::testing::FileMode(home.Home("config/basic_auth.json")), 0600u);

    // Builds the header of HTTP basic authentication: the pair "name:password" in Base64.
    auto basic = [](const std::string& pair) { return "Authorization: Basic " + common::Base64StdEncode(pair); };
    // A browser without login or credentials, so its 401 comes from the basic guard.
    auto other = NewBrowser("10.9.0.3");
    auto r = other->Get("/");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic realm=\"Palisor\", charset=\"UTF-8\"");
    EXPECT_EQ(other->Get("/", {basic("ops:wrong")}).status, 401);
    // The title route needs no login, yet the guard stands in front of it too.
    EXPECT_EQ(other->Post("/api/config/title", Json::object(), {basic("ops:wrong")}).status, 401);
    EXPECT_EQ(other->Post("/api/config/title", Json::object(), {basic("ops:s3cret")}).status, 200);
    // The session that gave the credentials goes on with its token in the Authorization header.
    EXPECT_EQ(other->Post("/api/config/title", Json::object()).status, 200);
    // The logged-in browser never gave them.
    EXPECT_EQ(b->Post("/api/config/get_config", Json::object()).status, 401);
    // The right pair sent along with this request still gives 401, so the test cannot switch the
    // guard off this way and edits the file below.
    EXPECT_EQ(b->Post("/api/config/set_basic_auth", J(R"({"open":0})"), {basic("ops:s3cret")}).status, 401);

    // Switched off (by the file, as the command line would), the digests stay and nothing is asked.
    Json off = file;
    off["open"] = false;
    // The writer returns an error value, so false means that the file was written.
    ASSERT_FALSE(core::Wconfigfile("./config/basic_auth.json", off));
    // A browser new to the console gets the page without being asked for credentials.
    EXPECT_EQ(NewBrowser("10.9.0.4")->Get("/").status, 200);
    EXPECT_EQ(Post("set_basic_auth", R"({"open":0})"), "BasicAuth设置成功");
    // Switching off without a name or password keeps the stored digests and does not overwrite
    // them with empty ones.
    EXPECT_EQ(JsonDecode(ReadText(home.Home("config/basic_auth.json"))).value()["basic_user"], pub::StringMd5("ops"));
}

// Asks the external oathtool for the current code of a Base32 secret. The result is empty if the
// command cannot be started or prints nothing, which the caller notices by its length.
std::string Oathtool(const std::string& secret) {
    std::string out;
    // pclose runs on each way out of the function; for a null pipe unique_ptr does not call it.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(("oathtool --totp -b " + secret).c_str(), "r"), pclose);
    if (!p) return out;
    // fgets takes up to 63 characters at a time, so a six-digit code and its newline fit in one
    // read, and the newline is stripped afterwards.
    std::array<char, 64> buf{};
    while (fgets(buf.data(), buf.size(), p.get())) out += buf.data();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Turns two-factor on, checks codes from an independent tool, then follows the secret through a
// renewal, a given key and switching off.
TEST_F(ConfigRoutes, TwoFactorKeyWorksWithAStandardAuthenticator) {
    EXPECT_EQ(Post("check_two_auth", R"({"passcode":"123456"})"), "动态口令认证未开启");
    EXPECT_EQ(Post("set_two_auth", R"({"open":1})"), "动态口令认证设置成功");
    const Json first = JsonDecode(ReadText(home.Home("config/two_auth.json"))).value();
    EXPECT_EQ(pl::testing::FileMode(home.Home("config/two_auth.json")), 0600u);
    const std::string secret = first["secret_key"].get<std::string>();
    // 32 Base32 characters of 5 bits each make a key of 20 bytes.
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(first["username"].get<std::string>().size(), 8u);
    // rfind with position 0 can match at the start alone, so this tests the prefix.
    EXPECT_EQ(first["qrcode_url"].get<std::string>().rfind("otpauth://totp/PLWAF--", 0), 0u);
    EXPECT_NE(first["qrcode_url"].get<std::string>().find("?algorithm=SHA1&digits=6&issuer=PLWAF--"), std::string::npos);
    EXPECT_EQ(process->Calls(), std::vector<std::string>{"restart"});

    // The test clock stands still at the real time; oathtool reads the real clock.
    clk.Set(pl::testing::ManualClock::At(std::time(nullptr)));
    const std::string code = Oathtool(secret);
    // Ends the test here if no code came back; the checks below would otherwise compare against an
    // empty code.
    ASSERT_EQ(code.size(), 6u) << "oathtool missing?";
    EXPECT_EQ(Post("check_two_auth", "{\"passcode\":\"" + code + "\"}"), "认证成功");
    // Chosen so that it differs from the current code even if that happens to be 000000.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    EXPECT_EQ(Post("check_two_auth", "{\"passcode\":\"" + wrong + "\"}"), "认证失败");
    // A code of the wrong length is refused with its own message and not reported as a failed
    // check.
    EXPECT_EQ(Post("check_two_auth", R"({"passcode":"12345"})"), "the one-time code must have 6 digits");

    // Switching on again without a secret makes a new one, so codes from the old key no longer
    // fit.
    EXPECT_EQ(Post("set_two_auth", R"({"open":1})"), "动态口令认证设置成功");
    const Json second = JsonDecode(ReadText(home.Home("config/two_auth.json"))).value();
    EXPECT_NE(second["secret_key"], first["secret_key"]);
    // A given secret of 16 bytes or more is used as the key.
    EXPECT_EQ(Post("set_two_auth", R"({"open":1,"secret_key":"0123456789abcdef"})"), "动态口令认证设置成功");
    // The 16 characters are taken as raw key bytes and stored in Base32, the form an authenticator
    // expects.
    EXPECT_EQ(JsonDecode(ReadText(home.Home("config/two_auth.json"))).value()["secret_key"],
              pub::Base32Encode("0123456789abcdef"));
    EXPECT_EQ(Post("set_two_auth", R"({"open":7})"), "参数不合法!");
    // A missing open switches two-factor off, unlike the null in the test further up, which is
    // refused.
    EXPECT_EQ(Post("set_two_auth", R"({})"), "动态口令认证设置成功");
    const Json off = JsonDecode(ReadText(home.Home("config/two_auth.json"))).value();
    EXPECT_EQ(off["open"], false);
    // The key outlives switching off; just the open flag changes.
    EXPECT_EQ(off["secret_key"], pub::Base32Encode("0123456789abcdef"));
    EXPECT_EQ(Body(b->Post("/api/config/get_two_auth", Json::object()))["res"]["open"], false);
}

}  // namespace
}  // namespace pl::modules
