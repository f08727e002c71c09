// Whole-record edits of file-held sites: TLS on and off, TLS settings, name, CDN flag, forced
// HTTPS, restore from the backup copy, the user include text, logs and run mode.
#include "public/site_edit.h"

#include <gtest/gtest.h>

#include "core/common/json.h"
#include "public/file_site_fixture.h"
#include "public/site_ssl.h"
#include "support/openssl_cert.h"

namespace pl::pub {
namespace {

using ::pl::testing::WriteText;

// Edits whole site records and checks the saved record, the rendered vhost text and the answers
// given. Steps within a test often build on earlier ones: a certificate installed on one site
// takes a.com:443 from the next, and the CDN flag changes the text that a later rollback must
// return to. Where nginx is made to complain, the refused edit comes first and the complaint is
// cleared before the accepted one.
class SiteEditTest : public ::pl::testing::FileSiteTest {
protected:
    std::string ListenOf(const std::string& id) { return JsonDump(ToJson(Record(id).Server.Listen)); }
};

TEST_F(SiteEditTest, TlsOnFindsAPortOrRefuses) {
    const auto pair = ::pl::testing::MakeSelfSigned({"a.com"});
    SeedSite("a_com", {"a.com"});
    ASSERT_FALSE(InstallCert(pair.key, pair.chain, "a_com").second);
    SiteJson a = Record("a_com");
    EXPECT_TRUE(a.IsSsl);
    EXPECT_EQ(ListenOf("a_com"), R"([["80"],["443 ssl http2"]])");
    EXPECT_EQ(a.Server.Ssl.SslCertificate, "/etc/nginx/cert/a_com/fullchain.pem");
    EXPECT_NE(Read("/www/palisor/nginx/conf.d/vhost/a_com.conf").find("\tlisten 443 ssl http2;\n"), std::string::npos);

    // a.com:443 is taken now: a second site of that host needs a port of its own for TLS.
    SeedSite("b_com", {"a.com"}, {"http://10.0.0.2"}, [](SiteJson& s) { s.Server.Listen = {{"80"}, {"8443"}}; });
    // a_com holds 443 for this host, so the spare port 8443 becomes the TLS one and 80 stays
    // plain.
    ASSERT_FALSE(InstallCert(pair.key, pair.chain, "b_com").second);
    EXPECT_EQ(ListenOf("b_com"), R"([["80"],["8443 ssl http2"]])");
    // With port 80 alone nothing is left to carry TLS, so the install fails and names the taken
    // pair.
    SeedSite("c_com", {"a.com"}, {"http://10.0.0.3"});
    EXPECT_EQ(InstallCert(pair.key, pair.chain, "c_com").second.Error(),
              " 此域名已经在配置文件中监听443端口并且未指定其他端口，无法开启证书！</br>a.com:443");

    // Turning TLS on without a pair is refused, not answered as success.
    SiteEdit edit;
    edit.names = {"a.com"};
    edit.tls = true;
    edit.polling_algorithm = "round_robin";
    EXPECT_EQ(ModifySiteJson("c_com", edit).second.Error(), "证书内容不能为空");
    EXPECT_FALSE(Record("c_com").IsSsl);
    // The key does not belong to this chain. c_com also lacks a free TLS port, so this message
    // shows that the pair is checked before the ports.
    EXPECT_EQ(InstallCert(pair.key, ::pl::testing::MakeSelfSigned({"x.com"}).chain, "c_com").second.Error(),
              "启用失败，检测到错误的证书或密钥格式，请检查！");

    // An edit without TLS of a TLS site keeps it; a site without tags gains a plain 80.
    edit.tls = false;
    edit.site_name = "renamed";
    edit.origins = {"http://10.0.0.7"};
    ASSERT_FALSE(ModifySiteJson("a_com", edit).second);
    a = Record("a_com");
    EXPECT_TRUE(a.IsSsl);
    EXPECT_EQ(a.SiteName, "renamed");
    EXPECT_EQ(a.Server.Ssl.SslCertificateKey, "/etc/nginx/cert/a_com/privkey.pem");
    EXPECT_EQ(ListenOf("a_com"), R"([["80"],["443 ssl http2"]])");
    SeedSite("d_com", {"d.com"}, {"http://10.0.0.4"}, [](SiteJson& s) { s.Server.ListenTag.clear(); });
    edit.names = {"d.com"};
    ASSERT_FALSE(ModifySiteJson("d_com", edit).second);
    EXPECT_EQ(ListenOf("d_com"), R"([["80"],["80"]])");
    // The record now lists 80 twice, but nginx rejects a repeated listen in one server block, so
    // the rendered text must not follow the IPv4 and IPv6 pair with another listen 80.
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/vhost/d_com.conf").find("\tlisten 80;\n\tlisten [::]:80;\n\tlisten 80"),
              std::string::npos);
}

TEST_F(SiteEditTest, TlsOffAndTlsSettings) {
    using Listen = std::vector<std::vector<std::string>>;
    // Listen entries before and after TLS goes off. A lone 443 falls back to 80, a lone 8443 keeps
    // its number and loses the ssl flag, and 443 beside a plain 80 is dropped.
    const std::pair<Listen, std::string> cases[] = {
        {{{"443 ssl http2"}}, R"([["80"]])"},
        {{{"8443 ssl"}}, R"([["8443"]])"},
        {{{"80"}, {"443 ssl http2"}}, R"([["80"]])"},
        {{{"8443 ssl"}, {"443 ssl http2"}}, "[]"},
    };
    int n = 0;
    for (const auto& [listen, want] : cases) {
        const std::string id = "t" + std::to_string(n++);
        SeedSite(id, {id + ".com"}, {"http://10.0.0.1"}, [&](SiteJson& s) {
            s.Server.Listen = listen;
            s.IsSsl = true;
            // Set so the check below proves that turning TLS off clears the forced redirect too;
            // left on, it would send visitors to HTTPS that the site no longer serves.
            s.ForceHttps = true;
        });
        ASSERT_FALSE(RemoveSiteSslInfo(id));
        EXPECT_EQ(ListenOf(id), want) << id;
        EXPECT_FALSE(Record(id).IsSsl);
        EXPECT_FALSE(Record(id).ForceHttps);
    }

    SeedSite("p_com", {"p.com"});
    // A site without its own setting and an unknown id both get this comma-separated default; a
    // stored setting reads back separated by spaces.
    EXPECT_EQ(GetCurrentSslProtocols("p_com"), "TLSv1, TLSv1.1, TLSv1.2, TLSv1.3");
    EXPECT_EQ(GetCurrentSslProtocols("missing"), "TLSv1, TLSv1.1, TLSv1.2, TLSv1.3");
    const std::string record = Read("/www/palisor/vhost/site_json/p_com.json");
    EXPECT_EQ(SetSslSecureConfig("p_com", "X", {}).Error(), "sslCiphers或sslProtocols不能为空");
    EXPECT_EQ(SetSslSecureConfig("", "X", {"TLSv1.2"}).Error(), "网站ID不能为空");
    // A semicolon would end the nginx directive and start another, so such a cipher text is
    // refused; the colon and exclamation mark below pass.
    EXPECT_EQ(SetSslSecureConfig("p_com", "HIGH;include /etc/passwd", {"TLSv1.2"}).Error(), "参数错误");
    EXPECT_EQ(Read("/www/palisor/vhost/site_json/p_com.json"), record);
    ASSERT_FALSE(SetSslSecureConfig("p_com", "HIGH:!aNULL", {"TLSv1.2", "TLSv1.3"}));
    EXPECT_EQ(GetCurrentSslCiphers("p_com"), "HIGH:!aNULL");
    EXPECT_EQ(GetCurrentSslProtocols("p_com"), "TLSv1.2 TLSv1.3");
}

TEST_F(SiteEditTest, DeployCertNames) {
    SeedSite("a_com", {"a.com"});
    EXPECT_EQ(DeployCert("a_com", "../a.com").second.Error(), "参数错误");
    EXPECT_EQ(DeployCert("a_com", "..").second.Error(), "参数错误");
    // A chain without its key: the error gives the full path of the missing half.
    WriteText(Root("/www/palisor/vhost/ssl/half/fullchain.pem"), "x");
    EXPECT_EQ(DeployCert("a_com", "half").second.Error(), Root("/www/palisor/vhost/ssl/half/privkey.pem") + "不存在");
}

TEST_F(SiteEditTest, NameCdnRestoreAndForcedHttps) {
    SeedSite("a_com", {"a.com"});
    ASSERT_FALSE(CreateWafConfigJson("a_com", false));
    const std::string vhost = Read("/www/palisor/nginx/conf.d/vhost/a_com.conf");

    ASSERT_FALSE(ModifySiteName("a_com", "新名字"));
    EXPECT_EQ(Record("a_com").SiteName, "新名字");
    EXPECT_FALSE(Exists("/www/palisor/nginx/conf.d/backup/a_com.json.bak"));
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/vhost/a_com.conf"), vhost);

    // The flag goes into both copies, so a later write of both from the mirror keeps it.
    ASSERT_FALSE(SetCdn("a_com", true));
    EXPECT_TRUE(ReadJson("/www/palisor/nginx/conf.d/waf/config/site.json")["a_com"]["cdn"].get<bool>());
    EXPECT_TRUE(ReadJson("/www/palisor/vhost/site_json/site.json")["a_com"]["cdn"].get<bool>());
    const std::string sites = Read("/www/palisor/nginx/conf.d/waf/config/site.json");
    // An id without an entry is answered as success but adds nothing to the engine's file. The
    // comparison is on parsed JSON, so layout does not matter.
    ASSERT_FALSE(SetCdn("no_entry", true));
    EXPECT_EQ(ReadJson("/www/palisor/nginx/conf.d/waf/config/site.json"), JsonDecode(sites).value());

    // The edits so far have left no backup copy, so there is nothing to restore from.
    EXPECT_EQ(RestoreSite("a_com").Error(), "站点恢复失败");
    ASSERT_FALSE(RenderSiteConf("a_com"));  // the text as the engine's flag has it now
    // Baseline for the rollback and the restore below. The text now reflects the CDN flag, so the
    // one saved before SetCdn would no longer match.
    const std::string cdn_vhost = Read("/www/palisor/nginx/conf.d/vhost/a_com.conf");
    EXPECT_NE(cdn_vhost, vhost);
    // A refused forced-HTTPS text: the record and the vhost text come back.
    stand().DockerComplain("test", "nginx: [emerg] boom", 1);
    const std::string record = Read("/www/palisor/vhost/site_json/a_com.json");
    EXPECT_EQ(SetForceHttps("a_com", true).Error(), "nginx: [emerg] boom");
    EXPECT_EQ(Read("/www/palisor/vhost/site_json/a_com.json"), record);
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/vhost/a_com.conf"), cdn_vhost);
    stand().DockerComplain("test", "", 0);
    // Unlike the rename, this edit leaves a backup copy on success, and the restore below uses it
    // up.
    ASSERT_FALSE(SetForceHttps("a_com", true));
    EXPECT_TRUE(Record("a_com").ForceHttps);
    EXPECT_NE(Read("/www/palisor/nginx/conf.d/vhost/a_com.conf").find("if ($server_port !~ 443)"), std::string::npos);

    // The backup copy of that edit brings the record back.
    ASSERT_FALSE(RestoreSite("a_com"));
    EXPECT_FALSE(Record("a_com").ForceHttps);
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/vhost/a_com.conf"), cdn_vhost);
    EXPECT_FALSE(Exists("/www/palisor/nginx/conf.d/backup/a_com.json.bak"));
    EXPECT_EQ(NginxCalls().back(), "exec palisor_nginx nginx -s reload");
}

TEST_F(SiteEditTest, UserIncludeLogsAndRunMode) {
    SeedSite("a_com", {"a.com"});
    stand().DockerComplain("test", "nginx: [emerg] unknown directive \"bogus\"", 1);
    EXPECT_EQ(ModifyUserConfigInfo("a_com", "bogus on;").Error(), "nginx: [emerg] unknown directive \"bogus\"");
    EXPECT_EQ(GetUserConfigInfo("a_com"), "");
    stand().DockerComplain("test", "", 0);
    ASSERT_FALSE(ModifyUserConfigInfo("a_com", "add_header X-Site a;\n"));
    EXPECT_EQ(GetUserConfigInfo("a_com"), "add_header X-Site a;\n");
    // The backup holds the text from before the accepted change, which was empty because the
    // refused one was undone.
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/backup/a_com.conf.bak"), "");
    EXPECT_EQ(ModifyUserConfigInfo("../a_com", "x").Error(), "参数错误");

    WriteText(Root("/www/palisor/nginx/logs/a_com.log"), "a1\na2\n");
    WriteText(Root("/www/palisor/nginx/logs/a_com.error.log"), "e1\n");
    EXPECT_EQ(GetSiteLogInfo("a_com", "access"), "a1\na2\n");
    // An empty kind reads the access log; a bad id gives empty text rather than an error.
    EXPECT_EQ(GetSiteLogInfo("a_com", ""), "a1\na2\n");
    EXPECT_EQ(GetSiteLogInfo("a_com", "error"), "e1\n");
    EXPECT_EQ(GetSiteLogInfo("../etc", "error"), "");
    // Removed first, so the check shows that clearing a missing log creates it.
    std::remove(Root("/www/palisor/nginx/logs/a_com.error.log").c_str());
    EXPECT_TRUE(ClearSiteLog("a_com", "error").first);
    EXPECT_TRUE(Exists("/www/palisor/nginx/logs/a_com.error.log"));
    EXPECT_TRUE(ClearSiteLog("a_com", "access").first);
    EXPECT_EQ(Read("/www/palisor/nginx/logs/a_com.log"), "");

    // The mode is stored as a string here, so "2" must come back as the number 2; a null entry and
    // an absent one both give 0.
    WriteText(Root("/www/palisor/nginx/conf.d/waf/config/site.json"), R"({"a_com":{"mode":"2"},"b":null})");
    EXPECT_EQ(GetRunMode("a_com"), 2);
    EXPECT_EQ(GetRunMode("b"), 0);
    EXPECT_EQ(GetRunMode("c"), 0);
}

}  // namespace
}  // namespace pl::pub
