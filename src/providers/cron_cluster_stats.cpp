// Statistics of every node into the master's cluster tables: today's counters every few
// seconds, and every minute what each node recorded since its own previous pull. Each node keeps
// its own watermark (cluster_sync_time, kind 2), which moves only when that node's data
// arrived; a pull after a stop goes day by day up to now instead of skipping the days between.
#include <algorithm>
#include <map>

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "providers/cron.h"
#include "providers/cron_internal.h"
#include "providers/mysql.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db_helpers.h"
#include "public/dates.h"
#include "public/engine_files.h"
#include "public/node_info.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::providers {
namespace {

using namespace std::chrono_literals;

// Copies the statistics each node recorded into the master's cluster tables under that node's id.
// A light job refreshes only the day's totals; the full job walks each online node forward from
// its watermark in windows that stay within one day. StatsReplyNode checks a reply, then the
// SyncDataHelp writers turn its parts into rows and upsert them, which lets a window be pulled
// again. New watermarks are held in memory through the rounds and saved at the end. The
// master-wide time, kept in the cache and a file, only gives a start to nodes that have no
// watermark yet.
constexpr const char* kWatermarkKey = "cron_sync_cluster_data";
constexpr int64_t kWatermarkLifetime = 3600;
constexpr int64_t kStatsWatermarkType = 2;
// Day windows one run pulls at most; a longer gap is caught up over the next runs.
constexpr int kWindowsPerRun = 3;

std::string WatermarkFile() { return common::HostPath("/www/palisor/nginx/conf.d/waf/data/cron_sync_cluster_data"); }

// Used when the cached time is gone. With no file there was no earlier run to continue, so the
// start is two minutes back. A file that cannot be read gives 0, which the caller raises to its
// two-month limit.
int64_t getLastSyncTime(int64_t now) {
    const std::string path = WatermarkFile();
    if (!common::PathExists(path)) return now - 120;
    auto text = common::ReadFile(path);
    return text.ok() ? pub::InterfaceToInt64(Json(*text)) : 0;
}

// Failures are ignored: an older time left in the file only makes a later start reach further
// back, and the upserts take the repeated rows.
void setLastSyncTime(int64_t t) {
    (void)common::MkdirAll(common::HostPath("/www/palisor/nginx/conf.d/waf/data"));
    (void)pub::WriteEngineFile(WatermarkFile(), std::to_string(t));
}

// The member as text / number; a value of another kind reads as "" / 0.
std::string Text(const Json& row, const char* key) {
    auto it = row.find(key);
    return it == row.end() ? std::string() : pub::InterfaceToString(*it);
}
int64_t Num(const Json& row, const char* key) {
    auto it = row.find(key);
    return it == row.end() ? 0 : pub::InterfaceToInt64(*it);
}
// Only this exact name counts; an empty or differently written country gives 0.
int IsInland(const std::string& country) { return country == "中国" ? 1 : 0; }

// Rows of the record columns shared by the intercept and block tables.
Json RecordRow(const Json& it, int64_t node_id) {
    Json r = JsonRecord();
    r["node_id"] = node_id;
    for (const char* k : {"server_name", "ip", "method", "request_uri", "uri", "host", "risk_type"}) r[k] = Text(it, k);
    // These columns hold what GetTableIdHelp returns for the text, not the text itself, unlike the
    // columns filled in the line before.
    for (const char* k : {"user_agent", "filter_rule", "incoming_value", "get_http_log", "http_log_path"})
        r[k] = pub::GetTableIdHelp(k, Text(it, k));
    r["time"] = Num(it, "time");
    const std::string country = Text(it, "ip_country");
    r["is_inland"] = IsInland(country);
    r["ip_city"] = Text(it, "ip_city");
    r["ip_country"] = country;
    r["ip_province"] = Text(it, "ip_province");
    r["ip_longitude"] = Text(it, "ip_longitude");
    r["ip_latitude"] = Text(it, "ip_latitude");
    return r;
}

// Shared by the four map tables. The area tables have no ip column, so with_ip must match the
// table that is passed.
void MapRows(const Json& part, int64_t node_id, bool with_ip, const std::string& table,
             const char* convert_failed, const char* write_failed) {
    Json list;
    // A part without a list is passed as null, which converts to an empty list: nothing is written
    // and nothing logged. A list of the wrong kind is logged and costs only this table.
    if (!cronProvider::dataNoTypeToArreyMap(part.is_object() && part.contains("list") ? part["list"] : Json(),
                                            list)) {
        logging::Error(convert_failed);
        return;
    }
    Json rows = Json::array();
    for (const auto& it : list) {
        Json r = JsonRecord();
        r["node_id"] = node_id;
        if (with_ip) r["ip"] = Text(it, "ip");
        const std::string country = Text(it, "country");
        r["ip_country"] = country;
        r["ip_city"] = Text(it, "city");
        r["ip_province"] = Text(it, "province");
        r["visits"] = Num(it, "visits");
        r["is_inland"] = IsInland(country);
        r["timestamp_day"] = pub::GetDayZeroTime(Text(it, "date"));
        rows.push_back(std::move(r));
    }
    // Visits are replaced, not added, so pulling the same day again does not count its visits
    // twice.
    UpsertRows(table, rows, ReplaceAll({"visits"}), write_failed);
}

// The id of the node of a statistics reply that succeeded with an object; nothing (logged)
// for a failure, an unknown node or another kind of data.
std::optional<int64_t> StatsReplyNode(const cluster_core::ClusterMessage& m, const std::vector<types::NodeInfo>& nodes,
                                      const char* failed) {
    if (!m.Status) {
        logging::Error(failed, m.ErrMsg);
        return std::nullopt;
    }
    const auto id = NodeIdOf(nodes, m.Sid);
    if (!id) {
        logging::Error("获取被控id失败");
        return std::nullopt;
    }
    if (!m.Data.is_object()) {
        logging::Error("(统计表同步)断言失败 真实类型是:", std::string(m.Data.type_name()));
        return std::nullopt;
    }
    return id;
}

}  // namespace

