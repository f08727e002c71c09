/*
 * Creates the statistics tables and fills them with generated traffic. Seed builds a pool of
 * clients, then walks the minutes from oldest to newest in chunks; the per-minute generators
 * collect rows, daily sums and log text in a Batch, which goes to the tables first and to the
 * files last. The random numbers come from the seed, the minute and the site index. A Batch holds
 * pointers into the client pool, so the pool has to outlive it. The single-row insert functions
 * use the same row builders and duplicate rules as the bulk path for the daily tables.
 */
#include "tools/statseed/engine_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>
#include <tuple>

#include "core/common/clock.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/convert.h"
#include "public/dates.h"
#include "public/db/query.h"

namespace pl::statseed {
namespace {

// Columns of the two per-request tables that both carry.
constexpr const char* kRequestColumns =
    "`ip` varchar(48) NOT NULL DEFAULT '', "
    "`ip_country` varchar(32) NOT NULL DEFAULT '', "
    "`ip_province` varchar(32) NOT NULL DEFAULT '', "
    "`ip_city` varchar(32) NOT NULL DEFAULT '', "
    "`ip_longitude` varchar(16) NOT NULL DEFAULT '', "
    "`ip_latitude` varchar(16) NOT NULL DEFAULT '', "
    "`is_inland` int NOT NULL DEFAULT 0, "
    "`server_name` varchar(128) NOT NULL DEFAULT '', "
    "`host` varchar(128) NOT NULL DEFAULT '', "
    "`method` varchar(16) NOT NULL DEFAULT '', "
    "`uri` varchar(255) NOT NULL DEFAULT '', "
    "`request_uri` varchar(768) NOT NULL DEFAULT '', "
    "`risk_type` varchar(48) NOT NULL DEFAULT '', "
    "`filter_rule` varchar(255) NOT NULL DEFAULT '', "
    "`user_agent` varchar(512) NOT NULL DEFAULT '', "
    "`incoming_value` varchar(512) NOT NULL DEFAULT '', "
    "`get_http_log` text, "
    "`http_log_path` varchar(255) NOT NULL DEFAULT '', ";

// Builds the CREATE statement for one table; p is the table prefix. The unique keys matter beyond
// speed: the upserts below rely on them to find the row to replace or add to. A name that matches
// no branch gets the blocking_ip layout, so a new table needs its own branch before the end.
std::string Ddl(const std::string& p, const std::string& table) {
    const std::string t = "`" + p + table + "`";
    const std::string head = "CREATE TABLE IF NOT EXISTS " + t + " (`id` bigint NOT NULL AUTO_INCREMENT, ";
    const std::string tail = ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
    if (table == "request_total") {
        // The counter columns here must have the same names as kMinuteCounters, because
        // ReplaceCounters names each of those in the duplicate clause and MySQL rejects an unknown
        // column.
        std::string cols = "`server_name` varchar(128) NOT NULL DEFAULT '', `date` varchar(10) NOT NULL DEFAULT '', "
                           "`hour` int NOT NULL DEFAULT 0, `minute` int NOT NULL DEFAULT 0, ";
        for (const char* c : {"request", "sec_request", "proxy_count", "avg_proxy_time", "sec_send_bytes",
                              "sec_receive_bytes", "err_40x", "err_499", "err_500", "err_502", "err_503", "err_504",
                              "ip_count", "pv_count", "uv_count", "spider_baidu", "spider_google", "spider_bing",
                              "spider_sogou", "spider_360", "spider_other"})
            cols += "`" + std::string(c) + "` bigint NOT NULL DEFAULT 0, ";
        return head + cols +
               "PRIMARY KEY (`id`), UNIQUE KEY `site_minute` (`server_name`, `date`, `hour`, `minute`), "
               "KEY `date_hour_minute` (`date`, `hour`, `minute`)" + tail;
    }
    if (table == "ip_total" || table == "ip_intercept")
        return head +
               "`date` varchar(10) NOT NULL DEFAULT '', `server_name` varchar(128) NOT NULL DEFAULT '', "
               "`ip` varchar(48) NOT NULL DEFAULT '', `country` varchar(32) NOT NULL DEFAULT '', "
               "`province` varchar(32) NOT NULL DEFAULT '', `city` varchar(32) NOT NULL DEFAULT '', "
               "`is_inland` int NOT NULL DEFAULT 0, `request` bigint NOT NULL DEFAULT 0, "
               "PRIMARY KEY (`id`), UNIQUE KEY `date_site_ip` (`date`, `server_name`, `ip`), KEY `ip` (`ip`)" + tail;
    if (table == "area_total" || table == "area_intercept")
        return head +
               "`date` varchar(10) NOT NULL DEFAULT '', `server_name` varchar(128) NOT NULL DEFAULT '', "
               "`country` varchar(32) NOT NULL DEFAULT '', `province` varchar(32) NOT NULL DEFAULT '', "
               "`city` varchar(32) NOT NULL DEFAULT '', `request` bigint NOT NULL DEFAULT 0, "
               "PRIMARY KEY (`id`), "
               "UNIQUE KEY `date_site_region` (`date`, `server_name`, `country`, `province`, `city`)" + tail;
    if (table == "uri_total")
        return head +
               "`date` varchar(10) NOT NULL DEFAULT '', `server_name` varchar(128) NOT NULL DEFAULT '', "
               "`uri` varchar(255) NOT NULL DEFAULT '', `request` bigint NOT NULL DEFAULT 0, "
               "PRIMARY KEY (`id`), UNIQUE KEY `date_site_uri` (`date`, `server_name`, `uri`)" + tail;
    if (table == "totla_log")
        return head + "`time` int NOT NULL DEFAULT 0, `action` int NOT NULL DEFAULT 0, " + kRequestColumns +
               "PRIMARY KEY (`id`), KEY `time` (`time`), KEY `ip` (`ip`), KEY `server_name` (`server_name`), "
               "KEY `uri` (`uri`)" + tail;
    // blocking_ip
    return head + "`time` int NOT NULL DEFAULT 0, " + kRequestColumns +
           "`block_type` varchar(48) NOT NULL DEFAULT '', `blocking_time` int NOT NULL DEFAULT 0, "
           "`block_status` int NOT NULL DEFAULT 0, "
           "PRIMARY KEY (`id`), KEY `time` (`time`), KEY `ip` (`ip`), KEY `block_type` (`block_type`)" + tail;
}

const std::vector<std::string> kMinuteCounters = {
    "request",  "sec_request", "proxy_count", "avg_proxy_time", "sec_send_bytes", "sec_receive_bytes",
    "err_40x",  "err_499",     "err_500",     "err_502",        "err_503",        "err_504",
    "ip_count", "pv_count",    "uv_count",    "spider_baidu",   "spider_google",  "spider_bing",
    "spider_sogou", "spider_360", "spider_other"};

// Minute rows replace the minute; daily rows add up.
std::map<std::string, std::string> ReplaceCounters() {
    // Maps a column to the SQL expression it gets when the row already exists. VALUES(`request`)
    // stands for the value the insert would have stored, so a minute holding 80 that is seeded
    // again with 95 ends at 95.
    std::map<std::string, std::string> m;
    for (const auto& c : kMinuteCounters) m[c] = "VALUES(`" + c + "`)";
    return m;
}
// Here the stored value takes part: a day's row holding 40 that meets a new row with 5 ends at 45.
std::map<std::string, std::string> AddRequest() { return {{"request", "`request` + VALUES(`request`)"}}; }

Result<int64_t> Upsert(db::Connection& conn, const char* table, const Json& row,
                       const std::map<std::string, std::string>& dup) {
    return conn.NewQuery().Table(table).Duplicate(dup).Insert(row);
}

// An empty list counts as success and sends no statement. Without duplicate rules the rows go in
// as a plain insert, which fits the tables that have no unique key besides the id.
Err InsertRows(db::Connection& conn, const char* table, const Json& rows,
               const std::map<std::string, std::string>& dup = {}) {
    if (rows.empty()) return {};
    auto q = conn.NewQuery().Table(table);
    if (!dup.empty()) q.Duplicate(dup);
    return q.InsertAll(rows).err();
}

// Leaves out country, province and city, so these columns of ip_total keep their empty defaults.
Json IpTotalRow(const DailyIp& r) {
    Json j = JsonRecord();
    j["date"] = r.date;
    j["server_name"] = r.server_name;
    j["ip"] = r.ip;
    j["is_inland"] = r.is_inland;
    j["request"] = r.request;
    return j;
}
// The reverse of ip_total: the region text is kept and is_inland is dropped, so that column stays
// at its default of 0.
Json IpInterceptRow(const DailyIp& r) {
    Json j = ToJson(r);
    j.erase("is_inland");
    return j;
}

// ---- the generated world ----

struct Region {
    const char* country;
    const char* province;
    const char* city;
    const char* longitude;
    const char* latitude;
    int inland;
    // The remaining two parts are drawn in MakeClients. The pairs in kRegions are all different,
    // so an address belongs to one region even if two clients happen to draw the same one.
    int prefix_a, prefix_b;  // first two parts of its addresses
};

constexpr Region kRegions[] = {
    {"中国", "北京", "北京", "116.40", "39.90", 1, 123, 112},
    {"中国", "上海", "上海", "121.47", "31.23", 1, 101, 87},
    {"中国", "广东", "广州", "113.26", "23.13", 1, 113, 96},
    {"中国", "广东", "深圳", "114.06", "22.54", 1, 183, 14},
    {"中国", "浙江", "杭州", "120.15", "30.28", 1, 115, 236},
    {"中国", "江苏", "南京", "118.80", "32.06", 1, 180, 110},
    {"中国", "四川", "成都", "104.07", "30.67", 1, 171, 221},
    {"中国", "湖北", "武汉", "114.31", "30.59", 1, 59, 172},
    {"中国", "山东", "济南", "117.00", "36.67", 1, 124, 128},
    {"中国", "福建", "厦门", "118.09", "24.48", 1, 110, 80},
    {"美国", "加利福尼亚", "洛杉矶", "-118.24", "34.05", 0, 104, 28},
    {"美国", "弗吉尼亚", "阿什本", "-77.49", "39.04", 0, 54, 85},
    {"日本", "东京都", "东京", "139.69", "35.69", 0, 133, 242},
    {"新加坡", "新加坡", "新加坡", "103.82", "1.35", 0, 128, 199},
    {"德国", "黑森", "法兰克福", "8.68", "50.11", 0, 85, 214},
    {"英国", "英格兰", "伦敦", "-0.13", "51.51", 0, 81, 2},
    {"俄罗斯", "莫斯科", "莫斯科", "37.62", "55.76", 0, 95, 161},
    {"荷兰", "北荷兰", "阿姆斯特丹", "4.90", "52.37", 0, 185, 107},
    {"韩国", "首尔", "首尔", "126.98", "37.57", 0, 121, 134},
    {"巴西", "圣保罗", "圣保罗", "-46.63", "-23.55", 0, 177, 66},
};

struct Client {
    std::string ip;
    // Not owned: points into kRegions or at the static kNone, both of which live as long as the
    // program.
    const Region* region;
};

// The order carries weight: the daily uri counts pick with Skewed, which gives the first of the 12
// entries about 37 percent of the picks. The log lines pick evenly.
const char* const kPages[] = {"/", "/index.html", "/about", "/news/list", "/news/2024/05/01.html", "/api/v1/items",
                              "/api/v1/login", "/static/app.js", "/static/site.css", "/search", "/cart",
                              "/user/profile"};
struct Attack {
    const char* risk_type;
    const char* uri;
    const char* query;
    const char* rule;
};
// The cc entry has to stay last. SeedSiteMinute takes the last entry for a burst and draws from
// the others in a normal minute.
const Attack kAttacks[] = {
    {"sql", "/search", "?q=1' union select user,password from users--", "SQL注入拦截"},
    {"sql", "/api/v1/items", "?id=1 and sleep(5)", "SQL注入拦截"},
    {"xss", "/news/list", "?s=<script>alert(1)</script>", "XSS防御"},
    {"rce", "/cgi-bin/run", "?cmd=;cat /etc/passwd", "命令执行拦截"},
    {"scan", "/.git/config", "", "扫描器拦截"},
    {"scan", "/wp-login.php", "", "扫描器拦截"},
    {"php_eval", "/upload/shell.php", "?a=eval($_POST[x])", "PHP代码执行拦截"},
    {"file_upload", "/api/v1/upload", "", "恶意文件上传"},
    {"ssrf", "/proxy", "?url=http://169.254.169.254/latest/meta-data/", "SSRF防御"},
    {"user_agent", "/", "", "恶意爬虫拦截"},
    {"cc", "/api/v1/login", "", "CC防御"},
};
const char* const kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15",
    "sqlmap/1.8#stable (https://sqlmap.org)", "python-requests/2.31.0", "curl/8.5.0",
    "Mozilla/5.0 (compatible; Nmap Scripting Engine)"};
struct RuleHit {
    const char* status;
    const char* rule_name;
    int rule_type;
    const char* note;
};
// Rule type 7 is treated apart when the log line is written: its second field is the site's host
// instead of the page.
const RuleHit kRuleHits[] = {
    {"放行", "办公网络", 1, "IP白名单"},        {"拦截", "恶意扫描源", 2, "IP黑名单"},
    {"放行", "/healthz", 3, "URI白名单"},       {"拦截", "/admin", 4, "URI黑名单"},
    {"拦截", "sqlmap", 6, "UA黑名单"},          {"拦截", "海外访问", 7, "地区限制"},
    {"仅记录", "登录接口观察", 11, "自定义规则"}, {"拦截", "接口限频", 13, "自定义CC"},
};

// All three numbers are passed whatever the format uses; printf ignores surplus arguments, which
// lets TwoDigits pass zeros. The result is cut at 63 characters.
std::string Fmt(const char* f, int a, int b, int c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// Gives 164 clients: 8 for each of the 20 regions and 4 IPv6 ones. The position in the result
// matters, since Skewed favours low indexes and attackers come from the first 30.
std::vector<Client> MakeClients(uint64_t seed) {
    std::mt19937_64 rng(seed ^ 0x5eedc11e47ULL);
    std::vector<Client> out;
    for (const auto& r : kRegions)
        for (int i = 0; i < 8; ++i) {
            // The remainder plus one runs from 1 to 254, so neither part is ever 0 or 255.
            const int c = static_cast<int>(rng() % 254) + 1, d = static_cast<int>(rng() % 254) + 1;
            out.push_back({Fmt("%d.%d.%d", r.prefix_a, r.prefix_b, c) + "." + std::to_string(d), &r});
        }
    // Without the shuffle the first region would hold all the favoured places. The order for a
    // given seed depends on how the standard library implements std::shuffle.
    std::shuffle(out.begin(), out.end(), rng);
    // A few IPv6 attackers, shown without region.
    static const Region kNone{"", "", "", "", "", 0, 0, 0};
    // Lands the four at indexes 3, 6, 9 and 12, well inside the attackers' part of the pool. The
    // first is 2001:db8:1::7. kNone has to be static because these clients still point at it after
    // the return.
    for (int i = 1; i <= 4; ++i) out.insert(out.begin() + i * 3, Client{"2001:db8:" + std::to_string(i) + "::" + std::to_string(i * 7), &kNone});
    return out;
}

// Deterministic per minute and site, so a re-seeded minute gets the same figures.
std::mt19937_64 RngFor(uint64_t seed, int64_t minute_start, size_t site) {
    // Mixes the three inputs with wrapping unsigned arithmetic. The plus one keeps site 0 from
    // contributing nothing. The site counts by its index, so reordering the sites changes their
    // figures, and a draw added in the middle of a generator shifts those after it.
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(minute_start) * 0xBF58476D1CE4E5B9ULL ^
                 (site + 1) * 0x94D049BB133111EBULL;
    return std::mt19937_64(x);
}

// A skewed pick: the first entries are chosen far more often.
size_t Skewed(std::mt19937_64& rng, size_t n) {
    // Raising a number below 1 to the power 2.5 pushes it towards 0: for 164 entries a draw of 0.5
    // becomes 0.177 and picks index 28, not 82. The cap at n - 1 guards against rounding up to n.
    // n must be at least 1, because n - 1 would wrap at 0.
    std::uniform_real_distribution<double> u(0, 1);
    return std::min(n - 1, static_cast<size_t>(std::pow(u(rng), 2.5) * static_cast<double>(n)));
}

// Rounds at random in proportion to the fraction, so averages hold for small rates: 2.3 becomes 3
// in 30 percent of the draws and 2 otherwise. With plain rounding, 40 requests at an error rate of
// 0.002 would give 0 each time; here 0.08 gives an occasional 1.
int64_t Scaled(std::mt19937_64& rng, double x) {
    std::uniform_real_distribution<double> u(0, 1);
    const double f = std::floor(x);
    return static_cast<int64_t>(f) + (u(rng) < x - f ? 1 : 0);
}

std::string Hex(std::mt19937_64& rng, int n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += kDigits[rng() % 16];
    return s;
}

// Key of one daily row. For the IP tables a is the address, for uri_total it is the uri, and for
// the area tables a, b and c are country, province and city; unused parts stay empty. The parts
// together match the columns of the table's unique key.
struct DayKey {
    std::string date, site, a, b, c;
    bool operator<(const DayKey& o) const { return std::tie(date, site, a, b, c) < std::tie(o.date, o.site, o.a, o.b, o.c); }
};

// What one chunk of minutes produces, held in memory until Seed writes it. The maps add up
// requests under the same key, so a chunk sends one row per day, site and address, area or uri.
struct Batch {
    Json minutes = Json::array(), intercepts = Json::array(), blocks = Json::array();
    Json host = Json::array(), disk = Json::array();
    std::map<DayKey, int64_t> ip_total, ip_intercept, area_total, area_intercept, uri_total;
    // DailyRows looks up the region here, so an address must be entered whenever it is counted in
    // ip_total or ip_intercept.
    std::map<std::string, const Client*> clients;  // by address, for the daily region columns
    std::map<std::string, std::string> appends;    // host path -> lines to append (logs)
    std::map<std::string, std::string> bodies;     // host path -> whole file (request bodies)
};

std::string TwoDigits(int v) { return Fmt("%02d", v, 0, 0); }

// Who and where of an intercept or block row.
template <class Row>
void Place(Row& row, const Client& cl, const Site& site, int64_t time) {
    // Intercept and Block are separate types with these fields in common, hence the template. IPv6
    // clients point at kNone and so get empty region text and is_inland 0.
    row.time = time;
    row.ip = cl.ip;
    row.ip_country = cl.region->country;
    row.ip_province = cl.region->province;
    row.ip_city = cl.region->city;
    row.ip_longitude = cl.region->longitude;
    row.ip_latitude = cl.region->latitude;
    row.is_inland = cl.region->inland;
    row.server_name = site.id;
    row.host = site.host;
}

// Makes everything one site gets for one minute: the counter row, the visitors' daily sums, the
// intercepts, the blocks of a burst and, with a root set, log lines. The request count is drawn
// first and the rest is derived from it, so the tables tell roughly the same story.
void SeedSiteMinute(const Options& o, const std::vector<Client>& clients, size_t site_index, int64_t minute_start,
                    const pub::CivilTime& c, const std::string& date, Batch& b, Summary& sum) {
    const Site& site = o.sites[site_index];
    auto rng = RngFor(o.seed, minute_start, site_index);
    std::uniform_real_distribution<double> u(0, 1);
    // Minute of the day, 0 to 1439. In the curve below, 240 (04:00) gives the lowest factor, 0.3,
    // and 960 (16:00) the highest, 1.0.
    const int mod = c.hour * 60 + c.minute;
    // Quiet at four in the morning, busy in the afternoon.
    const double day = 0.3 + 0.7 * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * (mod - 240) / 1440.0));
    // At least 1, because the visitors' split divides by a number taken from it. A site of weight
    // 1 gets about 68 to 113 requests at 16:00 and about 20 to 34 at 04:00.
    const int64_t request = std::max<int64_t>(1, Scaled(rng, 90 * site.weight * day * (0.75 + 0.5 * u(rng))));
    // About 3 minutes in 100 are bursts. For 100 requests a burst means 15 attacks and a normal
    // minute 1 or 2; the cap of 40 limits the detail rows of a busy minute.
    const bool burst = u(rng) < 0.03;
    const int64_t attacks = std::min<int64_t>(40, Scaled(rng, request * (burst ? 0.15 : 0.012)));

