// The frame of the protection settings editor, the reads, the run mode, CC, CDN, module modes,
// upload and scan, HTTP methods, header lengths and spider pools.
#include "modules/waf_rules.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "modules/site_nginx.h"
#include "modules/site_record.h"
#include "modules/waf_rules_internal.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/sync_hooks.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db_helpers.h"
#include "public/engine_control.h"
#include "public/files.h"
#include "public/http.h"
#include "public/site_names.h"
#include "public/site_render.h"
#include "public/vendor.h"
#include "public/waf_config.h"
#include "types/site.h"

namespace pl::modules {
namespace wafrules {

// Hands back the parsed parameters, or a fail reply at the first listed key that reads as null.
// Only null counts as absent: {"mode": 0}, false and an empty text all pass. On failure the
// parameters may be empty, so handlers test a.fail before they touch a.p.
ActionParams Require(core::Request& r, std::initializer_list<const char*> keys) {
    auto a = ReadActionParams(r);
    if (a.fail) return a;
    for (const char* key : keys)
        if (ParamOf(a.p, key).is_null()) return {Json(), core::Fail(kParamError)};
    return a;
}
// These three readers convert and don't check kinds. Require only proves that a value is not null,
// so what a text such as "1" becomes under Int or Bool is settled by the pub converters.
std::string Text(const Json& p, const char* key) { return pub::InterfaceToString(ParamOf(p, key)); }
int64_t Int(const Json& p, const char* key) { return pub::InterfaceToInt(ParamOf(p, key)); }
bool Bool(const Json& p, const char* key) { return pub::InterfaceToBool(ParamOf(p, key)); }

// A value that isn't an array returns false and leaves out as the caller had it. An empty array
// returns true with out emptied, so callers can tell "no list given" from "list of nothing".
// Elements are converted to text, not refused for their kind.
bool TextList(const Json& p, const char* key, std::vector<std::string>& out) {
    const Json& v = ParamOf(p, key);
    if (!v.is_array()) return false;
    out.clear();
    for (const auto& e : v) out.push_back(pub::InterfaceToString(e));
    return true;
}

std::string SiteName(const std::string& site_id) { return pub::SiteName(site_id); }

// Turns the request's type into the settings to edit. "global" is accepted whatever the list says;
// other types count only if the caller lists them. With {"site"}, for example, "not_global" gives
// kNone, which Edit then answers with an error.
Target TargetOf(const std::string& type, std::initializer_list<const char*> site_types) {
    if (type == "global") return Target::kGlobal;
    for (const char* t : site_types)
        if (type == t) return Target::kSite;
    return Target::kNone;
}

// The one gate through which the handlers here change the global or per-site settings. The
// callback gets the decoded document and returns an error to refuse the change. An error is echoed
// to stdout as well as returned, so the caller still has to turn it into a reply.
Err Edit(Target target, const pub::JsonEdit& edit) {
    Err e;
    switch (target) {
        case Target::kGlobal: e = pub::UpdateGlobalConfig(edit); break;
        case Target::kSite: e = pub::UpdateSiteConfig(edit); break;
        // The callback isn't run at all for kNone. This is what rejects an unknown type, so
        // handlers that use TargetOf need no check of their own.
        case Target::kNone: e = Err(pub::kFileNotExist); break;
    }
    if (e) {
        std::fputs(("err: " + e.Error() + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    return e;
}

// Runs the callback on one site's entry. A site with no entry is not an error: nothing is changed
// and success is returned. A handler that must refuse an unknown site calls Edit and SiteEntry
// itself, as SetSmartCcRules does.
Err EditSite(const std::string& site_id, const std::function<Err(Json& site)>& edit) {
    return Edit(Target::kSite, [&](Json& sites) -> Err {
        if (Err bad = RequireObject(sites)) return bad;
        Json* site = SiteEntry(sites, site_id);
        return site ? edit(*site) : Err();
    });
}

// The separator goes in front of each part but the first, so {"a", "b"} with "，" gives "a，b", and
// an empty list gives an empty text.
std::string Joined(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

// On success the pointer is not null and points into obj, so it is good only while obj lives and
// isn't rearranged; use it inside the edit callback. A missing key and a value that is not an
// object give the same error, and the section is not created.
Result<Json*> Section(Json& obj, const std::string& key) {
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end() && it->is_object()) return &*it;
    }
    return Err("未找到" + key + "对应配置");
}

// Gives nullptr both for an absent site and for an entry that is not an object. The pointer
// belongs to sites and must not outlive the edit callback.
Json* SiteEntry(Json& sites, const std::string& site_id) {
    if (!sites.is_object()) return nullptr;
    auto it = sites.find(site_id);
    return it != sites.end() && it->is_object() ? &*it : nullptr;
}

// Call this before SiteEntry or contains. Both treat a document of the wrong kind like a missing
// key, so without this check a broken settings document would pass for "nothing to change".
Err RequireObject(const Json& settings) {
    if (settings.is_object()) return {};
    return Err(std::string("json: cannot decode a ") + JsonKindName(settings) + " into the settings object");
}

// Sends both notices whichever settings changed. The results are dropped on purpose, so a failed
// notice doesn't alter the reply to the user.
void NotifyEngine() {
    (void)pub::EngineNotify(pub::kUpdateConfig);
    (void)pub::EngineNotify(pub::kUpdateRule);
}

// Backs up the domains, site and global settings files together, so the copies form one set. The
// outcome is ignored.
void BackupConfigs() {
    (void)pub::BackupFile({pub::DomainsFiles().second, pub::SiteConfigFiles().second, pub::GlobalConfigFiles().second},
                          pub::LastGoodConfigDir(), "src");
}

// A failed write to the operation log goes to the error log only; the change it describes stands.
void OptLog(core::Request& r, const std::string& text, int64_t kind) {
    if (auto e = pub::WriteOptLog(text, kind, pub::GetUid(r))) logging::Error("写入操作日志失败", e);
}

// The shared ending of a successful change, to be called only once the edit has returned without
// error. It notifies the engine, takes the backup if asked, writes the operation log and replies.
// None of these steps can turn the reply into a failure.
core::ResponsePtr Done(core::Request& r, const std::string& text, int64_t kind, bool backup) {
    NotifyEngine();
    if (backup) BackupConfigs();
    OptLog(r, text, kind);
    return core::Success(kDone);
}

}  // namespace wafrules

namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;
using namespace wafrules;

// Names a whole site's run mode for the log text. An unknown number gives an empty text.
std::string RunModeName(int64_t mode) {
    switch (mode) {
        case 0: return "关闭防护模式";
        case 1: return "只记录模式";
        case 2: return "拦截模式";
        case 3: return "显示维护页模式";
        default: return {};
    }
}

// Names the mode of a single protection module. The numbers overlap with RunModeName but differ in
// meaning: 2 is "拦截模式" there and "标准模式" here, and 3 is the maintenance page there and the strict
// mode here. Don't swap the two.
std::string ModuleModeName(int64_t mode) {
    switch (mode) {
        case 0: return "关闭防护模式";
        case 1: return "观察模式";
        case 2: return "标准模式";
        case 3: return "严格模式";
        default: return {};
    }
}

const char* OnOff(bool on) { return on ? "开启" : "关闭"; }

// The site's section of the per-site settings for a change of that site: nullptr when the
// settings hold no entry for it (nothing to change), the error when the section is unusable.
Result<Json*> SiteSection(Json& sites, const std::string& site_id, const std::string& key) {
    if (Err e = RequireObject(sites)) return e;
    Json* site = SiteEntry(sites, site_id);
    // The cast makes this a successful result that holds a null pointer. Callers therefore test
    // ok() first and the pointer second, before they dereference it.
    if (!site) return static_cast<Json*>(nullptr);
    return Section(*site, key);
}

}  // namespace

// ---- reads and run mode ----

ResponsePtr Wafrules::GetGlobalRules(core::Request&) {
    // The token is removed only from an object; erasing by key does nothing if the key is absent.
    // A document of another kind is returned as it was read.
    auto cfg = pub::GetGlobalConfigRules();
    if (!cfg.ok()) return Fail(cfg.err());
    // The engine's control token never reaches the browser.
    if (cfg->is_object()) cfg->erase("route_token");
    return Success(*cfg);
}

ResponsePtr Wafrules::GetRules(core::Request& r) {
    auto a = Require(r, {"site_id"});
    if (a.fail) return a.fail;
    auto sites = pub::GetWafSiteConfigRules();
    if (!sites.ok()) return Fail(sites.err());
    // An unknown site gets an empty object and not a failure, so the caller can't tell it from a
    // site whose entry is empty. The entry itself is returned whatever its kind.
    if (sites->is_object())
        if (auto it = sites->find(Text(a.p, "site_id")); it != sites->end()) return Success(*it);
    return Success(Json::object());
}

ResponsePtr Wafrules::SetSiteRunMode(core::Request& r) {
    auto a = Require(r, {"site_id", "mode"});
    if (a.fail) return a.fail;
    const std::string id = Text(a.p, "site_id");
    const int64_t mode = Int(a.p, "mode");
    // The name serves only the log text; the edit goes by id.
    const std::string name = SiteName(id);
    Err e = EditSite(id, [&](Json& site) -> Err {
        site["mode"] = mode;
        return {};
    });
    if (e) return Fail(e);
    return Done(r, name + "网站设置" + RunModeName(mode) + "成功", kLogSiteList);
}

// ---- CC, smart CC, attack counts ----

ResponsePtr Wafrules::SetSmartCcRules(core::Request& r) {
    auto a = Require(r, {"site_id", "open"});
    if (a.fail) return a.fail;
    const std::string id = Text(a.p, "site_id");
    const bool open = Bool(a.p, "open");
    const std::string name = SiteName(id);
    logging::Debug(id);
    // Edit is used here and not EditSite because an unknown site has to be reported as an error,
    // which EditSite would pass over.
    Err e = Edit(Target::kSite, [&](Json& sites) -> Err {
        if (Err bad = RequireObject(sites)) return bad;
        Json* site = SiteEntry(sites, id);
        if (!site) return Err("siteId不存在");
        auto it = site->find("smart_cc");
        // The first switch creates the section with the defaults below. Later calls change only
        // "open", so values that were tuned since then survive being switched off and on.
        if (it == site->end()) {
            Json smart = Json::object();
            smart["open"] = open;
            smart["status"] = 444;
            smart["max_avg_proxy_time"] = 2000;
            smart["max_err_count"] = 5;
            smart["expire"] = 120;
            smart["max_qps"] = 10;
            smart["ip_drop_time"] = 360;
            smart["ps"] = "智能CC防护";
            (*site)["smart_cc"] = std::move(smart);
            return {};
        }
        // A section of another kind is refused, not replaced, so whatever it holds is kept.
        if (!it->is_object()) return Err("未找到smart_cc对应配置");
        (*it)["open"] = open;
        return {};
    });
    if (e) return Fail(e);
    return Done(r, name + "网站" + OnOff(open) + "动态CC成功", kLogSiteList);
}

ResponsePtr Wafrules::SetCcRules(core::Request& r) {
    auto a = Require(r, {"site_id", "status", "cycle", "open", "limit", "endtime", "cc_type_status", "type"});
    if (a.fail) return a.fail;
    const std::string id = Text(a.p, "site_id"), type = Text(a.p, "type");
    const bool open = Bool(a.p, "open");
    const std::string name = SiteName(id);
    const std::string phrase = std::string(OnOff(open)) + "CC防御成功";
    // Shared by the global and the site branch so that both write the same keys. It captures the
    // request's parameters by reference and runs only within this call.
    auto fill = [&](Json& cc) {
        cc["status"] = Int(a.p, "status");
        cc["cc_type_status"] = Int(a.p, "cc_type_status");
        cc["limit"] = Int(a.p, "limit");
        cc["endtime"] = Int(a.p, "endtime");
        cc["open"] = open;
        cc["cycle"] = Int(a.p, "cycle");
        // Left out, the stored URL switch stays as it was.
        if (a.p.contains("is_cc_url")) cc["is_cc_url"] = Bool(a.p, "is_cc_url");
    };
    // "not_global" and "site" both edit the per-site settings but write different amounts, as
    // decided below. Any other type apart from "global" ends in an error from Edit.
    Err e = Edit(TargetOf(type, {"not_global", "site"}), [&](Json& cfg) -> Err {
        if (type == "global") {
            auto cc = Section(cfg, "cc");
            if (!cc.ok()) return cc.err();
            fill(**cc);
            return {};
        }
        auto cc = SiteSection(cfg, id, "cc");
        if (!cc.ok()) return cc.err();
        // The site has no entry, so there is nothing to change and the edit succeeds. This test
        // must stay ahead of the two dereferences below.
        if (!*cc) return {};
        // "site" is a plain on/off switch. Require still demands the other fields, but their
        // values are ignored: a request with limit 120 and type "site" leaves the stored limit
        // alone. "not_global" writes the full set through fill.
        if (type == "site") (**cc)["open"] = open;
        else fill(**cc);
        return {};
    });
    if (e) {
        logging::Info("设置CC防御失败：", e);
        return Fail(e);
    }
    if (type == "global") return Done(r, "全局" + phrase, kLogGlobal);
    // The type also picks the log kind: the bare switch is filed under the site list, the full
    // change under the site.
    return Done(r, name + "网站" + phrase, type == "site" ? kLogSiteList : kLogSite);
}

ResponsePtr Wafrules::SetRetryRules(core::Request& r) {
    auto a = Require(r, {"site_id", "retry_cycle", "retry", "retry_time", "type"});
    if (a.fail) return a.fail;
    const std::string id = Text(a.p, "site_id"), type = Text(a.p, "type");
    const std::string name = SiteName(id);
    auto fill = [&](Json& section) {
        section["retry_cycle"] = Int(a.p, "retry_cycle");
        section["retry"] = Int(a.p, "retry");
        section["retry_time"] = Int(a.p, "retry_time");
    };
    Err e = Edit(TargetOf(type, {"not_global"}), [&](Json& cfg) -> Err {
        // Both branches give the same result type, so one pair of checks serves both. Only the
        // site branch can yield a null pointer, meaning that the site has no entry.
        auto section = type == "global" ? Section(cfg, "number_attacks") : SiteSection(cfg, id, "number_attacks");
        if (!section.ok()) return section.err();
        if (*section) fill(**section);
        return {};
    });
    if (e) {
        logging::Info("设置攻击次数拦截失败：", e);
        return Fail(e);
    }
    if (type == "global") return Done(r, "全局设置攻击次数拦截成功", kLogGlobal);
    return Done(r, name + "站点设置攻击次数拦截成功", kLogSite);
}

namespace {

// Every site the console holds, each once: the rows of site_info (not on a node, which keeps
// none) and the file-held registry's values. A registry that is missing adds nothing.
Result<std::vector<std::string>> HeldSiteIds() {
    // ids keeps the order in which sites are found, database rows first and registry after; seen
    // only answers whether an id has been met before.
    std::vector<std::string> ids;
    std::set<std::string> seen;
    if (cluster_core::ClusterState() != 2) {
        auto rows = pub::GetSiteIdByDatabase();
        if (!rows.ok()) return rows.err();
        // insert copies the id into seen before the text is moved into ids. The order matters,
        // since a moved-from text could no longer be compared.
        for (auto& id : *rows)
            if (seen.insert(id).second) ids.push_back(std::move(id));
    }
    const std::string path = common::HostPath("/www/palisor/nginx/conf.d/other/siteid.json");
    // A missing registry is normal and leaves just the database ids. One that exists but can't be
    // read is an error, so ApplyAll stops and doesn't work from a partial list.
    if (!common::PathExists(path)) return ids;
    auto registry = pub::ReadInterfaceFileBytes(path);
    if (!registry.ok()) {
        std::fputs(("err: " + registry.err().Error() + "\n").c_str(), stdout);
        std::fflush(stdout);
        return registry.err();
    }
    // The ids are the values of the registry, not its keys. Empty texts are dropped, as are ids
    // already taken from the database.
    if (registry->is_object())
        for (const auto& [_, value] : registry->items()) {
            std::string id = pub::InterfaceToString(value);
            if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
        }
    return ids;
}

}  // namespace

ResponsePtr Wafrules::ApplyAll(core::Request& r) {
    auto a = Require(r, {"type"});
    if (a.fail) return a.fail;
    const std::string type = Text(a.p, "type");
    auto global = pub::GetGlobalConfigRules();
    if (!global.ok()) return Fail(global.err());
    // The settings read here are thrown away. The call only makes unreadable site settings fail
    // early, before the ids are gathered and the edit begins.
    if (auto sites = pub::GetWafSiteConfigRules(); !sites.ok()) return Fail(sites.err());
    auto ids = HeldSiteIds();
    if (!ids.ok()) return Fail(ids.err());
    if (ids->empty()) return Fail("没有站点");

    std::vector<const char*> keys;
    std::string section, label = "基础cc防护规则";
    if (type == "cc") {
        if (!global->is_object() || !global->contains("cc") || !(*global)["cc"].is_object()) return Fail("没有全局规则");
        section = "cc";
        // The copied keys are a fixed list. "is_cc_url" isn't in it, so each site keeps its own
        // URL switch when the global CC rules are applied.
        keys = {"status", "cc_type_status", "limit", "endtime", "open", "cycle"};
    } else if (type == "number_attacks") {
        auto it = global->is_object() ? global->find("number_attacks") : global->end();
        if (!global->is_object() || it == global->end() || !it->is_object()) return Fail("没有全局规则");
        section = "number_attacks";
        label = "攻击次数拦截防护规则";
        // The same three keys that SetRetryRules writes.
        keys = {"retry_cycle", "retry", "retry_time"};
    }
    // Sites without settings of their own, or with a section of another kind, keep theirs and are
    // named in the reply.
    std::vector<std::string> missed;
    Err e = Edit(Target::kSite, [&](Json& sites) -> Err {
        if (Err bad = RequireObject(sites)) return bad;
        // Starting afresh keeps the callback repeatable: a second run wouldn't name a site twice.
        missed.clear();
        if (section.empty()) return {};
        const Json& from = (*global)[section];
        for (const auto& id : *ids) {
            Json* site = SiteEntry(sites, id);
            // Indexing adds the key with a null value if the site lacks this section, and the next
            // line turns that null into an empty object. A site with an entry but no "cc" thus
            // gains one, while a site whose "cc" is a list is counted as missed.
            Json* to = site ? &(*site)[section] : nullptr;
            if (to && to->is_null()) *to = Json::object();
            // A missed site doesn't stop the loop; the remaining sites still get the rules.
            if (!to || !to->is_object()) {
                missed.push_back(id);
                continue;
            }
            // Keys the global section lacks are left as the site has them.
            for (const char* key : keys)
                if (auto it = from.find(key); it != from.end()) (*to)[key] = *it;
        }
        return {};
    });
    if (e) return Fail(e);
    if (missed.empty()) return Done(r, "全局" + label + "应用到所有网站成功", kLogGlobal);
    std::vector<std::string> names;
    for (const auto& id : missed) {
        const std::string name = SiteName(id);
        // The id stands in when a site has no name, so each missed site can be recognised in the
        // reply.
        names.push_back(name.empty() ? id : name);
    }
    const std::string text = "全局" + label + "未能应用到网站【" + Joined(names, "，") + "】：网站没有对应的防护配置";
    // A partial result: sites that weren't missed have been changed. The engine notice, the backup
    // and the log are therefore still needed, but Done can't be used because it replies with
    // success.
    NotifyEngine();
    BackupConfigs();
    OptLog(r, text, kLogGlobal);
    return Fail(text);
}

// ---- CDN, module modes, upload, scan ----

ResponsePtr Wafrules::SetCdnHeaders(core::Request& r) {
    auto a = Require(r, {"site_id", "cdn_header", "type"});
    if (a.fail) return a.fail;
    const std::string id = Text(a.p, "site_id"), header = Text(a.p, "cdn_header"), type = Text(a.p, "type");
    const std::string name = SiteName(id);
    Err e = Edit(Target::kSite, [&](Json& sites) -> Err {
        if (Err bad = RequireObject(sites)) return bad;
        Json* site = SiteEntry(sites, id);
        if (!site) return Err("未找到" + id + "对应配置");
        auto it = site->find("cdn_header");
        if (it == site->end()) return Err("cdn_header不存在");
        // One element that is not a text makes the whole list unusable, and it is left as it was.
        // An empty list passes.
        if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); }))
            return Err("未找到cdn_header对应配置");
        // Works on the underlying array, so that the standard find and erase apply directly.
        auto& list = it->get_ref<Json::array_t&>();
        // The match is exact and case-sensitive: "X-Real-Ip" and "x-real-ip" count as two headers.
        auto same = std::find(list.begin(), list.end(), Json(header));
        // Adding a header twice is an error, but deleting one that isn't there succeeds without a
        // change.
        if (type == "add") {
            if (same != list.end()) return Err("该cdn_header已存在");
            list.push_back(header);
        } else if (type == "del" && same != list.end()) {
            list.erase(same);
        }
        return {};
    });
    if (e) return Fail(e);
    return Done(r, name + (type == "del" ? "删除" : "添加") + header + "成功", kLogSite);
}

