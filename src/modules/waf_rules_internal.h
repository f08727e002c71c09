#pragma once
// Shared steps of the Wafrules actions (waf_rules*.cpp only): required parameters, the
// global/site switch, the sections of a settings object, and the end of a change (engine
// notices, last good copies, operation-log row, "操作成功").
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/response.h"
#include "modules/action_params.h"
#include "public/engine_files.h"

namespace pl::core {
struct Request;
}

namespace pl::modules::wafrules {

inline constexpr const char* kParamError = "参数错误";
inline constexpr const char* kDone = "操作成功";

// Operation-log kinds.
inline constexpr int64_t kLogUser = 6;
inline constexpr int64_t kLogSiteList = 8;
inline constexpr int64_t kLogRegion = 9;
inline constexpr int64_t kLogGlobal = 10;
inline constexpr int64_t kLogSite = 11;

// The request's parameters with every listed key present and not null ("参数错误" otherwise).
ActionParams Require(core::Request& r, std::initializer_list<const char*> keys);

std::string Text(const Json& p, const char* key);
int64_t Int(const Json& p, const char* key);
bool Bool(const Json& p, const char* key);
// A list parameter with its elements as texts; false when the value is no list.
bool TextList(const Json& p, const char* key, std::vector<std::string>& out);

// The site's name for log texts, from whichever model holds it ("" when none does).
std::string SiteName(const std::string& site_id);

// Which settings file a "type" value names.
enum class Target { kGlobal, kSite, kNone };
// "global" the global settings; the listed site values the per-site settings; else none.
Target TargetOf(const std::string& type, std::initializer_list<const char*> site_types);
// Read-change-write of the named file under its locks. kNone reads nothing and fails with the
// missing-file text; every failure is printed after "err:" on standard output.
Err Edit(Target target, const pub::JsonEdit& edit);

// The per-site settings' entry of one site, edited when there is one (nothing changes otherwise).
Err EditSite(const std::string& site_id, const std::function<Err(Json& site)>& edit);

// The parts joined by the separator.
std::string Joined(const std::vector<std::string>& parts, const std::string& sep);

// The object under key of obj; "未找到<key>对应配置" when absent or of another kind.
Result<Json*> Section(Json& obj, const std::string& key);
// The site's settings object in the per-site settings; nullptr when there is none.
Json* SiteEntry(Json& sites, const std::string& site_id);
// The per-site settings must be one object.
Err RequireObject(const Json& settings);

// Tells the engine to read its configuration, then its rules (2 s each, answers ignored).
void NotifyEngine();
// Copies the engine's domains.json, site.json and config.json to the last good folder.
void BackupConfigs();
void OptLog(core::Request& r, const std::string& text, int64_t kind);
// The end of a change: notices, last good copies (when backup), log row, "操作成功".
core::ResponsePtr Done(core::Request& r, const std::string& text, int64_t kind, bool backup = true);

}  // namespace pl::modules::wafrules
