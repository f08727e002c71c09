/*
 * Reads, edits and repairs the JSON settings the engine works from, each file held as a mirror and
 * an engine copy. General readers try the mirror first, while the lookups for CDN, run mode and
 * smart CC use the engine copy alone. An edit runs read, callback and write under the locks of
 * both files. A site's entry is built from the template plus the global sections, and readers of
 * site.json start that build for the registered sites when neither copy is usable. Start-up makes
 * the folders, restores engine copies, then fills in missing mirrors.
 */
#include "public/waf_config.h"

#include <cstdio>
#include <filesystem>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "public/files_together.h"
#include "core/common/json.h"
#include "core/config.h"
#include "core/logging/logging.h"
#include "public/convert.h"
#include "public/files.h"
#include "public/json_entries.h"

namespace pl::pub {
namespace {

constexpr const char* kNoConfig = "未找到配置文件";

std::string Mirror(const char* name) { return common::HostPath(std::string("/www/palisor/vhost/site_json/") + name); }
std::string Engine(const char* name) {
    return common::HostPath(std::string("/www/palisor/nginx/conf.d/waf/config/") + name);
}

// Flushed line by line, so a message shows at once even when standard output is a buffered pipe or
// file.
void Print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// A copy is usable when it exists, reads and decodes.
Result<Json> Usable(const std::string& path) { return ReadInterfaceFileBytes(path); }

// The reason a copy was passed over is dropped: a damaged mirror silently gives way to the engine
// copy, and when both fail the caller sees just kNoConfig.
Result<Json> FirstUsable(const std::pair<std::string, std::string>& files) {
    for (const auto& p : {files.first, files.second}) {
        auto v = Usable(p);
        if (v.ok()) return v;
    }
    return Err(kNoConfig);
}

// The same bytes to each path in order, one file under both names where they can be; the first
// failure ends it. The caller holds the locks.
Err WriteCopies(const std::vector<std::string>& paths, const std::string& text) {
    // An Err without an error tests false, so the loop passes over the paths that were written and
    // stops at the first real failure.
    for (const Err& e : WriteCopiesWith(paths, text, true))
        if (e) return e;
    return {};
}

// Both copies, mirror first; the first failure ends it.
Err WriteBoth(const std::pair<std::string, std::string>& files, const Json& value) {
    auto locks = EngineFileLocks::Acquire({files.first, files.second});
    if (!locks.ok()) return locks.err();
    // Encoding comes before the first write, so settings that cannot be encoded leave both files
    // as they were.
    auto text = EncodeJsonFile(value);  // once for both copies
    if (!text.ok()) {
        Print("err: " + text.err().Error());
        return text.err();
    }
    Err e = WriteCopies({files.first, files.second}, *text);
    if (e) Print("err: " + e.Error());
    return e;
}

// The "is_cdn" flag of a file-held site record; false when it cannot be read.
bool SiteRecordCdn(const std::string& site_id) {
    // The id becomes part of a file name, so one that is no plain path component is refused before
    // the path is built.
    if (!common::IsPlainComponent(site_id)) return false;
    auto rec = ReadInterfaceFileBytes(Mirror((site_id + ".json").c_str()));
    if (!rec.ok() || !rec->is_object()) return false;
    auto it = rec->find("is_cdn");
    // Only a JSON true counts; a 1 or the text "true" gives false.
    return it != rec->end() && it->is_boolean() && it->get<bool>();
}

// Rebuilds the entries of the registered sites when no copy of site.json is usable.
void RebuildSiteEntries() {
    auto ids = GetSiteId();
    // Without registered sites there is nothing to rebuild from, and site.json stays missing or
    // unusable.
    if (!ids.ok() || !ids->is_object() || ids->empty()) return;
    for (const auto& [id, _] : ids->items()) {
        // Each site is created on its own, under its own locks, so a failure is printed and the
        // remaining ids still get their turn.
        if (Err e = CreateWafConfigJson(id, SiteRecordCdn(id))) Print("Error : " + e.Error());
    }
}

// The error comes back even after a rebuild that worked, so a caller has to read again to see the
// new entries. With rebuild false nothing is written, which lets the start-up check ask for the
// content without creating entries from the template.
Result<Json> ReadSiteConfig(bool rebuild) {
    auto v = FirstUsable(SiteConfigFiles());
    if (v.ok() || !rebuild) return v;
    RebuildSiteEntries();
    return Err(kNoConfig);
}

// The locks span the read, the edit and the write, so another writer holding to the same locks
// cannot slip in between. WriteBoth acquires the same two locks again while they are held here, so
// this path depends on locks their holder may take twice. A failed read or edit returns before
// anything is written.
Err Update(const std::pair<std::string, std::string>& files, const std::function<Result<Json>()>& read,
           const JsonEdit& edit) {
    auto locks = EngineFileLocks::Acquire({files.first, files.second});
    if (!locks.ok()) return locks.err();
    auto value = read();
    if (!value.ok()) return value.err();
    if (Err e = edit(*value)) return e;
    return WriteBoth(files, *value);
}

// An engine copy that is missing, empty or undecodable comes back from the mirror when that one
// decodes, else from its last good copy.
void RestoreEngineCopy(const std::string& mirror, const std::string& engine, const std::string& last_good) {
    auto lock = EngineFileLock::Acquire(engine);
    if (!lock.ok()) return;
    auto data = ReadFileBytes(engine);
    // A decodable engine copy is left alone, even if it differs from the mirror; this repairs
    // damage and does not synchronise the two.
    if (data.ok() && !data->empty() && JsonDecode(*data).ok()) return;
    for (const auto& source : {mirror, last_good}) {
        auto bytes = ReadFileBytes(source);
        // A source has to pass the same test as the engine copy. With an engine file of 0 bytes, a
        // truncated mirror and a good backup, the mirror is skipped and the backup's bytes are
        // copied unchanged. If neither source passes, the engine copy stays as it is.
        if (!bytes.ok() || bytes->empty() || !JsonDecode(*bytes).ok()) continue;
        (void)WriteFile(engine, *bytes);
        return;
    }
}

// The mirror's existence is tested again once the lock is held, because another writer may have
// made it during the wait and its content must not be replaced. With the mirror absent, read falls
// through to the engine copy, which is what gets written here.
void CheckMirror(const std::pair<std::string, std::string>& files, const std::function<Result<Json>()>& read) {
    if (common::PathExists(files.first)) return;
    auto lock = EngineFileLock::Acquire(files.first);
    if (!lock.ok() || common::PathExists(files.first)) return;
    auto v = read();
    if (v.ok()) (void)WriteInterfaceFile(files.first, *v);
}

// Starting from an explicit object keeps the result an object even for an empty list; a repeated
// key would keep its last value.
Json Section(std::initializer_list<std::pair<const char*, Json>> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) o[k] = v;
    return o;
}

Json Texts(std::initializer_list<const char*> items) {
    Json a = Json::array();
    for (const char* t : items) a.push_back(t);
    return a;
}

}  // namespace

