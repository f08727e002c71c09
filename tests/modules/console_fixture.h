#pragma once
// A console on 127.0.0.1 over real HTTPS for the login and guard tests: a temporary home with
// the SQLite schema made by the providers, the menu and rights tables, a signing key, the
// captcha settings, the User and Multi routes and the seven guards. The program clock is a
// manual one starting at the real time, so tests step through lifetimes.
//
// Requests come from the loopback address, so a test picks its client address with
// X-Forwarded-For (Browser::ip).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/config.h"
#include "core/guards.h"
#include "core/jwt/jwt.h"
#include "core/server.h"
#include "modules/multi.h"
#include "modules/user.h"
#include "providers/installer.h"
#include "providers/sqlite.h"
#include "public/access/access.h"
#include "public/code.h"
#include "public/convert.h"
#include "public/database.h"
#include "support/browser.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"
#include "support/test_cert.h"

namespace pl::testing {

// A JSON value written in a test.
inline Json J(std::string_view text) { return JsonDecode(text).value(); }

// The JSON reply of a call (null when the body is not JSON).
inline Json Body(const HttpReply& r) {
    auto v = JsonDecode(r.body);
    return v.ok() ? v.value() : Json();
}
inline std::string Res(const HttpReply& r) {
    Json b = Body(r);
    return b.is_object() && b["res"].is_string() ? b["res"].get<std::string>() : std::string();
}

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(common::MkdirAll(home.Home("ssl")));
        cert_file = home.Home("ssl/certificate.pem");
        ASSERT_FALSE(common::WriteFileAtomic(cert_file, cert.CertPem()));
        ASSERT_FALSE(common::WriteFileAtomic(home.Home("ssl/privateKey.pem"), cert.Pkcs8Pem(), 0600));
        Installer::Sqlite();
        ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
        access::Init();
        ASSERT_FALSE(jwt::Init());
        pub::SetCaptchaSettingsForTest(pub::DefaultCaptchaConfig());
        modules::RegisterUser();
        modules::RegisterMulti();
        WriteSysConfig(Json::object());
        ASSERT_EQ(AddUser("admin", "Admin#123", "s1"), 1);
    }

    void TearDown() override { Stop(); }

    // sysconfig.json: the allow-lists off and no admin path, with the given keys on top.
    void WriteSysConfig(const Json& extra) {
        Json cfg = Json::object();
        cfg["accept_ip"] = Json::array();
        cfg["accept_domain"] = "";
        cfg["admin_path"] = "";
        cfg["language"] = "CN";
        for (auto& [k, v] : extra.items()) cfg[k] = v;
        ASSERT_FALSE(common::MkdirAll(home.Home("config")));
        ASSERT_FALSE(core::Wconfigfile("./config/sysconfig.json", cfg));
    }

    // A user with the salted password; gives its id.
    int64_t AddUser(const std::string& name, const std::string& password, const std::string& salt,
                    int64_t pwd_update_time = 0) {
        Json row = Json::object();
        row["username"] = name;
        row["salt"] = salt;
        row["md5_passwd"] = pub::StringMd5WithSalt(password, salt);
        row["pwd_update_time"] = pwd_update_time ? pwd_update_time : clock::Unix();
        auto id = pub::S("users").Insert(row);
        EXPECT_TRUE(id.ok()) << id.err().Error();
        return id.ok() ? *id : 0;
    }

    void Start(const std::function<void(core::Server&)>& extra = {}) {
        server = std::make_unique<core::Server>();
        server->Addr = "127.0.0.1:0";
        server->CertificatePemFile = cert_file;
        server->PrivateKeyPemFile = home.Home("ssl/privateKey.pem");
        core::registerMiddlewares(*server);
        if (extra) extra(*server);
        ASSERT_FALSE(server->Listen());
        runner = std::thread([this] { (void)server->Run(); });
        base = "https://127.0.0.1:" + std::to_string(server->Port());
    }

    void Stop() {
        if (!server) return;
        server->Shutdown();
        if (runner.joinable()) runner.join();
        server.reset();
    }

    std::unique_ptr<Browser> NewBrowser(const std::string& ip) { return std::make_unique<Browser>(base, cert_file, ip); }

    // Logs in and keeps the token on the browser.
    void LogIn(Browser& b, const std::string& user = "admin", const std::string& password = "Admin#123") {
        Json body = Json::object();
        body["username"] = user;
        body["password"] = password;
        auto r = b.Post("/api/user/login", body);
        ASSERT_EQ(r.status, 200) << r.body;
        b.token = Body(r)["res"]["token"].get<std::string>();
    }

    ManualClock clk{ManualClock::At(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count())};
    TempHome home;
    TestCert cert;
    std::string cert_file, base;
    std::unique_ptr<core::Server> server;
    std::thread runner;
};

}  // namespace pl::testing