    RequestMinute m;
    m.server_name = site.id;
    m.date = date;
    m.hour = c.hour;
    m.minute = c.minute;
    m.request = request;
    // Rounds the per-second rate up, so a minute with traffic never shows 0: 60 requests give 1
    // and 61 give 2.
    m.sec_request = (request + 59) / 60;
    // With very few requests the two deductions can exceed the total: 1 request, 1 attack and 1
    // from the random rounding would give -1, hence the floor at 0.
    m.proxy_count = std::max<int64_t>(0, request - attacks - Scaled(rng, request * 0.1));
    m.avg_proxy_time = 25 + static_cast<int64_t>(rng() % 140);
    // Multiplies before dividing, so whole-number division loses less: 100 requests of 9000 bytes
    // are 900000 a minute, or 15000 a second.
    m.sec_send_bytes = request * (9000 + static_cast<int64_t>(rng() % 12000)) / 60;
    m.sec_receive_bytes = request * (500 + static_cast<int64_t>(rng() % 900)) / 60;
    m.err_40x = Scaled(rng, request * 0.03);
    m.err_499 = Scaled(rng, request * 0.006);
    m.err_500 = Scaled(rng, request * 0.002);
    m.err_502 = Scaled(rng, request * (burst ? 0.02 : 0.002));
    m.err_503 = Scaled(rng, request * 0.001);
    m.err_504 = Scaled(rng, request * (burst ? 0.01 : 0.001));
    // Never more addresses than requests: 100 requests give 23 addresses, while 2 requests give 2,
    // not 3.
    m.ip_count = std::min<int64_t>(request, 3 + request / 5);
    m.pv_count = Scaled(rng, request * 0.7);
    m.uv_count = Scaled(rng, m.ip_count * 0.8);
    // A crawler shows up with probability p and then makes 1 to 3 requests. A miss uses one draw
    // and a hit two, so the order of the calls below is part of the figures.
    auto spider = [&](double p) { return u(rng) < p ? 1 + static_cast<int64_t>(rng() % 3) : 0; };
    m.spider_baidu = spider(0.2);
    m.spider_google = spider(0.15);
    m.spider_bing = spider(0.05);
    m.spider_sogou = spider(0.04);
    m.spider_360 = spider(0.03);
    m.spider_other = spider(0.05);
    b.minutes.push_back(ToJson(m));
    ++sum.minute_rows;
    sum.requests += request;

