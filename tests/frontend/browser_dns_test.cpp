// The cluster's DNS and load-balance pages in chromium against a master console: a DNS account
// checked at the DNSPod stand-in (a wrong key refused next to its form first), the vendor's
// domain and its records, a record added and deleted, a load-balance group of a node; then a site's
// certificate by DNS validation through the acme.sh stand-in. What the pages did is checked
// here where it lands: the stored rows and what the stand-ins received.
#include <gtest/gtest.h>

#include <mutex>

#include "frontend/panel_fixture.h"
#include "public/convert.h"
#include "support/acme_standin.h"
#include "support/dns_vendor_standin.h"

namespace pl::testing {
namespace {

constexpr const char* kSecretId = "AKIDbrowserKey0001";
constexpr const char* kSecretKey = "browser-dns-secret-9f3";
constexpr const char* kNodeSid = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";

class BrowserDns : public PanelConsole {
protected:
    int ConsoleRole() const override { return 1; }

    void SetUp() override {
        // The DNSPod stand-in holds one domain with a host record and its name-server record;
        // records created through it join the list.
        tencent_ = std::make_unique<TencentDnsStandin>(kSecretId, kSecretKey, [this](const DnsCall& c) {
            std::lock_guard lock(mu_);
            if (c.action == "DescribeDomainList")
                return DnsAnswer::Ok(Json{{"DomainCountInfo", {{"DomainTotal", 1}}},
                                          {"DomainList", Json::array({Json{{"Name", "example.com"}, {"GradeTitle", "免费版"},
                                                                           {"RecordCount", 2}, {"DNSStatus", ""}}})}});
            if (c.action == "DescribeRecordList") return DnsAnswer::Ok(Json{{"RecordList", records_}});
            if (c.action == "DescribeDomain") return DnsAnswer::Ok(Json{{"DomainInfo", {{"Domain", "example.com"}, {"Grade", "DP_Free"}}}});
            if (c.action == "DescribeRecordLineList")
                return DnsAnswer::Ok(Json{{"LineList", Json::array({Json{{"Name", "默认"}, {"LineId", "0"}},
                                                                    Json{{"Name", "电信"}, {"LineId", "10=0"}}})}});
            if (c.action == "CreateRecord") {
                records_.push_back(Json{{"RecordId", 100 + records_.size()}, {"Name", c.params.value("SubDomain", "")},
                                        {"Type", c.params.value("RecordType", "")}, {"Value", c.params.value("Value", "")},
                                        {"Line", c.params.value("RecordLine", "")}, {"TTL", 600}, {"Status", "ENABLE"}});
                return DnsAnswer::Ok(Json{{"RecordId", 100}});
            }
            if (c.action == "DeleteRecord") {
                Json kept = Json::array();
                for (const auto& r : records_)
                    if (r["RecordId"] != c.params.value("RecordId", Json())) kept.push_back(r);
                records_ = kept;
                return DnsAnswer::Ok(Json::object());
            }
            return DnsAnswer::Ok(Json::object());
        });
        records_ = Json::array({Json{{"RecordId", 1}, {"Name", "www"}, {"Type", "A"}, {"Value", "198.51.100.7"},
                                     {"Line", "默认"}, {"TTL", 600}, {"Status", "ENABLE"}},
                                Json{{"RecordId", 2}, {"Name", "@"}, {"Type", "NS"}, {"Value", "f1g1ns1.dnspod.net."},
                                     {"Line", "默认"}, {"TTL", 86400}, {"Status", "ENABLE"}}});
        setenv("PALISOR_TENCENT_DNS_ENDPOINT", tencent_->Url().c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(PanelConsole::SetUp());
        ASSERT_NO_FATAL_FAILURE(InstallAcmeStandin(home_.Home("acme"), home_.Root("/root/.acme.sh")));
    }
    void TearDown() override {
        PanelConsole::TearDown();
        RemoveAcmeStandin();
        unsetenv("PALISOR_TENCENT_DNS_ENDPOINT");
    }

    Json Rows(const std::string& sql) {
        auto r = conn_->Query(sql, {});
        EXPECT_TRUE(r.ok()) << r.err().Error();
        return r.ok() ? *r : Json::array();
    }

    std::mutex mu_;
    Json records_;
    std::unique_ptr<TencentDnsStandin> tencent_;
};

TEST_F(BrowserDns, AccountRecordsGroupAndCertificate) {
    ASSERT_NO_FATAL_FAILURE(StartConsole());
    // A resident node of the registry to put into a group.
    ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (status, type, sid, remark, detail) VALUES (1, 1, '" +
                            std::string(kNodeSid) + "', 'edge-1', '{\"server_ip\":\"192.0.2.11\",\"server_ip_location\":\"test\"}')")
                    .ok());

