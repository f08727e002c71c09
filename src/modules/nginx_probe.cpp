// The add-site dialog's checks: what typed domains resolve to and how they answer, and whether a
// chosen origin can serve the new site.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>

#include "core/common/context.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "modules/nginx.h"
#include "modules/nginx_internal.h"
#include "public/checks.h"
#include "public/domain_check.h"
#include "public/http.h"
#include "types/domain_check.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;
using namespace nginx_detail;

// Answers the add-site dialog's questions without changing a site. One route strips typed domain
// lines down and passes them to DomainCheck; the other judges an origin, first by rules that need
// no network, then by one probe of its url and at most one more of the redirect target. The stages
// of that second route write into a single ProbeVerdict, which is the reply for success and
// failure alike. Both probes take their time limit, in milliseconds, from this atomic.
std::atomic<int64_t> g_probe_limit_ms{9000};

// Starts as a passing verdict, and the checks only lower it. Resolver carries the code of the
// trouble found (301 or 404), while StatusCode keeps what the first probe returned.
struct ProbeVerdict {
    bool Status = true;
    std::string Error;
    int64_t Resolver = 200;
    int64_t StatusCode = 200;
    PL_RECORD(ProbeVerdict, PL_FIELD(Status, "status"), PL_FIELD(Error, "error"), PL_FIELD(Resolver, "resolver"),
              PL_FIELD(StatusCode, "status_code"))
};

// Either err is set and code stays 0, or code and location come from a received reply.
struct Answer {
    int64_t code = 0;
    std::string location;
    Err err;
};

// One probe of url (http or https only), bounded by the probe limit.
Answer CheckStatusCodeAndLocation(const std::string& url) {
    std::string lower = url.substr(0, 8);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
        return {0, {}, Err("unsupported protocol scheme: " + url)};
    // The limit starts anew for each probe: at 9000 ms, an origin that redirects can hold the
    // request for about 18 s.
    const Context ctx = Context::WithTimeout(std::chrono::milliseconds(g_probe_limit_ms.load()));
    auto r = pub::ProbeRequest(url, ctx);
    if (!r.ok()) return {0, {}, r.err()};
    return {r->status, r->Header("Location"), {}};
}

// Codes such as 300 and 304 are left out, so they count as an answer and no second probe follows.
bool IsRedirect(int64_t code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

namespace testing {
// Takes effect with the next probe; one already running keeps the limit it started with.
void SetOriginProbeLimit(std::chrono::milliseconds limit) { g_probe_limit_ms = limit.count(); }
}  // namespace testing

ResponsePtr Nginx::GetAddDomainInfo(core::Request& r) {
    Params in(r, {"domains"});
    const std::vector<std::string> lines = in.List("domains");
    if (in.bad()) return in.Bad();
    logging::Debug("domains", JsonDump(Json(lines)));
    std::vector<std::string> domains;
    for (const auto& line : lines) {
        // Blank lines are dropped here, so they yield no check result. The untrimmed line is what
        // goes into ReplaceHttp.
        if (common::TrimSpace(line).empty()) continue;
        std::string d = pub::ReplaceHttp(line);
        logging::Debug("domain", line, "ReplaceHttp", d);
        domains.push_back(std::move(d));
    }
    logging::Debug("newDomains", JsonDump(Json(domains)));
    const auto checks = pub::DomainCheck(domains);
    // With no results the reply holds null, not an empty list.
    if (checks.empty()) return Success(Json());
    Json list = Json::array();
    for (const auto& c : checks) list.push_back(ToJson(c));
    logging::Debug("result666666", JsonDump(list));
    return Success(list);
}

ResponsePtr Nginx::GetDomainResponseStatus(core::Request& r) {
    Params in(r, {"url", "extranet_ip_list", "intranet_ip_list", "is_force_https", "http_protocol", "is_ssl",
                  "is_ssl_check"});
    const std::string url = in.Text("url");
    // Only the list sizes count: the test is whether the url gave an address of either kind.
    const size_t extranet = in.List("extranet_ip_list").size();
    const size_t intranet = in.List("intranet_ip_list").size();
    const bool force_https = in.Flag("is_force_https");
    const std::string protocol = in.Text("http_protocol");
    const bool ssl = in.Flag("is_ssl");
    const bool ssl_check = in.Flag("is_ssl_check");
    if (in.bad()) return in.Bad();

    ProbeVerdict v;
    // Captures v by reference, so callers must set Error and Resolver before calling it.
    const auto fail = [&v] {
        v.Status = false;
        return Fail(ToJson(v));
    };
    if (ssl_check && !ssl && force_https) {
        v.Resolver = 404;
        v.Error = "源站有开启强制https，WAF站建议开启SSL，否则会导致访问404";
        return fail();
    }
    // Lowers the verdict without returning: the probe still runs, and its finding is appended to
    // this text. If the probe succeeds, the last line still answers Fail.
    if (extranet == 0 && intranet == 0) {
        v.Status = false;
        v.Error = "该源站地址可能不是防护域名所在的IP地址，请检查源站地址是否填写正确";
    }
    if (force_https && protocol == "http") {
        v.Resolver = 301;
        v.Error = "源站有开启强制https，回源协议建议设置为https，否则会导致301重定向过多";
        return fail();
    }
    const Answer first = CheckStatusCodeAndLocation(url);
    v.StatusCode = first.code;
    if (first.err) {
        std::printf("Error occurred: %s\n", first.err.Error().c_str());
        v.Error += "；该源站地址无法访问";
        return fail();
    }
    // A 302 passes on to the redirect step, a 404 gets its own text, and a 500 gets the general
    // one.
    if (first.code < 200 || first.code >= 400) {
        v.Error += first.code == 404 ? "；源站首页访问404" : "；该源站地址无法访问";
        return fail();
    }
    if (IsRedirect(first.code) && !first.location.empty()) {
        const Answer second = CheckStatusCodeAndLocation(first.location);
        if (second.err) {
            logging::Info("检测源站地址失败：", second.err);
            v.Error += "；" + first.location + " 重定向域名无法访问";
            v.Resolver = 301;
            return fail();
        }
        // 301 followed by 200 passes; 301 followed by 301 is reported as too many redirects, with
        // StatusCode still that of the first probe.
        if (second.code == 301) {
            v.Error += "；301重定向次数过多";
            v.Resolver = 301;
            return fail();
        }
    }
    return v.Status ? Success(ToJson(v)) : Fail(ToJson(v));
}

}  // namespace pl::modules