// Compares calendar dates in the local zone. Dividing by 86400 would put the border at midnight
// UTC instead.
bool cronProvider::isSameDay(int64_t a, int64_t b) {
    const auto zone = pub::TimeZone::Local();
    const auto x = zone.ToCivil(a), y = zone.ToCivil(b);
    return x.year == y.year && x.month == y.month && x.day == y.day;
}

// Cuts a span at local midnights, both ends included. In a UTC zone, 86000 to 90000 gives 86000 to
// 86399 and 86400 to 90000. A start after the end gives an empty list, so a caller must rule that
// out before taking the first window.
std::vector<std::pair<int64_t, int64_t>> cronProvider::getTimestampRanges(int64_t start, int64_t end) {
    std::vector<std::pair<int64_t, int64_t>> out;
    while (start <= end) {
        if (isSameDay(start, end)) {
            out.emplace_back(start, end);
            break;
        }
        const int64_t day_end = pub::GetTimestampInterval(start).second;
        out.emplace_back(start, day_end);
        // Steps to the first second of the next day, so windows neither overlap nor leave a gap.
        start = day_end + 1;
    }
    return out;
}

// The node's names differ from the table's: request becomes total and timestamp becomes
// timestamp_minute. A minute sent again overwrites its counts.
void cronProvider::SyncDataHelpRequest(const Json& items, int64_t node_id) {
    Json rows = Json::array();
    for (const auto& it : items) {
        Json r = JsonRecord();
        r["node_id"] = node_id;
        r["total"] = Num(it, "request");
        r["err_499"] = Num(it, "err_499");
        r["err_502"] = Num(it, "err_502");
        r["err_504"] = Num(it, "err_504");
        r["timestamp_minute"] = Num(it, "timestamp");
        rows.push_back(std::move(r));
    }
    UpsertRows("cluster_request_trend", rows, ReplaceAll({"total", "err_499", "err_502", "err_504"}),
          "**********同步请求趋势失败：");
}

