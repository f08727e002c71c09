/*
 * Renders a site record as nginx configuration and puts it into effect. ParseSiteJson is the way
 * in: it removes the vhost of a disabled site, or writes the user include and the vhost, then
 * calls ReloadNginx to test the result and queue a reload. RenderSiteConf joins the parts in a
 * fixed order: ParseUpstreamConf gives a complete block, ParseRootJson opens the server block, the
 * following parts go inside it, and RenderSiteConf itself writes the closing brace. The parts
 * therefore make valid text only together and in that order.
 */
#include "modules/site_nginx.h"

#include <algorithm>
#include <set>
#include <vector>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/logging/logging.h"
#include "public/waf_config.h"
#include "public/checks.h"
#include "public/engine_control.h"
#include "public/engine_files.h"
#include "public/file_undo.h"
#include "public/files_together.h"
#include "public/nginx_set_aside.h"
#include "public/scheduler.h"
#include "types/paths.h"
#include "types/site.h"

namespace pl::modules {
namespace {

std::string Join(const std::vector<std::string>& list, std::string_view sep = " ") {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += sep;
        out += list[i];
    }
    return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// cannot loop for ever. The searched text must not be empty.
void ReplaceEvery(std::string& s, std::string_view from, std::string_view to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// An empty method is nginx's own round robin.
std::string Algorithm(const types::SiteJson& site) {
    const auto& a = site.Server.Upstream.PollingAlgorithm;
    return a.empty() ? "round_robin" : a;
}

// An empty scheme would print "://name".
std::string Protocol(const types::SiteJson& site) {
    const auto& p = site.Server.Upstream.SourceProtocol;
    return p.empty() ? "http" : p;
}

// These are compared as plain text with the stored argument, not run as expressions.
// ParseLocationJson prints nothing for a location that matches one exactly.
bool Suppressed(const std::string& args) {
    return args == R"(^/\.well-known/)" || args == R"(\.*\.(gif|jpg|jpeg|png|bmp|swf|js|css|woff|woff2)$)" ||
           args == "static";
}

// Part d, the WAF engine's 502 page.
constexpr const char* kErrorPageBlock =
    "\terror_page 502 /502.html;\n\tlocation = /502.html {\n\t\troot /etc/nginx/waf/html;\n\t}\n\n";
// Part f: $host_optimize is the Host header, or "default" without one.
constexpr const char* kHostBlock =
    "\tset $host_optimize $http_host;\n\tif ($http_host = \"\") {\n\t\tset $host_optimize \"default\";\n\t}\n\n";
// The HTTPS redirect; its trailing blank starts the next part.
constexpr const char* kForceHttpsBlock =
    "\tif ($server_port !~ 443) {\n\t\trewrite \"^(/.*)$\" https://$host$1 permanent;\n\t}\n\n ";

// Goes to stdout besides being returned to the caller; the flush makes it appear at once even when
// stdout is a pipe or a file.
void PrintError(const Err& e) {
    std::fputs(("Error: " + e.Error() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The lock is held until the function returns. A file that is already gone counts as removed, so
// disabling a site twice is no error.
Err RemoveEngineFile(const std::string& path) {
    auto lock = pub::EngineFileLock::Acquire(path);
    if (!lock.ok()) return lock.err();
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return Err::FromErrno("remove " + path);
    return {};
}

}  // namespace

std::string SiteVhostPath(std::string_view site_id) { return types::NginxVhostDir() + std::string(site_id) + ".conf"; }
std::string SiteUserIncludePath(std::string_view site_id) {
    return types::NginxUserDir() + std::string(site_id) + ".conf";
}

// Has to run before ParseSiteJson replaces or removes the files, since only what was saved earlier
// can be put back.
Err SaveSiteTexts(pub::FileUndo& undo, std::string_view site_id) {
    for (const auto& path : {SiteUserIncludePath(site_id), SiteVhostPath(site_id)})
        if (Err e = undo.Save(path)) return e;
    return {};
}

std::string ParseUpstreamConf(const types::SiteJson& site) {
    const auto& up = site.Server.Upstream;
    const std::string algo = Algorithm(site);
    std::string t = "upstream " + up.Name + " {\n";
    // Other methods are stored under their directive's own name and printed as they are. Round
    // robin is nginx's default and has no directive, and sticky needs arguments, so it gets its
    // own line.
    if (algo != "round_robin" && algo != "sticky") t += "\t" + algo + ";\n";
    if (algo == "sticky") t += "\tsticky name=pl_waf_route expires=12h httponly secure;\n";
    for (const auto& s : up.Server) {
        // Servers that are switched off are left out altogether. nginx refuses an upstream block
        // without servers, so at least one has to stay on.
        if (s.Status != "1" && s.Status != "2") continue;
        std::string addr = pub::ReplaceHttp(s.Address);
        // Any colon in the address is taken as a port. Without one nginx would assume port 80,
        // which is wrong for an https origin, whether the scheme stands in the address or in the
        // site's setting.
        if (!Contains(addr, ":") && (Contains(s.Address, "https://") || Contains(up.SourceProtocol, "https")))
            addr += ":443";
        std::string timeout = s.FailTimeout;
        // Accepts the time with or without its unit: "10" and "10s" both print as "10s".
        std::erase(timeout, 's');
        t += "\tserver " + addr + " max_fails=" + s.MaxFails + " fail_timeout=" + timeout + "s";
        if (algo == "round_robin") t += " weight=" + s.Weight;
        if (s.Status == "2") t += " backup";
        t += ";\n";
    }
    t += "}\n\n";
    return t;
}

std::string ParseRootJson(const types::SiteJson& site) {
    const auto& s = site.Server;
    const std::string d = site.SiteID == types::kWildcardSiteId ? " default_server" : "";
    std::string t = "server {\n";
    // nginx refuses the same listen twice in one server block, so a repeated port is printed once.
    std::set<std::string> printed;
    for (const auto& p : s.ListenPort) {
        if (!printed.insert(p).second) continue;
        t += "\tlisten " + p + d + ";\n";
        if (s.ListenIpv6 == 1) t += "\tlisten [::]:" + p + d + ";\n";
    }
    if (s.Ssl.IsSsl == 1) {
        std::set<std::string> ssl_printed;
        for (const auto& p : s.ListenSslPort)
            if (ssl_printed.insert(p).second) t += "\tlisten " + p + d + " ssl http2;\n";
        if (s.ListenIpv6 == 1) {
            // The second pass goes over the same ports for IPv6, so the set has to start empty or
            // nothing would be printed.
            ssl_printed.clear();
            for (const auto& p : s.ListenSslPort)
                if (ssl_printed.insert(p).second) t += "\tlisten [::]:" + p + d + " ssl http2;\n";
        }
    }
    // The wildcard site ignores its stored names in favour of "_". The site id always comes first
    // in server_name, which keeps the directive valid even with an empty list.
    const std::string names = site.SiteID == types::kWildcardSiteId ? "_" : Join(s.ServerName);
    t += "\tserver_name " + site.SiteID + " " + names + ";\n";
    t += "\tindex " + Join(s.Index) + ";\n";
    t += "\troot " + s.Root + ";\n\n";
    return t;
}

std::string ParseSSLJson(const types::SiteJson& site) {
    const auto& ssl = site.Server.Ssl;
    std::string t;
    // These values are printed without a test for emptiness, so a site with TLS on must carry all
    // of them. An empty protocol list would give "ssl_protocols ;", which nginx rejects when
    // ReloadNginx tests it.
    if (ssl.IsSsl == 1) {
        t += "\tssl_certificate " + ssl.SSLCertificate + ";\n";
        t += "\tssl_certificate_key " + ssl.SSLCertificateKey + ";\n";
        t += "\tssl_protocols " + Join(ssl.SSLProtocols) + ";\n";
        t += "\tssl_ciphers " + Join(ssl.SSLCiphers) + ";\n";
        t += "\tssl_prefer_server_ciphers " + ssl.SSLPreferServerCiphers + ";\n";
        t += "\tssl_session_cache " + Join(ssl.SSLSessionCache) + ";\n";
        t += "\tssl_session_timeout " + ssl.SSLSessionTimeout + ";\n";
        t += "\tadd_header " + Join(ssl.AddHeader) + ";\n";
        t += "\terror_page " + Join(ssl.ErrorPage) + ";\n\n";
    }
    if (ssl.ForceHttps == 1) t += kForceHttpsBlock;
    return t;
}

std::string ParseGzip(const types::SiteJson& site) {
    const auto& g = site.Server.Gzip;
    // Printing nothing is not the same as "gzip off": the site then follows whatever the enclosing
    // http block sets.
    if (!g.Status) return {};
    std::string t = "\tgzip on;\n";
    t += "\tgzip_min_length " + g.GzipMinLength + ";\n";
    t += "\tgzip_buffers " + Join(g.GzipBuffers) + ";\n";
    t += "\tgzip_http_version " + g.GzipHttpVersion + ";\n";
    t += "\tgzip_comp_level " + g.GzipCompLevel + ";\n";
    t += "\tgzip_types " + Join(g.GzipTypes) + ";\n";
    if (g.GzipVary) t += "\tgzip_vary on;\n";
    t += "\tgzip_proxied " + Join(g.GzipProxied) + ";\n";
    t += "\tgzip_disable \"MSIE [1-6]\\.\";\n\n";
    return t;
}

// Priority "^~" with argument "/img" opens "location ^~ /img {", while "@" with "back" must be
// joined without a blank as "location @back {". The opening brace is written only with an argument
// and the closing one in either case, so MatchArguments has to be filled unless the location is
// suppressed.
std::string ParseLocationJson(const std::string& host, const std::string& protocol, const types::LocationJson& l,
                              const types::SiteJson& site) {
    if (Suppressed(l.MatchArguments)) return {};
    std::string t = "\tlocation ";
    if (!l.MatchPriority.empty()) t += l.MatchPriority;
    if (!l.MatchArguments.empty()) {
        if (l.MatchPriority == "@") t += l.MatchArguments + " {\n";
        else t += " " + l.MatchArguments + " {\n";
    }
    if (!l.ProxyPass.empty()) {
        t += "\t\tproxy_pass " + protocol + "://" + l.ProxyPass + ";\n";
        ReplaceEvery(t, "://://", "://");
        logging::Debug("proxy_pass:", l.ProxyPass);
        logging::Debug("protocol:", protocol);
    }
    // A bare "Host" entry stands for the site's own Host value; any other entry must already hold
    // both header name and value.
    for (const auto& h : l.ProxySetHeader) t += "\t\tproxy_set_header " + (h == "Host" ? "Host " + host : h) + ";\n";
    // $host_optimize is set by kHostBlock, which RenderSiteConf puts into the same server block;
    // without it nginx would refuse the unknown variable.
    if (l.MatchPriority.empty() || l.MatchPriority == "@")
        t += "\t\tproxy_ssl_server_name on;\n\t\tproxy_ssl_name $host_optimize;\n";
    if (!l.ProxyCache.empty()) t += "\t\tproxy_cache " + l.ProxyCache + ";\n";
    const auto& pi = site.Server.ProxyInfo;
    // All three time-outs are needed. If one is empty, none is printed, nor is the body size, and
    // nginx's inherited values apply.
    if (l.MatchPriority.empty() && !pi.ProxyConnectTimeout.empty() && !pi.ProxySendTimeout.empty() &&
        !pi.ProxyReadTimeout.empty()) {
        t += "\t\tproxy_connect_timeout " + pi.ProxyConnectTimeout + ";\n";
        t += "\t\tproxy_send_timeout " + pi.ProxySendTimeout + ";\n";
        t += "\t\tproxy_read_timeout " + pi.ProxyReadTimeout + ";\n";
        // An empty size leaves nginx's own limit.
        if (!site.Server.Client.MaxBodySize.empty())
            t += "\t\tclient_max_body_size " + site.Server.Client.MaxBodySize + ";\n";
    }
    if (!l.Allow.empty()) t += "\t\tallow " + l.Allow + ";\n";
    if (!l.Deny.empty()) t += "\t\tdeny " + l.Deny + ";\n";
    if (!l.TryFiles.empty()) t += "\t\ttry_files " + Join(l.TryFiles) + ";\n";
    if (!l.Expires.empty()) t += "\t\texpires " + l.Expires + ";\n";
    if (!l.AccessLog.empty()) t += "\t\taccess_log " + l.AccessLog + ";\n";
    if (!l.ErrorLog.empty()) t += "\t\terror_log " + l.ErrorLog + ";\n";
    // Both branches close the location block, so nothing may be added to it after this point.
    if (!l.Return.empty()) t += "\t\treturn " + l.Return + ";\n\t}\n\n";
    else t += "\n\t}\n\n";
    return t;
}

std::string RenderSiteConf(const types::SiteJson& site) {
    const auto& s = site.Server;
    std::string t = ParseUpstreamConf(site);
    t += ParseRootJson(site);
    t += ParseSSLJson(site);
    t += kErrorPageBlock;
    t += ParseGzip(site);
    t += kHostBlock;
    t += "\tinclude /etc/nginx/user/" + site.SiteID + ".conf;\n\n";
    // Looked up on each render, so creating or deleting the marker shows only when the site is
    // next rendered.
    if (common::PathExists(common::AbsPath("./data/ssl_debug")))
        t += "\tlocation ~ ^/\\.well-known/acme-challenge {\n\t\troot /www/wwwroot/" + site.SiteID + ";\n\t}\n";
    const std::string protocol = Protocol(site);
    const auto& list = s.Location;
    // Among regular expression locations nginx takes the first match in file order, so the order
    // of these groups and of the entries in them decides which one answers.
    for (const auto* group :
         {&list.LocationNot, &list.LocationAt, &list.LocationRegex, &list.LocationTilde, &list.LocationStar})
        for (const auto& l : *group) t += ParseLocationJson(s.Upstream.Host, protocol, l, site);
    const auto& local = s.Log.LogSetting.Local;
    // The optional second word of access_log is the name of a log format, so the nginx
    // configuration must define a format called "access_log" outside this block.
    t += "\n\taccess_log " + Join(local.AccessLog) + (pub::GetCdnRule(site.SiteID) ? " access_log" : "") + ";\n";
    t += "\terror_log " + Join(local.ErrorLog) + ";\n";
    t += "}\n";
    return t;
}

std::vector<std::string> RefusedSites(std::string_view nginx_output) {
    const std::string dir = types::NginxVhostDir();
    std::vector<std::string> out;
    for (const auto& path : pub::RefusedFiles(nginx_output)) {
        // A vhost, or a user include given as its site's vhost; the forwarding file is no site.
        if (!path.starts_with(dir) || !path.ends_with(".conf")) continue;
        // Strips the folder and the five characters of ".conf": with a folder of 9 characters,
        // "/n/vhost/site1.conf" has 19, and 19 - 9 - 5 leaves the five of "site1". The folder must
        // end in a slash, as SiteVhostPath also expects.
        std::string id = path.substr(dir.size(), path.size() - dir.size() - 5);
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    }
    return out;
}

// The test runs now and its error is returned, but the reload is only queued for a second later.
// Success therefore means that the test passed, not that nginx already serves the new text.
Err ReloadNginx(std::string_view own_site) {
    if (Err e = pub::TestNginxSettingAside(own_site.empty() ? std::string() : SiteVhostPath(own_site))) return e;
    (void)pub::AddTaskOnce([] { pub::OnlyReloadNginx(); }, std::chrono::seconds(1));
    return {};
}

// A failed test at the end leaves the new files in place, since nothing here restores the old
// ones. A caller that wants them back calls SaveSiteTexts first.
Err ParseSiteJson(types::SiteJson site) {
    // The id names both files.
    if (!common::IsPlainComponent(site.SiteID)) return Err("参数错误");
    const std::string vhost = SiteVhostPath(site.SiteID);
    // Only the vhost is removed; the user include stays on disk, where no vhost of this site names
    // it any more.
    if (site.Status == 0) {
        if (Err e = RemoveEngineFile(vhost)) {
            PrintError(e);
            return e;
        }
    } else {
        // Written together, the include renamed first: a vhost never names a file that is not there.
        const std::string include = SiteUserIncludePath(site.SiteID);
        // Both locks are taken in one call and end with this block, so they are no longer held
        // when ReloadNginx runs.
        auto locks = pub::EngineFileLocks::Acquire({include, vhost});
        if (!locks.ok()) {
            PrintError(locks.err());
            return locks.err();
        }
        std::vector<common::AtomicWrite> writes;
        for (const auto& [path, text] : {std::pair{include, site.Server.UserIncludeText},
                                         std::pair{vhost, RenderSiteConf(site)}}) {
            common::AtomicWrite w;
            w.path = path;
            // Path and text are captured by copy because the write runs after this loop, when the
            // pairs it walks over are gone.
            w.fill = [path, text](int fd) { return common::WriteAll(fd, text, path); };
            writes.push_back(std::move(w));
        }
        for (const Err& e : pub::WriteFilesWith(std::move(writes), true)) {
            if (!e) continue;
            PrintError(e);
            return e;
        }
    }
    if (Err e = ReloadNginx(site.SiteID)) {
        logging::Debug("重载nginx失败", e);
        return e;
    }
    return {};
}

}  // namespace pl::modules
