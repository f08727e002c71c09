/*
 * Creates and deletes file-held sites and builds the records they consist of. AddSite tests a
 * request against the live sites, records the state it may change, and lets AddSiteJson write the
 * registry, domain, certificate and site files; WAF settings, nginx text and the reload follow,
 * and a failure in these steps restores the recorded state. DeleteSite unregisters the site first,
 * then removes its files and settings and reloads nginx. Both hold the site set mutex while they
 * read and change the registry, and take the site's file locks after it.
 */
#include "public/site_create.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "public/checks.h"
#include "public/convert.h"
#include "public/domains.h"
#include "public/engine_control.h"
#include "public/nginx_set_aside.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/site_edit.h"
#include "public/site_internal.h"
#include "public/site_json.h"
#include "public/site_nginx.h"
#include "public/site_protection_cleanup.h"
#include "public/site_ssl.h"
#include "public/tcp_load_balance.h"
#include "public/validate/validate.h"
#include "public/waf_config.h"
#include "types/paths.h"

namespace pl::pub {
namespace {

using site_detail::Print;

constexpr const char* kWildcardName = "通配所有域名";
constexpr const char* kAddWayRefused = "暂不支持此添加方式！你可以用此域名创建一个新的网站！";

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The needle must not be empty: an empty one is found at every position and erases nothing, so the
// loop would not end.
std::string RemoveAll(std::string s, const std::string& what) {
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p)) s.erase(p, what.size());
    return s;
}

bool StartsWith(const std::string& s, const char* lead) { return s.rfind(lead, 0) == 0; }

// Keeps first-seen order, which matters for ports: HttpsListen turns the first one into the TLS
// listener.
void AddOnce(std::vector<std::string>& list, const std::string& v) {
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// A requested entry as the clash tests read it: scheme removed when it leads, lower-cased.
std::string ClashForm(const std::string& entry) {
    std::string e = StartsWith(entry, "http://") || StartsWith(entry, "https://") ? ReplaceHttp(entry) : entry;
    return Lower(e);
}

// Every registered file-held site whose record and vhost text exist, with its record.
template <class Fn>
Err ForEachLiveSite(const Fn& fn) {
    // Only a registry that can't be read is returned as an error. A single site with a missing
    // file, an unreadable record or no server names is passed over, so one damaged site doesn't
    // stop the walk for the rest.
    auto ids = GetSiteId();
    if (!ids.ok()) return ids.err();
    for (const auto& [id, _] : ids->items()) {
        // The id becomes part of file paths just below, so one that isn't a plain path component
        // is dropped before any path is built from it.
        if (!common::IsPlainComponent(id)) continue;
        if (!common::PathExists(SiteJsonPath(id)) || !common::PathExists(SiteVhostPath(id))) continue;
        auto site = GetSiteJson(id);
        if (!site.ok() || site->Server.ServerName.empty()) continue;
        fn(id, *site);
    }
    return {};
}

bool Registered(const std::string& site_id) {
    auto ids = GetSiteId();
    return ids->is_object() && ids->contains(site_id);
}

// Code "0" is the refused port of CheckDomainIp; any other code gets the address message, so this
// is meant to be called only once Failed() is true. The origin flag picks the wording and leaves
// out the debug line.
Err EntryCheckError(const DomainIpCheck& c, bool origin) {
    if (c.code == "0") {
        if (!origin) logging::Debug("端口不正确");
        return Err(origin ? "源站端口不正确,端口范围为1-65535" : "防护域名端口不正确,端口范围为1-65535");
    }
    if (!origin) logging::Debug("域名地址不正确");
    return Err(origin ? "源站地址不正确，请参考如下正确填写：<br />http://192.168.10.10:8080"
                      : "防护域名地址不正确，请参考如下正确填写：<br />192.168.10.10:8080");
}

// The listen entries of a new HTTPS site: the first port becomes the TLS listener (80 moves to
// 443), later ports other than 443 stay plain, and plain 80 is always there.
std::vector<std::vector<std::string>> HttpsListen(const std::vector<std::string>& ports) {
    // Ports {"80", "8080"} give 8080, 80 and "443 ssl http2"; ports {"8443", "80"} give 80 and
    // "8443 ssl http2". In the second case 80 is already among the plain entries and isn't added
    // twice.
    if (ports.empty()) return {{"80"}, {"443 ssl http2"}};
    const std::string tls = ports.front() == "80" ? "443 ssl http2" : ports.front() + " ssl http2";
    std::vector<std::vector<std::string>> out;
    // Starts at 1 because the first port has already become the TLS entry; a later 443 is dropped
    // so that it isn't also opened as a plain listener.
    for (size_t i = 1; i < ports.size(); ++i)
        if (ports[i] != "443") out.push_back({ports[i]});
    if (std::none_of(out.begin(), out.end(), [](const auto& e) { return e.front() == "80"; })) out.push_back({"80"});
    out.push_back({tls});
    return out;
}

}  // namespace