void cronProvider::SyncDataHelpIntercept(const Json& items, int64_t node_id) {
    Json rows = Json::array();
    for (const auto& it : items) {
        Json r = RecordRow(it, node_id);
        r["action"] = Num(it, "action");
        rows.push_back(std::move(r));
    }
    // Setting is_inland to itself changes nothing, so a record that is already stored stays as it
    // is and the repeat is not an error.
    UpsertRows(MonthlyTableName("cluster_totla_log_all", clock::Unix(), 0), rows, {{"is_inland", "`is_inland`"}},
          "同步拦截数据失败：");
}

// Adds the block's type, duration and status to the shared record columns. A repeated record is
// left as first stored, as with intercepts.
void cronProvider::SyncDataHelpBlock(const Json& items, int64_t node_id) {
    Json rows = Json::array();
    for (const auto& it : items) {
        Json r = RecordRow(it, node_id);
        r["block_type"] = Text(it, "block_type");
        r["blocking_time"] = Num(it, "blocking_time");
        r["block_status"] = Num(it, "block_status");
        rows.push_back(std::move(r));
    }
    UpsertRows(MonthlyTableName("cluster_blocking_ip_all", clock::Unix(), 0), rows, {{"is_inland", "`is_inland`"}},
          "同步封锁数据失败：");
}

void cronProvider::SyncDataHelpSlow(const Json& items, int64_t node_id) {
    Json rows = Json::array();
    for (const auto& it : items) {
        Json r = JsonRecord();
        r["node_id"] = node_id;
        r["server_name"] = Text(it, "server_name");
        r["domain"] = Text(it, "domain");
        r["ip"] = pub::GetTableIdHelp("ip", Text(it, "ip"));
        r["method"] = pub::GetTableIdHelp("method", Text(it, "method"));
        // The node sends this value as uri, while both the column and the lookup kind are
        // request_uri.
        r["request_uri"] = pub::GetTableIdHelp("request_uri", Text(it, "uri"));
        r["times"] = Num(it, "times");
        r["timestamp"] = Num(it, "timestamp");
        rows.push_back(std::move(r));
    }
    if (rows.empty()) return;
    // The same no-change update as for intercepts, here on timestamp, lets a slow request be sent
    // twice without a second row or an error.
    auto r = pub::M("cluster_slow_log").Duplicate({{"timestamp", "`timestamp`"}}).InsertAll(rows);
    if (!r.ok()) logging::Error("*****************同步慢日志失败：", r.err());
}

void cronProvider::SyncDataHelpMap(const Json& map, int64_t node_id) {
    // A missing map reads as null and ends as an empty list, so a node may send only some of the
    // four.
    auto part = [&](const char* k) { return map.contains(k) ? map[k] : Json(); };
    MapRows(part("g_ip_r"), node_id, true, "cluster_request_map_ip", "转类型失败5", "同步请求ip地图数据失败：");
    MapRows(part("g_ip_in"), node_id, true, "cluster_intercept_map_ip", "转类型失败6", "同步拦截ip地图数据失败：");
    MapRows(part("g_area_r"), node_id, false, "cluster_request_map_area", "转类型失败7", "同步请求地图数据失败：");
    MapRows(part("g_area_in"), node_id, false, "cluster_intercept_map_area", "转类型失败8",
            "同步拦截地图拦截数据失败：");
}

// Reached from both the light and the full job, so the day's row holds the figures of whichever
// reply was written last.
void cronProvider::SyncDataHelpTotal(const Json& total, int64_t node_id) {
    Json r = JsonRecord();
    r["node_id"] = node_id;
    r["ip"] = Num(total, "ips_total");
    r["malicious"] = Num(total, "malicious_total");
    r["total"] = Num(total, "request_total");
    // The day comes from the master's clock, not from the reply, so all writes for a node on one
    // day meet in the same row.
    r["timestamp_day"] = pub::ZeroTimestamp(clock::Unix());
    auto w = pub::M("cluster_day_counts").Duplicate(ReplaceAll({"ip", "malicious", "total"})).Insert(r);
    if (!w.ok()) logging::Error("同步当天总请求,总IP,总恶意数失败：", w.err());
}

