#include "modules/replacement.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/http_types.h"
#include "core/language/format.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/sync_hooks.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/db_helpers.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/engine_control.h"
#include "public/rule_hits.h"
#include "public/site_json.h"
#include "public/rule_lists.h"
#include "types/content_rules.h"
#include "types/paths.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::modules {
namespace {

namespace fs = std::filesystem;
namespace lists = pub::lists;
using core::Fail;
using core::ResponsePtr;
using core::Success;
using Sites = std::map<std::string, types::Replace>;

constexpr int64_t kLogType = 22;
constexpr int kRuleNoticeTimeout = 10;
constexpr int kHitNoticeTimeout = 2;
constexpr int kHitType = 11;
constexpr const char* kSiteRules = "site_rules";
constexpr const char* kUriRules = "uri_rules";

std::string FilePath() { return types::WafRuleDir() + "replacement.json"; }
std::string DataDir() { return common::HostPath("/www/palisor/nginx/conf.d/waf/data/"); }
std::string SiteHitDir(const std::string& site) { return DataDir() + "replace_total/" + site + "/"; }
std::string HitFile(const std::string& site, const std::string& key) { return SiteHitDir(site) + "count/" + key; }

std::string Label(const std::string& match_type) {
    if (match_type == kSiteRules) return "网站规则";
    if (match_type == kUriRules) return "网站URI规则";
    return {};
}
std::string SwitchWord(bool open) { return open ? "开启" : "关闭"; }

Result<std::string> Encode(const Json& j) {
    JsonWriteOptions o;
    o.escape_html = false;
    o.trailing_newline = true;
    return JsonEncode(j, o);
}

Result<Sites> DecodeSites(std::string_view text) {
    auto j = JsonDecode(text);
    if (!j.ok()) return j.err();
    Sites sites;
    if (j->is_null()) return sites;
    if (!j->is_object()) return Err(std::string("not an object: ") + JsonKindName(*j));
    if (auto e = FromJson(*j, sites)) return e;
    return sites;
}

// The count the engine wrote for a rule: a plain decimal integer, else 0.
int64_t RuleHit(const std::string& site, const std::string& key) {
    if (!common::IsPlainComponent(site) || !common::IsPlainComponent(key)) return 0;
    auto text = pub::ReadFileBytes(HitFile(site, key));
    int64_t n = 0;
    if (!text.ok() || text->empty() || !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return common::ParseInt64(*text, n) ? n : 0;
}

void Notify(const std::string& path_and_query, int timeout) {
    (void)pub::EngineNotify(path_and_query.c_str(), timeout);
}
void NotifyRules() { lists::NotifyEngine(kRuleNoticeTimeout); }
void NotifyHits(const std::string& flags, const std::string& site, const std::string& key) {
    Notify("/clear_replace_hit?flags=" + core::QueryEscape(flags) + "&site=" + core::QueryEscape(site) +
               "&info=" + core::QueryEscape(key),
           kHitNoticeTimeout);
}

void OptLog(core::Request& r, const std::string& text) {
    if (auto e = pub::WriteOptLog(text, kLogType, pub::GetUid(r))) logging::Error("写入操作日志失败", e);
}

struct Switch {
    std::string site_name, site_id;
    bool open = false;
    PL_RECORD(Switch, PL_FIELD(site_name, "site_name"), PL_FIELD(site_id, "site_id"), PL_FIELD(open, "open"))
};
struct RuleInput {
    std::string site_name, site_id, match_type, key, match_value, keyward, re_value, type;
    PL_RECORD(RuleInput, PL_FIELD(site_name, "site_name"), PL_FIELD(site_id, "site_id"),
              PL_FIELD(match_type, "match_type"), PL_FIELD(key, "key"), PL_FIELD(match_value, "match_value"),
              PL_FIELD(keyward, "keyward"), PL_FIELD(re_value, "re_value"), PL_FIELD(type, "type"))
};

// Reads the file under its lock as site entries and writes back what `change` left, unless it
// answered. A missing file is no entries.
// A failed write answers what on_write_failed gives.
ResponsePtr UpdateSites(const std::function<ResponsePtr(bool exists, Result<Sites>& sites)>& change,
                        const std::function<ResponsePtr()>& on_write_failed) {
    const std::string path = FilePath();
    ResponsePtr reply;
    Err locked = lists::WithFileLock(path, [&]() -> Err {
        auto text = pub::ReadFileBytes(path);
        const bool exists = text.ok();
        Result<Sites> sites = exists ? DecodeSites(*text) : Result<Sites>(Sites());
        if (!text.ok() && !pub::IsNotExist(text.err())) sites = text.err();
        if ((reply = change(exists, sites))) return {};
        auto bytes = Encode(ToJson(*sites));
        if (!bytes.ok()) return bytes.err();
        return pub::WriteEngineFile(path, *bytes);
    });
    if (reply) return reply;
    if (locked) {
        logging::Error("写入失败：", locked);
        return on_write_failed();
    }
    return nullptr;
}

bool KnownGroup(const std::string& t) { return t == kSiteRules || t == kUriRules; }

// The rules of the request's site and group for a change or a deletion. Without a file or a site
// entry the reply is "无数据"; a group the site lacks is no error and nothing is stored for it.
std::vector<types::ReplaceRule>* RulesOf(bool exists, Result<Sites>& sites, const RuleInput& in, ResponsePtr& reply) {
    if (!exists || !sites.ok()) {
        reply = Fail("无数据");
        return nullptr;
    }
    auto site = sites->find(in.site_id);
    if (site == sites->end()) {
        reply = Fail("无数据");
        return nullptr;
    }
    auto group = site->second.Rules.find(in.match_type);
    return group == site->second.Rules.end() ? nullptr : &group->second;
}

}  // namespace

ResponsePtr Replace::AddRules(core::Request& r) {
    Switch in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.site_name.empty() || in.site_id.empty()) return Fail("网站名称或id不能为空");
    if (Err e = pub::CheckStoredSiteId(in.site_id)) return Fail(e);
    const std::string path = FilePath();
    enum { kSwitched, kSwitchFailed, kFirst, kAdded } outcome = kSwitched;
    ResponsePtr refused;
    Err locked = lists::WithFileLock(path, [&]() -> Err {
        auto text = pub::ReadFileBytes(path);
        Json generic;
        if (text.ok()) {
            auto j = JsonDecode(*text);
            if (j.ok()) generic = std::move(*j);
        }
        if (generic.is_object() && generic.contains(in.site_id)) {
            // The switch rewrites the file as read, every object's keys in byte order.
            if (generic[in.site_id].is_object()) generic[in.site_id]["open"] = in.open;
            auto bytes = Encode(generic);
            if (!bytes.ok() || pub::WriteEngineFile(path, *bytes)) outcome = kSwitchFailed;
            return {};
        }
        types::Replace entry;
        entry.SiteName = in.site_name;
        entry.SiteId = in.site_id;
        entry.Open = true;
        entry.Rules[kSiteRules] = {};
        Sites sites;
        outcome = kFirst;
        if (text.ok()) {
            auto parsed = DecodeSites(*text);
            if (!parsed.ok()) {
                refused = Fail(parsed.err());
                return {};
            }
            sites = std::move(*parsed);
            outcome = kAdded;
        }
        sites[in.site_id] = std::move(entry);
        auto bytes = Encode(ToJson(sites));
        if (!bytes.ok()) return bytes.err();
        return pub::WriteEngineFile(path, *bytes);
    });
    if (refused) return refused;
    if (locked) return Fail("写入加速配置失败");
    switch (outcome) {
        case kSwitchFailed:
            OptLog(r, language::Format("网站 [%s] %s关键词替换失败", in.site_name, SwitchWord(in.open)));
            return Fail("操作失败");
        case kSwitched:
            OptLog(r, language::Format("网站 [%s] %s关键词替换成功", in.site_name, SwitchWord(in.open)));
            if (!in.open) {
                if (common::IsPlainComponent(in.site_id)) {
                    std::error_code ec;
                    fs::remove_all(DataDir() + "replace_count/" + in.site_id + "/", ec);
                    if (ec) logging::Error("清空缓存失败：", ec.message());
                }
                Notify("/clear_replace_hit?site=" + core::QueryEscape(in.site_id), kHitNoticeTimeout);
            }
            NotifyRules();
            return Success("操作成功");
        case kFirst:
            OptLog(r, language::Format("网站 [%s] %s关键词替换成功", in.site_name, SwitchWord(in.open)));
            NotifyRules();
            return Success("开启成功");
        case kAdded:
            OptLog(r, language::Format("网站[%s]开启 关键词替换", in.site_name));
            NotifyRules();
            return Success("新增成功");
    }
    return Success("操作成功");
}

