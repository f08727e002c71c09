// Start-up upgrades of the engine files: settings added once, the route token, the template and
// main configuration take-overs, and the sites' re-render they ask for.
#include "providers/nginx_waf.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/common/json.h"
#include "providers/installer.h"
#include "public/db/db_test_support.h"
#include "public/site_render.h"
#include "standins/standins.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::providers {
namespace {

using pl::testing::ReadText;
using pl::testing::WriteText;

// Calls the provider's steps one by one on files in a test home, without the start-up lists around
// them. Engine names a settings file the engine reads and Mirror its copy under vhost/site_json; a
// settings step has to keep the two equal. The site steps just note a request, which
// RerenderRequestedSites later hands to the callback set through pub::SetSitesRerender.
class EngineUpgrades : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetLevelForTest(logging::kDebug);
        pl::testing::Installer::EngineFolders();
        // The settings steps write their copies here: the mirror of both files and the history
        // copy of config.json.
        for (const char* d : {"/www/palisor/vhost/site_json", "/www/palisor/vhost/history_backups/config"})
            ASSERT_FALSE(common::MkdirAll(home_.Root(d)));
    }
    // The callbacks hold a reference to a vector in the test body, so they must not stay
    // registered once the test is over.
    void TearDown() override { pub::SetSitesRerender(nullptr); }
    std::string Engine(const char* name) {
        return home_.Root(std::string("/www/palisor/nginx/conf.d/waf/config/") + name);
    }
    std::string Mirror(const char* name) { return home_.Root(std::string("/www/palisor/vhost/site_json/") + name); }
    void RunSettingsSteps() {
        p_.addRceRule();
        p_.addIsCcUrl();
        p_.setHeaderLenContentType();
        // Last of the four, so the engine notice that follows it can already carry the new token.
        p_.addConfigRouteToken();
    }
    Json EngineJson(const char* name) { return JsonDecode(ReadText(Engine(name))).value(); }

    pl::testing::TempHome home_;
    nginxWafProvider p_;
};

TEST_F(EngineUpgrades, SettingsAreAddedOnceAndASecondStartChangesNothing) {
    pl::standins::Standins s(home_);
    WriteText(Engine("config.json"),
              R"({"cc":{"open":true},"header_len":{"content-type":1024,"accept":64},"route_token":""})");
    // Three cases in one file: a_com lacks rce, b_com has its own rce with mode 0 and no cc, and
    // "old" is missing from the siteid.json registry written next.
    WriteText(Engine("site.json"), R"({"a_com":{"cc":{}},"b_com":{"rce":{"mode":0,"ps":"x"}},"old":{"cc":{}}})");
    WriteText(home_.Root("/www/palisor/nginx/conf.d/other/siteid.json"), R"({"a_com":"a_com","b_com":"b_com"})");
    RunSettingsSteps();

    Json cfg = EngineJson("config.json");
    EXPECT_EQ(JsonDump(cfg["rce"]), R"({"mode":2,"ps":"命令执行拦截"})");
    EXPECT_EQ(JsonDump(cfg["password"]), R"({"mode":1,"ps":"实时检测弱密码登录并拦截"})");
    EXPECT_EQ(JsonDump(cfg["cc"]), R"({"is_cc_url":true,"open":true})");
    // The content-type limit goes from 1024 to 512, while accept, in the same object, keeps its
    // 64.
    EXPECT_EQ(JsonDump(cfg["header_len"]), R"({"accept":64,"content-type":512})");
    const std::string token = cfg["route_token"].get<std::string>();
    // The token is random, so its length and its alphabet of letters, digits, '-' and '_' are
    // checked and not its value.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // a_com gets both additions. b_com keeps mode 0, and as it has no cc object none is made for
    // it. "old" gets is_cc_url, but no rce because it is not registered.
    EXPECT_EQ(JsonDump(EngineJson("site.json")),
              R"({"a_com":{"cc":{"is_cc_url":true},"rce":{"mode":2,"ps":"命令执行拦截"}},)"
              R"("b_com":{"rce":{"mode":0,"ps":"x"}},"old":{"cc":{"is_cc_url":true}}})");
    for (const char* f : {"config.json", "site.json"}) EXPECT_EQ(ReadText(Mirror(f)), ReadText(Engine(f))) << f;
    EXPECT_EQ(ReadText(home_.Root("/www/palisor/vhost/history_backups/config/config.json")), ReadText(Engine("config.json")));
    // The engine was told, with the new token once it existed.
    const auto posts = s.engine().Actions("http", "/updateinfo");
    ASSERT_FALSE(posts.empty());
    // Earlier steps also notify the engine, before the token exists, so the last notice is the one
    // to check.
    EXPECT_EQ(posts.back().token, token);

    // Taken as raw text, so a rewrite that changes just the order or spacing, or a token drawn
    // again, shows up as a difference.
    const std::string before = ReadText(Engine("config.json")) + ReadText(Engine("site.json")) +
                               ReadText(Mirror("config.json")) + ReadText(Mirror("site.json"));
    RunSettingsSteps();
    EXPECT_EQ(ReadText(Engine("config.json")) + ReadText(Engine("site.json")) + ReadText(Mirror("config.json")) +
                  ReadText(Mirror("site.json")),
              before);
}