Err EraseSiteConfigEntry(const std::string& site_id) {
    const auto [mirror, engine] = SiteConfigFiles();
    // Both files are locked in one call and stay locked until the return, so another holder of
    // these locks can't write between the two updates.
    auto locks = EngineFileLocks::Acquire({mirror, engine});
    if (!locks.ok()) return locks.err();
    auto erase = [&](Json& all) -> Err {
        if (!all.is_object()) return Err("site.json: the per-site settings are not a JSON object");
        all.erase(site_id);
        return {};
    };
    if (Err e = UpdateJsonFile(engine, erase)) return e;
    // The mirror too, or the next write of both copies would bring the site back.
    if (common::PathExists(mirror)) return UpdateJsonFile(mirror, erase);
    return {};
}

Err RemovePath(const std::string& path) {
    std::error_code ec;
    // Asked before the removal, since afterwards nothing is left to tell a folder from a file for
    // the message.
    const bool dir = common::IsDir(path);
    auto lock = EngineFileLock::Acquire(path);
    if (!lock.ok()) return lock.err();
    // remove_all counts what it removed and reports no error for a missing path, so removing
    // something already gone succeeds and just prints nothing.
    const auto n = std::filesystem::remove_all(path, ec);
    if (ec) return Err("remove " + path + ": " + ec.message());
    if (n > 0) Print((dir ? "删除文件夹成功:" : "删除文件成功:") + path);
    return {};
}

// ---- registry ----

Err WriteSiteID(const std::string& key, const std::string& value) {
    const std::string path = types::SiteIdJsonPath();
    // Held from the read to the write: the whole registry is rewritten, so an entry added by
    // another writer in between would be lost.
    auto lock = EngineFileLock::Acquire(path);
    if (!lock.ok()) return lock.err();
    auto current = GetSiteId();
    if (!current.ok() && !IsNotExist(current.err())) return current.err();  // printed by GetSiteId
    // A registry that doesn't exist yet starts as an empty object, which is how the first site
    // gets in. An undecodable one was returned above, so it isn't overwritten.
    Json ids = current.ok() ? *current : Json::object();
    ids[key] = value;
    auto text = EncodeJsonFile(ids);
    if (!text.ok()) {
        Print("Error decoding JSON: " + text.err().Error());
        return text.err();
    }
    if (Err e = WriteEngineFile(path, *text)) {
        Print("写入siteId.json失败");
        return e;
    }
    return {};
}

Err DeleteSiteId(const std::string& site_id) {
    const std::string path = types::SiteIdJsonPath();
    auto lock = EngineFileLock::Acquire(path);
    if (!lock.ok()) return lock.err();
    auto ids = GetSiteId();
    if (!ids.ok() && !IsNotExist(ids.err())) return ids.err();  // undecodable: printed by GetSiteId
    // A missing registry or an unknown id counts as success. AddSite's undo relies on this, as it
    // may run before WriteSiteID has stored anything.
    if (!ids.ok() || !ids->contains(site_id)) {
        Print("网站ID不存在");
        return {};
    }
    ids->erase(site_id);
    auto text = EncodeJsonFile(*ids);
    if (!text.ok()) return text.err();
    if (Err e = WriteEngineFile(path, *text)) {
        Print("写入siteid.json失败");
        return e;
    }
    return {};
}

// ---- entry checks ----