ResponsePtr Replace::GetRules(core::Request& r) {
    RuleInput in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.site_name.empty() || in.site_id.empty()) return Fail("网站名称或id不能为空");
    Json rules = Json::array();
    auto text = pub::ReadFileBytes(FilePath());
    if (!text.ok()) {
        logging::Error("读原始文件失败lua3：", text.err());
        return Success(rules);
    }
    auto all = JsonDecode(*text);
    if (!all.ok()) {
        logging::Error("解析文件失败：", all.err());
        return Success(rules);
    }
    if (!all->is_object() || !all->contains(in.site_id) || !(*all)[in.site_id].is_object()) return Success(rules);
    const Json& groups = (*all)[in.site_id].value("rules", Json());
    if (!groups.is_object()) return Success(rules);
    for (const auto& [group, list] : groups.items()) {
        if (!list.is_array()) continue;
        for (const auto& rule : list) {
            if (!rule.is_object()) continue;
            Json item = rule;
            item["hit"] = RuleHit(in.site_id, pub::InterfaceToString(rule.value("key", Json())));
            rules.push_back(std::move(item));
        }
    }
    auto& items = rules.get_ref<Json::array_t&>();
    std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
        return pub::InterfaceToInt(a.value("timestamp", Json())) > pub::InterfaceToInt(b.value("timestamp", Json()));
    });
    if (cluster_core::ClusterState() == 1 && !items.empty()) {
        std::vector<std::string> keys;
        for (const auto& rule : items) keys.push_back(pub::InterfaceToString(rule.value("key", Json())));
        auto hits = pub::ClusterRuleHits({kHitType}, keys);
        if (!hits.ok()) return Fail(pub::kRuleHitsFailed + hits.err().Error());
        for (auto& rule : items) {
            auto it = hits->find(pub::InterfaceToString(rule.value("key", Json())));
            rule["hit"] = it == hits->end() ? 0 : pub::InterfaceToInt(it->second["hit"]);
        }
    }
    return Success(rules);
}