ResponsePtr Wafrules::SetCdnRules(core::Request& r) {
    auto a = Require(r, {"site_id", "cdn", "cdn_baidu", "type"});
    if (a.fail) return a.fail;
    const std::string id = Text(a.p, "site_id"), type = Text(a.p, "type");
    const bool cdn = Bool(a.p, "cdn"), baidu = Bool(a.p, "cdn_baidu");
    // The site record is read before anything is edited, so a failure here leaves the settings
    // untouched. The same record supplies the name for the log and is what gets rendered below.
    auto stored = GetSiteJson(id);
    if (!stored.ok()) {
        logging::Error("Error :", stored.err());
        return Fail("站点配置获取败：" + stored.err().Error());
    }
    const std::string text = stored->SiteName + "设置CDN状态为：" + (cdn ? "开启，" : "关闭，") +
                             (baidu ? "并兼容百度CDN" : "不兼容百度CDN");
    // "site" writes the CDN switch alone; "not_global" writes the switch and the Baidu option.
    // Require asks for both values in either case.
    Err e = EditSite(id, [&](Json& site) -> Err {
        if (type == "site" || type == "not_global") site["cdn"] = cdn;
        if (type == "not_global") site["cdn_baidu"] = baidu;
        return {};
    });
    if (e) return Fail(e);
    // The site's access-log format follows its CDN switch: render its nginx text again.
    if (Err render = ParseSiteJson(*stored)) {
        logging::Error("Error :", render);
        return Fail("站点配置生成失败：" + render.Error());
    }
    return Done(r, text, type == "not_global" ? kLogSite : kLogSiteList);
}

