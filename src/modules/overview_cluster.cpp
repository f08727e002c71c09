// Overview on a cluster master: the dashboard of every node at once, read from the tables the
// master's collection jobs fill and from the nodes' live figures in the cache. Each part of the
// reply is cached for 2 s, so many browsers polling cost the database the same.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "modules/overview.h"
#include "modules/overview_internal.h"
#include "public/checks.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/dates.h"
#include "public/node_info.h"
#include "public/system/system.h"
#include "types/cluster_nodes.h"
#include "types/node_info.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

constexpr int64_t kPartLifetime = 2;
constexpr const char* kReadFailed = "获取统计数据失败：";
// RealTimePart and NodePart both append a node's sid to this to find its live figures, so the two
// must go on using the same prefix.
constexpr const char* kRealtimePrefix = "CLUSTER_LOWER_REALTIME__";

// The choices of the map part; the other parts ignore them. Each starts at 0, which selects the
// request map by country, with the top clients, from today on. MapPart describes the other values
// at the places where it tests them.
struct ClusterViewParams {
    double country = 0, request = 0, type = 0, query_data = 0;
    PL_RECORD(ClusterViewParams, PL_FIELD(country, "country"), PL_FIELD(request, "request"), PL_FIELD(type, "type"),
              PL_FIELD(query_data, "query_data"))
};

// The part under key, or what fn builds, stored for 2 s; a failed read is not stored.
Result<Json> Part(const std::string& key, const std::function<Result<Json>()>& fn) {
    // A hit skips fn altogether. An error goes back to the caller, and since it is not stored the
    // next poll runs fn again.
    if (auto hit = cache::Get(key)) return *hit;
    auto v = fn();
    if (v.ok()) (void)cache::Set(key, *v, kPartLifetime);
    return v;
}

// Passes an error on and turns a result that is not a list into [], so callers can loop over it
// and the browser gets a list even when no row was found.
Result<Json> Rows(Result<Json> r) {
    if (!r.ok()) return r.err();
    return r->is_array() ? std::move(*r) : Json::array();
}

// Adds up the counters of all nodes for the current day, whose rows are found by the timestamp of
// its midnight. The number of sites comes from its own table and does not depend on the day.
Result<Json> CountPart() {
    const int64_t day = pub::ZeroTimestamp(clock::Unix());
    auto row = pub::M("cluster_day_counts")
                   .Field({"ifnull(SUM(total), 0) as `total`", "ifnull(SUM(malicious), 0) as `malicious`",
                           "ifnull(SUM(ip), 0) as `ip`"})
                   .Where("timestamp_day = ?", day)
                   .Find();
    if (!row.ok()) return row.err();
    auto sites = pub::M("site_info").Count();
    if (!sites.ok()) return sites.err();
    // Replaces a result that is not a row with an empty object, so the value() calls below fall
    // back to 0.
    const Json day_row = row->is_object() ? *row : Json::object();
    Json out = JsonRecord();
    out["total"] = pub::InterfaceToInt64(day_row.value("total", Json(0)));
    out["malicious"] = pub::InterfaceToInt64(day_row.value("malicious", Json(0)));
    out["ip"] = pub::InterfaceToInt64(day_row.value("ip", Json(0)));
    out["site"] = *sites;
    return out;
}

// Covers the last 48 hours, 172800 seconds, with the nodes' rows of one minute added together,
// oldest first. The upper bound leaves out minutes later than this console's clock. Minutes
// without a row are simply absent, not filled with zeros.
Result<Json> RequestPart() {
    const int64_t now = clock::Unix();
    return Rows(pub::M("cluster_request_trend")
                    .Field({"sum(err_499) as `err_499`", "sum(err_502) as `err_502`", "sum(err_504) as `err_504`",
                            "sum(total) as `total`", "timestamp_minute"})
                    .Where("timestamp_minute >= ?", now - 172800)
                    .Where("timestamp_minute <= ?", now)
                    .Group("timestamp_minute")
                    .Order("timestamp_minute", "asc")
                    .Select());
}

Result<Json> InterceptPart() {
    return Rows(pub::M("cluster_totla_log_all_merge")
                    .Field({"id", "node_id", "server_name", "ip", "method", "request_uri", "uri", "action", "host",
                            "ip_city", "ip_province", "ip_country", "time", "risk_type"})
                    .Order("time", "desc")
                    .Limit({20})
                    .Select());
}