DomainIpCheck CheckDomainIp(const std::vector<std::string>& entries, bool ssl) {
    DomainIpCheck r;
    std::vector<std::string> hosts, ports;
    bool named = false;
    // Returns the result as it stands, so a refused list carries empty hosts and ports: these are
    // moved in only after the loop has accepted each entry.
    auto stop = [&](const char* code) {
        r.code = code;
        return r;
    };
    for (const auto& raw : entries) {
        std::string e = RemoveAll(RemoveAll(common::TrimSpace(Lower(raw)), "https://"), "http://");
        bool wildcard = false;
        if (e.size() > 1 && StartsWith(e, "*.")) {
            e.erase(0, 2);
            wildcard = true;
        }
        if (!validate::IsHost(e)) return stop("2");
        std::string host = e, port;
        const size_t colon = e.find(':');
        if (colon == std::string::npos) {
            // An entry without a port takes the default of its protocol, 443 with ssl and 80
            // without, so ports gets a value for each accepted entry.
            port = ssl ? "443" : "80";
            r.tags.push_back({{host, port}});
        } else {
            host = e.substr(0, colon);
            const size_t second = e.find(':', colon + 1);
            // The port is the text between the first colon and a second one, or the end of the
            // entry.
            port = e.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
            if (IsStringValid(host) && !IsIpv4(host)) return stop("1");
            if (!IsHostName(host)) return stop("2");
            if (!validate::IsPort(port)) return stop("0");
            r.tags.push_back({{(wildcard ? "*." : "") + host, port}});
        }
        // Hosts and ports are gathered without duplicates and separately, so their pairing
        // survives only in tags: "a.com:80" and "b.com:81" give hosts {a.com, b.com} and ports
        // {80, 81}.
        AddOnce(ports, port);
        AddOnce(hosts, (wildcard ? "*." : "") + host);
        if (!IsStringValid(host)) named = true;
    }
    r.hosts = std::move(hosts);
    r.ports = std::move(ports);
    // Set only when the whole list was accepted and at least one host fails IsStringValid;
    // otherwise the result keeps its initial code.
    if (named) r.code = "3";
    return r;
}

DomainUse DomainIsAdd(const std::vector<std::string>& entries, const std::string& default_port,
                      const std::string& site_id) {
    // Works by name alone: an entry clashes when a live site already has its name, whatever port
    // either one uses. CheckDomain is the test that takes ports into account.
    DomainUse u;
    std::set<std::string> in_use;
    std::vector<std::string> own;
    Err e = ForEachLiveSite([&](const std::string& id, const SiteJson& site) {
        in_use.insert(site.Server.ServerName.begin(), site.Server.ServerName.end());
        if (id == site_id) own = site.Server.ServerName;
    });
    if (e) {
        Print("Error : " + e.Error());
        return {};
    }
    for (const auto& raw : entries) {
        const std::string entry = ClashForm(raw);
        const size_t colon = entry.find(':');
        const std::string name = entry.substr(0, colon);
        u.names.insert(name);
        // Explicit ports are recorded for each name, but the default port only for a name already
        // in use. With default "443", a bare "a.com" gets ports {"443"} if a live site has it and
        // no ports entry otherwise.
        if (colon != std::string::npos) u.ports[name].insert(entry.substr(colon + 1));
        if (in_use.count(name)) {
            u.clashes.insert(name);
            if (colon == std::string::npos) u.ports[name].insert(default_port);
        }
    }
    // True when a clashing name belongs to the site given as site_id, which lets a caller tell a
    // clash with its own names from one with another site.
    u.own = std::any_of(own.begin(), own.end(), [&](const std::string& n) { return u.clashes.count(n) > 0; });
    return u;
}

std::pair<std::string, bool> CheckDomain(const std::vector<std::string>& entries, const std::string& default_port) {
    // Holds "host:port" for each live site, with every server name combined with every listen
    // port, because an nginx server block answers for all its names on all its ports.
    std::set<std::string> taken;
    Err e = ForEachLiveSite([&](const std::string&, const SiteJson& site) {
        std::set<std::string> ports;
        for (const auto& l : site.Server.Listen) ports.insert(ListenPort(l));
        for (const auto& host : site.Server.ServerName)
            for (const auto& port : ports) taken.insert(host + ":" + port);
    });
    if (e) {
        Print("Error : " + e.Error());
        return {"", true};
    }
    // With nothing taken there can be no clash. The flag in the returned pair means free; the text
    // holds the clashing "host:port" when it is false.
    if (taken.empty()) return {"", true};
    std::vector<std::string> hosts, ports;
    for (const auto& raw : entries) {
        const std::string entry = ClashForm(raw);
        const size_t colon = entry.find(':');
        if (colon == std::string::npos) {
            AddOnce(hosts, entry);
            AddOnce(ports, default_port);
            continue;
        }
        AddOnce(hosts, entry.substr(0, colon));
        const size_t second = entry.find(':', colon + 1);
        AddOnce(ports, entry.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1));
    }
    // The new entries are combined in the same way: "a.com:81" and "b.com" with default "80" test
    // a.com:81, a.com:80, b.com:81 and b.com:80. The first pair found taken is returned.
    for (const auto& h : hosts)
        for (const auto& p : ports)
            if (taken.count(h + ":" + p)) return {h + ":" + p, false};
    return {"", true};
}

