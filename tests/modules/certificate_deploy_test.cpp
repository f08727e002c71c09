// Certificates on stored sites: the deploy route, the issuance's entry, the port rework and the
// switches of modify_site, on the console with MariaDB and real `nginx -t`.
#include "modules/certificate_deploy.h"

#include <gtest/gtest.h>

#include "core/common/text.h"
#include "modules/site_api_fixture.h"
#include "modules/site_fixture.h"
#include "modules/site_record.h"
#include "public/db_helpers.h"
#include "types/site.h"

namespace pl::modules {
namespace {

using pl::testing::ReadText;
using pl::testing::Res;

// ReworkPortsForSsl changes the site in place. Its result carries either an error or a flag, which
// is true in the one row where 443 was newly added.
TEST(PortRework, Table) {
    struct Case {
        std::vector<std::string> plain, ssl;
        std::vector<std::string> want_plain, want_ssl;
        bool check443;
        bool refused = false;
    };
    // A lone "80" keeps its place and gains 443. Otherwise the first port other than 80 turns into
    // the HTTPS port: from 80, 8080, 8081 the 8080 moves and the other two stay plain. Duplicates
    // of the moved port go with it, so 80, 8080, 80, 8080 leaves 80 twice and a single HTTPS 8080.
    const Case cases[] = {
        {{"80"}, {}, {"80"}, {"443"}, true},
        {{"8080"}, {}, {}, {"8080"}, false},
        {{"80", "8080", "8081"}, {}, {"80", "8081"}, {"8080"}, false},
        {{"80", "8080", "80", "8080"}, {}, {"80", "80"}, {"8080"}, false},
        {{"80", "8443"}, {"443"}, {"80", "8443"}, {"443"}, false},  // has HTTPS ports: unchanged
        // Outcomes without any HTTPS port are refused.
        {{}, {}, {}, {}, false, true},
        {{"80", "80"}, {}, {}, {}, false, true},
        {{"80", "443"}, {}, {}, {}, false, true},
    };
    for (const auto& c : cases) {
        auto site = pl::testing::NewSite("a_0", {"a.com"});
        site.SiteName = "a";
        site.Server.ListenPort = c.plain;
        site.Server.ListenSslPort = c.ssl;
        auto r = ReworkPortsForSsl(site);
        SCOPED_TRACE(::testing::PrintToString(c.plain));
        if (c.refused) {
            // The text names the site by SiteName, "a", and not by its id "a_0".
            EXPECT_NE(r.err().Error().find("网站【a】没有可以开启https的端口"), std::string::npos) << r.err().Error();
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.err().Error();
        EXPECT_EQ(*r, c.check443);
        EXPECT_EQ(site.Server.ListenPort, c.want_plain);
        EXPECT_EQ(site.Server.ListenSslPort, c.want_ssl);
    }
}

// CloseCert takes the stored and the requested site and returns the site to save together with a
// list of ports for the answer. The table fixes which HTTPS ports come back as plain ones.
TEST(CloseCert, Table) {
    struct Case {
        std::vector<std::string> plain, ssl;
        std::vector<std::string> want_plain, answered;
    };
    // 443 does not join the plain ports in these rows. In the second row 8443 becomes plain; in
    // the first, where 443 comes ahead of it, it does not, and 443 is answered. In the third, 9443
    // joins 8080 and 80, and the result comes out sorted as 80, 8080, 9443.
    const Case cases[] = {
        {{"80"}, {"443", "8443"}, {"80"}, {"443"}},
        {{"80"}, {"8443"}, {"80", "8443"}, {}},
        {{"8080", "80"}, {"9443", "443"}, {"80", "8080", "9443"}, {}},
        {{"80"}, {}, {"80"}, {}},
    };
    pl::testing::TempHome home;
    for (const auto& c : cases) {
        auto stored = pl::testing::NewSite("a_0", {"a.com"});
        stored.Server.ListenPort = c.plain;
        stored.Server.ListenSslPort = c.ssl;
        stored.Server.Ssl.IsSsl = 1;
        stored.Server.Ssl.ForceHttps = 1;
        stored.Server.Ssl.SslName = "a.com";
        // The two sites differ in IsSsl alone, so every change seen below comes from switching it
        // off.
        auto requested = stored;
        requested.Server.Ssl.IsSsl = 0;
        auto [site, answered] = CloseCert(stored, requested);
        EXPECT_EQ(site.Server.ListenPort, c.want_plain);
        EXPECT_TRUE(site.Server.ListenSslPort.empty());
        EXPECT_EQ(answered, c.answered);
        EXPECT_EQ(site.Server.Ssl.IsSsl, 0);
        EXPECT_EQ(site.Server.Ssl.ForceHttps, 0);
        // Both switches go to 0 and the HTTPS ports are emptied, but the certificate's name stays
        // on the site.
        EXPECT_EQ(site.Server.Ssl.SslName, "a.com");
    }
    // Only a stored "on" with a requested "off" changes anything.
    auto stored = pl::testing::NewSite("a_0", {"a.com"});
    stored.Server.ListenSslPort = {"443"};
    // The same site is passed as stored and requested, so there is no switch from on to off and
    // the HTTPS port must survive.
    auto [same, none] = CloseCert(stored, stored);
    EXPECT_EQ(same.Server.ListenSslPort, (std::vector<std::string>{"443"}));
    EXPECT_TRUE(none.empty());
}

// Sites are made through the create_site route, so the tests start from the same rows and vhost
// files a user's site would have. The helpers then read the stored state straight from the
// database.
class Deploy : public pl::testing::SiteApiTest {
protected:
    // The site name is the domain up to its first dot, so "a.example.com" is shown as "a" in
    // messages while its id is "a_example_com_0". The fatal assertion ends only this helper, which
    // is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void AddSite(const std::string& domain, std::vector<std::string> plain = {"80"}) {
        auto body = SiteRequest({domain});
        body["site_name"] = domain.substr(0, domain.find('.'));
        body["server"]["listen_port"] = plain;
        auto reply = Call("create_site", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    // The server column holds JSON text, so it is decoded before comparing. An unknown id gives a
    // null Json.
    Json Server(const std::string& id) {
        auto rows = Rows("SELECT server FROM site_info WHERE site_id = '" + id + "'");
        return rows.empty() ? Json() : JsonDecode(rows[0]["server"].get<std::string>()).value();
    }
    // The ports are text and sort as text, so "443" comes before "80" in the expected rows.
    Json Ports(const std::string& id) {
        return Rows("SELECT domain_string, port FROM site_check WHERE site_id = '" + id + "' ORDER BY port");
    }
};

TEST_F(Deploy, PairOnTwoSitesAndAMissingOne) {
    ASSERT_NO_FATAL_FAILURE(AddSite("a.example.com"));
    ASSERT_NO_FATAL_FAILURE(AddSite("c.example.com", {"8080"}));
    const auto pair = Cert({"a.example.com", "c.example.com"});

    Json body = Json::object();
    // b_example_com_0 was not created. It sits between the two real sites, so the run must go on
    // past a failure to reach c.
    body["site_ids"] = Json::array({"a_example_com_0", "b_example_com_0", "c_example_com_0"});
    body["ssl_name"] = "shared";
    body["full_chain"] = pair.chain;
    // A key from a different certificate fails the whole request with one general text, not with a
    // summary per site.
    body["private_key"] = pl::testing::MakeSelfSigned({"x.example.com"}).key;
    EXPECT_EQ(Res(Call("deploy_ssl", body)), "开启ssl证书失败，检测到错误的证书或密钥格式，请检查！");

    body["private_key"] = pair.key;
    auto reply = Call("deploy_ssl", body);
    EXPECT_EQ(reply.status, 200);
    // One success is enough for status 200. The missing site has no stored name to print, so the
    // failure brackets are empty.
    EXPECT_EQ(Res(reply), "网站【a,c】安装证书成功,</br>网站【】安装证书失败");

    // a: "80" stays, "443" is added; c: its one port becomes the HTTPS port.
    auto a = Server("a_example_com_0");
    EXPECT_EQ(a["listen_port"], Json::array({"80"}));
    EXPECT_EQ(a["listen_ssl_port"], Json::array({"443"}));
    EXPECT_EQ(a["ssl"]["is_ssl"], 1);
    EXPECT_EQ(a["ssl"]["ssl_name"], "shared");
    EXPECT_EQ(Ports("a_example_com_0"),
              pl::testing::J(R"([{"domain_string":"a.example.com","port":"443"},{"domain_string":"a.example.com","port":"80"}])"));
    auto c = Server("c_example_com_0");
    // c gave up its one plain port, and the emptied list is stored as null, not as an empty array.
    EXPECT_EQ(c["listen_port"], Json());
    EXPECT_EQ(c["listen_ssl_port"], Json::array({"8080"}));
    EXPECT_NE(ReadText(Vhost("a_example_com_0")).find("\tlisten 80;\n\tlisten 443 ssl http2;\n"), std::string::npos);
    EXPECT_NE(ReadText(Vhost("c_example_com_0")).find("\tlisten 8080 ssl http2;\n"), std::string::npos);
    // The pair is kept twice: in the store under the certificate's name, and per site under the
    // site's id. Both are written without surrounding whitespace, hence the trimmed comparison.
    EXPECT_EQ(ReadText(Root("/www/palisor/vhost/ssl/shared/privkey.pem")), common::TrimSpace(pair.key));
    EXPECT_EQ(ReadText(Root("/www/palisor/nginx/conf.d/cert/c_example_com_0/fullchain.pem")),
              common::TrimSpace(pair.chain));

    // The newest entry of this log type must carry the same summary the caller got.
    auto log = pub::S("logs").Field({"content"}).Where("log_type = 8").Order("id", "desc").Find();
    EXPECT_EQ((*log)["content"], "网站【a,c】安装证书成功,</br>网站【】安装证书失败");

    // Every site failing is a failure reply with the failure text alone.
    body["site_ids"] = Json::array({"nope_0"});
    reply = Call("deploy_ssl", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(Res(reply), "网站【】安装证书失败");
    body.erase("site_ids");
    EXPECT_EQ(Res(Call("deploy_ssl", body)), "参数错误");
    // An empty list of sites passes the parameter check that the absent one failed, so the next
    // complaint is about the empty chain.
    body["site_ids"] = Json::array();
    body["full_chain"] = "";
    EXPECT_EQ(Res(Call("deploy_ssl", body)), "证书内容不能为空");
}

TEST_F(Deploy, AFailingSiteKeepsItsRecordAndFiles) {
    ASSERT_NO_FATAL_FAILURE(AddSite("a.example.com"));
    // Plain ports 80 and 443 leave no port to turn into HTTPS, the same refusal as the {"80",
    // "443"} row of the port table, so d fails for a different reason than a.
    ASSERT_NO_FATAL_FAILURE(AddSite("d.example.com", {"80", "443"}));
    // Another site already serves a.example.com on 443.
    ASSERT_TRUE(conn->Exec("INSERT INTO site_check (site_id, domain_string, port) VALUES ('z_0', 'a.example.com', '443')").ok());
    // update_time is part of the snapshot, so the comparison covers the timestamp as well as the
    // server settings.
    const auto before_a = Rows("SELECT server, update_time FROM site_info WHERE site_id = 'a_example_com_0'");
    const auto vhost_a = ReadText(Vhost("a_example_com_0"));
    const auto pair = Cert({"a.example.com"});

    DeployRequest req;
    req.site_ids = {"a_example_com_0", "d_example_com_0"};
    req.ssl_name = "a.example.com";
    req.full_chain = pair.chain;
    req.private_key = pair.key;
    // Site a has port 80 alone and would gain 443, which collides with the row of z_0. Both sites
    // fail, so the summary has no success part.
    auto summary = DeployToSites(req);
    EXPECT_EQ(summary.Text(), "网站【a,d】安装证书失败");
    EXPECT_EQ(Rows("SELECT server, update_time FROM site_info WHERE site_id = 'a_example_com_0'"), before_a);
    EXPECT_EQ(ReadText(Vhost("a_example_com_0")), vhost_a);
    EXPECT_FALSE(common::PathExists(Root("/www/palisor/nginx/conf.d/cert/a_example_com_0")));
    // With no site served, the shared store must not keep a folder for the certificate, just as a
    // has no copy of its own.
    EXPECT_FALSE(common::PathExists(Root("/www/palisor/vhost/ssl/a.example.com")));
    EXPECT_EQ(Server("d_example_com_0")["ssl"]["is_ssl"], 0);
}

TEST_F(Deploy, IssuanceRecordsItsFolderOnce) {
    ASSERT_NO_FATAL_FAILURE(AddSite("a.example.com"));
    const auto pair = Cert({"a.example.com"});
    // The second round stands for a renewal: it must succeed again and leave a single ssl_info
    // row, not add another. The names are stored as keys of a JSON object, so they come back
    // sorted, with "a.example.com" first although it was passed second.
    for (int i = 0; i < 2; ++i)
        ASSERT_FALSE(DeploySsl({"a_example_com_0"}, "a.example.com", pair.chain, pair.key, "letsencrypt",
                               "/www/palisor/vhost/ssl/", {"www.a.example.com", "a.example.com"}, "http"));
    EXPECT_EQ(Rows("SELECT site_id, ssl_name, ssl_type, ssl_path, domains, apply_type FROM ssl_info"),
              pl::testing::J(R"([{"apply_type":"http","domains":"{\"a.example.com\":\"1\",\"www.a.example.com\":\"1\"}",)"
                             R"("site_id":"a_example_com_0","ssl_name":"a.example.com","ssl_path":"/www/palisor/vhost/ssl/",)"
                             R"("ssl_type":"letsencrypt"}])"));
    EXPECT_EQ(DeploySsl({"nope_0"}, "", pair.chain, pair.key, "letsencrypt", "/www/palisor/vhost/ssl/", {}, "http").Error(),
              "网站【】安装证书失败");
    // The chain is checked before the sites, so an empty list of sites still gets the text about
    // the missing certificate.
    EXPECT_EQ(DeploySsl({}, "", "", pair.key, "", "", {}, "").Error(), "证书内容不能为空");
}

TEST_F(Deploy, OpenCertChecksAndCertificateRoutes) {
    ASSERT_NO_FATAL_FAILURE(AddSite("a.example.com"));
    ASSERT_NO_FATAL_FAILURE(AddSite("b.example.com", {"8443"}));
    const auto pair = Cert({"a.example.com"});
    auto stored = GetSiteJson("a_example_com_0").value();
    // The request starts as a copy of the stored site with a pair pasted in. Its plain ports are
    // cleared to show further down that the opened site keeps the stored ones.
    auto requested = stored;
    requested.Server.Ssl.FullChain = pair.chain;
    requested.Server.Ssl.PrivateKey = pair.key;
    requested.Server.ListenPort.clear();

    // Port 80 cannot carry HTTPS, 0 lies outside 1 to 65535, and an empty list is no way to switch
    // HTTPS off; the text points to certificate management for that.
    const std::pair<std::vector<std::string>, const char*> refused[] = {
        {{"80"}, "端口【80】不正确，不支持使用80端口开启ssl证书"},
        {{"0"}, "端口【0】不正确，端口范围为1-65535"},
        {{}, "ssl端口不能为空,如需要关闭ssl，请在ssl证书管理中关闭！"},
    };
    for (const auto& [ports, text] : refused) {
        requested.Server.ListenSslPort = ports;
        EXPECT_EQ(OpenCert(stored, requested).err().Error(), text);
    }
    // a.example.com on 8443 belongs to no other site, but make it so.
    ASSERT_TRUE(conn->Exec("UPDATE site_check SET domain_string = 'a.example.com' WHERE site_id = 'b_example_com_0'").ok());
    requested.Server.ListenSslPort = {"8443"};
    // The row of b_example_com_0 now claims this domain on 8443, and a pair of domain and port may
    // belong to one site only.
    EXPECT_EQ(OpenCert(stored, requested).err().Error(), "域名端口【a.example.com】:【8443】已经添加过");
    requested.Server.ListenSslPort = {"443"};
    auto opened = OpenCert(stored, requested);
    ASSERT_TRUE(opened.ok()) << opened.err().Error();
    EXPECT_EQ(opened->Server.ListenSslPort, (std::vector<std::string>{"443"}));
    // The request's plain ports were empty, so this 80 comes from the stored site.
    EXPECT_EQ(opened->Server.ListenPort, (std::vector<std::string>{"80"}));
    EXPECT_EQ(opened->Server.Ssl.SslName, "a.example.com");

    // The store's routes.
    auto list = Call("get_all_ssl", Json::object());
    ASSERT_EQ(list.status, 200);
    // OpenCert also put the pair into the store, so the list shows it with no deploy_ssl call in
    // this test.
    EXPECT_EQ(pl::testing::Body(list)["res"][0]["ssl_name"], "a.example.com");
    EXPECT_EQ(pl::testing::Body(Call("get_ssl_protocols", Json::object()))["res"],
              Json::array({"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"}));
    auto zip = Call("download_ssl", Json{{"site_id", "a_example_com_0"}});
    EXPECT_EQ(zip.status, 200);
    // A zip file begins with the letters PK.
    EXPECT_EQ(zip.body.substr(0, 2), "PK");
    EXPECT_EQ(Res(Call("download_ssl", Json{{"site_id", "../x"}})), "参数错误");
    // The archive is sent in the reply and must not stay on disk, since it contains the private
    // key.
    EXPECT_FALSE(common::PathExists(Root("/www/palisor/nginx/conf.d/zip/a_example_com_0.zip")));

    // Two sites share the certificate and y_0 has a second one, so the delete must go by
    // certificate name and not by site.
    ASSERT_TRUE(conn->Exec("INSERT INTO ssl_info (site_id, ssl_name, domains) VALUES ('x_0', 'a.example.com', '{}'), "
                           "('y_0', 'a.example.com', '{}'), ('y_0', 'other', '{}')")
                    .ok());
    EXPECT_EQ(Res(Call("delete_ssl", Json{{"ssl_name", "a.example.com"}})), "删除成功");
    EXPECT_EQ(Rows("SELECT ssl_name FROM ssl_info"), pl::testing::J(R"([{"ssl_name":"other"}])"));
    EXPECT_FALSE(common::PathExists(Root("/www/palisor/vhost/ssl/a.example.com")));
    // The site keeps its own copy.
    EXPECT_TRUE(common::PathExists(Root("/www/palisor/nginx/conf.d/cert/a_example_com_0/privkey.pem")));
    // Deleting a name that is not in the store counts as success, while a name with path parts or
    // no name at all is a parameter error.
    EXPECT_EQ(Res(Call("delete_ssl", Json{{"ssl_name", "never-there"}})), "删除成功");
    EXPECT_EQ(Res(Call("delete_ssl", Json{{"ssl_name", "../x"}})), "参数错误");
    EXPECT_EQ(Res(Call("delete_ssl", Json::object())), "参数错误");
    // An empty store is answered with null, not with an empty array.
    EXPECT_EQ(pl::testing::Body(Call("get_all_ssl", Json::object()))["res"], Json());
}

}  // namespace
}  // namespace pl::modules
