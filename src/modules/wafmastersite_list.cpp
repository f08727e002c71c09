// wafmastersite/get_site_list: moves the file-held sites into site_info first, then lists one
// page of site_info with each site's live facts.
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/record_text.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "modules/certificates.h"
#include "modules/site_change.h"
#include "modules/site_listing.h"
#include "modules/site_nginx.h"
#include "modules/site_record.h"
#include "modules/site_sync.h"
#include "modules/wafmastersite.h"
#include "public/checks.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db/mysql.h"
#include "public/db/query.h"
#include "public/db_helpers.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/region_rules.h"
#include "public/site_create.h"
#include "public/site_json.h"
#include "public/waf_config.h"
#include "types/paths.h"
#include "types/site.h"
#include "types/ssl.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

struct SiteListParams {
    int64_t p = 0;
    int64_t p_size = 0;
    std::string site_name;
    std::string site_id;
    PL_RECORD(SiteListParams, PL_FIELD(p, "p"), PL_FIELD(p_size, "p_size"), PL_FIELD(site_name, "site_name"),
              PL_FIELD(site_id, "site_id"))
};

constexpr const char* kQuotedDefaultCiphers =
    "\"EECDH+CHACHA20:EECDH+CHACHA20-draft:EECDH+AES128:RSA+AES128:EECDH+AES256:RSA+AES256:EECDH+3DES:RSA+3DES:!MD5\"";

std::string RemoveEvery(std::string s, std::string_view part) {
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p)) s.erase(p, part.size());
    return s;
}

std::string FirstWord(const std::string& s) {
    std::string t = common::TrimSpace(s);
    return t.substr(0, t.find(' '));
}

Err MigrateOne(const std::string& id, const pub::SiteJson& file) {
    types::SiteJson site = MigratedSite(id, file);
    auto entry = siteJsonToEntry(site);
    if (!entry.ok()) return entry.err();
    return RunSiteChange([&](db::MySql& tx, pub::FileUndo&) -> Err {
        if (auto r = tx.NewQuery().Table("site_info").Insert(StructToMap(*entry)); !r.ok()) return r.err();
        if (Err e = WriteCheckRows(tx, site, site.CreateTime)) return e;
        if (cluster_core::ClusterState() == 1) {
            if (Err e = QueueSiteSync(tx, 0, id, SiteSyncAction::kSend, site.CreateTime)) {
                logging::Error("添加网站-添加同步任务失败：", e);
                return e;
            }
            logging::Debug("添加" + site.SiteName + "网站--同步任务成功");
        }
        return {};
    });
}

// The region rules of one list that are on and name the site or every site.
void AddCovering(const Json& rules, const std::string& site_id, Json& out) {
    if (!rules.is_array()) return;
    for (const auto& rule : rules) {
        if (!rule.is_object() || rule.value("status", Json(false)) != Json(true)) continue;
        auto site = rule.find("site");
        if (site == rule.end() || !site->is_object()) continue;
        if (site->contains(site_id) || site->contains("allsite")) out.push_back(rule);
    }
}

// What a list call reads once for all its rows.
struct SslRow {
    std::string ssl_type, apply_type;
};

struct ListFacts {
    std::map<std::string, std::string> settings;  // the page's sites' engine settings entries, as stored
    Json province, city;
    bool province_ok = false, city_ok = false;
    std::map<std::string, int64_t> watch;  // site_return_domain_check status by site
    std::map<std::string, SslRow> ssl;     // ssl_info of the certificate folder by ssl_name

    // ssl_names: those the page's sites name. A failed read of a table is an error: the page
    // would show stored values for live ones.
    static Result<ListFacts> Load(const std::vector<std::string>& ids, const std::vector<std::string>& ssl_names) {
        ListFacts f;
        // No usable copy: no settings for any site.
        if (auto s = pub::GetWafSiteConfigEntryTexts(ids); s.ok()) f.settings = std::move(*s);
        if (auto p = pub::ReadListInterfaceFileBytes(pub::ProvinceRuleFile()); p.ok()) {
            f.province = std::move(*p);
            f.province_ok = true;
        } else {
            logging::Error("读取ProvinceConfig文件内容：", p.err());
        }
        // The overseas rule is read from city.json whatever province.json holds.
        if (auto c = pub::ReadListInterfaceFileBytes(pub::CityRuleFile()); c.ok()) {
            f.city = std::move(*c);
            f.city_ok = true;
        }
        if (!ids.empty()) {
            auto rows = pub::M("site_return_domain_check").Field({"site_id", "status"}).WhereIn("site_id", ToJson(ids)).Select();
            if (!rows.ok()) return rows.err();
            for (const auto& r : *rows) f.watch.emplace(pub::InterfaceToString(r["site_id"]), pub::InterfaceToInt64(r["status"]));
        }
        if (!ssl_names.empty()) {
            auto rows = pub::M("ssl_info")
                            .Field({"ssl_name", "ssl_type", "apply_type"})
                            .Where("ssl_path = ?", std::string("/www/palisor/vhost/ssl/"))
                            .WhereIn("ssl_name", ToJson(ssl_names))
                            .Order("id", "ASC")
                            .Select();
            if (!rows.ok()) return rows.err();
            // The first row of a name, as a read of one row by name gives.
            for (const auto& r : *rows)
                f.ssl.emplace(pub::InterfaceToString(r["ssl_name"]),
                              SslRow{pub::InterfaceToString(r["ssl_type"]), pub::InterfaceToString(r["apply_type"])});
        }
        return f;
    }

