// Certificates by ACME: acme.sh is the stand-in script of support/acme_standin.h; the deployed
// site's text passes real `nginx -t`.
#include "modules/acmesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/common/fsutil.h"
#include "modules/site_api_fixture.h"
#include "providers/cron.h"
#include "providers/nginx_waf.h"
#include "public/notification/notification.h"
#include "support/acme_standin.h"

namespace pl::testing {
namespace {


class Acme : public SiteApiTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SiteApiTest::SetUp());
        ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn, "create_table_cluster_ssl_email.sql"));
        bin = home.Home("acme");
        ASSERT_NO_FATAL_FAILURE(InstallAcmeStandin(bin, Root("/root/.acme.sh")));
        modules::RegisterAcmesh();
        auto body = SiteRequest({"example.com", "www.example.com"});
        auto reply = Call("create_site", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        site = Rows("SELECT site_id FROM site_info")[0]["site_id"].get<std::string>();
    }
    void TearDown() override {
        RemoveAcmeStandin();
        SiteApiTest::TearDown();
    }
    void Mode(const std::string& m) { ASSERT_FALSE(common::WriteFileAtomic(bin + "/mode", m)); }
    HttpReply Acmesh(const std::string& action, const std::string& types, std::vector<std::string> domains = {"example.com", "www.example.com"}) {
        return browser->Post("/api/acmesh/" + action, Json{{"domain", domains}, {"types", types}, {"site_id", site}});
    }

    std::string bin, site;
};

TEST_F(Acme, DnsValidationGivesRecordsThenDeploysToTheSite) {
    auto apply = Acmesh("apply_cert", "dns");
    ASSERT_EQ(apply.status, 200) << apply.body;
    EXPECT_EQ(Res(apply), "_acme-challenge.example.com       v-example.com\n_acme-challenge.www.example.com       v-www.example.com");
    // Not resolving yet: the records again.
    EXPECT_EQ(Res(Acmesh("renew_cert", "dns")), Res(apply));
    Mode("ratelimit");
    EXPECT_EQ(Res(Acmesh("renew_cert", "dns")), "指定时间内颁发了太多的证书！");

    Mode("resolved");
    clk.Advance(std::chrono::minutes(1));  // past the new pair's start of validity
    auto renew = Acmesh("renew_cert", "dns");
    ASSERT_EQ(Res(renew), "证书申请并部署到网站成功") << renew.body;
    EXPECT_TRUE(common::PathExists(Root("/www/palisor/vhost/ssl/example.com/privkey.pem")));
    auto rows = Rows("SELECT site_id, ssl_name, ssl_type, apply_type FROM ssl_info");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["ssl_name"], "example.com");
    EXPECT_EQ(rows[0]["apply_type"], "dns");
    EXPECT_NE(ReadText(Vhost(site)).find("ssl_certificate"), std::string::npos);
    auto calls = DockerCalls(1);
    ASSERT_FALSE(calls.empty());
    // Real nginx judged the text (the reload a second later may already have come after it).
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.find("-t") != std::string::npos; }));

    // The same domains again: refused; one domain more: a new folder beside the first.
    EXPECT_EQ(Res(Acmesh("apply_cert", "dns")), "证书已经申请过,请在证书后期前一天续签即可！");
    Mode("");
    EXPECT_NE(Res(Acmesh("apply_cert", "dns", {"example.com", "www.example.com", "m.example.com"})).find("_acme-challenge.m.example.com"),
              std::string::npos);
    EXPECT_EQ(Res(browser->Post("/api/acmesh/get_test", Json::object())), "");
}

TEST_F(Acme, HttpValidationServesTheChallengeAndDeploys) {
    Mode("http");
    clk.Advance(std::chrono::minutes(1));
    auto apply = Acmesh("apply_cert", "http");
    ASSERT_EQ(Res(apply), "证书申请并部署到证书夹成功") << apply.body;
    const std::string calls = ReadText(bin + "/calls.log");
    EXPECT_NE(calls.find("--webroot " + Root("/www/palisor/wwwroot/" + site)), std::string::npos) << calls;
    EXPECT_FALSE(common::PathExists(home.Home("data/ssl_debug")));
    EXPECT_EQ(Rows("SELECT apply_type FROM ssl_info")[0]["apply_type"], "http");
    EXPECT_NE(ReadText(Vhost(site)).find("ssl_certificate"), std::string::npos);

    // The renewal job renews a pair close to its end with the method it was issued by.
    EXPECT_EQ(modules::acme::RenewDueCertificates(30), 0);
    EXPECT_EQ(modules::acme::RenewDueCertificates(120), 1);
    EXPECT_TRUE(common::PathExists(Root("/www/palisor/vhost/ssl/example.com_0/fullchain.pem")));
}