    // Who asked for what: a handful of clients share the minute's requests.
    const size_t visitors = static_cast<size_t>(std::min<int64_t>(request, 6));
    for (size_t i = 0; i < visitors; ++i) {
        const Client& cl = clients[Skewed(rng, clients.size())];
        // The first visitor takes the remainder so the shares add up to the request count: 100
        // requests over 6 visitors are 20 and five times 16. The same client may be picked twice;
        // the sums then simply grow.
        const int64_t n = request / static_cast<int64_t>(visitors) + (i == 0 ? request % static_cast<int64_t>(visitors) : 0);
        b.clients[cl.ip] = &cl;
        b.ip_total[{date, site.id, cl.ip, "", ""}] += n;
        b.area_total[{date, site.id, cl.region->country, cl.region->province, cl.region->city}] += n;
        b.uri_total[{date, site.id, kPages[Skewed(rng, std::size(kPages))], "", ""}] += n;
    }

    // Attackers come from the first part of the pool; bursts add CC blocks.
    const size_t attackers = std::min<size_t>(clients.size(), 30);
    for (int64_t i = 0; i < attacks; ++i) {
        const Client& cl = clients[Skewed(rng, attackers)];
        // A burst consists of cc requests alone; otherwise the remainder leaves out the last
        // entry.
        const Attack& a = burst ? kAttacks[std::size(kAttacks) - 1] : kAttacks[rng() % (std::size(kAttacks) - 1)];
        Intercept row;
        Place(row, cl, site, minute_start + static_cast<int64_t>(rng() % 60));
        row.uri = a.uri;
        row.request_uri = std::string(a.uri) + a.query;
        row.method = u(rng) < 0.3 ? "POST" : "GET";
        // The second draw happens only when the first misses, so the shares are 10 percent for 1,
        // 18 percent for 3 and 72 percent for 2.
        row.action = u(rng) < 0.1 ? 1 : (u(rng) < 0.2 ? 3 : 2);
        row.risk_type = a.risk_type;
        row.filter_rule = a.rule;
        row.user_agent = kAgents[rng() % std::size(kAgents)];
        row.incoming_value = a.query;
        row.get_http_log = row.method + " " + row.request_uri + " HTTP/1.1\r\nHost: " + site.host + "\r\n";
        if (row.method == "POST") {
            // The row stores the path without the root, whereas the file is written below the
            // root. With no root the row still names a path but no file is made.
            row.http_log_path = "/www/palisor/nginx/conf.d/waf/logs/" + date + "/" + Hex(rng, 16) + ".log";
            if (!o.root.empty())
                b.bodies[o.root + row.http_log_path] =
                    row.get_http_log + "Content-Type: application/x-www-form-urlencoded\r\n\r\nuser=admin&pass=" +
                    Hex(rng, 8) + "\n";
        }
        b.intercepts.push_back(ToJson(row));
        ++sum.intercepts;
        // An attacker need not be among this minute's visitors, so it is entered here as well for
        // the lookup in DailyRows.
        b.clients[cl.ip] = &cl;
        b.ip_intercept[{date, site.id, cl.ip, "", ""}] += 1;
        b.area_intercept[{date, site.id, cl.region->country, cl.region->province, cl.region->city}] += 1;
    }
    if (burst && attacks > 0) {
        const int64_t blocks = 1 + static_cast<int64_t>(rng() % 3);
        for (int64_t i = 0; i < blocks; ++i) {
            const Client& cl = clients[Skewed(rng, attackers)];
            Block row;
            Place(row, cl, site, minute_start + static_cast<int64_t>(rng() % 60));
            row.uri = "/api/v1/login";
            row.request_uri = "/api/v1/login?from=app";
            row.method = "POST";
            row.risk_type = "cc";
            row.block_type = "cc";
            row.filter_rule = "CC防御";
            // Between 300 and 1800 seconds in steps of 300.
            row.blocking_time = 300 * (1 + static_cast<int64_t>(rng() % 6));
            // BlocksInForce counts rows with status 1 and passes over others.
            row.block_status = 1;
            row.user_agent = kAgents[rng() % std::size(kAgents)];
            b.blocks.push_back(ToJson(row));
            ++sum.blocks;
            // Stores the end of the block, not its length: one that starts at 1000 and lasts 600
            // seconds is listed until 1600.
            sum.dropped.push_back({row.ip, row.time + row.blocking_time});
        }
    }

