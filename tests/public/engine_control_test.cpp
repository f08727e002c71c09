// The engine's control channels against the stand-ins: the token post, the IP-filter socket and
// nginx test and reload through the container program (Debian's real nginx judges the text).
#include "public/engine_control.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/common/json.h"
#include "core/logging/logging.h"
#include "providers/installer.h"
#include "public/http_post_by_token.h"
#include "standins/standins.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using pl::testing::WriteText;

class EngineChannels : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the calls under test, because the reload test later looks for their messages
        // in the debug log.
        logging::SetLevelForTest(logging::kDebug);
        WriteText(home_.Root("/www/palisor/nginx/conf.d/waf/config/config.json"), R"({"route_token":"tok-123"})");
    }
    void Vhost(const std::string& name, const std::string& text) {
        WriteText(home_.Root("/www/palisor/nginx/conf.d/vhost/" + name), text);
    }
    pl::testing::TempHome home_;
    standins::Standins s_{home_};
};

TEST_F(EngineChannels, ActionsCarryTheRouteToken) {
    ASSERT_TRUE(EngineNotify(kUpdateConfig).ok());
    ASSERT_TRUE(EngineNotify(kUpdateRule).ok());
    auto got = HttpPostByToken(EngineControlUrl("/get_site_status?server_name=a_com"), 3);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(JsonDecode(*got).value()["status"].get<bool>());
    // The log keeps the order of the calls, so the indexes below match the three requests above.
    // target includes the query string, while action is the path alone.
    const auto actions = s_.engine().Actions();
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].target, "/updateinfo?types=config");
    EXPECT_EQ(actions[1].target, "/updateinfo?types=rule");
    EXPECT_EQ(actions[2].action, "/get_site_status");
    for (const auto& a : actions) EXPECT_EQ(a.body, "token=tok-123");
}

TEST_F(EngineChannels, IpFilterCommandsAreSentAsOneWrite) {
    EXPECT_TRUE(DelFilter("1.2.3.4"));
    EXPECT_TRUE(DelFilterallV4());
    EXPECT_TRUE(DelFilterallV6());
    std::vector<std::string> got;
    // Channel and action are joined so that one comparison covers the route, the text and the
    // order. A command recorded in two pieces, or an extra one, would change the list and fail.
    for (const auto& a : s_.engine().Actions()) got.push_back(a.channel + " " + a.action);
    EXPECT_EQ(got, (std::vector<std::string>{"socket 113!1.2.3.4", "socket 109!pl_ip_filter",
                                             "socket 109!pl_ip_filter_v6"}));
}

TEST(EngineSocket, MissingOrSilentEngineDoesNotHang) {
    pl::testing::TempHome home;
    // A steady clock keeps a change of the system time from upsetting the limit.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(DelFilter("1.2.3.4"));  // no socket at all: false at once
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

    standins::EngineStandin::Options o;
    o.socket_path = IpFilterSocketPath();
    o.socket_silent = true;
    standins::EngineStandin silent(o);
    EXPECT_FALSE(SendIpFilterCommand("109!pl_ip_filter", std::chrono::milliseconds(200)));
    ASSERT_EQ(silent.Actions().size(), 1u);  // delivered, never answered
}

TEST(EngineSocket, LongRootPathsAreReached) {
    pl::testing::TempHome home;
    // The two names and their slashes add 122 characters to the root, which takes the socket path
    // past the 108 bytes that a Linux Unix-socket address can hold.
    const std::string deep = home.root() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    setenv("PALISOR_ROOT", deep.c_str(), 1);
    ASSERT_GT(IpFilterSocketPath().size(), 108u);
    standins::EngineStandin::Options o;
    o.socket_path = IpFilterSocketPath();
    standins::EngineStandin engine(o);
    EXPECT_TRUE(DelFilter("::1"));
    ASSERT_EQ(engine.Actions().size(), 1u);
    EXPECT_EQ(engine.Actions()[0].action, "113!::1");
}

TEST_F(EngineChannels, NginxTestJudgesTheRenderedTreeThenReloads) {
    Vhost("a_com.conf", "upstream a_com {\n\tserver 10.0.0.2 max_fails=2 fail_timeout=600s weight=1;\n}\n"
                        "server {\n\tlisten 80;\n\tserver_name a_com a.com;\n\tinclude /etc/nginx/user/a_com.conf;\n"
                        "\tlocation  / {\n\t\tproxy_pass http://a_com;\n\t}\n"
                        "\taccess_log /www/wwwlogs/a_com.log access_log;\n}\n");
    // The vhost includes this file by its container path, /etc/nginx/user/a_com.conf. nginx
    // refuses a plain include of a missing file, so an empty one is needed for the test to pass.
    WriteText(home_.Root("/www/palisor/nginx/conf.d/user/a_com.conf"), "");
    // Err converts to true when it holds an error, so false is success here.
    EXPECT_FALSE(ReloadNginx());
    EXPECT_EQ(s_.DockerCalls(),
              (std::vector<std::string>{"exec palisor_nginx nginx -t", "exec palisor_nginx nginx -s reload"}));

    // A text nginx refuses: its own message, and no reload.
    WriteText(home_.Root("/www/palisor/nginx/conf.d/user/a_com.conf"), "proxy_pass;\n");
    Err e = ReloadNginx();
    ASSERT_TRUE(e);
    EXPECT_NE(e.Error().find("[emerg]"), std::string::npos) << e.Error();
    EXPECT_NE(e.Error().find("/etc/nginx/user/a_com.conf:1"), std::string::npos) << e.Error();
    // Two calls came from the good reload and one from this failed test; a fourth would mean that
    // a reload followed the refusal.
    EXPECT_EQ(s_.DockerCalls().size(), 3u);
}

