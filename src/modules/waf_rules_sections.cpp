// Single sections and switches (single-URI CC, global-to-site copy, IDC, malicious IP,
// read-only mode), the recovery of a site's defaults, URL rewrites and the attack-simulation
// targets.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "modules/site_record.h"
#include "modules/waf_rules.h"
#include "modules/waf_rules_internal.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/engine_files.h"
#include "public/site_names.h"
#include "public/waf_config.h"
#include "types/protection.h"
#include "types/site.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;
using namespace wafrules;

const std::map<std::string, std::string>& ModuleLabels() {
    static const std::map<std::string, std::string> labels = {
        {"cc", "基础CC防护"},          {"cookie", "cookie头攻击防御"},   {"download", "恶意下载防御"},
        {"scan", "扫描器防御"},        {"file_import", "文件包含防御"},  {"file_upload", "拦截恶意文件上传"},
        {"from_data", "畸形文件上传协议检测"}, {"number_attacks", "攻击次数拦截"}, {"sql", "SQL注入拦截"},
        {"xss", "XSS注入拦截"},        {"ssrf", "ssrf代码执行检测"},     {"user_agent", "恶意爬虫防御"},
        {"php_eval", "PHP代码执行检测"}, {"idc", "禁用IDC"},             {"rce", "命令执行拦截"}};
    return labels;
}

enum class Kind { kNumber, kBool, kText };
bool IsKind(const Json& v, Kind k) {
    return (k == Kind::kNumber && v.is_number()) || (k == Kind::kBool && v.is_boolean()) ||
           (k == Kind::kText && v.is_string());
}

// Copies section.member from the site's current settings when it is there and of its kind;
// otherwise the default stays.
void Keep(const Json& current, Json& defaults, const char* section, const char* member, Kind kind) {
    auto s = current.find(section);
    if (s == current.end() || !s->is_object()) return;
    auto m = s->find(member);
    if (m != s->end() && IsKind(*m, kind)) defaults[section][member] = *m;
}

// The site's choices a recovery keeps: its IDC mode, smart CC, CDN switches and read-only mode.
void KeepSiteChoices(const Json& current, Json& d) {
    Keep(current, d, "idc", "mode", Kind::kNumber);
    for (const char* n : {"expire", "ip_drop_time", "max_qps", "max_avg_proxy_time", "max_err_count", "status"})
        Keep(current, d, "smart_cc", n, Kind::kNumber);
    Keep(current, d, "smart_cc", "open", Kind::kBool);
    Keep(current, d, "smart_cc", "ps", Kind::kText);
    for (const char* n : {"cdn", "cdn_baidu"})
        if (auto it = current.find(n); it != current.end() && it->is_boolean()) d[n] = *it;
    Keep(current, d, "readonly", "open", Kind::kBool);
    Keep(current, d, "readonly", "ps", Kind::kText);
}

// The shared steps of the IDC and read-only switches.
struct Switch {
    const char* section;
    Json value;
    std::string result;
};
ResponsePtr SetSwitch(core::Request& r, const ActionParams& a, const Switch& s) {
    const std::string id = Text(a.p, "site_id"), type = Text(a.p, "type");
    const std::string name = SiteName(id);
    Err e = Edit(TargetOf(type, {"not_global", "site"}), [&](Json& cfg) -> Err {
        if (Err bad = RequireObject(cfg)) return bad;
        if (type == "global") {
            cfg[s.section] = s.value;
        } else if (Json* site = SiteEntry(cfg, id)) {
            (*site)[s.section] = s.value;
        }
        return {};
    });
    if (e) return Fail(e);
    if (type == "global") return Done(r, "全局" + s.result, kLogGlobal);
    return Done(r, name + "网站" + s.result, type == "site" ? kLogSiteList : kLogSite);
}

}  // namespace

ResponsePtr Wafrules::SetSingleUri(core::Request& r) {
    auto a = Require(r, {"uri", "cycle", "frequency", "type"});
    if (a.fail) return a.fail;
    const std::string uri = Text(a.p, "uri"), type = Text(a.p, "type");
    if (Err e = pub::SetSingleUriRules(uri, Int(a.p, "cycle"), Int(a.p, "frequency"), type)) return Fail(e);
    const std::string verb = type == "add" ? "添加" : type == "del" ? "删除" : type == "modify" ? "编辑" : "";
    NotifyEngine();
    BackupConfigs();
    OptLog(r, "全局" + verb + "单URL CC防御规则" + uri + "成功", kLogGlobal);
    return Success(Json(true));
}

