/*
 * Obtains, renews and files Let's Encrypt certificates by running the acme.sh client. ApplyCert
 * and RenewCert both begin with Prepare, then branch on the validation method. The HTTP branch
 * issues into acme.sh's own store, lets RenewCert copy the pair into a folder and then deploys it;
 * the DNS branch takes two requests, one that returns TXT records and one that completes the
 * order. Outcomes are largely read from acme.sh's text output, which is also saved to files that
 * later DNS calls consult. Installing, applying and renewing share one recursive mutex.
 */
#include "modules/acmesh.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <set>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "core/settings.h"
#include "modules/certificate_deploy.h"
#include "modules/certificates.h"
#include "modules/site_nginx.h"
#include "modules/site_record.h"
#include "providers/nginx_waf.h"
#include "public/compress/zip.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/notification/notification.h"
#include "public/shell.h"
#include "public/validate/validate.h"
#include "types/site.h"
#include "types/ssl.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// Parameters shared by the handlers. Types holds the validation method, "dns" or "http".
// InstallAcme reads only Server; the apply and renew handlers read the other three and leave
// Server unused.
struct AcmeInfo {
    std::vector<std::string> Domain;
    std::string Server;
    std::string Types;
    std::string SiteId;
    PL_RECORD(AcmeInfo, PL_FIELD(Domain, "domain"), PL_FIELD(Server, "server"), PL_FIELD(Types, "types"),
              PL_FIELD(SiteId, "site_id"))
};

// Folder names are appended directly, so the trailing slash is needed. ApplyCert also compares
// this exact text with ssl_path, so changing it would stop that query from matching rows stored
// with the old value.
constexpr const char* kStoreRoot = "/www/palisor/vhost/ssl/";
// These marks are searched for literally in acme.sh output, so their case, spacing and punctuation
// must match what the client prints.
constexpr const char* kTxtMark = "Add the following TXT record:";
constexpr const char* kTooMany = "Error creating new order :: too many certificates";
constexpr const char* kNoFinalize = "Create new order error. Le_OrderFinalize not found.";
constexpr const char* kDeployedToSite = "证书申请并部署到网站成功";
constexpr const char* kFiledInStore = "证书申请并部署到证书夹成功";

// acme.sh runs one at a time: its runs share its account, its store and the output files.
std::recursive_mutex& AcmeMutex() {
    // Recursive because ApplyCert holds it while IssueHttp calls RenewCert, which locks it again
    // on the same thread; a plain mutex would deadlock there.
    static std::recursive_mutex mu;
    return mu;
}

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::string LetsencryptFile(const char* name) { return common::HostPath(std::string("/var/www/letsencrypt/") + name); }

// Only the exact value "0" forbids installing; an unset or empty variable counts as "1".
bool InstallAllowed() { return settings::Get("PALISOR_ACME_INSTALL", "1") != "0"; }

std::chrono::milliseconds RunLimit() {
    // The setting is in seconds. Text that does not parse, zero and negative values give 300, so
    // "0" means five minutes and not "no limit".
    int64_t n = 0;
    if (!common::ParseInt64(settings::Get("PALISOR_ACME_TIMEOUT", "300"), n) || n <= 0) n = 300;
    return std::chrono::seconds(n);
}

// One acme.sh run with its arguments; the output (standard output then error) is given back
// even when the run fails, and written whole to `output_file` when one is named.
struct Run {
    std::string output;
    Err err;
};
// The output is kept beside the error because a failed run can still carry what the caller wants:
// manual DNS issuance, for one, ends in failure while printing the TXT records to add.
Run RunAcme(const std::vector<std::string>& args, const std::string& output_file = {}) {
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    logging::Error("acme.sh", joined);
    auto r = pub::Exec(acme::AcmeProgram(), args, true, true, RunLimit());
    Run out{r.out + r.err, {}};
    if (r.failure) out.err = Err(r.failure.Error() + ": " + r.err);
    if (!output_file.empty()) {
        (void)common::MkdirAll(common::DirName(output_file));
        // A failed write is only logged and leaves the run's result as it was. Mode 0600 keeps the
        // output readable by its owner alone.
        if (Err e = common::WriteFileAtomic(output_file, out.output, 0600)) logging::Error("写入", output_file, "失败：", e.Error());
    }
    logging::Error("acme.sh输出：", out.output);
    return out;
}

