// DNS vendor accounts, record operations, domain lists and domain checks against the two
// signature-checking vendor stand-ins.
#include "modules/wafmaster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "core/common/fsutil.h"
#include "modules/dns_fixture.h"

namespace pl::testing {
namespace {

using modules::CheckDomainIp;

TEST(DnsDomainChecks, EntryCodes) {
    struct Case {
        std::vector<std::string> entries;
        std::string code;
    } cases[] = {
        {{"https://shop.example.com:8443"}, "3"},
        {{"shop.example.com:0"}, "0"},
        {{"shop.example.com:70000"}, "0"},
        {{"300.1.1.1:80"}, "1"},
        {{"300.1.1.1"}, "2"},
        {{"localhost"}, "2"},
        {{"bad name.example.com"}, "2"},
        {{"192.168.10.10:8080"}, ""},
        {{}, ""},
        {{"*.a.example.com", "b.example.com"}, "3"},
        {{"10.0.0.1", "x.example.org", "bad"}, "2"},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckDomainIp(c.entries), c.code) << ::testing::PrintToString(c.entries);
}

TEST(DnsDomainChecks, RootDomainsAndAddresses) {
    std::set<std::string> roots, ips;
    // Five entries shrink to three roots and one address: the wildcard and the http entry both
    // give example.com, and .com.cn counts as one suffix, so three labels remain there. Letter
    // case is kept in the result, and the port is cut from the address.
    modules::GetDomainAndIp({"*.a.example.com", "http://b.example.com:81", "shop.example.com.cn", "192.168.10.10:8080",
                             "Shop.Example.ORG"},
                            roots, ips);
    EXPECT_EQ(roots, (std::set<std::string>{"example.com", "example.com.cn", "Example.ORG"}));
    EXPECT_EQ(ips, (std::set<std::string>{"192.168.10.10"}));
}

TEST(DnsCredentials, KeyDrawnOncePerInstallationAndKeptPrivate) {
    TempHome home;
    // A key left in the environment would take the place of the installation's own key file, and
    // the stat below would then find nothing.
    unsetenv("PALISOR_DNS_WRAP_KEY");
    types::ApiKey k;
    // The blanks around the id must be gone after the round trip, which returns plain "id-1".
    k.SecretId = "  id-1 ";
    k.SecretKey = "secret-1";
    auto wrapped = modules::dns::EncryptApiKey(k);
    ASSERT_TRUE(wrapped.ok()) << wrapped.err().Error();
    EXPECT_EQ(wrapped->SecretId.find("id-1"), std::string::npos);
    struct stat st{};
    // The first encryption has to leave the key file behind, since nothing else in this test
    // creates one.
    ASSERT_EQ(stat(home.Home("data/.dns_wrap_key").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    auto back = modules::dns::DecryptApiKey(*wrapped);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->SecretId, "id-1");
    EXPECT_EQ(back->SecretKey, "secret-1");

    // Another installation's key cannot read it; a setting names the key explicitly.
    setenv("PALISOR_DNS_WRAP_KEY", "Abcdefgh12345678", 1);
    auto other = modules::dns::DecryptApiKey(*wrapped);
    // Decrypting with the wrong key may fail outright or may yield garbage, so both outcomes pass
    // as long as the id does not come back.
    EXPECT_TRUE(!other.ok() || other->SecretId != "id-1");
    // A five-character setting is refused, where the sixteen-character one above was usable. It is
    // an error and does not fall back to the key file.
    setenv("PALISOR_DNS_WRAP_KEY", "short", 1);
    EXPECT_FALSE(modules::dns::EncryptApiKey(k).ok());
    unsetenv("PALISOR_DNS_WRAP_KEY");
    // The setting is gone, so the installation's key applies again and the copied SecretKey is
    // still readable. Only the damaged id can make this decryption fail.
    types::ApiKey bad = *wrapped;
    bad.SecretId = "not base64!";
    EXPECT_FALSE(modules::dns::DecryptApiKey(bad).ok());
}

// Adds nothing to DnsTest; it gives the account tests a suite name of their own.
class DnsAccounts : public DnsTest {};

TEST_F(DnsAccounts, CreateChecksKeysAtTheVendorAndStoresThemWrapped) {
    // An empty object is answer enough for the key check: what counts is that the vendor accepts
    // the signed call.
    tencent->SetHandler([](const DnsCall&) { return DnsAnswer::Ok(Json::object()); });
    // A secret made of blanks counts as empty, because trimming comes before the check.
    auto spaces = Dns("create_api_key", Json{{"types", "tencent"}, {"secret_id", kTcId}, {"secret_key", "   "}});
    EXPECT_EQ(Res(spaces), "SecretId和SecretKey都不有为空，请检查输入信息");

    // A pair the vendor refuses (the stand-in only knows its own) is never stored.
    auto wrong = Dns("create_api_key", Json{{"types", "tencent"}, {"secret_id", kTcId}, {"secret_key", "wrong"}});
    EXPECT_EQ(Res(wrong), "密钥验证不通过，请检查密钥！");
    // One refusal in all: the wrong secret reached the vendor, while the blank one was stopped
    // earlier and never became a signed call.
    EXPECT_EQ(tencent->Refused(), 1);
    EXPECT_TRUE(Rows("SELECT * FROM dns_info").empty());

    auto ok = Dns("create_api_key", Json{{"types", "tencent"}, {"secret_id", std::string(" ") + kTcId + " "},
                                          {"secret_key", std::string(kTcSecret) + "  "}, {"ps", "main"}});
    ASSERT_EQ(Res(ok), "添加成功") << ok.body;
    ASSERT_EQ(tencent->Calls("DescribePackageDetail").size(), 1u);
    auto rows = Rows("SELECT * FROM dns_info");
    ASSERT_EQ(rows.size(), 1u);
    // A new account starts with takeover switched on.
    EXPECT_EQ(pub::InterfaceToInt64(rows[0]["status"]), 1);
    // The raw column text is searched, so neither half of the pair may be readable in the
    // database.
    const std::string stored = rows[0]["api_key"].get<std::string>();
    EXPECT_EQ(stored.find(kTcSecret), std::string::npos);
    EXPECT_EQ(stored.find(kTcId), std::string::npos);
    // GetApiKey is the way back: it finds the row by vendor name and unwraps the pair, which comes
    // out trimmed.
    auto key = modules::dns::GetApiKey("tencent");
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->SecretId, kTcId);
    EXPECT_EQ(key->SecretKey, kTcSecret);

    // The name is what must be unique, so even a valid pair is refused once the vendor has an
    // account.
    auto again = Dns("create_api_key", Json{{"types", "tencent"}, {"secret_id", kTcId}, {"secret_key", kTcSecret}});
    EXPECT_EQ(Res(again), "规则名称[腾讯云DNS]已存在");
    auto other = Dns("create_api_key", Json{{"types", "other"}, {"secret_id", "a"}, {"secret_key", "b"}});
    EXPECT_EQ(Res(other), "添加成功");
    EXPECT_EQ(Res(Dns("create_api_key", Json{{"types", "other"}, {"secret_id", "a"}, {"secret_key", "b"}})),
              "规则名称[]已存在");
    // The database keeps the name unique whatever the route checked.
    EXPECT_FALSE(conn->Exec("INSERT INTO dns_info (dns_name, api_key, domains, ps) VALUES ('other', '', '', '')").ok());
}

TEST_F(DnsAccounts, AliyunKeyCheckAndMissingAccounts) {
    auto wrong = Dns("create_api_key", Json{{"types", "aliyun"}, {"secret_id", kAliId}, {"secret_key", "nope"}});
    EXPECT_EQ(Res(wrong), "api密钥验证不通过，请检查密钥！");
    // The refused pair above stored nothing, so these routes all meet a missing account. The
    // record routes name their vendor themselves, get_free_info takes it from types and shows
    // empty brackets for an unknown one, and the domain list answers with its own text.
    EXPECT_EQ(Res(Dns("get_aliyun_dns_record", Json{{"domain", "example.com"}})), "规则名称[阿里云DNS]不存在");
    EXPECT_EQ(Res(Dns("create_record", Json{{"domain", "example.com"}})), "规则名称[腾讯云DNS]不存在");
    EXPECT_EQ(Res(Dns("get_free_info", Json{{"types", "x"}})), "规则名称[]不存在");
    EXPECT_EQ(Res(Dns("get_dns_domain_list", Json{{"types", "aliyun"}})), "请先配置该厂商DNS接管");
}

TEST_F(DnsAccounts, ListMasksUpdateSwitchesTakeoverDeleteRespectsGroups) {
    // A fatal failure inside the helper only leaves the helper. The wrapper also stops the test,
    // which would otherwise go on without accounts.
    ASSERT_NO_FATAL_FAILURE(AddBothAccounts());
    // Both vendors announce a count next to an empty list, so the 3 and 7 expected below can only
    // come from the count.
    aliyun->SetHandler([](const DnsCall&) { return DnsAnswer::Ok(J(R"({"TotalCount":3,"Domains":{"Domain":[]}})")); });
    tencent->SetHandler([](const DnsCall&) { return DnsAnswer::Ok(J(R"({"DomainCountInfo":{"DomainTotal":7},"DomainList":[]})")); });
    auto list = Body(Dns("get_dns_list", Json::object()))["res"];
    ASSERT_EQ(list["total"], 2) << list;
    // Keyed by vendor name, so the checks do not depend on the order of the rows.
    std::map<std::string, Json> by;
    for (auto& it : list["list"]) by[it["dns_name"].get<std::string>()] = it;
    // The mask keeps ten leading characters and puts stars in place of the rest.
    EXPECT_EQ(by["aliyun"]["api_key"], "LTAI5tAliy**********");
    EXPECT_EQ(by["tencent"]["api_key"], "AKIDtencen**********");
    EXPECT_EQ(by["aliyun"]["domain_total"], 3);
    EXPECT_EQ(by["tencent"]["domain_total"], 7);
    EXPECT_EQ(by["tencent"]["name_chinese"], "腾讯云DNS");
    // Searching the whole dumped reply catches a secret in whichever field it might appear.
    EXPECT_EQ(JsonDump(list).find(kTcSecret), std::string::npos);

    auto choices = [&] {
        std::vector<std::string> v;
        auto reply = Dns("get_dns_manufacturer_list", Json{{"types", ""}});
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does
        // not compile in a lambda that returns one.
        EXPECT_EQ(reply.status, 200) << reply.body;
        // The body needs a name: before C++23, looping over a subscript of the temporary would
        // leave the loop with a dangling reference.
        const Json body = Body(reply);
        for (auto& e : body["res"]["name"]) v.push_back(e["label"]);
        return v;
    };
    EXPECT_EQ(choices(), (std::vector<std::string>{"阿里云", "腾讯云", "不设置"}));
    // An empty key field keeps the pair and switches takeover; a full pair never does.
    tencent->SetHandler([](const DnsCall&) { return DnsAnswer::Ok(Json::object()); });
    ASSERT_EQ(Res(Dns("update_dns_record", Json{{"types", "tencent"}, {"secret_key", ""}, {"status", 0}, {"domains", {"a.com", "b.com", "a.com"}}})), "更新成功");
    EXPECT_EQ(choices(), (std::vector<std::string>{"阿里云", "不设置"}));
    auto row = Rows("SELECT * FROM dns_info WHERE dns_name = 'tencent'")[0];
    // Three names were sent and two remain, each followed by a comma. The duplicate a.com is
    // dropped, and the order is left open.
    EXPECT_TRUE(row["domains"] == "a.com,b.com," || row["domains"] == "b.com,a.com,") << row;
    EXPECT_EQ(modules::dns::GetApiKey("tencent")->SecretKey, kTcSecret);
    ASSERT_EQ(Res(Dns("update_dns_record", Json{{"types", "tencent"}, {"secret_id", kTcId}, {"secret_key", kTcSecret}, {"status", 1}})), "更新成功");
    EXPECT_EQ(Rows("SELECT status FROM dns_info WHERE dns_name = 'tencent'")[0]["status"], 0);
    EXPECT_EQ(Res(Dns("update_dns_record", Json{{"types", "tencent"}, {"secret_id", kTcId}, {"secret_key", "bad"}})),
              "密钥验证不通过，请检查密钥！");

    // The dns_name alone makes the account count as used; the group has no nodes.
    ASSERT_TRUE(conn->Exec("INSERT INTO load_balance (load_name, dns_name, nodes, ps) VALUES ('g', 'aliyun', '[]', '')").ok());
    // tencent comes first and is free, yet it stays as well: the whole list is checked before
    // anything is deleted, so two rows remain.
    EXPECT_EQ(Res(Dns("delete_dns_record", Json{{"name_list", {"tencent", "aliyun"}}})),
              "规则名称[阿里云DNS]正在被使用，请解除与负载均衡分组的绑定后再删除！");
    EXPECT_EQ(Rows("SELECT * FROM dns_info").size(), 2u);
    EXPECT_EQ(Res(Dns("delete_dns_record", Json{{"name_list", Json::array()}})), "规则名称不能为空");
    EXPECT_EQ(Res(Dns("delete_dns_record", Json{{"name_list", {"tencent"}}})), "删除成功");
    EXPECT_EQ(Res(Dns("delete_dns_record", Json{{"name_list", {"tencent"}}})), "规则名称[腾讯云DNS]不存在");
}

// Adds nothing to DnsTest either; it groups the tests that work on records and domains.
class DnsRecords : public DnsTest {};

TEST_F(DnsRecords, CallsGoToTheConfiguredEndpointsSigned) {
    ASSERT_NO_FATAL_FAILURE(AddBothAccounts());
    // One handler serves all actions and picks the answer by action name. DeleteRecord fails here
    // to show what the user sees of a vendor error.
    tencent->SetHandler([](const DnsCall& c) {
        if (c.action == "CreateRecord") return DnsAnswer::Ok(Json{{"RecordId", 99}});
        if (c.action == "DeleteRecord") return DnsAnswer::Error("InvalidParameter.RecordIdInvalid", "记录编号错误");
        return DnsAnswer::Ok(Json::object());
    });
    // An endpoint or region in the request is never where the signed call goes.
    auto created = Dns("create_record", Json{{"domain", "example.com"}, {"sub_domain", "www"}, {"record_type", "A"},
                                             {"record_line", "默认"}, {"value", "192.0.2.1"},
                                             {"endpoint", "attacker.invalid"}, {"region", "ap-x"}});
    ASSERT_EQ(created.status, 200) << created.body;
    // The vendor's answer is handed on in its envelope, so the new id sits under Response.
    EXPECT_EQ(Body(created)["res"]["Response"]["RecordId"], 99);
    auto calls = tencent->Calls("CreateRecord");
    ASSERT_EQ(calls.size(), 1u);
    // Comparing the whole object also proves absence: an endpoint or region passed on to the
    // vendor would show up as an extra member.
    EXPECT_EQ(calls[0].params, J(R"({"Domain":"example.com","SubDomain":"www","RecordType":"A","RecordLine":"默认","Value":"192.0.2.1"})"));
    // The vendor's message is only part of the reply text, hence a search instead of an equality.
    EXPECT_EQ(Res(Dns("delete_record", Json{{"domain", "example.com"}, {"record_id", 5}})).find("记录编号错误") != std::string::npos, true);
    EXPECT_EQ(Res(Dns("get_allow_line", Json{{"types", "aliyun"}})), "22");

    aliyun->SetHandler([](const DnsCall& c) {
        if (c.action == "AddDomainRecord" && c.params["RR"] == "dup") return DnsAnswer::Error("DomainRecordDuplicate", "The DNS record already exists.");
        return DnsAnswer::Ok(Json::object());
    });
    // Counting from here leaves out the calls made during setup. Index before is then the www
    // record, before + 1 the duplicate and before + 2 the update.
    const size_t before = aliyun->Calls().size();
    auto add = Dns("create_aliyun_record", Json{{"domain", "example.com"}, {"sub_domain", "www"}, {"record_type", "A"},
                                                {"value", "192.0.2.1"}, {"record_line", "default"}, {"ttl", "300"}});
    EXPECT_EQ(add.status, 200) << add.body;
    EXPECT_EQ(Res(Dns("create_aliyun_record", Json{{"domain", "example.com"}, {"sub_domain", "dup"}})), "The DNS record already exists.");
    EXPECT_EQ(Dns("modify_aliyun_record", Json{{"record_id", 12}, {"sub_domain", "www"}, {"record_type", "A"}, {"value", "192.0.2.2"}}).status, 200);
    auto ali = aliyun->Calls();
    ASSERT_EQ(ali.size(), before + 3);
    // The request said 300 and the vendor is sent 600; the update further down carries no ttl and
    // sends 0. Values travel as strings here, so record id 12 becomes "12".
    EXPECT_EQ(ali[before].params["TTL"], "600");
    EXPECT_EQ(ali[before].params["DomainName"], "example.com");
    EXPECT_EQ(ali[before + 2].action, "UpdateDomainRecord");
    EXPECT_EQ(ali[before + 2].params["RecordId"], "12");
    EXPECT_EQ(ali[before + 2].params["TTL"], "0");
    EXPECT_EQ(aliyun->Refused() + tencent->Refused(), 0);
}

TEST_F(DnsRecords, DomainListsPageRecordsAndFilter) {
    ASSERT_NO_FATAL_FAILURE(AddBothAccounts());
    aliyun->SetHandler([](const DnsCall& c) {
        // Three domains to tell the filter's rules apart: "shop" matches at the start and inside
        // myshop, but not the capitalised Shop, so the match is case-sensitive.
        if (c.action == "DescribeDomains")
            return DnsAnswer::Ok(J(R"({"TotalCount":3,"Domains":{"Domain":[
                {"DomainName":"shop.example.com","VersionCode":"mianfei"},
                {"DomainName":"myshop.example.net","VersionCode":"odd"},
                {"DomainName":"Shop.example.org","VersionCode":"mianfei"}]}})"));
        // Only shop.example.com uses the vendor's name servers. The other match must come back
        // with dns_server false and no records.
        if (c.action == "DescribeDomainNs") return DnsAnswer::Ok(Json{{"IncludeAliDns", c.params["DomainName"] == "shop.example.com"}});
        if (c.action == "DescribeDomainRecords") {
            const int page = std::stoi(c.params["PageNumber"].get<std::string>());
            Json recs = Json::array();
            // Page 1 holds two records and later pages one each, so the number of collected
            // records tells how many pages were read.
            if (page == 1) {
                recs.push_back(J(R"({"RR":"@","Value":"mx.example.com","Type":"MX","Priority":10,"TTL":600,"Line":"default","Status":"ENABLE"})"));
                recs.push_back(J(R"({"RR":"www","Value":"192.0.2.1","Type":"A","TTL":600,"Line":"default","Status":"DISABLE"})"));
            } else {
                recs.push_back(J(R"({"RR":"p","Value":"192.0.2.9","Type":"A","TTL":600,"Line":"default","Status":"ENABLE"})"));
            }
            // The total stays at 1000 however few records are handed out. Paging has to follow the
            // announced total, as a loop that waited for 1000 records would not stop after page 2.
            return DnsAnswer::Ok(Json{{"TotalCount", 1000}, {"DomainRecords", {{"Record", recs}}}});
        }
        return DnsAnswer::Ok(Json::object());
    });
    auto res = Body(Dns("get_dns_domain_list", Json{{"types", "aliyun"}, {"keyword", "shop"}}))["res"];
    // The total is counted after filtering: 2, although the vendor reports 3.
    ASSERT_EQ(res["total"], 2) << res;
    // A known version code is translated, and an unknown one such as "odd" is shown as it came.
    EXPECT_EQ(res["list"][0]["version"], "免费版");
    EXPECT_EQ(res["list"][1]["version"], "odd");
    EXPECT_EQ(res["list"][1]["dns_server"], false);
    EXPECT_EQ(res["list"][1]["parse_list"], Json::array());
    const Json& parse = res["list"][0]["parse_list"];
    ASSERT_EQ(parse.size(), 3u);  // pages 1 and 2 of 1000 records
    // An MX record has its priority joined to the address; an A record shows the bare value.
    EXPECT_EQ(parse[0]["address"], "mx.example.com | 10");
    EXPECT_EQ(parse[0]["status"], 1);
    EXPECT_EQ(parse[1]["address"], "192.0.2.1");
    EXPECT_EQ(parse[1]["status"], 0);
    // The recorded requests show that pages are read in order and that myshop.example.net is never
    // asked for records.
    std::vector<std::string> pages;
    for (auto& c : aliyun->Calls("DescribeDomainRecords")) pages.push_back(c.params["DomainName"].get<std::string>() + "#" + c.params["PageNumber"].get<std::string>());
    EXPECT_EQ(pages, (std::vector<std::string>{"shop.example.com#1", "shop.example.com#2"}));

