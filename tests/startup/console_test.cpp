// The console program as it runs: started as a process of its own in a test home, with the
// test MariaDB, and driven from outside (HTTPS, pid file, lock file, signals).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/file.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/embed.h"
#include "core/flock/flock.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "providers/installer.h"
#include "public/db/db_test_support.h"
#include "standins/standins.h"
#include "modules/site_fixture.h"
#include "startup/console_process.h"
#include "support/browser.h"
#include "support/temp_home.h"
#include "support/test_cert.h"

namespace pl::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStarted = "Web服务启动成功，监听端口: ";
constexpr const char* kStartFailed = "Web服务启动失败：";
constexpr const char* kRestarting = "服务启动时检测到PANIC错误，正在尝试重启...";

enum class Tls { kAtLeast13, kAtMost12 };

// One GET over TLS; the console's own certificate is made for the occasion, so it is not
// verified here (the certificate's own test looks at it).
HttpReply FetchTls(int port, const std::string& path, Tls tls) {
    CurlClient client("https://127.0.0.1:" + std::to_string(port), "");
    HttpCall c;
    c.path = path;
    c.timeout_seconds = 30;
    c.tls13_only = tls == Tls::kAtLeast13;
    c.tls12_only = tls == Tls::kAtMost12;
    return client.Do(c);
}

int KeyBitsOfCertificate(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!x) return 0;
    const int bits = EVP_PKEY_bits(X509_get0_pubkey(x));
    X509_free(x);
    return bits;
}

// Whether some process holds the lock file (one non-blocking attempt, released at once).
bool LockHeldElsewhere(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held) ::flock(fd, LOCK_UN);
    close(fd);
    return held;
}

class ConsoleProgram : public ::testing::Test {
protected:
    void SetUp() override {
        auto env = GetMySqlEnv();
        ASSERT_TRUE(env);
        env_ = *env;
        db_ = std::make_unique<PrivateDatabase>(env_);
        Installer::Role(0);
        Installer::Sqlite();
        port_ = FreeLoopbackPort();
        WriteText(common::AbsPath("./data/.server-port"), std::to_string(port_));
    }

    void InstallMySql() { Installer::MySql(env_, db_->name()); }

    // A browser that trusts the pair InstallCertificate put in place.
    Browser NewBrowser() const {
        return Browser("https://127.0.0.1:" + std::to_string(port_), common::AbsPath("./ssl/certificate.pem"), "");
    }

    // A certificate pair in ./ssl, so that the console does not make its own.
    void InstallCertificate() {
        WriteText(common::AbsPath("./ssl/certificate.pem"), cert_.CertPem());
        WriteText(common::AbsPath("./ssl/privateKey.pem"), cert_.Pkcs1Pem(), 0600);
    }

    std::unique_ptr<ChildProcess> Start(const std::string& name, const std::vector<std::string>& args = {}) {
        auto c = std::make_unique<ChildProcess>(ConsoleBinary(), args, home_.home(), name);
        EXPECT_GT(c->pid(), 0);
        return c;
    }

    std::string PidFile() const { return common::AbsPath("./data/.pid"); }
    std::string LockFile() const { return common::AbsPath("./data/.lock"); }
    std::string PidText() const { return ReadText(PidFile()); }

    // Running: the pid file names the process (written one second after it took the lock).
    bool WaitServing(ChildProcess& c, std::chrono::milliseconds limit = 60s) {
        return WaitUntil([&] { return PidText() == std::to_string(c.pid()) || !c.Running(); }, limit) &&
               c.Running() && PidText() == std::to_string(c.pid());
    }

    size_t TableCount() {
        auto admin = OpenMySql(env_, db_->name());
        auto rows = admin->Query("SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = ?",
                                 {db_->name()});
        admin->Close();
        return rows.ok() && !rows->empty() ? (*rows)[0]["n"].get<size_t>() : 0;
    }