std::pair<std::string, std::string> GlobalConfigFiles() { return {Mirror("config.json"), Engine("config.json")}; }
std::pair<std::string, std::string> SiteConfigFiles() { return {Mirror("site.json"), Engine("site.json")}; }
std::pair<std::string, std::string> DomainsFiles() { return {Mirror("domains.json"), Engine("domains.json")}; }
std::string LastGoodConfigDir() { return common::HostPath("/www/palisor/vhost/history_backups/config/"); }
std::string SiteTemplateFile() { return common::AbsPath("./config/waf_site.json"); }

// CreateWafConfigJson does not call this but reads the template file, so a value changed here
// reaches new sites only once that file is written from it. Sections also found in the global
// settings can still be replaced there: "sql" has mode 3 here, but a global "sql" with mode 1
// gives the new site 1.
Json DefaultSiteSettings() {
    Json d = Json::object();
    d["mode"] = 2;
    d["admin_protect"] = Json::array();
    d["cc"] = Section({{"cc_type_status", 2}, {"cycle", 60}, {"endtime", 300}, {"limit", 120}, {"open", true},
                       {"ps", "基础CC防护"}, {"status", 444}});
    d["number_attacks"] = Section({{"retry_cycle", 120}, {"retry", 10}, {"retry_time", 600}, {"ps", "攻击次数拦截"}});
    d["file_upload"] = Section({{"mode", 3}, {"ps", "拦截恶意文件上传"}, {"status", 444}});
    d["readonly"] = Section({{"open", false}, {"ps", kReadonlyNote}});
    d["smart_cc"] = Section({{"expire", 120}, {"ip_drop_time", 3600}, {"max_avg_proxy_time", 200}, {"max_err_count", 10},
                             {"max_qps", 10}, {"open", false}, {"ps", "智能CC防御"}, {"status", 444}});
    d["disable_ext"] = Texts({"sql", "bak", "swp"});
    d["disable_php_path"] = Texts({"^/cache/", "^/config/", "^/runtime/", "^/application/", "^/temp/", "^/logs/", "^/log/"});
    d["disable_upload_ext"] = Texts({"php", "jsp"});
    d["cdn"] = false;
    d["cdn_baidu"] = false;
    d["cdn_header"] = Texts({"x-forwarded-for", "x-real-ip", "x-forwarded", "forwarded-for", "forwarded",
                             "true-client-ip", "client-ip", "ali-cdn-real-ip", "cdn-src-ip", "cdn-real-ip",
                             "cf-connecting-ip", "x-cluster-client-ip", "wl-proxy-client-ip", "proxy-client-ip"});
    d["cookie"] = Section({{"mode", 2}, {"ps", "cookie头攻击防御"}});
    d["download"] = Section({{"mode", 2}, {"ps", "恶意下载防御"}});
    d["file_import"] = Section({{"mode", 2}, {"ps", "文件包含防御"}});
    d["from_data"] = Section({{"mode", 3}, {"ps", "畸形文件上传协议检测"}});
    d["php_eval"] = Section({{"mode", 2}, {"ps", "PHP代码执行检测"}});
    d["scan"] = Section({{"mode", 2}, {"ps", "扫描器防御"}});
    d["sql"] = Section({{"mode", 3}, {"ps", "SQL注入拦截"}});
    d["ssrf"] = Section({{"mode", 2}, {"ps", "ssrf代码执行检测"}});
    d["user_agent"] = Section({{"mode", 2}, {"ps", "恶意爬虫防御"}});
    d["xss"] = Section({{"mode", 3}, {"ps", "XSS注入拦截"}});
    d["idc"] = Section({{"mode", 0}, {"ps", "禁止IDC"}});
    d["rce"] = Section({{"mode", 1}, {"ps", "命令执行拦截"}});
    return d;
}

