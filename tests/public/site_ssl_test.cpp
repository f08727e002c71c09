// Certificates of file-held sites: the pair test, installation with its file modes, the store
// listing and the facts shown per site.
#include "public/site_ssl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/common/fsutil.h"
#include "public/file_site_fixture.h"
#include "public/shell.h"
#include "public/site_create.h"
#include "support/openssl_cert.h"

namespace pl::pub {
namespace {

using ::pl::testing::FileMode;
using ::pl::testing::MakeSelfSigned;
using ::pl::testing::PemPair;
using ::pl::testing::WriteText;

// A certificate that names no DNS host, only its common name (issuer = subject).
PemPair WithoutDnsNames() {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/palisor-cert.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    auto r = Exec("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                              dir + "/k.pem", "-out", dir + "/c.pem", "-days", "5", "-subj", "/CN=Plain Issuer"});
    EXPECT_FALSE(r.failure) << r.err;
    // Both texts are read into strings before the folder goes away, so the returned pair does not
    // depend on any file.
    PemPair p{common::ReadFile(dir + "/c.pem").value(), common::ReadFile(dir + "/k.pem").value()};
    std::filesystem::remove_all(dir);
    return p;
}

class SiteSslTest : public ::pl::testing::FileSiteTest {};

// CheckSslInfo answers with a host name and a verdict. The host comes back empty both on a failed
// check and on a pass without names, so callers have to look at the verdict and not at the host.
TEST_F(SiteSslTest, PairTest) {
    // The wildcard comes first on purpose: the expected host is "a.com", so a leading "*." must
    // not reach the caller.
    const PemPair wild = MakeSelfSigned({"*.a.com", "a.com"});
    const PemPair other = MakeSelfSigned({"b.com"});
    const PemPair plain = WithoutDnsNames();
    struct Case {
        const char* name;
        std::string chain, key;
        bool check;
        std::string host;
        bool pass;
    } cases[] = {
        {"wildcard first name", wild.chain, wild.key, true, "a.com", true},
        {"key of another pair", wild.chain, other.key, true, "", false},
        {"issuer only", plain.chain, plain.key, true, "", true},
        {"not PEM", "hello", "world", true, "", false},
        {"not asked", "hello", "world", false, "", true},
    };
    for (const auto& c : cases) {
        // With the check flag off, even "hello" and "world" pass, with an empty host.
        auto [host, pass] = CheckSslInfo(c.chain, c.key, c.check);
        EXPECT_EQ(host, c.host) << c.name;
        EXPECT_EQ(pass, c.pass) << c.name;
    }
    // The test writes nothing.
    EXPECT_FALSE(Exists("/www/palisor/nginx/conf.d/cert/test.fullchain.pem"));
    EXPECT_FALSE(Exists("/www/palisor/nginx/conf.d/cert/test.privkey.pem"));
}

TEST_F(SiteSslTest, InstallWritesBothCopiesWithPrivateKeysHidden) {
    const PemPair wild = MakeSelfSigned({"*.a.com", "a.com"});
    // AddCert takes the key before the chain, the reverse of CheckSslInfo. Both are plain strings,
    // so the compiler does not catch a swap.
    ASSERT_FALSE(AddCert(wild.key, wild.chain, "a_com", "a.com"));
    // One copy is filed under the host name, the other under the site id.
    for (const char* dir : {"/www/palisor/vhost/ssl/a.com/", "/www/palisor/nginx/conf.d/cert/a_com/"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(Read(std::string(dir) + "fullchain.pem"), wild.chain);
        EXPECT_EQ(Read(std::string(dir) + "privkey.pem"), wild.key);
        EXPECT_EQ(FileMode(Root(std::string(dir) + "privkey.pem")), 0600u);
        EXPECT_EQ(FileMode(Root(std::string(dir) + "fullchain.pem")), 0644u);
    }
    // The site's folder itself is closed to other users, on top of the 0600 of the key inside it.
    EXPECT_EQ(FileMode(Root("/www/palisor/nginx/conf.d/cert/a_com")), 0700u);

    // No host name: the store files go into the store folder itself.
    const PemPair plain = WithoutDnsNames();
    ASSERT_FALSE(AddCert(plain.key, plain.chain, "p_com", ""));
    EXPECT_EQ(Read("/www/palisor/vhost/ssl/privkey.pem"), plain.key);
    // Each pair has one bad part: "../x" as host would climb out of the store, and "a/b" as site
    // would add a folder level. Both become path parts, so both are refused with the same error.
    for (const auto& [host, site] : {std::pair{"../x", "p_com"}, std::pair{"a.com", "a/b"}})
        EXPECT_EQ(AddCert(plain.key, plain.chain, site, host).Error(), "参数错误");
}

TEST_F(SiteSslTest, StoreListingAndSiteFacts) {
    const PemPair a = MakeSelfSigned({"a.com"}), b = MakeSelfSigned({"b.com", "www.b.com"});
    // b.com is written before a.com while the listing is expected to start with a.com, so the
    // result cannot simply follow the order of creation.
    WriteText(Root("/www/palisor/vhost/ssl/b.com/fullchain.pem"), b.chain);
    WriteText(Root("/www/palisor/vhost/ssl/b.com/privkey.pem"), b.key);
    WriteText(Root("/www/palisor/vhost/ssl/a.com/fullchain.pem"), a.chain);
    WriteText(Root("/www/palisor/vhost/ssl/a.com/privkey.pem"), a.key);
    // The two unusable folders, one without a key and one with the key of another certificate,
    // have names that sort before "a.com". If they were not skipped, they would turn up at the
    // front of the list.
    WriteText(Root("/www/palisor/vhost/ssl/0-no-key/fullchain.pem"), a.chain);
    WriteText(Root("/www/palisor/vhost/ssl/1-mismatch/fullchain.pem"), a.chain);
    WriteText(Root("/www/palisor/vhost/ssl/1-mismatch/privkey.pem"), b.key);
    const auto all = GetAllSslInfo();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].SslName, "a.com");
    EXPECT_EQ(all[1].SslName, "b.com");
    EXPECT_EQ(all[1].Domains, (std::vector<std::string>{"b.com", "www.b.com"}));
    EXPECT_EQ(all[1].Brand, "b.com");
    // Twenty characters is the length of a UTC time such as 2030-01-02T03:04:05Z.
    EXPECT_EQ(all[1].NotAfter.size(), 20u);
    EXPECT_EQ(all[1].Privkey, b.key);

    // A site without its own pair: zero facts and the record's two flags.
    NewSiteSettings s;
    s.polling_algorithm = "round_robin";
    SiteJson site = NewSiteJson("c_com", {"c.com"}, {"http://10.0.0.1"}, false, s);
    // Set by hand after the record is built, so that the true read back below can only come from
    // the stored record.
    site.ForceHttps = true;
    ASSERT_FALSE(WriteSiteJson(site));
    const SslInfo facts = GetSslInfoBySiteId("c_com");
    EXPECT_EQ(facts.NotAfter, kZeroSslTime);
    EXPECT_EQ(facts.Fullchain, "");
    EXPECT_TRUE(facts.ForceHttps);
    EXPECT_FALSE(facts.IsHttps);
}

TEST_F(SiteSslTest, TlsPartDefaults) {
    // The call starts from a default SiteJson, so the values below need no input besides the name
    // "x".
    const SiteJson site = AddSslJson("x", "", {}, SiteJson{});
    const auto& ssl = site.Server.Ssl;
    // The configuration names the pair under /etc/nginx/cert, not under the /www/palisor folders
    // that AddCert fills.
    EXPECT_EQ(ssl.SslCertificate, "/etc/nginx/cert/x/fullchain.pem");
    EXPECT_EQ(ssl.SslCertificateKey, "/etc/nginx/cert/x/privkey.pem");
    // The three protocols are one string in a list of one element; a list of three would fail
    // here.
    EXPECT_EQ(ssl.SslProtocols, (std::vector<std::string>{"TLSv1.1 TLSv1.2 TLSv1.3"}));
    EXPECT_EQ(ssl.SslCiphers, (std::vector<std::string>{kDefaultSslCiphers}));
    // 497 is nginx's own status for a plain HTTP request on an HTTPS port, so such a request is
    // sent on to the https address.
    EXPECT_EQ(ssl.ErrorPage, (std::vector<std::string>{"497  https://$host$request_uri"}));
}

}  // namespace
}  // namespace pl::pub
