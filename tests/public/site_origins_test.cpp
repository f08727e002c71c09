// Origin servers of file-held sites: the view, the node edits, and proxy_pass following the
// scheme of the enabled nodes.
#include <gtest/gtest.h>

#include "core/common/json.h"
#include "public/file_site_fixture.h"
#include "public/site_edit.h"

namespace pl::pub {
namespace {

// Edits the origin servers of seeded sites and reads the outcome back from the stored record and
// the written vhost file. The central rule is that proxy_pass takes its scheme from the enabled
// nodes when a node is modified or deleted, while adding a node leaves it alone. Bad input must be
// refused before nginx is called, and a text nginx refuses must leave the record and vhost as they
// were. Nodes are addressed by id, so the tests look up the current id by position before an edit.
class SiteOriginsTest : public ::pl::testing::FileSiteTest {
protected:
    // proxy_pass of the plain and of the named location.
    std::string ProxyPass(const std::string& id) {
        const SiteJson s = Record(id);
        std::string out;
        for (const auto* list : {&s.Server.Location.Prefix, &s.Server.Location.Named})
            for (const auto& obj : list->front())
                if (obj.contains("proxy_pass")) out += (out.empty() ? "" : "|") + obj["proxy_pass"].get<std::string>();
        return out;
    }
    // The fixed values pass the checks, so a case built with this helper can fail only through its
    // address or status.
    OriginNode Node(const std::string& address, int64_t status = 1) {
        return OriginNode{address, "2", "600", "1", "", status};
    }
    std::string IdOf(const std::string& site, size_t i) { return Record(site).Server.Upstream.ServerNew.at(i).Id; }
};

TEST_F(SiteOriginsTest, ViewOfAnOlderAddressList) {
    SeedSite("old_com", {"old.com"}, {"http://10.0.0.1"}, [](SiteJson& s) {
        s.Server.Upstream.ServerNew.clear();
        s.Server.Upstream.Server = {"http://10.0.0.9"};
    });
    auto a = GetReturnSourceInfo("old_com"), b = GetReturnSourceInfo("old_com");
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(a->ServerNew.size(), 1u);
    const auto& n = a->ServerNew[0];
    // The joined text is address, weight 1, max fails 2 and time-out 600s; the older list holds
    // just the address, so the rest are defaults.
    EXPECT_EQ(n.Server + n.Weight + n.MaxFails + n.FailTimeout, "http://10.0.0.9" "1" "2" "600s");
    EXPECT_EQ(n.Status, 1);
    EXPECT_EQ(a->EnableNote, 1);
    EXPECT_EQ(a->Host, "$host_optimize");
    // Two views of the same record give different ids: for an older list they are made on each
    // call and not stored.
    EXPECT_NE(n.Id, b->ServerNew[0].Id);
    EXPECT_EQ(n.Id.size(), 20u);
}

TEST_F(SiteOriginsTest, NodeChecks) {
    SeedSite("a_com", {"a.com"}, {"http://10.0.0.1:8080"});
    struct Case {
        OriginNode node;
        std::string want;
    } cases[] = {
        {Node("HTTPS://10.0.0.1:8080"), "此节点已经添加过，请勿重复添加！"},
        {Node("http://10.0.0.2:70000"), "端口不正确,端口范围为1-65535"},
        {Node("http://999.0.0.2:80"), "源站地址不正确，请参考如下正确填写：<br />http://192.168.10.10:8080"},
        {OriginNode{"http://10.0.0.2", "2;", "600", "1", "", 1}, "参数错误"},
    };
    // The first case differs from the seeded node in scheme and letter case, yet the same host and
    // port make it a duplicate. 70000 exceeds the port range, 999 is no valid address part, and
    // the semicolon in "2;" would end an nginx directive early.
    for (const auto& c : cases) {
        auto [restore, e] = AddReturnSourceIp("a_com", "round_robin", c.node, "$host");
        EXPECT_EQ(e.Error(), c.want);
        EXPECT_FALSE(restore);
    }
    EXPECT_EQ(AddReturnSourceIp("a_com", "round_robin;", Node("http://10.0.0.2"), "$host").second.Error(), "参数错误");
    // Neither the seeding nor the refused edits may have reached nginx.
    EXPECT_TRUE(NginxCalls().empty());
}

TEST_F(SiteOriginsTest, ProxyPassFollowsTheEnabledSchemes) {
    SeedSite("m_com", {"m.com"}, {"http://10.0.0.1"});
    // A single node moved to https takes the locations with it.
    ASSERT_FALSE(ModifyReturnSourceIp("m_com", IdOf("m_com", 0), Node("https://10.0.0.1"), 1));
    EXPECT_EQ(ProxyPass("m_com"), "https://m_com|https://m_com");
    // Switching the only enabled node off is refused.
    EXPECT_EQ(ModifyReturnSourceIp("m_com", IdOf("m_com", 0), Node("https://10.0.0.1", 0), 1).Error(), "至少启用一个节点");

    auto [restore, e] = AddReturnSourceIp("m_com", "least_conn", Node("http://10.0.0.2"), "origin.m.com");
    ASSERT_FALSE(e) << e.Error();
    // Adding a node also stores the polling method and host passed with it.
    EXPECT_EQ(Record("m_com").Server.Upstream.PollingAlgorithm, "least_conn");
    EXPECT_EQ(Record("m_com").Server.Location.Host, "origin.m.com");
    EXPECT_EQ(ProxyPass("m_com"), "https://m_com|https://m_com");  // an addition leaves proxy_pass
    // One of two enabled nodes (https and http) off: the http node decides.
    ASSERT_FALSE(ModifyReturnSourceIp("m_com", IdOf("m_com", 0), Node("https://10.0.0.1", 0), 1));
    EXPECT_EQ(ProxyPass("m_com"), "http://m_com|http://m_com");
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/vhost/m_com.conf").find("10.0.0.1:443"), std::string::npos);

    // Back on, then the http node deleted: the https one remains.
    ASSERT_FALSE(ModifyReturnSourceIp("m_com", IdOf("m_com", 0), Node("https://10.0.0.1", 1), 0));
    // Index 1 is the http node, because the addition was appended after the seeded https node.
    ASSERT_FALSE(DelReturnSourceIp("m_com", IdOf("m_com", 1)));
    EXPECT_EQ(Record("m_com").Server.Upstream.ServerNew.size(), 1u);
    EXPECT_EQ(ProxyPass("m_com"), "https://m_com|https://m_com");
}

TEST_F(SiteOriginsTest, SetReturnSourceAndRefusedText) {
    SeedSite("r_com", {"r.com"}, {"https://10.0.0.1"});
    auto [restore, e] = SetReturnSource("r_com", "ip_hash", "backend.r.com");
    ASSERT_FALSE(e) << e.Error();
    const SiteJson s = Record("r_com");
    EXPECT_EQ(ProxyPass("r_com"), "https://r_com|https://r_com");
    EXPECT_EQ(s.Server.Upstream.Host, "backend.r.com");
    EXPECT_NE(Read("/www/palisor/nginx/conf.d/vhost/r_com.conf").find("\tip_hash;\n"), std::string::npos);

    // Both files are read after the accepted change, so the later comparison shows that the
    // refused one left no trace.
    const std::string record = Read("/www/palisor/vhost/site_json/r_com.json");
    const std::string vhost = Read("/www/palisor/nginx/conf.d/vhost/r_com.conf");
    // Set up only now, since the first SetReturnSource has to pass the nginx test.
    stand().DockerComplain("test", "nginx: [emerg] invalid parameter \"hash\"", 1);
    auto refused = SetReturnSource("r_com", "hash", "$host");
    // The first value is true here, unlike for input refused by the checks above.
    EXPECT_TRUE(refused.first);
    EXPECT_EQ(refused.second.Error().substr(0, 14), "nginx: [emerg]");
    EXPECT_EQ(Read("/www/palisor/vhost/site_json/r_com.json"), record);
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/vhost/r_com.conf"), vhost);
    // The backup copy stays for RestoreSite.
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/backup/r_com.json.bak"), record);
}

}  // namespace
}  // namespace pl::pub
