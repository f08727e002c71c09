/*
 * Probes a batch of domains and gives one record for each. DomainCheck starts ProbeDomain for up
 * to ten domains at once and gathers the records under a mutex. ProbeDomain runs a DNS look-up, an
 * HTTP request and an HTTPS request side by side; both requests go through ProbeRequest and share
 * one deadline. Each check writes only its own variables, which are merged into the record after
 * Run, so they need no lock.
 */
#include "public/domain_check.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/common/context.h"
#include "core/logging/logging.h"
#include "core/tasks.h"
#include "public/checks.h"
#include "public/http.h"
#include "types/domain_check.h"

namespace pl::pub {
namespace {

constexpr int kParallelProbes = 10;
constexpr auto kProbeDeadline = std::chrono::seconds(8);
// Longer than kProbeDeadline, so inside ProbeDomain the shared context ends a request first; this
// limit matters to callers whose context allows more.
constexpr int kRequestTimeoutSeconds = 15;
constexpr const char* kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/116.0.0.0 Safari/537.36";

// A failed look-up becomes an empty list, so the record simply has no addresses and the web checks
// still count.
std::vector<std::string> Resolve(const std::string& host) {
    auto r = LookupHost(host);
    return r.ok() ? std::move(*r) : std::vector<std::string>{};
}

// A domain text is probed only when it names a host (with an optional port): a path, query,
// user part or blank would send the probe somewhere other than the name shown.
bool IsProbeHost(std::string_view domain) {
    if (domain.empty()) return false;
    return std::none_of(domain.begin(), domain.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\';
    });
}

bool MarksCdn(const HttpResponse& r) { return r.HasHeader("X-Cache") || r.HasHeader("Content-Delivery-Network"); }

bool ForcesHttps(const HttpResponse& r) {
    switch (r.status) {
        case 301: case 302: case 303: case 307: case 308:
            return true;
        default:
            break;
    }
    return r.Header("Upgrade-Insecure-Requests") == "1" || r.Header("Location").rfind("https", 0) == 0 ||
           r.HasHeader("Content-Security-Policy");
}


types::DomainCheck ProbeDomain(const std::string& domain) {
    types::DomainCheck rec;
    rec.Sitename = domain;
    // The record is returned with just its name filled in, so a refused text still appears among
    // the results.
    if (!IsProbeHost(domain)) return rec;
    const Context ctx = Context::WithTimeout(kProbeDeadline);

    bool dns_cdn = false, http_cdn = false, https_cdn = false;
    bool status = false, force_https = false, is_https = false;
    std::vector<std::string> intranet, extranet;

    core::RecoveryGoroutineGroup checks;
    checks.Add([&] {
        for (const auto& ip : Resolve(domain)) {
            auto& list = IsLocalIP(ip) ? intranet : extranet;
            // Repeated addresses are dropped first, since the sizes of these lists decide dns_cdn.
            if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
        }
        // Each list is judged alone: one local and one public address give sizes 1 and 1, hence
        // false, while two different public ones give true.
        dns_cdn = intranet.size() > 1 || extranet.size() > 1;
    });
    checks.Add([&] {
        auto r = ProbeRequest("http://" + domain, ctx);
        if (!r) return;
        status = r->status >= 200 && r->status <= 399;
        force_https = ForcesHttps(*r);
        http_cdn = MarksCdn(*r);
    });
    checks.Add([&] {
        auto r = ProbeRequest("https://" + domain, ctx);
        if (!r) {
            logging::Debug("https检测失败：", r.err());
            return;
        }
        is_https = r->status >= 200 && r->status <= 399;
        https_cdn = MarksCdn(*r);
    });
    checks.Run();

    rec.Status = status;
    rec.IsForceHttps = force_https;
    rec.IsHttps = is_https;
    rec.IsCdn = dns_cdn || http_cdn || https_cdn;
    rec.SourceIpList.IntranetIpList = std::move(intranet);
    rec.SourceIpList.ExtranetIpList = std::move(extranet);
    return rec;
}

}  // namespace

Result<HttpResponse> ProbeRequest(const std::string& url, const Context& ctx) {
    HttpClient c;
    c.timeout_seconds = kRequestTimeoutSeconds;
    // A site with an expired or self-signed certificate still counts as answering over HTTPS.
    c.verify_tls = false;
    // ForcesHttps has to see the 301 or 302 itself, not the page it leads to.
    c.follow_redirects = false;
    c.headers_only = true;
    return c.Do("GET", url, {{"User-Agent", kBrowserAgent}}, {}, &ctx);
}

std::vector<types::DomainCheck> DomainCheck(const std::vector<std::string>& domains) {
    std::mutex mu;
    std::vector<types::DomainCheck> results;
    core::RecoveryGoroutineGroup probes(kParallelProbes);
    for (const auto& domain : domains) {
        // The domain is copied into the task, while mu and results are shared by reference and
        // must outlive it; hence the Wait before returning. The lock is taken only after the
        // probe, so slow domains do not hold up others.
        probes.Immediate([&mu, &results, domain] {
            types::DomainCheck rec = ProbeDomain(domain);
            std::lock_guard lk(mu);
            results.push_back(std::move(rec));
        });
    }
    probes.Wait();
    return results;
}

}  // namespace pl::pub
