// Regional restrictions: the region catalogue, the rules of rule/province.json and
// rule/city.json, and the marker rows of the sites' own overseas rules (pl_region_free).
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "modules/waf_rules.h"
#include "modules/waf_rules_internal.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db_helpers.h"
#include "public/engine_files.h"
#include "public/region_rules.h"
#include "public/site_json.h"
#include "public/rule_hits.h"
#include "types/protection.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;
using namespace wafrules;

constexpr const char* kOverseasLabel = "overseas";
constexpr int kRegionHitType = 2;

bool HasMarker(const std::string& site_id) {
    return pub::S("region_free").Where("site_id = ? AND label = ?", site_id, kOverseasLabel).Exists();
}

// Either file's failure ends the change; the province file may then already be changed.
template <class Fn>
Err BothFiles(Fn fn) {
    for (const auto& file : {pub::ProvinceRuleFile(), pub::CityRuleFile()})
        if (Err e = fn(file)) return e;
    return {};
}

}  // namespace

ResponsePtr Wafrules::GetRegionalRestrictions(core::Request&) {
    auto catalogue = pub::ReadInterfaceFileBytes(common::AbsPath("./config/citys.json"));
    if (!catalogue.ok()) {
        logging::Info("读取CitysConfig文件内容失败: ", catalogue.err());
        return Fail(catalogue.err());
    }
    return Success(*catalogue);
}

ResponsePtr Wafrules::GetRegionalRestrictionsRules(core::Request& r) {
    auto a = Require(r, {"searchStr", "p", "p_size"});
    if (a.fail) return a.fail;
    const std::string search = Text(a.p, "searchStr");
    Json list = pub::GetAllRegionRules(Json::array(), pub::ProvinceRuleFile(), search);
    list = pub::GetAllRegionRules(std::move(list), pub::CityRuleFile(), search);
    Json page = pub::PaginateData(list, Int(a.p, "p"), Int(a.p, "p_size"));
    if (cluster_core::ClusterState() == 1) {
        std::vector<types::RegionRuleItem> items;
        if (Err e = FromJson(page["list"], items)) return Fail("获取列表失败：" + e.Error());
        std::vector<std::string> ids;
        for (const auto& item : items) ids.push_back(item.RegionId);
        auto hits = pub::ClusterRuleHits({kRegionHitType}, ids);
        if (!hits.ok()) return Fail(std::string(pub::kRuleHitsFailed) + hits.err().Error());
        for (auto& item : items) {
            auto it = hits->find(item.RegionId);
            item.Count = it == hits->end() ? 0 : pub::InterfaceToInt(it->second["hit"]);
        }
        page["list"] = ToJson(items);
    }
    return Success(page);
}

ResponsePtr Wafrules::AddRegionalRestrictionsRules(core::Request& r) {
    auto a = Require(r, {"site_ids", "type", "region", "add_type", "uri"});
    if (a.fail) return a.fail;
    std::vector<std::string> site_ids, regions;
    if (!TextList(a.p, "site_ids", site_ids) || !TextList(a.p, "region", regions)) return Fail(kParamError);
    for (const auto& id : site_ids)
        if (id != "allsite")
            if (Err e = pub::CheckStoredSiteId(id)) return Fail(e);
    const std::string type = Text(a.p, "type"), add_type = Text(a.p, "add_type"), uri = Text(a.p, "uri");
    const std::string label = type == "refuse" ? "拦截" : "只允许";

    const std::string joined = Joined(site_ids, ", ");
    std::string name = "全部";
    if (joined != "allsite") {
        auto row = pub::M("site_info").Field({"site_name"}).Where("site_id", joined).Find();
        if (!row.ok()) return Fail(row.err());
        // Ids that name no one stored site are shown as they are.
        name = row->is_object() && row->contains("site_name") ? Text(*row, "site_name") : joined;
    }
    std::string text = name + "网站添加" + Joined(regions, ",") + "地区" + label + "规则成功";

    std::string file;
    int64_t marker_id = 0;
    if (add_type == "site_city") {
        if (site_ids.empty()) return Fail(kParamError);
        const std::string site = site_ids.front();
        // One marker per site: an older one gives way to the new rule's.
        if (HasMarker(site)) {
            auto gone = pub::S("region_free").Where("site_id = ? AND label = ?", site, kOverseasLabel).Delete();
            if (!gone.ok()) return Fail("地区限制禁止海外访问[" + site + "已存在");
        }
        types::RegionFree marker{site, kOverseasLabel, clock::Unix()};
        auto id = pub::S("region_free").Insert(marker);
        if (!id.ok()) return Fail("添加规则失败：数据库插入失败 " + id.err().Error());
        marker_id = *id;
        logging::Debug("insertData:", ToJson(marker));
        text = name + "网站添加海外规则成功";
        file = pub::CityRuleFile();
    } else if (add_type == "city") {
        file = pub::CityRuleFile();
    } else if (add_type == "province") {
        file = pub::ProvinceRuleFile();
    }
    if (!file.empty()) {
        if (Err e = pub::AddSpecifyRegionRules(site_ids, type, regions, pub::RandomStr(20), file, uri)) {
            // No rule, no marker of one.
            if (marker_id) (void)pub::S("region_free").Where("id", marker_id).Delete();
            return Fail(e);
        }
    }
    NotifyEngine();
    OptLog(r, text, kLogRegion);
    return Success(kDone);
}

