// One-key DNS records of a site's domains for the nodes of its group, against the vendor
// stand-ins.
#include "modules/wafmastersite_dns.h"

#include <gtest/gtest.h>

#include <set>

#include "modules/dns_fixture.h"
#include "public/resolver.h"

namespace pl::testing {
namespace {

class OneKeyDns : public DnsTest {
protected:
    void Register() override { modules::RegisterWafmastersiteDns(); }
    void TearDown() override {
        // A resolver installed by a test is held outside the fixture object, so it would still
        // answer in the tests that follow. It is cleared before the base class takes the rest
        // down.
        pub::SetResolver(nullptr);
        DnsTest::TearDown();
    }

    // A site with these domains on group 1 (vendor `vendor`), whose nodes are n1 and n2.
    void Seed(const std::string& vendor, const std::vector<std::string>& domains, const std::string& ip2 = "198.51.100.2") {
        // A failed ASSERT here returns from Seed alone, not from the test, which is why callers
        // wrap the call in ASSERT_NO_FATAL_FAILURE. The site's server object stays empty, so
        // nothing in it names a domain.
        ASSERT_TRUE(conn->Exec("INSERT INTO site_info (site_id, site_name, load_group_id, server) VALUES ('s1', 's1', 1, '{}')").ok());
        // These rows are the one place where Seed writes the domains, so the records asked for
        // below must come from site_check.
        for (const auto& d : domains)
            ASSERT_TRUE(conn->Exec("INSERT INTO site_check (site_id, domain_string, port) VALUES ('s1', ?, '80')", false, {Json(d)}).ok());
        // n1 and n2 carry no address in the group itself; theirs is in cluster_nodes below. "gone"
        // is the reverse case: an address in the group but no registry row. One-key creation
        // passes it over, while the listing shows it as a third node.
        ASSERT_TRUE(conn->Exec("INSERT INTO load_balance (id, load_name, dns_name, nodes, ps) VALUES (1, 'grp', ?, "
                               "'[{\"id\":\"n1\",\"ip\":\"\"},{\"id\":\"n2\",\"ip\":\"\"},{\"id\":\"gone\",\"ip\":\"203.0.113.9\"}]', '')",
                               false, {Json(vendor)})
                        .ok());
        // ip2 is pasted into the JSON text before the whole text is bound, so it must not hold
        // quotes. An empty ip2 gives n2 an empty server_ip, which the refusal test relies on.
        ASSERT_TRUE(conn->Exec("INSERT INTO cluster_nodes (sid, type, detail) VALUES ('n1', 1, '{\"server_ip\":\"198.51.100.1\"}'), "
                               "('n2', 1, ?)",
                               false, {Json("{\"server_ip\":\"" + ip2 + "\"}")})
                        .ok());
    }
    HttpReply OneKey() { return Call("wafmastersite", "one_key_parse", Json{{"site_id", "s1"}, {"load_group_id", 1}}); }
};

TEST_F(OneKeyDns, TencentCreatesOneRecordPerDomainAndNode) {
    ASSERT_NO_FATAL_FAILURE(AddBothAccounts());
    // com.cn is itself a public suffix, so the root of shop.example.com.cn has three labels;
    // cutting at the last two would give com.cn. The third entry is an IP address and must lead to
    // no record.
    ASSERT_NO_FATAL_FAILURE(Seed("tencent", {"shop.example.com.cn", "example.com.cn", "192.0.2.50"}));
    tencent->SetHandler([](const DnsCall& c) {
        if (c.action == "DescribeDomainList") return DnsAnswer::Ok(J(R"({"DomainList":[{"Name":"example.com.cn","DNSStatus":""}]})"));
        // The record has the right name and type but the address of neither node. It must not
        // count as present, so shop still needs both of its creations.
        if (c.action == "DescribeRecordList")  // an unrelated record only
            return DnsAnswer::Ok(J(R"({"RecordList":[{"Name":"shop","Type":"A","Value":"192.0.2.1","Status":"ENABLE","RecordId":3}]})"));
        if (c.action == "CreateRecord" && c.params["Value"] == "198.51.100.2" && c.params["SubDomain"] == "shop")
            return DnsAnswer::Error("InvalidParameter", "记录已经存在");
        return DnsAnswer::Ok(Json{{"RecordId", 1}});
    });
    auto r = OneKey();
    EXPECT_EQ(r.status, 400) << r.body;  // one record failed
    Json res = Body(r)["res"];
    EXPECT_EQ(res["created"].size(), 3u) << res;
    ASSERT_EQ(res["failed"].size(), 1u);
    EXPECT_EQ(res["failed"][0]["domain"], "shop.example.com.cn");
    std::set<std::string> sent;
    for (auto& c : tencent->Calls("CreateRecord")) {
        EXPECT_EQ(c.params["Domain"], "example.com.cn");  // the root by the public suffix list
        EXPECT_EQ(c.params["RecordLine"], "默认");
        sent.insert(c.params["SubDomain"].get<std::string>() + "=" + c.params["Value"].get<std::string>());
    }
    EXPECT_EQ(sent, (std::set<std::string>{"shop=198.51.100.1", "shop=198.51.100.2", "@=198.51.100.1", "@=198.51.100.2"}));
    // The set above hides repeated calls, so the count is checked as well: four distinct pairs
    // from exactly four calls.
    EXPECT_EQ(tencent->Calls("CreateRecord").size(), 4u);
}

// Both wanted records already exist at the vendor, one enabled and one disabled. The enabled one
// for n1 is left alone, and the disabled one for n2 is switched on instead of being added a second
// time.
TEST_F(OneKeyDns, AliyunEnablesDisabledAndLeavesEnabledRecords) {
    ASSERT_NO_FATAL_FAILURE(AddBothAccounts());
    ASSERT_NO_FATAL_FAILURE(Seed("aliyun", {"www.example.com"}));
    aliyun->SetHandler([](const DnsCall& c) {
        if (c.action == "DescribeDomainRecords")
            return DnsAnswer::Ok(J(R"({"TotalCount":2,"DomainRecords":{"Record":[
                {"RR":"www","Type":"A","Value":"198.51.100.1","Status":"ENABLE","RecordId":"11"},
                {"RR":"www","Type":"A","Value":"198.51.100.2","Status":"DISABLE","RecordId":"12"}]}})"));
        if (c.action == "DescribeDomainNs") return DnsAnswer::Ok(Json{{"IncludeAliDns", true}});
        return DnsAnswer::Ok(Json::object());
    });
    auto r = OneKey();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r)["res"]["message"], "操作已执行");
    EXPECT_TRUE(aliyun->Calls("AddDomainRecord").empty());
    auto status = aliyun->Calls("SetDomainRecordStatus");
    // The fatal check on the size must come first, because the next lines index the first element.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].params["RecordId"], "12");
    EXPECT_EQ(status[0].params["Status"], "Enable");
    // There is one update for the two records together; the test does not look at which record it
    // names.
    EXPECT_EQ(aliyun->Calls("UpdateDomainRecord").size(), 1u);
}

