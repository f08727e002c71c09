// A list or figure whose read fails is a refusal, never an empty list or zeros: each case hides
// one table a route reads (renamed away, then back) and calls the route.
#include <gtest/gtest.h>

#include "modules/cluster_lower.h"
#include "modules/site_fixture.h"
#include "modules/site_record.h"
#include "modules/speed.h"
#include "modules/stats_fixture.h"
#include "modules/wafmastersite.h"
#include "modules/wafmastersite_nodes.h"

namespace pl::testing {
namespace {

// Extends the stats fixture with the site, speed and lower-cluster routes, the tables they need,
// and one stored site and one node, so the cases run against data and not against bare tables.
class FailedReads : public StatsTest {
protected:
    // The same sid goes into cluster_nodes in SetUp and into the Dashboard case's body, so that
    // route asks for a node that exists.
    static constexpr const char* kSid = "0123456789abcdef0123456789abcdef";

    void SetUp() override {
        // A fatal failure in the base SetUp leaves only that function; without this wrapper the
        // steps below would still run.
        ASSERT_NO_FATAL_FAILURE(StatsTest::SetUp());
        // These calls return an error value that tests true on failure, hence ASSERT_FALSE.
        ASSERT_FALSE(providers::mysqlProvider::runScripts(*conn_, ""));
        ASSERT_FALSE(providers::mysqlProvider::createTableSiteReturnDomainCheck(*conn_));
        ASSERT_FALSE(providers::mysqlProvider::createTableDayCounts(*conn_));
        modules::RegisterWafmastersite();
        modules::RegisterWafmastersiteNodes();
        modules::RegisterSpeed();
        modules::RegisterClusterLowerRoutes();
        // A site the list can decode, and a node.
        types::SiteJson site = NewSite("s1", {"a.example"});
        // The GetSiteList case that hides site_check searches for this name, so the two must stay
        // equal.
        site.SiteName = "shop";
        auto entry = modules::siteJsonToEntry(site);
        ASSERT_TRUE(entry.ok()) << entry.err().Error();
        ASSERT_TRUE(pub::M("site_info").Insert(*entry).ok());
        auto node = conn_->Exec("INSERT INTO cluster_nodes (sid, status, is_online, remark) VALUES (?, 1, 1, 'one')", false,
                                {Json(kSid)});
        ASSERT_TRUE(node.ok()) << node.err().Error();
    }
};

TEST_F(FailedReads, EachRouteRefusesWhenATableItReadsIsGone) {
    struct Case {
        const char* module;
        const char* action;
        Json body;
        const char* hidden;  // the table the route cannot read
    };
    // A route appears once for each table checked: ClusterOverView runs first without
    // cluster_day_counts, then without cluster_nodes. The body matters too: CountInfo is tried
    // without ip_intercept on an empty body, and without site_info when sites are given. Table
    // names must match the database exactly, totla_log included, or the rename fails.
    const Case cases[] = {
        {"Wafmastersite", "GetSiteList", Json::object(), "site_info"},
        {"Wafmastersite", "GetSiteList", Json::object(), "site_return_domain_check"},
        {"Wafmastersite", "GetSiteList", Json{{"site_name", "shop"}}, "site_check"},
        {"Wafmastersite", "GetRealTimeData", Json::object(), "site_info"},
        {"Speed", "GetList", Json::object(), "site_info"},
        {"Speed", "ClusterGetList", Json::object(), "site_info"},
        {"Overview", "Count", Json::object(), "ip_intercept"},
        {"Overview", "CountInfo", Json::object(), "ip_intercept"},
        {"Overview", "CountInfo", Json{{"sites", "s1"}}, "site_info"},
        {"Overview", "SlowRequest", Json{{"sites", "s1"}}, "site_info"},
        {"Overview", "Infos", Json::object(), "request_total"},
        {"Overview", "InterceptPage", Json::object(), "ip_intercept"},
        {"Overview", "Map", Json{{"type", 0}, {"request", 0}, {"country", 0}}, "ip_total"},
        {"Overview", "MapNewBranch", Json{{"site_id", "s1"}, {"type", 2}, {"query_data", 1}}, "request_total"},
        {"Overview", "ClusterOverView", Json::object(), "cluster_day_counts"},
        {"Overview", "ClusterOverView", Json::object(), "cluster_nodes"},
        {"Report", "AttackReportUri", Json::object(), "totla_log"},
        {"Report", "ClusterGetRuleHitList", Json::object(), "cluster_nodes"},
        {"ClusterLower", "Dashboard", Json{{"sid", kSid}}, "cluster_day_counts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module) + "/" + c.action + " " + JsonDump(c.body) + " without " + c.hidden);
        const std::string hidden = std::string(c.hidden) + "_hidden";
        // Renaming keeps the rows, so later cases find the table as it was. The assertion is fatal
        // because a failed rename would leave the route reading an intact table.
        ASSERT_TRUE(conn_->Exec("RENAME TABLE `" + std::string(c.hidden) + "` TO `" + hidden + "`").ok());
        const Reply r = Call(c.module, c.action, c.body);
        // The table returns before the reply is judged, so a failed expectation cannot leave it
        // hidden for the cases that follow.
        ASSERT_TRUE(conn_->Exec("RENAME TABLE `" + hidden + "` TO `" + std::string(c.hidden) + "`").ok());
        EXPECT_EQ(r.code, -1) << JsonDump(r.res);
        // A refusal carries its reason as text; an empty list or an object of zeros would fail
        // here.
        EXPECT_TRUE(r.res.is_string()) << JsonDump(r.res);
    }
}

}  // namespace
}  // namespace pl::testing