// Gives each name its own -d and keeps the order, so {"a.com", "b.com"} becomes -d a.com -d b.com.
// Order matters: acme.sh files a certificate under the first name.
std::vector<std::string> DomainArgs(const std::vector<std::string>& domains) {
    std::vector<std::string> a;
    for (const auto& d : domains) {
        a.push_back("-d");
        a.push_back(d);
    }
    return a;
}

// Stops at the first bad name and reports it. An empty list is refused too, which lets callers use
// front() afterwards.
Err CheckDomains(const std::vector<std::string>& domains) {
    if (domains.empty()) return Err("域名不能为空");
    for (const auto& d : domains)
        if (!acme::IsAcmeDomain(d)) return Err("域名格式不正确：" + d);
    return {};
}

// The new folder of an issuance: the first domain, or that name with "_0" ... "_999".
std::string FolderName(const std::string& first) {
    // With a.com and a.com_0 already in the store, the answer is a.com_1. The function only picks
    // a name and creates nothing, so repeated calls agree until somebody makes the folder.
    auto taken = [](const std::string& n) { return common::PathExists(common::HostPath(kStoreRoot + n)); };
    if (!taken(first)) return first;
    for (int i = 0; i < 999; ++i)
        if (!taken(first + "_" + std::to_string(i))) return first + "_" + std::to_string(i);
    return first + "_999";
}

// Steps shared by issuance and renewal: authority, registration, the domains and the folder.
struct Prepared {
    // What acme.sh printed while registering the account; ApplyCert returns it when it has no TXT
    // records or deployment result to report.
    std::string registration;
    // A bare name below kStoreRoot; RenewCert creates the folder later.
    std::string folder;
};
Result<Prepared> Prepare(const std::vector<std::string>& domains, const std::string& email) {
    // The default authority is set before the registration, which names no server itself and
    // therefore goes to whichever authority is the default.
    auto ca = RunAcme({"--set-default-ca", "--server", "letsencrypt"});
    if (ca.err) return ca.err;
    auto args = acme::RegisterArgs(email, "letsencrypt");
    if (!args.ok()) return args.err();
    auto reg = RunAcme(*args);
    if (reg.err) return reg.err;
    // The names must pass before a later step puts them on a command line: a leading dash is
    // refused, so none can be taken for an option.
    if (Err e = CheckDomains(domains)) return e;
    // The folder name becomes a path part below the store.
    std::string first = domains.front();
    // The wildcard prefix is dropped for the folder only: "*.example.com" is filed under
    // "example.com", while acme.sh still gets the full name.
    if (first.rfind("*.", 0) == 0) first.erase(0, 2);
    if (!common::IsPlainComponent(first)) return Err("域名格式不正确：" + domains.front());
    return Prepared{reg.output, FolderName(first)};
}

// A missing or unreadable file looks the same as an empty one here; Deploy passes the empty text
// on to DeploySsl and does not stop by itself.
std::string ReadOrEmpty(const std::string& path) {
    auto t = common::ReadFile(path);
    return t.ok() ? *t : std::string();
}

Err Deploy(const std::vector<std::string>& domains, const std::string& folder, const std::string& site_id,
           const std::string& apply_type) {
    // The pair is read back from the store folder, so RenewCert must have filed it there before
    // Deploy is called.
    const std::string dir = SslStoreDir(folder);
    return DeploySsl({site_id}, folder, ReadOrEmpty(dir + "/fullchain.pem"), ReadOrEmpty(dir + "/privkey.pem"),
                     "letsencrypt", kStoreRoot, domains, apply_type);
}

Result<std::string> DeployFailed(const Err& e) {
    logging::Error("证书部署到网站失败:", e.Error());
    return Err("证书部署到网站失败：" + e.Error());
}

// The site's text with the challenge location while the flag file exists.
Err RenderForChallenge(const std::string& site_id) {
    const std::string flag = common::AbsPath("./data/ssl_debug");
    (void)common::MkdirAll(common::DirName(flag));
    if (Err e = common::WriteFileAtomic(flag, "1", 0644)) return e;
    // Loading and rendering happen between writing and removing the flag. Removing it before
    // ParseSiteJson would leave the challenge location out of the site's text, and HTTP validation
    // depends on that location.
    auto site = GetSiteJson(site_id);
    if (!site.ok()) return site.err();
    if (Err e = ParseSiteJson(*site)) return e;
    (void)std::remove(flag.c_str());
    return {};
}