    // The rest fills log files only, so without a root there is nothing left to do.
    if (o.root.empty()) return;
    const std::string time_text = date + " " + TwoDigits(c.hour) + ":" + TwoDigits(c.minute) + ":" +
                                  TwoDigits(static_cast<int>(rng() % 60));
    if (u(rng) < 0.08) {
        const Client& cl = clients[Skewed(rng, clients.size())];
        b.appends[o.root + "/www/palisor/nginx/logs/" + site.id + ".slow.log"] +=
            cl.ip + " [" + time_text + "] " + site.host + " GET " + kPages[rng() % std::size(kPages)] + " " +
            std::to_string(1000 + rng() % 9000) + "\n";
    }
    if (u(rng) < 0.25) {
        const Client& cl = clients[Skewed(rng, clients.size())];
        const RuleHit& h = kRuleHits[rng() % std::size(kRuleHits)];
        const std::string path = kPages[rng() % std::size(kPages)];
        // One line of fields parted by bars, despite the file's ending. WriteFiles recognises the
        // file by this name and shortens it by counting line ends, so each entry must end in
        // exactly one.
        b.appends[o.root + "/www/palisor/nginx/conf.d/waf/data/plwaf_rule_hit.json"] +=
            std::string(h.status) + "|" + (h.rule_type == 7 ? site.host : path) + "|" +
            std::to_string(minute_start + static_cast<int64_t>(rng() % 60)) + "|" + site.host + "|" + path + "|" +
            h.rule_name + "|" + std::to_string(h.rule_type) + "|" + h.note + "|" + cl.ip + "|" +
            cl.region->country + "|" + cl.region->province + "|" + cl.region->city + "\n";
    }
}

