// The host history chart (one point per minute from three sources) and the operation-log view.
#include <gtest/gtest.h>

#include "modules/stats_fixture.h"
#include "providers/mysql.h"

namespace pl::modules {
namespace {

using pl::testing::JsonOf;
using pl::testing::LocalUnix;
using statseed::RequestMinute;

// Seeds host, disk and traffic rows, then calls the Monitor History and OptLog List actions and
// checks the JSON they return. The chart fixture builds a help table over a fixed time range, and
// its tests pick points out of the returned array by index, so their arithmetic hangs on the test
// clock. The log tests use a second fixture whose helper writes rows with chosen times, which lets
// them pin order, filters and paging.
class MonitorTest : public pl::testing::StatsTest {
protected:
    void SetUp() override {
        StatsTest::SetUp();
        // These helpers return something truthy on failure, so ASSERT_FALSE is the success check.
        // The help table has to exist before Fill can write to it.
        ASSERT_FALSE(providers::mysqlProvider::CreateChartHelpTable(*conn_));
        // The range covers the longest chart tested here: 1440 minutes ending at 10:14 on 1 May
        // start at 10:15 on 30 April, inside the filled span.
        ASSERT_FALSE(providers::chart_help::Fill(*conn_, LocalUnix(2024, 4, 30, 9), LocalUnix(2024, 5, 1, 11)));
        ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, "single/create_plwaf_realtime_history.sql"));
    }
};

// The first two bodies each leave out one parameter, and the message names it. The values 4 and -1
// are valid integers that are refused for their range, with a different message prefix.
TEST_F(MonitorTest, ParameterErrors) {
    struct Case {
        const char* body;
        std::string res;
    } cases[] = {
        {R"({"mountpoint":"/"})", "缺少参数：show_type"},
        {R"({"show_type":1})", "缺少参数：mountpoint"},
        {R"({"show_type":4,"mountpoint":"/"})", "获取图表数据失败：无效的show_type 4"},
        {R"({"show_type":-1,"mountpoint":"/"})", "获取图表数据失败：无效的show_type -1"},
    };
    for (const auto& c : cases) {
        auto r = Call("Monitor", "History", c.body);
        EXPECT_EQ(r.code, -1) << c.body;
        EXPECT_EQ(r.res, c.res) << c.body;
    }
    // A quoted number is refused, not converted to the integer 1.
    EXPECT_EQ(Call("Monitor", "History", R"({"show_type":"1","mountpoint":"/"})").code, -1);
}

TEST_F(MonitorTest, HourChartMergesHostDiskAndAllSitesTraffic) {
    // Now 10:15:30: the hour runs from 09:15 to 10:14.
    const int64_t at10 = LocalUnix(2024, 5, 1, 10, 0);
    // The second row lies at 11:00, after the last point of the chart. The first belongs to index
    // 45, since 10:00 is 45 minutes after 09:15.
    ASSERT_TRUE(conn_->Exec("INSERT INTO plwaf_realtime_history (cpu, mem, qps, download, upload, create_time) "
                            "VALUES (12.5, 40.25, 7, 900, 300, ?), (99, 99, 99, 99, 99, ?)",
                            false, db::Args{Json(at10), Json(at10 + 3600)})
                    .ok());
    // The /data row sits one minute later, at index 46. Without the mountpoint filter its 1 would
    // show up there as disk_read.
    ASSERT_TRUE(conn_->Exec("INSERT INTO plwaf_disk_realtime_history (mountpoint, `read`, `write`, used, create_time) "
                            "VALUES ('/', 10, 20, 30, ?), ('/data', 1, 1, 1, ?)",
                            false, db::Args{Json(at10), Json(at10 + 60)})
                    .ok());
    // Both sites report the same minute, so their figures are added: 5 + 7 = 12 requests, 20 + 30
    // = 50 for resource_time, and 2 + 1 = 3 for err_502.
    AddMinute(RequestMinute{.server_name = "a", .date = "2024-05-01", .hour = 10, .request = 5, .avg_proxy_time = 20,
                            .err_40x = 1, .err_502 = 2});
    AddMinute(RequestMinute{.server_name = "b", .date = "2024-05-01", .hour = 10, .request = 7, .avg_proxy_time = 30,
                            .err_502 = 1});
    // Minute 10:15 is one step past index 59, so these 100 requests must not appear.
    AddMinute(RequestMinute{.server_name = "a", .date = "2024-05-01", .hour = 10, .minute = 15, .request = 100});

    auto r = Call("Monitor", "History", R"({"show_type":1,"mountpoint":"/"})");
    ASSERT_EQ(r.code, 0) << r.res;
    ASSERT_EQ(r.res.size(), 60u);
    EXPECT_EQ(r.res[0]["create_time"], LocalUnix(2024, 5, 1, 9, 15));
    EXPECT_EQ(r.res[59]["create_time"], LocalUnix(2024, 5, 1, 10, 14));
    // The whole object is compared, so error codes without any traffic must be present as 0, not
    // left out.
    EXPECT_EQ(r.res[45], JsonOf(R"({"cpu":12.5,"mem":40.25,"total_request":12,"qps":7,"resource_time":50,"upload":300,
        "download":900,"err_40x":1,"err_499":0,"err_500":0,"err_502":3,"err_503":0,"err_504":0,"disk_read":10,
        "disk_write":20,"disk_used":30,"create_time":)" + std::to_string(at10) + "}"));
    EXPECT_EQ(r.res[46]["disk_read"], 0);  // another disk's row
    for (const auto& p : r.res) EXPECT_NE(p["total_request"], 100);  // the current minute is not complete

    // The day chart ends at the same 10:14, which puts 10:00 fourteen places before the last
    // index, 1439.
    auto day = Call("Monitor", "History", R"({"show_type":2,"mountpoint":"/"})");
    ASSERT_EQ(day.res.size(), 1440u);
    EXPECT_EQ(day.res[1439 - 14]["total_request"], 12);
}