ResponsePtr Wafrules::SetRegionalRestrictionsRules(core::Request& r) {
    auto a = Require(r, {"region_id", "status"});
    if (a.fail) return a.fail;
    const std::string id = Text(a.p, "region_id");
    const bool status = Bool(a.p, "status");
    auto site = pub::GetSiteNameByRegionId(id);
    if (!site.ok()) return Fail(site.err());
    if (Err e = BothFiles([&](const std::string& f) { return pub::SetSpecifyRegionStatus(id, status, f); }))
        return Fail(e);
    return Done(r, site->site_id + "网站" + (status ? "启用" : "关闭") + "地区限制规则成功", kLogRegion);
}

ResponsePtr Wafrules::DelRegionalRestrictionsRules(core::Request& r) {
    auto a = Require(r, {"region_id"});
    if (a.fail) return a.fail;
    std::vector<std::string> ids;
    if (!TextList(a.p, "region_id", ids)) return Fail(kParamError);
    std::vector<std::string> names, unmark;
    for (const auto& id : ids) {
        auto site = pub::GetSiteNameByRegionId(id);
        if (!site.ok()) return Fail(site.err());
        const bool all = site->site_id == "allsite";
        names.push_back(all ? "全部网站" : site->site_id);
        if (!all && site->overseas && HasMarker(site->site_id)) unmark.push_back(site->site_id);
    }
    std::vector<pub::DeletedRegionRules> deleted;
    if (Err e = BothFiles([&](const std::string& f) -> Err {
            auto d = pub::DelRegionalRestrictionsRules(ids, f);
            if (!d.ok()) return d.err();
            deleted.push_back(*d);
            return {};
        }))
        return Fail(e);
    if (!unmark.empty()) {
        auto gone = pub::S("region_free").Where("label = ?", kOverseasLabel).WhereIn("site_id", unmark).Delete();
        if (!gone.ok()) return Fail(gone.err());
    }
    const std::string types = deleted[0].types + deleted[1].types;
    std::vector<std::string> regions;
    for (const auto& d : deleted)
        if (!d.regions.empty()) regions.push_back(d.regions);
    const std::string label = types == "refuse" ? "拦截" : types == "accept" ? "只允许" : "";
    return Done(r,
                "删除以下规则成功：规则ID【" + Joined(ids, ",") + "】 网站【" + Joined(names, ",") + "】" + label + "【" +
                    Joined(regions, ",") + "】",
                kLogRegion);
}

ResponsePtr Wafrules::ResetRegionalCountryRules(core::Request& r) {
    auto a = Require(r, {"region_id"});
    if (a.fail) return a.fail;
    const std::string id = Text(a.p, "region_id");
    auto site = pub::GetSiteNameByRegionId(id);
    if (!site.ok()) return Fail(site.err());
    if (Err e = BothFiles([&](const std::string& f) { return pub::ResetSpecifyRegionCount(id, f); })) return Fail(e);
    auto reply = Done(r, site->site_id + "网站重置命中次数成功", kLogRegion);
    // On a master every online node resets its own files; then the sums are gathered again.
    if (cluster_core::ClusterState() == 1) {
        (void)cluster_core::ClusterUpperSingleton().PushEvents(
            cluster_core::ToolsSingleton().GetSidListWithoutItself(),
            cluster_core::events::kWafrulesResetRegionalCountryRules, a.p,
            [](const cluster_core::ClusterMessage&) -> Err { return {}; });
        (void)cluster_core::ToolsSingleton().SyncAllRuleHit();
    }
    return reply;
}

}  // namespace pl::modules
