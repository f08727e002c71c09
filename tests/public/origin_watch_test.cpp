// The origin host-name watch over a private MariaDB database, a scripted resolver and the
// container stand-in (which records nginx's test and reload).
#include "public/origin_watch.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "core/common/json.h"
#include "providers/mysql.h"
#include "public/db/db_test_support.h"
#include "public/resolver.h"
#include "standins/standins.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using Answers = std::deque<Result<std::vector<std::string>>>;

// Gives each test a database with the site table and the watch table, and a resolver that answers
// from script_ and counts every look-up by host name. A test fills sites, watch rows and scripts
// first, then runs the check and reads back rows, look-up counts and reloads.
class OriginWatchTest : public pl::testing::PrivateMySqlTest {
protected:
    void SetUp() override {
        PrivateMySqlTest::SetUp();
        // A fatal assertion in the base set-up only returns from that function, so without this
        // check the next lines would use a connection that may not exist.
        if (HasFatalFailure()) return;
        ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, "create_table_cluster_site_info.sql"));
        ASSERT_FALSE(providers::mysqlProvider::createTableSiteReturnDomainCheck(*conn_));
        // The lambda holds this, so TearDown has to put the resolver back before the fixture's
        // members go. Look-ups may run on other threads, hence the lock.
        SetResolver([this](const std::string& host) -> Result<std::vector<std::string>> {
            std::lock_guard lk(mu_);
            ++lookups_[host];
            auto it = script_.find(host);
            if (it == script_.end() || it->second.empty()) return Err("no such host " + host);
            auto next = it->second.front();
            // The last answer is never popped and repeats for all later look-ups. A script with
            // one entry therefore means a stable answer, and a host without a script fails each
            // time.
            if (it->second.size() > 1) it->second.pop_front();
            return next;
        });
    }
    void TearDown() override {
        SetResolver(nullptr);
        PrivateMySqlTest::TearDown();
    }
    void Script(const std::string& host, Answers answers) { script_[host] = std::move(answers); }
    // Stores the origins as JSON text in the server column, under upstream.server[].address, which
    // is where the code under test has to find them.
    void Site(const std::string& id, const std::vector<std::string>& origins) {
        Json servers = Json::array();
        for (const auto& o : origins) servers.push_back(Json{{"address", o}});
        Json server = Json::object();
        server["upstream"] = Json{{"server", servers}};
        ASSERT_TRUE(conn_->NewQuery().Table("site_info").Insert(Json{{"site_id", id}, {"site_name", id},
                                                                     {"server", JsonDump(server)}}).ok());
    }
    // parse_info is the answer known so far, as host name to address to "1". The row leaves
    // last_exec_time out, and the tests read 0 there for as long as the check has not stored a
    // change.
    void Watch(const std::string& id, const std::string& parse_info) {
        ASSERT_TRUE(conn_->NewQuery()
                        .Table("site_return_domain_check")
                        .Insert(Json{{"site_id", id}, {"parse_info", parse_info}})
                        .ok());
    }
    Json Row(const std::string& id) {
        auto r = conn_->NewQuery().Table("site_return_domain_check").Where("site_id=?", id).Find();
        return r.ok() ? *r : Json();
    }
    // Compares the whole command, so the configuration test that nginx runs through the same
    // container is not counted.
    size_t Reloads() {
        size_t n = 0;
        for (const auto& c : stand_.DockerCalls()) n += c == "exec palisor_nginx nginx -s reload";
        return n;
    }

    pl::testing::TempHome home_;
    // Built from home_, so it must stay declared after it.
    standins::Standins stand_{home_};
    std::mutex mu_;
    std::map<std::string, Answers> script_;
    std::map<std::string, int> lookups_;
};