    tencent->SetHandler([](const DnsCall& c) {
        if (c.action == "DescribeDomainList") return DnsAnswer::Ok(J(R"({"DomainCountInfo":{"DomainTotal":0},"DomainList":[]})"));
        return DnsAnswer::Ok(Json::object());
    });
    EXPECT_EQ(Body(Dns("get_dns_domain_list", Json{{"types", "tencent"}}))["res"], J(R"({"total":0,"list":[]})"));
    // An empty DNSStatus means the domain is served by the vendor and DNSERROR means it is not, so
    // a.com and b.com take different paths.
    tencent->SetHandler([](const DnsCall& c) {
        if (c.action == "DescribeDomainList")
            return DnsAnswer::Ok(J(R"({"DomainCountInfo":{"DomainTotal":2},"DomainList":[
                {"Name":"a.com","GradeTitle":"免费套餐","DNSStatus":"","RecordCount":2},
                {"Name":"b.com","GradeTitle":"免费套餐","DNSStatus":"DNSERROR","RecordCount":0}]})"));
        if (c.action == "DescribeRecordList")
            return DnsAnswer::Ok(J(R"({"RecordList":[{"Name":"@","Value":"f1g1ns1.dnspod.net.","Type":"NS","TTL":86400,"Line":"默认","Status":"ENABLE"},
                {"Name":"www","Value":"192.0.2.3","Type":"A","TTL":600,"Line":"默认","Weight":5,"Status":"ENABLE"}]})"));
        return DnsAnswer::Ok(Json::object());
    });
    auto tc = Body(Dns("get_dns_domain_list", Json{{"types", "tencent"}}))["res"];
    ASSERT_EQ(tc["total"], 2) << tc;
    EXPECT_EQ(tc["list"][0]["dns_server"], true);
    // The NS record is left out, so one of the two records remains, with its weight kept.
    EXPECT_EQ(tc["list"][0]["parse_list"], J(R"([{"host":"www","address":"192.0.2.3","ttl":600,"line":"默认","weight":5,"type":"A","status":1}])"));
    EXPECT_EQ(tc["list"][1]["dns_server"], false);
    // Records are fetched for a.com alone; b.com is not served by the vendor and reports none.
    EXPECT_EQ(tencent->Calls("DescribeRecordList").size(), 1u);
}