ResponsePtr Wafrules::SetModeRules(core::Request& r) {
    auto a = Require(r, {"site_id", "mode", "modename", "type"});
    if (a.fail) return a.fail;
    const std::string id = Text(a.p, "site_id"), module = Text(a.p, "modename"), type = Text(a.p, "type");
    const int64_t mode = Int(a.p, "mode");
    const std::string name = SiteName(id);
    // Only "global" and "site" are accepted here; unlike in SetCcRules, "not_global" is an error.
    Err e = Edit(TargetOf(type, {"site"}), [&](Json& cfg) -> Err {
        // The section's name comes from the request. Section and SiteSection only find existing
        // objects, so an unknown module name gives an error and doesn't create a new section.
        auto section = type == "global" ? Section(cfg, module) : SiteSection(cfg, id, module);
        if (!section.ok()) return section.err();
        if (*section) (**section)["mode"] = mode;
        return {};
    });
    if (e) return Fail(e);
    if (type == "global") return Done(r, "全局设置" + ModuleModeName(mode) + "成功", kLogGlobal);
    return Done(r, name + "站点设置" + ModuleModeName(mode) + "成功", kLogSite);
}

ResponsePtr Wafrules::SetFileUploadRules(core::Request& r) {
    auto a = Require(r, {"site_id", "status", "mode", "type"});
    if (a.fail) return a.fail;
    const std::string id = Text(a.p, "site_id"), type = Text(a.p, "type");
    const int64_t mode = Int(a.p, "mode"), status = Int(a.p, "status");
    const std::string name = SiteName(id);
    Err e = Edit(TargetOf(type, {"site"}), [&](Json& cfg) -> Err {
        auto section = type == "global" ? Section(cfg, "file_upload") : SiteSection(cfg, id, "file_upload");
        if (!section.ok()) return section.err();
        // Null means the site has no entry; both values are then skipped together.
        if (*section) {
            (**section)["mode"] = mode;
            (**section)["status"] = status;
        }
        return {};
    });
    if (e) return Fail(e);
    const std::string phrase = "设置文件上传防护为" + ModuleModeName(mode) + "成功";
    if (type == "global") return Done(r, "全局" + phrase, kLogGlobal);
    return Done(r, name + "网站" + phrase, kLogSite);
}