void SeedHostMinute(const Options& o, int64_t minute_start, Batch& b) {
    // The number 1000 stands in for a site index and gives the host its own random stream, apart
    // from the sites, which count from 0.
    auto rng = RngFor(o.seed, minute_start, 1000);
    std::uniform_real_distribution<double> u(0, 1);
    Json h = JsonRecord();
    h["cpu"] = std::round((8 + 30 * u(rng)) * 100) / 100;
    h["mem"] = std::round((40 + 10 * u(rng)) * 100) / 100;
    h["qps"] = 1 + static_cast<int64_t>(rng() % 12);
    h["download"] = static_cast<int64_t>(rng() % 4000000);
    h["upload"] = static_cast<int64_t>(rng() % 600000);
    h["create_time"] = minute_start;
    b.host.push_back(h);
    Json d = JsonRecord();
    d["mountpoint"] = "/";
    d["read"] = static_cast<int64_t>(rng() % 8000000);
    d["write"] = static_cast<int64_t>(rng() % 3000000);
    // Grows by 1000 per second of the UTC day, so 00:01 is 60000 above the base, and starts over
    // at midnight.
    d["used"] = int64_t{21474836480} + static_cast<int64_t>(minute_start % 86400) * 1000;
    d["create_time"] = minute_start;
    b.disk.push_back(d);
}

