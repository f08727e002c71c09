// The vhost text of database-held sites, byte for byte against hand-written golden files.
#include "modules/site_nginx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/common/common.h"
#include "modules/site_fixture.h"
#include "public/waf_config.h"
#include "standins/standins.h"
#include "support/files.h"
#include "support/openssl_cert.h"
#include "support/temp_home.h"

namespace pl::modules {
namespace {

using pl::testing::NewSite;

const std::string kGoldenDir = std::string(PALISOR_SOURCE_DIR) + "/tests/fixtures/sites/";

// One site and the file holding its expected vhost text. The site is a function and not a value,
// so each test builds a fresh one and may change it, as the nginx run does with the user include
// text.
struct GoldenCase {
    const char* file;
    std::function<types::SiteJson()> site;
    // Kept beside the site because the flag is not part of the site record: it is read from the
    // engine's site.json, which MarkCdn writes.
    bool cdn = false;
};

// The sites of the golden files; each also goes through real nginx in the creation tests.
std::vector<GoldenCase> GoldenCases() {
    return {
        {"shop_http.conf", [] { return NewSite("shop_example_com_0", {"shop.example.com"}); }},
        {"ip_hash_https_origins.conf",
         [] {
             // The domains are unsorted and name c.example.com twice, so the golden file also
             // fixes how order and duplicates are treated. The origins mix an address with its own
             // scheme, bare addresses and one with a port.
             auto s = NewSite("a_example_com_0", {"a.example.com", "c.example.com", "b.example.com", "c.example.com"},
                              {"https://127.0.0.5", "10.0.0.3", "10.0.0.4:8443", "10.0.0.6"});
             auto& up = s.Server.Upstream;
             up.PollingAlgorithm = "ip_hash";
             up.SourceProtocol = "https";
             up.Host = "backend.example.com";
             // Status "0" leaves this origin out of the upstream block, as the table in
             // OriginServerLines shows.
             up.Server[1].Status = "0";
             // Given without a unit; the renderer adds the s, just as 600 becomes 600s in
             // OriginServerLines.
             up.Server[2].FailTimeout = "30";
             return s;
         }},
        {"wildcard_ipv6.conf",
         [] {
             auto s = NewSite(types::kWildcardSiteId, {"*"}, {"10.0.0.2", "10.0.0.3"});
             // Port 80 appears twice on purpose: nginx refuses the same listen address twice in
             // one server block, so the rendered text must not repeat it.
             s.Server.ListenPort = {"80", "8080", "80"};
             s.Server.ListenIpv6 = 1;
             // Status "2" keeps the origin but marks it as backup.
             s.Server.Upstream.Server[1].Status = "2";
             return s;
         }},
        {"https_forced_cdn.conf",
         [] {
             auto s = NewSite("secure_example_com_0", {"secure.example.com"});
             s.Server.ListenIpv6 = 1;
             s.Server.ListenSslPort = {"443", "8443", "443"};
             s.Server.Ssl.IsSsl = 1;
             s.Server.Ssl.ForceHttps = 1;
             s.Server.Index = {"index.html", "index.htm"};
             // All three time-outs are given; with one of them empty, none would be printed.
             s.Server.ProxyInfo = {"60s", "60s", "120s"};
             s.Server.Client.MaxBodySize = "50m";
             types::LocationJson api;
             api.MatchPriority = "^~";
             api.MatchArguments = "/api/";
             // The upstream block is named after the site id, so this proxies to the site's own
             // origins.
             api.ProxyPass = "secure_example_com_0";
             api.ProxySetHeader = {"Host"};
             api.Expires = "1m";
             s.Server.Location.LocationTilde = {api};
             types::LocationJson backups;
             backups.MatchPriority = "~*";
             // Matches paths ending in .bak or .sql, such as /dump.sql; the raw string keeps the
             // backslash for nginx.
             backups.MatchArguments = R"(\.(bak|sql)$)";
             backups.Deny = "all";
             backups.Return = "403";
             s.Server.Location.LocationStar = {backups};
             return s;
         },
         true},
        {"force_https_without_tls.conf",
         [] {
             auto s = NewSite("plain_example_com_0", {"plain.example.com"});
             // HTTPS is forced while TLS is left at its default, so the golden text fixes what a
             // site without TLS gets.
             s.Server.Ssl.ForceHttps = 1;
             s.Server.Gzip.Status = false;
             return s;
         }},
    };
}

class SiteText : public ::testing::Test {
protected:
    // Writes the whole file, so only the site marked last has the flag. It has to run before the
    // site is rendered, since rendering is what reads it.
    void MarkCdn(const std::string& site_id) {
        pl::testing::WriteText(home_.Root("/www/palisor/nginx/conf.d/waf/config/site.json"),
                               "{\"" + site_id + "\":{\"cdn\":true}}");
    }
    pl::testing::TempHome home_;
};

TEST_F(SiteText, GoldenFiles) {
    for (const auto& c : GoldenCases()) {
        SCOPED_TRACE(c.file);
        auto site = c.site();
        // The site's id is the key in site.json, so the site is built first, then marked, then
        // rendered.
        if (c.cdn) MarkCdn(site.SiteID);
        EXPECT_EQ(RenderSiteConf(site), pl::testing::ReadText(kGoldenDir + c.file));
    }
}

TEST_F(SiteText, OriginServerLines) {
    struct Case {
        const char* address;
        const char* protocol;
        const char* algorithm;
        const char* status;
        const char* fail_timeout;
        const char* line;  // "" when the server is left out
    };
    const Case cases[] = {
        {"https://backend.test", "http", "round_robin", "1", "600s", "\tserver backend.test:443 max_fails=2 fail_timeout=600s weight=1;\n"},
        {"10.0.0.3", "https", "round_robin", "1", "600s", "\tserver 10.0.0.3:443 max_fails=2 fail_timeout=600s weight=1;\n"},
        {"10.0.0.3:8443", "https", "round_robin", "1", "600s", "\tserver 10.0.0.3:8443 max_fails=2 fail_timeout=600s weight=1;\n"},
        {" http://10.0.0.3 ", "http", "round_robin", "1", "600", "\tserver 10.0.0.3 max_fails=2 fail_timeout=600s weight=1;\n"},
        {"10.0.0.3", "http", "round_robin", "2", "600s", "\tserver 10.0.0.3 max_fails=2 fail_timeout=600s weight=1 backup;\n"},
        {"10.0.0.3", "http", "least_conn", "1", "600s", "\tserver 10.0.0.3 max_fails=2 fail_timeout=600s;\n"},
        {"10.0.0.3", "http", "round_robin", "0", "600s", ""},
        {"10.0.0.3", "http", "round_robin", "", "600s", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + std::string("/") + c.status);
        auto s = NewSite("x_0", {"x.example.com"}, {c.address});
        auto& up = s.Server.Upstream;
        up.SourceProtocol = c.protocol;
        up.PollingAlgorithm = c.algorithm;
        up.Server[0].Status = c.status;
        up.Server[0].FailTimeout = c.fail_timeout;
        // Round robin is what nginx does with no method line, so only least_conn adds one, and it
        // has to stand before the server lines.
        const std::string head = c.algorithm == std::string("least_conn") ? "upstream x_0 {\n\tleast_conn;\n"
                                                                           : "upstream x_0 {\n";
        EXPECT_EQ(ParseUpstreamConf(s), head + c.line + "}\n\n");
    }

    auto s = NewSite("x_0", {"x.example.com"});
    s.Server.Upstream.PollingAlgorithm = "sticky";
    EXPECT_EQ(ParseUpstreamConf(s), "upstream x_0 {\n\tsticky name=pl_waf_route expires=12h httponly secure;\n"
                                    "\tserver 10.0.0.2 max_fails=2 fail_timeout=600s;\n}\n\n");
    // No method given: nginx's own round robin, never a line holding only ";".
    s.Server.Upstream.PollingAlgorithm = "";
    EXPECT_EQ(ParseUpstreamConf(s), "upstream x_0 {\n\tserver 10.0.0.2 max_fails=2 fail_timeout=600s weight=1;\n}\n\n");
}

TEST_F(SiteText, LocationBlocks) {
    auto s = NewSite("x_0", {"x.example.com"});
    // Refers into s itself, so the lists must not be reassigned while it is in use; the later
    // changes to ProxyInfo and Client leave them alone.
    const auto& defaults = s.Server.Location;
    // Of the five defaults only "/" and the hidden-file block are printed.
    EXPECT_EQ(ParseLocationJson("h", "http", defaults.LocationAt[0], s), "");
    EXPECT_EQ(ParseLocationJson("h", "http", defaults.LocationRegex[0], s), "");
    EXPECT_EQ(ParseLocationJson("h", "http", defaults.LocationRegex[1], s), "");

    types::LocationJson l;
    l.MatchPriority = "@";
    l.MatchArguments = "fallback";
    l.ProxyPass = "x";
    // The protocol is passed with its "://" here, and the output must still hold it only once.
    EXPECT_EQ(ParseLocationJson("h", "http://", l, s),
              "\tlocation @fallback {\n\t\tproxy_pass http://x;\n\t\tproxy_ssl_server_name on;\n"
              "\t\tproxy_ssl_name $host_optimize;\n\n\t}\n\n");

    // Time-outs go into the plain location only, and only when all three are set.
    s.Server.ProxyInfo.ProxyConnectTimeout = "5s";
    s.Server.ProxyInfo.ProxySendTimeout = "5s";
    // Two of the three time-outs are set at this point, which must print none of them.
    EXPECT_EQ(ParseLocationJson("h", "http", defaults.LocationNot[0], s).find("timeout"), std::string::npos);
    s.Server.ProxyInfo.ProxyReadTimeout = "5s";
    s.Server.Client.MaxBodySize = "1m";
    // The text is searched as one piece, so the body size has to follow directly after the read
    // time-out.
    EXPECT_NE(ParseLocationJson("h", "http", defaults.LocationNot[0], s).find("\t\tproxy_read_timeout 5s;\n"
                                                                             "\t\tclient_max_body_size 1m;\n"),
              std::string::npos);
}

TEST_F(SiteText, AcmeChallengeLocationFollowsTheDebugMarker) {
    auto s = NewSite("x_0", {"x.example.com"});
    const std::string marker = "\tlocation ~ ^/\\.well-known/acme-challenge {\n\t\troot /www/wwwroot/x_0;\n\t}\n";
    EXPECT_EQ(RenderSiteConf(s).find(marker), std::string::npos);
    // The file is empty: its presence alone switches the block on, with no need to rebuild the
    // site.
    pl::testing::WriteText(home_.Home("data/ssl_debug"), "");
    // Fixes the position as well: the block comes after the user include and before the first
    // location.
    EXPECT_NE(RenderSiteConf(s).find("\tinclude /etc/nginx/user/x_0.conf;\n\n" + marker + "\tlocation  / {"),
              std::string::npos);
}

// Each golden text goes through real nginx (the container stand-in) with real certificate files.
TEST_F(SiteText, GoldenFilesPassNginx) {
    standins::Standins s(home_);
    // The nginx test reads the whole configuration and not just the site's text, so the engine's
    // files have to be in place before the first ParseSiteJson.
    pub::InitEngineFiles();
    // nginx opens the certificate and key while testing and checks that they belong together, so
    // the TLS site needs a real pair under its own id.
    const auto pair = pl::testing::MakeSelfSigned({"secure.example.com"});
    pl::testing::WriteText(home_.Root("/www/palisor/nginx/conf.d/cert/secure_example_com_0/fullchain.pem"), pair.chain);
    pl::testing::WriteText(home_.Root("/www/palisor/nginx/conf.d/cert/secure_example_com_0/privkey.pem"), pair.key, 0600);
    for (const auto& c : GoldenCases()) {
        SCOPED_TRACE(c.file);
        auto site = c.site();
        if (c.cdn) MarkCdn(site.SiteID);
        // The golden files were made without user text. They still match below because this text
        // goes into a file of its own, which the vhost text only includes by path.
        site.Server.UserIncludeText = "location = /ping { return 204; }";
        EXPECT_FALSE(ParseSiteJson(site)) << c.file;
        EXPECT_EQ(pl::testing::ReadText(SiteVhostPath(site.SiteID)), pl::testing::ReadText(kGoldenDir + c.file));
        EXPECT_EQ(pl::testing::ReadText(SiteUserIncludePath(site.SiteID)), site.Server.UserIncludeText);
        // One site at a time: the wildcard and the other sites would not clash, but each text is
        // judged on its own.
        std::remove(SiteVhostPath(site.SiteID).c_str());
    }
}

TEST_F(SiteText, PausedSiteKeepsItsUserText) {
    standins::Standins s(home_);
    pub::InitEngineFiles();
    auto site = NewSite("x_0", {"x.example.com"});
    site.Server.UserIncludeText = "# mine";
    ASSERT_FALSE(ParseSiteJson(site));
    // Pausing removes the vhost text but writes no new user text: the include file still holds "#
    // mine" afterwards, although the record now says otherwise.
    site.Status = 0;
    site.Server.UserIncludeText = "# changed while paused";
    ASSERT_FALSE(ParseSiteJson(site));
    EXPECT_FALSE(common::PathExists(SiteVhostPath("x_0")));
    EXPECT_EQ(pl::testing::ReadText(SiteUserIncludePath("x_0")), "# mine");
    auto calls = s.DockerCalls();
    // One test for each ParseSiteJson call, the pausing one included.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "exec palisor_nginx nginx -t"), 2);
    // A test that fails gives nginx's words, and the new text stays for the caller to undo.
    pl::testing::WriteText(home_.Root("/www/palisor/nginx/conf.d/stream/broken.conf"), "no_such_directive on;\n");
    // The site's own text is valid; the failure comes from the broken stream file, and switching
    // the site on must report it all the same.
    site.Status = 1;
    const auto e = ParseSiteJson(site);
    EXPECT_NE(e.Error().find("unknown directive \"no_such_directive\""), std::string::npos) << e.Error();
    EXPECT_TRUE(common::PathExists(SiteVhostPath("x_0")));
}

}  // namespace
}  // namespace pl::modules