    Json RegionRules(const std::string& site_id) const {
        Json out = Json::array();
        if (!province_ok) return out;
        AddCovering(province, site_id, out);
        if (city_ok) AddCovering(city, site_id, out);
        return out;
    }

    // The site's settings entry; {} when there is none or it is no object.
    Json Settings(const std::string& site_id) const {
        auto it = settings.find(site_id);
        if (it == settings.end()) return Json::object();
        auto v = JsonDecode(it->second);
        return v.ok() && v->is_object() ? std::move(*v) : Json::object();
    }
};

void AddLiveFacts(types::SiteJson& site, const ListFacts& facts) {
    auto& s = site.Server;
    auto& ssl = s.Ssl;
    const std::string& id = site.SiteID;
    if (ssl.IsSsl == 1) {
        const std::string dir = SiteCertDir(id);
        const auto info = GetSslInfo(dir + "/fullchain.pem", dir + "/privkey.pem");
        ssl.NotAfter = info.NotAfter;
        ssl.Brand = info.Brand;
        ssl.Domains = info.Domains;
        if (auto row = facts.ssl.find(ssl.SslName); row != facts.ssl.end()) {
            ssl.SslType = row->second.ssl_type == "letsencrypt" ? "Let's Encrypt" : row->second.ssl_type;
            ssl.ApplyType = row->second.apply_type;
        }
        ssl.FullChain = info.Fullchain;
        ssl.PrivateKey = info.Privkey;
    }
    site.WafInfo = facts.Settings(id);
    Json rules = facts.RegionRules(id);
    site.RegionalRestrictions = rules.empty() ? Json() : std::move(rules);
    const auto overseas = pub::SiteOverseasRuleIn(facts.city, id);
    site.Overseas.Status = overseas.status;
    site.Overseas.RegionId = overseas.region_id;
    if (ssl.IsSsl != 1) s.ListenSslPort.clear();
    if (auto it = facts.watch.find(id); it != facts.watch.end()) s.Upstream.CheckDns.Status = it->second;
    s.Upstream.EnableNote = 0;
    for (const auto& srv : s.Upstream.Server)
        if (srv.Status == "1") ++s.Upstream.EnableNote;
}

}  // namespace