    TempHome home_;
    MySqlEnv env_;
    std::unique_ptr<PrivateDatabase> db_;
    int port_ = 0;
    TestCert cert_;
};

TEST_F(ConsoleProgram, ServesTheFrontEndWithItsOwnCertificateAndStopsOnSigterm) {
    InstallMySql();
    auto c = Start("console");
    ASSERT_TRUE(WaitServing(*c)) << c->Err() << c->Out();
    // The line may reach the pipe a moment after the port answers.
    EXPECT_TRUE(WaitUntil([&] { return c->Err().find(kStarted + std::to_string(port_)) != std::string::npos; }))
        << c->Err();

    // No pair was installed: the console made one, with a 2048-bit key kept private.
    const std::string cert = ReadText(common::AbsPath("./ssl/certificate.pem"));
    EXPECT_EQ(KeyBitsOfCertificate(cert), 2048);
    EXPECT_EQ(FileMode(common::AbsPath("./ssl/privateKey.pem")), 0600u);

    auto index = FetchTls(port_, "/", Tls::kAtLeast13);
    ASSERT_EQ(index.code, CURLE_OK) << curl_easy_strerror(index.code);
    EXPECT_EQ(index.status, 200);
    auto embedded = embed::Find("static/index.html");
    ASSERT_TRUE(embedded);
    EXPECT_EQ(index.body, std::string(embedded->data));
    EXPECT_NE(FetchTls(port_, "/", Tls::kAtMost12).code, CURLE_OK);  // TLS 1.3 only
    EXPECT_GT(TableCount(), 0u);  // the schema providers ran

    ASSERT_EQ(kill(c->pid(), SIGTERM), 0);
    EXPECT_TRUE(ExitedWith(c->Wait(20s), 0));
    EXPECT_FALSE(common::PathExists(PidFile()));
    flock::Flock lock(LockFile());
    auto taken = lock.TryLock();
    EXPECT_TRUE(taken.ok() && taken.value());
}

// The whole road as an operator meets it: the first administrator made on the command line logs
// in over HTTPS through the panel entrance, works with a token, logs out, and the revoked token
// stays refused after the console is started again.
TEST_F(ConsoleProgram, FirstLoginFromTheCommandLineWorksOverHttpsAndLogoutSurvivesARestart) {
    InstallMySql();
    InstallCertificate();
    WriteText(common::AbsPath("./config/sysconfig.json"),
              R"({"accept_domain": "", "accept_ip": [], "admin_path": "/entrance", "language": "CN"})");
    auto made = Start("cli", {"create_default_user", "admin", "Secret123abc"});
    ASSERT_TRUE(ExitedWith(made->Wait(60s), 0)) << made->Out();
    EXPECT_NE(made->Out().find("Create default account success"), std::string::npos) << made->Out();

    auto c = Start("console");
    ASSERT_TRUE(WaitServing(*c)) << c->Err() << c->Out();
    Browser b = NewBrowser();
    EXPECT_EQ(b.Get("/").status, 404);  // hidden until the entrance has been visited
    EXPECT_EQ(b.Get("/entrance").status, 200);
    auto login = b.Call("POST", "/api/user/login", R"({"username":"admin","password":"Secret123abc"})");
    ASSERT_EQ(login.status, 200) << login.body;
    auto reply = JsonDecode(login.body);
    ASSERT_TRUE(reply.ok()) << login.body;
    const std::string token = reply.value()["res"]["token"].get<std::string>();
    const std::vector<std::string> with_token = {"Authorization: pl " + token};
    auto users = b.Get("/api/multi/user_list", with_token);
    EXPECT_EQ(users.status, 200) << users.body;
    EXPECT_NE(users.body.find("\"username\":\"admin\""), std::string::npos) << users.body;
    EXPECT_EQ(b.Get("/api/multi/user_list").status, 401);
    EXPECT_EQ(b.Call("POST", "/api/user/logout", "{}", with_token).status, 200);
    auto revoked = b.Get("/api/multi/user_list", with_token);
    EXPECT_EQ(revoked.status, 401);
    EXPECT_NE(revoked.body.find("Token invalid"), std::string::npos) << revoked.body;

    ASSERT_EQ(kill(c->pid(), SIGTERM), 0);
    ASSERT_TRUE(ExitedWith(c->Wait(20s), 0));
    auto again = Start("console-again");
    ASSERT_TRUE(WaitServing(*again)) << again->Err() << again->Out();
    Browser fresh = NewBrowser();
    EXPECT_EQ(fresh.Get("/entrance").status, 200);
    auto after = fresh.Get("/api/multi/user_list", with_token);
    EXPECT_EQ(after.status, 401);
    EXPECT_NE(after.body.find("Token invalid"), std::string::npos) << after.body;
    kill(again->pid(), SIGTERM);
    again->Wait(20s);
}