// ---- builders ----

UpstreamJson AddUpstreamJson(const std::string& method, const std::vector<std::string>& servers,
                             const std::string& name, const std::string& max_fails, UpstreamJson upstream,
                             const std::string& fail_timeout, const std::string& weight, int64_t status,
                             const std::string& note) {
    // Appends to the nodes already in the upstream passed in, while the name and polling method
    // further down replace the old ones.
    for (const auto& s : servers) {
        UpstreamSingleInfo node;
        node.Server = Lower(s);
        node.MaxFails = max_fails;
        // The unit is added here, so "600" is stored as "600s"; ModifyUpstreamJson stores its
        // argument as given.
        node.FailTimeout = fail_timeout + "s";
        node.Weight = weight;
        node.Status = status;
        node.Ps = note;
        node.AddTime = clock::Unix();
        // This random id is what ModifyUpstreamJson later finds the node by.
        node.Id = RandomStr(20);
        upstream.ServerNew.push_back(std::move(node));
    }
    upstream.Name = name;
    upstream.PollingAlgorithm = method;
    return upstream;
}

UpstreamJson ModifyUpstreamJson(const std::string& node_id, const std::string& server, const std::string& max_fails,
                                const std::string& fail_timeout, int64_t status, UpstreamJson upstream,
                                const std::string& weight, const std::string& note) {
    bool matched = false;
    for (auto& n : upstream.ServerNew) {
        // A matching node keeps its Id and AddTime; the other fields set here are replaced. An id
        // that matches nothing leaves an upstream with ServerNew nodes unchanged.
        if (n.Id != node_id) continue;
        matched = true;
        n.Server = server;
        n.MaxFails = max_fails;
        n.FailTimeout = fail_timeout;
        n.Weight = weight;
        n.Status = status;
        n.Ps = note;
    }
    // When only Server is filled there is no node that could match, so the edit becomes the first
    // ServerNew node. Server is then emptied, so the record doesn't hold its origins in both
    // forms.
    if (!matched && !upstream.Server.empty() && upstream.ServerNew.empty()) {
        UpstreamSingleInfo node;
        node.Server = server;
        node.MaxFails = max_fails;
        node.FailTimeout = fail_timeout;
        node.Weight = weight;
        node.Status = status;
        node.Ps = note;
        node.AddTime = clock::Unix();
        node.Id = RandomStr(20);
        upstream.ServerNew.push_back(std::move(node));
        upstream.Server.clear();
    }
    return upstream;
}

Json AddLocationJson(const LocationArgs& a) {
    // An empty list is stored as null rather than as an empty array; empty strings among the other
    // settings stay strings.
    auto list = [](const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); };
    const std::pair<const char*, Json> items[] = {
        {"match_priority", a.match_priority}, {"match_arguments", a.match_arguments},
        {"proxy_pass", a.proxy_pass},         {"proxy_set_header", list(a.proxy_set_header)},
        {"proxy_next_upstream", list(a.proxy_next_upstream)},
        {"proxy_cache", a.proxy_cache},       {"allow", a.allow},
        {"deny", a.deny},                     {"try_files", list(a.try_files)},
        {"expires", a.expires},               {"access_log", a.access_log},
        {"error_log", a.error_log},           {"return", a.ret}};
    Json out = Json::array();
    // The result is an array of one-key objects in the order of the table, such as
    // [{"match_priority": "~"}, {"match_arguments": "..."}], not a single object. A reader has to
    // look through the elements for its key.
    for (const auto& [k, v] : items) {
        Json o = Json::object();
        o[k] = v;
        out.push_back(std::move(o));
    }
    return out;
}

