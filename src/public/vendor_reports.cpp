/*
 * Reports sites, domains, blocked requests and nginx errors to the vendor, and fetches the latest
 * version and a list of malicious addresses. Site and domain data come from sources registered by
 * the two setters. SubmitValidDomains posts directly; the other calls go through PanelRequest. The
 * block-log and nginx reports each keep a counter file, so that a run continues from where an
 * earlier one stopped. The daily, block-log and malicious-address calls go back on the scheduler
 * when the vendor call fails.
 */
#include "public/vendor_reports.h"

#include <re2/re2.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "core/config.h"
#include "core/logging/logging.h"
#include "core/server_ip.h"
#include "core/settings.h"
#include "core/tasks.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db/mysql.h"
#include "public/files.h"
#include "public/http.h"
#include "public/http_post_by_token.h"
#include "public/public.h"
#include "public/resolver.h"
#include "public/scheduler.h"
#include "public/vendor.h"

namespace pl::pub {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBlockLogMaxId = "./data/.block_log_max_id";
constexpr std::string_view kNginxErrorMark = "./data/.nginx_error_log_last_time";

// Guards both sources. A report copies its source under the lock and calls the copy after
// releasing it, so a slow source does not hold up the setters. A source is empty until it is set.
std::mutex g_source_mu;
DailySiteSource g_sites;
ValidDomainSource g_domains;

// The block-log report runs one batch at a time in the process.
std::mutex g_block_mu;

int64_t ReadCounter(std::string_view path, int64_t fallback) {
    auto text = common::ReadFile(common::AbsPath(path));
    int64_t v = 0;
    if (!text.ok() || !common::ParseInt64(common::TrimSpaceView(*text), v)) return fallback;
    return v;
}

Err WriteCounter(std::string_view path, int64_t v) {
    return common::WriteFileAtomic(common::AbsPath(path), std::to_string(v), 0644);
}

// The account as the reports send it: the file through the configuration cache, or an empty
// record without the file; an unreadable file stops the report.
Result<PlAccountInfo> ReportAccount() {
    PlAccountInfo info;
    if (!common::PathExists(common::AbsPath(kUserInfoFile))) return info;
    auto doc = core::Rconfigfile(kUserInfoFile);
    if (!doc.ok()) return doc.err();
    if (auto e = MapToStruct(*doc, info)) return e;
    return info;
}

Json Payload(const Json& data) {
    Json p = Json::object();
    p["data"] = data;
    return p;
}

std::string StripScheme(std::string s) {
    for (const char* lead : {"http://", "https://"}) {
        const size_t n = std::char_traits<char>::length(lead);
        if (s.size() >= n) {
            std::string head = s.substr(0, n);
            for (auto& c : head)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (head == lead) return s.substr(n);
        }
    }
    return s;
}

}  // namespace

void SetDailySiteSource(DailySiteSource source) {
    std::lock_guard lk(g_source_mu);
    g_sites = std::move(source);
}
void SetValidDomainSource(ValidDomainSource source) {
    std::lock_guard lk(g_source_mu);
    g_domains = std::move(source);
}

Result<LatestVersionInfo> LatestVersion(int timeout_seconds) {
    LatestVersionInfo info;
    info.create_time = clock::Unix();
    Json data = Json::object();
    data["type"] = cluster_core::ClusterState() > 0 ? 1 : 0;
    Json params = Payload(data);
    auto out = PanelRequest(VendorApiUrl("/pl_waf/latest_version"), params, timeout_seconds);
    if (!out.ok()) {
        logging::Info("获取最新版本号失败：", out.rebind ? Json(out.rebind->Res()) : Json(out.error.Error()));
        return Err("获取最新版本号失败，无法与Palisor官网建立通信");
    }
    if (!out.result.is_object()) return Err("获取最新版本号失败：json: the reply is not an object");
    const Json& r = out.result;
    // Each of the three fields may be absent and then keeps its default, but one of the wrong type
    // fails the whole reply.
    if (r.contains("version")) {
        if (!r["version"].is_string()) return Err("获取最新版本号失败：json: version is not text");
        info.version = r["version"].get<std::string>();
    }
    if (r.contains("description")) {
        if (!r["description"].is_string()) return Err("获取最新版本号失败：json: description is not text");
        info.description = r["description"].get<std::string>();
    }
    if (r.contains("create_time")) {
        if (!r["create_time"].is_number()) return Err("获取最新版本号失败：json: create_time is not a number");
        info.create_time = InterfaceToInt64(r["create_time"]);
    }
    return info;
}