TEST_F(EngineUpgrades, AbsentHeaderLenStaysAbsentAndAStoredTokenStays) {
    // A non-empty token must survive, because replacing it would break whatever already uses it.
    // The missing header_len must not be created just to hold the new limit.
    WriteText(Engine("config.json"), R"({"route_token":"kept-token"})");
    RunSettingsSteps();
    Json cfg = EngineJson("config.json");
    EXPECT_FALSE(cfg.contains("header_len"));
    EXPECT_EQ(cfg["route_token"], "kept-token");

    // Unreadable settings: every step returns quietly and writes nothing.
    WriteText(Engine("config.json"), "{broken");
    std::filesystem::remove(Mirror("config.json"));
    RunSettingsSteps();
    EXPECT_EQ(ReadText(Engine("config.json")), "{broken");
}

TEST_F(EngineUpgrades, TemplateAndMainConfigurationTakeOvers) {
    pl::standins::Standins s(home_);
    WriteText(home_.Home("config/waf_site.json"), R"({"old":1})");
    WriteText(home_.Home("config/waf_site_new.json"), R"({"new":1})");
    // The new template replaces the old one and its own file goes away, so a later start finds
    // nothing to take over.
    p_.SetLastestRule();
    EXPECT_EQ(ReadText(home_.Home("config/waf_site.json")), R"({"new":1})");
    EXPECT_FALSE(common::PathExists(home_.Home("config/waf_site_new.json")));

    const std::string conf = home_.Root("/www/palisor/nginx/conf/nginx.conf");
    WriteText(conf, "old");
    WriteText(home_.Root("/www/palisor/nginx/conf/nginx_conf.new"), "new");
    p_.nginxConfCover();  // standalone: nothing moves
    EXPECT_EQ(ReadText(conf), "old");
    // Without a take-over there is nothing to test or reload, so the container is left alone as
    // well.
    EXPECT_TRUE(s.DockerCalls().empty());
}

TEST_F(EngineUpgrades, AControlledNodeTakesTheNewMainConfiguration) {
    pl::testing::Installer::Role(2);  // the role is read once per process
    pl::standins::Standins s(home_);
    const std::string conf = home_.Root("/www/palisor/nginx/conf/nginx.conf");
    WriteText(conf, "old");
    WriteText(home_.Root("/www/palisor/nginx/conf/nginx_conf.new"), "new");
    p_.nginxConfCover();
    EXPECT_EQ(ReadText(conf), "new");
    // The replaced configuration is kept beside the new one as .bak.
    EXPECT_EQ(ReadText(conf + ".bak"), "old");
    // The order matters: the new file is checked with nginx -t before the running server is told
    // to reload it.
    EXPECT_EQ(s.DockerCalls(),
              (std::vector<std::string>{"exec palisor_nginx nginx -t", "exec palisor_nginx nginx -s reload"}));
}

// The two site steps only ask: the re-render that runs after every provider takes the sites with
// the CDN flag in their engine entry and the stored sites, each once, as one set, and a request
// is taken once.
TEST_F(EngineUpgrades, TheSiteStepsAskForOneRerenderOfTheirSites) {
    std::vector<std::vector<std::string>> sets;
    pub::SetSitesRerender([&](const std::vector<std::string>& ids) { sets.push_back(ids); });
    WriteText(home_.Root("/www/palisor/nginx/conf.d/other/siteid.json"), R"({"a_com":"a_com","c_com":"c_com"})");
    // Both sites are registered, but just c_com has the flag set to true; a_com shows that a flag
    // set to false is not enough.
    WriteText(Engine("site.json"), R"({"a_com":{"cdn":false},"c_com":{"cdn":true}})");
    p_.cdnSiteConfig();
    EXPECT_TRUE(sets.empty());
    RerenderRequestedSites();
    EXPECT_EQ(sets, (std::vector<std::vector<std::string>>{{"c_com"}}));
    RerenderRequestedSites();
    // The first run used up the request, so the second one makes no further call.
    EXPECT_EQ(sets.size(), 1u);
}

// The stored sites: on a first start the steps run before the schema exists, which is no site
// yet rather than an error.
TEST_F(EngineUpgrades, TheStoredSitesAreRenderedAgainAndNoneBeforeTheSchema) {
    auto env = pl::testing::GetMySqlEnv();
    ASSERT_TRUE(env);
    pl::testing::PrivateDatabase db(*env);
    // The step opens its own connection from mysql.json, so the file has to name this private
    // database.
    pl::testing::WriteMySqlJson(*env, db.name());
    std::vector<std::vector<std::string>> sets;
    pub::SetSitesRerender([&](const std::vector<std::string>& ids) { sets.push_back(ids); });
    p_.WithImageRepairSiteConfig();
    RerenderRequestedSites();
    EXPECT_TRUE(sets.empty());
    EXPECT_EQ(pl::testing::DebugLog().find("[ERROR]"), std::string::npos) << pl::testing::DebugLog();

    auto admin = pl::testing::OpenMySql(*env, db.name());
    ASSERT_TRUE(admin->Exec("CREATE TABLE site_info (site_id VARCHAR(255), server TEXT)").ok());
    // b_com is stored twice and ahead of a_com, so the expected set shows both that repeats are
    // dropped and that the ids come out sorted.
    ASSERT_TRUE(admin->Exec("INSERT INTO site_info VALUES ('b_com', '{}'), ('a_com', '{}'), ('b_com', '{}')").ok());
    admin->Close();
    p_.WithImageRepairSiteConfig();
    p_.cdnSiteConfig();  // no registry: nothing more
    RerenderRequestedSites();
    // The callback is called once for both steps, with a single set.
    EXPECT_EQ(sets, (std::vector<std::vector<std::string>>{{"a_com", "b_com"}}));
}

}  // namespace
}  // namespace pl::providers
