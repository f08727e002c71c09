// The nginx text and the new-site record of the file-held model, byte for byte against golden
// files; every golden text also passes the real `nginx -t` of the container stand-in.
#include "public/site_nginx.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/common/fsutil.h"
#include "public/engine_control.h"
#include "public/engine_files.h"
#include "public/site_create.h"
#include "public/site_ssl.h"
#include "public/file_site_fixture.h"
#include "support/openssl_cert.h"

namespace pl::pub {
namespace {

using ::pl::testing::ReadText;
using ::pl::testing::WriteText;

// Renders site records to nginx text and compares it with golden files or with fragments written
// in the tests. A golden case takes the whole path: the record is built and rendered in memory,
// then stored, rendered again by RenderSiteConf from the stored files, and handed to nginx. Both
// renderings must be equal, so a field lost in storing shows up as a difference. The other tests
// change single fields to pin the lines they produce, and the last one shows a text that nginx
// must refuse.
const std::string kGoldenDir = std::string(PALISOR_SOURCE_DIR) + "/tests/fixtures/file_sites/";

// Compares with the golden file (PALISOR_UPDATE_GOLDEN=1 rewrites it instead).
void ExpectGolden(const std::string& name, const std::string& got) {
    // The variable counts as set whatever its value, even "0". In that mode the file is rewritten
    // and then compared with itself, so a pass proves nothing until the changed golden files have
    // been read. A failed ASSERT leaves just this helper; the calling test goes on.
    const std::string path = kGoldenDir + name;
    if (std::getenv("PALISOR_UPDATE_GOLDEN")) ASSERT_FALSE(common::WriteFileAtomic(path, got, 0644));
    EXPECT_EQ(got, ReadText(path)) << "golden file " << name;
}

// In the cases below, tags is either empty or has one map of domain to port for each entry of
// ports, in the same order.
NewSiteSettings Settings(std::vector<std::string> ports, std::vector<std::map<std::string, std::string>> tags,
                         const std::string& method = "round_robin") {
    NewSiteSettings s;
    s.site_name = "示例网站";
    s.polling_algorithm = method;
    s.host = "$host_optimize";
    s.ports = std::move(ports);
    s.listen_tags = std::move(tags);
    return s;
}

struct GoldenCase {
    std::string name;  // golden file stem
    std::string site_id;
    // A function, so that a case can change the record after NewSiteJson has filled it.
    std::function<SiteJson()> make;
    // Used twice: as the argument of RenderSiteServer and as the value written to the WAF
    // configuration. RenderSiteConf takes no such argument, so the two texts agree only if both
    // places say the same.
    bool cdn = false;
    // Makes the test add a certificate before nginx runs, since nginx refuses a configuration
    // whose certificate file is missing.
    bool tls = false;
};

std::vector<GoldenCase> Cases() {
    return {
        {"http_defaults", "shop_example_com",
         [] {
             return NewSiteJson("shop_example_com", {"shop.example.com"}, {"http://10.0.0.2:8080"}, false,
                                Settings({"80"}, {{{"shop.example.com", "80"}}}));
         }},
        {"https_defaults", "secure_example_com",
         [] {
             // First port 443, a later 8080: plain 8080 and 80, TLS on 443.
             return NewSiteJson("secure_example_com", {"secure.example.com"}, {"https://10.0.0.3"}, true,
                                Settings({"443", "8080"}, {{{"secure.example.com", "443"}}, {{"secure.example.com", "8080"}}}));
         },
         false, true},
        {"https_forced_cdn_sticky", "forced_example_com",
         [] {
             // The origins mix https and http, and the second one has its own port, 81.
             auto s = NewSiteJson("forced_example_com", {"forced.example.com", "www.forced.example.com"},
                                  {"https://10.0.0.4", "http://10.0.0.5:81"}, true,
                                  Settings({"443"}, {{{"forced.example.com", "443"}}}, "sticky"));
             s.ForceHttps = true;
             // Repeated listen texts are rendered once.
             s.Server.Listen.insert(s.Server.Listen.begin(), {"80"});
             // Status 2 marks a backup server; UpstreamLines below shows the resulting line.
             s.Server.Upstream.ServerNew[1].Status = 2;
             return s;
         },
         true, true},
        {"wildcard_ip_hash", kWildcardSiteId,
         [] {
             auto s = NewSiteJson(kWildcardSiteId, {"_"}, {"http://10.0.0.6", "http://10.0.0.7:8000"}, false,
                                  Settings({"80"}, {}, "ip_hash"));
             s.SiteName = "通配所有域名";
             s.Server.ListenIpv6 = false;
             s.Server.Upstream.Server = {"https://10.0.0.8"};  // the older list: its first address
             s.Server.Upstream.ServerNew[0].Status = 0;          // off: left out
             // Given without a unit, to be rendered as 30s.
             s.Server.Upstream.ServerNew[1].FailTimeout = "30";
             s.Server.Location.Regex.resize(1);                  // one regex location: no well-known block
             s.ProxyTimeout = {};                                // no time-out lines
             return s;
         }},
    };
}

class SiteNginxTest : public ::pl::testing::FileSiteTest {};

TEST_F(SiteNginxTest, GoldenTextsAndRecordsPassNginx) {
    const auto pair = ::pl::testing::MakeSelfSigned({"secure.example.com"});
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        const SiteJson site = c.make();
        // These two records come from NewSiteJson unchanged, so their golden JSON pins the
        // defaults of a new site. The other two cases edit the record afterwards.
        if (c.name == "http_defaults" || c.name == "https_defaults") {
            auto record = EncodeSiteJson(site);
            ASSERT_TRUE(record.ok());
            ExpectGolden(c.name + ".json", *record);
        }
        // The upstream block comes before the server block, and the written file is compared with
        // this joined text as a whole.
        const std::string text = RenderSiteUpstream(c.site_id, site) + RenderSiteServer(c.site_id, site, c.cdn);
        ExpectGolden(c.name + ".conf", text);

        // The same text through the stored record and the writer, then real nginx.
        ASSERT_FALSE(WriteSiteID(c.site_id, c.site_id));
        // The id was registered one step earlier because an unregistered site gets an empty
        // upstream, as the last test shows.
        ASSERT_FALSE(WriteSiteJson(site));
        WriteText(Root("/www/palisor/nginx/conf.d/user/" + c.site_id + ".conf"), "");
        // The certificate names secure.example.com and serves the forced_example_com case too:
        // nginx checks that key and certificate belong together, not that the name fits the
        // server.
        if (c.tls) ASSERT_FALSE(AddCert(pair.key, pair.chain, c.site_id, "secure.example.com"));
        if (c.cdn) {
            ASSERT_FALSE(CreateWafConfigJson(c.site_id, true));
        }
        ASSERT_FALSE(RenderSiteConf(c.site_id));
        EXPECT_EQ(Read("/www/palisor/nginx/conf.d/vhost/" + c.site_id + ".conf"), text);
        // Nothing is removed between rounds, so the files of earlier cases are still in place and
        // the sites must also get along with one another.
        Err verdict = TestNginx();
        EXPECT_FALSE(verdict) << verdict.Error();
    }
}

TEST_F(SiteNginxTest, PiecesOfTheServerBlock) {
    SiteJson site = NewSiteJson("a_com", {"a.com"}, {"http://10.0.0.2"}, false, Settings({"80"}, {}));
    // Port 80 is listed twice but may appear once per address family, because nginx refuses a
    // duplicate listen in one server. Each remaining text gives an IPv4 line and a [::] line,
    // options included.
    site.Server.Listen = {{"80"}, {"80"}, {"443 ssl http2"}};
    const std::string v6 = RenderSiteServer("a_com", site, false);
    EXPECT_NE(v6.find("\tlisten 80;\n\tlisten [::]:80;\n\tlisten 443 ssl http2;\n\tlisten [::]:443 ssl http2;\n"
                      "\tserver_name a_com a.com;\n"),
              std::string::npos);

    // The redirect block only with force_https, whatever the record holds.
    EXPECT_EQ(v6.find("$server_port"), std::string::npos);
    site.ForceHttps = true;
    EXPECT_NE(RenderSiteServer("a_com", site, false).find("\n\tif ($server_port !~ 443) {\n"), std::string::npos);

    // Time-out lines only in a location with proxy_cache.
    ProxyInfo t{"1", "2", "3"};
    // The first value becomes client_max_body_size; the second appears in neither expected text.
    Client c{"9m", "1m"};
    LocationArgs no_cache;
    no_cache.match_arguments = "/x";
    no_cache.proxy_pass = "http://a_com";
    EXPECT_EQ(ParseLocationJson("$host", "", AddLocationJson(no_cache), t, c),
              "\n\tlocation  /x {\n\t\tproxy_pass http://a_com;\n\n\t}\n");
    // The presence of proxy_cache counts, not its value: even "off" brings the three time-outs and
    // the body size.
    no_cache.proxy_cache = "off";
    EXPECT_EQ(ParseLocationJson("$host", "", AddLocationJson(no_cache), t, c),
              "\n\tlocation  /x {\n\t\tproxy_pass http://a_com;\n\t\tproxy_cache off;\n\t\tproxy_connect_timeout 1;\n"
              "\t\tproxy_send_timeout 2;\n\t\tproxy_read_timeout 3;\n\t\tclient_max_body_size 9m;\n\n\t}\n");
}

TEST_F(SiteNginxTest, UpstreamLines) {
    SiteJson site;
    auto node = [](std::string server, int64_t status, std::string fail_timeout = "600s") {
        UpstreamSingleInfo n;
        n.Server = std::move(server);
        n.MaxFails = "2";
        n.FailTimeout = std::move(fail_timeout);
        n.Weight = "5";
        n.Status = status;
        return n;
    };
    // The first address is trimmed and gets :443 from its https scheme, while the second keeps its
    // port 8443. "30" becomes 30s but "600s" gets no second unit. Status 2 adds backup, and status
    // 0 leaves the node out.
    site.Server.Upstream.ServerNew = {node(" https://a.example.com ", 1), node("https://b.example.com:8443", 2, "30"),
                                      node("http://c.example.com", 0)};
    // All nodes have weight 5, yet the weight is written for round_robin and left out for sticky
    // and least_conn.
    struct Case {
        std::string method, want;
    } cases[] = {
        {"round_robin",
         "upstream s {\n\tserver a.example.com:443 max_fails=2 fail_timeout=600s weight=5;\n"
         "\tserver b.example.com:8443 max_fails=2 fail_timeout=30s weight=5 backup;\n}\n"},
        {"sticky",
         "upstream s {\n\tsticky name=pl_waf_route expires=12h httponly secure;\n"
         "\tserver a.example.com:443 max_fails=2 fail_timeout=600s;\n"
         "\tserver b.example.com:8443 max_fails=2 fail_timeout=30s backup;\n}\n"},
        {"least_conn",
         "upstream s {\n\tleast_conn;\n\tserver a.example.com:443 max_fails=2 fail_timeout=600s;\n"
         "\tserver b.example.com:8443 max_fails=2 fail_timeout=30s backup;\n}\n"},
    };
    for (const auto& c : cases) {
        site.Server.Upstream.PollingAlgorithm = c.method;
        EXPECT_EQ(RenderSiteUpstream("s", site), c.want) << c.method;
    }
}

TEST_F(SiteNginxTest, UnregisteredSiteGetsNoUpstreamAndNginxRefusesIt) {
    // The registry exists but names another site, so lone_com counts as unregistered.
    WriteText(Root("/www/palisor/nginx/conf.d/other/siteid.json"), R"({"other":"other"})");
    SiteJson site = NewSiteJson("lone_com", {"lone.com"}, {"http://10.0.0.2"}, false, Settings({"80"}, {}));
    ASSERT_FALSE(WriteSiteJson(site));
    WriteText(Root("/www/palisor/nginx/conf.d/user/lone_com.conf"), "");
    auto upstream = AddNginxUpstreamConf("lone_com");
    ASSERT_TRUE(upstream.ok());
    // An unregistered site is no error here: the call succeeds with empty text.
    EXPECT_EQ(*upstream, "");
    ASSERT_FALSE(AddNignxJsonToConf("lone_com", *upstream));
    // With position 0, rfind tests the start of the text: no upstream block stands before the
    // server block.
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/vhost/lone_com.conf").rfind("server {\n", 0), 0u);
    Err verdict = TestNginx();
    ASSERT_TRUE(verdict);
    // Without an upstream of that name, nginx takes lone_com in proxy_pass for a host name and
    // fails to resolve it.
    EXPECT_NE(verdict.Error().find("host not found in upstream \"lone_com\""), std::string::npos) << verdict.Error();
}

}  // namespace
}  // namespace pl::pub