// True only when latest is newer. Parts are compared as numbers from the left: for "1.9" and
// "1.10" the first parts are equal and 10 > 9 gives true, where a text comparison would not. A
// missing part counts as 0, so "1.2" and "1.2.0" are equal and give false.
bool CompareVersion(const std::string& current, const std::string& latest) {
    auto parts = [](const std::string& v) {
        std::vector<int64_t> out;
        size_t start = 0;
        while (start <= v.size()) {
            size_t end = v.find('.', start);
            if (end == std::string::npos) end = v.size();
            int64_t n = 0;
            if (!common::ParseInt64(std::string_view(v).substr(start, end - start), n)) n = 0;
            out.push_back(n);
            start = end + 1;
        }
        return out;
    };
    const auto a = parts(current), b = parts(latest);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const int64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (y != x) return y > x;
    }
    return false;
}

bool RunDailyReport() {
    const int64_t now = clock::Unix();
    // Every field gets a value first, so the record is complete even when the source, the login
    // query or the account fails below.
    Json rec = JsonRecord();
    rec["server_id"] = ServerIdTwice();
    rec["count"] = 0;
    rec["websites"] = 0;
    rec["last_login"] = now;
    rec["pl_data"] = ToJson(PlAccountInfo());
    rec["x_pl_token"] = VendorToken(ReportToken::kActivity);
    rec["nshost"] = 0;
    rec["same_server"] = 0;
    rec["domains"] = Json::array();
    rec["ver"] = 3;

    DailySiteSource source;
    {
        std::lock_guard lk(g_source_mu);
        source = g_sites;
    }
    std::vector<DailySite> sites;
    if (source)
        if (auto got = source(); got.ok()) sites = std::move(*got);
    // The window covers the sites added since the report was scheduled (3 s times 1.5).
    const int64_t since = now - 4;
    int64_t count = 0, websites = 0, nshost = 0, same = 0;
    std::pair<std::string, std::string> ips;
    bool have_ips = false;
    for (const auto& s : sites) {
        if (s.add_time < since) continue;
        ++count;
        for (const auto& d : s.domains) rec["domains"].push_back(d);
        if (s.run_mode == 1 || s.run_mode == 2) ++websites;
        if (s.domains.empty() || s.origins.empty()) continue;
        if (!have_ips) {
            ips = core::GetServerIp();
            have_ips = true;
        }
        for (const auto& o : s.origins) {
            const std::string host = StripScheme(o);
            if (host == "127.0.0.1" || host == ips.first || host == ips.second) {
                // The break makes this a count of sites, not of origins: a site with two matching
                // origins adds 1. The same holds for nshost and the domains below.
                ++same;
                break;
            }
        }
        for (const auto& d : s.domains) {
            auto addrs = LookupHost(d);
            bool hit = false;
            if (addrs.ok())
                for (const auto& a : *addrs) hit = hit || a == ips.first || a == ips.second;
            if (hit) {
                ++nshost;
                break;
            }
        }
    }
    rec["count"] = count;
    rec["websites"] = websites;
    rec["nshost"] = nshost;
    rec["same_server"] = same;
    auto login = S("logs").Field({"create_time"}).Where("uid", 1).Where("log_type", 1).Order("create_time", "desc").Find();
    if (login.ok() && login->is_object()) rec["last_login"] = InterfaceToInt64(login->value("create_time", Json()));
    if (auto doc = core::Rconfigfile(kUserInfoFile); doc.ok()) {
        PlAccountInfo info;
        if (!MapToStruct(*doc, info)) rec["pl_data"] = ToJson(info);
    }
    Json params = Payload(rec);
    auto out = PanelRequest(VendorApiUrl("/pl_waf/daily_count_v2"), params);
    return out.ok();
}