// Turns the summed keys into table rows. Kind 0 is ip_total, 1 is ip_intercept, 2 serves both area
// tables and 3 is uri_total; it decides how the key's parts are read, so it must fit the map
// passed in.
Json DailyRows(const std::map<DayKey, int64_t>& m, const Batch& b, int kind) {
    Json rows = Json::array();
    for (const auto& [k, n] : m) {
        if (kind == 0 || kind == 1) {  // ip_total, ip_intercept
            DailyIp r{k.date, k.site, k.a};
            // at() throws for an address that is not in b.clients; SeedSiteMinute enters it next
            // to both IP counts.
            const Region* region = b.clients.at(k.a)->region;
            r.request = n;
            if (kind == 0) {
                r.is_inland = region->inland;
                rows.push_back(IpTotalRow(r));
            } else {
                r.country = region->country;
                r.province = region->province;
                r.city = region->city;
                rows.push_back(IpInterceptRow(r));
            }
        } else if (kind == 2) {
            rows.push_back(ToJson(DailyArea{k.date, k.site, k.a, k.b, k.c, n}));
        } else {
            rows.push_back(ToJson(DailyUri{k.date, k.site, k.a, n}));
        }
    }
    return rows;
}

// Request bodies are written as whole files, while log text is added to what the file already
// holds. The first failure ends the work and is returned.
Err WriteFiles(const Batch& b) {
    constexpr size_t kHitLines = 2000;  // the engine's housekeeping keeps the hit log this short
    for (const auto& [path, text] : b.bodies) {
        if (auto e = common::MkdirAll(common::DirName(path))) return e;
        if (auto e = common::WriteFileAtomic(path, text, 0644)) return e;
    }
    for (const auto& [path, text] : b.appends) {
        if (auto e = common::MkdirAll(common::DirName(path))) return e;
        // A log that cannot be read counts as empty, which also covers the first run.
        auto old = common::ReadFile(path);
        std::string whole = old.ok() ? *old : std::string();
        whole += text;
        if (path.ends_with("plwaf_rule_hit.json")) {
            size_t lines = static_cast<size_t>(std::count(whole.begin(), whole.end(), '\n'));
            size_t pos = 0;
            // Steps past one line end for each line too many: with 2003 lines it runs three times,
            // pos ends at the start of the fourth line and the oldest three are erased.
            for (; lines > kHitLines; --lines) pos = whole.find('\n', pos) + 1;
            whole.erase(0, pos);
        }
        if (auto e = common::WriteFileAtomic(path, whole, 0644)) return e;
    }
    return {};
}