TEST_F(ConsoleProgram, AnArgumentRunsOneCommandAndNothingOfTheService) {
    InstallMySql();
    auto c = Start("command", {"no-such-command"});
    const auto status = c->Wait(60s);
    ASSERT_TRUE(status) << "the command did not end";
    EXPECT_TRUE(ExitedWith(status, 1));  // the command's own status
    EXPECT_NE(c->Out().find("Command not supported"), std::string::npos) << c->Out();
    EXPECT_FALSE(common::PathExists(LockFile()));
    EXPECT_FALSE(common::PathExists(PidFile()));
    EXPECT_FALSE(common::PathExists(common::AbsPath("./ssl/certificate.pem")));  // no start-up provider
    EXPECT_EQ(TableCount(), 0u);
    EXPECT_EQ(c->Err().find(kStarted), std::string::npos);
}

// A table prefix the schema is not made under is refused before anything runs: the console and
// its commands stop with a message that names the file, the prefix and the one to write, and
// make no table.
TEST_F(ConsoleProgram, ATablePrefixItCannotServeStopsItAtStart) {
    struct Case {
        const char* name;
        const char* sqlite_prefix;
        const char* mysql_prefix;
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {"SQLite, a command", "xx_", "", {"create_default_user", "admin", "Secret123abc"},
         "SQLITE数据库配置 default 的表前缀 \"xx_\" 不受支持"},
        {"SQLite without one, the console", "", "", {}, "的表前缀 \"\" 不受支持"},
        {"MySQL, the console", "pl_", "px_", {}, "MySQL数据库配置 default 的表前缀 \"px_\" 不受支持"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(common::AbsPath("./data/console.db"));
        WriteSqliteJson("data/console.db", c.sqlite_prefix);
        InstallMySql();
        WriteMySqlJson(env_, db_->name(), c.mysql_prefix);
        auto p = Start("prefix", c.args);
        ASSERT_TRUE(ExitedWith(p->Wait(30s), 1)) << p->Err() << p->Out();
        EXPECT_NE(p->Err().find(c.says), std::string::npos) << p->Err();
        EXPECT_NE(p->Err().find(c.mysql_prefix[0] ? "mysql.json" : "sqlite.json"), std::string::npos) << p->Err();
        EXPECT_EQ(TableCount(), 0u);
        EXPECT_FALSE(common::PathExists(common::AbsPath("./data/console.db")));
        EXPECT_FALSE(common::PathExists(PidFile()));
    }
}

// A copy started while the first holds the start-up lock gives up after ten seconds; one
// started after the first is up replaces it.
TEST_F(ConsoleProgram, SecondCopyWaitsForTheLockThenALaterCopyReplacesTheFirst) {
    InstallMySql();
    InstallCertificate();
    auto first = Start("first");
    // Freeze the first copy inside the second in which it holds the lock.
    ASSERT_TRUE(WaitUntil([&] { return LockHeldElsewhere(LockFile()) || !first->Running(); }, 60s));
    ASSERT_EQ(kill(first->pid(), SIGSTOP), 0);
    ASSERT_TRUE(first->Running()) << first->Err();

    const auto began = std::chrono::steady_clock::now();
    auto second = Start("second");
    EXPECT_TRUE(ExitedWith(second->Wait(60s), 0));
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 9s);
    EXPECT_NE(second->Out().find(std::string(kStartFailed) + " context deadline exceeded"), std::string::npos)
        << second->Out();
    EXPECT_FALSE(common::PathExists(PidFile()));  // neither copy has written it

    ASSERT_EQ(kill(first->pid(), SIGCONT), 0);
    ASSERT_TRUE(WaitServing(*first)) << first->Err();

    auto third = Start("third");
    EXPECT_TRUE(KilledBy(first->Wait(60s), SIGKILL));
    ASSERT_TRUE(WaitServing(*third)) << third->Err() << third->Out();
    auto index = FetchTls(port_, "/", Tls::kAtLeast13);
    EXPECT_EQ(index.status, 200) << curl_easy_strerror(index.code);
    kill(third->pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(third->Wait(20s), 0));
}