// Touches no watermark. A node that fails is logged and simply keeps its old totals until a later
// call succeeds.
void cronProvider::SyncTodayCountData() {
    static std::atomic<bool> busy{false};
    SingleRun run(busy);
    if (!run.held()) return;
    const auto nodes = pub::GetNodeInfo();
    if (nodes.empty()) return;
    (void)cluster_core::ClusterUpperSingleton().PushEvents(
        cluster_core::ToolsSingleton().GetSidListAll(), cluster_core::events::kOverviewGetTodayCountData,
        nullptr,
        [&](const cluster_core::ClusterMessage& m) -> Err {
            if (const auto id = StatsReplyNode(m, nodes, "同步当日总请求数失败")) SyncDataHelpTotal(m.Data, *id);
            return {};
        },
        Context::WithTimeout(10s));
}

// Works in rounds: each one asks every node still behind for one window, writes what arrives and
// moves those nodes on.
void cronProvider::SyncClusterAllData() {
    static std::atomic<bool> busy{false};
    SingleRun run(busy);
    if (!run.held()) return;
    logging::Info("*****************开始同步被控数据(统计表)");
    const auto nodes = pub::GetNodeInfo();
    if (nodes.empty()) return;
    // Taken once and used for every window and mark, so a long run works towards a fixed end.
    const int64_t now = clock::Unix();
    // A node without a watermark of its own starts where the whole master stopped last.
    int64_t fallback = 0;
    if (auto cached = cache::Get(kWatermarkKey))
        fallback = pub::InterfaceToInt64(*cached);
    else
        fallback = getLastSyncTime(now);
    // Lower limit for every start. A mark of 0 or one left by a long absence is raised to it,
    // which bounds the days to catch up.
    const int64_t oldest = twoMonthsBefore(now);

    std::vector<int64_t> ids;
    for (const auto& n : nodes) ids.push_back(n.id);
    std::map<std::string, Json> stored;
    if (auto e = pub::M("cluster_sync_time")
                     .Field({"node_id", "max_time"})
                     .Where("type", kStatsWatermarkType)
                     .WhereIn("node_id", ids)
                     .DictAs("node_id", stored)) {
        // Without the stored marks every node would seem new and start from the shared time, which
        // may be later than what some nodes still have to send.
        logging::Error("查询节点统计数据上一次同步时间失败：", e);
        return;
    }
    const auto online = cluster_core::ToolsSingleton().GetSidListAll();
    std::map<std::string, int64_t> mark;  // sid -> start of its next window
    std::map<std::string, int64_t> moved;  // sid -> its new watermark
    for (const auto& n : nodes) {
        // An offline node enters neither map, so its stored mark waits unchanged until it is back.
        if (std::find(online.begin(), online.end(), n.sid) == online.end()) continue;
        const auto it = stored.find(std::to_string(n.id));
        const int64_t m = it == stored.end() ? fallback : pub::InterfaceToInt64(it->second.value("max_time", Json(0)));
        mark[n.sid] = std::max(m, oldest);
        // A node asked for the first time keeps its start even when it does not answer.
        if (it == stored.end()) moved[n.sid] = mark[n.sid];
    }
    // A node last pulled at noon on the 1st, with now on the 5th, gets the rest of the 1st, the
    // 2nd and the 3rd in this run. Its mark then stands at the start of the 4th, and the next run
    // does the remaining two days.
    for (int round = 0; round < kWindowsPerRun; ++round) {
        std::map<std::string, Json> targets;
        std::map<std::string, std::pair<int64_t, int64_t>> windows;
        for (const auto& [sid, start] : mark) {
            // A mark can lie ahead of now if the clock was set back. Such a node must be skipped,
            // because its list of ranges would be empty and have no front.
            if (start > now) continue;
            const auto w = getTimestampRanges(start, now).front();
            // Kept because the reply is matched to its window only after the push, when the end
            // decides the new mark.
            windows[sid] = w;
            targets[sid] = Json{{"start", w.first}, {"end", w.second}};
        }
        if (targets.empty()) break;
        std::vector<std::string> arrived;
        const auto failed = cluster_core::ClusterUpperSingleton().PushEventsWithData(
            targets, cluster_core::events::kOverviewGetAllData,
            [&](const cluster_core::ClusterMessage& m) -> Err {
                const auto id = StatsReplyNode(m, nodes, "获取被控数据失败(多表数据)");
                if (!id) return {};
                const Json& d = m.Data;
                auto part = [&](const char* k) { return d.contains(k) ? d[k] : Json(); };
                struct ListPart {
                    const char* key;
                    const char* failed;
                    void (cronProvider::*write)(const Json&, int64_t);
                };
                // Pairs each list in the reply with its log text and its writer, so a further list
                // needs only one more entry.
                static constexpr ListPart kParts[] = {
                    {"request", "转类型失败1", &cronProvider::SyncDataHelpRequest},
                    {"intercept", "转类型失败2", &cronProvider::SyncDataHelpIntercept},
                    {"block", "转类型失败3", &cronProvider::SyncDataHelpBlock},
                    {"slow", "转类型失败4", &cronProvider::SyncDataHelpSlow},
                };
                for (const auto& p : kParts) {
                    Json list;
                    // A missing part counts as an empty list and is passed over; one of the wrong
                    // kind is logged and skipped while the other parts are still written.
                    if (!dataNoTypeToArreyMap(part(p.key), list)) {
                        logging::Error(p.failed);
                        continue;
                    }
                    if (!list.empty()) (this->*p.write)(list, *id);
                }
                if (const Json map = part("map"); map.is_object() && !map.empty()) SyncDataHelpMap(map, *id);
                if (const Json total = part("total"); total.is_object() && !total.empty())
                    SyncDataHelpTotal(total, *id);
                arrived.push_back(m.Sid);
                return {};
            },
            Context::WithTimeout(50s));
        logging::Info("同步数据帮助-- 完毕:%v\n", failed.Joined());
        // Only nodes whose data arrived move on; the others ask for the same window next run.
        std::map<std::string, int64_t> next;
        for (const auto& sid : arrived) {
            const auto& w = windows[sid];
            // With now at 90000, a window ending at 86399 moves the mark to 86400 and leaves
            // another window to ask for. One ending at 90000 sets it to 90000, so the next run
            // starts with that same second again.
            const int64_t after = w.second >= now ? now : w.second + 1;
            moved[sid] = after;
            if (after < now) next[sid] = after;
        }
        // Only nodes that answered and are still behind go into the next round. One that stayed
        // silent is not asked again in this run, so it cannot use up the timeout of every round.
        mark = std::move(next);
        if (mark.empty()) break;
    }
    // Saved once after the rounds. A run that stops before this point leaves the old marks, and
    // its windows are pulled again.
    if (!moved.empty()) {
        Json rows = Json::array();
        for (const auto& [sid, t] : moved) {
            Json r = JsonRecord();
            // The id is always found: sids in moved come from the node list itself or from replies
            // already matched against it.
            r["node_id"] = *NodeIdOf(nodes, sid);
            r["type"] = kStatsWatermarkType;
            r["last_sync_time"] = now;
            r["max_time"] = t;
            rows.push_back(std::move(r));
        }
        auto w = pub::M("cluster_sync_time").Duplicate(ReplaceAll({"last_sync_time", "max_time"})).InsertAll(rows);
        if (!w.ok()) logging::Error("更新节点统计数据同步时间失败：", w.err());
    }
    (void)cache::Set(kWatermarkKey, now, kWatermarkLifetime);
    // This shared time may pass a node that did not answer, because each online node without a
    // mark was given its own row above.
    setLastSyncTime(now);
    logging::Info("*****************同步数据结束时间:", now);
}

}  // namespace pl::providers