ResponsePtr Wafrules::SetFileScanRules(core::Request& r) {
    auto a = Require(r, {"mode", "limit", "cycle"});
    if (a.fail) return a.fail;
    // Directory scan settings are edited only globally here, so there is no type or site id. A
    // missing "file_scan" section is an error and isn't created.
    Err e = Edit(Target::kGlobal, [&](Json& cfg) -> Err {
        auto scan = Section(cfg, "file_scan");
        if (!scan.ok()) return scan.err();
        (**scan)["mode"] = Int(a.p, "mode");
        (**scan)["cycle"] = Int(a.p, "cycle");
        (**scan)["limit"] = Int(a.p, "limit");
        return {};
    });
    if (e) return Fail(e);
    return Done(r, "全局设置目录扫描防御成功", kLogGlobal);
}

// ---- HTTP methods, header lengths ----

namespace {

// A missing section is answered with success and a text, not with a failure. The client has to
// expect a text where it would otherwise get the section.
ResponsePtr GlobalSection(const char* key) {
    auto cfg = pub::GetGlobalConfigRules();
    if (!cfg.ok()) return Fail(cfg.err());
    if (!cfg->is_object() || !cfg->contains(key)) return Success("获取数据为空");
    return Success((*cfg)[key]);
}

}  // namespace

