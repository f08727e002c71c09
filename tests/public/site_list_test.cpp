// The site list and the settings view of the file-held model.
#include "public/site_list.h"

#include <gtest/gtest.h>

#include "core/common/json.h"
#include "public/database.h"
#include "public/db/db_test_support.h"
#include "public/file_site_fixture.h"
#include "support/openssl_cert.h"

namespace pl::pub {
namespace {

using ::pl::testing::WriteText;

// Seeds site records, writes rule and WAF files beside them, and checks what the list and the
// settings view put together from these sources. GetSitesInfo is compared row by row with the
// newest site first, so the seeded add times decide which index belongs to which site.
// GetSingleSiteSetting is checked field by field for one site. The last test adds a real database
// table, whose figures have to reach both views.
class SiteListTest : public ::pl::testing::FileSiteTest {
protected:
    // One element of names may hold several domain names separated by spaces; the text goes to
    // SeedSite unsplit.
    void Seed(const std::string& id, const std::string& name, int64_t add_time, std::vector<std::string> names) {
        SeedSite(id, names, {"http://10.0.0.1"}, [&](SiteJson& s) {
            s.SiteName = name;
            s.AddTime = add_time;
        });
    }
};

// The add times 100, 300 and 200 make the expected order b, c, a, which differs from both the
// seeding order and the order of the ids.
TEST_F(SiteListTest, RowsNewestFirstWithRulesAndFlags) {
    Seed("a_com", "Alpha shop", 100, {"a.com www.a.com"});
    Seed("b_com", "beta", 300, {"b.com"});
    Seed("c_com", "Gamma", 200, {"c.com"});
    // The mode comes once as text and once as a number. c_com has no entry, so the list must also
    // cope with a site this file does not name.
    WriteText(Root("/www/palisor/nginx/conf.d/waf/config/site.json"),
              R"({"a_com":{"mode":"3","cdn":true,"cc":{"open":true},"smart_cc":{"open":true}},"b_com":{"mode":1}})");
    // The site field has two forms, the plain text "allsite" or an object keyed by site id.
    WriteText(Root("/www/palisor/nginx/conf.d/waf/rule/province.json"),
              R"([{"site":"allsite","region_id":"p0"},{"site":{"b_com":"1"},"region_id":"p1"}])");
    WriteText(Root("/www/palisor/nginx/conf.d/waf/rule/city.json"),
              R"([{"site":"allsite","region_id":"c0","status":true},{"site":{"a_com":"1"},"region_id":"c1","status":true}])");

    const auto rows = GetSitesInfo("");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].SiteId + rows[1].SiteId + rows[2].SiteId, "b_comc_coma_com");
    const auto& a = rows[2];
    EXPECT_EQ(a.AccessNum, 1000);
    EXPECT_EQ(a.InterceptionNum, 100);
    EXPECT_EQ(a.DomainNum, 2);  // two names in one text
    EXPECT_EQ(a.RunMode, 3);
    EXPECT_TRUE(a.Cdn);
    EXPECT_TRUE(a.Cc);
    // The file sets just "open" for smart_cc, yet Status must follow it; b_com has no smart_cc and
    // stays false.
    EXPECT_TRUE(a.SmartCc.Open && a.SmartCc.Status);
    EXPECT_FALSE(rows[0].SmartCc.Status);
    EXPECT_EQ(a.Overseas.RegionId, "c1");  // "allsite" of the city list does not count here
    EXPECT_EQ(rows[1].Overseas.RegionId, "");
    EXPECT_EQ(a.RegionalRestrictionsNum, 3);  // allsite of both lists and its own city rule
    // For b_com the sum is p0 and c0 through allsite plus its own p1, which counts although it has
    // no status field.
    EXPECT_EQ(rows[0].RegionalRestrictionsNum, 3);
    EXPECT_EQ(a.SslNotAfter, kZeroSslTime);
    EXPECT_EQ(a.Host, "$host_optimize");
    // An empty list is written as null, not as [], so a reader of this JSON must accept null.
    EXPECT_EQ(JsonDump(ToJson(a).at("ip_list")), "null");

