#pragma once
// The engine's settings files, each kept twice: the mirror under /www/palisor/vhost/site_json/
// (read first) and the engine's copy under /www/palisor/nginx/conf.d/waf/config/. Writers fill the
// mirror, then the engine copy, under the locks of both; the caller tells the engine afterwards
// (EngineNotify(kUpdateConfig)).
//
// Change a setting with the Update functions: they read, edit and write under the locks, so no
// concurrent edit is lost.
#include <map>
#include <string>
#include <vector>
#include <utility>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "public/engine_files.h"

namespace pl::pub {

// (mirror, engine copy) of the global settings, the per-site settings and the domain list.
std::pair<std::string, std::string> GlobalConfigFiles();
std::pair<std::string, std::string> SiteConfigFiles();
std::pair<std::string, std::string> DomainsFiles();
// /www/palisor/vhost/history_backups/config/: the last good copies of the three engine copies.
std::string LastGoodConfigDir();
// ./config/waf_site.json: the settings a new site starts with.
std::string SiteTemplateFile();
// A site's settings as a new installation has them: the template written at start when missing,
// and what a site's recovery puts back.
Json DefaultSiteSettings();
// The remark of the read-only switch.
inline constexpr const char* kReadonlyNote =
    "只读模式,请勿在非攻防演练时开启,开启后将会影响用户登录、支付、搜索、注册、评论等功能";

// Whole-content writers: mirror first, then the engine copy; the first failure ends it ("err:"
// and the error on standard output) and is given back.
Err WriteGlobalConfig(const Json& settings);
Err WriteSiteConfig(const Json& settings);

// The settings from the first usable copy (mirror, then engine copy); "未找到配置文件" when none.
// With no usable copy of site.json, the entries of the registered sites are rebuilt from the
// template first (the call still fails; the next one finds them).
Result<Json> GetGlobalConfigRules();
Result<Json> GetWafSiteConfigRules();
// One site's entry of the per-site settings, from the same copy GetWafSiteConfigRules reads (null
// when that copy has no entry for the site), without decoding the other sites' entries. With no
// usable copy it fails as GetWafSiteConfigRules does, after the same rebuild.
Result<Json> GetWafSiteConfigEntry(const std::string& site_id);
// The entries of several sites as the file holds them (not decoded), in one read of that copy;
// a site without an entry is left out, and a copy that is no object gives none.
Result<std::map<std::string, std::string>> GetWafSiteConfigEntryTexts(const std::vector<std::string>& site_ids);
// One top-level global setting; "未找到<name>对应配置" when absent.
Result<Json> GetSpecifyGlobalConfigRules(const std::string& name);

// Read-change-write of all the settings under the locks of both copies. The edit sees the
// settings as GetGlobalConfigRules / GetWafSiteConfigRules give them; its error writes nothing.
Err UpdateGlobalConfig(const JsonEdit& edit);
Err UpdateSiteConfig(const JsonEdit& edit);

// Start-up repairs (before any request is served).
void CheckWebWafConfig();   // empty or missing engine copies come back from their last good copies
void CheckWafConfig();      // a missing mirror of config.json is made from the engine copy
void CheckWafSiteConfig();  // the same for site.json
// The package's start-up step for the engine files: the checks, the working folders, the checks
// again (the second pass makes the mirrors of engine copies that the first pass restored).
void InitEngineFiles();

// "cc_uri_frequency" edits: op "add"/"modify" set the URI's entry, "del" removes it; the key is
// created holding the URI when absent, whatever the op. Written also when nothing changed.
Err SetSingleUriRules(const std::string& uri, int64_t cycle, int64_t frequency, const std::string& op);
// The site's smart-CC switch from the engine copy of site.json ("网站配置不存在", "智能CC配置不存在",
// "智能CC防御未开启").
Result<bool> GetSmartCcOpen(const std::string& site_id);

// A fresh entry for a site from the template (its "cdn" flag set, "cc"."is_cc_url" true, the global
// protection sections copied in), set in the engine copy and then the mirror, both in the engine
// form. A copy already in the engine form gets the entry spliced in (the other entries' bytes are
// copied, not decoded); any other is decoded and written whole.
Err CreateWafConfigJson(const std::string& site_id, bool cdn);

// The "cdn" flag of the site's entry in the engine copy of site.json; false when unreadable or absent.
// Only that entry is decoded.
bool GetCdnRule(const std::string& site_id);
// The site's run mode ("mode" of its entry in the engine copy of site.json); 0 when unreadable or absent.
int64_t GetRunMode(const std::string& site_id);

// The file-held site registry /www/palisor/nginx/conf.d/other/siteid.json (site id -> site id).
// An unreadable file gives its error with an empty object; an undecodable one prints
// "Error decoding JSON:" with the error.
Result<Json> GetSiteId();

}  // namespace pl::pub
