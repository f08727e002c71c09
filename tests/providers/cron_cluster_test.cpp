// The master's cluster jobs over a private MariaDB database and the recording bus, on a manual
// clock: failover, node state, statistics windows, rule hits and the configuration push, and the
// monthly merge and purge.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/logging/logging.h"
#include "providers/cron.h"
#include "providers/cron_cluster_support.h"
#include "providers/installer.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/dates.h"
#include "public/db_helpers.h"

namespace pl::providers {
namespace {

using namespace std::chrono_literals;
using cluster_core::Answer;
using cluster_core::RecordedPush;
using pl::testing::LocalUnix;

// Each scenario seeds node rows, gives the recording bus a responder that plays the nodes, moves
// the manual clock and calls one job directly. The results are read from the master's tables, the
// cache, the log and the pushes the bus recorded. State carries over between runs, as watermarks,
// retry pauses, hold times and merge marks, so the order of calls and the seconds between them
// matter. Presence flags lapse after 120 s, which is why longer scenarios renew them before a run.
// Later tests cover the date arithmetic of the purge and a configured table prefix.
class ClusterJobs : public pl::testing::ClusterMasterDb {
protected:
    // An hour before the month ends, the monthly tables for May and June both exist after set-up,
    // so tests can cross midnight without creating any.
    void SetUp() override { SetUpMaster(LocalUnix(2024, 5, 31, 23, 0, 0)); }
    void Advance(int64_t seconds) { clk->Advance(std::chrono::seconds(seconds)); }
    int64_t Now() const { return clock::Unix(); }
    // A failed query returns -1, which no expected count equals, so an error cannot pass for an
    // empty table. The table name is used as given, without adding a configured prefix.
    int64_t Count(const std::string& table, const std::string& where = "1") {
        auto r = Rows("SELECT COUNT(*) AS n FROM `" + table + "` WHERE " + where);
        return r.empty() ? -1 : pub::InterfaceToInt64(r[0]["n"]);
    }
    cronProvider cron;
};

// ---- failover ----

void AddGroup(int64_t id, bool check, const std::vector<std::string>& sids) {
    // A group keeps its members as JSON text in one column, by sid, while the failover table
    // refers to nodes by numeric id. That is why the tests hold both.
    Json nodes = Json::array();
    for (const auto& s : sids) nodes.push_back(Json{{"id", s}, {"weight", 1}, {"status", 1}});
    Json row = JsonRecord();
    row["id"] = id;
    row["corrupt_check"] = check ? 1 : 0;
    row["load_name"] = "g" + std::to_string(id);
    row["dns_name"] = "";
    row["nodes"] = JsonEncode(nodes).value();
    row["ps"] = "";
    ASSERT_TRUE(pub::M("load_balance").Insert(row).ok());
}

// Returns a set, since a node that is put back may land in another position. A missing group or
// unreadable list gives an empty set, which fails the comparisons below.
std::set<std::string> GroupSids(int64_t id) {
    auto v = pub::M("load_balance").Where("id = ?", id).Value("nodes");
    std::set<std::string> out;
    if (!v.ok()) return out;
    const auto list = JsonDecode(v->get<std::string>());
    if (!list.ok()) return out;
    for (const auto& n : *list) out.insert(n["id"].get<std::string>());
    return out;
}

// Group 1 has a spare node, group 2 has the check switched off and group 3 has a single member.
// The test goes through removal, the hold, the return, a second removal and a return that is
// refused.
TEST_F(ClusterJobs, FailoverTakesAFailingNodeOutAfterFiveProbesAndBackAfterTheHold) {
    const std::string a = Sid('a'), b = Sid('b'), c = Sid('c'), d = Sid('d');
    AddGroup(1, true, {a, b});
    AddGroup(2, false, {c});
    AddGroup(3, true, {d});
    const int64_t na = AddNode(a, 1), nb = AddNode(b, 1), nc = AddNode(c, 2), nd = AddNode(d, 3);
    (void)na;
    (void)nc;
    std::atomic<bool> b_up{false};
    // Two kinds of failure are covered: b cannot be reached, while d answers with an error. Both
    // count as failed probes.
    bus->SetResponder([&](const RecordedPush& p) {
        if (p.sid == a) return Answer::Ok("WAF is running");
        if (p.sid == b) return b_up ? Answer::Ok("WAF is running") : Answer::Offline();  // its push fails
        return Answer::Failed("get WAF running state failed");
    });
    // Gives null when the node has no row, which differs from a row whose count is 0.
    auto help = [&](int64_t group, int64_t node) {
        auto r = Rows("SELECT cnt, is_corrupted, last_time FROM cluster_corrupt_transfer_help WHERE group_id = " +
                      std::to_string(group) + " AND node_id = " + std::to_string(node));
        return r.empty() ? Json() : r[0];
    };
    // The runs are 10 s apart and b's count rises by one in each. The fifth failure takes it out
    // of the group.
    for (int run = 1; run <= 5; ++run) {
        Heartbeat();
        cron.CorruptTransferTask();
        if (run < 5) {
            EXPECT_EQ(help(1, nb)["cnt"], run);
            EXPECT_EQ(GroupSids(1), (std::set<std::string>{a, b})) << run;
        }
        // The other node of the batch is judged by its own answer.
        EXPECT_EQ(help(1, na)["cnt"], 0);
        // The clock stays put after the fifth run, so moved_at below is exactly the time of the
        // removal.
        if (run < 5) Advance(10);
    }
    const int64_t moved_at = Now();
    EXPECT_EQ(GroupSids(1), std::set<std::string>{a});
    EXPECT_EQ(help(1, nb)["is_corrupted"], 1);
    // last_time holds the end of the hold, ten minutes ahead, not the moment of the move.
    EXPECT_EQ(help(1, nb)["last_time"], moved_at + 600);
    // Taking a node out changes two places, the group's list and the node's own group_id, which
    // becomes 0. They have to agree.
    EXPECT_EQ(Rows("SELECT group_id FROM cluster_nodes WHERE id = " + std::to_string(nb))[0]["group_id"], 0);
    // The only node of a group stays in it, marked faulty; a group without the check is left alone.
    EXPECT_EQ(GroupSids(3), std::set<std::string>{d});
    EXPECT_EQ(help(3, nd)["is_corrupted"], 1);
    EXPECT_TRUE(help(2, nc).is_null());
    // Without this check the loop below would also pass if no probe had been sent at all.
    EXPECT_TRUE(bus->Pushes("system/is_running").size() > 0);
    for (const auto& p : bus->Pushes("system/is_running")) EXPECT_NE(p.sid, c);

    // A site made while b is out is queued for the group's nodes of that time only.
    ASSERT_TRUE(conn_->Exec("INSERT INTO site_info (site_id, server, load_group_id) VALUES ('made_meanwhile', '{}', 1)").ok());

    // Back up, but held out until the hold has passed.
    b_up = true;
    // 300 s into a hold of 600 s, b answers well and still stays out. The next advance brings the
    // total to 610 s.
    Advance(300);
    Heartbeat();
    cron.CorruptTransferTask();
    EXPECT_EQ(GroupSids(1), std::set<std::string>{a});
    Advance(310);
    Heartbeat();
    // Drops the earlier probes, so the count of b's probes below covers this run alone.
    bus->Clear();
    cron.CorruptTransferTask();
    EXPECT_EQ(GroupSids(1), (std::set<std::string>{a, b}));
    EXPECT_EQ(Rows("SELECT group_id FROM cluster_nodes WHERE id = " + std::to_string(nb))[0]["group_id"], 1);
    // Put back, b is sent its group's sites, as a node added by hand is.
    EXPECT_EQ(Rows("SELECT node_id, site_id, action FROM wait_sync_nodes"),
              JsonDecode(R"([{"node_id":")" + b + R"(","site_id":"made_meanwhile","action":"modify"}])").value());
    EXPECT_EQ(help(1, nb)["cnt"], 0);
    EXPECT_EQ(help(1, nb)["is_corrupted"], 0);
    // The return sets a new last_time as well, 600 s ahead. The test moves 610 s on before it lets
    // b fail again.
    EXPECT_EQ(help(1, nb)["last_time"], Now() + 600);
    // It answered both probes of that run.
    int probes_of_b = 0;
    for (const auto& p : bus->Pushes("system/is_running")) probes_of_b += p.sid == b;
    EXPECT_EQ(probes_of_b, 2);

    // Out again; a node that answers only the first of the two probes of a run stays out.
    b_up = false;
    Advance(610);
    // The clock also advances after the fifth run here, as the step is part of the loop header.
    for (int run = 1; run <= 5; ++run, Advance(10)) {
        Heartbeat();
        cron.CorruptTransferTask();
    }
    ASSERT_EQ(GroupSids(1), std::set<std::string>{a});
    // The count decides the answer: the first probe succeeds and the second fails. With the hold
    // over, that second answer is the one thing that keeps b out.
    int b_probes = 0;
    bus->SetResponder([&](const RecordedPush& p) {
        if (p.sid != b) return Answer::Ok("WAF is running");
        return ++b_probes == 1 ? Answer::Ok("WAF is running") : Answer::Failed("get WAF running state failed");
    });
    Advance(610);
    Heartbeat();
    cron.CorruptTransferTask();
    EXPECT_EQ(b_probes, 2);
    EXPECT_EQ(GroupSids(1), std::set<std::string>{a});
    EXPECT_EQ(help(1, nb)["is_corrupted"], 1);
}

// ---- node state ----

TEST_F(ClusterJobs, OnlineFlagFollowsPresenceHeartbeatAndTheMastersOwnRow) {
    const int64_t now = Now();
    // The limit is exact: a heartbeat 119 s old is online and one of 120 s is not, unless the
    // presence flag is set. Apart from the fourth case, is_online starts at a value the job has to
    // change, and the odd value 5 must become 0.
    struct Case {
        std::string sid;
        int is_online;
        int64_t heartbeat_age;
        bool flag;
        int want;
    } cases[] = {
        {authorization::SID(), 0, 100000, false, 1},  // the master itself
        {Sid('b'), 0, 119, false, 1},
        {Sid('c'), 1, 120, false, 0},
        {Sid('d'), 1, 120, true, 1},
        {Sid('e'), 5, 100000, false, 0},
    };
    for (const auto& c : cases) {
        // AddNode writes is_online to match the flag, so the update after it sets the starting
        // value the case asks for. The master's row is added without the itself mark and is still
        // recognised, by its sid.
        AddNode(c.sid, 0, c.flag);
        ASSERT_TRUE(pub::M("cluster_nodes")
                        .Where("sid = ?", c.sid)
                        .Update(Json{{"is_online", c.is_online}, {"last_heartbeat_time", now - c.heartbeat_age}})
                        .ok());
    }
    cron.UpdateClusterLowerStatus();
    for (const auto& c : cases)
        EXPECT_EQ(Rows("SELECT is_online FROM cluster_nodes WHERE sid = '" + c.sid + "'")[0]["is_online"], c.want)
            << c.sid;
}

// Builds a node's live answer. Upload and download are multiples of qps, while the two network
// cards add up to 6 sent and 7 received, so a test can tell which source filled a column.
Json Realtime(double cpu, uint64_t qps, bool disk) {
    Json r = {{"qps", qps},
              {"upload", qps * 2},
              {"download", qps * 3},
              {"resource_time", 7},
              {"cpu", {{"percent", cpu}}},
              {"mem", {{"used_percent", cpu}}},
              {"net_io_list", Json::array({{{"name", "eth0"}, {"sent_per_second", 5}, {"recv_per_second", 6}},
                                           {{"name", "eth1"}, {"sent_per_second", 1}, {"recv_per_second", 1}}})}};
    r["disk_list"] = disk ? Json::array({{{"mountpoint", "/"}, {"used", 100}, {"read_bytes_per_second", 8},
                                          {"write_bytes_per_second", 9}}})
                          : Json::array();
    return r;
}

TEST_F(ClusterJobs, LiveFiguresFoldPerMinuteAndALostNodeKeepsOnlyItsOwnOut) {
    const std::string a = Sid('a'), b = Sid('b');
    const int64_t na = AddNode(a), nb = AddNode(b);
    std::vector<double> samples{10, 20, 40};
    size_t i = 0;
    bus->SetResponder([&](const RecordedPush& p) {
        // Node b answers the first round and is offline afterwards. Its row must keep that single
        // sample, and a's samples must go on being folded in.
        if (p.sid == b) return i == 0 ? Answer::Ok(Realtime(50, 50, false)) : Answer::Offline();
        return Answer::Ok(Realtime(samples[i], static_cast<uint64_t>(samples[i]), true));
    });
    for (i = 0; i < samples.size(); ++i) {
        cron.UpdateClusterLowerRealtime();
        // Rounds at 0, 3 and 6 s fall in the same minute, so they share one row per node.
        Advance(3);
    }
    const std::string minute = std::to_string(LocalUnix(2024, 5, 31, 23, 0, 0));
    auto sys = Rows("SELECT node_id, cpu, upload, download FROM cluster_node_system_per_minutes ORDER BY node_id");
    ASSERT_EQ(sys.size(), 2u);
    // Each sample is averaged with the stored value, so later ones weigh more: (10 + 20) / 2 = 15,
    // then (15 + 40) / 2 = 27.5. A plain mean would be 23.3.
    EXPECT_DOUBLE_EQ(pub::InterfaceToFloat64(sys[0]["cpu"]), 27.5);  // 10, then 15, then 27.5
    // The sum over both network cards, 5 + 1 sent and, in the next line, 6 + 1 received.
    EXPECT_EQ(sys[0]["upload"], 6);
    EXPECT_EQ(sys[0]["download"], 7);
    EXPECT_EQ(sys[1]["node_id"], nb);
    EXPECT_DOUBLE_EQ(pub::InterfaceToFloat64(sys[1]["cpu"]), 50);
    // QPS folds in the same way but is stored as a whole number: 27.5 becomes 28.
    EXPECT_EQ(Rows("SELECT qps FROM cluster_node_qps_per_minutes WHERE node_id = " + std::to_string(na))[0]["qps"], 28);
    // Node b sent no disks: no disk row of its own.
    EXPECT_EQ(Count("cluster_node_disk_per_minutes"), 1);
    EXPECT_EQ(Count("cluster_node_website_flow_per_minutes", "create_time = " + minute), 2);
    auto cached = cache::Get(std::string("CLUSTER_LOWER_REALTIME__") + a);
    ASSERT_TRUE(cached);
    // The cache holds the latest sample as it came, 40, and not the folded figure.
    EXPECT_EQ((*cached)["qps"], 40);
    EXPECT_EQ((*cached)["disk_list"].size(), 1u);
}

// The watermark is the newest create_time a node has delivered, and it is sent back as begin_time
// in the next request. A node that fails must not lose its place, nor may it hold back or advance
// another's.
TEST_F(ClusterJobs, HistoryWatermarksArePerNodeAndAnEmptyAnswerKeepsThem) {
    const std::string a = Sid('a'), b = Sid('b');
    const int64_t na = AddNode(a), nb = AddNode(b);
    const int64_t m1 = LocalUnix(2024, 5, 31, 22, 50, 0), m2 = m1 + 60;
    // The second item has no err_499, yet it still gets its row of error counts, so two rows are
    // expected further down.
    Json a_items = Json::array({{{"create_time", m1}, {"qps", 3}, {"total_request", 30}, {"err_499", 1}},
                                {{"create_time", m2}, {"qps", 4}, {"total_request", 40}}});
    bool b_fails = true;
    bus->SetResponder([&](const RecordedPush& p) {
        if (p.sid == b) return b_fails ? Answer::Failed("boom") : Answer::Ok(Json::array());
        return Answer::Ok(a_items);
    });
    auto marks = [&] {
        std::map<int64_t, int64_t> m;
        for (const auto& r : Rows("SELECT node_id, max_time FROM cluster_sync_time WHERE type = 1"))
            m[pub::InterfaceToInt64(r["node_id"])] = pub::InterfaceToInt64(r["max_time"]);
        return m;
    };
    // Reads the begin_time sent to each node and clears the bus, so every call covers the requests
    // since the one before.
    auto begins = [&] {
        std::map<std::string, int64_t> m;
        for (const auto& p : bus->Pushes("system/history")) m[p.sid] = p.data["begin_time"].get<int64_t>();
        bus->Clear();
        return m;
    };
    cron.UpdateClusterLowerHistory();
    EXPECT_EQ(begins(), (std::map<std::string, int64_t>{{a, 0}, {b, 0}}));
    EXPECT_EQ(marks(), (std::map<int64_t, int64_t>{{na, m2}}));  // b failed: no watermark row
    EXPECT_EQ(Count("cluster_node_errcode_per_minutes", "node_id = " + std::to_string(na)), 2);

    // Nothing new from anyone: the watermarks stay where they are.
    a_items = Json::array();
    b_fails = false;
    Advance(60);
    Heartbeat();
    cron.UpdateClusterLowerHistory();
    EXPECT_EQ(begins(), (std::map<std::string, int64_t>{{a, m2}, {b, 0}}));
    // An empty answer is still a success: b now gets a watermark row, at 0. A failed answer left
    // none.
    EXPECT_EQ(marks(), (std::map<int64_t, int64_t>{{na, m2}, {nb, 0}}));
    Advance(60);
    Heartbeat();
    cron.UpdateClusterLowerHistory();
    EXPECT_EQ(begins()[a], m2);

    // The node's own figures replace what the live samples folded into the minute.
    bus->SetResponder([&](const RecordedPush&) { return Answer::Ok(Realtime(10, 99, false)); });
    // The clock goes back into minute m2, so the live sample of 99 is folded into a row that
    // history has already written.
    clk->Set(pl::testing::ManualClock::At(m2 + 5));
    Heartbeat();
    cron.UpdateClusterLowerRealtime();
    bus->SetResponder([&](const RecordedPush& p) {
        return p.sid == a ? Answer::Ok(Json::array({{{"create_time", m2}, {"qps", 5}}})) : Answer::Ok(Json::array());
    });
    Advance(60);
    Heartbeat();
    cron.UpdateClusterLowerHistory();
    // Exactly 5 means the row was replaced, since an average with the live figures would differ.
    // The item's time equals the watermark, so an item at begin_time itself is still accepted.
    EXPECT_EQ(Rows("SELECT qps FROM cluster_node_qps_per_minutes WHERE node_id = " + std::to_string(na) +
                   " AND create_time = " + std::to_string(m2))[0]["qps"],
              5);
}

// ---- statistics windows ----

Json AllData(const Json& window, const std::string& ip) {
    // The answer is built from the window that was asked for, so stored rows show which window
    // they came from. The trend timestamp is cut to the full minute: a start at 00:00:30 would
    // give 00:00:00.
    const int64_t start = window["start"].get<int64_t>();
    Json d = Json::object();
    d["request"] = Json::array({{{"request", 10}, {"err_499", 1}, {"err_502", 0}, {"err_504", 0},
                                 {"timestamp", start - start % 60}}});
    d["intercept"] = Json::array({{{"id", 99}, {"time", start}, {"ip", ip}, {"server_name", "site1"},
                                   {"host", "a.test"}, {"ip_country", "中国"}, {"user_agent", "curl/8"},
                                   {"method", "GET"}, {"uri", "/x"}, {"request_uri", "/x?1"}, {"action", "2"},
                                   {"risk_type", "sql"}}});
    d["block"] = Json::array();
    // A null list stands beside the empty one above; the job has to take both as no rows.
    d["slow"] = nullptr;
    d["map"] = {{"g_ip_r", {{"list", Json::array({{{"date", "2024-05-31"}, {"ip", ip}, {"visits", 3},
                                                   {"country", "美国"}, {"province", ""}, {"city", ""}}})}}}};
    d["total"] = {{"request_total", 100}, {"malicious_total", 5}, {"ips_total", 7}};
    return d;
}

// Each node has its own window start, and a window never crosses midnight. When b misses a run,
// its next window simply begins further back, while a continues from where it ended.
TEST_F(ClusterJobs, StatisticsWindowsSplitAtMidnightAndALaggingNodeCatchesUpOnItsOwn) {
    clk->Set(pl::testing::ManualClock::At(LocalUnix(2024, 5, 31, 23, 59, 0)));
    const std::string a = Sid('a'), b = Sid('b');
    const int64_t na = AddNode(a), nb = AddNode(b);
    bool b_fails = true;
    bus->SetResponder([&](const RecordedPush& p) {
        if (p.sid == b && b_fails) return Answer::NoResult();
        return Answer::Ok(AllData(p.data, p.sid == a ? "1.1.1.1" : "2.2.2.2"));
    });
    // Collects the windows per node in the order they were pushed, then clears the bus for the
    // next round.
    auto windows = [&] {
        std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> w;
        for (const auto& p : bus->Pushes("Overview/GetAllData"))
            w[p.sid].emplace_back(p.data["start"].get<int64_t>(), p.data["end"].get<int64_t>());
        bus->Clear();
        return w;
    };
    const int64_t t0 = LocalUnix(2024, 5, 31, 23, 59, 0), midnight = LocalUnix(2024, 6, 1);
    cron.SyncClusterAllData();
    // Without an earlier watermark, the first window reaches back 120 s.
    EXPECT_EQ(windows(), (std::map<std::string, std::vector<std::pair<int64_t, int64_t>>>{
                             {a, {{t0 - 120, t0}}}, {b, {{t0 - 120, t0}}}}));

    b_fails = false;
    clk->Set(pl::testing::ManualClock::At(midnight + 30));
    Heartbeat();
    cron.SyncClusterAllData();
    // The first part ends one second before midnight and the second starts on it, so no second is
    // asked for twice. b starts again at t0 - 120 because its failed run did not move its mark.
    EXPECT_EQ(windows(), (std::map<std::string, std::vector<std::pair<int64_t, int64_t>>>{
                             {a, {{t0, midnight - 1}, {midnight, midnight + 30}}},
                             {b, {{t0 - 120, midnight - 1}, {midnight, midnight + 30}}}}));
    // Rows go to the table of the month they are written in; b's minutes are all there.
    EXPECT_EQ(Count("cluster_totla_log_all202405"), 1);
    EXPECT_EQ(Count("cluster_totla_log_all202406", "node_id = " + std::to_string(nb)), 2);
    EXPECT_EQ(Count("cluster_request_trend", "node_id = " + std::to_string(nb)), 2);
    // a's windows began at 23:57, 23:59 and 00:00, one trend minute each; b's two began at 23:57
    // and 00:00.
    EXPECT_EQ(Count("cluster_request_trend", "node_id = " + std::to_string(na)), 3);
    auto ua = Rows("SELECT DISTINCT user_agent FROM cluster_totla_log_all202406");
    ASSERT_EQ(ua.size(), 1u);
    // The log stores an id in place of the user agent's text; the helper turns it back, which
    // proves that the lookup entry was written too.
    EXPECT_EQ(pub::SelectDataByIdHelp("user_agent", pub::InterfaceToInt64(ua[0]["user_agent"])), "curl/8");
    // Two nodes with two windows each, one row per window.
    EXPECT_EQ(Count("cluster_totla_log_all202406", "is_inland = 1"), 4);
    // The answers repeat the same date and address, three times for a and twice for b. One row per
    // node with 3 visits shows that the figure is replaced, not summed.
    EXPECT_EQ(Count("cluster_request_map_ip", "is_inland = 0 AND visits = 3"), 2);
    EXPECT_EQ(Count("cluster_day_counts", "timestamp_day = " + std::to_string(midnight) + " AND total = 100"), 2);

    // A stop of days is caught up a day at a time.
    clk->Set(pl::testing::ManualClock::At(LocalUnix(2024, 6, 3, 12, 0, 0)));
    Heartbeat();
    cron.SyncClusterAllData();
    // The first window resumes at the previous end, 00:00:30 on 1 June, the middle one covers all
    // of 2 June and the last stops at the current time.
    EXPECT_EQ(windows()[a], (std::vector<std::pair<int64_t, int64_t>>{{midnight + 30, LocalUnix(2024, 6, 2) - 1},
                                                                    {LocalUnix(2024, 6, 2), LocalUnix(2024, 6, 3) - 1},
                                                                    {LocalUnix(2024, 6, 3), LocalUnix(2024, 6, 3, 12)}}));
}

// The node reports a running total for the day, so the second run must overwrite 10 with 25.
// Adding them would give 35, and inserting would leave two rows.
TEST_F(ClusterJobs, TodaysCountsUpsertOneRowPerNodeAndDay) {
    const std::string a = Sid('a');
    const int64_t na = AddNode(a);
    int64_t total = 10;
    bus->SetResponder([&](const RecordedPush&) {
        return Answer::Ok(Json{{"request_total", total}, {"malicious_total", 1}, {"ips_total", 2}});
    });
    cron.SyncTodayCountData();
    total = 25;
    cron.SyncTodayCountData();
    auto rows = Rows("SELECT node_id, total, ip, timestamp_day FROM cluster_day_counts");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["node_id"], na);
    EXPECT_EQ(rows[0]["total"], 25);
    // The day is stored as its local midnight, although the run happens at 23:00.
    EXPECT_EQ(rows[0]["timestamp_day"], LocalUnix(2024, 5, 31));
}

// ---- rule hits and the configuration push ----

TEST_F(ClusterJobs, RuleHitLinesAreCachedPerNodeId) {
    const std::string a = Sid('a'), b = Sid('b');
    const int64_t na = AddNode(a), nb = AddNode(b);
    bus->SetResponder([&](const RecordedPush& p) {
        if (p.sid == a) return Answer::Ok(Json::array({{{"ip", "1.2.3.4"}, {"timestimp", 5}}}));
        // An answer that is not a list is logged and leaves the cache untouched, and it does not
        // stop the other node's hits from being stored.
        return Answer::Ok("not a list");
    });
    cron.SyncRuleHitLog();
    // The key uses the node's numeric id and not its sid.
    auto hits = cache::Get("cron_sync_get_rule_hit_list_" + std::to_string(na));
    ASSERT_TRUE(hits);
    EXPECT_EQ((*hits)[0]["ip"], "1.2.3.4");
    EXPECT_FALSE(cache::Has("cron_sync_get_rule_hit_list_" + std::to_string(nb)));
    EXPECT_NE(pl::testing::DebugLog().find("转类型失败9 (规则命中日志)断言失败 真实类型是: string"), std::string::npos);
}

// SyncAll only raises a flag in the cache; the job takes it and does the pushing. A refusal is
// remembered for that node and tried again after a pause, until a push succeeds.
TEST_F(ClusterJobs, AFailedConfigurationPushIsRetried) {
    // The master has a row of its own and is online, so leaving it out must come from the job and
    // not from a missing presence flag.
    AddNode(authorization::SID(), 0, true, true);
    const std::string b = Sid('b');
    AddNode(b);
    const auto& tools = cluster_core::ToolsSingleton();
    // A node not reached, and a node whose write failed (its files are half old, half new).
    const std::pair<const char*, Answer> refusals[] = {
        {"no result", Answer::NoResult()},
        {"failure reply", Answer::Failed("写入站点规则配置文件失败：disk full")},
    };
    // The bus is not cleared between the two cases, so this carries the number of pushes so far.
    // Each case adds two, the refused one and its retry.
    size_t pushes = 0;
    for (const auto& [name, refusal] : refusals) {
        SCOPED_TRACE(name);
        bool refuse = true;
        // The refusal is copied into the responder, while refuse is captured by reference, so
        // changing it below changes the next answer.
        bus->SetResponder([&, refusal = refusal](const RecordedPush&) { return refuse ? refusal : Answer::Ok(); });
        // Three requests before the job runs still lead to a single push.
        for (int i = 0; i < 3; ++i) tools.SyncAll();
        cron.SyncAllClusterLowerConfig();
        ASSERT_EQ(bus->Pushes("Synchronous/SyncAll").size(), pushes + 1);
        EXPECT_EQ(bus->Pushes("Synchronous/SyncAll").back().sid, b);  // never the master itself
        // The retry is the node's own: nothing asks for a push to every node.
        EXPECT_FALSE(cache::Has(cluster_core::kSyncAllConfigFlag));
        cron.SyncAllClusterLowerConfig();  // within the pause: nothing
        EXPECT_EQ(bus->Pushes("Synchronous/SyncAll").size(), pushes + 1);
        refuse = false;
        // Three seconds are enough to get past the retry pause.
        Advance(3);
        cron.SyncAllClusterLowerConfig();
        EXPECT_EQ(bus->Pushes("Synchronous/SyncAll").size(), pushes + 2);
        EXPECT_FALSE(cache::Has(cluster_core::kSyncAllConfigFlag));
        // After a success nothing is left to retry, so the number of pushes stays the same.
        cron.SyncAllClusterLowerConfig();
        EXPECT_EQ(bus->Pushes("Synchronous/SyncAll").size(), pushes + 2);
        pushes += 2;
    }

    // No node besides the master: the flag is taken, the failure logged, nothing retried.
    SetOnline(b, false);
    tools.SyncAll();
    cron.SyncAllClusterLowerConfig();
    EXPECT_FALSE(cache::Has(cluster_core::kSyncAllConfigFlag));
    EXPECT_NE(pl::testing::DebugLog().find("同步主控所有配置文件到所有被控节点失败： 被控节点不能为空"), std::string::npos);
}

// ---- monthly merge and purge ----

void AddRecord(const std::string& table, int64_t time, const std::string& ip, int64_t node_id = 1) {
    Json r = JsonRecord();
    r["node_id"] = node_id;
    r["server_name"] = "site1";
    r["ip"] = ip;
    r["method"] = "GET";
    r["request_uri"] = "/";
    r["uri"] = "/";
    r["host"] = "a.test";
    r["risk_type"] = "sql";
    r["time"] = time;
    r["ip_country"] = "中国";
    r["ip_longitude"] = "";
    r["ip_latitude"] = "";
    // Only the blocking tables get this field.
    if (table.find("blocking") != std::string::npos) r["block_type"] = 0;
    auto w = pub::M(table).Insert(r);
    ASSERT_TRUE(w.ok()) << w.err().Error();
}

// Returns the merge mark as raw text, or an empty string if there is no such file. The comparisons
// below therefore fix the order of the keys as well as the values.
std::string Mark(const std::string& kind, bool last_month = false) {
    auto t = common::ReadFile(common::HostPath("/www/palisor/nginx/conf.d/waf/data/cron_merge_cluster_" + kind +
                                               (last_month ? "_last_month" : "") + ".json"));
    return t.ok() ? *t : "";
}

// The mark names the table and the highest id copied from it. Ids start again in each monthly
// table, so once the month turns, last month's progress is kept in a second mark.
TEST_F(ClusterJobs, MergeCopiesEveryRowOnceAcrossTheMonthAndPurgeKeepsTwoMonths) {
    const int64_t t = LocalUnix(2024, 5, 31, 22, 0, 0);
    for (const char* ip : {"1.1.1.1", "2.2.2.2", "3.3.3.3"}) AddRecord("cluster_totla_log_all202405", t, ip);
    AddRecord("cluster_blocking_ip_all202405", t, "9.9.9.9");
    // A row the rolling table already holds does not keep the others out.
    AddRecord("cluster_totla_log_all_merge", t, "2.2.2.2");
    cron.SyncInterceptBlockingData();
    // The row that was there already plus the two others make three; the duplicate is skipped
    // without failing the batch.
    EXPECT_EQ(Count("cluster_totla_log_all_merge"), 3);
    EXPECT_EQ(Count("cluster_blocking_ip_all_merge"), 1);
    // The mark reaches 3 although one of the three rows was a duplicate: it follows what was read,
    // not what was added.
    EXPECT_EQ(Mark("Intercept"), R"({"maxid":3,"tablename":"cluster_totla_log_all202405"})");
    cron.SyncInterceptBlockingData();
    EXPECT_EQ(Count("cluster_totla_log_all_merge"), 3);

    // The month turns; a late row still reaches last month's table.
    clk->Set(pl::testing::ManualClock::At(LocalUnix(2024, 6, 1, 0, 5, 0)));
    // This gets id 4 in May's table, just past the mark of 3, so it can be picked up without
    // copying the first three again. June's first row gets id 1.
    AddRecord("cluster_totla_log_all202405", t + 60, "4.4.4.4");
    AddRecord("cluster_totla_log_all202406", t + 120, "5.5.5.5");
    cron.SyncInterceptBlockingData();
    EXPECT_EQ(Count("cluster_totla_log_all_merge"), 5);
    EXPECT_EQ(Mark("Intercept"), R"({"maxid":1,"tablename":"cluster_totla_log_all202406"})");
    EXPECT_EQ(Mark("Intercept", true), R"({"maxid":4,"tablename":"cluster_totla_log_all202405"})");
    cron.SyncInterceptBlockingData();
    EXPECT_EQ(Count("cluster_totla_log_all_merge"), 5);
    EXPECT_EQ(Count("cluster_totla_log_all_merge", "ip = '4.4.4.4'"), 1);

    // Purge: rows before two months ago go, a row exactly at the cut-off stays.
    clk->Set(pl::testing::ManualClock::At(LocalUnix(2024, 7, 31, 22, 0, 0)));
    const int64_t cutoff = LocalUnix(2024, 5, 31, 22, 0, 0);
    // The cut-off equals the time of the oldest rows, which is how the purge's boundary is tested
    // to the second.
    EXPECT_EQ(cronProvider::twoMonthsBefore(Now()), cutoff);
    AddRecord("cluster_blocking_ip_all_merge", cutoff - 1, "8.8.8.8");
    cron.DelInterceptBlockingData();
    EXPECT_EQ(Count("cluster_totla_log_all_merge"), 5);  // all at or after the cut-off
    EXPECT_EQ(Count("cluster_blocking_ip_all_merge"), 1);
    // The cut-off is now midnight on 1 June. The latest rolling row is from 22:02 on 31 May, so
    // the table is emptied.
    clk->Set(pl::testing::ManualClock::At(LocalUnix(2024, 8, 1, 0, 0, 0)));
    cron.DelInterceptBlockingData();
    EXPECT_EQ(Count("cluster_totla_log_all_merge"), 0);
}

// A node reports the block kind as text: it reaches the monthly table and the rolling table as
// that text, and a monthly table made with the older integer column keeps its rows at start.
TEST_F(ClusterJobs, BlockKindsKeepTheirText) {
    const std::string a = Sid('a');
    AddNode(a);
    bus->SetResponder([&](const RecordedPush& p) {
        Json d = AllData(p.data, "1.1.1.1");
        // The block row is made from the intercept row: the action is dropped and the three block
        // fields are added, with the kind as text.
        Json block = d["intercept"][0];
        block.erase("action");
        block["block_type"] = "cc";
        block["blocking_time"] = 600;
        block["block_status"] = 1;
        d["block"] = Json::array({block});
        return Answer::Ok(d);
    });
    cron.SyncClusterAllData();
    EXPECT_EQ(Rows("SELECT block_type FROM cluster_blocking_ip_all202405"), Json::array({{{"block_type", "cc"}}}));
    cron.SyncInterceptBlockingData();
    EXPECT_EQ(Rows("SELECT block_type FROM cluster_blocking_ip_all_merge"), Json::array({{{"block_type", "cc"}}}));

    const std::string old = "cluster_blocking_ip_all202406";
    // Set-up has already created June's table with the current column, so it is replaced by a copy
    // whose block_type is an integer.
    ASSERT_TRUE(conn_->Exec("DROP TABLE `" + old + "`").ok());
    ASSERT_TRUE(conn_->Exec("CREATE TABLE `" + old + "` LIKE cluster_blocking_ip_all202405").ok());
    ASSERT_TRUE(conn_->Exec("ALTER TABLE `" + old + "` MODIFY `block_type` integer DEFAULT 0").ok());
    AddRecord(old, LocalUnix(2024, 6, 1), "2.2.2.2");
    // 3 differs from the column's default of 0, so the check below shows a kept value and not a
    // refilled one.
    ASSERT_TRUE(conn_->Exec("UPDATE `" + old + "` SET block_type = 3").ok());
    // Running the create step again on an existing table converts the column in place; the number
    // 3 becomes the text "3" and the row survives.
    ASSERT_FALSE(mysqlProvider::createTableBlockingIpAll_2(*conn_));
    EXPECT_EQ(Rows("SELECT block_type FROM " + old), Json::array({{{"block_type", "3"}}}));
}

// Two months before 30 April is 30 February. In 2024, with 29 days in February, that rolls over to
// 1 March; in 2023 it becomes 2 March. The time of day stays at noon.
TEST(TwoMonthsBefore, ADayTheMonthLacksRollsOver) {
    struct {
        int y, m, d, want_m, want_d;
    } cases[] = {{2024, 4, 30, 3, 1}, {2023, 4, 30, 3, 2}, {2024, 7, 31, 5, 31}, {2024, 1, 15, 11, 15}};
    for (const auto& c : cases) {
        // January and February lead into the year before: 15 January 2024 gives 15 November 2023.
        const int want_y = c.m <= 2 ? c.y - 1 : c.y;
        EXPECT_EQ(cronProvider::twoMonthsBefore(LocalUnix(c.y, c.m, c.d, 12, 0, 0)),
                  LocalUnix(want_y, c.want_m, c.want_d, 12, 0, 0))
            << c.y << "-" << c.m << "-" << c.d;
    }
}

// ---- a table prefix in the configuration ----

// The statements written by hand name their tables with the prefix, as the query builder does.
class PrefixedClusterJobs : public ClusterJobs {
protected:
    // gtest constructs the fixture before it calls SetUp, so the prefix is in place when the base
    // set-up runs.
    PrefixedClusterJobs() { prefix_ = "px_"; }
    void SetUp() override {
        ClusterJobs::SetUp();
        // This has to follow the base set-up, as the tables must exist before they can be
        // prefixed. A fatal failure inside a helper only leaves that helper, so the macro is
        // needed to stop here.
        ASSERT_NO_FATAL_FAILURE(pl::testing::PrefixAllTables(*conn_));
    }
};

TEST_F(PrefixedClusterJobs, MasterJobsUseThePrefixedTables) {
    // Rule-hit sums: the stored hits of a node that is gone are removed.
    AddNode(Sid('a'));
    // The sid has no node row. pub::M adds the prefix by itself, whereas Count takes raw names and
    // needs px_ written out.
    ASSERT_TRUE(pub::M("cluster_node_rule_hit").Insert(Json{{"sid", Sid('z')}, {"hits", "{}"}, {"update_time", 1}}).ok());
    bus->SetResponder([](const RecordedPush&) { return Answer::Ok(*JsonDecode(R"({"ip_black":{"i1":2}})")); });
    ASSERT_FALSE(cluster_core::ToolsSingleton().SyncAllRuleHit());
    // One row remains, that of node a; the stored hits of the missing node are gone.
    EXPECT_EQ(Count("px_cluster_node_rule_hit"), 1);
    // The missing node's hits play no part in the sum, so the total is a's own 2.
    EXPECT_EQ(Count("px_cluster_rule_hit", "hit = 2"), 1);

    // The monthly merge.
    AddRecord("cluster_totla_log_all202405", LocalUnix(2024, 5, 31, 22, 0, 0), "1.1.1.1");
    cron.SyncInterceptBlockingData();
    EXPECT_EQ(Count("px_cluster_totla_log_all_merge"), 1);

    // The charts' calendar, made and filled with the coming week.
    ASSERT_FALSE(mysqlProvider::CreateChartHelpTable(*conn_));
    // One row per minute for seven days, 10,080 in all.
    EXPECT_EQ(Count("px_cluster_chart_help"), 7 * 24 * 60);
}

}  // namespace
}  // namespace pl::providers
