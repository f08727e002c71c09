// The certificate store: pair checks in memory, the facts of a pair, installing, listing.
#include "modules/certificates.h"

#include <gtest/gtest.h>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "support/files.h"
#include "support/manual_clock.h"
#include "support/openssl_cert.h"
#include "support/temp_home.h"
#include "types/ssl.h"

namespace pl::modules {
namespace {

using pl::testing::MakeSelfSigned;
using pl::testing::PemPair;

// The pairs are shared by all tests of the suite and must not be changed by any of them. home_
// belongs to the single test, so files installed in one test are not seen in another.
class CertStore : public ::testing::Test {
protected:
    // Made once for the whole suite: openssl takes its time.
    static void SetUpTestSuite() {
        site_ = new PemPair(MakeSelfSigned({"www.example.com", "example.com"}));
        wildcard_ = new PemPair(MakeSelfSigned({"*.example.org", "example.org"}));
        other_ = new PemPair(MakeSelfSigned({"other.example.net"}));
        // The last argument leaves out the DNS names, so the pair check has to fall back to the
        // common name.
        no_names_ = new PemPair(MakeSelfSigned({"plain.example.com"}, 30, false));
    }
    static void TearDownTestSuite() {
        for (auto* p : {site_, wildcard_, other_, no_names_}) delete p;
    }
    std::string Store(const std::string& name) const { return home_.Root("/www/palisor/vhost/ssl/" + name); }