SiteJson NewSiteJson(const std::string& site_id, const std::vector<std::string>& server_names,
                     const std::vector<std::string>& origins, bool https, const NewSiteSettings& s) {
    SiteJson site;
    site.DomainFirstName = site_id;
    site.SiteId = site_id;
    site.SiteName = s.site_name;
    site.AddTime = clock::Unix();
    site.IsSsl = https;
    // The conditional yields a temporary string whose life the reference extends, so an empty
    // origin list gives an empty text instead of a dangling reference.
    const std::string& first = origins.empty() ? std::string() : origins.front();
    site.SourceProtocol = first.substr(0, first.find(':')) == "https" ? "https://" : "http://";
    site.ProxyTimeout = {"600", "600", "600"};
    site.Client = {"500m", "500m"};

    auto& srv = site.Server;
    if (https) {
        srv.Listen = HttpsListen(s.ports);
        // The listen entries are set beforehand because the record is moved through AddSslJson and
        // assigned back. The object itself stays in place, so srv still refers to its Server
        // afterwards.
        site = AddSslJson(site_id, kDefaultSslCiphers, DefaultSslProtocols(), std::move(site));
    } else {
        for (const auto& p : s.ports) srv.Listen.push_back({p});
    }
    srv.ListenTag = s.listen_tags;
    srv.ListenIpv6 = true;
    srv.ServerName = server_names;
    srv.Index = {"index.html"};
    srv.Root = "/www/wwwroot/" + site_id;
    // Each pair is a condition and its body. The port test is an unanchored regular expression, so
    // 8443 matches 443 as well and isn't redirected; the second pair answers 403 for script and
    // archive names below /.well-known/.
    srv.If = {{"($server_port !~ 443)", "rewrite \"^(/.*)$\" https://$host$1 permanent"},
              {"( $uri ~ \"^/\\.well-known/.*\\.(php|jsp|py|js|css|lua|ts|go|zip|tar\\.gz|rar|7z|sql|bak)$\" )",
               "return 403"}};
    srv.UserInclude = "include /etc/nginx/user/" + site_id + ".conf;\n";
    // Each origin becomes a node with 2 max fails, a "600s" fail timeout, weight 1 and status 1.
    // The upstream takes the site id as its name.
    srv.Upstream = AddUpstreamJson(s.polling_algorithm, origins, site_id, "2", {}, "600", "1", 1, "");
    srv.Gzip.Status = "on";
    srv.Gzip.Gzip = {{"on"},
                     {"gzip_min_length 1k"},
                     {"gzip_buffers 4 16k"},
                     {"gzip_http_version 1.1"},
                     {"gzip_comp_level 3"},
                     {"gzip_types text/plain text/css text/xml  application/json application/javascript "
                      "application/xml+rss application/atom+xml image/svg+xml"},
                     {"gzip_vary on"},
                     {"gzip_proxied expired no-cache no-store private auth"},
                     {"gzip_disable \"MSIE [1-6]\\.\""}};

    // The part after the scheme is the upstream's name, not a real host, so it must stay equal to
    // the name given to AddUpstreamJson above.
    const std::string pass = site.SourceProtocol + site_id;
    auto& loc = srv.Location;
    loc.Host = s.host;
    LocationArgs root;
    root.match_arguments = "/";
    root.proxy_pass = pass;
    // The bare "Host" carries no value here; the value is kept in loc.Host. The Upgrade and
    // Connection headers are set explicitly because nginx doesn't pass them to an origin by
    // itself, and WebSocket handshakes need them.
    root.proxy_set_header = {"Host", "Upgrade $http_upgrade", "Connection \"upgrade\"", "X-Real-IP $remote_addr",
                             "X-Forwarded-For $proxy_add_x_forwarded_for"};
    root.proxy_next_upstream = {"error timeout invalid_header http_500 http_502 http_503 http_504"};
    root.proxy_cache = "off";
    loc.Prefix.push_back(AddLocationJson(root));
    // The fallback for static files: the try_files list below names "@static", so renaming this
    // location means changing that entry too.
    LocationArgs named;
    named.match_priority = "@";
    named.match_arguments = "static";
    named.proxy_pass = pass;
    named.proxy_set_header = {"Host", "X-Real-IP $remote_addr", "X-Forwarded-For $proxy_add_x_forwarded_for"};
    named.proxy_cache = "off";
    loc.Named.push_back(AddLocationJson(named));
    // A static file found on disk is served from there with an expiry of one hour; otherwise
    // try_files hands the request to @static and so to the origin.
    LocationArgs statics;
    statics.match_priority = "~";
    statics.match_arguments = "\\.*\\.(gif|jpg|jpeg|png|bmp|swf|js|css|woff|woff2)$";
    statics.try_files = {"$uri", "@static"};
    statics.expires = "1h";
    loc.Regex.push_back(AddLocationJson(statics));
    LocationArgs well_known;
    well_known.match_priority = "~";
    well_known.match_arguments = "^/\\.well-known/";
    well_known.allow = "all";
    loc.Regex.push_back(AddLocationJson(well_known));
    // Anchored at the start of the path but open at the end, so /.env, /.env.local and
    // /.git/config all match and get 404, while /sub/.env doesn't match this pattern.
    LocationArgs hidden;
    hidden.match_priority = "~";
    hidden.match_arguments = "^/(\\.user\\.ini|\\.htaccess|\\.git|\\.env|\\.svn|\\.project)";
    hidden.ret = "404";
    loc.Regex.push_back(AddLocationJson(hidden));

    const std::vector<std::string> format = {"'$remote_addr - $remote_user [$time_local] '",
                                             "'\"$request\" $status $body_bytes_sent '",
                                             "'\"$http_referer\" \"$http_user_agent\"'"};
    srv.Log.Format.AccessLog.Format = format;
    srv.Log.Format.ErrorLog.Format = format;
    srv.Log.LogSetting.Local.AccessLog = {"/www/wwwlogs/" + site_id + ".log"};
    srv.Log.LogSetting.Local.ErrorLog = {"/www/wwwlogs/" + site_id + ".error.log"};
    srv.Log.LogSetting.Remote.AccessLog = {"syslog", "ip:port", "siteName"};
    srv.Log.LogSetting.Remote.ErrorLog = {"syslog", "ip:port", "siteName"};
    srv.Log.LogSetting.Mode = "local";
    return site;
}