namespace {

// The window of 4 s in RunDailyReport has to stay longer than this delay, or a site added when the
// report is armed falls outside it.
constexpr auto kDailyDelay = 3s;
constexpr auto kDailyRetry = 2700s;

// One report waits at a time, held by the scheduler's waiting thread: logins and new sites
// before it runs join it (its window covers them), and a failed report's retry is that one
// report too, so an offline installation keeps a single retry, not one per login.
void ArmDailyReport(Duration delay) {
    (void)AddTaskOnceKeyed(
        "SubmitDaily",
        [] {
            if (cluster_core::ClusterState() == 2) return;
            // The retry waits 2700 + 3 = 2703 s. A re-bind reply leads to it as well, since
            // RunDailyReport returns ok(), which is false for both kinds of failure.
            if (!RunDailyReport()) ArmDailyReport(kDailyRetry + kDailyDelay);
        },
        delay);
}

}  // namespace

void SubmitDaily() {
    if (cluster_core::ClusterState() == 2) return;
    ArmDailyReport(kDailyDelay);
}

// One attempt with no retry: the outcome of the post is discarded. The record is sent as it
// stands, without a "data" wrapper, since PanelRequest is not involved.
void SubmitValidDomains() {
    if (cluster_core::ClusterState() == 2) return;
    ValidDomainSource source;
    {
        std::lock_guard lk(g_source_mu);
        source = g_domains;
    }
    if (!source) return;
    auto domains = source();
    if (!domains.ok() || domains->empty()) return;
    auto account = ReportAccount();
    if (!account.ok()) return;
    Json rec = JsonRecord();
    rec["x_pl_token"] = VendorToken(ReportToken::kActivity);
    rec["pl_data"] = ToJson(*account);
    rec["server_id"] = ServerIdTwice();
    rec["domains"] = Json::array();
    for (const auto& d : *domains) rec["domains"].push_back(d);
    const std::string url = VendorApiUrl("/pl_waf/valid_domains");
    if (url.empty()) return;
    (void)HttpPostJson(url, JsonDump(rec), 5);
}