// Both vendors name the records of the root itself "@": a bare domain's records are found, and
// a missing one is created under that name (an empty name is refused, as the vendors do).
TEST_F(OneKeyDns, ABareDomainIsTheRecordNamedAt) {
    // Both vendors are scripted up front with the same situation: n1's address is recorded under
    // "@" and n2's is missing. The same site is then run once against each.
    ASSERT_NO_FATAL_FAILURE(AddBothAccounts());
    ASSERT_NO_FATAL_FAILURE(Seed("aliyun", {"shop.net"}));
    aliyun->SetHandler([](const DnsCall& c) {
        if (c.action == "DescribeDomainRecords")
            return DnsAnswer::Ok(J(R"({"TotalCount":1,"DomainRecords":{"Record":[
                {"RR":"@","Type":"A","Value":"198.51.100.1","Status":"ENABLE","RecordId":"11"}]}})"));
        if (c.action == "DescribeDomainNs") return DnsAnswer::Ok(Json{{"IncludeAliDns", true}});
        // The default "" makes a missing RR count like an empty one, so a request that leaves the
        // name out is refused too.
        if (c.action == "AddDomainRecord" && c.params.value("RR", "") == "")
            return DnsAnswer::Error("InvalidRR.NoValid", "The parameter RR is invalid.");
        return DnsAnswer::Ok(Json{{"RecordId", "12"}});
    });
    tencent->SetHandler([](const DnsCall& c) {
        if (c.action == "DescribeDomainList") return DnsAnswer::Ok(J(R"({"DomainList":[{"Name":"shop.net","DNSStatus":""}]})"));
        if (c.action == "DescribeRecordList")
            return DnsAnswer::Ok(J(R"({"RecordList":[{"Name":"@","Type":"A","Value":"198.51.100.1","Status":"ENABLE","RecordId":3}]})"));
        // Anything but "@" is refused here, so a creation under an empty name ends in "failed" and
        // turns the reply into a 400.
        if (c.action == "CreateRecord" && c.params.value("SubDomain", "") != "@")
            return DnsAnswer::Error("InvalidParameter.DomainRecordExist", "记录已经存在");
        return DnsAnswer::Ok(Json{{"RecordId", 4}});
    });
    for (const std::string vendor : {"aliyun", "tencent"}) {
        SCOPED_TRACE(vendor);
        ASSERT_TRUE(conn->Exec("UPDATE load_balance SET dns_name = ?", false, {Json(vendor)}).ok());
        auto r = OneKey();
        ASSERT_EQ(r.status, 200) << r.body;
        const Json res = Body(r)["res"];
        EXPECT_EQ(res["present"], J(R"([{"domain":"shop.net","value":"198.51.100.1"}])"));
        EXPECT_EQ(res["created"], J(R"([{"domain":"shop.net","value":"198.51.100.2"}])"));
    }
    // One call per vendor over both rounds: n1's address was found, so n2's alone is added, and
    // neither vendor is written to in the other's round.
    ASSERT_EQ(aliyun->Calls("AddDomainRecord").size(), 1u);
    EXPECT_EQ(aliyun->Calls("AddDomainRecord")[0].params["RR"], "@");
    ASSERT_EQ(tencent->Calls("CreateRecord").size(), 1u);
    EXPECT_EQ(tencent->Calls("CreateRecord")[0].params["SubDomain"], "@");

    // The listing finds the apex record at the vendor for a node the resolver does not show.
    pub::SetResolver([](const std::string&) -> Result<std::vector<std::string>> { return Err("no such host"); });
    // The loop ended on tencent, so that is the vendor asked here. Its fixed list still holds n1's
    // address alone, which gives true for the first node and false for the second, despite the
    // creation above.
    auto list = Body(Call("wafmastersite", "get_site_domain_parse", Json::object()))["res"];
    const Json& nodes = list["s1"]["domain_info"]["shop.net"];
    ASSERT_EQ(nodes.size(), 3u) << list;
    EXPECT_EQ(nodes[0]["is_parse"], true);
    EXPECT_EQ(nodes[1]["is_parse"], false);
}

