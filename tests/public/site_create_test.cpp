// Creation and deletion of file-held sites against a temporary host tree and the stand-ins: the
// entry checks, the registries, the files written, and the way back when nginx refuses.
#include "public/site_create.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "providers/installer.h"
#include "providers/sqlite.h"
#include "public/database.h"
#include "public/domains.h"
#include "public/file_site_fixture.h"
#include "public/site_edit.h"
#include "public/site_ssl.h"
#include "support/openssl_cert.h"

namespace pl::pub {
namespace {

using ::pl::testing::FileMode;
using ::pl::testing::WriteText;

// domains.json and site.json each exist twice, as the engine's copy and as a mirror. The tests
// read both, because a creation or deletion has to change the two alike.
constexpr const char* kEngineDomains = "/www/palisor/nginx/conf.d/waf/config/domains.json";
constexpr const char* kMirrorDomains = "/www/palisor/vhost/site_json/domains.json";
constexpr const char* kRegistry = "/www/palisor/nginx/conf.d/other/siteid.json";
constexpr const char* kEngineSites = "/www/palisor/nginx/conf.d/waf/config/site.json";
constexpr const char* kMirrorSites = "/www/palisor/vhost/site_json/site.json";

class SiteCreateTest : public ::pl::testing::FileSiteTest {
protected:
    // A registered site with a record and a vhost file, written directly.
    void Seed(const std::string& id, std::vector<std::string> names, std::vector<std::vector<std::string>> listen) {
        SiteJson s;
        s.SiteId = id;
        s.Server.ServerName = std::move(names);
        s.Server.Listen = std::move(listen);
        ASSERT_FALSE(WriteSiteJson(s));
        ASSERT_FALSE(WriteSiteID(id, id));
        // The file is empty: the clash tests depend on whether it exists, not on its text.
        WriteText(Root("/www/palisor/nginx/conf.d/vhost/" + id + ".conf"), "");
    }
};

TEST_F(SiteCreateTest, EntryChecks) {
    // The expected lists are compared as JSON text. In these rows code "0" goes with a port
    // outside 1 to 65535, "1" with a bad address that carries a port, "2" with a bad one without,
    // "3" with an accepted domain name, and the empty code with an accepted IP address.
    struct Case {
        std::vector<std::string> entries;
        bool ssl;
        std::string hosts, ports, tags, code;
    } cases[] = {
        {{"1.2.3.4"}, false, R"(["1.2.3.4"])", R"(["80"])", R"([{"1.2.3.4":"80"}])", ""},
        {{"a.com"}, false, R"(["a.com"])", R"(["80"])", R"([{"a.com":"80"}])", "3"},
        {{" HTTP://A.com "}, true, R"(["a.com"])", R"(["443"])", R"([{"a.com":"443"}])", "3"},
        {{"*.a.com"}, false, R"(["*.a.com"])", R"(["80"])", R"([{"a.com":"80"}])", "3"},
        {{"*.a.com:8080"}, false, R"(["*.a.com"])", R"(["8080"])", R"([{"*.a.com":"8080"}])", "3"},
        {{"999.1.1.1"}, false, "[]", "[]", "[]", "2"},
        {{"999.1.1.1:80"}, false, "[]", "[]", "[]", "1"},
        {{"a.com:0"}, false, "[]", "[]", "[]", "0"},
        {{"a.com:65536"}, false, "[]", "[]", "[]", "0"},
        {{"localhost"}, false, "[]", "[]", "[]", "2"},
        {{"a.com", "b.com:99999"}, false, "[]", "[]", R"([{"a.com":"80"}])", "0"},
        {{"a.com:80", "a.com:8080"}, false, R"(["a.com"])", R"(["80","8080"])",
         R"([{"a.com":"80"},{"a.com":"8080"}])", "3"},
    };
    for (const auto& c : cases) {
        const auto r = CheckDomainIp(c.entries, c.ssl);
        const std::string label = JsonDump(ToJson(c.entries));
        EXPECT_EQ(JsonDump(ToJson(r.hosts)), c.hosts) << label;
        EXPECT_EQ(JsonDump(ToJson(r.ports)), c.ports) << label;
        EXPECT_EQ(JsonDump(ToJson(r.tags)), c.tags) << label;
        EXPECT_EQ(r.code, c.code) << label;
    }
}

TEST_F(SiteCreateTest, ClashTestsLookAtLiveSitesOnly) {
    // The port is the first word of a listen entry, so "443 ssl http2" has to clash with a request
    // for 443.
    Seed("b_com", {"b.com"}, {{"8080"}, {"443 ssl http2"}});
    Seed("ghost_com", {"ghost.com"}, {{"80"}});
    std::remove(Root("/www/palisor/nginx/conf.d/vhost/ghost_com.conf").c_str());

    // Hosts and ports are paired across entries: b.com meets 8080 through a.com's entry.
    auto [clash, free] = CheckDomain({"a.com:8080", "B.com"}, "80");
    EXPECT_FALSE(free);
    EXPECT_EQ(clash, "b.com:8080");
    // The name alone is no clash in CheckDomain: b.com listens on 8080 and 443, so 81 is free.
    EXPECT_TRUE(CheckDomain({"b.com:81"}, "80").second);
    EXPECT_FALSE(CheckDomain({"https://b.com:443"}, "80").second);
    EXPECT_TRUE(CheckDomain({"ghost.com"}, "80").second);  // its vhost file is gone

    // Here the name alone does clash: b.com is asked for on the default port 80, where its site
    // doesn't listen, and is reported all the same. own is set because the clash is with b_com,
    // the id passed last. Ports are grouped by name, so c.com holds 81 and 82.
    const auto use = DomainIsAdd({"b.com", "c.com:81", "c.com:82"}, "80", "b_com");
    EXPECT_EQ(use.clashes, (std::set<std::string>{"b.com"}));
    EXPECT_EQ(use.names, (std::set<std::string>{"b.com", "c.com"}));
    EXPECT_EQ(use.ports.at("c.com"), (std::set<std::string>{"81", "82"}));
    EXPECT_EQ(use.ports.at("b.com"), (std::set<std::string>{"80"}));
    EXPECT_TRUE(use.own);
}

TEST_F(SiteCreateTest, RegistriesKeepTheOtherSites) {
    // The registry starts empty when missing; an absent id is no error.
    ASSERT_FALSE(WriteSiteID("b", "b"));
    ASSERT_FALSE(WriteSiteID("a", "a"));
    EXPECT_EQ(Read(kRegistry), R"({"a":"a","b":"b"})");
    EXPECT_FALSE(DeleteSiteId("zzz"));
    ASSERT_FALSE(DeleteSiteId("a"));
    EXPECT_EQ(Read(kRegistry), R"({"b":"b"})");
    WriteText(Root(kRegistry), "{broken");
    // Starting afresh from a registry that can't be decoded would drop the ids of the other sites,
    // so the write returns an error and leaves the text as it was.
    EXPECT_TRUE(WriteSiteID("c", "c"));
    EXPECT_EQ(Read(kRegistry), "{broken");

    // domains.json: the mirror missing, the engine copy is built on and both are written.
    WriteText(Root(kEngineDomains), R"([{"domains":["x.com"],"name":"x"}])");
    ASSERT_FALSE(WriteDomain({"y.com"}, "y"));
    const std::string both = R"([{"domains":["x.com"],"name":"x"},{"domains":["y.com"],"name":"y"}])";
    EXPECT_EQ(Read(kEngineDomains), both);
    EXPECT_EQ(Read(kMirrorDomains), both);
    ASSERT_FALSE(WriteDomain({}, "x"));  // an empty list removes the element
    ASSERT_FALSE(WriteDomain({}, "z"));  // and appends one for a site without
    // An empty name list is written as null, not as [].
    EXPECT_EQ(Read(kMirrorDomains), R"([{"domains":["y.com"],"name":"y"},{"domains":null,"name":"z"}])");
    ASSERT_FALSE(DelSiteIdDomainFile("y"));
    EXPECT_EQ(Read(kEngineDomains), R"([{"domains":null,"name":"z"}])");
    // A copy that cannot be decoded is not replaced by a list without the others.
    WriteText(Root(kMirrorDomains), "[{");
    EXPECT_TRUE(WriteDomain({"w.com"}, "w"));
    EXPECT_EQ(Read(kMirrorDomains), "[{");
    // The engine copy could still be decoded, yet it isn't written either; otherwise it would hold
    // w while the mirror did not.
    EXPECT_EQ(Read(kEngineDomains), R"([{"domains":null,"name":"z"}])");
}

TEST_F(SiteCreateTest, CreatesEveryFileAndRegistryEntry) {
    // The first domain gives the id: lower-cased, with dots turned into underscores,
    // Shop.Example.com becomes shop_example_com. The id then names the files, the folders and the
    // registry key, while the display name is kept apart.
    ASSERT_FALSE(AddHttpSite({"Shop.Example.com"}, {"http://10.0.0.2:8080"}, "商店"));
    const std::string id = "shop_example_com";
    const SiteJson site = Record(id);
    EXPECT_EQ(site.SiteName, "商店");
    EXPECT_EQ(site.Server.ServerName, (std::vector<std::string>{"shop.example.com"}));
    EXPECT_EQ(site.Server.Location.Host, "$host_optimize");
    EXPECT_EQ(Read(kRegistry), R"({"shop_example_com":"shop_example_com"})");
    const std::string element = R"([{"domains":["shop.example.com"],"name":"shop_example_com"}])";
    EXPECT_EQ(Read(kEngineDomains), element);
    EXPECT_EQ(Read(kMirrorDomains), element);
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/user/shop_example_com.conf"), "");
    EXPECT_EQ(FileMode(Root("/www/palisor/wwwroot/shop_example_com")), 0755u);
    EXPECT_EQ(FileMode(Root("/www/palisor/vhost/site_json/shop_example_com.json")), 0644u);
    for (const char* copy : {kEngineSites, kMirrorSites}) {
        const Json entry = ReadJson(copy)[id];
        EXPECT_EQ(entry["cdn"], false) << copy;
        EXPECT_EQ(entry["mode"], 2) << copy;  // from the template
        EXPECT_EQ(entry["cc"]["is_cc_url"], true) << copy;
    }
    EXPECT_NE(Read("/www/palisor/nginx/conf.d/vhost/shop_example_com.conf").find("upstream shop_example_com {"),
              std::string::npos);
    // The whole list is compared, so the configuration is tested once and reloaded once, in that
    // order.
    EXPECT_EQ(NginxCalls(), (std::vector<std::string>{"exec palisor_nginx nginx -t", "exec palisor_nginx nginx -s reload"}));
    // Telling the engine is the route's part.
    for (const auto& a : stand().engine().Actions()) ADD_FAILURE() << a.channel << " " << a.action << " " << a.target;
}

TEST_F(SiteCreateTest, HttpsCreationInstallsThePair) {
    const auto pair = ::pl::testing::MakeSelfSigned({"*.tls.com", "tls.com"});
    AddSiteRequest r;
    r.domains = {"tls.com"};
    r.origins = {"https://10.0.0.3"};
    r.https = true;
    r.fullchain = pair.chain;
    r.privkey = pair.key;
    r.cdn = true;
    r.polling_algorithm = "round_robin";
    r.host = "$host";
    ASSERT_FALSE(AddSite(r));
    const SiteJson site = Record("tls_com");
    // The domain carries no port. With https the site listens on 443 and also on plain 80.
    EXPECT_EQ(JsonDump(ToJson(site.Server.Listen)), R"([["80"],["443 ssl http2"]])");
    EXPECT_EQ(site.SourceProtocol, "https://");
    EXPECT_EQ(FileMode(Root("/www/palisor/nginx/conf.d/cert/tls_com/privkey.pem")), 0600u);
    // The pair is kept in two places: under the id, tls_com, for nginx, and under the host name,
    // tls.com, in the certificate store.
    EXPECT_EQ(Read("/www/palisor/vhost/ssl/tls.com/fullchain.pem"), pair.chain);
    EXPECT_TRUE(ReadJson(kEngineSites)["tls_com"]["cdn"].get<bool>());
    EXPECT_NE(Read("/www/palisor/nginx/conf.d/vhost/tls_com.conf").find("access_log /www/wwwlogs/tls_com.log access_log;"),
              std::string::npos);

    r.domains = {"other.com"};
    // r still holds the first chain, so a key from another pair can't match it. The check comes
    // before the new site's record is written.
    r.privkey = ::pl::testing::MakeSelfSigned({"x.com"}).key;
    EXPECT_EQ(AddSite(r).Error(), "添加网站失败，检测到错误的证书或密钥格式，请检查！");
    EXPECT_FALSE(Exists("/www/palisor/vhost/site_json/other_com.json"));
}

TEST_F(SiteCreateTest, RefusedBeforeAnythingIsWritten) {
    Seed("a_b_com", {"a.b.com"}, {{"80"}});
    WriteText(Root("/www/palisor/vhost/nginx_json/nginx.json"), R"({"tcp_load_balance":{"r":{"listen_port":"8081"}}})");
    const std::string registry = Read(kRegistry);
    struct Case {
        std::vector<std::string> domains, origins;
        std::string want;
    } cases[] = {
        {{"a_b.com"}, {"http://10.0.0.1"}, "域名对应的网站ID【a_b_com】已被其他网站使用，请更换域名后添加"},
        {{"c.com:8081"}, {"http://10.0.0.1"}, "8081端口已经被占用！请更换端口"},
        {{"x.com", "a.b.com"}, {"http://10.0.0.1"}, "此域名已经在配置文件中监听该端口，请勿重复添加！</br>a.b.com:80"},
        {{"c.com:99999"}, {"http://10.0.0.1"}, "防护域名端口不正确,端口范围为1-65535"},
        {{"c..com"}, {"http://10.0.0.1"}, "防护域名地址不正确，请参考如下正确填写：<br />192.168.10.10:8080"},
        {{"c.com:80", "c.com:81", "d.com"}, {"http://10.0.0.1"}, "暂不支持此添加方式！你可以用此域名创建一个新的网站！"},
        {{"c.com"}, {"http://10.0.0.1:0"}, "源站端口不正确,端口范围为1-65535"},
        {{"c.com"}, {"http://10.0.0.1/x"}, "源站地址不正确，请参考如下正确填写：<br />http://192.168.10.10:8080"},
        {{"c.com"}, {}, "源站地址不能为空"},
        {{" https:// "}, {"http://10.0.0.1"}, "域名不能为空"},
    };
    for (const auto& c : cases) EXPECT_EQ(AddHttpSite(c.domains, c.origins).Error(), c.want) << c.want;
    AddSiteRequest bad_host;
    bad_host.domains = {"c.com"};
    bad_host.origins = {"http://10.0.0.1"};
    bad_host.polling_algorithm = "round_robin";
    // In an nginx directive the semicolon would end the value and start a second directive, so
    // such a host must be refused.
    bad_host.host = "x; return 200";
    EXPECT_EQ(AddSite(bad_host).Error(), "参数错误");
    // The registry is compared as text with its state before the refusals, and an empty call list
    // shows that nginx wasn't even asked to test.
    EXPECT_EQ(Read(kRegistry), registry);
    EXPECT_FALSE(Exists("/www/palisor/vhost/site_json/c_com.json"));
    EXPECT_TRUE(NginxCalls().empty());
}

TEST_F(SiteCreateTest, RefusedTextTakesBackOnlyThisCreation) {
    // Puts another site into the registries, so that the way back has something to preserve.
    ASSERT_FALSE(AddHttpSite({"keep.com"}, {"http://10.0.0.1"}));
    // The new site's certificate host already has a stored pair: it must survive.
    const auto old_pair = ::pl::testing::MakeSelfSigned({"new.com"});
    WriteText(Root("/www/palisor/vhost/ssl/new.com/fullchain.pem"), old_pair.chain);
    WriteText(Root("/www/palisor/vhost/ssl/new.com/privkey.pem"), old_pair.key, 0600);
    const std::string files[] = {kRegistry, kEngineDomains, kMirrorDomains, "/www/palisor/nginx/conf.d/vhost/keep_com.conf"};
    std::map<std::string, std::string> before;
    for (const auto& f : files) before[f] = Read(f);

    stand().DockerComplain("test", "nginx: [emerg] unexpected \"}\" in /etc/nginx/vhost/new_com.conf:9", 1);
    // A second pair for the same host differs from the stored one, so the chain read at the end
    // shows which of the two is in the store.
    const auto pair = ::pl::testing::MakeSelfSigned({"new.com"});
    AddSiteRequest r;
    r.domains = {"new.com"};
    r.origins = {"http://10.0.0.2"};
    r.https = true;
    r.fullchain = pair.chain;
    r.privkey = pair.key;
    r.polling_algorithm = "round_robin";
    const Err e = AddSite(r);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Error().find("unexpected \"}\""), std::string::npos) << e.Error();