Err AddSiteJson(const std::string& site_id, const std::vector<std::string>& server_names,
                const std::vector<std::string>& origins, bool https, const NewSiteSettings& s) {
    // Writes step by step and takes nothing back itself: an error halfway leaves the earlier steps
    // in place, and AddSite's recorded undo reverts them.
    if (Err e = CheckSiteIdText(site_id)) return e;
    if (origins.empty()) return Err("源站地址不能为空");
    const auto [host, pass] = CheckSslInfo(s.fullchain, s.privkey, https);
    // Tested before the first write, so a bad certificate or key is refused with no file touched.
    // The host returned with it goes to AddCert below.
    if (!pass && https) return Err("添加网站失败，检测到错误的证书或密钥格式，请检查！");
    if (Err e = WriteSiteID(site_id, site_id)) {
        Print("写入siteid.json失败");
        return e;
    }
    if (Err e = common::MkdirAll(SiteRootPath(site_id), 0755)) {
        Print("创建网站根目录失败");
        return e;
    }
    if (Err e = WriteDomain(server_names, site_id)) {
        Print("写入domain.json失败");
        return e;
    }
    if (https)
        if (Err e = AddCert(s.privkey, s.fullchain, site_id, host)) return e;
    const SiteJson site = NewSiteJson(site_id, server_names, origins, https, s);
    const std::string user = SiteUserPath(site_id);
    // nginx refuses a configuration that includes a missing plain path, so the site's user file
    // has to exist before the reload, even if empty.
    if (!common::PathExists(user)) {
        // Under AddSite this path is already locked through LockSite, so the code depends on one
        // thread being able to take the same file lock again.
        auto lock = EngineFileLock::Acquire(user);
        if (!lock.ok()) return lock.err();
        // Opened without O_TRUNC, so a file that appears between the existence test and the lock
        // keeps its content.
        const int fd = ::open(user.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            Print("创建user_include文件失败");
            return Err::FromErrno("open " + user);
        }
        ::close(fd);
    }
    if (Err e = WriteSiteJson(site)) {
        Print("Error: " + e.Error());
        return e;
    }
    return {};
}

// ---- creation and deletion ----

