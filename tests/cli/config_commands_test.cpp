// Settings switched from the command line: admin path, allow-lists, two-factor login, and the
// rescues of the basic-auth guard, the session time and the password lifetime.
#include "cli/cli_fixture.h"
#include "support/files.h"

namespace pl::cli {
namespace {

class CliSettings : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        // These values are deliberately extreme: 1e300 fits no 64-bit integer. Commands that
        // change another key must still read this file and write it back.
        pl::testing::WriteText(SysConfig(), R"({"admin_path":"/oldpath1","accept_ip":["10.0.0.1"],)"
                                            R"("accept_domain":"panel.example.com","language":"CN",)"
                                            R"("session_timeout":153722867280912931,"password_expire":1e300})");
        pl::testing::WriteText(TwoAuth(), R"({"open":true,"secret_key":"JBSWY3DPEHPK3PXP"})");
        pl::testing::WriteText(BasicAuth(), R"({"open":true,"basic_user":"d41d8c","basic_pwd":"d41d8c"})");
    }
    std::string SysConfig() const { return home_.Home("config/sysconfig.json"); }
    std::string TwoAuth() const { return home_.Home("config/two_auth.json"); }
    std::string BasicAuth() const { return home_.Home("config/basic_auth.json"); }
    Json Read(const std::string& path) { return JsonDecode(pl::testing::ReadText(path)).value(); }
};

// Walks the path rules in one home. Rejected rows must leave /oldpath1 in place, and accepted ones
// are stored with a leading slash that the success message does not show.
TEST_F(CliSettings, AdminPath) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string stored;  // "admin_path" afterwards
    };
    // A missing argument counts as too short. "short7x" has 7 characters and fails on length,
    // "abcdefgh" has exactly 8 and passes, while "with blank" and "bad?path=1" are long enough and
    // fail on their characters.
    const Case cases[] = {
        {{"set_auth_path"}, "安全入口最小八位\n", "/oldpath1"},
        {{"set_auth_path", "short7x"}, "安全入口最小八位\n", "/oldpath1"},
        {{"set_auth_path", "with blank"}, "安全入口格式不正确\n", "/oldpath1"},
        {{"set_auth_path", "bad?path=1"}, "安全入口格式不正确\n", "/oldpath1"},
        {{"set_auth_path", "abcdefgh"}, "Reset auth path success:  abcdefgh\n", "/abcdefgh"},
        {{"SET_AUTH_PATH", "a/b-c.d_e9"}, "Reset auth path success:  a/b-c.d_e9\n", "/a/b-c.d_e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
        auto r = RunCli(c.args);
        EXPECT_EQ(r.out, c.out);
        // rfind with position 0 tests for a prefix, so the expected status follows from the
        // expected text and the table needs no separate flag.
        EXPECT_EQ(r.status == 0, c.out.rfind("Reset", 0) == 0);
        const Json cfg = Read(SysConfig());
        EXPECT_EQ(cfg["admin_path"], c.stored);
        EXPECT_EQ(cfg["accept_domain"], "panel.example.com");
    }
    auto r = RunCli({"get_auth_path"});
    EXPECT_EQ(r.status, 0);
    // Reads back the last accepted row, so the order of the table matters here. The path is
    // printed without a line break.
    EXPECT_EQ(r.out, "/a/b-c.d_e9");
    // Written back the way configuration files are written: indented, keys in order.
    EXPECT_EQ(pl::testing::ReadText(SysConfig()).rfind("{\n    \"accept_domain\": \"panel.", 0), 0u);
}

TEST_F(CliSettings, SwitchesOffAllowListsAndTwoFactor) {
    auto r = RunCli({"disable_accept_ip"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "关闭授权IP成功！");
    r = RunCli({"disable_accept_domain"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "关闭授权域名成功！");
    // Switching a list off empties its value but keeps the key: an array stays an array and a
    // string stays a string. The admin path in the same file is untouched.
    const Json cfg = Read(SysConfig());
    EXPECT_EQ(cfg["accept_ip"], Json::array());
    EXPECT_EQ(cfg["accept_domain"], "");
    EXPECT_EQ(cfg["admin_path"], "/oldpath1");

    r = RunCli({"disable_two_auth"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "关闭动态口令成功！");
    const Json two = Read(TwoAuth());
    EXPECT_EQ(two["open"], false);
    // Only the switch is turned off; the key stays in the file.
    EXPECT_EQ(two["secret_key"], "JBFHX9CSUMMI2IFV");
}

// Each setting that can shut every administrator out is put back by a command of its own; the
// rest of its file stays as it was.
TEST_F(CliSettings, PutsBackEachLockableSetting) {
    struct Case {
        const char* command;
        std::string out, file, key;
        Json value;
    } cases[] = {
        {"disable_basic_auth", "关闭BasicAuth成功！", BasicAuth(), "open", false},
        {"reset_session_timeout", "会话超时时间已恢复为120分钟！", SysConfig(), "session_timeout", 120},
        {"disable_password_expire", "关闭密码过期成功！", SysConfig(), "password_expire", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The expected content is the file as it stands now with one key replaced, so comparing
        // the whole document also catches a lost or altered neighbour. It is read anew for each
        // row because two rows change the same file, and the second starts from what the first
        // wrote.
        Json want = Read(c.file);
        want[c.key] = c.value;
        auto r = RunCli({c.command});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(Read(c.file), want);
    }
    // The rewritten file must be readable and writable by its owner only, as it holds login data.
    EXPECT_EQ(pl::testing::FileMode(BasicAuth()), 0600u);
}

TEST_F(CliSettings, FixedAnswers) {
    auto r = RunCli({"disable_auth_path"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Disable auth path success\n");
    r = RunCli({"auth_path_status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\n");
}

// Covers both ways a file can be unusable: one has broken content and the other is gone. The
// commands print nothing, so the status is the only sign of failure.
TEST_F(CliSettings, UnreadableFilesEndSilentlyWithAFailingStatus) {
    pl::testing::WriteText(SysConfig(), "not json");
    std::filesystem::remove(TwoAuth());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set_auth_path", "abcdefgh"}, {"get_auth_path"}, {"disable_accept_ip"},
          {"disable_accept_domain"}, {"disable_two_auth"}, {"reset_session_timeout"}, {"disable_password_expire"}}) {
        auto r = RunCli(args);
        EXPECT_NE(r.status, 0) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }
    // A failed command must neither replace the broken file with defaults nor create the missing
    // one.
    EXPECT_EQ(pl::testing::ReadText(SysConfig()), "not json");
    EXPECT_FALSE(std::filesystem::exists(TwoAuth()));
}

}  // namespace
}  // namespace pl::cli