types::SiteJson MigratedSite(const std::string& id, const pub::SiteJson& file) {
    types::SiteJson site;
    site.SiteID = id;
    ApplySiteDefaults(site, file.AddTime);
    site.SiteName = file.SiteName;
    site.Status = 1;
    site.LoadGroupId = 0;
    site.IsCDN = file.IsCdn ? 1 : 0;
    site.CreateTime = file.AddTime;
    site.UpdateTime = 0;

    auto& s = site.Server;
    const auto& fs = file.Server;
    for (const auto& entry : fs.Listen)
        for (const auto& text : entry) {
            if (text.find("ssl") != std::string::npos) s.ListenSslPort.push_back(FirstWord(text));
            else s.ListenPort.push_back(text);
        }
    s.ListenIpv6 = fs.ListenIpv6 ? 1 : 0;
    s.ServerName = fs.ServerName;
    // A record without them keeps the new-site values: nginx takes no empty index or root.
    if (!fs.Index.empty()) s.Index = fs.Index;
    if (!fs.Root.empty()) s.Root = fs.Root;

    auto& ssl = s.Ssl;
    ssl.IsSsl = file.IsSsl ? 1 : 0;
    ssl.ForceHttps = file.ForceHttps ? 1 : 0;
    if (ssl.IsSsl == 1) {
        ssl.SSLProtocols = fs.Ssl.SslProtocols;
        ssl.SSLCiphers = fs.Ssl.SslCiphers;
        const std::string dir = SiteCertDir(id);
        const auto info = GetSslInfo(dir + "/fullchain.pem", dir + "/privkey.pem");
        ssl.Brand = info.Brand;
        ssl.Domains = info.Domains;
        ssl.FullChain = info.Fullchain;
        ssl.PrivateKey = info.Privkey;
    } else {
        ssl.SSLProtocols = {"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"};
        ssl.SSLCiphers = {kQuotedDefaultCiphers};
    }
    ssl.NotAfter = types::kZeroTimeText;

    s.UserInclude = "/www/palisor/nginx/conf.d/user/" + id + ".conf";
    if (auto text = common::ReadFile(SiteUserIncludePath(id)); text.ok()) s.UserIncludeText = std::move(*text);

    auto& up = s.Upstream;
    up.Name = id;
    up.PollingAlgorithm = fs.Upstream.PollingAlgorithm;
    up.Host = fs.Location.Host;
    up.EnableNote = fs.Upstream.EnableNote;
    up.SourceProtocol = RemoveEvery(file.SourceProtocol, "://");
    up.Server.clear();
    for (const auto& addr : fs.Upstream.Server) {
        types::SiteUpstream n;
        n.Address = pub::ReplaceHttp(common::TrimSpace(addr));
        n.MaxFails = "2";
        n.FailTimeout = "600";
        n.Weight = "1";
        n.Status = "1";
        n.AddTime = file.AddTime;
        n.Id = pub::RandomStr(20);
        up.Server.push_back(std::move(n));
    }
    for (const auto& node : fs.Upstream.ServerNew) {
        types::SiteUpstream n;
        n.Address = pub::ReplaceHttp(node.Server);
        n.MaxFails = node.MaxFails;
        n.FailTimeout = node.FailTimeout;
        n.Weight = node.Weight;
        n.Ps = node.Ps;
        n.Status = std::to_string(node.Status);
        n.AddTime = node.AddTime;
        n.Id = node.Id;
        up.Server.push_back(std::move(n));
    }
    s.ProxyInfo.ProxyConnectTimeout = file.ProxyTimeout.ProxyConnectTimeout;
    s.ProxyInfo.ProxySendTimeout = file.ProxyTimeout.ProxySendTimeout;
    s.ProxyInfo.ProxyReadTimeout = file.ProxyTimeout.ProxyReadTimeout;
    s.Client.MaxBodySize = file.Client.MaxBodySize;
    s.Client.BodyBufferSize = file.Client.BodyBufferSize;
    return site;
}