// The pid file names nothing that may be stopped: an unrelated process, or a copy whose id is
// followed by a line end. The later copy then finds the port taken and ends without writing
// the pid file.
TEST_F(ConsoleProgram, APidFileThatNamesNoEarlierCopyStopsNothing) {
    InstallMySql();
    InstallCertificate();
    ChildProcess unrelated("sleep", {"120"}, home_.home(), "sleep");
    WriteText(PidFile(), std::to_string(unrelated.pid()));
    auto first = Start("first");
    ASSERT_TRUE(WaitServing(*first)) << first->Err();
    EXPECT_TRUE(unrelated.Running());

    const std::string with_line_end = std::to_string(first->pid()) + "\n";
    WriteText(PidFile(), with_line_end);
    auto second = Start("second");
    EXPECT_TRUE(ExitedWith(second->Wait(60s), 0));
    EXPECT_NE(second->Err().find(kStartFailed), std::string::npos) << second->Err();
    EXPECT_EQ(second->Err().find(kStarted), std::string::npos) << second->Err();
    EXPECT_EQ(PidText(), with_line_end);
    EXPECT_TRUE(first->Running());
    EXPECT_TRUE(unrelated.Running());
    kill(first->pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(first->Wait(20s), 0));
}

TEST_F(ConsoleProgram, PortTakenEndsWithoutPidFile) {
    InstallMySql();
    InstallCertificate();
    // A listener on every address of the console's port.
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd, 4), 0);

    auto c = Start("console");
    EXPECT_TRUE(ExitedWith(c->Wait(60s), 0));
    close(fd);
    EXPECT_NE(c->Err().find(kStartFailed), std::string::npos) << c->Err();
    EXPECT_EQ(c->Err().find(kStarted), std::string::npos);
    EXPECT_FALSE(common::PathExists(PidFile()));
    EXPECT_FALSE(LockHeldElsewhere(LockFile()));
    // The reason is in the debug log as well, where an administrator looks first.
    std::string log;
    for (const auto& e : std::filesystem::recursive_directory_iterator(common::AbsPath("./logs/debug")))
        if (e.is_regular_file()) log += common::ReadFile(e.path().string()).value();
    EXPECT_NE(log.find(std::string("[ERROR] ") + kStartFailed), std::string::npos) << log;
    EXPECT_NE(log.find(":" + std::to_string(port_)), std::string::npos) << log;
}