// Reads the 20 latest slow requests of all nodes and replaces ids by texts. The ip, method and
// request_uri columns may hold an integer that is the id of a row in a table named like the
// column. If the method table has row 2 with GET, a method of 2 becomes "GET".
Result<Json> SlowPart() {
    auto read = Rows(pub::M("cluster_slow_log")
                         .Field({"id", "server_name", "domain", "ip", "method", "request_uri", "times", "timestamp"})
                         .Order("timestamp", "desc")
                         .Limit({20})
                         .Select());
    if (!read.ok()) return read.err();
    Json rows = std::move(*read);
    // One query per column fetches the texts for all rows, so there are at most three extra
    // queries, not three for each row. The name serves as both table and column, so it must come
    // from this fixed list.
    for (const char* column : {"ip", "method", "request_uri"}) {
        Json ids = Json::array();
        for (const auto& r : rows)
            if (r.contains(column) && r[column].is_number_integer()) ids.push_back(r[column]);
        std::map<std::string, std::string> text;
        if (!ids.empty()) {
            auto names = Rows(pub::M(column).Field({"id", column}).WhereIn("id", ids).Select());
            if (!names.ok()) return names.err();
            // Ids become text on both sides of the lookup, so a number here and the same id read
            // as text there still match.
            for (const auto& d : *names)
                text[pub::InterfaceToString(d.value("id", Json()))] = pub::InterfaceToString(d.value(column, Json()));
        }
        for (auto& r : rows) {
            // Values that are not integers stay as they are. An id without a row in its table
            // becomes an empty text, so no bare id reaches the browser.
            if (!r.contains(column) || !r[column].is_number_integer()) continue;
            const auto it = text.find(pub::InterfaceToString(r[column]));
            r[column] = it == text.end() ? std::string() : it->second;
        }
    }
    return rows;
}

