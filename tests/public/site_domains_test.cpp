// Domain entries added to and removed from file-held sites: names, listen entries and tags,
// domains.json, and the way back when nginx refuses the new text.
#include <gtest/gtest.h>

#include "core/common/json.h"
#include "public/file_site_fixture.h"
#include "public/site_edit.h"

namespace pl::pub {
namespace {

using ::pl::testing::WriteText;

using Tags = std::vector<std::map<std::string, std::string>>;
using Listen = std::vector<std::vector<std::string>>;

// Runs AddDomain and DelDomain against sites seeded as files and compares what is left on disk
// with the expected result. The first test walks a table: each case seeds a site of its own, runs
// its operations on it in order, counts the nginx calls around each one, then reads the saved
// record back. The second makes nginx refuse an otherwise valid addition and checks that the files
// return to their earlier content.
class SiteDomainsTest : public ::pl::testing::FileSiteTest {};

TEST_F(SiteDomainsTest, AddAndDelete) {
    // Holds o.com on port 80, so a bare o.com added elsewhere collides as o.com:80, while
    // o.com:8083 is accepted.
    SeedSite("other_com", {"o.com"});
    // Port 8090 is claimed here by a TCP forward rather than a site, which is why adding
    // b.com:8090 is refused.
    WriteText(Root("/www/palisor/vhost/nginx_json/nginx.json"), R"({"tcp_load_balance":{"r":{"listen_port":"8090"}}})");
    struct Op {
        bool add;
        std::vector<std::string> entries;
        std::string error;  // "" for success
    };
    // Operations of a case build on each other. With a.com on ports 80 and 8080, deleting bare
    // a.com is refused because the port is unclear, then a.com:8080 removes that tag and its
    // listen entry, leaving [["80"]].
    struct Case {
        const char* name;
        std::vector<std::string> names;
        Listen listen;
        Tags tags;
        std::vector<Op> ops;
        std::string want;  // names | listen | tags after the ops
    } cases[] = {
        {"host without port", {"a.com"}, {{"80"}}, {{{"a.com", "80"}}}, {{true, {"a2.com"}, ""}},
         R"(["a.com","a2.com"]|[["80"]]|[{"a.com":"80"},{"a2.com":"80"}])"},
        {"two hosts on one new port", {"a.com"}, {{"80"}}, {{{"a.com", "80"}}},
         {{true, {"b.com:8081"}, ""}, {true, {"c.com:8081"}, ""}},
         R"(["a.com","b.com","c.com"]|[["80"],["8081"]]|[{"a.com":"80"},{"b.com":"8081"},{"c.com":"8081"}])"},
        {"scheme and case dropped", {"a.com"}, {{"80"}}, {{{"a.com", "80"}}}, {{true, {"https://B.com:8082"}, ""}},
         R"(["a.com","b.com"]|[["80"],["8082"]]|[{"a.com":"80"},{"b.com":"8082"}])"},
        {"forwarded port", {"a.com"}, {{"80"}}, {{{"a.com", "80"}}},
         {{true, {"b.com:8090"}, "8090端口已经被占用！请更换端口"}}, R"(["a.com"]|[["80"]]|[{"a.com":"80"}])"},
        {"another site's host and port", {"a.com"}, {{"80"}}, {{{"a.com", "80"}}},
         {{true, {"o.com"}, " 此域名已经在配置文件中监听该端口，请勿重复添加！</br>o.com:80"}, {true, {"o.com:8083"}, ""}},
         R"(["a.com","o.com"]|[["80"],["8083"]]|[{"a.com":"80"},{"o.com":"8083"}])"},
        {"own name among several", {"a.com"}, {{"80"}}, {{{"a.com", "80"}}},
         {{true, {"x.com:82", "a.com:81"}, "暂不支持此添加方式！你可以用此域名创建一个新的网站！"}},
         R"(["a.com"]|[["80"]]|[{"a.com":"80"}])"},
        {"one name, two ports: port needed", {"a.com"}, {{"80"}, {"8080"}}, {{{"a.com", "80"}}, {{"a.com", "8080"}}},
         {{false, {"a.com"}, "删除失败，网站只有一个域名，且监听端口大于1时，域名必须带端口"}, {false, {"a.com:8080"}, ""}},
         R"(["a.com"]|[["80"]]|[{"a.com":"80"}])"},
        {"last tag of a port", {"a.com", "b.com"}, {{"80"}, {"8081"}}, {{{"a.com", "80"}}, {{"b.com", "8081"}}},
         {{false, {"b.com:8081"}, ""}}, R"(["a.com"]|[["80"]]|[{"a.com":"80"}])"},
        {"port still tagged", {"a.com", "b.com"}, {{"80"}}, {{{"a.com", "80"}}, {{"b.com", "80"}}},
         {{false, {"b.com:80"}, ""}}, R"(["a.com"]|[["80"]]|[{"a.com":"80"}])"},
        {"only domain", {"a.com"}, {{"80"}}, {{{"a.com", "80"}}}, {{false, {"a.com"}, ""}},
         R"(["a.com"]|[["80"]]|[{"a.com":"80"}])"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "s" + std::to_string(n++);
        // The callback replaces the listen entries and tags, so a case can start from a layout
        // such as one name on two ports.
        SeedSite(id, c.names, {"http://10.0.0.1"}, [&](SiteJson& s) {
            s.Server.Listen = c.listen;
            s.Server.ListenTag = c.tags;
        });
        for (const auto& op : c.ops) {
            // Counted after seeding, so the difference covers this operation alone. Deleting the
            // only domain also returns success and makes both calls, though the record stays as it
            // was.
            const size_t calls = NginxCalls().size();
            const Err e = op.add ? AddDomain(op.entries, id) : DelDomain(op.entries, id);
            EXPECT_EQ(e.Error(), op.error);
            // Only an edit that passed its checks asks nginx.
            EXPECT_EQ(NginxCalls().size(), calls + (op.error.empty() ? 2 : 0));
        }
        const SiteJson site = Record(id);
        EXPECT_EQ(JsonDump(ToJson(site.Server.ServerName)) + "|" + JsonDump(ToJson(site.Server.Listen)) + "|" +
                      JsonDump(ToJson(site.Server.ListenTag)),
                  c.want);
        // The domain entry is read apart from the record and must hold the same names in the same
        // order, or the two have drifted.
        auto element = GetDomainEntry(id);
        ASSERT_TRUE(element.ok());
        EXPECT_EQ(*element, site.Server.ServerName);
    }
}

TEST_F(SiteDomainsTest, RefusedTextPutsEverythingBack) {
    SeedSite("a_com", {"a.com"});
    const char* files[] = {"/www/palisor/vhost/site_json/a_com.json", "/www/palisor/nginx/conf.d/vhost/a_com.conf",
                           "/www/palisor/nginx/conf.d/waf/config/domains.json", "/www/palisor/vhost/site_json/domains.json"};
    std::map<std::string, std::string> before;
    for (const char* f : files) before[f] = Read(f);
    stand().DockerComplain("test", "nginx: [emerg] invalid port in \"8081\"", 1);
    EXPECT_EQ(AddDomain({"b.com:8081"}, "a_com").Error().substr(0, 14), "nginx: [emerg]");
    for (const char* f : files) EXPECT_EQ(Read(f), before[f]) << f;
    EXPECT_FALSE(Exists("/www/palisor/nginx/conf.d/backup/a_com.json.bak"));
    // nginx is still set to complain, yet the parameter error comes back: the unknown id is
    // refused before nginx's answer counts.
    EXPECT_EQ(AddDomain({"b.com"}, "no_such_site").Error(), "参数错误");
}

}  // namespace
}  // namespace pl::pub