ResponsePtr Replace::AddRulesInfo(core::Request& r) {
    RuleInput in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.site_id.empty() || in.match_type.empty() || in.re_value.empty() || in.keyward.empty())
        return Fail("数据不能为空");
    if (!KnownGroup(in.match_type)) return Fail("form参数错误");
    if (Err e = pub::CheckStoredSiteId(in.site_id)) return Fail(e);
    types::ReplaceRule rule{in.match_type, in.match_value, in.keyward, in.re_value, pub::RandomStr(20), clock::Unix()};
    bool new_group = false;
    auto refused = UpdateSites(
        [&](bool, Result<Sites>& sites) -> ResponsePtr {
            if (!sites.ok()) return Fail(sites.err());  // a damaged file is not replaced
            auto it = sites->find(in.site_id);
            if (it != sites->end() && it->second.Rules.count(in.match_type)) {
                it->second.Rules[in.match_type].push_back(rule);
                return nullptr;
            }
            new_group = true;
            if (it == sites->end()) {
                types::Replace entry;
                entry.SiteName = in.site_name;
                entry.SiteId = in.site_id;
                entry.Open = false;
                it = sites->emplace(in.site_id, std::move(entry)).first;
            }
            it->second.Rules[in.match_type] = {rule};
            return nullptr;
        },
        [&]() -> ResponsePtr {
            if (!new_group) return Fail("写入失败");
            OptLog(r, language::Format("网站[%s] 添加替换规则失败", in.site_name));
            return Fail("添加失败");
        });
    if (refused) return refused;
    OptLog(r, language::Format("网站[%s] 添加替换规则:  %s", in.site_name,
                               Label(in.match_type) + " " + in.match_value + " 将 [" + in.keyward + "] 替换为 [" +
                                   in.re_value + "]"));
    NotifyRules();
    return Success("添加成功");
}