// Issues by HTTP validation into acme.sh's store, then files and deploys the pair.
Result<std::string> IssueHttp(const std::vector<std::string>& domains, const std::string& email,
                              const std::string& site_id, const std::string& folder) {
    // site_id becomes the last part of the webroot path below, so it must be a single plain name
    // without separators.
    if (!common::IsPlainComponent(site_id)) return Err("参数错误");
    // Comes before acme.sh runs, because the authority fetches the challenge over HTTP during that
    // run.
    if (Err e = RenderForChallenge(site_id)) return e;
    // With --force acme.sh issues even when its store holds a certificate for these names that is
    // not yet due.
    std::vector<std::string> args{"--issue", "--force"};
    for (auto& a : DomainArgs(domains)) args.push_back(a);
    for (const char* a : {"-k", "2048", "--webroot"}) args.push_back(a);
    args.push_back(common::HostPath("/www/palisor/wwwroot/" + site_id));
    auto run = RunAcme(args, LetsencryptFile("http.txt"));
    if (run.err) {
        auto [message, success] = acme::ParseErrorInfo(run.output);
        if (success) return message;
        return Err(message);
    }
    // A run that ends without failure is not enough; the success text must also appear before
    // anything is filed.
    if (!Contains(run.output, "Cert success")) return Err("证书申请失败：");
    // RenewCert files the pair in the folder chosen before it ran (none of that name existed).
    auto renewed = acme::RenewCert(domains, email, "http", site_id);
    if (!renewed.ok()) return renewed;
    if (Err e = Deploy(domains, folder, site_id, "http")) return DeployFailed(e);
    return std::string(kFiledInStore);
}

}  // namespace