namespace {

// The ids of the record files left in the record folder ("<id>.json"), sorted: only these sites
// can still be moved, so the folder is read and not the whole registry, and a list costs what the
// records left there cost.
std::vector<std::string> RecordIds() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(types::VhostSiteJsonDir(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 5 && name.front() != '.' && name.ends_with(".json") && e.is_regular_file(ec))
            out.push_back(name.substr(0, name.size() - 5));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

Err SiteListSingleToCluster() {
    // site_info has no unique key on site_id: two lists at once must not both move one site.
    static std::mutex mu;
    std::lock_guard guard(mu);
    const auto records = RecordIds();
    if (records.empty()) return {};
    auto ids = pub::GetSiteId();
    if (!ids.ok() && pub::IsNotExist(ids.err())) return {};  // no file-held site ever
    if (!ids.ok()) {
        std::fputs(("Error :" + ids.err().Error() + "\n").c_str(), stdout);
        return Err("获取列表失败：" + ids.err().Error());
    }
    if (!ids->is_object() || ids->empty()) return {};
    std::vector<std::string> candidates;
    for (const auto& id : records)
        if (ids->contains(id)) candidates.push_back(id);
    if (candidates.empty()) return {};
    // One question for all of them: which does site_info hold already.
    auto rows = pub::M("site_info").Field({"DISTINCT site_id"}).WhereIn("site_id", ToJson(candidates)).Select();
    if (!rows.ok()) return rows.err();
    std::set<std::string> held;
    for (const auto& r : *rows) held.insert(common::AsciiLower(pub::InterfaceToString(r["site_id"])));
    Err first;
    for (const auto& id : candidates) {
        if (held.count(common::AsciiLower(id))) continue;  // site_info compares ids without regard to case
        if (!common::IsPlainComponent(id)) {
            logging::Error("迁移网站【" + id + "】失败：网站ID不正确");
            continue;
        }
        const std::string path = pub::SiteJsonPath(id);
        auto file = pub::GetSiteJson(id);
        if (!file.ok()) {
            logging::Error("迁移网站【" + id + "】失败：", file.err());
            continue;
        }
        if (Err e = MigrateOne(id, *file)) {
            logging::Error("迁移网站【" + file->SiteName + "】失败：", e);
            if (!first) first = Err("新建网站【" + file->SiteName + "】失败： " + e.Error());
            continue;
        }
        if (Err e = pub::RemovePath(path)) logging::Error("删除网站记录文件失败：", e);
    }
    return first;
}

namespace {

// One page of site_info as read, newest first, and what its sites' live facts need. The rows
// stay as the database gave them: each site is decoded, given its facts and written as text
// only when the reply is sent, one at a time, so no site's record outlives its turn.
struct SiteListPage {
    Json rows;
    int64_t total = 0;
    ListFacts facts;
};

// A page below 1 is the first; a size of 0 is 20. The site id filter and the search text (name
// or any domain) both hold when given. Every read is done here: a failure is the error.
Result<std::shared_ptr<const SiteListPage>> ReadSiteListPage(int64_t p, int64_t p_size, const std::string& site_name,
                                                             const std::string& site_id) {
    // The certificate name comes along, so the certificate rows are read before any site is
    // decoded.
    auto q = pub::M("site_info")
                 .Field({"id", "site_id", "site_name", "server", "is_cdn", "load_group_id", "status", "create_time",
                         "JSON_VALUE(`server`, '$.ssl.ssl_name') AS `listed_ssl_name`"})
                 .Order("create_time", "DESC");
    if (!site_id.empty()) q.Where("site_id = ?", site_id);
    if (!site_name.empty()) {
        // The domains are searched in the same statement: a list of the matching ids sent back
        // to the server grows with the matches, past what one statement may carry.
        const std::string pattern = "%" + site_name + "%";
        q.WhereNest([&](db::Query& n) {
            n.Where("site_name LIKE ?", pattern);
            n.WhereOr("site_id IN (SELECT site_id FROM `" + q.PreFix + "site_check` WHERE domain_string LIKE ?)", pattern);
        });
    }
    Json params = Json::object();
    params["p"] = p;
    params["p_size"] = p_size;
    auto read = pub::SimplePage(q, params);
    if (!read.ok()) return Err("获取列表失败：" + read.err().Error());
    auto page = std::make_shared<SiteListPage>();
    page->total = pub::InterfaceToInt64((*read)["total"]);
    page->rows = std::move((*read)["list"]);
    std::vector<std::string> ids, ssl_names;
    for (const auto& row : page->rows) {
        ids.push_back(pub::InterfaceToString(row.value("site_id", Json())));
        const Json name = row.value("listed_ssl_name", Json());
        if (name.is_string() && !name.get_ref<const std::string&>().empty()) ssl_names.push_back(name.get<std::string>());
    }
    auto facts = ListFacts::Load(ids, ssl_names);
    if (!facts.ok()) return Err("获取列表失败：" + facts.err().Error());
    page->facts = std::move(*facts);
    return std::shared_ptr<const SiteListPage>(std::move(page));
}

// {"list":[...],"total":n}: each row decoded (one that cannot be is left out, the total not
// reduced), given its live facts and written.
Err WriteSiteListPage(const SiteListPage& page, std::string& out, const std::function<Err()>& spill) {
    out += "{\"list\":[";
    bool first = true;
    for (const auto& row : page.rows) {
        auto site = SiteJsonToBack(row);
        if (!site.ok()) {
            logging::Error("entryToSiteJson err-------1:", site.err());
            continue;
        }
        site->UpdateTime = 0;
        AddLiveFacts(*site, page.facts);
        if (!first) out += ',';
        first = false;
        if (Err e = AppendJsonText(out, *site)) return e;
        if (Err e = spill()) return e;
    }
    out += "],\"total\":";
    JsonAppendInt(out, page.total);
    out += '}';
    return {};
}

}  // namespace

Json GetSpecifySiteRegionRules(const std::string& site_id) {
    auto facts = ListFacts::Load({}, {});
    return facts.ok() ? facts->RegionRules(site_id) : Json::array();
}

ResponsePtr Wafmastersite::GetSiteList(core::Request& r) {
    SiteListParams in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (Err e = SiteListSingleToCluster()) logging::Error(e);
    auto page = ReadSiteListPage(in.p, in.p_size, in.site_name, in.site_id);
    if (!page.ok()) {
        // An empty list would say there is no site.
        logging::Error(page.err());
        return Fail(page.err());
    }
    // Written as text while the reply is sent: a value per site first would cost more than
    // reading the sites.
    return core::SuccessWritten([page = *page](std::string& out, const std::function<Err()>& spill) {
        return WriteSiteListPage(*page, out, spill);
    });
}

}  // namespace pl::modules