// Builds the map's area list and its top list. All four parameters go into the key because each of
// them changes the result; leaving one out would serve one view's data for another.
Result<Json> MapPart(const ClusterViewParams& in) {
    const std::string key = "ClusterOverView__Map_Request" + pub::InterfaceToString(Json(in.request)) + "_country" +
                            pub::InterfaceToString(Json(in.country)) + "_type" + pub::InterfaceToString(Json(in.type)) +
                            "_query_data" + pub::InterfaceToString(Json(in.query_data));
    return Part(key, [&]() -> Result<Json> {
        Json out = JsonRecord();
        out["list"] = nullptr;
        out["top"] = nullptr;
        const char* area = nullptr;
        const char* client = nullptr;
        // 0 reads the request tables and 1 the intercept tables. Other values leave area null, and
        // the part is returned with both lists null.
        if (in.request == 0) {
            area = "cluster_request_map_area";
            client = "cluster_request_map_ip";
        } else if (in.request == 1) {
            area = "cluster_intercept_map_area";
            client = "cluster_intercept_map_ip";
        }
        if (!area) return out;
        const std::string date = Overview::the_other_day(static_cast<int64_t>(in.query_data));
        const int64_t day = pub::GetDayZeroTime(date);
        // Shared by both queries so that they cover the same days. With query_data 1 it takes
        // yesterday alone; other values run from that many days back up to now, so 0 means today
        // and 7 means the last seven days and today.
        auto on_day = [&](db::Query& q) {
            if (in.query_data == 1)
                q.Where("timestamp_day = ?", day);
            else
                q.Where("timestamp_day >= ?", day);
        };
        // The query groups by a single column, so max() is there to pick one value for the others;
        // in a country's row the province and city are just one of many.
        auto aq = pub::M(area).Field({"ifnull(SUM(visits), 0) as `visits`", "max(ip_country) as ip_country",
                                      "max(ip_province) as ip_province", "max(ip_city) as ip_city",
                                      "max(is_inland) as is_inland"});
        on_day(aq);
        // Any country value but 0 narrows the list to inland rows, one per province; 0 gives one
        // row per country.
        if (in.country != 0)
            aq.Where("is_inland = ?", 1).Group("ip_province");
        else
            aq.Group("ip_country");
        auto areas = Rows(aq.Select());
        if (!areas.ok()) return areas.err();
        std::vector<Json> list;
        for (auto& r : *areas) {
            // MySQL returns SUM as a decimal, which may arrive as text. The conversion is needed
            // before the sort, whose comparison reads visits as int64_t.
            r["visits"] = pub::InterfaceToInt64(r.value("visits", Json(0)));
            list.push_back(std::move(r));
        }
        std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
            return a["visits"].get<int64_t>() > b["visits"].get<int64_t>();
        });
        // Cut only after the sort, so the 1000 areas with the most visits are the ones that stay.
        if (list.size() > 1000) list.resize(1000);
        out["list"] = Json(list);
        // 0 lists the top clients, 1 the top areas, and other values leave top null.
        if (in.type == 0) {
            auto cq = pub::M(client).Field({"ip_country", "ip_province", "ip_city", "is_inland", "ip", "visits"});
            on_day(cq);
            cq.WhereNotIn("ip", Json::array({"127.0.0.1"}));
            if (in.country == 1) cq.Where("is_inland = ?", 1);
            auto read = Rows(cq.Order("visits", "desc").Limit({0, 5000}).Select());
            if (!read.ok()) return read.err();
            const Json& rows = *read;
            Json top = Json::array();
            // A client can have a row for each day, so aggregateData adds them up: 30 visits on
            // one day and 20 on the next count as 50. It also sorts, so the first 100 are the
            // largest. With one row or none there is nothing to merge.
            if (rows.size() > 1) {
                const Json merged = Overview::aggregateData(rows);
                for (size_t i = 0; i < merged.size() && i < 100; ++i) top.push_back(merged[i]);
            } else {
                top = rows;
            }
            out["top"] = top;
        } else if (in.type == 1) {
            Json top = Json::array();
            // The list is already sorted, so its first 100 entries are the areas with the most
            // visits.
            for (size_t i = 0; i < list.size() && i < 100; ++i) top.push_back(list[i]);
            out["top"] = top;
        }
        // Marks clients with 0 for IPv4 and 1 for any other text. Area rows have no ip field and
        // pass unchanged, and a null top is skipped.
        if (out["top"].is_array())
            for (auto& r : out["top"])
                if (r.contains("ip") && r["ip"].is_string())
                    r["ip_type"] = pub::IsIpv4(r["ip"].get<std::string>()) ? 0 : 1;
        return out;
    });
}

// Adds up the nodes' cached figures without asking any node. The result is a plain sum, proxy_time
// included: nodes with 20 and 30 give 50, not an average. An empty list gives all zeros, which
// ClusterOverView uses as its default.
Json RealTimePart(const std::vector<types::NodeInfo>& nodes) {
    uint64_t qps = 0, send = 0, recv = 0, proxy = 0, net_recv = 0, net_send = 0;
    for (const auto& n : nodes) {
        // Declared inside the loop so that a node without a cache entry adds zeros and not the
        // figures of the node before it.
        types::ClusterNodeRealtime rt;
        if (auto v = cache::Get(kRealtimePrefix + n.sid)) (void)FromJson(*v, rt);
        qps += rt.Qps;
        send += rt.Upload;
        recv += rt.Download;
        proxy += rt.ResourceTime;
        for (const auto& io : rt.NetIOList) {
            net_recv += io.RecvPerSecond;
            net_send += io.SentPerSecond;
        }
    }
    Json out = JsonRecord();
    out["net_recv"] = net_recv;
    out["net_send"] = net_send;
    out["proxy_time"] = proxy;
    out["qps"] = qps;
    out["recv_bytes"] = recv;
    out["send_bytes"] = send;
    return out;
}

