// The maps and the cluster views in chromium (static/e2e/views.e2e.mjs) on a console that runs as
// a cluster master: the engine's region tables shade the dashboard map; the tables the master's
// collection jobs fill, with a second node row, make the cluster dashboard and merged log.
#include <gtest/gtest.h>

#include <ctime>

#include "frontend/panel_fixture.h"
#include "public/dates.h"

namespace pl::testing {
namespace {

class BrowserViews : public PanelConsole {
protected:
    int ConsoleRole() const override { return 1; }
    void Exec(const std::string& sql, const db::Args& args) {
        auto r = conn_->Exec(sql, false, args);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.err().Error();
    }
};

std::string LocalDate(int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

TEST_F(BrowserViews, MapsAndClusterDashboardOnAMaster) {
    // Yesterday's blocks by region: the dashboard map covers the last 30 days, while the
    // master's own counters of today (which its jobs collect into the cluster tables) stay 0.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const std::string yesterday = LocalDate(now - 86400);
    struct Area {
        const char *country, *province, *city;
        int64_t blocked;
    };
    for (const Area& a : {Area{"美国", "加利福尼亚", "洛杉矶", 120}, Area{"日本", "东京都", "东京", 30},
                          Area{"中国", "广东", "深圳", 50}, Area{"中国", "北京", "北京", 20}}) {
        statseed::DailyArea row;
        row.date = yesterday;
        row.server_name = "site_a";
        row.country = a.country;
        row.province = a.province;
        row.city = a.city;
        row.request = a.blocked;
        ASSERT_TRUE(statseed::InsertAreaIntercept(*conn_, row).ok());
    }
    statseed::DailyIp client;
    client.date = yesterday;
    client.server_name = "site_a";
    client.ip = "203.0.113.9";
    client.country = "美国";
    client.request = 120;
    ASSERT_TRUE(statseed::InsertIpIntercept(*conn_, client).ok());

    ASSERT_NO_FATAL_FAILURE(StartConsole());
    // The master registers its own node row at start (and the cluster tables with it).
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto r = conn_->Query("SELECT id FROM cluster_nodes WHERE itself = 1", {});
            return r.ok() && !r->empty();
        },
        std::chrono::seconds(60)))
        << console_->Err();

    // A second node, never seen online by this master, and what the jobs collected from it.
    Exec("INSERT INTO cluster_nodes (group_id, status, is_online, type, create_time, itself, sid, remark, detail) "
         "VALUES (1, 1, 1, 0, ?, 0, 'edge-b-sid-0001', 'edge-b', ?)",
         {now, R"({"server_ip":"192.0.2.10"})"});
    auto node = conn_->Query("SELECT id FROM cluster_nodes WHERE sid = 'edge-b-sid-0001'", {});
    ASSERT_TRUE(node.ok() && node->size() == 1);
    const int64_t id = (*node)[0]["id"].get<int64_t>();
    Exec("INSERT INTO cluster_day_counts (node_id, total, malicious, ip, timestamp_day) VALUES (?, 4321, 321, 55, ?)",
         {id, pub::ZeroTimestamp()});
    for (int64_t m : {10, 9, 8})
        Exec("INSERT INTO cluster_request_trend (node_id, err_499, err_502, err_504, total, timestamp_minute) "
             "VALUES (?, 0, 1, 0, ?, ?)",
             {id, 100 + m, (now / 60 - m) * 60});
    const int64_t day = pub::GetDayZeroTime(LocalDateToday());
    Exec("INSERT INTO cluster_intercept_map_area (node_id, ip_country, ip_province, ip_city, is_inland, visits, "
         "timestamp_day) VALUES (?, '德国', '黑森', '法兰克福', 0, 40, ?), (?, '中国', '浙江', '杭州', 1, 25, ?)",
         {id, day, id, day});
    Exec("INSERT INTO cluster_intercept_map_ip (node_id, ip, ip_country, ip_province, ip_city, is_inland, visits, "
         "timestamp_day) VALUES (?, '192.0.2.44', '德国', '黑森', '法兰克福', 0, 40, ?)",
         {id, day});
    Exec("INSERT INTO cluster_totla_log_all_merge (node_id, server_name, ip, method, request_uri, uri, host, risk_type, "
         "action, time, ip_country, ip_longitude, ip_latitude) "
         "VALUES (?, 'site_b', '192.0.2.44', 'GET', ?, '/wp-login.php', 'edge.example.com', 'cc', 2, ?, '德国', '', '')",
         {id, "/wp-login.php?x=1", now - 120});

    std::string output;
    auto status = RunScript("views.e2e.mjs",
                            {{"WORLD_REGIONS", "美国=120,日本=30,中国=70"},
                             {"CHINA_REGIONS", "广东=50,北京=20"},
                             {"MAP_IP", "203.0.113.9"},
                             {"CLUSTER_REQUESTS", "4321"},
                             {"CLUSTER_BLOCKED", "321"},
                             {"CLUSTER_IPS", "55"},
                             {"NODE_REMARK", "edge-b"},
                             {"NODE_IP", "192.0.2.10"},
                             {"CLUSTER_WORLD", "德国=40"},
                             {"CLUSTER_CHINA", "浙江=25"},
                             {"CLUSTER_IP", "192.0.2.44"},
                             {"CLUSTER_URI", "/wp-login.php?x=1"}},
                            output);
    ASSERT_TRUE(ExitedWith(status, 0)) << output << "\nconsole:\n" << console_->Err();
}

}  // namespace
}  // namespace pl::testing
