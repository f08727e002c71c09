// CC-attack detection: the engine records each CC block as a blocking_ip row of block type
// "cc"; once a minute those rows become CC events (one per site and path, with the attacking
// addresses and their counts) in pl_cc_log and pl_cc_ip_log, with one alert when an attack
// begins and every open event closed after five quiet runs.
#include <cstdio>
#include <map>

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/record.h"
#include "core/config.h"
#include "core/logging/logging.h"
#include "core/server_ip.h"
#include "providers/cron.h"
#include "public/checks.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/dates.h"
#include "public/engine_control.h"
#include "public/notification/notification.h"
#include "public/system/system.h"
#include "types/cc_log.h"

namespace pl::providers {
namespace {

// Longer than the minute between two runs, so neighbouring windows overlap by about 30 seconds. It
// decides whether an attack goes on; the rows added to an open event are chosen by id in
// updateCCRecord.
constexpr int64_t kRecentWindow = 90;      // seconds of block rows a run looks at
// A quiet run stores its count anew with this lifetime; a run that finds blocks leaves the entry
// alone. With a run a minute, two quiet runs around one busy run are 120 seconds apart and add up;
// around three busy runs they are 240 apart, and the count starts from zero.
constexpr int64_t kCounterLifetime = 180;  // quiet runs count while at most this far apart
constexpr int64_t kQuietRunsToClose = 5;
constexpr const char* kCC = "cc";

const std::vector<std::string>& BlockFields() {
    static const std::vector<std::string> f = {"id",  "time",        "ip",   "ip_city",   "ip_country",
                                               "ip_province", "uri", "server_name", "host", "block_type"};
    return f;
}

// Rows of a block query; a value of an unexpected kind ends the run.
std::vector<BlockRow> DecodeBlocks(const Json& rows) {
    std::vector<BlockRow> out;
    if (Err e = FromJson(rows, out)) ThrowPanic("封锁数据类型错误：" + e.Error());
    return out;
}

// A member of a row map; null when absent.
const Json& At(const Json& row, const char* key) {
    // Static, because a reference is returned and a local null would be gone when the caller reads
    // it. A found value refers into the row, so the row must outlive it.
    static const Json none;
    auto it = row.find(key);
    return it == row.end() ? none : *it;
}

// Identity of an event, built here for both handleBlockingData and OpenEvents so that a group of
// blocks finds its open event: site "shop" and path "/login" give "shop~/login" on both sides.
std::string Key(const std::string& server_name, const std::string& uri) { return server_name + "~" + uri; }

// Open events by site "~" path.
std::map<std::string, int64_t> OpenEvents() {
    std::map<std::string, int64_t> ids;
    auto rows = pub::S("cc_log").Field({"id", "servername", "uri"}).Where("status = ?", 1).Select();
    if (!rows.ok()) {
        logging::Error("查询cc记录失败：", rows.err());
        return ids;
    }
    for (const auto& r : *rows)
        ids[Key(pub::InterfaceToString(At(r, "servername")), pub::InterfaceToString(At(r, "uri")))] =
            pub::InterfaceToInt64(At(r, "id"));
    return ids;
}

// max_id is the block id after which updateCCRecord reads on. Status 1 marks the event open, and
// update_time starts one second after create_time.
Json EventRow(const types::CClog& g, int64_t max_id, int64_t created) {
    return Json{{"max_id", max_id}, {"servername", g.ServerName}, {"uri", g.Uri},        {"host", g.Host},
                {"create_time", created}, {"status", 1},       {"update_time", created + 1}};
}

Json AddressRow(int64_t cc_id, const types::CCIpInfo& ip, int64_t created) {
    return Json{{"cc_id", cc_id},         {"ip", ip.Ip},           {"city", ip.City},     {"country", ip.Country},
                {"province", ip.Province}, {"request", ip.Request}, {"ip_type", ip.IpType}, {"create_time", created}};
}

// Address rows of every group that has an open event.
Json AddressRows(const std::vector<std::pair<std::string, types::CClog>>& groups,
                 const std::map<std::string, int64_t>& events, int64_t created) {
    Json rows = Json::array();
    for (const auto& [key, g] : groups) {
        auto it = events.find(key);
        if (it == events.end()) continue;
        for (const auto& ip : g.IpInfo) rows.push_back(AddressRow(it->second, ip, created));
    }
    return rows;
}

// "warning_open" of the panel settings: absent (or an unreadable file) means on.
bool AlertSwitchOn() {
    auto cfg = core::ConfigShared("./config/sysconfig.json");
    if (!cfg.ok() || !(*cfg)->is_object()) return true;
    auto it = (*cfg)->find("warning_open");
    if (it == (*cfg)->end()) return true;
    // The event is already stored when CheckCC asks for the switch, so a bad value costs the alert
    // and not the record.
    if (!it->is_boolean()) ThrowPanic("warning_open 不是布尔值");
    return it->get<bool>();
}

std::string Fixed2(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string LocalTimeText(int64_t unix_seconds) {
    const pub::CivilTime c = pub::TimeZone::Local().ToCivil(unix_seconds);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    return buf;
}

// A number of the engine's status reply; anything else ends the run.
double StatusNumber(const Json& msg, const char* key) {
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_number()) ThrowPanic(std::string("引擎状态字段不是数字：") + key);
    return it->get<double>();
}

}  // namespace

std::vector<std::string> CCAlertLines(const CCAlertFigures& f) {
    return {
        "> IP地址: " + f.local_ip + " (内) " + f.public_ip + " (外)",
        "> 攻击开始时间: " + LocalTimeText(f.start),
        "> 攻击IP数量: " + std::to_string(f.ip_count),
        "> 服务器内存使用率: " + Fixed2(f.mem_percent) + "%",
        "> 服务器CPU使用率: " + Fixed2(f.cpu_percent) + "%",
        "> 服务器负载: " + Fixed2(f.load1) + "/" + Fixed2(f.load5) + "/" + Fixed2(f.load15),
        "> 服务器当前QPS: " + std::to_string(static_cast<int64_t>(f.qps)) + "/s",
        "> 服务器当前回源时间: " + Fixed2(f.origin_ms) + "ms",
    };
}

// What a run does depends on whether cc_log has an open event. Open with recent blocks:
// updateCCRecord adds the new rows. Open without: the quiet count grows until the events are
// closed. None open but recent blocks: createCCRecord opens events and an alert may go out. Events
// added while others are open take the first path and send no alert.
void cronProvider::CheckCC() {
    int64_t quiet = 0;
    if (auto c = cache::Get(kCCQuietCounter)) {
        if (!c->is_number_integer()) ThrowPanic("CC计数不是整数");
        quiet = c->get<int64_t>();
    }
    const bool open = checkCCTableUnfinished();
    const int64_t now = clock::Unix();
    const BlockRows recent = getBlockingTime(now - kRecentWindow);
    if (open) {
        logging::Error("有过未结束记录   更新进去");
        if (!recent.rows.empty()) {
            updateCCRecord();
            return;
        }
        logging::Error("无封锁数据 累计无数据次数");
        if (++quiet >= kQuietRunsToClose) {
            // The fifth quiet run gets here, raising a cached 4 to 5. If the newest block time
            // cannot be read, 0 is passed on and the events end at their own start time. The count
            // restarts even when closing failed, so the next try comes after five more quiet runs.
            auto end = getBlockingTimeMaxId();
            if (!updateCCOvertime(end.ok() ? *end : 0)) logging::Error("更新cc 结束状态 失败");
            quiet = 0;
        }
        (void)cache::Set(kCCQuietCounter, quiet, kCounterLifetime);
        return;
    }
    if (recent.rows.empty()) return;
    const auto [ok, addresses] = createCCRecord(recent.start);
    if (!ok || !AlertSwitchOn()) return;

    const types::SystemInfo host = pub::GetSystemInfo();
    const auto [origin_ms, qps] = NginxCount();
    const auto [public_ip, local_ip] = core::GetServerIp();
    CCAlertFigures f;
    f.local_ip = local_ip;
    f.public_ip = public_ip;
    f.start = recent.start;
    f.ip_count = addresses;
    f.mem_percent = host.Mem.UsedPercent;
    f.cpu_percent = host.CPU.Percent;
    f.load1 = host.Loadavg.Last1min;
    f.load5 = host.Loadavg.Last5min;
    f.load15 = host.Loadavg.Last15min;
    f.qps = qps;
    f.origin_ms = origin_ms;
    notification::NotifyAll(kCCAlertTitle, CCAlertLines(f));
}

bool cronProvider::checkCCTableUnfinished() {
    auto n = pub::S("cc_log").Where("status = ?", 1).Count();
    return n.ok() && *n > 0;
}

cronProvider::BlockRows cronProvider::getBlockingTime(int64_t since) {
    BlockRows out;
    auto rows = pub::M("blocking_ip")
                    .Field(BlockFields())
                    .Where("time >= ?", since)
                    .Where("block_type = ?", kCC)
                    .Order("id", "asc")
                    .Select();
    if (!rows.ok()) {
        logging::Error("获取封锁数据失败：", rows.err());
        return out;
    }
    out.rows = DecodeBlocks(*rows);
    for (size_t i = 0; i < out.rows.size(); ++i) {
        const BlockRow& r = out.rows[i];
        // The first row seeds both values, since a minimum that began at 0 would stay 0. The rows
        // are ordered by id, which does not promise order by time: times 205, 200, 210 give start
        // 200.
        out.max_id = i == 0 ? r.id : std::max(out.max_id, r.id);
        out.start = i == 0 ? r.time : std::min(out.start, r.time);
    }
    return out;
}

// Groups blocks by site and path in one pass and counts rows per address. The maps hold positions
// in the vectors, so groups and addresses keep the order of their first appearance. Three rows for
// one site and path from addresses P, Q, P give one group with P at Request 2 and Q at 1.
std::vector<std::pair<std::string, types::CClog>> cronProvider::handleBlockingData(const std::vector<BlockRow>& rows) {
    std::vector<std::pair<std::string, types::CClog>> groups;
    std::map<std::string, size_t> group_at;
    std::vector<std::map<std::string, size_t>> address_at;
    for (const BlockRow& r : rows) {
        const std::string key = Key(r.server_name, r.uri);
        auto [it, fresh] = group_at.try_emplace(key, groups.size());
        if (fresh) {
            types::CClog g;
            g.ServerName = r.server_name;
            g.BlockType = r.block_type;
            g.Host = r.host;
            g.Uri = r.uri;
            groups.emplace_back(key, std::move(g));
            address_at.emplace_back();
        }
        // Taken after the append above, which may move the vector's elements and would leave an
        // earlier reference dangling.
        auto& g = groups[it->second].second;
        auto [at, first] = address_at[it->second].try_emplace(r.ip, g.IpInfo.size());
        if (first) {
            g.IpInfo.push_back({r.ip, 1, r.ip_country, r.ip_province, r.ip_city, pub::IsIpv4(r.ip) ? 0 : 1});
        } else {
            ++g.IpInfo[at->second].Request;
        }
    }
    return groups;
}

// Gives whether events were stored and how many address rows were built, the figure the alert
// shows; an address that hits two paths counts twice. A failure to store the addresses is logged
// and still gives true, as the events are open by then.
std::pair<bool, int64_t> cronProvider::createCCRecord(int64_t start) {
    const BlockRows b = getBlockingTime(start);
    if (b.rows.empty()) return {false, 0};
    const auto groups = handleBlockingData(b.rows);
    Json events = Json::array();
    for (const auto& [key, g] : groups) events.push_back(EventRow(g, b.max_id, b.start));
    if (auto r = pub::S("cc_log").InsertAll(events); !r.ok()) {
        logging::Error("cc事件表 添加失败：", r.err());
        return {false, 0};
    }
    const Json addresses = AddressRows(groups, OpenEvents(), b.start);
    if (auto r = pub::S("cc_ip_log").InsertAll(addresses); !r.ok()) logging::Error("cc ip表 添加失败：", r.err());
    return {true, static_cast<int64_t>(addresses.size())};
}

// Opens events for new site and path pairs, adds the counts to the address rows, then raises the
// watermark. Rows are chosen by id and not by time, so a block that two overlapping 90-second
// windows both see is not added twice.
void cronProvider::updateCCRecord() {
    auto top = pub::S("cc_log").Field({"max(max_id) as max_id"}).Where("status = ?", 1).Find();
    if (!top.ok()) {
        logging::Error("查询cc记录max_id失败：", top.err());
        // Going on with a watermark of 0 would add every stored CC block again.
        return;
    }
    const int64_t watermark = top->is_object() ? pub::InterfaceToInt64(At(*top, "max_id")) : 0;
    const int64_t now = clock::Unix();

    // Only CC blocks feed events, as only they open them.
    std::vector<BlockRow> rows;
    auto selected = pub::M("blocking_ip")
                        .Field(BlockFields())
                        .Where("id > ?", watermark)
                        .Where("block_type = ?", kCC)
                        .Order("id", "asc")
                        .Select();
    if (!selected.ok()) logging::Error("查询拦截表数据失败：", selected.err());
    else rows = DecodeBlocks(*selected);
    const auto groups = handleBlockingData(rows);

    auto events = OpenEvents();
    Json fresh = Json::array();
    for (const auto& [key, g] : groups)
        if (!events.count(key)) fresh.push_back(EventRow(g, watermark, now));
    if (!fresh.empty())
        if (auto r = pub::S("cc_log").InsertAll(fresh); !r.ok()) logging::Error("新增cc记录失败：", r.err());
    // Picks up the ids of the events just inserted. They are merged into the earlier map instead
    // of replacing it, so ids already known survive if this second query fails.
    for (auto& [key, id] : OpenEvents()) events[key] = id;

    for (const auto& row : AddressRows(groups, events, now)) {
        auto stored = pub::S("cc_ip_log")
                          .Field({"id", "request"})
                          .Where("cc_id = ?", At(row, "cc_id"))
                          .Where("ip = ?", At(row, "ip"))
                          .Find();
        if (!stored.ok()) logging::Error("查询cc ip记录失败：", stored.err());
        if (!stored.ok() || !stored->is_object()) {
            if (auto r = pub::S("cc_ip_log").Insert(row); !r.ok()) logging::Error("新增cc ip记录失败：", r.err());
            continue;
        }
        const int64_t total = pub::InterfaceToInt64(At(*stored, "request")) + pub::InterfaceToInt64(At(row, "request"));
        if (auto r = pub::S("cc_ip_log").Where("id = ?", At(*stored, "id")).Update(Json{{"request", total}}); !r.ok())
            logging::Error("更新cc ip记录攻击数失败：", r.err());
    }

    if (rows.empty()) return;
    int64_t newest = rows.front().id;
    for (const auto& r : rows) newest = std::max(newest, r.id);
    // Comes last: with the watermark raised first, a run cut short would leave blocks uncounted
    // that the next run passes over. New events were inserted with the old watermark and are
    // lifted here with the others.
    if (auto r = pub::S("cc_log").Where("status = ?", 1).Update(Json{{"max_id", newest}}); !r.ok())
        logging::Error("更新cc记录max_id失败：", r.err());
}

// Closes all open events in one statement: for end 1000, an event created at 900 gets update_time
// 1001 and one created at 1200 gets 1200. False means the update failed or changed no row.
bool cronProvider::updateCCOvertime(int64_t end) {
    // The newest block of any kind may be older than an event opened while its attack went on:
    // an event never ends before it started.
    auto r = pub::S("cc_log").Where("status = ?", 1).Update(
        Json{{"status", 0}}, {{"update_time", db::Raw{"MAX(?, `create_time`)", {Json(end + 1)}}}});
    if (!r.ok()) {
        logging::Error("更新cc记录为已结束失败：", r.err());
        return false;
    }
    return *r > 0;
}

// Gives the newest block time, not an id, and over all block types.
Result<int64_t> cronProvider::getBlockingTimeMaxId() {
    auto row = pub::M("blocking_ip").Field({"max(time) as max_time"}).Find();
    if (!row.ok()) return row.err();
    return row->is_object() ? pub::InterfaceToInt64(At(*row, "max_time")) : 0;
}

std::pair<double, double> cronProvider::NginxCount() {
    auto reply = pub::EngineGlobalStatus();
    if (reply.ok()) {
        if (!reply->is_object()) return {0, 0};
        auto msg = reply->find("msg");
        if (msg == reply->end() || !msg->is_object()) return {0, 0};
        return {StatusNumber(*msg, "proxy_time"), StatusNumber(*msg, "qps")};
    }
    // The table average stands in when the engine call itself fails. getLatestRequest gives qps
    // first and this method gives origin time first, so the two swap places here.
    const auto [qps, origin] = getLatestRequest();
    return {static_cast<double>(origin), static_cast<double>(qps)};
}

std::pair<int64_t, int64_t> cronProvider::getLatestRequest() {
    const pub::CivilTime now = pub::TimeZone::Local().ToCivil(clock::Unix());
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", now.year, now.month, now.day);
    // Averages rows of the current hour: at 10:32 minutes 28 to 32, at 10:02 those from 10:00 on,
    // as the hour condition keeps it from reaching back further. With no rows the quotient is NULL
    // and ifnull makes it 0.
    auto row = pub::M("request_total")
                   .Field({"round(ifnull(SUM(sec_request)/count(*), 0)) as `qps`",
                           "round(ifnull(SUM(avg_proxy_time)/count(*), 0)) as `proxy_time`"})
                   .Where("date = ?", std::string(date))
                   .Where("hour = ?", now.hour)
                   .Where("minute > ?", now.minute - 5)
                   .Find();
    if (!row.ok()) {
        logging::Info("获取平均请求失败：", row.err());
        return {0, 0};
    }
    if (!row->is_object()) return {0, 0};
    return {pub::InterfaceToInt64(At(*row, "qps")), pub::InterfaceToInt64(At(*row, "proxy_time"))};
}

}  // namespace pl::providers