// The account's contact is the administrator's alert mail address; without one the account is
// registered without a contact where the authority allows it, never with a made-up address.
TEST_F(Acme, TheAccountContactIsTheAdministratorsMailAddress) {
    notification::Init();
    Mode("");
    struct Case {
        Json mail;  // the alert mail settings, null for none
        std::string contact, registration;
    } cases[] = {
        {nullptr, "", "--register-account"},
        {J(R"({"email":"waf@shop.net","host":"smtp.shop.net","port":"465","password":"pw","receivers":["admin@shop.net","ops@shop.net"]})"),
         "admin@shop.net", "--register-account -m admin@shop.net"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contact);
        if (!c.mail.is_null()) {
            auto next = (*notification::Notifier("email"))->Apply(c.mail);
            ASSERT_TRUE(next.ok()) << next.err().Error();
            ASSERT_FALSE((*next)->UpdateConfig());
        }
        EXPECT_EQ(modules::acme::GetSslEmail(), c.contact);
        ASSERT_FALSE(common::WriteFileAtomic(bin + "/calls.log", ""));
        EXPECT_NE(Res(Acmesh("apply_cert", "dns")).find("_acme-challenge.example.com"), std::string::npos);
        const std::string calls = ReadText(bin + "/calls.log");
        EXPECT_NE(calls.find("\n" + c.registration + "\n"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("palisor.local"), std::string::npos) << calls;
    }

    // An authority that needs a contact is refused before anything runs, asking for an address.
    struct Registration {
        std::string email, server;
        bool ok;
    } registrations[] = {{"", "letsencrypt", true}, {"", "zerossl", false}, {"admin@shop.net", "zerossl", true}};
    for (const auto& r : registrations) {
        auto args = modules::acme::RegisterArgs(r.email, r.server);
        EXPECT_EQ(args.ok(), r.ok) << r.server << " " << r.email;
        if (!r.ok) EXPECT_EQ(args.err().Error(), "证书颁发机构【zerossl】需要账户邮箱，请先在告警通知中设置邮箱");
    }
}

// The start-up step of the engine files installs the client, and the daily renewal job runs the
// renewal where the panel runs.
TEST_F(Acme, StartUpInstallsTheClientAndTheRenewalJobIsScheduled) {
    providers::nginxWafProvider{}.installAcme();

    const providers::JobRow* job = providers::FindJob("RenewCertificates");
    ASSERT_NE(job, nullptr);
    Mode("http");
    clk.Advance(std::chrono::minutes(1));
    ASSERT_EQ(Res(Acmesh("apply_cert", "http")), "证书申请并部署到证书夹成功");
    ASSERT_TRUE(job->body);
    job->body();  // a fresh pair is not due
    EXPECT_FALSE(common::PathExists(Root("/www/palisor/vhost/ssl/example.com_0")));
    clk.Advance(std::chrono::hours(24 * 70));
    job->body();
    EXPECT_TRUE(common::PathExists(Root("/www/palisor/vhost/ssl/example.com_0/fullchain.pem")));
}

TEST_F(Acme, OutsideValuesNeverBecomeOptions) {
    EXPECT_EQ(Res(Acmesh("apply_cert", "dns", {"--home=/tmp/x"})), "域名格式不正确：--home=/tmp/x");
    EXPECT_EQ(Res(Acmesh("apply_cert", "dns", {})), "域名不能为空");
    EXPECT_EQ(Res(browser->Post("/api/acmesh/install_acme", Json{{"server", "--debug"}})), "参数错误");
}

TEST(AcmeOutput, ParseErrorInfoTable) {
    struct Case {
        std::string out, lead;
        bool ok;
    } cases[] = {
        {"Invalid status 429", "证书申请失败，429错误<br/>", false},
        {"Invalid status 429 Create new order error. Le_OrderFinalize not found. Error creating new order :: too many certificates",
         "证书申请失败，指定时间内颁发了太多的证书！错误信息如下：<br/>", false},
        {"Invalid status 403", "证书申请失败，403错误<br/>", false},
        {"Invalid status Verify error detail:DNS problem: NXDOMAIN", "证书申请失败，DNS错误<br/>", false},
        {"Create new order error", "证书申请失败，生成新订单出错：<br/>", false},
        {"Cert success.", "证书申请成功", true},
        {"odd", "证书申请失败，错误信息如下：<br/>", false},
    };
    for (const auto& c : cases) {
        auto [message, ok] = modules::acme::ParseErrorInfo(c.out);
        EXPECT_EQ(ok, c.ok) << c.out;
        EXPECT_EQ(message, c.ok ? c.lead : c.lead + c.out);
    }
    EXPECT_TRUE(modules::acme::IsAcmeDomain("*.example.com"));
    EXPECT_FALSE(modules::acme::IsAcmeDomain("-x.example.com"));
    EXPECT_FALSE(modules::acme::IsAcmeDomain("a b.example.com"));
}

}  // namespace
}  // namespace pl::testing