Err AddSite(const AddSiteRequest& req) {
    std::vector<std::string> domains = req.domains;
    if (domains.empty()) return Err("域名不能为空");
    if (domains.size() == 1) {
        domains[0] = common::TrimSpace(RemoveAll(RemoveAll(Lower(domains[0]), "http://"), "https://"));
        if (domains[0].empty()) return Err("域名不能为空");
    }
    const bool catch_all = domains.size() == 1 && (domains[0] == "*" || domains[0] == "*.*");

    // Held until the return, so that two creations can't both pass the clash tests below and then
    // write the same name.
    std::lock_guard set_guard(site_detail::SiteSetMutex());
    if (catch_all) {
        auto ids = GetSiteId();
        if (!ids.ok() && !IsNotExist(ids.err())) return ids.err();  // none yet: no catch-all site either
        // The catch-all site counts as present only if it is registered and both its files exist;
        // a leftover registry entry alone doesn't block adding it again.
        if (ids->contains(kWildcardSiteId) && common::PathExists(SiteJsonPath(kWildcardSiteId)) &&
            common::PathExists(SiteVhostPath(kWildcardSiteId)))
            return Err("通配所有域名网站已经添加过");
    }
    const auto checked = CheckDomainIp(domains, req.https);
    const std::string default_port = req.https ? "443" : "80";
    if (!catch_all) {
        if (checked.Failed()) return EntryCheckError(checked, false);
        // A port already used by a TCP forward can't serve a site as well, whatever the domain.
        const auto forwarded = GetTcpAllPorts();
        for (const auto& p : checked.ports)
            if (forwarded.count(p)) return Err(p + "端口已经被占用！请更换端口");
        if (auto [clash, free] = CheckDomain(domains, default_port); !free)
            return Err("此域名已经在配置文件中监听该端口，请勿重复添加！</br>" + clash);
        // Refuses several names when one of them has more than one port: "a.com:80", "a.com:81"
        // and "b.com" are turned down, while "a.com:80" and "a.com:81" alone pass this test,
        // having a single name.
        const auto use = DomainIsAdd(domains, default_port, "");
        if (use.names.size() > 1 &&
            std::any_of(use.ports.begin(), use.ports.end(), [](const auto& p) { return p.second.size() > 1; }))
            return Err(kAddWayRefused);
    }
    if (req.origins.empty()) return Err("源站地址不能为空");
    if (const auto origins = CheckDomainIp(req.origins, req.https); origins.Failed())
        return EntryCheckError(origins, true);
    const std::string host = req.host.empty() || req.host == "$host" ? "$host_optimize" : req.host;
    // These two reach the nginx text as they are.
    if (!IsNginxValue(host) || !IsNginxValue(req.polling_algorithm)) return Err("参数错误");

    const std::string site_id = catch_all ? kWildcardSiteId : SiteIdFromDomain(req.domains.front());
    if (Err e = CheckSiteIdText(site_id)) return e;
    // Read before anything is written, because the undo below must know whether the registry entry
    // is this call's own. A catch-all site can get here with an entry left from before, and that
    // entry has to survive a failure.
    const bool was_registered = Registered(site_id);
    // One id for two domains (a.b.com and a_b.com): never let the new site take the other's files.
    if (!catch_all && (was_registered || common::PathExists(SiteVhostPath(site_id))))
        return Err("域名对应的网站ID【" + site_id + "】已被其他网站使用，请更换域名后添加");

    const auto [mirror_domains, engine_domains] = DomainsFiles();
    // Copies of the two files shared by the sites. The fail path drops them again; a successful
    // creation keeps them.
    if (Err e = BackupFile({engine_domains, types::SiteIdJsonPath()}, "", "")) return e;

    NewSiteSettings s;
    s.fullchain = req.fullchain;
    s.privkey = req.privkey;
    s.cdn = req.cdn;
    s.polling_algorithm = req.polling_algorithm;
    s.host = host;
    std::vector<std::string> names;
    if (catch_all) {
        s.site_name = kWildcardName;
        s.ports = {default_port};
        // "_" is the conventional nginx name for a catch-all server, as it matches no real host
        // name.
        names = {"_"};
    } else {
        s.site_name = req.site_name;
        s.ports = checked.ports;
        s.listen_tags = checked.tags;
        names = checked.hosts;
    }

    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return locks.err();
    // What this creation may change, to take back exactly that.
    auto restorer = site_detail::DomainElementRestorer(site_id);
    if (!restorer.ok()) return restorer.err();
    FileUndo undo;
    undo.OnUndo(std::move(*restorer));
    if (!was_registered) undo.OnUndo([site_id] { (void)DeleteSiteId(site_id); });
    // Derived from the same inputs as in AddSiteJson, so the certificate folder and files recorded
    // here are those AddCert is given the host for.
    const std::string cert_host = CheckSslInfo(req.fullchain, req.privkey, req.https).first;
    undo.SaveDir(SiteRootPath(site_id));
    if (req.https) {
        undo.SaveDir(SiteCertPath(site_id));
        undo.SaveDir(types::VhostSslDir() + cert_host);
    }
    // Recorded before AddSiteJson runs, since a state saved after the first write would already be
    // the new one. The certificate files are listed only for HTTPS, the only case in which AddCert
    // is called.
    std::vector<std::string> own = {SiteJsonPath(site_id), SiteVhostPath(site_id), SiteUserPath(site_id)};
    if (req.https)
        for (const auto& f : CertFiles(site_id, cert_host)) own.push_back(f);
    for (const auto& f : own)
        if (Err e = undo.Save(f)) return e;

    // The exit for failures once everything is recorded. A plain return from the steps below would
    // leave a half-made site behind.
    auto fail = [&](const Err& e) {
        undo.Restore();
        RemoveBackupFile({engine_domains, types::SiteIdJsonPath()});
        return e;
    };
    if (Err e = AddSiteJson(site_id, names, req.origins, req.https, s)) return fail(e);
    if (Err e = CreateWafConfigJson(site_id, req.cdn)) return fail(e);
    if (Err e = SetCdn(site_id, req.cdn)) return fail(e);
    // The reload reads the rendered text, so rendering has to come first. A refused reload also
    // goes through fail, so the new site's files are then taken back.
    if (Err e = RenderSiteConf(site_id)) return fail(e);
    const auto start = std::chrono::steady_clock::now();
    if (Err e = ReloadNginxSettingAside(SiteVhostPath(site_id))) return fail(e);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    logging::Debug("添加网站 重载Nginx耗时：", std::to_string(ms.count()) + "ms");
    return {};
}

