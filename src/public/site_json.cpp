/*
 * Maps a site id to the paths of its files, reads and writes the site's record, and derives the
 * domain list shown for it. A record passes from file bytes through JSON to a SiteJson and back
 * the same way, with the id checked before a path is built for reading or writing. The path
 * builders themselves check nothing, so a caller runs CheckSiteIdText or CheckRegisteredSite
 * first. No locks are taken here; an edit that reads and then writes must hold the site's locks
 * across both.
 */
#include "public/site_json.h"

#include <algorithm>
#include <set>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/convert.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/site_internal.h"
#include "public/waf_config.h"
#include "types/paths.h"

namespace pl::pub {

using site_detail::Print;

std::string SiteJsonPath(const std::string& site_id) { return types::VhostSiteJsonDir() + site_id + ".json"; }
std::string SiteVhostPath(const std::string& site_id) { return types::NginxVhostDir() + site_id + ".conf"; }
std::string SiteUserPath(const std::string& site_id) { return types::NginxUserDir() + site_id + ".conf"; }
std::string SiteCertPath(const std::string& site_id) { return types::NginxCertDir() + site_id; }
std::string SiteRootPath(const std::string& site_id) { return common::HostPath("/www/palisor/wwwroot/") + site_id; }
// Just the base name is kept, so files of the same name in different folders share one copy: the
// vhost text and the user include of site a_com both map to "a_com.conf.bak".
std::string BackupCopyPath(const std::string& path) {
    return types::NginxBackupDir() + common::BaseName(path) + ".bak";
}

Err CheckSiteIdText(const std::string& site_id) {
    if (!common::IsPlainComponent(site_id)) return Err("参数错误");
    return {};
}

// Looks for the id as a key of the registry; the value stored under it plays no part.
Err CheckRegisteredSite(const std::string& site_id) {
    if (Err e = CheckSiteIdText(site_id)) return e;
    auto ids = GetSiteId();
    if (!ids->is_object() || !ids->contains(site_id)) return Err("参数错误");
    return {};
}

// On an error the result carries an empty SiteJson, not the partly filled one FromJson may leave.
Result<SiteJson> GetSiteJson(const std::string& site_id) {
    if (Err e = CheckSiteIdText(site_id)) return Result<SiteJson>(SiteJson{}, e);
    auto data = ReadFileBytes(SiteJsonPath(site_id));
    if (!data.ok()) return Result<SiteJson>(SiteJson{}, data.err());
    auto decoded = JsonDecode(*data);
    SiteJson site;
    Err e = decoded.ok() ? FromJson(*decoded, site) : decoded.err();
    if (e) {
        Print("Error decoding JSON: " + e.Error());
        return Result<SiteJson>(SiteJson{}, e);
    }
    return site;
}

Result<std::string> EncodeSiteJson(const SiteJson& site) { return EncodeJsonFile(ToJson(site)); }

// The target path comes from the record's own SiteId, so a record with a changed id would be
// written to another site's file.
Err WriteSiteJson(const SiteJson& site) {
    if (Err e = CheckSiteIdText(site.SiteId)) return e;
    auto text = EncodeSiteJson(site);
    if (!text.ok()) return text.err();
    return WriteEngineFile(SiteJsonPath(site.SiteId), *text);
}

// Cuts at the first blank: "443 ssl http2" gives "443", "80" gives "80", an empty entry "".
std::string ListenPort(const std::vector<std::string>& entry) {
    if (entry.empty()) return {};
    const std::string& first = entry.front();
    return first.substr(0, first.find(' '));
}

// Returns null when the record can't be read or decoded, and an empty array when it has no names.
// Rows come from the tags first, then from untagged listen ports, then from names still without a
// row.
Json GetDomainInfo(const std::string& site_id) {
    if (CheckSiteIdText(site_id)) return nullptr;
    auto data = ReadFileBytes(SiteJsonPath(site_id));
    if (!data.ok()) {
        Print("读取配置文件失败4");
        return nullptr;
    }
    auto decoded = JsonDecode(*data);
    SiteJson site;
    if (!decoded.ok() || FromJson(*decoded, site)) return nullptr;
    const auto& srv = site.Server;
    Json out = Json::array();
    if (srv.ServerName.empty()) return out;
    std::string default_port = "80";
    if (srv.Listen.size() == 1) default_port = ListenPort(srv.Listen.front());

    std::set<std::string> ports, hosts;
    auto add = [&](const std::string& host, const std::string& port) {
        Json e = Json::object();
        e["domain"] = host;
        e["port"] = port;
        out.push_back(std::move(e));
        hosts.insert(host);
        ports.insert(port);
    };
    // The last tags first, no more of them than there are listen entries.
    const size_t tags = std::min(srv.ListenTag.size(), srv.Listen.size());
    // With names a.com and b.com, listen entries 80 and 8080 and tags {a.com: 80}, {b.com: 80},
    // {b.com: 8080}, two tags are read from the end: b.com:8080 and b.com:80. The last loop then
    // adds a.com with the default port 80.
    for (size_t i = 0; i < tags; ++i) {
        for (const auto& [host, port] : srv.ListenTag[srv.ListenTag.size() - 1 - i])
            if (!ports.count(port)) add(host, port);
    }
    // A port no tag covered goes to the first name alone, as add marks it as used before the next
    // name is tried.
    for (const auto& host : srv.ServerName) {
        for (const auto& entry : srv.Listen) {
            const std::string port = ListenPort(entry);
            if (!ports.count(port)) add(host, port);
        }
    }
    for (const auto& host : srv.ServerName)
        if (!hosts.count(host)) add(host, default_port);
    return out;
}

std::string SiteIdFromDomain(const std::string& entry) {
    auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
        for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
        return s;
    };
    // Lower-cased first, so a scheme in capitals goes too.
    std::string id = entry;
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    id = replace_all(id, "*.", "__");
    id = replace_all(id, ".", "_");
    id = replace_all(id, "https://", "");
    id = replace_all(id, "http://", "");
    id = replace_all(id, "：", "_");
    id = replace_all(id, ":", "_");
    return id;
}

}  // namespace pl::pub