// What an installation leaves (the engine's settings, the engine and its container answering):
// the first start reports nothing at ERROR, so the first look at the log finds no false alarm.
TEST_F(ConsoleProgram, AFirstStartOnAFreshInstallationLogsNoError) {
    InstallMySql();
    InstallCertificate();
    Installer::EngineFolders();
    const std::string engine = common::HostPath("/www/palisor/nginx/conf.d/waf/config/");
    WriteText(engine + "config.json", R"({"cc":{"open":true,"cycle":60,"limit":120},"sql":{"mode":3,"ps":"SQL注入拦截"}})");
    WriteText(engine + "site.json", "{}");
    WriteText(engine + "domains.json", "[]");
    standins::Standins s(home_);
    auto c = Start("console");
    ASSERT_TRUE(WaitServing(*c)) << c->Err();
    kill(c->pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(c->Wait(20s), 0));
    std::string log;  // no debug log at all when nothing reached its level
    if (common::PathExists(common::AbsPath("./logs/debug")))
        for (const auto& e : std::filesystem::recursive_directory_iterator(common::AbsPath("./logs/debug")))
            if (e.is_regular_file()) log += common::ReadFile(e.path().string()).value();
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

// The sites' nginx text is rendered again after start-up, in the background: the console answers
// while nginx is still testing the set, and reloads once nginx has taken it.
TEST_F(ConsoleProgram, AnswersWhileTheSitesAreRenderedAgain) {
    InstallMySql();
    InstallCertificate();
    Installer::EngineFolders();
    const std::string engine = common::HostPath("/www/palisor/nginx/conf.d/waf/config/");
    WriteText(engine + "config.json", R"({"cc":{"open":true}})");
    WriteText(engine + "site.json", "{}");
    WriteText(engine + "domains.json", "[]");
    standins::Standins s(home_);
    auto first = Start("console-first");  // makes the schema
    ASSERT_TRUE(WaitServing(*first)) << first->Err();
    kill(first->pid(), SIGTERM);
    ASSERT_TRUE(ExitedWith(first->Wait(20s), 0));
    auto entry = modules::siteJsonToEntry(NewSite("s1_com_0", {"s1.com"}));
    ASSERT_TRUE(entry.ok());
    auto conn = OpenMySql(env_, db_->name());
    ASSERT_TRUE(conn->NewQuery().Table("site_info").Insert(StructToMap(*entry)).ok());
    conn->Close();

    // nginx -t waits until the test lets it go.
    const std::string testing = home_.Home("nginx-testing"), release = home_.Home("nginx-release");
    const std::string slow = home_.Home("slow-docker");
    WriteText(slow, "#!/bin/bash\nif [ \"$*\" = \"exec palisor_nginx nginx -t\" ]; then\n  touch '" + testing +
                        "'\n  for i in $(seq 1 600); do [ -f '" + release + "' ] && break; sleep 0.1; done\nfi\nexec '" +
                        standins::DockerStandinPath() + "' \"$@\"\n",
              0755);
    auto c = std::make_unique<ChildProcess>(ConsoleBinary(), std::vector<std::string>{}, home_.home(), "console",
                                            std::vector<std::pair<std::string, std::string>>{{"PALISOR_DOCKER", slow}});
    ASSERT_TRUE(WaitUntil([&] { return common::PathExists(testing); }, 60s)) << c->Err();
    ASSERT_TRUE(WaitServing(*c, 20s)) << c->Err();
    EXPECT_EQ(FetchTls(port_, "/", Tls::kAtLeast13).status, 200);
    EXPECT_FALSE(common::PathExists(release));
    EXPECT_TRUE(common::PathExists(common::HostPath("/www/palisor/nginx/conf.d/vhost/s1_com_0.conf")));
    WriteText(release, "");
    const std::vector<std::string> tested = {"exec palisor_nginx nginx -t", "exec palisor_nginx nginx -s reload"};
    EXPECT_TRUE(WaitUntil([&] { return s.DockerCalls() == tested; }, 30s));
    kill(c->pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(c->Wait(20s), 0));
}

// A node without its cipher file cannot know its master: it stops before anything else runs.
TEST_F(ConsoleProgram, ControlledNodeWithoutCipherFileStops) {
    InstallMySql();
    InstallCertificate();
    Installer::Role(2);
    auto c = Start("node");
    EXPECT_TRUE(ExitedWith(c->Wait(60s), 1));
    EXPECT_NE(c->Err().find("被控程序初始化失败：密文数据解析失败："), std::string::npos) << c->Err();
    EXPECT_FALSE(common::PathExists(PidFile()));
}

// Without mysql.json the schema provider fails on every attempt: start-up runs again and again
// (initialisation once) until the configuration appears.
TEST_F(ConsoleProgram, AFailedStartUpRunsAgainWithoutInitialisingAgain) {
    InstallCertificate();
    WriteText(common::AbsPath("./data/.logging-level"), "debug");
    auto c = Start("console");
    const std::string log_file = logging::GenLogFileDaily("debug");
    ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadText(log_file), kRestarting) >= 3 || !c->Running(); }, 60s))
        << ReadText(log_file);
    ASSERT_TRUE(c->Running()) << c->Err();
    EXPECT_FALSE(common::PathExists(PidFile()));

    WriteMySqlJson(env_, db_->name());
    ASSERT_TRUE(WaitServing(*c)) << c->Err();
    const std::string log = ReadText(log_file);
    EXPECT_NE(log.find("MySQL数据库配置 default 不存在"), std::string::npos);  // with its trace
    EXPECT_EQ(CountOf(log, "正在初始化MySQL配置文件"), 1u);                   // the default files: once
    EXPECT_GT(TableCount(), 0u);
    kill(c->pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(c->Wait(20s), 0));
}