// Takes the name without the prefix and adds it here. A failed query counts as a missing table, so
// the caller skips the table and goes on.
bool TableExists(db::Connection& conn, const std::string& table) {
    auto r = conn.Query("SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                        "table_name = ?",
                        db::Args{Json(conn.Prefix() + table)});
    return r.ok() && !r->empty() && (*r)[0]["n"].is_number() && (*r)[0]["n"].get<int64_t>() > 0;
}

}  // namespace

// Drives both creating and dropping, so a table added here needs a branch in Ddl as well.
const std::vector<std::string>& TableNames() {
    static const std::vector<std::string> names = {"request_total", "ip_intercept",   "ip_total",  "area_total",
                                                   "area_intercept", "uri_total",     "totla_log", "blocking_ip"};
    return names;
}

// Existing tables are left as they are, since the statement says IF NOT EXISTS; a changed column
// shows up only after DropTables.
Err CreateTables(db::Connection& conn) {
    for (const auto& t : TableNames())
        if (auto r = conn.Exec(Ddl(conn.Prefix(), t)); !r.ok()) return Err("create " + t + ": " + r.err().Error());
    return {};
}

Err DropTables(db::Connection& conn) {
    for (const auto& t : TableNames())
        if (auto r = conn.Exec("DROP TABLE IF EXISTS `" + conn.Prefix() + t + "`"); !r.ok()) return r.err();
    return {};
}

// No duplicate rule here, unlike in Seed: a second row for the same site and minute violates the
// key site_minute and comes back as an error.
Result<int64_t> Insert(db::Connection& conn, const RequestMinute& row) {
    return conn.NewQuery().Table("request_total").Insert(ToJson(row));
}
// The daily inserts add: calling this twice with 5 requests for the same day, site and address
// leaves one row with 10.
Result<int64_t> InsertIpTotal(db::Connection& conn, const DailyIp& row) {
    return Upsert(conn, "ip_total", IpTotalRow(row), AddRequest());
}
Result<int64_t> InsertIpIntercept(db::Connection& conn, const DailyIp& row) {
    return Upsert(conn, "ip_intercept", IpInterceptRow(row), AddRequest());
}
Result<int64_t> InsertAreaTotal(db::Connection& conn, const DailyArea& row) {
    return Upsert(conn, "area_total", ToJson(row), AddRequest());
}
Result<int64_t> InsertAreaIntercept(db::Connection& conn, const DailyArea& row) {
    return Upsert(conn, "area_intercept", ToJson(row), AddRequest());
}
Result<int64_t> Insert(db::Connection& conn, const DailyUri& row) {
    return Upsert(conn, "uri_total", ToJson(row), AddRequest());
}
// totla_log has no unique key besides its id, so repeating the call stores another row.
Result<int64_t> Insert(db::Connection& conn, const Intercept& row) {
    return conn.NewQuery().Table("totla_log").Insert(ToJson(row));
}
Result<int64_t> Insert(db::Connection& conn, const Block& row) {
    return conn.NewQuery().Table("blocking_ip").Insert(ToJson(row));
}

