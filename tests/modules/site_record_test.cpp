// The site record: defaults and site ids of a new site, and the row conversions, on a private
// MariaDB database.
#include "modules/site_record.h"

#include <gtest/gtest.h>

#include <set>

#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/record_text.h"
#include "modules/site_fixture.h"
#include "providers/mysql.h"
#include "public/db/db_test_support.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace pl::modules {
namespace {

// Drives CreateSiteJson, which completes and checks a requested site, and the conversions between
// a site record, its database row and its JSON text. Request builds the smallest request
// CreateSiteJson accepts, and each test changes the part it is about. AddRow writes rows straight
// into site_info, either to occupy site ids or to give GetSiteJson something to read. SetUp must
// have created the table before AddRow runs, and the fixed clock makes the creation time
// predictable.
class SiteRecord : public pl::testing::PrivateMySqlTest {
protected:
    void SetUp() override {
        // A fatal failure in the base only returns from the base; the wrapper stops here as well,
        // before conn_ is used.
        ASSERT_NO_FATAL_FAILURE(PrivateMySqlTest::SetUp());
        // The result is an error value, so false means the script ran.
        ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, "create_table_cluster_site_info.sql"));
    }
    // The server text is bound as given, without being parsed, so a test can store JSON that does
    // not decode. The name 'n' and time 5 are what RowsOfSiteInfo expects back.
    void AddRow(const std::string& site_id, const std::string& server = "{}") {
        ASSERT_TRUE(conn_->Exec("INSERT INTO site_info (site_id, site_name, server, create_time) VALUES (?, 'n', ?, 5)",
                                false, {Json(site_id), Json(server)})
                        .ok());
    }
    static types::SiteJson Request(std::vector<std::string> domains) {
        types::SiteJson s;
        s.DomainList = std::move(domains);
        s.Server.ListenPort = {"80"};
        s.Server.Upstream.Server.resize(1);
        s.Server.Upstream.Server[0].Address = "10.0.0.2";
        return s;
    }

    pl::testing::ManualClock clk_{pl::testing::ManualClock::At(1800000000)};
    pl::testing::TempHome home_;
};