Err WriteGlobalConfig(const Json& settings) { return WriteBoth(GlobalConfigFiles(), settings); }
Err WriteSiteConfig(const Json& settings) { return WriteBoth(SiteConfigFiles(), settings); }

Result<Json> GetGlobalConfigRules() { return FirstUsable(GlobalConfigFiles()); }
Result<Json> GetWafSiteConfigRules() { return ReadSiteConfig(true); }

Result<Json> GetWafSiteConfigEntry(const std::string& site_id) {
    for (const auto& p : {SiteConfigFiles().first, SiteConfigFiles().second}) {
        auto f = JsonEntriesFile::Open(p);
        if (!f.ok()) continue;
        // The first copy that opens decides: if it is no object or lacks the site, the result is a
        // null value without an error, and the engine copy is not asked.
        if (f->Entries().kind != JsonEntries::Kind::kObject) return Json();
        auto entry = f->Member(site_id);
        // An entry that cannot be read counts against the whole copy, so the search moves on to
        // the engine copy.
        if (!entry.ok()) continue;
        return *entry ? std::move(**entry) : Json();
    }
    RebuildSiteEntries();
    return Err(kNoConfig);
}

Result<std::map<std::string, std::string>> GetWafSiteConfigEntryTexts(const std::vector<std::string>& site_ids) {
    for (const auto& p : {SiteConfigFiles().first, SiteConfigFiles().second}) {
        auto f = JsonEntriesFile::Open(p);
        if (!f.ok()) continue;
        // Collected afresh for each copy, so the result does not mix two versions. If the mirror
        // gives the first of two sites but fails on the second, both are read again from the
        // engine copy.
        std::map<std::string, std::string> out;
        if (f->Entries().kind != JsonEntries::Kind::kObject) return out;
        bool read = true;
        for (const auto& id : site_ids) {
            auto entry = f->MemberText(id);
            if (!entry.ok()) {
                read = false;
                break;
            }
            if (*entry) out[id] = std::move(**entry);
        }
        if (read) return out;
    }
    RebuildSiteEntries();
    return Err(kNoConfig);
}

Result<Json> GetSpecifyGlobalConfigRules(const std::string& name) {
    auto cfg = GetGlobalConfigRules();
    if (!cfg.ok()) return cfg.err();
    if (cfg->is_object()) {
        auto it = cfg->find(name);
        if (it != cfg->end()) return *it;
    }
    // Also the answer when the settings are not an object at all; a failed read keeps its own
    // error instead.
    return Err("未找到" + name + "对应配置");
}

Err UpdateGlobalConfig(const JsonEdit& edit) { return Update(GlobalConfigFiles(), GetGlobalConfigRules, edit); }
// With no usable copy the read rebuilds the entries but still fails, so the edit is not run and
// the caller has to repeat the update.
Err UpdateSiteConfig(const JsonEdit& edit) { return Update(SiteConfigFiles(), GetWafSiteConfigRules, edit); }