// A master has no host-history tables: its chart still has every minute, with its traffic.
TEST_F(MonitorTest, AMasterAnswersZeroHostFiguresWithoutItsTables) {
    pl::testing::WriteText(common::AbsPath("./data/.cluster-state"), "1");
    // With both tables gone a query on them would fail, so code 0 shows that the action gets by
    // without them.
    ASSERT_TRUE(conn_->Exec("DROP TABLE plwaf_realtime_history, plwaf_disk_realtime_history", false, {}).ok());
    AddMinute(RequestMinute{.server_name = "a", .date = "2024-05-01", .hour = 10, .request = 5});
    auto r = Call("Monitor", "History", R"({"show_type":1,"mountpoint":"/"})");
    ASSERT_EQ(r.code, 0) << r.res;
    ASSERT_EQ(r.res.size(), 60u);
    // Index 45 is 10:00 again: the traffic is kept while the host and disk fields fall back to 0.
    EXPECT_EQ(r.res[45]["total_request"], 5);
    EXPECT_EQ(r.res[45]["cpu"], 0);
    EXPECT_EQ(r.res[45]["disk_used"], 0);
}

class OptLogTest : public pl::testing::StatsTest {
protected:
    // Ids follow the order of the calls, while the time is the caller's choice. A failed assertion
    // here leaves only this helper; the calling test is marked failed but runs on.
    void Row(int64_t uid, int64_t type, const std::string& content, int64_t at) {
        Json row = Json::object();
        row["uid"] = uid;
        row["log_type"] = type;
        row["content"] = content;
        row["create_time"] = at;
        ASSERT_TRUE(pub::S("logs").Insert(row).ok());
    }
};

// The user is inserted without an id, and the rows with uid 1 count on it getting id 1.
TEST_F(OptLogTest, ListNamesTheUserAndFilters) {
    Json user = Json::object();
    user["username"] = "admin";
    ASSERT_TRUE(pub::S("users").Insert(user).ok());
    Row(1, 1, "登录成功", 100);
    Row(0, 0, "系统设置abc", 200);
    Row(7, 18, "解封IP【1.2.3.4】成功", 200);
    Row(1, 18, "a_c", 300);

    auto all = Call("OptLog", "List");
    ASSERT_EQ(all.code, 0) << all.res;
    EXPECT_EQ(all.res["total"], 4);
    // Newest first: times 300, 200, 200, 100. The last row inserted is therefore at index 0 and
    // the first at index 3.
    const Json& list = all.res["list"];
    EXPECT_EQ(list[0]["operator"], "admin");
    EXPECT_EQ(list[1]["operator"], "system");  // uid 0
    EXPECT_EQ(list[2]["operator"], "system");  // no such user
    EXPECT_LT(list[1]["id"].get<int64_t>(), list[2]["id"].get<int64_t>());  // same second: by id
    EXPECT_EQ(list[3]["content"], "登录成功");
    EXPECT_EQ(list[3]["create_time"], 100);

    // Both wildcard keywords find "系统设置abc" and "a_c". An empty keyword filters nothing, and two
    // filters must both hold: "a_c" also has type 18 but lacks "IP", which leaves one row.
    struct Case {
        const char* body;
        int64_t total;
    } cases[] = {
        {R"({"keyword":"a%c"})", 2},     // "%" is a wildcard
        {R"({"keyword":"a_c"})", 2},     // so is "_"
        {R"({"keyword":""})", 4},
        {R"({"log_type":18})", 2},
        {R"({"log_type":99})", 0},
        {R"({"keyword":"IP","log_type":18})", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(Call("OptLog", "List", c.body).res["total"], c.total) << c.body;
    // A null log type is a value of the wrong kind, not a filter that matches nothing.
    EXPECT_EQ(Call("OptLog", "List", R"({"log_type":null})").res,
              "获取请求参数失败：'log_type' expected type 'int', got unconvertible type 'null'");

    // Page 3 of size 2 starts after the fourth row. The list is then an empty array, not null, and
    // total still counts all matches.
    auto past = Call("OptLog", "List", R"({"p":3,"p_size":2})");
    EXPECT_EQ(past.res["total"], 4);
    EXPECT_EQ(past.res["list"], Json::array());
    // Page 2 of size 3 holds what the first page left: 4 - 3 = 1 row.
    EXPECT_EQ(Call("OptLog", "List", R"({"p":2,"p_size":3})").res["list"].size(), 1u);
}

}  // namespace
}  // namespace pl::modules