TEST_F(SiteRecord, SiteIdsAndServerNames) {
    AddRow("taken_example_com_0");
    AddRow("TAKEN_example_com_1");  // site_info compares ids without case
    struct Case {
        std::vector<std::string> domains;
        const char* id;
        std::vector<std::string> names;
    };
    // The id is the first domain with dots and the asterisk turned into underscores, plus the
    // lowest free number: suffixes 0 and 1 are occupied for taken.example.com, so it gets 2. The
    // first name stays first, repeats go and the rest are sorted: z, c, a becomes z, a, c. The
    // first two ids differ only in case yet both end in 0, because CreateSiteJson stores no row.
    const Case cases[] = {
        {{"shop.example.com", "example.com", "shop.example.com"}, "shop_example_com_0", {"shop.example.com", "example.com"}},
        {{"https://Shop.Example.com"}, "Shop_Example_com_0", {"Shop.Example.com"}},
        {{"*.example.com"}, "__example_com_0", {"*.example.com"}},
        {{"taken.example.com"}, "taken_example_com_2", {"taken.example.com"}},
        {{"z.example.com", "c.example.com", "a.example.com"}, "z_example_com_0", {"z.example.com", "a.example.com", "c.example.com"}},
        {{"*"}, "default_wildcard_domain_server", {"*"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto s = Request(c.domains);
        ASSERT_EQ(CreateSiteJson(s).Error(), "");
        EXPECT_EQ(s.SiteID, c.id);
        EXPECT_EQ(s.Server.ServerName, c.names);
        EXPECT_TRUE(s.DomainList.empty());
        EXPECT_EQ(s.Server.UserInclude, "/www/palisor/nginx/conf.d/user/user.conf");
        EXPECT_EQ(s.Server.Root, std::string("/www/wwwroot/") + c.id);
        EXPECT_EQ(s.Server.Ssl.SSLCertificate, std::string("/etc/nginx/cert/") + c.id + "/fullchain.pem");
        EXPECT_EQ(s.CreateTime, 1800000000);
    }
    // The catch-all site has a fixed id without a number, and its fixed name replaces even one the
    // request supplied.
    auto wildcard = Request({"*"});
    wildcard.SiteName = "mine";
    ASSERT_FALSE(CreateSiteJson(wildcard));
    EXPECT_EQ(wildcard.SiteName, "通配所有域名");
}

TEST_F(SiteRecord, RefusedRequests) {
    struct Case {
        std::vector<std::string> domains;
        std::vector<std::string> ports;
        int64_t is_ssl;
        std::vector<std::string> ssl_ports;
        const char* error;
    };
    // Each row breaks one rule. Ports must be plain decimal: "080" and "+443" are refused although
    // a lenient number parser would take both. In the SSL row "443" passes first, so the message
    // names the second port.
    const Case cases[] = {
        {{"a.com:8080"}, {"80"}, 0, {}, "域名【a.com:8080】不正确，正确填写示例:</br>192.168.10.11"},
        {{"a.com"}, {"0"}, 0, {}, "端口【0】不正确，端口范围为1-65535"},
        {{"a.com"}, {"65536"}, 0, {}, "端口【65536】不正确，端口范围为1-65535"},
        {{"a.com"}, {"http"}, 0, {}, "端口【http】不正确，端口范围为1-65535"},
        {{"a.com"}, {"080"}, 0, {}, "端口【080】不正确，端口范围为1-65535"},
        {{"a.com"}, {"80"}, 1, {"443", "+443"}, "端口【+443】不正确，端口范围为1-65535"},
        {{}, {"80"}, 0, {}, "域名不能为空"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto s = Request(c.domains);
        s.Server.ListenPort = c.ports;
        s.Server.Ssl.IsSsl = c.is_ssl;
        s.Server.ListenSslPort = c.ssl_ports;
        EXPECT_EQ(CreateSiteJson(s).Error(), c.error);
    }
    // With SSL off the HTTPS ports are dropped unchecked.
    auto s = Request({"a.com"});
    s.Server.ListenSslPort = {"bad"};
    ASSERT_EQ(CreateSiteJson(s).Error(), "");
    EXPECT_TRUE(s.Server.ListenSslPort.empty());
}

TEST_F(SiteRecord, OriginDefaults) {
    auto s = Request({"a.com"});
    s.Server.Upstream.Server.resize(2);
    s.Server.Upstream.Server[1].Address = "10.0.0.3:8080";
    // This note must not survive: the loop below expects an empty Ps on both servers.
    s.Server.Upstream.Server[1].Ps = "note";
    ASSERT_EQ(CreateSiteJson(s).Error(), "");
    const auto& up = s.Server.Upstream;
    EXPECT_EQ(up.Name, "a_com_0");
    EXPECT_EQ(up.EnableNote, 2);
    // A set drops repeats, so two entries at the end prove the two generated ids differ.
    std::set<std::string> ids;
    for (const auto& srv : up.Server) {
        EXPECT_EQ(srv.Status, "1");
        EXPECT_EQ(srv.Weight, "1");
        EXPECT_EQ(srv.MaxFails, "2");
        EXPECT_EQ(srv.FailTimeout, "600s");
        EXPECT_EQ(srv.Ps, "");
        EXPECT_EQ(srv.Id.size(), 10u);
        ids.insert(srv.Id);
    }
    EXPECT_EQ(ids.size(), 2u);
    // Request sets neither value, so a default whose length changes must be changed here too.
    EXPECT_EQ(s.Server.If.Uri.Value.size(), 78u);
    EXPECT_EQ(s.Server.Location.LocationRegex[0].MatchArguments.size(), 50u);
}

TEST_F(SiteRecord, StoredFormAndBack) {
    auto s = pl::testing::NewSite("a_com_0", {"a.com"});
    // The quote, angle brackets and ampersand are here for the escaping check below.
    s.Server.UserIncludeText = "add_header X-A \"<b>&\";";
    s.UpdateTime = 1800000001;
    auto entry = siteJsonToEntry(s);
    ASSERT_TRUE(entry.ok());
    // Compact, HTML characters escaped, members in declared order, empty lists as null.
    EXPECT_EQ(entry->Server.rfind(R"({"listen_port":["80"],"listen_ssl_port":null,"listen_tag":null,"listen_ipv6":0,)", 0), 0u)
        << entry->Server;
    EXPECT_NE(entry->Server.find(R"("user_include_text":"add_header X-A \"\u003cb\u003e\u0026\";")"), std::string::npos);
    // The space at the end of the "location " key belongs to the stored format; trimming it would
    // change the key.
    EXPECT_NE(entry->Server.find(R"("location_list":{"location ":[{"match_arguments":"/")"), std::string::npos);
    // No quotes around the value: the time goes to the row as a number.
    EXPECT_EQ(JsonDump(StructToMap(*entry)["update_time"]), "1800000001");

    auto back = entryToSiteJson(*entry);
    ASSERT_TRUE(back.ok());
    // Comparing whole dumps also covers the members that the row keeps outside its server text.
    EXPECT_EQ(JsonDump(ToJson(*back)), JsonDump(ToJson(s)));
    EXPECT_FALSE(entryToSiteJson(types::EntrySiteJson{"n", "id", "{broken"}).ok());

    // The site list writes its records as text straight away: the same bytes.
    s.Server.Ssl.IsSsl = 1;
    s.Server.Ssl.Domains = {"a.com", "*.a.com"};
    s.WafInfo = JsonDecode(R"({"cc":{"open":true},"cdn":false})").value();
    s.RegionalRestrictions = Json::array({Json{{"region_id", "1"}}});
    // The filled site covers nested and list values, the default one empty members.
    for (const auto& site : {s, types::SiteJson{}}) {
        std::string text;
        ASSERT_FALSE(AppendJsonText(text, site));
        EXPECT_EQ(text, JsonDump(ToJson(site)));
    }
}

TEST_F(SiteRecord, RowsOfSiteInfo) {
    // Ports are trimmed and blank ones dropped, so " 80 ", "" and "8080" read as 80 and 8080. A
    // null list reads as empty, and the unknown member "extra" does not fail the read.
    AddRow("p_0", R"({"listen_port":[" 80 ","","8080"],"listen_ssl_port":null,"server_name":["p.com"],"extra":1})");
    AddRow("broken_0", "{not json");
    auto s = GetSiteJson("p_0");
    ASSERT_TRUE(s.ok()) << s.err().Error();
    EXPECT_EQ(s->Server.ListenPort, (std::vector<std::string>{"80", "8080"}));
    EXPECT_TRUE(s->Server.ListenSslPort.empty());
    EXPECT_EQ(s->SiteName, "n");
    EXPECT_EQ(s->CreateTime, 5);
    // Neither AddRow nor the stored JSON gives a status, so this 1 is a default.
    EXPECT_EQ(s->Status, 1);

    EXPECT_EQ(GetSiteJson("nope_0").err().Error(), "网站【nope_0】不存在");
    // The row exists but its text does not decode: that is an error, not a record with empty
    // settings.
    EXPECT_FALSE(GetSiteJson("broken_0").ok());
}

}  // namespace
}  // namespace pl::modules