void CheckWebWafConfig() {
    const std::string dir = LastGoodConfigDir();
    // Each last good copy carries the base name of its engine copy, so the engine's site.json is
    // looked up as site.json in that folder.
    for (const auto& files : {DomainsFiles(), SiteConfigFiles(), GlobalConfigFiles()})
        RestoreEngineCopy(files.first, files.second, dir + common::BaseName(files.second));
}

void CheckWafConfig() { CheckMirror(GlobalConfigFiles(), GetGlobalConfigRules); }
// Reads without the rebuild: if both copies are gone, start-up leaves them missing and a later
// read creates the entries.
void CheckWafSiteConfig() { CheckMirror(SiteConfigFiles(), [] { return ReadSiteConfig(false); }); }

void InitEngineFiles() {
    std::error_code ec;
    // The error_code form does not throw on a file system error, so a folder that cannot be
    // removed does not stop start-up.
    std::filesystem::remove_all(common::HostPath("/www/palisor/nginx/conf.d/zip/"), ec);
    for (const char* dir :
         {"/www/palisor/vhost/site_json/", "/www/palisor/vhost/nginx_json/", "/www/palisor/vhost/slice_log_json/",
          "/www/palisor/vhost/ssl/", "/www/palisor/vhost/history_backups/config/",
          "/www/palisor/vhost/history_backups/waf_rule/", "/www/palisor/nginx/conf.d/vhost/",
          "/www/palisor/nginx/conf.d/stream/", "/www/palisor/nginx/conf.d/user/", "/www/palisor/nginx/conf.d/cert/",
          "/www/palisor/nginx/conf.d/backup/", "/www/palisor/nginx/conf.d/other/",
          "/www/palisor/nginx/conf.d/waf/config/", "/www/palisor/nginx/conf.d/waf/rule/"})
        (void)common::MkdirAll(common::HostPath(dir), 0755);
    // Restores first: a rebuild from the template must never win over a last good copy.
    CheckWebWafConfig();
    // Follows the restores so that an engine copy just brought back can fill its mirror. With both
    // copies of config.json gone, the last good one lands on the engine path first and is copied
    // to the mirror here.
    CheckWafConfig();
    CheckWafSiteConfig();
}

Err SetSingleUriRules(const std::string& uri, int64_t cycle, int64_t frequency, const std::string& op) {
    return UpdateGlobalConfig([&](Json& cfg) -> Err {
        // An error returned from the edit makes Update stop before writing, so a settings file of
        // the wrong shape is not overwritten.
        if (!cfg.is_object()) return Err("config.json: the global settings are not a JSON object");
        Json entry = Json::object();
        entry["frequency"] = frequency;
        entry["cycle"] = cycle;
        auto it = cfg.find("cc_uri_frequency");
        // A section of another type is replaced like a missing one. For "/login" with cycle 60 and
        // frequency 10 the new section is {"/login": {"frequency": 10, "cycle": 60}}.
        if (it == cfg.end() || !it->is_object()) {
            Json m = Json::object();
            m[uri] = entry;
            cfg["cc_uri_frequency"] = std::move(m);
            return {};
        }
        // "add" and "modify" do the same, replacing an entry the URI already has. Deleting an
        // unknown URI or passing another op changes nothing and still succeeds.
        if (op == "add" || op == "modify") (*it)[uri] = entry;
        else if (op == "del") it->erase(uri);
        return {};
    });
}

Result<bool> GetSmartCcOpen(const std::string& site_id) {
    auto all = ReadMapStringInterfaceFile(SiteConfigFiles().second);
    if (!all.ok()) return all.err();
    auto site = all->find(site_id);
    if (site == all->end() || !site->is_object()) return Err("网站配置不存在");
    auto smart = site->find("smart_cc");
    if (smart == site->end() || !smart->is_object()) return Err("智能CC配置不存在");
    auto open = smart->find("open");
    // A missing or non-boolean switch is an error, while a stored false is a good result holding
    // false, so callers must test for the error before using the value.
    if (open == smart->end() || !open->is_boolean()) return Err("智能CC防御未开启");
    return open->get<bool>();
}