// A root domain whose records the vendor does not give is no success: its domains fail with the
// vendor's text, while those of the other roots are done.
TEST_F(OneKeyDns, ARecordListThatCannotBeReadFailsItsDomains) {
    // Two domains under two roots, with one root's record list refused. Each domain stands for two
    // nodes, so the expected result is two created and two failed entries.
    ASSERT_NO_FATAL_FAILURE(AddBothAccounts());
    ASSERT_NO_FATAL_FAILURE(Seed("aliyun", {"www.example.com", "www.example.net"}));
    aliyun->SetHandler([](const DnsCall& c) {
        if (c.action == "DescribeDomainRecords" && c.params["DomainName"] == "example.net")
            return DnsAnswer::Error("Throttling.User", "Request was denied due to user flow control.");
        // The list for example.com is readable but empty, which is a different case from the error
        // above: both of its records are missing and get created.
        if (c.action == "DescribeDomainRecords") return DnsAnswer::Ok(J(R"({"TotalCount":0,"DomainRecords":{"Record":[]}})"));
        if (c.action == "DescribeDomainNs") return DnsAnswer::Ok(Json{{"IncludeAliDns", true}});
        return DnsAnswer::Ok(Json{{"RecordId", "12"}});
    });
    auto r = OneKey();
    EXPECT_EQ(r.status, 400) << r.body;
    const Json res = Body(r)["res"];
    EXPECT_EQ(res["message"], "部分解析记录添加失败");
    EXPECT_EQ(res["created"].size(), 2u);
    ASSERT_EQ(res["failed"].size(), 2u) << res;
    for (const auto& f : res["failed"]) {
        EXPECT_EQ(f["domain"], "www.example.net");
        // The vendor's text is searched for inside the error, so the message may carry more words
        // around it.
        EXPECT_NE(f["error"].get<std::string>().find("Request was denied due to user flow control."), std::string::npos)
            << f;
    }
    // With the list unread nobody knows which records exist, so no creation may be tried under
    // example.net.
    for (const auto& c : aliyun->Calls("AddDomainRecord")) EXPECT_EQ(c.params["DomainName"], "example.com");
}