// Several blocks of one address become one entry with the latest end: ends at 500 and 900 give
// 900. A block that ends exactly at now is already over.
Result<std::vector<Dropped>> BlocksInForce(db::Connection& conn, int64_t now) {
    auto rows = conn.Query("SELECT ip, MAX(time + blocking_time) AS until FROM `" + conn.Prefix() +
                               "blocking_ip` WHERE block_status = 1 AND time + blocking_time > ? GROUP BY ip ORDER BY ip",
                           {now});
    if (!rows.ok()) return rows.err();
    std::vector<Dropped> out;
    for (const auto& r : *rows) out.push_back({r["ip"].get<std::string>(), pub::InterfaceToInt64(r["until"])});
    return out;
}

std::vector<Site> DefaultSites() {
    // The last number is the weight that scales a site's requests: the third site gets about a
    // third of the first one's traffic.
    return {{"www_palisor_test", "www.palisor.test", 1.0},
            {"shop_palisor_test", "shop.palisor.test", 0.6},
            {"api_palisor_test", "api.palisor.test", 0.35}};
}

// Fills o.minutes minutes ending with the one that holds o.end, and returns the counts. It opens
// no transaction of its own, and an error returns at once without the Summary.
Result<Summary> Seed(db::Connection& conn, const Options& o) {
    if (o.sites.empty() || o.minutes < 1) return Err("nothing to seed: no sites or no minutes");
    if (auto e = CreateTables(conn)) return e;
    const auto clients = MakeClients(o.seed);
    const pub::TimeZone zone = pub::TimeZone::Local();
    const int64_t end = o.end ? o.end : clock::Unix();
    // Goes back to the start of the minute: 125 becomes 120. The added 60 makes it round down for
    // negative times too, so -30 becomes -60, not 0.
    const int64_t last = end - ((end % 60) + 60) % 60;
    // CreateTables does not make these two tables, so host rows are written only when asked for
    // and when both are already there.
    const bool host = o.host_history && TableExists(conn, "plwaf_realtime_history") &&
                      TableExists(conn, "plwaf_disk_realtime_history");

    Summary sum;
    // A day at a time keeps memory flat for long ranges.
    constexpr int64_t kChunk = 1440;
    for (int64_t done = 0; done < o.minutes; done += kChunk) {
        Batch b;
        const int64_t n = std::min(kChunk, o.minutes - done);
        for (int64_t i = 0; i < n; ++i) {
            // Counts up from the oldest minute: with 3 minutes and last at 180 the starts are 60,
            // 120 and 180.
            const int64_t minute_start = last - (o.minutes - 1 - done - i) * 60;
            // The date and hour are local time, so a chunk of 1440 minutes can span two dates.
            const pub::CivilTime c = zone.ToCivil(minute_start);
            const std::string date = std::to_string(c.year) + "-" + TwoDigits(c.month) + "-" + TwoDigits(c.day);
            for (size_t s = 0; s < o.sites.size(); ++s) SeedSiteMinute(o, clients, s, minute_start, c, date, b, sum);
            if (host) SeedHostMinute(o, minute_start, b);
        }
        // Seeding the same minute again overwrites its row through the unique key instead of
        // failing on it.
        if (auto e = InsertRows(conn, "request_total", b.minutes, ReplaceCounters())) return e;
        if (auto e = InsertRows(conn, "totla_log", b.intercepts)) return e;
        if (auto e = InsertRows(conn, "blocking_ip", b.blocks)) return e;
        // Adding is needed here because one date can be split over two chunks: the second chunk's
        // sums must join the row the first one wrote.
        if (auto e = InsertRows(conn, "ip_total", DailyRows(b.ip_total, b, 0), AddRequest())) return e;
        if (auto e = InsertRows(conn, "ip_intercept", DailyRows(b.ip_intercept, b, 1), AddRequest())) return e;
        if (auto e = InsertRows(conn, "area_total", DailyRows(b.area_total, b, 2), AddRequest())) return e;
        if (auto e = InsertRows(conn, "area_intercept", DailyRows(b.area_intercept, b, 2), AddRequest())) return e;
        if (auto e = InsertRows(conn, "uri_total", DailyRows(b.uri_total, b, 3), AddRequest())) return e;
        if (host) {
            // With IGNORE, MySQL skips rows that clash with a unique key instead of failing the
            // whole insert.
            if (auto r = conn.NewQuery().Table("plwaf_realtime_history").InsertAll(b.host, "IGNORE"); !r.ok()) return r.err();
            if (auto r = conn.NewQuery().Table("plwaf_disk_realtime_history").InsertAll(b.disk, "IGNORE"); !r.ok())
                return r.err();
        }
        // Files come after the tables, so a database error in a chunk leaves that chunk's logs
        // unwritten.
        if (auto e = WriteFiles(b)) return e;
    }
    return sum;
}

}  // namespace pl::statseed
