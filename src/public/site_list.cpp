/*
 * Joins the stored record of a site with its certificate, the engine's per-site settings, the
 * regional rules and the origin watch rows of the database. For the list, the shared sources are
 * loaded once into a ListContext, which worker tasks then read without a lock while each builds
 * rows through BuildRow. The single-row lookup takes the same path with a context whose watch rows
 * are narrowed to one site. The settings view goes its own way: it reads the record, the upstream
 * and the WAF rules itself and uses the context for the watch rows alone. Optional sources that
 * cannot be read leave defaults, whereas an unreadable site record fails the row.
 */
#include "public/site_list.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "core/common/json.h"
#include "core/logging/logging.h"
#include "core/tasks.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/engine_files.h"
#include "public/region_rules.h"
#include "public/site_edit.h"
#include "public/site_internal.h"
#include "public/waf_config.h"

namespace pl::pub {
namespace {

using site_detail::Print;

// The site's entry of the per-site settings, or nullptr.
const Json* Entry(const Json& all, const std::string& site_id) {
    // The result points into the caller's document, so that document must outlive it.
    if (!all.is_object()) return nullptr;
    auto it = all.find(site_id);
    return it != all.end() && it->is_object() ? &*it : nullptr;
}

// A null object, a missing key and a non-boolean value (1 or "true") all read as false, so lookups
// through Entry and Member can be chained without checks in between.
bool Flag(const Json* object, const char* key) {
    if (!object) return false;
    auto it = object->find(key);
    return it != object->end() && it->is_boolean() && it->get<bool>();
}

const Json* Member(const Json* object, const char* key) {
    if (!object) return nullptr;
    auto it = object->find(key);
    return it != object->end() && it->is_object() ? &*it : nullptr;
}

// A rule names its sites either as one text or as an object keyed by site id. In the object only
// the presence of the key counts, not its value.
bool CoversSite(const Json& rule, const std::string& site_id) {
    if (!rule.is_object()) return false;
    auto site = rule.find("site");
    if (site == rule.end()) return false;
    if (site->is_string()) return *site == site_id || *site == "allsite";
    if (site->is_object()) return site->contains(site_id) || site->contains("allsite");
    return false;
}

struct CheckRow {
    int64_t status = 0, inspection_time = 0;
};

// What every row reads, read once: the engine copy of site.json, the two regional rule files
// (null when unreadable) and the origin watch rows.
struct ListContext {
    Json settings;
    Json province, city;
    std::map<std::string, CheckRow> checks;

    // An empty only_site loads the watch rows of all sites; an id narrows that query alone, as the
    // files are read whole either way.
    static ListContext Load(const std::string& only_site = {}) {
        ListContext c;
        auto s = ReadInterfaceFileBytes(SiteConfigFiles().second);
        if (s.ok()) c.settings = std::move(*s);
        auto p = ReadListInterfaceFileBytes(ProvinceRuleFile());
        if (p.ok()) c.province = std::move(*p);
        auto ci = ReadListInterfaceFileBytes(CityRuleFile());
        if (ci.ok()) c.city = std::move(*ci);
        c.checks = LoadChecks(only_site);
        return c;
    }

    // A failed query, or an exception while it is set up or run, gives an empty map, so the views
    // still work without the watch data.
    static std::map<std::string, CheckRow> LoadChecks(const std::string& only_site) {
        std::map<std::string, CheckRow> out;
        Result<Json> rows = Json::array();
        try {
            auto q = M("site_return_domain_check").Field({"site_id", "status", "inspection_time"});
            if (!only_site.empty()) q.Where("site_id", only_site);
            rows = q.Select();
        } catch (const std::exception& e) {  // no database configured
            rows = Err(e.what());
        }
        if (!rows.ok() || !rows->is_array()) return out;
        for (const auto& r : *rows) {
            const std::string id = InterfaceToString(r.value("site_id", Json()));
            if (out.count(id)) continue;  // the first row counts
            out[id] = {InterfaceToInt(r.value("status", Json())), InterfaceToInt(r.value("inspection_time", Json()))};
        }
        return out;
    }

    // Without a watch row the upstream keeps the values it already has.
    void FillChecks(const std::string& site_id, UpstreamJson& up) const {
        auto it = checks.find(site_id);
        if (it == checks.end()) return;
        up.CheckDns.Status = it->second.status;
        up.CheckDns.InspectionTime = it->second.inspection_time;
    }