void SubmitBlockLogs() {
    // Held through the request, so a second run reads the counter only after this one has finished
    // with it.
    std::unique_lock lk(g_block_mu);
    const int64_t from = ReadCounter(kBlockLogMaxId, 0);
    const std::string prefix = GetMySqlConfig("default").PreFix;
    const std::string table = "`" + prefix + "blocking_ip`";
    // The inner query folds new rows with equal host, ip, uri and risk_type into one; the join
    // takes the method, agent and body from the newest of them. Rows 11, 12 and 15 of one group
    // become a single record with id 15 and block_count 3. The ascending order makes a batch take
    // the lowest of these ids first.
    const std::string sql =
        "SELECT b.id AS id, g.latest_block_time, g.host, g.ip AS attack_ip, g.uri, g.risk_type AS attack_type, "
        "b.method AS request_method, b.user_agent AS ua, "
        "IF(LOWER(b.method) = 'get', b.get_http_log, b.http_log_path) AS request_body, g.block_count "
        "FROM (SELECT MAX(id) AS max_id, MAX(`time`) AS latest_block_time, host, ip, uri, risk_type, "
        "COUNT(*) AS block_count FROM " + table +
        " WHERE id > ? AND risk_type <> 'cc' GROUP BY host, ip, uri, risk_type) g "
        "INNER JOIN " + table + " b ON b.id = g.max_id ORDER BY b.id ASC LIMIT " + std::to_string(kBlockLogBatch);
    auto rows = MySqlWithClose([&](db::MySql& c) { return c.Query(sql, db::Args{Json(from)}); });
    if (!rows.ok()) {
        logging::Error("查询拦截日志失败：", rows.err());
        return;
    }
    if (!rows->is_array() || rows->empty()) return;

    // Request bodies are read only from the engine's logs folder (real paths, links resolved).
    const std::string logs_dir = common::HostPath("/www/palisor/nginx/conf.d/waf/logs");
    std::error_code ec;
    const auto logs_root = std::filesystem::weakly_canonical(logs_dir, ec);
    // The form admits "..", so the folder test below has to stay. RE2 matches in linear time, so
    // the nested repetition does not blow up on long input.
    static const re2::RE2 path_form(R"(^(?:/?[.\w]+)+$)");
    int64_t highest = from;
    Json records = Json::array();
    for (const auto& row : *rows) {
        Json rec = JsonRecord();
        rec["id"] = InterfaceToInt64(row.value("id", Json()));
        rec["latest_block_time"] = InterfaceToInt64(row.value("latest_block_time", Json()));
        rec["host"] = InterfaceToString(row.value("host", Json()));
        rec["attack_ip"] = InterfaceToString(row.value("attack_ip", Json()));
        rec["uri"] = InterfaceToString(row.value("uri", Json()));
        rec["attack_type"] = InterfaceToString(row.value("attack_type", Json()));
        rec["request_method"] = InterfaceToString(row.value("request_method", Json()));
        rec["ua"] = InterfaceToString(row.value("ua", Json()));
        const Json body = row.value("request_body", Json());
        rec["request_body"] = body.is_string() ? body.get<std::string>() : InterfaceToString(body);
        rec["block_count"] = InterfaceToInt64(row.value("block_count", Json()));
        std::string method = rec["request_method"].get<std::string>();
        for (auto& c : method)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        const std::string path = rec["request_body"].get<std::string>();
        // For methods other than GET, request_body holds a path, which is replaced by the content
        // of that file. An empty logs_root, which weakly_canonical gives on an error, would make
        // root "/" and let every absolute path through. When a test fails, the record keeps the
        // path as text.
        if (method != "GET" && RE2::FullMatch(path, path_form) && !logs_root.empty()) {
            std::error_code e2;
            const auto real = std::filesystem::canonical(common::HostPath(path), e2);
            // The added "/" keeps a neighbour such as "logs2" from matching "logs". The comparison
            // uses the result of canonical, in which links and ".." are already resolved.
            const std::string r = real.string(), root = logs_root.string() + "/";
            if (!e2 && r.compare(0, root.size(), root) == 0)
                if (auto text = ReadFileBytes(r); text.ok()) rec["request_body"] = *text;
        }
        // Must precede the move of rec on the next line.
        highest = std::max(highest, rec["id"].get<int64_t>());
        records.push_back(std::move(rec));
    }
    auto account = ReportAccount();
    if (!account.ok()) return;
    Json params = Json::object();
    params["x_pl_token"] = VendorToken(ReportToken::kBlockLog);
    params["uid"] = account->uid;
    // On the API host PanelRequest encodes data and adds keys only when it is an object. This
    // array passes unchanged, so the token and uid stand beside it and not within it.
    params["data"] = records;
    auto out = PanelRequest(VendorApiUrl("/pl_waf/submit_waf_block_logs"), params);
    // The counter is not moved, so the retry after six hours starts from the same id.
    if (!out.ok()) {
        (void)AddTaskOnce([] { SubmitBlockLogs(); }, 6h);
        return;
    }
    // On failure the next batch is not queued: it would read the old counter and send the same
    // rows again.
    if (WriteCounter(kBlockLogMaxId, highest)) return;
    if (static_cast<int>(records.size()) == kBlockLogBatch) (void)AddTaskOnce([] { SubmitBlockLogs(); }, 0s);
}

void UpdateMaliciousIp() {
    if (cluster_core::ClusterState() == 2) return;
    if (!common::PathExists(Paths().malicious_ip_share_flag)) return;
    Json data = Json::object();
    data["x_pl_token"] = VendorToken(ReportToken::kMaliciousIp);
    Json params = Payload(data);
    auto out = PanelRequest(VendorApiUrl("/pl_waf/get_malicious_ip"), params);
    if (!out.ok()) {
        (void)AddTaskOnce([] { UpdateMaliciousIp(); }, 6h);
        return;
    }
    if (!out.result.is_array()) return;
    // Keyed by address, so a repeated ip keeps its last release_time. An empty list writes "{}"
    // and thus clears the former rules.
    Json rule = Json::object();
    for (const auto& item : out.result) {
        // One malformed entry drops the whole list and leaves the rule file as it was.
        if (!item.is_object() || !item.contains("ip") || !item["ip"].is_string()) return;
        Json v = Json::object();
        v["release_time"] = InterfaceToInt64(item.value("release_time", Json()));
        rule[item["ip"].get<std::string>()] = v;
    }
    auto text = JsonEncode(rule);
    if (!text.ok()) return;
    // The engine is told only after the new file is in place, and not at all when the write fails.
    if (common::WriteFileAtomic(Paths().malicious_ip_rule, *text, 0644)) return;
    (void)HttpPostByToken(settings::EngineUrl() + "/updateinfo?types=config", 2);
}