    std::string output;
    auto status = RunScript("dns.e2e.mjs",
                            {{"DNS_ID", kSecretId}, {"DNS_SECRET", kSecretKey}, {"DNS_DOMAIN", "example.com"},
                             {"RECORD_VALUE", "203.0.113.10"}, {"NODE_SID", kNodeSid}, {"NODE_IP", "192.0.2.11"},
                             {"GROUP_NAME", "edge-group"}, {"CERT_SITE", "shop.example.com"},
                             {"ACME_MODE_FILE", home_.Home("acme/mode")}},
                            output);
    ASSERT_TRUE(ExitedWith(status, 0)) << output << "\nconsole:\n" << console_->Err();

    // The account is stored once, taken over, with its pair wrapped.
    Json accounts = Rows("SELECT dns_name, status, ps, api_key FROM dns_info");
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]["dns_name"], "tencent");
    EXPECT_EQ(pub::InterfaceToInt64(accounts[0]["status"]), 1);
    EXPECT_EQ(accounts[0]["ps"], "browser test");
    const std::string stored = accounts[0]["api_key"].get<std::string>();
    EXPECT_EQ(stored.find(kSecretKey), std::string::npos);
    EXPECT_EQ(stored.find(kSecretId), std::string::npos);

    // The stand-in refused the wrong pair, checked the right one, and got the new record.
    EXPECT_GE(tencent_->Refused(), 1);
    EXPECT_FALSE(tencent_->Calls("DescribePackageDetail").empty());
    auto created = tencent_->Calls("CreateRecord");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].params["Domain"], "example.com");
    EXPECT_EQ(created[0].params["SubDomain"], "shop");
    EXPECT_EQ(created[0].params["RecordType"], "A");
    EXPECT_EQ(created[0].params["Value"], "203.0.113.10");
    EXPECT_EQ(created[0].params["RecordLine"], "电信");
    auto deleted = tencent_->Calls("DeleteRecord");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].params["Domain"], "example.com");
    EXPECT_EQ(pub::InterfaceToInt64(deleted[0].params["RecordId"]), 102);
    // The lines offered were those of the domain's grade.
    auto lines = tencent_->Calls("DescribeRecordLineList");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].params["DomainGrade"], "DP_Free");

    // The group names the vendor and holds the node, and the node's row names the group.
    Json groups = Rows("SELECT id, dns_name, load_method, nodes FROM load_balance WHERE load_name = 'edge-group'");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["dns_name"], "tencent");
    EXPECT_EQ(groups[0]["load_method"], "dns");
    auto nodes = JsonDecode(groups[0]["nodes"].get<std::string>());
    ASSERT_TRUE(nodes.ok());
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ((*nodes)[0]["id"], kNodeSid);
    Json node = Rows(std::string("SELECT group_id FROM cluster_nodes WHERE sid = '") + kNodeSid + "'");
    ASSERT_EQ(node.size(), 1u);
    EXPECT_EQ(pub::InterfaceToInt64(node[0]["group_id"]), pub::InterfaceToInt64(groups[0]["id"]));

    // The certificate was asked for by DNS validation for the site's name, then filed and put
    // on the site.
    const std::string calls = ReadText(home_.Home("acme/calls.log"));
    EXPECT_NE(calls.find("--issue --dns --force -d shop.example.com"), std::string::npos) << calls;
    EXPECT_NE(calls.find("--renew --force -d shop.example.com"), std::string::npos) << calls;
    Json certs = Rows("SELECT s.site_name, c.ssl_name, c.apply_type FROM ssl_info c JOIN site_info s ON s.site_id = c.site_id");
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0]["site_name"], "shop.example.com");
    EXPECT_EQ(certs[0]["ssl_name"], "shop.example.com");
    EXPECT_EQ(certs[0]["apply_type"], "dns");
}

}  // namespace
}  // namespace pl::testing