// Sites a and b get a new address and c keeps its old one. One run has to store both changes,
// leave c alone and reload nginx once, not once per site.
TEST_F(OriginWatchTest, StableChangesAreStoredWithOneReloadPerRun) {
    Site("a", {"http://a.example:8080", "10.0.0.1"});
    Site("b", {"https://b.example"});
    Site("c", {"c.example"});
    Watch("a", R"({"a.example":{"192.0.2.1":"1"}})");
    Watch("b", R"({"b.example":{"192.0.2.5":"1"}})");
    Watch("c", R"({"c.example":{"192.0.2.9":"1"}})");
    Script("a.example", {std::vector<std::string>{"192.0.2.2"}});
    // One repetition fails; the other answers agree, so the change still counts.
    Script("b.example", {std::vector<std::string>{"192.0.2.6"}, Err("timeout"), std::vector<std::string>{"192.0.2.6"}});
    // The same address as stored in the watch row, so this site counts as unchanged.
    Script("c.example", {std::vector<std::string>{"192.0.2.9"}});
    SiteSourceAddressAutoCheck();

    EXPECT_EQ(JsonDecode(Row("a")["parse_info"].get<std::string>()).value(),
              JsonDecode(R"({"a.example":{"192.0.2.2":"1"}})").value());
    EXPECT_GT(Row("a")["last_exec_time"].get<int64_t>(), 0);
    EXPECT_EQ(JsonDecode(Row("b")["parse_info"].get<std::string>()).value(),
              JsonDecode(R"({"b.example":{"192.0.2.6":"1"}})").value());
    // Still 0: an unchanged answer does not even touch the time of the row.
    EXPECT_EQ(Row("c")["last_exec_time"].get<int64_t>(), 0);
    EXPECT_EQ(lookups_["a.example"], 5);
    EXPECT_EQ(lookups_.count("10.0.0.1"), 0u);
    EXPECT_EQ(Reloads(), 1u);
}

TEST_F(OriginWatchTest, UnstableOrUnusableAnswersChangeNothing) {
    Site("unstable", {"u.example"});
    Watch("unstable", R"({"u.example":{"192.0.2.1":"1"}})");
    // The first look-up gives two addresses and the four after it give one. The successful answers
    // differ, so the name is unstable and its row stays.
    Script("u.example", {std::vector<std::string>{"192.0.2.1", "192.0.2.2"}, std::vector<std::string>{"192.0.2.1"}});
    // An address with scheme and port, a bracketed IPv6 address with port and a bare IPv6 address.
    // None is a host name, so nothing is looked up, not even old.example from the watch row.
    Site("ips", {"http://10.0.0.1:80", "[2001:db8::1]:8080", "2001:db8::2"});
    Watch("ips", R"({"old.example":{"192.0.2.1":"1"}})");
    Watch("empty", "{}");
    // Like "empty", this watch row has no site behind it, so g.example is not looked up either.
    Watch("gone", R"({"g.example":{"192.0.2.1":"1"}})");
    Site("unresolved", {"n.example"});
    Watch("unresolved", R"({"n.example":{"192.0.2.1":"1"}})");
    SiteSourceAddressAutoCheck();
    for (const char* id : {"unstable", "ips", "empty", "gone", "unresolved"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Row(id)["last_exec_time"].get<int64_t>(), 0);
    }
    EXPECT_EQ(lookups_.size(), 2u);  // only u.example and n.example were looked up
    EXPECT_EQ(Reloads(), 0u);
}

TEST_F(OriginWatchTest, SiteOriginNamesAndTheirAnswer) {
    // Blanks, scheme and port are cut off to get the name, and the plain address is left out of
    // the set.
    Site("s", {" https://x.example ", "http://y.example:81", "192.0.2.1:80"});
    auto names = GetSiteReturnDomain("s");
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, (HostSet{{"x.example", "1"}, {"y.example", "1"}}));
    auto missing = GetSiteReturnDomain("nope");
    EXPECT_EQ(missing.err().Error(), "网站配置不存在");
    Script("y.example", {std::vector<std::string>{"192.0.2.7", "192.0.2.8"}});
    auto answer = GetDomainParse({{"y.example", "1"}});
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, (HostAnswer{{"y.example", {{"192.0.2.7", "1"}, {"192.0.2.8", "1"}}}}));
    // z.example has no script, so its look-up fails and the call returns an error instead of an
    // empty answer.
    EXPECT_FALSE(GetDomainParse({{"z.example", "1"}}).ok());
}

}  // namespace
}  // namespace pl::pub