ResponsePtr Wafrules::ApplyGlobalRulesToSite(core::Request& r) {
    auto a = Require(r, {"type", "site_id_list"});
    if (a.fail) return a.fail;
    std::vector<std::string> ids;
    if (!TextList(a.p, "site_id_list", ids)) return Fail(kParamError);
    const std::string type = Text(a.p, "type");
    if (ids.empty()) return Fail("请至少选择一个网站");
    auto label = ModuleLabels().find(type);
    if (label == ModuleLabels().end()) return Fail(kParamError);
    auto global = pub::GetSpecifyGlobalConfigRules(type);
    if (!global.ok()) return Fail(global.err());
    if (!global->is_object()) return Fail("未找到" + type + "对应配置");

    std::vector<std::string> done, failed;
    for (const auto& id : ids) {
        // A site of either model; an id no model holds is passed over.
        const auto name = pub::HeldSiteName(id);
        if (!name) continue;
        bool absent = false;
        // Each site is its own read-change-write, so changes made meanwhile survive.
        Err e = pub::UpdateSiteConfig([&](Json& sites) -> Err {
            Json* site = SiteEntry(sites, id);
            if (!site) {
                absent = true;
                return Err("absent");
            }
            Json section = *global;
            int64_t count = 0;
            if (type != "rce")
                if (auto own = site->find(type); own != site->end() && own->is_object())
                    if (auto c = own->find("count"); c != own->end() && c->is_number()) count = pub::InterfaceToInt(*c);
            section["count"] = count;
            (*site)[type] = std::move(section);
            return {};
        });
        if (absent) continue;
        (e ? failed : done).push_back(*name);
    }
    NotifyEngine();
    std::string reply = "全局规则【" + label->second + "】应用到以下网站成功：<br/>" + Joined(done, "<br/>");
    std::string text = "全局规则【" + label->second + "】应用到以下网站成功：【" + Joined(done, "，") + "】";
    if (!failed.empty()) {
        reply += "，应用到以下网站失败：<br/>" + Joined(failed, "<br/>");
        text += "，应用到以下网站失败：【" + Joined(failed, "，") + "】";
    }
    OptLog(r, text, kLogGlobal);
    return Success(reply);
}

ResponsePtr Wafrules::SetIdcDeny(core::Request& r) {
    auto a = Require(r, {"site_id", "open", "type"});
    if (a.fail) return a.fail;
    const int64_t open = Int(a.p, "open");
    Json value = Json::object();
    value["mode"] = open;
    value["ps"] = "IDC限制";
    return SetSwitch(r, a, {"idc", value, open ? "开启IDC限制成功" : "关闭IDC限制成功"});
}

ResponsePtr Wafrules::SetHvv(core::Request& r) {
    auto a = Require(r, {"site_id", "open", "type"});
    if (a.fail) return a.fail;
    const bool open = Bool(a.p, "open");
    Json value = Json::object();
    value["open"] = open;
    value["ps"] = pub::kReadonlyNote;
    return SetSwitch(r, a, {"readonly", value, open ? "开启护网防护成功" : "关闭护网防护成功"});
}

ResponsePtr Wafrules::SetMaliciousIp(core::Request& r) {
    auto a = Require(r, {"site_id", "open", "type"});
    if (a.fail) return a.fail;
    const std::string type = Text(a.p, "type");
    // The engine has no per-site switch of the cloud list: say so instead of a success that
    // changes nothing.
    if (type == "not_global" || type == "site") return Fail("暂不支持按网站设置云端恶意IP库");
    const int64_t open = Int(a.p, "open");
    Err e = Edit(TargetOf(type, {}), [&](Json& cfg) -> Err {
        if (Err bad = RequireObject(cfg)) return bad;
        Json value = Json::object();
        value["mode"] = open;
        value["ps"] = "云端恶意IP库";
        cfg["malicious_ip"] = std::move(value);
        return {};
    });
    if (e) return Fail(e);
    return Done(r, std::string("全局") + (open ? "开启云端恶意IP库成功" : "关闭云端恶意IP库成功"), kLogGlobal);
}