TEST_F(ConsoleProgram, ServerIdentityThatCannotBeMadeStopsTheProgram) {
    std::filesystem::remove_all(common::AbsPath("./data"));
    WriteText(common::AbsPath("./data"), "not a folder");
    auto c = Start("console");
    const auto status = c->Wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_NE(c->Err().find("服务器标识初始化失败："), std::string::npos) << c->Err();
}

// Debug mode: a write to engine code restarts nginx through the service script; the
// diagnostics page answers on its loopback port.
TEST_F(ConsoleProgram, DebugModeRestartsNginxOnEngineCodeWritesAndServesDiagnostics) {
    InstallMySql();
    InstallCertificate();
    WriteText(common::AbsPath("./data/.debug"), "");
    const std::string marker = home_.home() + "/restarts";
    WriteText(common::HostPath("/www/palisor/plw.init"), "echo \"$1\" >> '" + marker + "'\n", 0755);
    const int diag_port = FreeLoopbackPort();
    setenv("PALISOR_DEBUG_ADDR", ("127.0.0.1:" + std::to_string(diag_port)).c_str(), 1);
    auto c = Start("console");
    unsetenv("PALISOR_DEBUG_ADDR");
    ASSERT_TRUE(WaitServing(*c)) << c->Err();

    std::string page;
    ASSERT_TRUE(WaitUntil(
        [&] {
            CurlClient diag("http://127.0.0.1:" + std::to_string(diag_port), "");
            HttpCall c;
            c.timeout_seconds = 5;
            const HttpReply r = diag.Do(c);
            page = r.body;
            return r.code == CURLE_OK;
        },
        30s));
    EXPECT_NE(page.find(std::to_string(c->pid())), std::string::npos) << page;

    const std::string engine = common::HostPath("/www/palisor/nginx/conf.d/waf");
    WriteText(engine + "/access.lua.tmp", "x");  // not code: nothing happens
    {
        // One plain write into a new file of the watched folder.
        const int fd = open((engine + "/access.lua").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "-- code\n", 8), 8);
        close(fd);
    }
    EXPECT_TRUE(WaitUntil([&] { return ReadText(marker) == "nginx_restart\n"; }, 30s)) << ReadText(marker);
    kill(c->pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(c->Wait(20s), 0));
}

}  // namespace
}  // namespace pl::testing