    // The province list decides first: if it is no array the result is empty, city rules included.
    // If only the city list is no array, the province rules still stand.
    Json RegionRules(const std::string& site_id) const {
        Json out = Json::array();
        if (!province.is_array()) return out;
        for (const auto* list : {&province, &city}) {
            if (!list->is_array()) break;
            for (const auto& rule : *list)
                if (CoversSite(rule, site_id)) out.push_back(rule);
        }
        return out;
    }
};

// Counts the blank-separated words of the first server_name text. A word counts at its first
// character, so "a.com  b.com " gives 2 despite the doubled and trailing blanks.
int64_t DomainNum(const SiteJson& site) {
    if (site.Server.ServerName.empty()) return 0;
    int64_t n = 0;
    bool in_word = false;
    for (char c : site.Server.ServerName.front()) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        if (!space && !in_word) ++n;
        in_word = !space;
    }
    return n;
}

Result<SiteInfoJson> BuildRow(const std::string& site_id, const std::string& search, const ListContext& ctx) {
    auto site = GetSiteJson(site_id);
    if (!site.ok()) return site.err();
    SiteInfoJson row;
    row.DomainNum = DomainNum(*site);
    row.ForceHttps = site->ForceHttps;
    row.SslInfo.ForceHttps = site->ForceHttps;
    row.SiteName = site->SiteName;
    // Tested before the certificate is read and the rules are searched, so a filtered site costs
    // little more than reading its record.
    if (!search.empty() && site->SiteName.find(search) == std::string::npos) return Err("网站被过滤");

    row.SiteId = site_id;
    const std::string cert = SiteCertPath(site_id);
    row.SslNotAfter = ReadSslInfo(cert + "/fullchain.pem", cert + "/privkey.pem", {}).NotAfter;
    row.AccessNum = 1000;
    row.InterceptionNum = 100;
    const Json* entry = Entry(ctx.settings, site_id);
    // A site without an entry or without a "mode" gets 0.
    row.RunMode = entry && entry->contains("mode") ? InterfaceToInt((*entry)["mode"]) : 0;
    row.IsHttps = site->IsSsl;
    row.Domain = site->Server.ServerName;
    row.IpList = site->Server.Upstream.Server;
    row.Cdn = Flag(entry, "cdn");
    row.PollingAlgorithm = site->Server.Upstream.PollingAlgorithm;
    row.Cc = Flag(Member(entry, "cc"), "open");
    row.RegionalRestrictions = ctx.RegionRules(site_id);
    row.RegionalRestrictionsNum = static_cast<int64_t>(row.RegionalRestrictions.size());
    row.DomainKey = site_id;
    row.AddTime = site->AddTime;
    row.Host = site->Server.Location.Host;
    ctx.FillChecks(site_id, row.Upstream);
    // The smart-CC switch reads only when the entry holds a boolean "smart_cc"."open".
    if (const Json* smart = Member(entry, "smart_cc")) {
        auto open = smart->find("open");
        // The second value marks the switch as read: "open": false gives {false, true}, while a
        // missing or non-boolean value leaves {false, false}.
        if (open != smart->end() && open->is_boolean()) row.SmartCc = {open->get<bool>(), true};
    }
    const auto overseas = SiteOverseasRuleIn(ctx.city, site_id);
    row.Overseas = {overseas.status, overseas.region_id};
    return row;
}

}  // namespace

bool GetCcOpen(const std::string& site_id) {
    auto all = ReadInterfaceFileBytes(SiteConfigFiles().second);
    // The parsed document lives in a local until the return, which keeps the nested pointers
    // valid.
    return all.ok() && Flag(Member(Entry(*all, site_id), "cc"), "open");
}

Json GetSpecifySiteRegionRules(const std::string& site_id) {
    // Fills just the two rule lists, sparing the settings file and the database query that Load
    // would add.
    ListContext ctx;
    auto p = ReadListInterfaceFileBytes(ProvinceRuleFile());
    if (!p.ok()) return Json::array();
    ctx.province = std::move(*p);
    auto c = ReadListInterfaceFileBytes(CityRuleFile());
    if (c.ok()) ctx.city = std::move(*c);
    return ctx.RegionRules(site_id);
}