ResponsePtr Wafrules::GetHttpMethodTypeRules(core::Request&) { return GlobalSection("method_type"); }
ResponsePtr Wafrules::GetHttpHeaderLenRules(core::Request&) { return GlobalSection("header_len"); }

ResponsePtr Wafrules::SetHttpMethodTypeRules(core::Request& r) {
    auto a = Require(r, {"type", "status"});
    if (a.fail) return a.fail;
    const std::string method = Text(a.p, "type");
    const bool status = Bool(a.p, "status");
    Err e = Edit(Target::kGlobal, [&](Json& cfg) -> Err {
        // This has to come before contains, which says false for a document that isn't an object
        // and would let a broken one pass as "no section".
        if (Err bad = RequireObject(cfg)) return bad;
        // With no "method_type" section at all, the edit succeeds and changes nothing. A section
        // that exists but isn't an object is an error from Section.
        if (!cfg.contains("method_type")) return {};
        auto section = Section(cfg, "method_type");
        if (!section.ok()) return section.err();
        (**section)[method] = status;
        return {};
    });
    if (e) return Fail(e);
    return Done(r, "全局设置请求头" + method + "为" + OnOff(status) + "状态", kLogUser);
}

ResponsePtr Wafrules::AddHttpHeaderLenRules(core::Request& r) {
    auto a = Require(r, {"type", "length"});
    if (a.fail) return a.fail;
    const std::string header = Text(a.p, "type");
    const int64_t length = Int(a.p, "length");
    Err e = Edit(Target::kGlobal, [&](Json& cfg) -> Err {
        auto section = Section(cfg, "header_len");
        if (!section.ok()) return section.err();
        // The check sits inside the edit so that it looks at the same document the next line
        // writes to. Add refuses a header that is already listed; changing its length is left to
        // ModifyHttpHeaderLenRules.
        if ((*section)->contains(header)) return Err("该类型已存在");
        (**section)[header] = length;
        return {};
    });
    if (e) return Fail(e);
    return Done(r, "全局添加请求头" + header + "长度为" + std::to_string(length) + "成功", kLogGlobal);
}