ResponsePtr Replace::UpdateRules(core::Request& r) {
    RuleInput in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.site_id.empty() || in.key.empty() || in.match_type.empty() || in.re_value.empty() || in.keyward.empty())
        return Fail("数据不能为空");
    if (!KnownGroup(in.match_type)) return Fail("form参数错误");
    std::string old_keyward, old_re_value;
    auto refused = UpdateSites(
        [&](bool exists, Result<Sites>& sites) -> ResponsePtr {
            ResponsePtr none;
            auto* rules = RulesOf(exists, sites, in, none);
            if (!rules) return none;
            for (auto& rule : *rules) {
                if (rule.Key != in.key) continue;
                old_keyward = rule.Keyward;
                old_re_value = rule.ReValue;
                rule.MatchValue = in.match_value;
                rule.Keyward = in.keyward;
                rule.ReValue = in.re_value;
                rule.Timestamp = clock::Unix();
                break;
            }
            return nullptr;
        },
        [] { return Fail("修改失败"); });
    if (refused) return refused;
    OptLog(r, language::Format("网站[%s] 修改替换规则:  %s", in.site_name,
                               Label(in.match_type) + " " + in.match_value + " (" + old_keyward + " 替换 " +
                                   old_re_value + ") 修改为" + " (" + in.keyward + " 替换 " + in.re_value + ")"));
    NotifyRules();
    return Success("修改成功");
}

ResponsePtr Replace::DeleteRules(core::Request& r) {
    RuleInput in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.site_id.empty() || in.key.empty() || in.match_type.empty()) return Fail("数据不能为空");
    if (!KnownGroup(in.match_type)) return Fail("form参数错误");
    auto refused = UpdateSites(
        [&](bool exists, Result<Sites>& sites) -> ResponsePtr {
            ResponsePtr none;
            auto* found = RulesOf(exists, sites, in, none);
            if (!found) return none;
            auto& rules = *found;
            auto it = std::find_if(rules.begin(), rules.end(), [&](const types::ReplaceRule& x) { return x.Key == in.key; });
            if (it != rules.end()) rules.erase(it);
            return nullptr;
        },
        [] { return Fail("删除失败"); });
    if (refused) return refused;
    if (common::IsPlainComponent(in.site_id) && common::IsPlainComponent(in.key)) {
        const std::string hit = HitFile(in.site_id, in.key);
        if (common::PathExists(hit)) {
            std::error_code ec;
            fs::remove(hit, ec);
            if (ec) logging::Error("清除命中失败：", ec.message());
            NotifyHits("1", in.site_id, in.key);
        }
    }
    OptLog(r, language::Format("网站[%s] 删除替换规则:  %s", in.site_name,
                               Label(in.match_type) + " " + in.match_value + " [" + in.keyward + "] 替换 [" +
                                   in.re_value + "]"));
    NotifyRules();
    return Success("删除成功");
}

ResponsePtr Replace::ClearHit(core::Request& r) {
    RuleInput in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.site_id.empty() || in.key.empty() || in.type.empty()) return Fail("参数错误");
    const bool plain_site = common::IsPlainComponent(in.site_id);
    std::error_code ec;
    if (in.type == "0") {
        if (plain_site) fs::remove_all(SiteHitDir(in.site_id), ec);
    } else if (in.type == "1") {
        const bool plain = plain_site && common::IsPlainComponent(in.key);
        if (!plain || !common::PathExists(HitFile(in.site_id, in.key))) return Success("清空命中成功");
        fs::remove(HitFile(in.site_id, in.key), ec);
    }
    NotifyHits(in.type, in.site_id, in.key);
    OptLog(r, language::Format("清空网站[%s] 命中数成功", in.site_id));
    if (cluster_core::ClusterState() == 1) {
        Json data = Json::object();
        data["site_id"] = in.site_id;
        data["key"] = in.key;
        data["type"] = in.type;
        (void)cluster_core::ClusterUpperSingleton().PushEvents(cluster_core::ToolsSingleton().GetSidListWithoutItself(),
                                                               cluster_core::events::kReplaceClearHit,
                                                               data);
        (void)cluster_core::ToolsSingleton().SyncAllRuleHit();
    }
    return Success("清除成功");
}

void RegisterReplace() {
    static Replace instance;
    core::RegisterModule(&instance, "Replace",
                         {PL_METHOD(Replace, AddRules), PL_METHOD(Replace, GetRules), PL_METHOD(Replace, AddRulesInfo),
                          PL_METHOD(Replace, UpdateRules), PL_METHOD(Replace, DeleteRules),
                          PL_METHOD(Replace, ClearHit)});
    cluster_core::AddSyncAllHooks("Replace", {"AddRules", "AddRulesInfo", "UpdateRules", "DeleteRules"});
}

}  // namespace pl::modules