// nginx is judged by its exit status and its error levels: a warning is logged and the reload
// stands; a failed reload is retried once and its first report is the error.
TEST_F(EngineChannels, ReloadIsJudgedByExitStatusAndErrorLevels) {
    const std::string deprecated =
        "nginx: [warn] the \"listen ... http2\" directive is deprecated, use the \"http2\" directive instead in "
        "/etc/nginx/vhost/a_com.conf:6\n";
    struct Case {
        std::string stderr_text;
        int rc;
        std::string error;  // "" succeeds
    };
    // The same deprecation warning passes in the first case and fails with status 1, where its
    // text becomes the error. Error and alert lines fail too. With no text at all, status 2 is
    // reported as "exit status 2".
    const Case cases[] = {
        {deprecated, -1, ""},
        {"nginx: [notice] signal process started\n", 0, ""},
        {"", 0, ""},
        {"nginx: [error] open() \"/run/nginx.pid\" failed (2: No such file or directory)\n", -1,
         "nginx: [error] open() \"/run/nginx.pid\" failed (2: No such file or directory)\n"},
        {"nginx: [alert] kill(27, 1) failed (3: No such process)\n", -1,
         "nginx: [alert] kill(27, 1) failed (3: No such process)\n"},
        {"nginx: [crit] no free worker\n", 1, "nginx: [crit] no free worker\n"},
        {deprecated, 1, deprecated},
        {"", 2, "exit status 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stderr_text + " rc " + std::to_string(c.rc));
        // The complaint is tied to the reload only, so the preceding test still passes and the
        // reload is reached.
        s_.DockerComplain("reload", c.stderr_text, c.rc);
        // The call log grows over all the cases, so each count is taken as a difference from this
        // point.
        const size_t before = s_.DockerCalls().size();
        Err e = ReloadNginx();
        EXPECT_EQ(e ? e.Error() : std::string(), c.error);
        // The test, the reload, and one more reload after a failure.
        EXPECT_EQ(s_.DockerCalls().size() - before, c.error.empty() ? 2u : 3u);

        const size_t only = s_.DockerCalls().size();
        // Skips the configuration test, so a success makes one call and a failure two, the second
        // being the retry.
        OnlyReloadNginx();
        EXPECT_EQ(s_.DockerCalls().size() - only, c.error.empty() ? 1u : 2u);
    }
    const std::string log = pl::testing::DebugLog();
    EXPECT_NE(log.find(deprecated), std::string::npos);
    // The first warning must be logged even though its reload succeeded, and a failed reload must
    // be logged with nginx's own text.
    EXPECT_NE(log.find("重载nginx失败：nginx: [crit] no free worker"), std::string::npos);
}

// A warning beside nginx's own verdict on the rendered tree: the test passes, a refusal still fails.
TEST_F(EngineChannels, TestWarningsPassRefusalsFail) {
    Vhost("a_com.conf", "server {\n\tlisten 80;\n\tserver_name a.com;\n}\n");
    s_.DockerWarn("test", "nginx: [warn] the \"listen ... http2\" directive is deprecated\n");
    EXPECT_FALSE(TestNginx());
    // Overwrites the earlier vhost under the same name, so the unknown directive is the only
    // reason to refuse the tree.
    Vhost("a_com.conf", "server {\n\tlisten 80;\n\tbogus on;\n}\n");
    Err e = TestNginx();
    ASSERT_TRUE(e);
    EXPECT_NE(e.Error().find("unknown directive \"bogus\""), std::string::npos) << e.Error();
}

TEST(EngineCommands, ExitStatusIsNoErrorButAMissingProgramIs) {
    pl::testing::TempHome home;
    logging::SetLevelForTest(logging::kDebug);
    // Output and error text are kept apart, and status 3 leaves error unset, so a caller has to
    // judge the status itself.
    auto r = ExecNginxCommand("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    // The program cannot be started, which does set error; the log shows the command with its
    // arguments joined by spaces.
    auto missing = ExecNginxCommand("/nonexistent/docker", {"exec", "palisor_nginx", "nginx", "-t"});
    EXPECT_TRUE(missing.error);
    EXPECT_NE(pl::testing::DebugLog().find("执行命令【/nonexistent/docker exec palisor_nginx nginx -t】失败："),
              std::string::npos);
}

TEST_F(EngineChannels, DownCheckCountsAnyAnswerAsUp) {
    // A 502 with an HTML body is neither a good status nor JSON, yet it proves that something
    // answered. The single recorded request shows that the check did not ask again.
    s_.engine().SetReply("/get_global_status", {502, "<html>bad gateway</html>"});
    EXPECT_FALSE(NginxDownCheck());
    EXPECT_EQ(s_.engine().Actions("http", "/get_global_status").size(), 1u);
}

}  // namespace
}  // namespace pl::pub
