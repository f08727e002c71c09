// The site list on a MariaDB server of the test's own, started with a small packet limit: a
// search with many matches, and the list while the server is down and right after it is back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "modules/site_edit_fixture.h"
#include "support/own_mariadb.h"

namespace pl::modules {
namespace {

using namespace std::chrono_literals;

class SiteListOwnServer : public pl::testing::SiteEditTest {
protected:
    void SetUp() override {
        // 64 KB: a statement that carries a few thousand site ids is refused, as 16 MB refuse
        // the ids of a million sites.
        server_ = std::make_unique<pl::testing::OwnMariaDb>(std::vector<std::string>{"--max-allowed-packet=64K"});
        ASSERT_TRUE(server_->env());
        const auto& e = *server_->env();
        setenv("PALISOR_TEST_MYSQL_HOST", e.host.c_str(), 1);
        setenv("PALISOR_TEST_MYSQL_PORT", std::to_string(e.port).c_str(), 1);
        setenv("PALISOR_TEST_MYSQL_USER", e.user.c_str(), 1);
        setenv("PALISOR_TEST_MYSQL_PASSWORD", e.password.c_str(), 1);
        setenv("PALISOR_TEST_MYSQL_DB", e.db.c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(SiteEditTest::SetUp());
    }
    void TearDown() override {
        SiteEditTest::TearDown();
        server_.reset();
    }

    // The reply's code and result (a refusal comes with status 400).
    std::pair<int, Json> List(const Json& body) {
        auto r = Call("get_site_list", body);
        const Json b = pl::testing::Body(r);
        return {b.value("code", -2), b.value("res", Json())};
    }

    // n copies of the site's rows under new ids, each with a domain of its own.
    void CloneRows(const std::string& site_id, int n, const std::string& domain_tail) {
        ASSERT_TRUE(conn->Exec("CREATE TEMPORARY TABLE seq (n INT PRIMARY KEY)").ok());
        std::string values;
        for (int i = 1; i <= n; ++i) values += (i > 1 ? ",(" : "(") + std::to_string(i) + ")";
        for (const std::string& sql :
             {"INSERT INTO seq VALUES " + values,
              "INSERT INTO site_info (site_id, site_name, server, is_cdn, load_group_id, status, create_time, "
              "update_time) SELECT CONCAT('clone', s.n, '_id_with_some_length_0'), CONCAT('clone', s.n), t.server, "
              "t.is_cdn, t.load_group_id, t.status, t.create_time - s.n, t.update_time FROM seq s JOIN site_info t "
              "WHERE t.site_id = '" + site_id + "'",
              "INSERT INTO site_check (site_id, domain_string, port, create_time) SELECT CONCAT('clone', s.n, "
              "'_id_with_some_length_0'), CONCAT('clone', s.n, '" + domain_tail + "'), '80', 0 FROM seq s",
              std::string("DROP TEMPORARY TABLE seq")}) {
            auto r = conn->Exec(sql);
            ASSERT_TRUE(r.ok()) << r.err().Error();
        }
    }

    std::unique_ptr<pl::testing::OwnMariaDb> server_;
};

// The domains match in the statement itself, whatever their number: no list of ids travels.
TEST_F(SiteListOwnServer, SearchFindsEveryMatchingDomain) {
    const std::string first = CreateHttp({"shop.example.com"});
    ASSERT_NO_FATAL_FAILURE(CloneRows(first, 3000, ".example.org"));
    struct Case {
        const char* search;
        int total;
    };
    for (const Case& c : {Case{"example", 3001}, Case{"example.org", 3000}, Case{"shop", 1},
                          Case{"clone12", 111}, Case{"nowhere", 0}}) {
        SCOPED_TRACE(c.search);
        auto [code, res] = List(Json{{"p", 1}, {"p_size", 20}, {"site_name", c.search}, {"site_id", ""}});
        ASSERT_EQ(code, 0) << res;
        EXPECT_EQ(res["total"], c.total);
        EXPECT_EQ(res["list"].size(), static_cast<size_t>(std::min(c.total, 20)));
    }
}

// A read that fails is a refusal, never an empty list; once the server is back, so is the list.
TEST_F(SiteListOwnServer, AFailedReadIsAnErrorAndTheListComesBackWithTheServer) {
    const std::string id = CreateHttp({"shop.example.com"});
    ASSERT_EQ(List(Json::object()).second["total"], 1);
    ASSERT_TRUE(server_->Stop());
    for (const Json& body : {Json::object(), Json{{"site_name", "shop"}}}) {
        auto [code, res] = List(body);
        EXPECT_EQ(code, -1) << res;
        EXPECT_TRUE(res.is_string() && res.get<std::string>().find("获取列表失败") != std::string::npos) << res;
    }
    ASSERT_TRUE(server_->Restart());
    auto [code, res] = List(Json::object());
    ASSERT_EQ(code, 0) << res;
    ASSERT_EQ(res["list"].size(), 1u);
    EXPECT_EQ(res["list"][0]["site_id"], id);
}

}  // namespace
}  // namespace pl::modules