    // Compared as text: taking new.com out again must leave these files exactly as they were, not
    // just without its entry.
    for (const auto& f : files) EXPECT_EQ(Read(f), before[f]) << f;
    for (const char* gone : {"/www/palisor/vhost/site_json/new_com.json", "/www/palisor/nginx/conf.d/vhost/new_com.conf",
                             "/www/palisor/nginx/conf.d/user/new_com.conf", "/www/palisor/nginx/conf.d/cert/new_com",
                             "/www/palisor/wwwroot/new_com"})
        EXPECT_FALSE(Exists(gone)) << gone;
    EXPECT_EQ(Read("/www/palisor/vhost/ssl/new.com/fullchain.pem"), old_pair.chain);
    EXPECT_EQ(NginxCalls().back(), "exec palisor_nginx nginx -t");  // no reload of a refused text
}

TEST_F(SiteCreateTest, CatchAllSiteOnce) {
    // The lone star is stored as the server name "_" under a fixed id, and its vhost becomes the
    // default server of port 80.
    const Err e = AddHttpSite({"*"}, {"http://10.0.0.1"});
    ASSERT_FALSE(e) << e.Error();
    const SiteJson site = Record(kWildcardSiteId);
    EXPECT_EQ(site.SiteName, "通配所有域名");
    EXPECT_EQ(site.Server.ServerName, (std::vector<std::string>{"_"}));
    EXPECT_NE(Read("/www/palisor/nginx/conf.d/vhost/default_wildcard_domain_server.conf").find("listen 80 default_server;"),
              std::string::npos);
    // "*.*" means the same catch-all, so it meets the fixed id already in use and is refused.
    EXPECT_EQ(AddHttpSite({"*.*"}, {"http://10.0.0.1"}).Error(), "通配所有域名网站已经添加过");
}

TEST_F(SiteCreateTest, DeletionRemovesTheSiteEverywhere) {
    // The site's overseas marker lives in the console's SQLite store.
    ::pl::testing::Installer::Sqlite();
    ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
    // A second site goes through the same stores, so that the checks below show that its entries
    // survive the deletion.
    for (const char* id : {"gone_com", "stay_com"})
        ASSERT_TRUE(S("region_free").Insert(Json{{"site_id", id}, {"label", "overseas"}}).ok());
    ASSERT_FALSE(AddHttpSite({"gone.com"}, {"http://10.0.0.1"}));
    ASSERT_FALSE(AddHttpSite({"stay.com"}, {"http://10.0.0.2"}));
    WriteText(Root("/www/palisor/nginx/conf.d/waf/rule/province.json"),
              R"([{"site":{"gone_com":"1"},"region_id":"p1"},{"site":{"stay_com":"1"},"region_id":"p2"}])");
    WriteText(Root("/www/palisor/nginx/conf.d/waf/rule/city.json"), R"([{"site":{"gone_com":"1"},"region_id":"c1"}])");
    WriteText(Root("/www/palisor/nginx/logs/gone_com.log"), "line\n");

    // The second creation backed up the registries first; the copies stay.
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/backup/siteid.json.bak"), R"({"gone_com":"gone_com"})");
    ASSERT_FALSE(DeleteSite("gone_com"));
    EXPECT_EQ(Read(kRegistry), R"({"stay_com":"stay_com"})");
    EXPECT_EQ(Read(kEngineDomains), R"([{"domains":["stay.com"],"name":"stay_com"}])");
    for (const char* copy : {kEngineSites, kMirrorSites}) {
        EXPECT_FALSE(ReadJson(copy).contains("gone_com")) << copy;
        EXPECT_TRUE(ReadJson(copy).contains("stay_com")) << copy;
    }
    // A region rule that loses its last site is removed as a whole element: one of two remains
    // here, and city.json, with a single rule, becomes an empty list.
    EXPECT_EQ(ReadJson("/www/palisor/nginx/conf.d/waf/rule/province.json").size(), 1u);
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/waf/rule/city.json"), "[]");
    EXPECT_EQ(S("region_free").Where("site_id", "gone_com").Count().value(), 0);
    EXPECT_EQ(S("region_free").Where("site_id", "stay_com").Count().value(), 1);
    for (const char* gone : {"/www/palisor/vhost/site_json/gone_com.json", "/www/palisor/nginx/conf.d/vhost/gone_com.conf",
                             "/www/palisor/nginx/conf.d/user/gone_com.conf", "/www/palisor/wwwroot/gone_com",
                             "/www/palisor/nginx/logs/gone_com.log"})
        EXPECT_FALSE(Exists(gone)) << gone;
    EXPECT_EQ(NginxCalls().back(), "exec palisor_nginx nginx -s reload");

    // Leftovers of an id no longer registered go too; a path outside the folders is refused.
    WriteText(Root("/www/palisor/nginx/conf.d/vhost/left_com.conf"), "");
    ASSERT_FALSE(DeleteSite("left_com"));
    EXPECT_FALSE(Exists("/www/palisor/nginx/conf.d/vhost/left_com.conf"));
    EXPECT_EQ(DeleteSite("..").Error(), "参数错误");
    ASSERT_FALSE(DeleteSite("stay_com"));
    // By now the id has no entry and no leftovers either, which is what turns the deletion into an
    // error.
    EXPECT_EQ(DeleteSite("stay_com").Error(), "没有网站");
}

// Another owner's files that nginx refuses (a hand edit, an older program's interrupted write) are
// moved out of nginx's way, so they never block a creation; their owner's record stays for the
// administrator to repair. A refusal that only the new site's text brings about refuses it.
TEST_F(SiteCreateTest, AnotherOwnersRefusedFilesAreSetAsideAndNeverBlockACreation) {
    const std::string store = "/www/palisor/vhost/nginx_json/nginx.json";
    const std::string broken = "no_such_directive on;\n";
    // The leave functions run inside the loop, after the folders have been emptied, and not while
    // the table is built; files written any earlier would be wiped. They use the fixture and the
    // strings above by reference.
    struct Case {
        const char* what;
        std::function<void()> leave;  // what was on disk before the creation
        std::vector<std::string> domains;
        bool created;
        std::vector<std::string> set_aside;  // renamed to <name>.refused, under conf.d/
    } cases[] = {
        {"a file-held site's vhost",
         [&] {
             SeedSite("bad_com", {"bad.com"});
             WriteText(Root("/www/palisor/nginx/conf.d/vhost/bad_com.conf"), broken);
         },
         {"a.com"}, true, {"vhost/bad_com.conf"}},
        {"a file-held site's user include",
         [&] {
             // The bad line sits in the user include, yet the site's vhost is what gets renamed.
             // The user folder isn't scanned below.
             SeedSite("inc_com", {"inc.com"});
             WriteText(Root("/www/palisor/nginx/conf.d/user/inc_com.conf"), broken);
         },
         {"b.com"}, true, {"vhost/inc_com.conf"}},
        {"a forwarding file",
         [&] {
             WriteText(Root("/www/palisor/nginx/conf.d/stream/tcp.conf"), broken);
             WriteText(Root(store), R"({"tcp_load_balance":{}})");
         },
         {"c.com"}, true, {"stream/tcp.conf"}},
        // Refused in the other file, but only together with the new catch-all site.
        {"a clash with a sound vhost",
         [&] {
             // nginx accepts one default server per address and port. This file already claims
             // port 80 and the catch-all site claims it as well, so the test fails although each
             // text is sound alone. The file must stay where it is.
             WriteText(Root("/www/palisor/nginx/conf.d/vhost/zz_sound.conf"),
                       "server {\n\tlisten 80 default_server;\n\tserver_name zz.example;\n}\n");
         },
         {"*"}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* dir : {"vhost", "stream"}) {
            // directory_iterator throws on a folder that doesn't exist, so it is created first.
            // Emptying both folders keeps the files and .refused names of one case out of the
            // next.
            ASSERT_FALSE(common::MkdirAll(Root("/www/palisor/nginx/conf.d/") + dir));
            for (const auto& e : std::filesystem::directory_iterator(Root("/www/palisor/nginx/conf.d/") + dir))
                std::filesystem::remove(e.path());
        }
        c.leave();
        const Err e = AddHttpSite(c.domains, {"http://10.0.0.1"});
        EXPECT_EQ(!e, c.created) << e.Error();
        if (!c.created) EXPECT_NE(e.Error().find("[emerg]"), std::string::npos) << e.Error();
        std::vector<std::string> aside;
        for (const char* dir : {"vhost", "stream"})
            for (const auto& f : std::filesystem::directory_iterator(Root("/www/palisor/nginx/conf.d/") + dir))
                if (f.path().extension() == ".refused") aside.push_back(std::string(dir) + "/" + f.path().stem().string());
        // Directory order isn't fixed, hence the sort. stem has removed just the last extension,
        // so bad_com.conf.refused is listed as vhost/bad_com.conf.
        std::sort(aside.begin(), aside.end());
        EXPECT_EQ(aside, c.set_aside);
    }
    // Each set-aside is named in the log.
    logging::FlushAll();
    // Read after the flush, since lines still held in memory wouldn't be in the file yet.
    const std::string log = ::pl::testing::ReadText(logging::GenLogFileDaily("debug"));
    for (const char* name : {"bad_com.conf.refused", "inc_com.conf.refused", "tcp.conf.refused"})
        EXPECT_NE(log.find(name), std::string::npos) << name;
    // The owners' records stay.
    for (const char* id : {"bad_com", "inc_com"}) {
        EXPECT_TRUE(ReadJson(kRegistry).contains(id)) << id;
        EXPECT_TRUE(Exists(std::string("/www/palisor/vhost/site_json/") + id + ".json")) << id;
    }
    EXPECT_EQ(Read(store), R"({"tcp_load_balance":{}})");
    // A site deleted takes its set-aside vhost with it (its rules live in the SQLite store too).
    ::pl::testing::Installer::Sqlite();
    ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
    // The file set aside in the first case was wiped when the next case emptied the folder, so it
    // is written again here; the site's registry entry and record are still in place.
    WriteText(Root("/www/palisor/nginx/conf.d/vhost/bad_com.conf.refused"), broken);
    ASSERT_FALSE(DeleteSite("bad_com"));
    EXPECT_FALSE(Exists("/www/palisor/nginx/conf.d/vhost/bad_com.conf.refused"));
}

}  // namespace
}  // namespace pl::pub