// Reads the log backwards from its end, gathers lines into entries at each header and stops at the
// saved mark. The mark is saved before the request, so a failed request is not repeated with the
// same entries: it is logged and no error is returned. Errors come back only for the mark and the
// account.
Err SubmitNginxError() {
    static const re2::RE2 header(
        R"((?i)(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[(debug|info|notice|warn|error|crit|alert|emerg)\] )");
    // Without a saved mark the scan goes back 3 days (3 * 86400 = 259200 s).
    const int64_t mark = ReadCounter(kNginxErrorMark, clock::Unix() - 259200);
    int64_t newest = mark;
    std::vector<std::string> pending, entries;
    const std::string log = common::HostPath("/www/palisor/nginx/logs/error.log");
    (void)ReadEachReverse(log, [&](std::string_view line, int n) {
        // Lines arrive last first, and an entry may run over several. Inserting at the front
        // restores their order: c2, c1 and then the header H become H, c1, c2.
        pending.insert(pending.begin(), std::string(line));
        std::string when, level;
        if (RE2::PartialMatch(line, header, &when, &level)) {
            std::tm tm{};
            if (strptime(when.c_str(), "%Y/%m/%d %H:%M:%S", &tm)) {
                tm.tm_isdst = -1;
                const int64_t t = static_cast<int64_t>(mktime(&tm));
                // Entries of the same second as the mark count as handled. Returning false ends
                // the scan and leaves what is pending unsent.
                if (t <= mark) return false;
                // Taken from headers of every level, so the mark also moves past entries that are
                // not sent.
                newest = std::max(newest, t);
                if (level == "error" || level == "crit" || level == "emerg") {
                    std::string joined;
                    for (size_t i = 0; i < pending.size(); ++i) joined += (i ? "\n" : "") + pending[i];
                    entries.insert(entries.begin(), common::TrimSpace(joined));
                }
            }
            pending.clear();
        }
        return n < 10000;
    });
    // When nothing new was found this writes the old mark back, which also fixes the starting time
    // of a first run.
    if (auto e = WriteCounter(kNginxErrorMark, newest)) {
        logging::Info("保存Nginx错误日志最大时间失败：", e);
        return e;
    }
    if (entries.empty()) return {};
    PlAccountInfo account;
    if (common::PathExists(common::AbsPath(kUserInfoFile))) {
        auto doc = core::Rconfigfile(kUserInfoFile);
        if (!doc.ok()) {
            logging::Info("1-提交Nginx错误日志--读取Palisor账号信息失败：", doc.err());
            return doc.err();
        }
        if (auto e = MapToStruct(*doc, account)) {
            logging::Info("2-提交Nginx错误日志--读取Palisor账号信息失败：", e);
            return e;
        }
    }
    Json data = JsonRecord();
    data["x_pl_token"] = VendorToken(ReportToken::kNginxError);
    data["uid"] = account.uid;
    data["server_id"] = account.server_id;
    data["version"] = core::GetServerVersion();
    std::string all;
    for (size_t i = 0; i < entries.size(); ++i) all += (i ? "\n" : "") + entries[i];
    data["error"] = all;
    Json params = Payload(data);
    auto out = PanelRequest(VendorApiUrl("/pl_waf/submit_nginx_error"), params);
    // A failure without an error is the re-bind reply, logged by its code.
    if (!out.ok()) logging::Info("提交Nginx错误日志失败：", out.error ? out.error.Error() : std::string("2001"));
    else logging::Debug("提交Nginx错误日志成功：", out.result);
    return {};
}

}  // namespace pl::pub