std::vector<SiteInfoJson> GetSitesInfo(const std::string& search) {
    auto ids = GetSiteId();
    if (!ids.ok()) {
        Print("Error : " + ids.err().Error());
        return {};
    }
    if (ids->empty()) return {};
    const ListContext ctx = ListContext::Load();
    std::vector<std::string> site_ids;
    for (const auto& [id, _] : ids->items()) site_ids.push_back(id);
    std::vector<SiteInfoJson> rows;
    std::mutex mu;
    std::atomic<size_t> next{0};
    // A few workers take the sites one by one; a site whose row fails (or panics) is left out.
    core::RecoveryGoroutineGroup group(kSiteListTasks);
    // No more workers than sites: 3 sites start 3, 40 sites start 16.
    const size_t workers = std::min<size_t>(kSiteListTasks, site_ids.size());
    for (size_t w = 0; w < workers; ++w) {
        group.Add([&] {
            // Each fetch of the shared counter hands out a different index, so no site is built
            // twice; a worker leaves once its index reaches the end.
            for (size_t i = next++; i < site_ids.size(); i = next++) {
                // The try sits inside the loop, so an exception costs one site and the worker goes
                // on with the next.
                try {
                    auto row = BuildRow(site_ids[i], search, ctx);
                    if (!row.ok()) continue;
                    // Only the append is locked; building the row stays parallel because the
                    // context is const.
                    std::lock_guard g(mu);
                    rows.push_back(std::move(*row));
                } catch (const std::exception& e) {
                    logging::Error("网站列表：", site_ids[i], e);
                }
            }
        });
    }
    group.Run();
    // Workers append in order of completion, so the newest-first order has to be made here. It
    // touches rows without the lock and therefore needs all workers to have ended.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.AddTime > b.AddTime; });
    return rows;
}

Result<SiteInfoJson> GetSingleSiteInfo(const std::string& site_id, const std::string& search) {
    if (Err e = CheckSiteIdText(site_id)) return e;
    return BuildRow(site_id, search, ListContext::Load(site_id));
}

Result<SiteInfoJson> GetSingleSiteSetting(const std::string& site_id) {
    auto site = GetSiteJson(site_id);
    if (!site.ok()) return Result<SiteInfoJson>(SiteInfoJson{}, site.err());
    SiteInfoJson v;
    v.SiteId = site_id;
    v.SiteName = site->SiteName;
    v.DomainNum = DomainNum(*site);
    v.ForceHttps = site->ForceHttps;
    v.IsHttps = site->IsSsl;
    v.IsIpv6 = site->Server.ListenIpv6;
    const std::string cert = SiteCertPath(site_id);
    v.SslInfo = GetSslInfo(cert + "/fullchain.pem", cert + "/privkey.pem");
    const auto& ssl = site->Server.Ssl;
    // The cipher and protocol lists hold one joined text, so the first element is the whole
    // setting. These values come from the site record and must be set after GetSslInfo, whose
    // result replaces the whole SslInfo.
    v.SslInfo.SslCiphers = ssl.SslCiphers.empty() ? std::string() : ssl.SslCiphers.front();
    v.SslInfo.SslProtocols = ssl.SslProtocols.empty() ? std::string() : ssl.SslProtocols.front();
    v.SslInfo.ForceHttps = site->ForceHttps;
    v.DomainPorts = GetDomainInfo(site_id);
    v.IpList = site->Server.Upstream.Server;
    v.PollingAlgorithm = site->Server.Upstream.PollingAlgorithm;
    v.UserNginxConfig = GetUserConfigInfo(site_id);
    v.Host = site->Server.Location.Host;
    if (auto up = GetReturnSourceInfo(site_id); up.ok()) v.Upstream = std::move(*up);
    ListContext checks;
    checks.checks = ListContext::LoadChecks(site_id);
    // Must follow the assignment of v.Upstream above, which would otherwise overwrite the watch
    // values.
    checks.FillChecks(site_id, v.Upstream);
    auto waf = GetRulesBySiteId(site_id);
    // Falls back to an empty object, not null, when the rules cannot be read.
    v.WafInfo = waf.ok() ? *waf : Json::object();
    v.ProxyTimeout = site->ProxyTimeout;
    v.Client = site->Client;
    return v;
}

}  // namespace pl::pub