ResponsePtr Wafrules::ModifyHttpHeaderLenRules(core::Request& r) {
    auto a = Require(r, {"type", "length"});
    if (a.fail) return a.fail;
    const std::string header = Text(a.p, "type");
    const int64_t length = Int(a.p, "length");
    Err e = Edit(Target::kGlobal, [&](Json& cfg) -> Err {
        if (Err bad = RequireObject(cfg)) return bad;
        // Unlike Add, which fails without a "header_len" section, this counts a missing section as
        // nothing to change.
        if (!cfg.contains("header_len")) return {};
        auto section = Section(cfg, "header_len");
        if (!section.ok()) return section.err();
        (**section)[header] = length;
        return {};
    });
    if (e) return Fail(e);
    return Done(r, "编辑请求头" + header + "长度为" + std::to_string(length) + "成功", kLogGlobal);
}

ResponsePtr Wafrules::DelHttpHeaderLenRules(core::Request& r) {
    auto a = Require(r, {"type"});
    if (a.fail) return a.fail;
    const std::string header = Text(a.p, "type");
    Err e = Edit(Target::kGlobal, [&](Json& cfg) -> Err {
        // The section must exist, but the header need not: erasing an absent key does nothing, so
        // a repeated delete succeeds too.
        auto section = Section(cfg, "header_len");
        if (!section.ok()) return section.err();
        (*section)->erase(header);
        return {};
    });
    if (e) return Fail(e);
    return Done(r, "删除请求头" + header + "成功", kLogGlobal);
}