// Lists the nodes from the database with live figures and online state from the cache. The left
// join keeps nodes that belong to no group, with an empty group_name. A single row that can't be
// converted fails the whole part.
Result<Json> NodePart() {
    auto rows = pub::M("cluster_nodes cn")
                    .Join("left", "load_balance lb", "cn.group_id=lb.id")
                    .Field({"cn.*", "ifnull(lb.load_name, '') as `group_name`"})
                    .Select();
    if (!rows.ok()) return rows.err();
    const std::string self = authorization::SID();
    Json out = Json::array();
    for (const auto& row : *rows) {
        types::ClusterNodesFromDatabase raw;
        if (auto e = FromJson(row, raw)) return e;
        auto node = types::ToClusterNodes(raw);
        if (!node.ok()) return node.err();
        const Json group = row.value("group_name", Json());
        if (!group.is_string()) return Err("group_name is not a text");
        if (auto v = cache::Get(kRealtimePrefix + node->Sid)) (void)FromJson(*v, node->Realtime);
        // The console's own node counts as online without a mark in the cache, since it is the one
        // answering; the others need their mark to be present.
        node->IsOnline = node->Sid == self || cache::Has(std::string(cluster_core::kLowerExistsPrefix) + node->Sid);
        Json shown = ToJson(*node);
        // Added after ToJson, because the name comes from the joined table and is carried beside
        // the node record.
        shown["group_name"] = group;
        out.push_back(std::move(shown));
    }
    return out;
}

// Puts the doubles in unchanged, without the conversion to whole numbers that the dashboard of a
// single console applies.
Json LiveJson(const LiveFigures& f) {
    Json out = JsonRecord();
    out["request_total"] = f.request_total;
    out["proxy_time"] = f.proxy_time;
    out["recv_bytes"] = f.recv_bytes;
    out["send_bytes"] = f.send_bytes;
    out["qps"] = f.qps;
    return out;
}

}  // namespace

// Fills a complete reply with empty values first, so that a cluster without nodes gets the same
// fields as a working one. With nodes, each of those fields is then replaced by its part, or the
// request fails.
ResponsePtr Overview::ClusterOverView(core::Request& r) {
    ClusterViewParams in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    Json reply = JsonRecord();
    Json count = JsonRecord();
    for (const char* k : {"ip", "malicious", "site", "total"}) count[k] = 0;
    reply["count"] = count;
    reply["request"] = Json::array();
    reply["intercept"] = Json::array();
    reply["slow"] = Json::array();
    reply["map"] = Json{{"list", Json::array()}, {"top", Json::array()}};
    reply["real_time_data"] = RealTimePart({});
    reply["node"] = Json::array();
    const auto nodes = pub::ReadNodeInfo();
    if (!nodes.ok()) return Fail(kReadFailed + nodes.err().Error());
    if (nodes->empty()) return Success(reply);
    // All seven parts are built, in this order, before the first is checked. When one fails, those
    // that succeeded are already cached, so a retry within 2 s repeats only the failed work.
    const std::pair<const char*, Result<Json>> parts[] = {
        {"count", Part("ClusterOverView__CountInfo", CountPart)},
        {"request", Part("ClusterOverView__Request", RequestPart)},
        {"intercept", Part("ClusterOverView__Intercept", InterceptPart)},
        {"slow", Part("ClusterOverView__SlowRequest", SlowPart)},
        {"map", MapPart(in)},
        {"real_time_data", Part("ClusterOverView__RealTimeData", [&]() -> Result<Json> { return RealTimePart(*nodes); })},
        {"node", Part("ClusterOverView__Node", NodePart)},
    };
    for (const auto& [key, part] : parts) {
        // A part that could not be read is no zero.
        if (!part.ok()) return Fail(kReadFailed + part.err().Error());
        reply[key] = *part;
    }
    return Success(reply);
}

// Succeeds even when the engine is silent, because realTime then returns zeros.
ResponsePtr Overview::Test(core::Request&) {
    const auto [start, end] = pub::GetQueryTimestamp("l70");
    std::cout << "start:" << start << "end:" << end << std::endl;
    return Success(LiveJson(realTime()));
}

// Combines two sources: the network rates are summed over the interfaces GetSystemInfo lists, the
// other figures come from the engine. With a silent engine the rates are still real while the rest
// is 0.
ResponsePtr Overview::Test1(core::Request&) {
    uint64_t net_recv = 0, net_send = 0;
    for (const auto& io : pub::GetSystemInfo().NetIOList) {
        net_recv += io.RecvPerSecond;
        net_send += io.SentPerSecond;
    }
    Json out = LiveJson(realTime());
    out["net_recv"] = net_recv;
    out["net_send"] = net_send;
    return Success(out);
}

}  // namespace pl::modules
