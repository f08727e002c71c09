/*
 * Installs a certificate pair on sites and takes it off again, keeping files, database rows and
 * the site record in step. DeploySsl checks the pair and settles the store folder, then
 * DeployToSites runs DeployToSite once for each site, each with its own transaction and file undo.
 * OpenCert and CloseCert instead work on a site record the caller holds: they return a changed
 * copy and leave storing it to the caller. In every path that has a FileUndo, files are saved to
 * it before they are written or removed, since a later failure could not be rolled back otherwise.
 */
#include "modules/certificate_deploy.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "modules/certificates.h"
#include "modules/site_change.h"
#include "modules/site_nginx.h"
#include "modules/site_record.h"
#include "modules/site_sync.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/database.h"
#include "public/engine_files.h"
#include "public/file_undo.h"
#include "types/site.h"
#include "types/ssl.h"

namespace pl::modules {
namespace {

bool Has(const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Keeps a failed count apart from "no row", so callers stop on a database error instead of taking
// a port as free.
Result<bool> HasRow(db::Query q) {
    auto n = q.Count(true);
    if (!n.ok()) return n.err();
    return *n > 0;
}

// {"<domain>":"1",...}, keys in order, compact.
std::string DomainsObject(const std::vector<std::string>& domains) {
    // Domains are keys here, so one listed twice appears once.
    Json o = Json::object();
    for (const auto& d : domains) o[d] = "1";
    return JsonDump(o);
}

// Must run before installCert, which both callers invoke right after it: once the new pair is
// written, the old content can no longer be saved.
Err SaveCertFiles(pub::FileUndo& undo, const std::string& site_id, const std::string& name) {
    undo.SaveDir(SslStoreDir(name));
    undo.SaveDir(SiteCertDir(site_id));
    for (const auto& f : InstalledCertFiles(site_id, name))
        if (Err e = undo.Save(f)) return e;
    return {};
}

// One site: all its rows committed, or none and its files as they were. Gives the site's name
// ("" when it does not exist) and whether it took the pair.
std::pair<std::string, bool> DeployToSite(const std::string& site_id, const DeployRequest& req) {
    std::string name;
    // Held until the function returns, so reading the record, testing the ports and writing the
    // result form one step against other holders of this lock.
    auto lock = LockSiteChanges();
    Err e = RunSiteChange([&](db::MySql& tx, pub::FileUndo& undo) -> Err {
        auto row = pub::M("site_info").Field(SiteInfoColumns()).Where("site_id", site_id).Find();
        if (!row.ok()) return row.err();
        if (row->is_null()) return Err("网站【" + site_id + "】不存在");
        auto site = SiteJsonToBack(*row);
        if (!site.ok()) return site.err();
        // Set as soon as the record is read, so that a failure further down is still reported
        // under the site's name.
        name = site->SiteName;
        auto check443 = ReworkPortsForSsl(*site);
        if (!check443.ok()) return check443.err();
        const auto& s = site->Server;
        // True only when 443 was newly added beside 80. In the other cases the site merely reuses
        // a port it already has, so there is no new claim to test. As 443 is new to this site, the
        // query need not exclude the site's own rows.
        if (*check443) {
            for (const auto& domain : s.ServerName)
                for (const auto& port : s.ListenSslPort) {
                    auto taken = HasRow(pub::M("site_check").Where("domain_string = ? AND port = ?", domain, port));
                    if (!taken.ok()) return taken.err();
                    if (*taken) return Err("网站【" + domain + "】已经使用了端口【" + port + "】，请先关闭该网站的证书");
                }
        }
        if (Err e = SaveCertFiles(undo, site_id, req.ssl_name)) return e;
        if (Err e = installCert(req.private_key, req.full_chain, site_id, req.ssl_name)) return e;

        const int64_t now = clock::Unix();
        auto& ssl = site->Server.Ssl;
        ssl.PrivateKey = req.private_key;
        ssl.FullChain = req.full_chain;
        ssl.IsSsl = 1;
        ssl.SslName = req.ssl_name;
        site->UpdateTime = now;

        if (Err e = WriteCheckRows(tx, *site, now)) return e;
        auto entry = siteJsonToEntry(*site);
        if (!entry.ok()) return entry.err();
        if (auto r = tx.NewQuery().Table("site_info").Where("site_id", site_id).Update(StructToMap(*entry)); !r.ok()) {
            logging::Debug("更新site_info表失败：", r.err());
            return r.err();
        }
        // The row is looked up by site, name, type and path, so deploying the same certificate
        // again adds no second one. An existing row is left as it is, including its time and
        // domains.
        if (req.record) {
            auto known = HasRow(tx.NewQuery().Table("ssl_info").Where(
                "site_id = ? AND ssl_name = ? AND ssl_type = ? AND ssl_path = ?", site_id, req.ssl_name, req.ssl_type,
                req.ssl_path));
            if (!known.ok()) return known.err();
            if (!*known) {
                types::SslEntryJson info{site_id, req.ssl_name, req.ssl_type, req.ssl_path, now,
                                         DomainsObject(req.domains), req.apply_type};
                if (auto r = tx.NewQuery().Table("ssl_info").Insert(info); !r.ok()) {
                    logging::Error("ssl_info表入库失败：", r.err());
                    return r.err();
                }
            }
        }
        // Saved before ParseSiteJson so that a later error, such as one from AddSiteSyncData, can
        // still put the old configuration back.
        for (const auto& path : {SiteVhostPath(site_id), SiteUserIncludePath(site_id)})
            if (Err e = undo.Save(path)) return e;
        if (Err e = ParseSiteJson(*site)) return e;
        if (cluster_core::ClusterState() == 1)
            if (Err e = AddSiteSyncData(tx, site->LoadGroupId, "", now)) return e;
        return {};
    });
    if (e) logging::Debug("网站【" + site_id + "】安装证书失败：", e);
    return {name, !e};
}

// The store folder for a request: the name given, or the one the certificate yields.
Result<std::string> FolderName(const std::string& given, const std::string& chain, const std::string& key) {
    // The pair is checked even when a name is given; the derived name is then dropped.
    auto derived = CheckCertPair(chain, key);
    if (!derived.ok()) return derived.err();
    if (given.empty()) return *derived;
    // The name becomes a folder in the certificate store, so it must be a single plain path
    // component.
    if (!common::IsPlainComponent(given)) return Err("参数错误");
    return given;
}

}  // namespace

std::string DeploySummary::Text() const {
    std::string ok = done.empty() ? "" : "网站【" + JoinComma(done) + "】安装证书成功";
    std::string bad = failed.empty() ? "" : "网站【" + JoinComma(failed) + "】安装证书失败";
    // With sites a and b done and c failed, the text is the success sentence for a and b, the
    // separator, then the failure sentence for c.
    if (!ok.empty() && !bad.empty()) return ok + ",</br>" + bad;
    return ok + bad;
}

// A failed site neither stops the loop nor undoes the sites before it. The pair and the folder
// name are taken as given; DeploySsl checks them beforehand.
DeploySummary DeployToSites(const DeployRequest& request) {
    DeploySummary out;
    for (const auto& id : request.site_ids) {
        auto [name, ok] = DeployToSite(id, request);
        (ok ? out.done : out.failed).push_back(name);
    }
    return out;
}

Err DeploySsl(const std::vector<std::string>& site_ids, const std::string& ssl_name, const std::string& full_chain,
              const std::string& private_key, const std::string& ssl_type, const std::string& ssl_path,
              const std::vector<std::string>& domains, const std::string& apply_type) {
    if (full_chain.empty() || private_key.empty()) return Err(kEmptyCertText);
    auto folder = FolderName(ssl_name, full_chain, private_key);
    if (!folder.ok()) return folder.err();
    DeployRequest req{site_ids, *folder, full_chain, private_key, true, ssl_type, ssl_path, domains, apply_type};
    auto summary = DeployToSites(req);
    // One failed site makes the whole call an error although the others keep the new certificate;
    // the text names both groups.
    if (!summary.Ok()) return Err(summary.Text());
    return {};
}

// Gives true only when 443 was added and must be tested for conflicts. Examples for the plain
// ports: {80} keeps 80 and adds HTTPS on 443; {8080} turns 8080 into the HTTPS port and leaves no
// plain one; {80, 8080, 9000} moves 8080 and keeps 80 and 9000. A site that already has HTTPS
// ports is left unchanged.
Result<bool> ReworkPortsForSsl(types::SiteJson& site) {
    auto& s = site.Server;
    if (!s.ListenSslPort.empty()) return false;
    auto& plain = s.ListenPort;
    const auto none = [&] {
        return Err("网站【" + site.SiteName + "】没有可以开启https的端口（http端口：" + JoinComma(plain) +
                   "），请先修改网站端口");
    };
    if (plain.empty()) return none();
    if (plain.size() == 1) {
        if (plain[0] == "80") {
            s.ListenSslPort = {"443"};
            return true;
        }
        s.ListenSslPort = {plain[0]};
        plain.clear();
        return false;
    }
    auto first = std::find_if(plain.begin(), plain.end(), [](const std::string& p) { return p != "80"; });
    // Only "80", or "443" as a plain port: no port could serve HTTPS, and switching HTTPS on
    // would change nothing nginx does.
    if (first == plain.end() || *first == "443") return none();
    // Copied first because std::erase shifts the elements, and a reference into the same vector
    // would change its value midway.
    const std::string moved = *first;
    std::erase(plain, moved);
    s.ListenSslPort = {moved};
    return false;
}

// All checks come before the first file is written, so a refused request leaves nothing behind.
// Only the HTTPS ports and the pair are taken from the request; everything else in the result
// comes from the stored record.
Result<types::SiteJson> OpenCert(const types::SiteJson& stored, const types::SiteJson& requested, db::MySql* tx,
                                 pub::FileUndo* undo) {
    const auto& rssl = requested.Server.Ssl;
    if (rssl.FullChain.empty() || rssl.PrivateKey.empty()) return Err(kEmptyCertText);
    auto name = CheckCertPair(rssl.FullChain, rssl.PrivateKey);
    if (!name.ok()) return name.err();
    const auto& ssl_ports = requested.Server.ListenSslPort;
    for (const auto& p : ssl_ports) {
        if (!IsSitePort(p)) return Err(PortRangeText(p));
        if (p == "80") return Err("端口【80】不正确，不支持使用80端口开启ssl证书");
    }
    std::vector<std::string> ports;  // D
    // Collects each requested port once, plain ones first: plain {80, 80, 8080} with HTTPS {443}
    // gives {80, 8080, 443}. The list serves the conflict test and the deletion below.
    for (const auto& p : requested.Server.ListenPort) {
        if (p.empty()) continue;
        if (!IsSitePort(p)) return Err(PortRangeText(p));
        if (!Has(ports, p)) ports.push_back(p);
    }
    for (const auto& p : ssl_ports)
        if (!Has(ports, p)) ports.push_back(p);
    if (ssl_ports.empty()) return Err("ssl端口不能为空,如需要关闭ssl，请在ssl证书管理中关闭！");
    std::vector<std::string> shared;
    // Compared with the stored plain ports, not the requested ones, because the stored ones remain
    // in the result.
    for (const auto& p : ssl_ports)
        if (Has(stored.Server.ListenPort, p)) shared.push_back(p);
    if (!shared.empty()) return Err("http和https不能监听重复端口【" + JoinComma(shared) + "】");
    if (stored.SiteID != types::kWildcardSiteId) {
        for (const auto& domain : stored.Server.ServerName)
            for (const auto& port : ports) {
                // The site's own rows are excluded; otherwise a site that already holds the port
                // would conflict with itself.
                auto taken = HasRow(pub::M("site_check").Where("domain_string = ? AND port = ? AND site_id <> ?",
                                                               domain, port, stored.SiteID));
                if (!taken.ok()) return taken.err();
                if (*taken) return Err("域名端口【" + domain + "】:【" + port + "】已经添加过");
            }
    }
    types::SiteJson site = stored;
    site.Server.ListenSslPort = ssl_ports;
    if (undo)
        if (Err e = SaveCertFiles(*undo, stored.SiteID, *name)) return e;
    if (Err e = installCert(rssl.PrivateKey, rssl.FullChain, stored.SiteID, *name)) return e;
    auto& ssl = site.Server.Ssl;
    ssl.PrivateKey = rssl.PrivateKey;
    ssl.FullChain = rssl.FullChain;
    ssl.IsSsl = 1;
    ssl.SslName = *name;
    // With a transaction the deletion is rolled back along with the caller's other changes;
    // without one it stands by itself.
    auto q = tx ? tx->NewQuery().Table("site_check") : pub::M("site_check");
    if (auto r = q.Where("site_id", stored.SiteID).WhereIn("port", ToJson(ports)).Delete(); !r.ok()) return r.err();
    return site;
}

// Acts only on a change from on to off; otherwise the stored record comes back unchanged with an
// empty list. The pair and its name stay in the returned record, and the certificate store is not
// touched.
std::pair<types::SiteJson, std::vector<std::string>> CloseCert(const types::SiteJson& stored,
                                                               const types::SiteJson& requested, pub::FileUndo* undo) {
    types::SiteJson site = stored;
    if (stored.Server.Ssl.IsSsl != 1 || requested.Server.Ssl.IsSsl != 0) return {site, {}};
    const std::string dir = SiteCertDir(stored.SiteID);
    // The id is part of the paths to be deleted, so one that is not a plain component removes
    // nothing.
    if (common::IsPlainComponent(stored.SiteID)) {
        for (const auto& f : {dir + "/fullchain.pem", dir + "/privkey.pem"}) {
            if (undo) (void)undo->Save(f);
            // Taken anew for each file and released at the end of each round. A file that is
            // already gone is no error.
            auto lock = pub::EngineFileLock::Acquire(f);
            (void)unlink(f.c_str());
        }
    }
    auto& s = site.Server;
    std::vector<std::string> answered;
    // With {8443}, port 8443 returns to the plain ports and the list given back is empty. When 443
    // comes first, no port returns and {443} is given back.
    if (!s.ListenSslPort.empty()) {
        if (s.ListenSslPort.front() == "443") {
            answered = {"443"};
        } else {
            for (const auto& p : s.ListenSslPort)
                if (p != "443") s.ListenPort.push_back(p);
        }
    }
    // The ports are strings, so the order is textual: 8080 comes before 81.
    std::sort(s.ListenPort.begin(), s.ListenPort.end());
    s.ListenSslPort.clear();
    s.Ssl.IsSsl = 0;
    s.Ssl.ForceHttps = 0;
    return {site, answered};
}

}  // namespace pl::modules