void DelAddSiteInfo(const std::string& site_id) {
    // The id is checked first because the paths removed recursively below are built from it; a
    // refused id ends the call with nothing touched.
    if (CheckSiteIdText(site_id)) return;
    for (const auto& p : {SiteRootPath(site_id), SiteCertPath(site_id), SiteJsonPath(site_id),
                          SiteVhostPath(site_id), SiteUserPath(site_id)}) {
        std::error_code ec;
        auto lock = EngineFileLock::Acquire(p);
        // Best effort: a path whose lock can't be had is left in place and the rest still goes.
        // Nginx isn't reloaded here.
        if (lock.ok()) std::filesystem::remove_all(p, ec);
    }
    (void)DeleteSiteId(site_id);
    (void)DelSiteIdDomainFile(site_id);
}

Err DeleteSite(const std::string& site_id) {
    if (Err e = CheckSiteIdText(site_id)) return e;
    std::lock_guard set_guard(site_detail::SiteSetMutex());
    auto ids = GetSiteId();
    if (!ids.ok()) return ids.err();
    // Only an empty registry is an error. An id missing from a filled one goes on, since
    // DeleteSiteId accepts it, and files left from an earlier deletion are cleared.
    if (ids->empty()) return Err("没有网站");
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return locks.err();
    Print("开始删除网站");
    // Unregistering comes first: if it fails, the site's files are still whole. Once it succeeds,
    // the clash tests no longer see the site, as they walk the registry.
    if (Err e = DeleteSiteId(site_id)) {
        Print("删除siteid.json中的网站ID失败");
        return e;
    }
    const std::string logs = types::NginxLogDir();
    // Failures are ignored and missing paths count as removed, so one stubborn file doesn't stop
    // the rest. A vhost file that does remain makes AddSite refuse this id for a new ordinary
    // site.
    for (const auto& p : {SiteJsonPath(site_id), SiteVhostPath(site_id), SiteCertPath(site_id),
                          logs + site_id + ".log", logs + site_id + ".error.log", SiteRootPath(site_id),
                          SiteUserPath(site_id), SiteVhostPath(site_id) + std::string(kRefusedSuffix)})
        (void)RemovePath(p);
    (void)DelSiteIdDomainFile(site_id);
    if (Err e = EraseSiteConfigEntry(site_id)) return e;
    // Its regional, overseas and verification rules go with it; a failure there keeps the site gone.
    (void)DelSiteProtectionRules(site_id);
    Print("删除网站成功");
    // Nginx drops the site only with this reload, so it comes after the vhost file is gone. No
    // path is passed, as the deleted site has no vhost text left.
    return ReloadNginxSettingAside("");
}

}  // namespace pl::pub
