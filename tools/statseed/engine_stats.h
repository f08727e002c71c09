#pragma once
// The WAF engine's statistics tables in MySQL as fixtures for tests, benches and `make run`, and
// a seeder that fills them with generated traffic. The engine writes these tables in production;
// the console only reads them, so this schema is not the console's: it carries the columns the
// console reads, with the engine's row shapes (one row per site and minute, per day and client,
// per intercepted request, per block).
//
//   pl::statseed::CreateTables(conn);                       // all eight, IF NOT EXISTS
//   pl::statseed::Insert(conn, pl::statseed::Intercept{.time = t, .ip = "1.2.3.4"});
//   pl::statseed::Seed(conn, {.minutes = 1440});            // a day of minutes for three sites
//
// Table names get the connection's prefix, as the console's queries do.
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/record.h"
#include "public/db/connection.h"
#include "tools/statseed/drop_list.h"

namespace pl::statseed {

// request_total, ip_intercept, ip_total, area_total, area_intercept, uri_total, totla_log,
// blocking_ip.
const std::vector<std::string>& TableNames();

// CREATE TABLE IF NOT EXISTS for every table.
Err CreateTables(db::Connection& conn);
Err DropTables(db::Connection& conn);

// ---- rows, for tests that write exact fixtures ----

// One site's traffic in one local minute (request_total).
struct RequestMinute {
    std::string server_name{};  // the site id
    std::string date{};         // YYYY-MM-DD, local
    int64_t hour = 0, minute = 0;
    int64_t request = 0, sec_request = 0, proxy_count = 0, avg_proxy_time = 0;
    int64_t sec_send_bytes = 0, sec_receive_bytes = 0;
    int64_t err_40x = 0, err_499 = 0, err_500 = 0, err_502 = 0, err_503 = 0, err_504 = 0;
    int64_t ip_count = 0, pv_count = 0, uv_count = 0;
    int64_t spider_baidu = 0, spider_google = 0, spider_bing = 0, spider_sogou = 0, spider_360 = 0,
            spider_other = 0;
    PL_RECORD(RequestMinute, PL_FIELD(server_name, "server_name"), PL_FIELD(date, "date"), PL_FIELD(hour, "hour"),
              PL_FIELD(minute, "minute"), PL_FIELD(request, "request"), PL_FIELD(sec_request, "sec_request"),
              PL_FIELD(proxy_count, "proxy_count"), PL_FIELD(avg_proxy_time, "avg_proxy_time"),
              PL_FIELD(sec_send_bytes, "sec_send_bytes"), PL_FIELD(sec_receive_bytes, "sec_receive_bytes"),
              PL_FIELD(err_40x, "err_40x"), PL_FIELD(err_499, "err_499"), PL_FIELD(err_500, "err_500"),
              PL_FIELD(err_502, "err_502"), PL_FIELD(err_503, "err_503"), PL_FIELD(err_504, "err_504"),
              PL_FIELD(ip_count, "ip_count"), PL_FIELD(pv_count, "pv_count"), PL_FIELD(uv_count, "uv_count"),
              PL_FIELD(spider_baidu, "spider_baidu"), PL_FIELD(spider_google, "spider_google"),
              PL_FIELD(spider_bing, "spider_bing"), PL_FIELD(spider_sogou, "spider_sogou"),
              PL_FIELD(spider_360, "spider_360"), PL_FIELD(spider_other, "spider_other"))
};

// Requests or intercepts of one client address on one date at one site (ip_total, ip_intercept).
struct DailyIp {
    std::string date{}, server_name{}, ip{};
    std::string country{}, province{}, city{};  // ip_intercept only
    int64_t request = 0;
    int64_t is_inland = 0;  // ip_total only
    PL_RECORD(DailyIp, PL_FIELD(date, "date"), PL_FIELD(server_name, "server_name"), PL_FIELD(ip, "ip"),
              PL_FIELD(country, "country"), PL_FIELD(province, "province"), PL_FIELD(city, "city"),
              PL_FIELD(request, "request"), PL_FIELD(is_inland, "is_inland"))
};

// Requests or intercepts of one region on one date (area_total, area_intercept).
struct DailyArea {
    std::string date{}, server_name{}, country{}, province{}, city{};
    int64_t request = 0;
    PL_RECORD(DailyArea, PL_FIELD(date, "date"), PL_FIELD(server_name, "server_name"), PL_FIELD(country, "country"),
              PL_FIELD(province, "province"), PL_FIELD(city, "city"), PL_FIELD(request, "request"))
};

// Requests of one path on one date at one site (uri_total).
struct DailyUri {
    std::string date{}, server_name{}, uri{};
    int64_t request = 0;
    PL_RECORD(DailyUri, PL_FIELD(date, "date"), PL_FIELD(server_name, "server_name"), PL_FIELD(uri, "uri"),
              PL_FIELD(request, "request"))
};

// One intercepted request (totla_log). action: 1 observed only, 2 and 3 intercepted.
struct Intercept {
    int64_t time = 0;
    std::string ip{}, ip_country{}, ip_province{}, ip_city{}, ip_longitude{}, ip_latitude{};
    int64_t is_inland = 0;
    std::string server_name{}, host{}, method = "GET", uri = "/", request_uri = "/";
    int64_t action = 2;
    std::string risk_type = "sql", filter_rule{}, user_agent{}, incoming_value{}, get_http_log{}, http_log_path{};
    PL_RECORD(Intercept, PL_FIELD(time, "time"), PL_FIELD(ip, "ip"), PL_FIELD(ip_country, "ip_country"),
              PL_FIELD(ip_province, "ip_province"), PL_FIELD(ip_city, "ip_city"),
              PL_FIELD(ip_longitude, "ip_longitude"), PL_FIELD(ip_latitude, "ip_latitude"),
              PL_FIELD(is_inland, "is_inland"), PL_FIELD(server_name, "server_name"), PL_FIELD(host, "host"),
              PL_FIELD(method, "method"), PL_FIELD(uri, "uri"), PL_FIELD(request_uri, "request_uri"),
              PL_FIELD(action, "action"), PL_FIELD(risk_type, "risk_type"), PL_FIELD(filter_rule, "filter_rule"),
              PL_FIELD(user_agent, "user_agent"), PL_FIELD(incoming_value, "incoming_value"),
              PL_FIELD(get_http_log, "get_http_log"), PL_FIELD(http_log_path, "http_log_path"))
};

// One block of one address (blocking_ip). block_status: 1 blocked, 0 released.
struct Block {
    int64_t time = 0;
    std::string ip{}, ip_country{}, ip_province{}, ip_city{}, ip_longitude{}, ip_latitude{};
    int64_t is_inland = 0;
    std::string server_name{}, host{}, method = "GET", uri = "/", request_uri = "/";
    std::string risk_type = "cc", block_type = "cc";
    int64_t blocking_time = 300, block_status = 1;
    std::string filter_rule{}, user_agent{}, incoming_value{}, get_http_log{}, http_log_path{};
    PL_RECORD(Block, PL_FIELD(time, "time"), PL_FIELD(ip, "ip"), PL_FIELD(ip_country, "ip_country"),
              PL_FIELD(ip_province, "ip_province"), PL_FIELD(ip_city, "ip_city"),
              PL_FIELD(ip_longitude, "ip_longitude"), PL_FIELD(ip_latitude, "ip_latitude"),
              PL_FIELD(is_inland, "is_inland"), PL_FIELD(server_name, "server_name"), PL_FIELD(host, "host"),
              PL_FIELD(method, "method"), PL_FIELD(uri, "uri"), PL_FIELD(request_uri, "request_uri"),
              PL_FIELD(risk_type, "risk_type"), PL_FIELD(block_type, "block_type"),
              PL_FIELD(blocking_time, "blocking_time"), PL_FIELD(block_status, "block_status"),
              PL_FIELD(filter_rule, "filter_rule"), PL_FIELD(user_agent, "user_agent"),
              PL_FIELD(incoming_value, "incoming_value"), PL_FIELD(get_http_log, "get_http_log"),
              PL_FIELD(http_log_path, "http_log_path"))
};

// Each gives the new row's id. Daily rows add to an existing row of the same key.
Result<int64_t> Insert(db::Connection& conn, const RequestMinute& row);
Result<int64_t> InsertIpTotal(db::Connection& conn, const DailyIp& row);
Result<int64_t> InsertIpIntercept(db::Connection& conn, const DailyIp& row);
Result<int64_t> InsertAreaTotal(db::Connection& conn, const DailyArea& row);
Result<int64_t> InsertAreaIntercept(db::Connection& conn, const DailyArea& row);
Result<int64_t> Insert(db::Connection& conn, const DailyUri& row);
Result<int64_t> Insert(db::Connection& conn, const Intercept& row);
Result<int64_t> Insert(db::Connection& conn, const Block& row);
// The addresses whose blocks (blocking_ip rows not released) last beyond `now`, by address.
Result<std::vector<Dropped>> BlocksInForce(db::Connection& conn, int64_t now);

// ---- generated traffic ----

struct Site {
    std::string id{};    // as site_info.site_id holds it
    std::string host{};  // the domain requests name
    double weight = 1;  // share of the traffic
};
// www_palisor_test, shop_palisor_test and api_palisor_test.
std::vector<Site> DefaultSites();

struct Options {
    std::vector<Site> sites = DefaultSites();
    // The seeded minutes end with the local minute holding `end` (0: now), `minutes` of them.
    int64_t end = 0;
    int64_t minutes = 1440;
    uint64_t seed = 1;  // same seed, same rows
    // Host root (like PALISOR_ROOT): when set, also writes what the engine keeps in files there:
    // per-site slow logs, the rule-hit log and the request bodies that intercept rows name.
    std::string root{};
    // Also fills the console's host history tables (when they exist) with one row per minute.
    bool host_history = false;
};

struct Summary {
    int64_t minute_rows = 0;  // request_total rows written
    int64_t requests = 0;     // sum of their request column
    int64_t intercepts = 0;   // totla_log rows
    int64_t blocks = 0;       // blocking_ip rows
    std::vector<Dropped> dropped;  // the blocked addresses and when their blocks end
};

// Writes the options' minutes of traffic. Minute rows of a minute already present are replaced
// and daily rows are added to, so seeding the next minute again and again keeps a run alive.
Result<Summary> Seed(db::Connection& conn, const Options& options);

}  // namespace pl::statseed