ResponsePtr Wafrules::RecoverDefaultConfig(core::Request& r) {
    auto a = Require(r, {"site_id", "type"});
    if (a.fail) return a.fail;
    const std::string id = Text(a.p, "site_id"), type = Text(a.p, "type");
    logging::Debug("一键恢复站点默认配置", id);
    // No built-in global defaults exist to go back to: refuse instead of pretending.
    if (type == "global") return Fail("暂不支持恢复全局默认配置");
    if (type != "site") return Fail(kParamError);
    Err e = Edit(Target::kSite, [&](Json& sites) -> Err {
        if (Err bad = RequireObject(sites)) return bad;
        Json fresh = pub::DefaultSiteSettings();
        if (const Json* current = SiteEntry(sites, id)) KeepSiteChoices(*current, fresh);
        sites[id] = std::move(fresh);
        return {};
    });
    if (e) return Fail(e);
    // Told like every other change, so the engine does not keep the old settings.
    return Done(r, "网站" + id + "一键恢复全局默认配置", kLogGlobal);
}

ResponsePtr Wafrules::SetRewriteUrl(core::Request& r) {
    logging::Debug("进入设置url");
    auto a = Require(r, {"site_id", "old_url", "rewrite_url"});
    if (a.fail) return a.fail;
    const std::string id = Text(a.p, "site_id"), old_url = Text(a.p, "old_url"), rewrite = Text(a.p, "rewrite_url");
    const std::string name = SiteName(id);
    Err e = EditSite(id, [&](Json& site) -> Err {
        Json& table = site["rewrite_url"];
        if (table.is_object() && table.size() > 4) return Err("只允许五个url重写");
        if (!table.is_object()) table = Json::object();
        table[rewrite] = old_url;
        return {};
    });
    if (e) return Fail(e);
    return Done(r, name + "网站添加url重写成功 [" + old_url + "] 重写为 [" + rewrite + "]", kLogSiteList);
}

ResponsePtr Wafrules::DelRewriteUrl(core::Request& r) {
    auto a = Require(r, {"site_id", "old_url", "rewrite_url"});
    if (a.fail) return a.fail;
    const std::string id = Text(a.p, "site_id"), old_url = Text(a.p, "old_url"), rewrite = Text(a.p, "rewrite_url");
    const std::string name = SiteName(id);
    Err e = EditSite(id, [&](Json& site) -> Err {
        auto table = site.find("rewrite_url");
        if (table == site.end() || !table->is_object()) return {};
        Json kept = Json::object();
        for (const auto& [k, v] : table->items())
            if (!(v.is_string() && v.get<std::string>() == old_url)) kept[k] = v;
        *table = std::move(kept);
        return {};
    });
    if (e) return Fail(e);
    return Done(r, name + "网站删除url重写成功 删除原url:[" + old_url + "] 重写url:[" + rewrite + "]", kLogSiteList);
}

ResponsePtr Wafrules::SimulateAttack(core::Request&) {
    auto rows = pub::M("site_info").Field(SiteInfoColumns()).Order("create_time", "DESC").Select();
    if (!rows.ok()) return Fail(rows.err());
    std::vector<types::SimulateAttack> out;
    for (const auto& row : *rows) {
        auto site = SiteJsonToBack(row);
        if (!site.ok() || site->Server.ServerName.empty()) continue;
        std::string host = site->Server.ServerName.front();
        if (host == "_") continue;
        if (host.rfind("*.", 0) == 0) host.erase(0, 2);
        if (host.empty()) continue;
        out.push_back({site->SiteID, "http://" + host + "/?id=ls /etc/passwd", pub::GetRunMode(site->SiteID)});
    }
    return Success(ToJson(out));
}

ResponsePtr Wafrules::SimulatedAttack(core::Request&) {
    auto list = pub::ReadInterfaceFileBytes(pub::DomainsFiles().second);
    if (!list.ok()) {
        std::fputs(("err: " + list.err().Error() + "\n").c_str(), stdout);
        std::fflush(stdout);
        return Fail(list.err());
    }
    if (list->is_null()) return Fail("没有站点");
    Json out = Json::array();
    if (list->is_array()) {
        for (const auto& entry : *list) {
            std::string name = Text(entry, "name");
            if (name.empty()) continue;
            for (size_t at; (at = name.find("*.")) != std::string::npos;) name.erase(at, 2);
            out.push_back("http://" + name + "/?id=1'union select user(),1,3--");
        }
    }
    return Success(out);
}

}  // namespace pl::modules