TEST_F(DnsRecords, DomainCheckAsksTheVendorPerRootDomain) {
    ASSERT_NO_FATAL_FAILURE(AddBothAccounts());
    // The codes of CheckDomainIp become messages here: a bad port gives "0" and the port text, a
    // name without a dot gives "2" and the address text.
    EXPECT_EQ(Res(Dns("check_dns_domain", Json{{"types", "tencent"}, {"domains", {"shop.example.com:0"}}})),
              "防护域名端口不正确,端口范围为1-65535");
    EXPECT_EQ(Res(Dns("check_dns_domain", Json{{"types", "tencent"}, {"domains", {"localhost"}}})),
              "防护域名地址不正确，请参考如下正确填写：<br />192.168.10.10:8080");
    tencent->SetHandler([](const DnsCall&) {
        return DnsAnswer::Ok(J(R"({"DomainList":[{"Name":"example.com.cn","DNSStatus":""},{"Name":"b.org","DNSStatus":"DNSERROR"}]})"));
    });
    // Four entries give three answers, keyed by root domain. example.com.cn is known and served,
    // b.org is known but in error, c.net is not in the account, and the plain address needs no DNS
    // and is left out.
    auto res = Body(Dns("check_dns_domain", Json{{"types", "tencent"},
                                                  {"domains", {"https://shop.example.com.cn:8443", "*.x.b.org", "c.net", "192.168.10.10:8080"}}}))["res"];
    EXPECT_EQ(res, J(R"({"example.com.cn":{"add_status":true,"dns_status":true},
                        "b.org":{"add_status":true,"dns_status":false},
                        "c.net":{"add_status":false,"dns_status":false}})"));
    // This vendor needs two calls: the list tells whether the domain exists, and a second one
    // tells whether its name servers are in use.
    aliyun->SetHandler([](const DnsCall& c) {
        if (c.action == "DescribeDomains") return DnsAnswer::Ok(J(R"({"Domains":{"Domain":[{"DomainName":"example.com"}]}})"));
        return DnsAnswer::Ok(Json{{"IncludeAliDns", true}});
    });
    // EXAMPLE.COM.cn keeps its case and its two-part suffix, so it is not taken for the
    // example.com in the account, while a.example.com is reduced to it.
    EXPECT_EQ(Body(Dns("check_dns_domain", Json{{"types", "aliyun"}, {"domains", {"a.example.com", "EXAMPLE.COM.cn"}}}))["res"],
              J(R"({"example.com":{"add_status":true,"dns_status":true},"EXAMPLE.COM.cn":{"add_status":false,"dns_status":false}})"));
}

}  // namespace
}  // namespace pl::testing