    static PemPair *site_, *wildcard_, *other_, *no_names_;
    pl::testing::TempHome home_;
};
// Static members need this definition outside the class. The pointers are null until
// SetUpTestSuite() fills them.
PemPair *CertStore::site_, *CertStore::wildcard_, *CertStore::other_, *CertStore::no_names_;

TEST_F(CertStore, PairChecks) {
    struct Case {
        const char* what;
        std::string chain, key;
        std::pair<std::string, bool> want;
    };
    // Accepted pairs return the site's name: the first DNS name, or the common name when there are
    // none. The wildcard's "*.example.org" comes back as "example.org". In a chain of two, the
    // first certificate has to match the key. Every refusal gives an empty name and false.
    const Case cases[] = {
        {"valid", site_->chain, site_->key, {"www.example.com", true}},
        {"chain with two certificates", site_->chain + other_->chain, site_->key, {"www.example.com", true}},
        {"wildcard first name", wildcard_->chain, wildcard_->key, {"example.org", true}},
        {"no DNS names: the common name", no_names_->chain, no_names_->key, {"plain.example.com", true}},
        {"key of another certificate", site_->chain, other_->key, {"", false}},
        {"no PEM at all", "hello", site_->key, {"", false}},
        {"key file holding a certificate", site_->chain, site_->chain, {"", false}},
        {"damaged certificate block", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", site_->key, {"", false}},
        {"empty", "", "", {"", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckSslInfo(c.chain, c.key), c.want);
    }
    // CheckCertPair reports the reason as an error text, where CheckSslInfo has nothing but false.
    EXPECT_EQ(CheckCertPair(site_->chain, other_->key).err().Error(), kBadCertText);
    // Nothing is written while checking.
    EXPECT_FALSE(common::PathExists(home_.Root("/www/palisor/nginx/conf.d/cert/test.fullchain.pem")));

    // The project's clock is moved 40 days ahead, beyond the certificate's validity. The pair that
    // passed above now fails, which shows that expiry is judged by this clock and not by the
    // system's.
    pl::testing::ManualClock clk(clock::Now() + std::chrono::hours(24 * 40));
    auto expired = CheckCertPair(site_->chain, site_->key);
    EXPECT_FALSE(expired.ok());
    EXPECT_NE(expired.err().Error().find("过期"), std::string::npos) << expired.err().Error();
}

TEST_F(CertStore, FactsOfAPair) {
    const std::string dir = home_.Root("/p");
    pl::testing::WriteText(dir + "/fullchain.pem", site_->chain);
    pl::testing::WriteText(dir + "/privkey.pem", site_->key);
    pl::testing::WriteText(dir + "/wrong.pem", other_->key);

    auto info = GetSslInfo(dir + "/fullchain.pem", dir + "/privkey.pem");
    EXPECT_EQ(info.Brand, "www.example.com");  // self-signed: the issuer is the subject
    EXPECT_EQ(info.Domains, (std::vector<std::string>{"www.example.com", "example.com"}));
    // A UTC time such as 2030-01-02T03:04:05Z has 20 characters, the last being Z.
    EXPECT_EQ(info.NotAfter.size(), 20u);
    EXPECT_EQ(info.NotAfter.back(), 'Z');
    EXPECT_EQ(info.Fullchain, site_->chain);

    // When the key does not fit, both file texts are still returned, but the facts stay unset: the
    // zero time and no domains.
    auto mismatched = GetSslInfo(dir + "/fullchain.pem", dir + "/wrong.pem");
    EXPECT_EQ(mismatched.Fullchain, site_->chain);
    EXPECT_EQ(mismatched.Privkey, other_->key);
    EXPECT_EQ(mismatched.NotAfter, types::kZeroTimeText);
    EXPECT_TRUE(mismatched.Domains.empty());

    // If the chain cannot be read, the key is not returned either, even though its file exists.
    EXPECT_EQ(GetSslInfo(dir + "/missing.pem", dir + "/privkey.pem").Privkey, "");
}

TEST_F(CertStore, InstallListAndDelete) {
    // Both the site id and the certificate name become folder names, so each is tried with path
    // parts and with an empty text.
    for (const char* bad : {"../x", "a/b", "..", ""}) {
        EXPECT_EQ(installCert(site_->key, site_->chain, "site_0", bad).Error(), "参数错误") << bad;
        EXPECT_EQ(installCert(site_->key, site_->chain, bad, "name").Error(), "参数错误") << bad;
    }
    // The names are checked before anything is written, so not even the parent folder exists.
    EXPECT_FALSE(common::PathExists(home_.Root("/www/palisor/vhost")));

    ASSERT_FALSE(installCert(site_->key, site_->chain, "site_0", "www.example.com"));
    // An existing folder is overwritten file by file; what else it holds stays.
    pl::testing::WriteText(Store("www.example.com") + "/note.txt", "kept");
    // The same folder gets a different pair, so the key read back below shows that the old one was
    // replaced.
    ASSERT_FALSE(installCert(wildcard_->key, wildcard_->chain, "site_0", "www.example.com"));
    // Store and site copy follow the same rules: folder and key are for the owner alone, while the
    // chain may be read by others.
    for (const auto& dir : {Store("www.example.com"), home_.Root("/www/palisor/nginx/conf.d/cert/site_0")}) {
        EXPECT_EQ(pl::testing::FileMode(dir), 0700u);
        EXPECT_EQ(pl::testing::FileMode(dir + "/privkey.pem"), 0600u);
        EXPECT_EQ(pl::testing::FileMode(dir + "/fullchain.pem"), 0644u);
        EXPECT_EQ(pl::testing::ReadText(dir + "/privkey.pem"), wildcard_->key);
    }
    EXPECT_EQ(pl::testing::ReadText(Store("www.example.com") + "/note.txt"), "kept");

    // Listing: folders whose pair loads, in name order.
    ASSERT_FALSE(installCert(other_->key, other_->chain, "site_1", "a.example.net"));
    // These folders are written directly, to put pairs into the store that do not load: one with a
    // foreign key and one with no key.
    pl::testing::WriteText(Store("b-mismatched/fullchain.pem"), site_->chain);
    pl::testing::WriteText(Store("b-mismatched/privkey.pem"), other_->key);
    pl::testing::WriteText(Store("c-no-key/fullchain.pem"), site_->chain);
    auto list = GetAllSslInfo();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].SslName, "a.example.net");
    EXPECT_EQ(list[1].SslName, "www.example.com");
    // SslName is the folder's name, while the domains come from the certificate inside, here the
    // wildcard pair of the second install.
    EXPECT_EQ(list[1].Domains, (std::vector<std::string>{"*.example.org", "example.org"}));

    for (const char* bad : {"../x", "a/b", ".."}) EXPECT_EQ(DelSslInfo(bad).Error(), "参数错误");
}

}  // namespace
}  // namespace pl::modules
