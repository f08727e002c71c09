#pragma once
// The console program as an administrator meets it, for the browser tests: a test home with
// the installer's files, the test MariaDB with a day's statistics rows written here, the
// engine and container stand-ins, an administrator made through the command line, a secret
// entrance, and captcha codes of one known character so a script can read them.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "providers/installer.h"
#include "public/code.h"
#include "public/db/db_test_support.h"
#include "public/waf_config.h"
#include "standins/standins.h"
#include "startup/console_process.h"
#include "support/loopback.h"
#include "support/temp_home.h"
#include "tools/statseed/engine_stats.h"

namespace pl::testing {

inline std::string LocalDateToday() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

class PanelConsole : public ::testing::Test {
protected:
    static constexpr const char* kEntrance = "/panel-entrance-7c1f";
    static constexpr const char* kUser = "admin";
    static constexpr const char* kPassword = "Browser#Test1";
    static constexpr const char* kCaptchaChar = "7";

    void SetUp() override {
        auto env = GetMySqlEnv();
        ASSERT_TRUE(env);
        env_ = *env;
        db_ = std::make_unique<PrivateDatabase>(env_);
        Installer::Role(ConsoleRole());
        Installer::Sqlite();
        Installer::EngineFolders();
        Installer::MySql(env_, db_->name());
        // The engine's settings as its package leaves them; its site files empty.
        const std::string engine = "/www/palisor/nginx/conf.d/waf/config/";
        WriteText(common::HostPath(engine + "config.json"), JsonDump(pub::DefaultSiteSettings()));
        WriteText(common::HostPath(engine + "site.json"), "{}");
        WriteText(common::HostPath(engine + "domains.json"), "[]");
        standins_ = std::make_unique<standins::Standins>(home_);
        port_ = FreeLoopbackPort();
        WriteText(common::AbsPath("./data/.server-port"), std::to_string(port_));
        Json sys = JsonRecord();
        sys["accept_domain"] = "";
        sys["accept_ip"] = Json::array();
        sys["admin_path"] = kEntrance;
        sys["language"] = "CN";
        sys["password_expire"] = 0;
        sys["session_timeout"] = 120;
        WriteText(common::AbsPath("./config/sysconfig.json"), JsonEncodeIndent(sys).value(), 0600);
        // The installer's two-factor and basic-authentication files, both switched off.
        WriteText(common::AbsPath("./config/two_auth.json"), R"({"open": false})", 0600);
        WriteText(common::AbsPath("./config/basic_auth.json"), R"({"open": false, "basic_user": "", "basic_pwd": ""})");
        // Every captcha reads "7777": the browser script types what a person would read.
        pub::CaptchaConfig captcha = pub::DefaultCaptchaConfig();
        captcha.Source = kCaptchaChar;
        captcha.Length = 4;
        WriteText(common::AbsPath("./config/code.json"), JsonEncodeIndent(ToJson(captcha)).value());
        conn_ = OpenMySql(env_, db_->name());
        ASSERT_TRUE(conn_);
        ASSERT_FALSE(statseed::CreateTables(*conn_));
        ASSERT_NO_FATAL_FAILURE(CreateAdmin());
    }

    void TearDown() override {
        console_.reset();
        if (conn_) conn_->Close();
        db_.reset();
        standins_.reset();
    }

    // The console's cluster role: 0 standalone; a test of the cluster pages runs a master (1).
    virtual int ConsoleRole() const { return 0; }

    std::string CaptchaAnswer() const { return std::string(4, kCaptchaChar[0]); }

    void CreateAdmin() {
        ChildProcess cli(ConsoleBinary(), {"create_default_user", kUser, kPassword}, home_.home(), "create-user");
        ASSERT_TRUE(ExitedWith(cli.Wait(std::chrono::seconds(60)), 0)) << cli.Out() << cli.Err();
    }

    void StartConsole() {
        console_ = std::make_unique<ChildProcess>(ConsoleBinary(), std::vector<std::string>{}, home_.home(), "console");
        const std::string pid = std::to_string(console_->pid());
        ASSERT_TRUE(WaitUntil([&] { return ReadText(common::AbsPath("./data/.pid")) == pid || !console_->Running(); },
                              std::chrono::seconds(60)) &&
                    console_->Running())
            << console_->Err() << console_->Out();
    }

    std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // Where a failing browser script leaves its screenshots: the build's test output folder.
    std::string Artifacts(const std::string& test) const {
        const std::string dir = std::string(PALISOR_BINARY_DIR) + "/test-output/browser/" + test;
        (void)common::MkdirAll(dir);
        return dir;
    }

    // Runs a browser script of static/e2e with the console's facts and the test's own in its
    // environment; gives its exit status (output in the test home).
    std::optional<int> RunScript(const std::string& script, std::vector<std::pair<std::string, std::string>> env,
                                 std::string& output) {
        const std::string web = std::string(PALISOR_SOURCE_DIR) + "/static";
        env.emplace_back("PANEL_URL", Base());
        env.emplace_back("PANEL_ENTRANCE", kEntrance);
        env.emplace_back("PANEL_USER", kUser);
        env.emplace_back("PANEL_PASSWORD", kPassword);
        env.emplace_back("PANEL_CAPTCHA", CaptchaAnswer());
        env.emplace_back("PANEL_ARTIFACTS", Artifacts(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        ChildProcess node("node", {web + "/e2e/" + script}, home_.home(), "browser", env);
        auto status = node.Wait(std::chrono::seconds(240));
        output = node.Out() + node.Err();
        return status;
    }

    TempHome home_;
    MySqlEnv env_;
    std::unique_ptr<PrivateDatabase> db_;
    std::shared_ptr<db::MySql> conn_;
    std::unique_ptr<standins::Standins> standins_;
    std::unique_ptr<ChildProcess> console_;
    int port_ = 0;
};

}  // namespace pl::testing