Err CreateWafConfigJson(const std::string& site_id, bool cdn) {
    auto tmpl = core::Rconfigfile(SiteTemplateFile());
    if (!tmpl.ok()) return tmpl.err();
    Json entry = *tmpl;
    if (!entry.is_object()) return Err("waf_site.json: the site template is not a JSON object");
    entry["cdn"] = cdn;
    // Indexing a missing "cc" creates it as null, so this line covers both an absent section and
    // one of the wrong type before a member is set in it.
    if (!entry["cc"].is_object()) entry["cc"] = Json::object();
    entry["cc"]["is_cc_url"] = true;

    const auto files = SiteConfigFiles();
    // Held from the existence test to the last write, so an entry added by another writer under
    // these locks is not lost.
    auto locks = EngineFileLocks::Acquire({files.first, files.second});
    if (!locks.ok()) return locks.err();
    const bool exists = common::PathExists(files.second);
    if (exists) {
        // Unreadable global settings are no failure here; the template's sections then stay. A
        // global section that is found replaces the template's section whole, without merging
        // members.
        if (auto global = GetGlobalConfigRules(); global.ok() && global->is_object()) {
            for (const char* section : {"cc", "number_attacks", "sql", "xss", "ssrf", "cookie", "rce", "file_upload",
                                        "from_data", "download", "file_import", "php_eval", "scan", "user_agent"}) {
                auto it = global->find(section);
                if (it != global->end()) entry[section] = *it;
            }
        }
        // The usual case: one entry spliced into the file as it is.
        if (auto current = JsonEntriesFile::Open(files.second);
            current.ok() && current->Entries().kind == JsonEntries::Kind::kObject && current->Entries().engine_form) {
            auto value = EncodeJsonFile(entry);
            if (!value.ok()) return value.err();
            // The engine copy is written before the mirror, the reverse of WriteBoth, and the
            // first failed path gives the error.
            for (Err& e : current->WriteWithMember(site_id, *value, {files.second, files.first}, true)) {
                if (!e) continue;
                Print("写入waf配置文件失败");
                return e;
            }
            return {};
        }
    }
    Json all = Json::object();
    if (exists) {
        auto current = ReadMapStringInterfaceFile(files.second);
        // An engine copy that exists but cannot be decoded ends the call, since going on with an
        // empty object would drop the entries of the other sites.
        if (!current.ok()) return current.err();
        all = std::move(*current);
    }
    all[site_id] = std::move(entry);
    auto text = EncodeJsonFile(all);
    if (!text.ok()) return text.err();
    if (Err e = WriteCopies({files.second, files.first}, *text)) {
        Print("写入waf配置文件失败");
        return e;
    }
    return {};
}

namespace {
// The site's entry of the engine copy of site.json; null when unreadable or absent.
Json EngineSiteEntry(const std::string& site_id) {
    auto f = JsonEntriesFile::Open(SiteConfigFiles().second);
    if (!f.ok()) return Json();
    auto entry = f->Member(site_id);
    return entry.ok() && *entry ? std::move(**entry) : Json();
}
}  // namespace

bool GetCdnRule(const std::string& site_id) {
    const Json site = EngineSiteEntry(site_id);
    if (!site.is_object()) return false;
    auto cdn = site.find("cdn");
    return cdn != site.end() && cdn->is_boolean() && cdn->get<bool>();
}

int64_t GetRunMode(const std::string& site_id) {
    const Json site = EngineSiteEntry(site_id);
    if (!site.is_object()) return 0;
    auto mode = site.find("mode");
    // A 0 can be a stored mode as well as a missing entry, so callers cannot tell the two apart.
    return mode == site.end() ? 0 : InterfaceToInt(*mode);
}

Result<Json> GetSiteId() {
    auto data = ReadFileBytes(common::HostPath("/www/palisor/nginx/conf.d/other/siteid.json"));
    // Carries both an empty object and the error, so a caller that ignores the error still has an
    // object to walk.
    if (!data.ok()) return Result<Json>(Json::object(), data.err());
    auto v = JsonDecode(*data);
    if (!v.ok() || !(v->is_object() || v->is_null())) {
        // Two failures meet here: text that does not decode keeps the decoder's error, while valid
        // JSON of another kind, such as an array, gets a message naming that kind. A null is
        // accepted as an empty registry.
        Err e = v.ok() ? Err(std::string("json: cannot decode a ") + JsonKindName(*v) + " into a map") : v.err();
        Print("Error decoding JSON: " + e.Error());
        return Result<Json>(Json::object(), e);
    }
    if (v->is_null()) return Json::object();
    Json out = Json::object();
    // A value that is not text becomes "" but its key stays, so the site is still listed: {"a":
    // "a", "b": 5} gives {"a": "a", "b": ""}. RebuildSiteEntries relies on the keys alone.
    for (const auto& [k, val] : v->items()) out[k] = val.is_string() ? val : Json("");
    return out;
}

}  // namespace pl::pub