// ---- spider pools ----

namespace {

// Pools are numbered from 1 to this value, and the number is both the vendor's query parameter and
// the file name.
constexpr int kSpiderPools = 7;
// Each download is bounded in time and size: a silent or flooding vendor leaves the pool alone.
constexpr int kSpiderTimeoutSeconds = 10;
// 8u << 20 is 8 × 1,048,576 = 8,388,608 bytes, or 8 MiB.
constexpr size_t kSpiderMaxBytes = 8u << 20;

// The name goes into the path as it is, so it must be a single plain component. GetSpiderRules
// checks the request's text first; UpdateSpiderRules passes only numbers, such as "3" for
// inc/3.json.
std::string SpiderPoolPath(const std::string& name) {
    return common::HostPath("/www/palisor/nginx/conf.d/waf/inc/" + name + ".json");
}

// The vendor's pool of one search engine: a JSON array of texts (null counts as empty).
Result<std::vector<std::string>> DownloadSpiderPool(int n) {
    const std::string url = pub::VendorApiUrl("/api/panel/get_spider?spider=" + std::to_string(n));
    if (url.empty()) return Err("vendor host not set");
    pub::HttpClient client = pub::GetHttpClient(kSpiderTimeoutSeconds);
    // The size limit has to be set on the client before the request is sent.
    client.max_body_bytes = kSpiderMaxBytes;
    auto reply = client.Do("GET", url);
    if (!reply.ok()) return reply.err();
    if (reply->status != 200) return Err("status " + std::to_string(reply->status));
    auto list = JsonDecode(reply->body);
    if (!list.ok()) return list.err();
    std::vector<std::string> out;
    // An empty pool counts as a good download; merging it adds nothing.
    if (list->is_null()) return out;
    if (!list->is_array()) return Err("not a list");
    for (const auto& v : *list) {
        // One element of another kind rejects the whole download, so a pool is never merged from
        // part of a malformed list.
        if (!v.is_string()) return Err("not a list of texts");
        out.push_back(v.get<std::string>());
    }
    return out;
}

}  // namespace

ResponsePtr Wafrules::GetSpiderRules(core::Request& r) {
    auto a = Require(r, {"spider_type"});
    if (a.fail) return a.fail;
    const std::string type = Text(a.p, "spider_type");
    // The type becomes part of a file path, so a text that isn't a plain name is refused before
    // any file is opened.
    if (!common::IsPlainComponent(type)) return Fail(kParamError);
    auto pool = pub::ReadInterfaceFileBytes(SpiderPoolPath(type));
    if (!pool.ok()) {
        std::fputs(("err: " + pool.err().Error() + "\n").c_str(), stdout);
        std::fflush(stdout);
        return Fail(pool.err());
    }
    return Success(*pool);
}