    // The search looks at the site name only, case-sensitively.
    const auto found = GetSitesInfo("shop");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].SiteId, "a_com");
    EXPECT_TRUE(GetSitesInfo("SHOP").empty());
    // b.com is a domain of b_com, but that site is named "beta", so nothing matches.
    EXPECT_TRUE(GetSitesInfo("b.com").empty());
    // The name "Gamma" does not contain "x", and the single-site call reports this as an error
    // instead of an empty row.
    EXPECT_EQ(GetSingleSiteInfo("c_com", "x").err().Error(), "网站被过滤");
}

TEST_F(SiteListTest, SettingsView) {
    const auto pair = ::pl::testing::MakeSelfSigned({"s.com"});
    SeedSite("s_com", {"s.com"}, {"http://10.0.0.1"}, [](SiteJson& s) {
        s.ForceHttps = true;
        s.Server.Ssl.SslCiphers = {"HIGH"};
    });
    ASSERT_FALSE(AddCert(pair.key, pair.chain, "s_com", "s.com"));
    ASSERT_FALSE(CreateWafConfigJson("s_com", true));
    WriteText(Root("/www/palisor/nginx/conf.d/user/s_com.conf"), "# mine\n");
    auto v = GetSingleSiteSetting("s_com");
    ASSERT_TRUE(v.ok()) << v.err().Error();
    EXPECT_TRUE(v->SslInfo.ForceHttps);
    // The record holds the ciphers as a list and the view gives them as text; the protocols, not
    // set by the seed callback, come out as empty text.
    EXPECT_EQ(v->SslInfo.SslCiphers, "HIGH");
    EXPECT_EQ(v->SslInfo.SslProtocols, "");
    EXPECT_EQ(v->SslInfo.Domains, (std::vector<std::string>{"s.com"}));
    EXPECT_EQ(v->SslInfo.Privkey, pair.key);
    EXPECT_EQ(JsonDump(v->DomainPorts), R"([{"domain":"s.com","port":"80"}])");
    EXPECT_EQ(v->UserNginxConfig, "# mine\n");
    EXPECT_TRUE(v->WafInfo["cdn"].get<bool>());
    EXPECT_EQ(v->Upstream.EnableNote, 1);
    EXPECT_EQ(v->ProxyTimeout.ProxyReadTimeout, "600");
    EXPECT_FALSE(GetSingleSiteSetting("missing").ok());
}

TEST_F(SiteListTest, OriginWatchFiguresFromTheDatabase) {
    auto env = ::pl::testing::GetMySqlEnv();
    // A missing database environment fails this test; it does not skip it.
    ASSERT_TRUE(env);
    ::pl::testing::PrivateDatabase db(*env);
    ::pl::testing::WriteMySqlJson(*env, db.name());
    // The table must exist before M() can insert into it, so a direct connection creates it first.
    auto conn = ::pl::testing::OpenMySql(*env, db.name());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec("CREATE TABLE site_return_domain_check (id int AUTO_INCREMENT PRIMARY KEY, "
                           "site_id varchar(255), status int, inspection_time int)")
                    .ok());
    conn->Close();
    ASSERT_TRUE(M("site_return_domain_check").Insert(Json{{"site_id", "a_com"}, {"status", 0}, {"inspection_time", 60}}).ok());
    Seed("a_com", "a", 1, {"a.com"});
    Seed("b_com", "b", 2, {"b.com"});
    const auto rows = GetSitesInfo("");
    ASSERT_EQ(rows.size(), 2u);
    // a_com has the older add time, 1 against 2, so it is the second row. b_com has no row in the
    // table and shows 0.
    EXPECT_EQ(rows[1].Upstream.CheckDns.InspectionTime, 60);
    EXPECT_EQ(rows[0].Upstream.CheckDns.InspectionTime, 0);
    auto v = GetSingleSiteSetting("a_com");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->Upstream.CheckDns.InspectionTime, 60);
}

}  // namespace
}  // namespace pl::pub
