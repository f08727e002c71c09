/*
 * Runs a chain of checks in front of the request handlers: a check that returns true hands the
 * request on, and one that returns false has already answered it. The order of the Before calls in
 * registerMiddlewares is the order of the chain, so the session and address checks come ahead of
 * the token check, and the menu right comes last. The checks share refusal pages, a demo list and
 * a rate table that are built once and then reused. Errors from sending a refusal are only logged,
 * because the reply has already been started by then.
 */
#include "core/guards.h"

#include <string>
#include <unordered_set>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "core/config.h"
#include "core/http_types.h"
#include "core/jwt/jwt.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "core/rate_counters.h"
#include "core/response.h"
#include "core/server.h"
#include "core/server_internal.h"
#include "public/access/access.h"
#include "public/convert.h"
#include "public/db_helpers.h"

namespace pl::core {
namespace {

constexpr std::string_view kSysConfig = "./config/sysconfig.json";
// Kept in days and turned into seconds where the cookie is built: 30 * 86400 adds 2,592,000
// seconds to the current time.
constexpr int64_t kCookieDays = 30;
// Seconds a rate counter lives, counted from the first call.
constexpr int64_t kRateWindow = 60;

// API paths a demo installation answers.
const std::unordered_set<std::string_view>& DemoAllowList() {
    // The views point at string literals, which live as long as the program, so the set owns no
    // text. DemoMode looks up SnakeCase(r.path), so a new entry has to be written in the form that
    // function returns.
    static const std::unordered_set<std::string_view> list = {
        "/api/user/login", "/api/user/get_validate_code", "/api/user/refresh", "/api/user/profile",
        "/api/user/latest_version", "/api/user/logout", "/api/overview/count", "/api/overview/nginx_count",
        "/api/overview/malicious_info", "/api/overview/error_request", "/api/overview/attack_map",
        "/api/sys/get_system_info", "/api/nginx/get_all_domain", "/api/overview/slow_request",
        "/api/overview/count_info", "/api/overview/map", "/api/overview/infos", "/api/auth/check_nps_submitted",
        "/api/nginx/get_sites", "/api/nginx/get_real_time_data", "/api/nginx/get_all_ssl", "/api/nginx/get_domain",
        "/api/nginx/get_site_log", "/api/wafrules/simulate_attack", "/api/nginx/get_site_setting",
        "/api/nginx/get_replace_open", "/api/report/attack_report_log", "/api/report/attack_report_ip_log",
        "/api/report/attack_report_ip_log_info", "/api/report/attack_report_log_info", "/api/report/cc_list",
        "/api/report/get_rule_hit_list", "/api/limit/get_ip", "/api/limit/get_ua", "/api/limit/get_url",
        "/api/inset/ip_name_list", "/api/inset/ip_list", "/api/wafrules/get_regional_restrictions_rules",
        "/api/manm/get_list", "/api/wafrules/get_global_rules", "/api/wafrules/get_http_header_len_rules",
        "/api/wafrules/get_http_method_type_rules", "/api/nginx/get_tcp_load_balance", "/api/speed/get_list",
        "/api/speed/get_rules_info", "/api/customize/get_config_help", "/api/customize/list",
        "/api/config/get_config", "/api/config/title", "/api/overview/intercept_page",
    };
    return list;
}

// The arguments go into the markup without escaping, so pass fixed text that is already valid
// HTML, not request data.
std::string DeniedPage(std::string_view title, std::string_view heading, std::string_view label,
                       std::string_view reason) {
    std::string p;
    p += "<!doctype html>\n";
    p += "<html lang=\"zh\">\n";
    p += "    <head>\n";
    p += "        <meta charset=\"utf-8\">\n";
    p += "        <title>" + std::string(title) + "</title>\n";
    p += "    </head>\n";
    p += "    <body>\n";
    p += "        <h1>" + std::string(heading) + "</h1>\n";
    p += "        <p>" + std::string(label) + "</p>\n";
    p += "        <p>" + std::string(reason) + "</p>\n";
    p += "    </body>\n";
    p += "</html>";
    return p;
}

struct DeniedPages {
    std::string ip_cn, ip_en, host_cn, host_en;
};

const DeniedPages& Pages() {
    // The initializers are positional: address page in Chinese, then English, then the host page
    // in both languages. The four fields have the same type, so reordering them in DeniedPages
    // would swap pages without a compile error.
    static const DeniedPages pages{
        DeniedPage("访问被拒绝", "你的请求已经被拒绝", "拒绝原因：", "没有使用正确的IP访问"),
        DeniedPage("Access Denied", "Your request has been denied", "Reason:",
                   "Access is not being done using the correct IP"),
        DeniedPage("访问被拒绝", "你的请求已经被拒绝", "拒绝原因：", "没有使用正确的域名进行访问"),
        DeniedPage("Access Denied", "Your request has been denied", "Reason:",
                   "Access is not being done using the correct HOST"),
    };
    return pages;
}

void LogWrite(const Err& e) {
    if (e) logging::Info("响应失败：", e);
}

// 65,536 counters (2.6 MB at most): far more than the paths and addresses of one minute's
// panel users and nodes, and a flood of new addresses evicts only counters of single calls.
internal::RateCounters& RateTable() {
    static auto* t = new internal::RateCounters(8192, kRateWindow);  // never destroyed: requests may run at exit
    return *t;
}

// Paths outside the API pass uncounted, so loading pages and assets does not use up a client's
// allowance.
bool RateLimit(ResponseWriter& w, Request& r) {
    if (!internal::IsApiPath(r.path)) return true;
    // The counter key is the path together with the client address, so calls to one API path do
    // not count against another. This guard is registered first, which means calls that a later
    // guard refuses have been counted too.
    if (RateTable().Add(common::SnakeCase(r.path), GetClientIpFromRequest(r), clock::Unix()) >= kRateLimit) {
        // The refusal is a bare status without a body.
        w.WriteHeader(429);
        return false;
    }
    return true;
}

// A known session passes on any path that survives the first test. An unknown one passes only on
// the admin path, or anywhere when no admin path is set, and gets a visitor session there;
// otherwise it sees the same 404 page as a malformed path.
bool SessionAndAdminPath(ResponseWriter& w, Request& r) {
    // r.path is already percent-decoded, so a target containing "..%2F" arrives here as "../" and
    // is caught as well.
    if (r.path.size() > 256 || r.path.find("../") != std::string::npos) {
        LogWrite(Html(w, kNotFoundPage, 404));
        return false;
    }
    const std::string sid = authorization::SID();
    std::string id = GetSessionKey(r);
    if (id.empty()) {
        id = pub::RandomStr(32);
        // This has to happen before a status is written, because later header changes do not
        // count. The cookie therefore also goes out with the 404 below.
        w.Header().Add("Set-Cookie", sid + "=" + id + "; Path=/; Expires=" +
                                         internal::HttpDate(clock::Unix() + kCookieDays * 86400) +
                                         "; HttpOnly; Secure; SameSite=None");
    }
    const std::string session_key = std::string(cache::kSessionPrefix) + id;
    if (cache::Has(session_key)) return true;
    const std::string admin = AdminPath();
    if (admin.empty() || admin == r.path) {
        if (!cache::Has(session_key)) (void)NewVisitorSession(id);
        return true;
    }
    LogWrite(Html(w, kNotFoundPage, 404));
    return false;
}

bool DemoMode(ResponseWriter& w, Request& r) {
    if (!internal::IsApiPath(r.path) || !IsDemo()) return true;
    // Both sides of the test use the SnakeCase form, so spellings of a path that SnakeCase maps to
    // the same text are treated alike.
    if (DemoAllowList().count(common::SnakeCase(r.path))) return true;
    const char* text = Language() == "EN" ? "Demo not supported this feature" : "演示版本不支持此功能";
    LogWrite(Fail(text)->WriteResponse(w, 400));
    return false;
}

bool AcceptIp(ResponseWriter& w, Request& r) {
    auto cfg = ConfigShared(kSysConfig);
    if (!cfg.ok()) {
        logging::Info("读取配置文件失败", cfg.err());
        return true;
    }
    // The reference points into the object that cfg holds, so cfg must stay in scope for as long
    // as map is used.
    const Json& map = **cfg;
    auto it = map.find("accept_ip");
    if (it != map.end() && it->is_array()) {
        // An empty array means no restriction. A missing key or a value that is not an array skips
        // this block and ends in the refusal below.
        if (it->empty()) return true;
        const std::string ip = GetClientIpFromRequest(r);
        for (const auto& v : *it)
            if (pub::InterfaceToString(v) == ip) return true;
    }
    const auto& pages = Pages();
    LogWrite(Html(w, Language() == "EN" ? pages.ip_en : pages.ip_cn, 403));
    return false;
}

bool AcceptDomain(ResponseWriter& w, Request& r) {
    auto cfg = ConfigShared(kSysConfig);
    if (!cfg.ok()) {
        logging::Info("读取配置文件失败", cfg.err());
        return true;
    }
    const Json& map = **cfg;
    auto it = map.find("accept_domain");
    const std::string domain = it == map.end() ? std::string() : pub::InterfaceToString(*it);
    // Here a missing key reads as empty text and means no restriction, unlike accept_ip. The
    // comparison is exact, letter case included.
    if (domain.empty() || domain == GetHostFromRequest(r)) return true;
    const auto& pages = Pages();
    LogWrite(Html(w, Language() == "EN" ? pages.host_en : pages.host_cn, 403));
    return false;
}

// A refusal of the menu-right check: 403 with a Fail body, like the other guards that refuse.
bool MenuRight(ResponseWriter& w, Request& r) {
    if (!internal::IsApiPath(r.path)) return true;  // rights cover API paths only
    if (access::GetRbac().IsAllowed(pub::GetUid(r), r.path)) return true;
    LogWrite(Fail(access::DeniedText())->WriteResponse(w, 403));
    return false;
}

}  // namespace

bool AuthMiddleware(ResponseWriter& w, Request& r) {
    const std::string path = common::SnakeCase(r.path);
    if (path.size() < 5 || path.compare(0, 5, "/api/") != 0 || IgnoredApi(path)) return true;
    // The reference points into the result kept in r.auth, so it stays valid while that is not
    // replaced, and later steps reuse the same check.
    const auto& token = jwt::RequestToken(r);
    if (!token.ok()) {
        if (auto e = Fail(token.err())->WriteResponse(w, 401)) logging::Info("响应失败：", r.path, e);
        return false;
    }
    return true;
}

// The tables are touched before registration so that they are built at startup rather than during
// the first request that needs them.
void registerMiddlewares(Server& server) {
    (void)Pages();
    (void)DemoAllowList();
    (void)RateTable();
    // Moving a line here changes behavior: the token check must precede MenuRight, which asks for
    // the rights of the user the request belongs to.
    server.Before(RateLimit);
    server.Before(SessionAndAdminPath);
    server.Before(BasicAuthGuard);
    server.Before(DemoMode);
    server.Before(AcceptIp);
    server.Before(AcceptDomain);
    server.Before(AuthMiddleware);
    // The menu right may look in the database: API requests reach it on a worker.
    server.Before(MenuRight, StepKind::kMayBlock);
}

}  // namespace pl::core