namespace acme {

// InstallAcme unpacks its archive into the folder of this path, so an override moves the
// installation target as well as the program that is run.
std::string AcmeProgram() {
    const std::string set = settings::Get("PALISOR_ACME_SH", "");
    return set.empty() ? common::HostPath("/www/palisor/console/acme_sh/acme.sh") : set;
}

// Accepts a host name of at least two labels, with an optional leading "*.". "*.example.com" is
// checked as "example" and "com" and passes; "localhost" and "*.com" have one label and fail. The
// limits of 253 and 63 characters are those of DNS.
bool IsAcmeDomain(const std::string& domain) {
    if (domain.empty() || domain.size() > 253 || domain.front() == '-' || domain.front() == '.') return false;
    std::string_view rest = domain;
    if (rest.rfind("*.", 0) == 0) rest.remove_prefix(2);
    size_t labels = 0;
    size_t start = 0;
    // The comparison includes the end so that a trailing dot yields an empty last label: for
    // "a.com." the final round has start 6 at length 6, and the name is refused.
    while (start <= rest.size()) {
        size_t dot = rest.find('.', start);
        std::string_view label = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        // The cast is needed because isalnum is undefined for the negative values a plain char can
        // hold.
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
        ++labels;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return labels >= 2;
}

// With an address the server is not looked at. Without one, only the two Let's Encrypt names are
// accepted, and any other authority gives an error that asks for an address.
Result<std::vector<std::string>> RegisterArgs(const std::string& email, const std::string& server) {
    if (!email.empty()) return std::vector<std::string>{"--register-account", "-m", email};
    // An address made up here would name no real mail domain, which an authority refuses.
    if (server == "letsencrypt" || server == "letsencrypt_test") return std::vector<std::string>{"--register-account"};
    return Err("证书颁发机构【" + server + "】需要账户邮箱，请先在告警通知中设置邮箱");
}

// Takes the first receiver of the email alert channel that looks like an address, then the
// channel's own address. An empty result is normal, for example when the channel is missing or of
// another type, and RegisterArgs can still register with Let's Encrypt.
std::string GetSslEmail() {
    auto channel = notification::Notifier("email");
    if (!channel.ok()) return {};
    const auto* mail = dynamic_cast<const notification::Email*>(channel->get());
    if (!mail) return {};
    for (const auto& r : mail->receivers)
        if (validate::Match("email", common::TrimSpace(r))) return common::TrimSpace(r);
    if (validate::Match("email", common::TrimSpace(mail->email))) return common::TrimSpace(mail->email);
    return {};
}

// Can be called before each issuance: once socat, the program and its home copy are present, it
// returns without changing anything. Otherwise it works from packages to archive to registration
// and stops at the first acme.sh step that fails.
Err InstallAcme(const std::string& email, const std::string& server) {
    std::lock_guard lock(AcmeMutex());
    // Judged by what "which" prints, since it prints a path only for a command it finds. The
    // package manager's own result is ignored, so the same question is asked again after the
    // install.
    auto has_socat = [] { return !common::TrimSpace(pub::Exec("which", {"socat"}).out).empty(); };
    if (!has_socat()) {
        if (!InstallAllowed()) return {};
        // The presence of apt at either path selects it; otherwise yum is tried.
        const bool apt = common::PathExists("/usr/bin/apt") || common::PathExists("/usr/sbin/apt");
        (void)pub::Exec(apt ? "apt" : "yum", {"install", "-y", "socat"}, true, true, RunLimit());
        if (!has_socat()) return {};
    }
    const std::string program = AcmeProgram();
    const std::string home_copy = common::HostPath("/root/.acme.sh/acme.sh");
    // Both copies must exist; if either is gone, the whole installation below is repeated.
    if (common::PathExists(program) && common::PathExists(home_copy)) return {};
    if (!InstallAllowed()) return Err("acme.sh未安装");
    // Worked out before anything is unpacked, so an authority that needs an address fails here
    // with the acme.sh folders untouched.
    auto register_args = RegisterArgs(email, server);
    if (!register_args.ok()) return register_args.err();
    const std::string archive = common::HostPath("/www/palisor/waf-acme_sh.zip");
    if (!common::PathExists(archive)) return Err("acme.sh压缩包不存在");
    (void)common::MkdirAll(common::HostPath("/root/.acme.sh"), 0755);
    if (Err e = compress::Unzip(archive, common::DirName(program))) return e;
    // The script is started directly as a program, so it needs its execute bit; this has to come
    // before the first RunAcme.
    auto chmod = pub::Exec("chmod", {"-R", "+x", common::DirName(program)});
    if (chmod.failure) return chmod.failure;
    auto cp = pub::Exec("cp", {program, home_copy});
    if (cp.failure) return cp.failure;
    // Installed without its own upgrades: the console decides which acme.sh runs.
    std::vector<std::string> install{"--install"};
    if (!email.empty()) install.insert(install.end(), {"-m", email});
    // The order counts: the client is installed, its default authority chosen, and only then is
    // the account registered, because the registration arguments name no server.
    for (const std::vector<std::string>& args :
         {install, std::vector<std::string>{"--set-default-ca", "--server", server}, *register_args}) {
        auto run = RunAcme(args);
        if (run.err) return run.err;
    }
    (void)common::MkdirAll(common::HostPath("/var/www/letsencrypt"), 0755);
    return {};
}

// Turns acme.sh output into a message for the user and a success flag. Tests run from specific to
// general and the first match wins, so "Cert success" counts only when no earlier error mark is
// present. Output that matches nothing is reported as a failure with its full text.
std::pair<std::string, bool> ParseErrorInfo(const std::string& o) {
    // Both texts together mark a rate limit. Output with "Invalid status", "429" and both texts
    // fails the first test and gets the "too many certificates" message from the second; with only
    // one of them it gets the plain 429 message.
    const bool both = Contains(o, kNoFinalize) && Contains(o, kTooMany);
    if (Contains(o, "Invalid status") && Contains(o, "429") && !both) return {"证书申请失败，429错误<br/>" + o, false};
    if (Contains(o, "Invalid status") && Contains(o, "429")) return {"证书申请失败，指定时间内颁发了太多的证书！错误信息如下：<br/>" + o, false};
    if (Contains(o, "Invalid status") && Contains(o, "403")) return {"证书申请失败，403错误<br/>" + o, false};
    if (Contains(o, "Invalid status") && Contains(o, "Verify error detail:DNS problem:"))
        return {"证书申请失败，DNS错误<br/>" + o, false};
    if (Contains(o, kTooMany)) return {"证书申请失败，指定时间内颁发了太多的证书！报错如下：<br/>" + o, false};
    if (Contains(o, "Create new order error")) return {"证书申请失败，生成新订单出错：<br/>" + o, false};
    if (Contains(o, "Cert success")) return {"证书申请成功", true};
    return {"证书申请失败，错误信息如下：<br/>" + o, false};
}

namespace {
// The quoted text after `mark` on a line ("... Domain: 'x'" gives x).
std::string Quoted(const std::string& line, const std::string& mark) {
    auto pos = line.find(mark);
    if (pos == std::string::npos) return {};  // the mark without its quoted form
    std::string rest = line.substr(pos + mark.size());
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.pop_back();
    // The trailing carriage returns and spaces had to go first, or this would remove one of them
    // and leave the quote. From "Domain: 'a.com' " the steps give "a.com' ", then "a.com'", then
    // "a.com".
    if (!rest.empty()) rest.pop_back();  // closing quote
    return rest;
}
}  // namespace

// Builds one line per domain from acme.sh's separate lines: "Domain: '_acme-challenge.a.com'"
// followed by "TXT value: 'abc'" gives "_acme-challenge.a.com       abc". Further domains follow
// after a newline, and output without such lines gives an empty string.
std::string GetTxtRecord(const std::string& output) {
    std::string out;
    size_t start = 0;
    while (start <= output.size()) {
        size_t nl = output.find('\n', start);
        std::string line = output.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (Contains(line, "Domain: ")) out += (out.empty() ? "" : "\n") + Quoted(line, "Domain: '");
        // Appended to the entry the last "Domain: " line began, so this relies on acme.sh printing
        // the domain before its value.
        if (Contains(line, "TXT value: ")) out += "       " + Quoted(line, "TXT value: '");
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// The text returned depends on the method: "dns" normally gives the TXT records the administrator
// must add before calling RenewCert, and "http" gives the final message after deployment. Any
// other method stops after registration and returns that output.
Result<std::string> ApplyCert(const std::vector<std::string>& domains, const std::string& method,
                              const std::string& email, const std::string& site_id) {
    std::lock_guard lock(AcmeMutex());
    auto prep = Prepare(domains, email);
    if (!prep.ok()) return prep.err();
    auto row = pub::M("ssl_info")
                   .Field({"domains"})
                   .Where("site_id = ? AND ssl_type = 'letsencrypt' AND ssl_path = ?", site_id, std::string(kStoreRoot))
                   .Find();
    if (!row.ok()) return row.err();
    // A null row means this site has no such certificate in the store, so there is nothing to
    // compare.
    if (!row->is_null()) {
        auto issued = JsonDecode(pub::InterfaceToString((*row)["domains"]));
        if (!issued.ok()) return issued.err();
        // Compares the names regardless of order. With a.com and b.com stored, asking for b.com
        // and a.com is refused as already issued, while asking for a.com alone differs in size and
        // goes ahead.
        std::set<std::string> asked(domains.begin(), domains.end());
        bool same = issued->is_object() && issued->size() == domains.size();
        for (const auto& d : asked) same = same && issued->contains(d);
        if (same) return Err("证书已经申请过,请在证书后期前一天续签即可！");
    }
    (void)common::MkdirAll(common::HostPath("/var/www/letsencrypt"), 0755);
    if (method == "dns") {
        std::vector<std::string> args{"--issue", "--dns", "--force"};
        for (auto& a : DomainArgs(domains)) args.push_back(a);
        for (const char* a : {"-k", "2048", "--yes-I-know-dns-manual-mode-enough-go-ahead-please"}) args.push_back(a);
        auto run = RunAcme(args, LetsencryptFile("dns.txt"));
        if (!run.err) return prep->registration;
        // The expected end of the first DNS step: acme.sh reports failure because the records are
        // not in place yet, so the mark is looked for before the output is treated as an error.
        if (Contains(run.output, kTxtMark)) return GetTxtRecord(run.output);
        auto [message, success] = ParseErrorInfo(run.output);
        if (success) return message;
        return Err(message);
    }
    if (method == "http") return IssueHttp(domains, email, site_id, prep->folder);
    return prep->registration;
}

// Has two uses. For "dns" it is the second step, run once the TXT records exist: it completes the
// order, files the pair and deploys it. For other methods it requests no certificate and only
// files what acme.sh already holds.
Result<std::string> RenewCert(const std::vector<std::string>& domains, const std::string& email,
                              const std::string& method, const std::string& site_id) {
    std::lock_guard lock(AcmeMutex());
    auto prep = Prepare(domains, email);
    if (!prep.ok()) return prep.err();
    if (method == "dns") {
        // In manual DNS mode acme.sh checks the records from the earlier --issue through --renew;
        // another --issue would start a new order with new values.
        std::vector<std::string> args{"--renew", "--force"};
        for (auto& a : DomainArgs(domains)) args.push_back(a);
        for (const char* a : {"-k", "2048", "--yes-I-know-dns-manual-mode-enough-go-ahead-please"}) args.push_back(a);
        auto run = RunAcme(args, LetsencryptFile("dns_renew.txt"));
        if (run.err) {
            const std::string& o = run.output;
            if (Contains(o, "Cert success")) return run.err;
            if (Contains(o, "429") && Contains(o, kNoFinalize) && Contains(o, kTooMany))
                return Err("指定时间内颁发了太多的证书！");
            // Records in the fresh output come before those saved at issuance, since a new order
            // makes the earlier values useless.
            if (Contains(o, kTxtMark)) return GetTxtRecord(o);
            std::string text = o;
            // The renewal output named no records, so the saved output of the DNS issuance is
            // consulted. Its records are returned if it has them; otherwise its text replaces the
            // renewal's when the error message is chosen.
            if (common::PathExists(LetsencryptFile("dns.txt"))) {
                auto issued = common::ReadFile(LetsencryptFile("dns.txt"));
                if (!issued.ok()) return issued.err();
                if (Contains(*issued, kTxtMark)) return GetTxtRecord(*issued);
                text = *issued;
            }
            auto [message, success] = ParseErrorInfo(text);
            if (success) return message;
            return Err(message);
        }
    }
    if (!common::IsPlainComponent(site_id)) return Err("参数错误");
    const std::string dir = SslStoreDir(prep->folder);
    // Mode 0700 because the folder will hold the private key.
    if (Err e = common::MkdirAll(dir, 0700)) return e;
    // Copies the pair from acme.sh's store to the named files. The domains are given again because
    // acme.sh finds the certificate by its first name.
    std::vector<std::string> args{"--install-cert"};
    for (auto& a : DomainArgs(domains)) args.push_back(a);
    for (const std::string& a : {std::string("--key-file"), dir + "/privkey.pem", std::string("--fullchain-file"),
                                 dir + "/fullchain.pem"})
        args.push_back(a);
    auto run = RunAcme(args);
    if (run.err) return run.err;
    for (const char* f : {"/privkey.pem", "/fullchain.pem"})
        if (!common::PathExists(dir + f)) logging::Error(dir + f, "文件不存在");
    // IssueHttp deploys by itself after this call, so deploying here as well would do the work
    // twice.
    if (method != "dns") return std::string(kFiledInStore);
    if (Err e = Deploy(domains, prep->folder, site_id, "dns")) return DeployFailed(e);
    return std::string(kDeployedToSite);
}

// Reports on the last DNS renewal from its saved output. An empty string means that it succeeded
// or that none has been run, a record line means that TXT records are still wanted, and the rest
// is an error.
Result<std::string> GetCert() {
    const std::string path = LetsencryptFile("dns_renew.txt");
    if (!common::PathExists(path)) return std::string();
    auto text = common::ReadFile(path);
    if (!text.ok()) return Err("证书更新失败:" + text.err().Error());
    if (Contains(*text, "Cert success")) return std::string();
    if (Contains(*text, kTxtMark)) {
        auto lines = GetTxtRecord(*text);
        // Only the first record is returned: "a  x\nb  y" gives "a  x". With a single record find
        // gives npos, and substr then keeps the whole line.
        if (!lines.empty()) return lines.substr(0, lines.find('\n'));
    }
    return Err("证书更新失败:");
}

// Returns how many certificates were renewed. A failure at one site is logged and the loop goes
// on; an unreadable list gives 0.
int RenewDueCertificates(int days_left) {
    // Newest first is required: the loop below keeps the first row it meets for each site.
    auto rows = pub::M("ssl_info").Where("ssl_type = 'letsencrypt'").Order("id", "DESC").Select();
    if (!rows.ok()) {
        logging::Error("证书续签：读取证书列表失败：", rows.err().Error());
        return 0;
    }
    // The newest row of each site decides: older folders stay as they were.
    std::set<std::string> seen;
    int renewed = 0;
    for (const auto& row : *rows) {
        types::SslEntryJson e;
        // The decoding is tested first, so a row that cannot be decoded does not mark its site as
        // seen and an older row may still decide.
        if (FromJson(row, e) || !seen.insert(e.SiteId).second) continue;
        const std::string dir = SslStoreDir(e.SslName);
        const auto info = GetSslInfo(dir + "/fullchain.pem", dir + "/privkey.pem");
        std::tm tm{};
        // With days_left 30 the margin is 2592000 seconds: a certificate with 40 days left
        // (3456000) is skipped, one with 20 is renewed. An end date that does not parse counts as
        // due. timegm reads the date as UTC, matching its Z, and the int64_t cast keeps the
        // product from overflowing int.
        if (strptime(info.NotAfter.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) && timegm(&tm) - clock::Unix() > int64_t(days_left) * 86400)
            continue;
        if (e.ApplyType != "http") {
            // Manual DNS validation needs the administrator's new TXT records.
            logging::Error("证书续签：网站", e.SiteId, "的证书需手动DNS验证续签");
            continue;
        }
        auto domains = JsonDecode(e.Domains);
        std::vector<std::string> list;
        // The names are the keys of the stored object, the same form ApplyCert compares against;
        // anything else leaves the list empty and the site is skipped.
        if (domains.ok() && domains->is_object())
            for (auto& [d, _] : domains->items()) list.push_back(d);
        if (list.empty() || !IsAcmeDomain(list.front())) continue;
        // Strips the wildcard just as Prepare does. IssueHttp deploys from the folder named here
        // while RenewCert picks its own through Prepare, so both must arrive at the same name.
        std::string first = list.front().rfind("*.", 0) == 0 ? list.front().substr(2) : list.front();
        auto r = IssueHttp(list, GetSslEmail(), e.SiteId, FolderName(first));
        if (r.ok()) ++renewed;
        else logging::Error("证书续签失败：", e.SiteId, " ", r.err().Error());
    }
    return renewed;
}

}  // namespace acme

ResponsePtr Acmesh::InstallAcme(core::Request& r) {
    AcmeInfo in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    // The name follows --server on acme.sh's command line, where a leading dash could be read as
    // another option.
    if (in.Server.empty() || in.Server.front() == '-') return Fail("参数错误");
    if (Err e = acme::InstallAcme(acme::GetSslEmail(), in.Server)) return Fail(e);
    return Success("success--121");
}

ResponsePtr Acmesh::ApplyCert(core::Request& r) {
    AcmeInfo in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    // Costs little when the client is in place, and lets a first issuance work on a host where
    // acme.sh has not been set up.
    if (Err e = acme::InstallAcme(acme::GetSslEmail(), "letsencrypt")) {
        logging::Error("安装acme失败:", e.Error());
        return Fail("安装acme失败:" + e.Error());
    }
    auto out = acme::ApplyCert(in.Domain, in.Types, acme::GetSslEmail(), in.SiteId);
    if (!out.ok()) {
        logging::Error("申请证书失败:", out.err().Error());
        return Fail(out.err());
    }
    return Success(*out);
}

// Unlike ApplyCert this does not install the client first; it relies on the store an earlier
// issuance left.
ResponsePtr Acmesh::RenewCert(core::Request& r) {
    AcmeInfo in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    auto out = acme::RenewCert(in.Domain, acme::GetSslEmail(), in.Types, in.SiteId);
    if (!out.ok()) return Fail(out.err());
    return Success(*out);
}

// Takes nothing from the request. A success with empty text means there is no record to show.
ResponsePtr Acmesh::GetTest(core::Request&) {
    auto out = acme::GetCert();
    if (!out.ok()) return Fail(out.err());
    return Success(*out);
}

void RegisterAcmesh() {
    // Static so that the address handed to the registry stays valid after this function returns.
    static Acmesh instance;
    core::RegisterModule(&instance, "Acmesh",
                         {PL_METHOD(Acmesh, InstallAcme), PL_METHOD(Acmesh, ApplyCert), PL_METHOD(Acmesh, RenewCert),
                          PL_METHOD(Acmesh, GetTest)});
    // The start-up step makes sure acme.sh is there before the first issuance or renewal. Where
    // installing is not allowed, a missing client is the administrator's choice, not a failure.
    providers::SetAcmeInstaller([] {
        Err e = acme::InstallAcme(acme::GetSslEmail(), "letsencrypt");
        if (e && !InstallAllowed()) {
            logging::Info("安装acme失败:", e);
            return Err();
        }
        return e;
    });
}

}  // namespace pl::modules