TEST_F(OneKeyDns, RefusalsComeBeforeAnyVendorCall) {
    ASSERT_NO_FATAL_FAILURE(AddBothAccounts());
    // The empty address of n2 stays in place for the whole test. The later refusals appear in
    // spite of it, which shows that the group's vendor and the vendor's switch are checked before
    // the node addresses.
    ASSERT_NO_FATAL_FAILURE(Seed("aliyun", {"www.example.com"}, ""));
    // The count is taken after the accounts are added, so calls made while adding them do not
    // disturb the comparison at the end.
    const size_t before = aliyun->Calls().size();
    EXPECT_EQ(Res(OneKey()), "节点【n2】的IP地址【】不正确，无法添加解析记录");
    ASSERT_TRUE(conn->Exec("UPDATE load_balance SET dns_name = ''").ok());
    EXPECT_EQ(Res(OneKey()), "将【DNS API】接入到负载均衡分组【grp】后此功能才能使用！");
    ASSERT_TRUE(conn->Exec("UPDATE load_balance SET dns_name = 'tencent'").ok());
    ASSERT_TRUE(conn->Exec("UPDATE dns_info SET status = 0 WHERE dns_name = 'tencent'").ok());
    EXPECT_EQ(Res(OneKey()), "腾讯云DNS接管未开启，请先开启!");
    EXPECT_EQ(aliyun->Calls().size(), before);
    EXPECT_EQ(Res(Call("wafmastersite", "one_key_parse", Json{{"site_id", "s1"}, {"load_group_id", 9}})), "负载均衡分组不存在");
}

TEST_F(OneKeyDns, ListingCountsResolvedNodes) {
    ASSERT_NO_FATAL_FAILURE(AddBothAccounts());
    ASSERT_NO_FATAL_FAILURE(Seed("tencent", {"www.example.com"}));
    // The vendor knows the domain but has no records, so a node the resolver does not show cannot
    // be found here either.
    tencent->SetHandler([](const DnsCall& c) {
        if (c.action == "DescribeDomainList") return DnsAnswer::Ok(J(R"({"DomainList":[{"Name":"example.com","DNSStatus":""}]})"));
        return DnsAnswer::Ok(J(R"({"RecordList":[]})"));
    });
    pub::SetResolver([](const std::string& host) -> Result<std::vector<std::string>> {
        if (host == "www.example.com") return std::vector<std::string>{"198.51.100.1", "198.51.100.2"};
        return Err("no such host");
    });
    auto res = Body(Call("wafmastersite", "get_site_domain_parse", Json::object()))["res"];
    // The third node does not resolve and had to be looked for at the vendor.
    EXPECT_EQ(res["s1"]["parse_status"], 2) << res;
    const Json& nodes = res["s1"]["domain_info"]["www.example.com"];
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0]["is_parse"], true);
    EXPECT_EQ(nodes[2]["ip"], "203.0.113.9");  // not a resident node: the group's own address
    EXPECT_EQ(nodes[2]["is_parse"], false);
    // With "gone" taken out of the group, the two remaining nodes both resolve and parse_status
    // goes from 2 to 1.
    ASSERT_TRUE(conn->Exec("UPDATE load_balance SET nodes = '[{\"id\":\"n1\"},{\"id\":\"n2\"}]'").ok());
    EXPECT_EQ(Body(Call("wafmastersite", "get_site_domain_parse", Json::object()))["res"]["s1"]["parse_status"], 1);
    EXPECT_EQ(Res(Call("wafmastersite", "get_parse_record_by_domain", Json{{"domain", "nowhere.example"}})), "无法获取解析记录");
}

// The lookup has three outcomes that callers must keep apart: an error for a detail that is not an
// object, no value for an id that is unknown or not of type 1, and an empty address for a resident
// node with a NULL detail.
TEST_F(OneKeyDns, ResidentAddressComesFromTheNodeRegistry) {
    ASSERT_TRUE(conn->Exec("INSERT INTO cluster_nodes (sid, type, detail) VALUES ('r', 1, '{\"server_ip\":\"198.51.100.7\"}'), "
                           "('t', 0, '{\"server_ip\":\"198.51.100.8\"}'), ('bare', 1, NULL), ('bad', 1, '[1]')")
                    .ok());
    struct Case {
        const char* sid;
        bool ok;
        std::optional<std::string> address;
    };
    for (const Case& c : std::vector<Case>{{"r", true, "198.51.100.7"},
                                           {"t", true, std::nullopt},  // not a resident node
                                           {"bare", true, ""},
                                           {"unknown", true, std::nullopt},
                                           {"bad", false, std::nullopt}}) {
        SCOPED_TRACE(c.sid);
        auto got = modules::ResidentNodeAddress(c.sid);
        // The check is fatal because the next line dereferences the result, which holds a value
        // only on success.
        ASSERT_EQ(got.ok(), c.ok);
        if (c.ok) EXPECT_EQ(*got, c.address);
    }
}

}  // namespace
}  // namespace pl::testing