ResponsePtr Wafrules::UpdateSpiderRules(core::Request& r) {
    // Each pool stands by itself: a failed download is logged and the loop goes on to the next
    // number. The reply is success even if some pools were not refreshed.
    for (int n = 1; n <= kSpiderPools; ++n) {
        auto fresh = DownloadSpiderPool(n);
        if (!fresh.ok()) {
            logging::Info("更新蜘蛛池失败：", static_cast<int64_t>(n), " ", fresh.err());
            continue;
        }
        // Merged under the pool's lock; a missing or broken pool file is left as it is.
        (void)pub::UpdateJsonFile(SpiderPoolPath(std::to_string(n)), [&](Json& pool) -> Err {
            // A file that holds null is treated as an empty list and can be filled.
            if (pool.is_null()) pool = Json::array();
            if (!pool.is_array()) return Err("not a list");
            // Starts with what the pool already holds. Since insert both tests and records,
            // repeats within the download are dropped as well: pool [a, b] with download [b, c, c]
            // becomes [a, b, c]. Nothing is removed from the pool.
            std::set<std::string> known;
            for (const auto& v : pool) {
                if (!v.is_string()) return Err("not a list of texts");
                known.insert(v.get<std::string>());
            }
            for (const auto& address : *fresh)
                if (known.insert(address).second) pool.push_back(address);
            return {};
        });
    }
    // Sent once after the loop, not once per pool. There is no backup step, unlike in most
    // handlers, because this one edits only pool files and none of the settings that BackupConfigs
    // covers.
    NotifyEngine();
    OptLog(r, "全局更新蜘蛛池成功", kLogGlobal);
    return Success(kDone);
}

void RegisterWafrules() {
    // Static because the registry is given its address, so the object must live on after this
    // function returns.
    static Wafrules instance;
    core::RegisterModule(
        &instance, "Wafrules",
        {PL_METHOD(Wafrules, GetGlobalRules),
         PL_METHOD(Wafrules, GetRules),
         PL_METHOD(Wafrules, SetSiteRunMode),
         PL_METHOD(Wafrules, SetSmartCcRules),
         PL_METHOD(Wafrules, SetCcRules),
         PL_METHOD(Wafrules, SetRetryRules),
         PL_METHOD(Wafrules, ApplyAll),
         PL_METHOD(Wafrules, SetCdnHeaders),
         PL_METHOD(Wafrules, SetCdnRules),
         PL_METHOD(Wafrules, SetModeRules),
         PL_METHOD(Wafrules, SetFileUploadRules),
         PL_METHOD(Wafrules, SetFileScanRules),
         PL_METHOD(Wafrules, GetHttpMethodTypeRules),
         PL_METHOD(Wafrules, SetHttpMethodTypeRules),
         PL_METHOD(Wafrules, GetHttpHeaderLenRules),
         PL_METHOD(Wafrules, AddHttpHeaderLenRules),
         PL_METHOD(Wafrules, ModifyHttpHeaderLenRules),
         PL_METHOD(Wafrules, DelHttpHeaderLenRules),
         PL_METHOD(Wafrules, GetSpiderRules),
         PL_METHOD(Wafrules, UpdateSpiderRules),
         PL_METHOD(Wafrules, GetRegionalRestrictions),
         PL_METHOD(Wafrules, GetRegionalRestrictionsRules),
         PL_METHOD(Wafrules, AddRegionalRestrictionsRules),
         PL_METHOD(Wafrules, SetRegionalRestrictionsRules),
         PL_METHOD(Wafrules, DelRegionalRestrictionsRules),
         PL_METHOD(Wafrules, ResetRegionalCountryRules),
         PL_METHOD(Wafrules, SetSingleUri),
         PL_METHOD(Wafrules, ApplyGlobalRulesToSite),
         PL_METHOD(Wafrules, SetIdcDeny),
         PL_METHOD(Wafrules, SetMaliciousIp),
         PL_METHOD(Wafrules, SetHvv),
         PL_METHOD(Wafrules, RecoverDefaultConfig),
         PL_METHOD(Wafrules, SetRewriteUrl),
         PL_METHOD(Wafrules, DelRewriteUrl),
         PL_METHOD(Wafrules, SimulateAttack),
         PL_METHOD(Wafrules, SimulatedAttack)});
    // Names the handlers to hook for cluster sync; the read handlers are not in it. The names are
    // plain texts, so renaming a handler still compiles while this list keeps the old name. Change
    // both together.
    cluster_core::AddSyncAllHooks(
        "Wafrules", {"SetSiteRunMode", "SetSmartCcRules", "SetCcRules", "SetRetryRules", "SetCdnHeaders",
                     "SetCdnRules", "SetModeRules", "SetFileUploadRules", "SetFileScanRules", "ApplyAll",
                     "SetHttpMethodTypeRules", "AddHttpHeaderLenRules", "ModifyHttpHeaderLenRules",
                     "DelHttpHeaderLenRules", "UpdateSpiderRules", "AddRegionalRestrictionsRules",
                     "SetRegionalRestrictionsRules", "DelRegionalRestrictionsRules", "SetSingleUri",
                     "ApplyGlobalRulesToSite", "SetMaliciousIp", "SetHvv", "RecoverDefaultConfig", "SetRewriteUrl",
                     "DelRewriteUrl"});
}

}  // namespace pl::modules
