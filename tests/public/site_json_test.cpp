// The file-held site record: reading it in either key order, the domain-and-port view, ids.
#include "public/site_json.h"

#include <gtest/gtest.h>

#include "core/common/json.h"
#include "public/file_site_fixture.h"
#include "public/site_create.h"

namespace pl::pub {
namespace {

using ::pl::testing::WriteText;

class SiteJsonTest : public ::pl::testing::FileSiteTest {
protected:
    void WriteRecord(const std::string& id, const std::string& json) {
        WriteText(Root("/www/palisor/vhost/site_json/" + id + ".json"), json);
    }
};

TEST_F(SiteJsonTest, SortedKeysAndNullListsReadLikeTheWrittenForm) {
    NewSiteSettings s;
    s.site_name = "n";
    s.polling_algorithm = "round_robin";
    s.ports = {"80"};
    const SiteJson site = NewSiteJson("a_com", {"a.com"}, {"http://10.0.0.1"}, false, s);
    Json sorted = ToJson(site);
    JsonToMapOrder(sorted);  // as the generic map writer leaves it
    sorted["server"]["upstream"]["server"] = nullptr;
    WriteRecord("a_com", JsonDump(sorted));
    auto back = GetSiteJson("a_com");
    ASSERT_TRUE(back.ok()) << back.err().Error();
    EXPECT_EQ(JsonDump(ToJson(*back)), JsonDump(ToJson(site)));
    EXPECT_TRUE(back->Server.Upstream.Server.empty());

    WriteRecord("broken", "{\"server\":");
    auto broken = GetSiteJson("broken");
    EXPECT_FALSE(broken.ok());
    EXPECT_EQ(broken->SiteId, "");
    EXPECT_EQ(GetSiteJson("../x").err().Error(), "参数错误");
}

TEST_F(SiteJsonTest, DomainInfo) {
    struct Case {
        const char* name;
        const char* server;  // the record's "server" part
        const char* want;
    } cases[] = {
        // Both names tagged on 80, one listen line: the last tag's host first, then the other.
        {"two tags on 80", R"({"server_name":["a.com","b.com"],"listen":[["80"]],"listen_tag":[{"a.com":"80"},{"b.com":"80"}]})",
         R"([{"domain":"b.com","port":"80"},{"domain":"a.com","port":"80"}])"},
        // More tags than listen entries: the leading tags are not looked at.
        {"tags beyond listen", R"({"server_name":["a.com","b.com"],"listen":[["8080"]],"listen_tag":[{"a.com":"81"},{"b.com":"8080"}]})",
         R"([{"domain":"b.com","port":"8080"},{"domain":"a.com","port":"8080"}])"},
        // Each port once with the first host seen; the rest on the default port (80 with two lines).
        {"ports from lines", R"({"server_name":["a.com","b.com"],"listen":[["80"],["443 ssl http2"]]})",
         R"([{"domain":"a.com","port":"80"},{"domain":"a.com","port":"443"},{"domain":"b.com","port":"80"}])"},
        {"no names", R"({"server_name":null,"listen":[["80"]]})", "[]"},
    };
    for (const auto& c : cases) {
        WriteRecord("s", std::string(R"({"site_id":"s","server":)") + c.server + "}");
        EXPECT_EQ(JsonDump(GetDomainInfo("s")), c.want) << c.name;
    }
    EXPECT_TRUE(GetDomainInfo("missing").is_null());
}

TEST_F(SiteJsonTest, SiteIdFromDomainEntry) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.b.com:8080", "a_b_com_8080"},
        {"*.Example.com:8080", "__example_com_8080"},
        {"https://a.com", "a_com"},
        {"HTTPS://Shop2.example.com", "shop2_example_com"},
        {"Http://a.com:81", "a_com_81"},
        {"Shop.Example.com", "shop_example_com"},
        {"a.com：81", "a_com_81"},
    };
    for (const auto& [entry, id] : cases) EXPECT_EQ(SiteIdFromDomain(entry), id) << entry;
}

TEST_F(SiteJsonTest, RegisteredSiteIdsOnly) {
    ASSERT_FALSE(WriteSiteID("a_com", "a_com"));
    EXPECT_FALSE(CheckRegisteredSite("a_com"));
    for (const char* bad : {"b_com", "..", "a/b", "", "."}) EXPECT_EQ(CheckRegisteredSite(bad).Error(), "参数错误") << bad;
}

}  // namespace
}  // namespace pl::pub
