/*
 * Builds the record of a new site, turns records into site_info rows and back, and derives the
 * host and port pairs kept in site_check. A new site passes through CreateSiteJson, which checks
 * the ports and domains, picks an id and then calls ApplySiteDefaults; the id must exist by then
 * because paths, the upstream name and the default locations are made from it. Reading goes from
 * GetSiteJson through SiteJsonToBack, with SiteInfoColumns naming the columns both rely on.
 * Nothing here commits: WriteCheckRows works inside the caller's transaction.
 */
#include "modules/site_record.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "public/checks.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db/mysql.h"
#include "public/db/query.h"
#include "public/shell.h"
#include "types/site.h"

namespace pl::modules {
namespace {

// The suffixes tried run from 0 to 9999; when all are taken FreeSiteId returns an error instead of
// an id.
constexpr int kSiteIdCandidates = 10000;

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: an empty one matches at every position
// and the loop would not end.
void ReplaceEvery(std::string& s, std::string_view from, std::string_view to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

std::string SiteIdBase(const std::string& first_domain) {
    std::string base = first_domain;
    ReplaceEvery(base, "*.", "__");
    ReplaceEvery(base, ".", "_");
    ReplaceEvery(base, "https://", "");
    ReplaceEvery(base, "http://", "");
    ReplaceEvery(base, "：", "_");
    ReplaceEvery(base, ":", "_");
    return base;
}

std::string LowerAscii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The text matched literally by LIKE ... ESCAPE '!' (whatever the server's SQL mode).
std::string LikeLiteral(std::string_view text) {
    std::string out;
    for (char c : text) {
        // An underscore is a LIKE wildcard for one character, and ids are full of them: "a_com"
        // becomes "a!_com". The escape character itself is doubled.
        if (c == '!' || c == '%' || c == '_') out += '!';
        out += c;
    }
    return out;
}

// The first free "<base>_<n>". site_info compares ids without case, so the taken ones are
// compared the same way.
Result<std::string> FreeSiteId(const std::string& base) {
    // For the base "a_com" the pattern is "a!_com!_%": the base, a literal underscore, then
    // anything. It may also bring longer ids such as "a_com_b_0", which do no harm because the
    // lookup below compares whole ids.
    auto rows = pub::M("site_info").Field({"site_id"}).Where("site_id LIKE ? ESCAPE '!'", LikeLiteral(base) + "!_%").Select();
    if (!rows.ok()) return rows.err();
    std::unordered_set<std::string> taken;
    for (const auto& r : *rows) taken.insert(LowerAscii(pub::InterfaceToString(r["site_id"])));
    // Gaps are filled first: with "a_com_0" and "a_com_2" taken the result is "a_com_1".
    for (int i = 0; i < kSiteIdCandidates; ++i) {
        std::string id = base + "_" + std::to_string(i);
        if (!taken.count(LowerAscii(id))) return id;
    }
    return Err("网站ID【" + base + "】已经用完，请换一个域名");
}

std::string Text(const Json& v) { return v.is_string() ? v.get<std::string>() : pub::InterfaceToString(v); }

std::vector<std::string> TrimmedPorts(const std::vector<std::string>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) {
        std::string t = common::TrimSpace(p);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

types::LocationJson Location(std::string priority, std::string args) {
    types::LocationJson l;
    l.MatchPriority = std::move(priority);
    l.MatchArguments = std::move(args);
    return l;
}

// Needs SiteID to be set: both proxying locations pass to the upstream of that name, which
// ApplySiteDefaults names the same. The three lists are replaced, not extended.
void SetDefaultLocations(types::SiteJson& site) {
    const std::string& id = site.SiteID;
    auto& list = site.Server.Location;

    auto root = Location("", "/");
    root.ProxyPass = id;
    root.ProxySetHeader = {"Host", "Upgrade $http_upgrade", "Connection \"upgrade\"", "X-Real-IP $remote_addr",
                           "X-Forwarded-For $proxy_add_x_forwarded_for"};
    root.ProxyNextUpstream = {"error timeout invalid_header http_500 http_502 http_503 http_504"};
    root.ProxyCache = "off";
    list.LocationNot = {root};

    auto named = Location("@", "static");
    named.ProxyPass = id;
    named.ProxySetHeader = {"Host", "X-Real-IP $remote_addr", "X-Forwarded-For $proxy_add_x_forwarded_for"};
    named.ProxyCache = "off";
    list.LocationAt = {named};

    auto assets = Location("~", R"(\.*\.(gif|jpg|jpeg|png|bmp|swf|js|css|woff|woff2)$)");
    assets.TryFiles = {"$uri", "@static"};
    assets.Expires = "1h";
    auto well_known = Location("~", R"(^/\.well-known/)");
    well_known.Allow = "all";
    // The pattern has no end anchor, so "/.git/config" gets the 404 as well as "/.git".
    auto hidden = Location("~", R"(^/(\.user\.ini|\.htaccess|\.git|\.env|\.svn|\.project))");
    hidden.Return = "404";
    list.LocationRegex = {assets, well_known, hidden};
}

}  // namespace

std::string JoinComma(const std::vector<std::string>& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
    return out;
}

// Comparing the checked port with the input refuses any spelling that CheckedPort would hand back
// changed.
bool IsSitePort(std::string_view text) {
    auto p = pub::CheckedPort(text);
    return p.ok() && *p == text;
}

std::string PortRangeText(std::string_view port) { return "端口【" + std::string(port) + "】不正确，端口范围为1-65535"; }

bool IsWildcardDomainList(const std::vector<std::string>& domains) { return domains.size() == 1 && domains[0] == "*"; }

// Duplicates are dropped among the domains only, not against the seed. With an empty seed, the
// hosts c.test, b.test, a.test, b.test give c.test, a.test, b.test: the first domain stays in
// front and the rest are sorted.
std::vector<std::string> getdomainSlice(const std::vector<std::string>& domains, std::vector<std::string> seed,
                                        std::string_view port) {
    std::vector<std::string> hosts;
    std::set<std::string> seen;
    for (const auto& d : domains) {
        std::string h = pub::ReplaceHttp(d);
        // A host without a port gets one so that the cut below finds a colon; the port itself does
        // not reach the result.
        if (h.find(':') == std::string::npos) h += ":" + std::string(port);
        std::string host = h.substr(0, h.find(':'));
        if (seen.insert(host).second) hosts.push_back(std::move(host));
    }
    seed.insert(seed.end(), hosts.begin(), hosts.end());
    // The first entry keeps its place.
    if (seed.size() > 1) std::sort(seed.begin() + 1, seed.end());
    return seed;
}

Err CreateSiteJson(types::SiteJson& site) {
    auto& server = site.Server;
    auto& ssl = server.Ssl;
    if (ssl.IsSsl == 1) {
        for (const auto& p : server.ListenSslPort)
            if (!IsSitePort(p)) return Err(PortRangeText(p));
    } else {
        // With TLS off the TLS ports are dropped unchecked, so none of them is stored with the
        // record.
        server.ListenSslPort.clear();
    }
    for (const auto& p : server.ListenPort)
        if (!IsSitePort(p)) return Err(PortRangeText(p));
    for (const auto& d : site.DomainList) {
        // The scheme is taken off before the test, since its own colon would otherwise refuse the
        // domain. A port is refused here because ports come from the listen lists.
        const std::string h = pub::ReplaceHttp(d);
        if (h.find(':') != std::string::npos) return Err("域名【" + h + "】不正确，正确填写示例:</br>192.168.10.11");
    }
    // Must stand before the id is made, which reads the first domain.
    if (site.DomainList.empty()) return Err("域名不能为空");

    const bool wildcard = IsWildcardDomainList(site.DomainList);
    // The catch-all site has one fixed id and skips the search for a free suffix.
    std::string id = types::kWildcardSiteId;
    if (!wildcard) {
        auto free_id = FreeSiteId(SiteIdBase(site.DomainList.front()));
        if (!free_id.ok()) return free_id.err();
        id = std::move(*free_id);
    }
    // The id names files and folders.
    if (!common::IsPlainComponent(id)) return Err("域名【" + site.DomainList.front() + "】不正确");
    // Assigned only after the check above, so a refused id never reaches the record.
    site.SiteID = id;
    if (wildcard) site.SiteName = kWildcardSiteName;
    ApplySiteDefaults(site, clock::Unix());
    return {};
}

// Meant to run once per record: it empties the domain list and adds to the origin count, so a
// second run would leave no server names and count the origins twice.
void ApplySiteDefaults(types::SiteJson& site, int64_t now) {
    auto& server = site.Server;
    auto& ssl = server.Ssl;
    const std::string id = site.SiteID;
    site.CreateTime = site.UpdateTime = now;

    server.Root = "/www/wwwroot/" + id;
    server.Index = {"index.html"};
    // Has to run before the domain list is cleared near the end.
    server.ServerName = getdomainSlice(site.DomainList, {}, ssl.IsSsl == 1 ? "443" : "80");

    // The paths are filled with TLS off too, so the record already has them if TLS is turned on
    // later.
    ssl.SSLCertificate = "/etc/nginx/cert/" + id + "/fullchain.pem";
    ssl.SSLCertificateKey = "/etc/nginx/cert/" + id + "/privkey.pem";
    ssl.SSLProtocols = {"TLSv1.1", "TLSv1.2", "TLSv1.3"};
    ssl.SSLCiphers = {kDefaultSslCiphers};
    ssl.SSLPreferServerCiphers = "on";
    ssl.SSLSessionCache = {"shared:SSL:10m"};
    ssl.SSLSessionTimeout = "10m";
    ssl.AddHeader = {"Strict-Transport-Security", "\"max-age=31536000\""};
    // 497 is nginx's own code for a plain HTTP request on a TLS port; such a request is sent to
    // the https address.
    ssl.ErrorPage = {"497", "https://$host$request_uri"};

    server.UserInclude = "/www/palisor/nginx/conf.d/user/user.conf";

    auto& up = server.Upstream;
    // The default locations proxy to this name, so the two must stay equal.
    up.Name = id;
    for (auto& s : up.Server) {
        // In nginx terms, two failures within 600 seconds take the origin out for 600 seconds.
        s.MaxFails = "2";
        s.FailTimeout = "600s";
        s.Weight = "1";
        s.Status = "1";
        s.AddTime = now;
        s.Id = pub::RandomStr(10);
        s.Ps.clear();
        // Counts on top of the value the record came with: from 0, three origins give 3.
        up.EnableNote += 1;
    }

    auto& local = server.Log.LogSetting.Local;
    local.AccessLog = {"/www/wwwlogs/" + id + ".log"};
    local.ErrorLog = {"/www/wwwlogs/" + id + ".error.log"};
    server.Log.LogSetting.Mode = "local";

    auto& uri = server.If.Uri;
    uri.Name = "$uri";
    uri.Match = "~";
    // The quotes are part of the value. "/.well-known/a.php" matches and gets the 403, while a
    // file there without one of these endings does not.
    uri.Value = R"("^/\.well-known/.*\.(php|jsp|py|js|css|lua|ts|go|zip|tar\.gz|rar|7z|sql|bak)$")";
    uri.Return = "403";

    auto& gz = server.Gzip;
    gz.Status = true;
    gz.GzipMinLength = "1k";
    gz.GzipBuffers = {"4", "16k"};
    gz.GzipHttpVersion = "1.1";
    gz.GzipCompLevel = "3";
    gz.GzipTypes = {"text/plain",         "text/css",        "text/xml",           "application/json",
                    "application/javascript", "application/xml+rss", "application/atom+xml", "image/svg+xml"};
    gz.GzipVary = true;
    gz.GzipProxied = {"expired", "no-cache", "no-store", "private", "auth"};
    // The inner quotes belong to the value: the pattern contains a space, which nginx would
    // otherwise read as the end of an argument.
    gz.GzipDisable = {R"("MSIE [1-6]\.")"};

    site.DomainList.clear();
    SetDefaultLocations(site);
}

// Only the Server part becomes JSON text; the other fields have columns of their own. The domain
// list is not carried over.
Result<types::EntrySiteJson> siteJsonToEntry(const types::SiteJson& site) {
    auto server = JsonEncode(ToJson(site.Server));
    if (!server.ok()) return server.err();
    types::EntrySiteJson e;
    e.SiteName = site.SiteName;
    e.SiteID = site.SiteID;
    e.Server = std::move(*server);
    e.IsCDN = site.IsCDN;
    e.CreateTime = site.CreateTime;
    e.LoadGroupId = site.LoadGroupId;
    e.Status = site.Status;
    e.UpdateTime = site.UpdateTime;
    return e;
}

// Unlike SiteJsonToBack this takes the ports as stored, without trimming.
Result<types::SiteJson> entryToSiteJson(const types::EntrySiteJson& entry) {
    auto server = JsonDecode(entry.Server);
    if (!server.ok()) return Result<types::SiteJson>({}, server.err());
    types::SiteJson site;
    if (auto e = FromJson(*server, site.Server)) return Result<types::SiteJson>({}, e);
    site.SiteName = entry.SiteName;
    site.SiteID = entry.SiteID;
    site.IsCDN = entry.IsCDN;
    site.CreateTime = entry.CreateTime;
    site.LoadGroupId = entry.LoadGroupId;
    site.Status = entry.Status;
    site.UpdateTime = entry.UpdateTime;
    return site;
}

Result<types::SiteJson> SiteJsonToBack(const Json& row) {
    // A row that is no object or lacks the server column reads as this null, which then fails the
    // string test. It is static so that the reference below stays valid.
    static const Json kNone;
    const auto it = row.is_object() ? row.find("server") : row.end();
    const Json& server = it != row.end() ? *it : kNone;
    if (!server.is_string()) return Result<types::SiteJson>({}, Err("网站配置格式错误"));
    auto decoded = JsonDecode(server.get_ref<const std::string&>());
    if (!decoded.ok()) return Result<types::SiteJson>({}, decoded.err());
    types::SiteJson site;
    if (auto e = FromJson(*decoded, site.Server)) return Result<types::SiteJson>({}, e);
    site.Server.ListenPort = TrimmedPorts(site.Server.ListenPort);
    site.Server.ListenSslPort = TrimmedPorts(site.Server.ListenSslPort);
    // The row is const, so indexing cannot add a missing key; an absent column is given as null
    // instead.
    auto col = [&](const char* name) { return row.contains(name) ? row[name] : Json(); };
    site.SiteName = Text(col("site_name"));
    site.SiteID = Text(col("site_id"));
    site.IsCDN = pub::InterfaceToInt64(col("is_cdn"));
    site.CreateTime = pub::InterfaceToInt64(col("create_time"));
    site.UpdateTime = pub::InterfaceToInt64(col("update_time"));
    site.LoadGroupId = pub::InterfaceToInt64(col("load_group_id"));
    site.Status = pub::InterfaceToInt64(col("status"));
    return site;
}

// SiteJsonToBack looks columns up by these names. Without "server" every read would fail, and
// another column left out would be read as null.
const std::vector<std::string>& SiteInfoColumns() {
    static const std::vector<std::string> cols{"id",     "site_id",       "site_name", "server",     "is_cdn",
                                               "load_group_id", "status", "create_time", "update_time"};
    return cols;
}

Result<types::SiteJson> GetSiteJson(const std::string& site_id) {
    auto row = pub::M("site_info").Field(SiteInfoColumns()).Where("site_id", site_id).Find();
    if (!row.ok()) return Result<types::SiteJson>({}, row.err());
    // A null row is a successful query that found nothing, kept apart from a failed query above.
    if (row->is_null()) return Result<types::SiteJson>({}, Err("网站【" + site_id + "】不存在"));
    return SiteJsonToBack(*row);
}

// Pairs come host by host: a.test and b.test on 80 and 443 give a.test 80, a.test 443, b.test 80,
// b.test 443. A port in both lists counts once.
std::vector<std::pair<std::string, std::string>> SiteHostPorts(const types::SiteJson& site) {
    const auto& s = site.Server;
    std::vector<std::string> ports = s.ListenPort;
    if (s.Ssl.IsSsl == 1) ports.insert(ports.end(), s.ListenSslPort.begin(), s.ListenSslPort.end());
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& host : s.ServerName)
        for (const auto& port : ports)
            if (seen.insert({host, port}).second) out.emplace_back(host, port);
    return out;
}

Err WriteCheckRows(db::MySql& tx, const types::SiteJson& site, int64_t now) {
    // The old rows go first, so hosts or ports the site gave up do not linger. Delete and insert
    // share the transaction, and an error returned here leaves the rollback to the caller.
    if (auto r = tx.NewQuery().Table("site_check").Where("site_id", site.SiteID).Delete(); !r.ok()) return r.err();
    std::vector<types::EntrySiteCheck> rows;
    for (const auto& [host, port] : SiteHostPorts(site)) rows.push_back({site.SiteID, host, port, now});
    // Without pairs the delete alone is the result, and no empty insert is sent.
    if (rows.empty()) return {};
    auto r = tx.NewQuery().Table("site_check").InsertAll(rows);
    return r.ok() ? Err() : r.err();
}

}  // namespace pl::modules
