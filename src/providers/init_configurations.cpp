/*
 * Brings the console's and the engine's configuration files into a usable state at start-up.
 * InitConfigurations takes one set of paths from configProvider::Default and runs the steps in
 * turn; each reads its file, fills in what is absent and writes back only when needed, except that
 * mysql.json is saved whenever its password can be read. Steps that rewrite an engine file hold
 * that file's lock from the read to the write. The steps return nothing: a failure is logged or
 * passed over, and the next step still runs.
 */
#include "providers/init_configurations.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/config.h"
#include "core/logging/logging.h"
#include "providers/region_catalogue.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/engine_files.h"
#include "public/waf_config.h"
#include "public/files.h"
#include "types/rule_files.h"

namespace pl::providers {
namespace {

using db::MySqlConfig;

// Password is not set here; InitMysqlConf fills it from the password file before anything is
// saved.
MySqlConfig BuiltInMySqlConfig() {
    MySqlConfig c;
    c.Host = "127.0.0.1";
    c.Port = 33060;
    c.UserName = "root";
    c.DbName = "plwaf";
    return c;
}

// A list file's text; a missing or unreadable file is an empty list.
std::string ReadList(const std::string& path) {
    // The "[]" decodes to an empty array, in which the repairs find nothing to change, so a
    // missing list is not created by them.
    auto data = pub::ReadFileBytes(path);
    return data.ok() ? *data : std::string("[]");
}

// Entries here are arrays read by position. One with exactly 7 elements lacks the trailing
// identifier and gets 20 random characters as its eighth; any other length is left as it is. A
// repaired entry has 8 elements, so the next start passes over it.
void RepairIpList(const std::string& path) {
    // Held until the function returns, so no other holder of this lock can change the list between
    // the read and the write.
    auto lock = pub::EngineFileLock::Acquire(path);
    if (!lock.ok()) return;
    auto list = JsonDecode(ReadList(path));
    if (!list.ok() || !list->is_array()) return;
    bool changed = false;
    for (auto& entry : *list) {
        if (entry.is_array() && entry.size() == 7) {
            entry.push_back(pub::RandomStr(20));
            changed = true;
        }
    }
    // A list that is already complete is not rewritten at every start.
    if (!changed) return;
    auto text = JsonEncode(*list);
    if (!text.ok()) return;
    (void)pub::WriteEngineFile(path, *text);
}

// A list of records whose member `id` marks an entry without identifier when empty.
template <class Rec>
void RepairRecordList(const std::string& path, std::string Rec::*id) {
    // The member pointer lets one body serve both UARule and URLRule; the caller names the member
    // that holds the identifier.
    auto lock = pub::EngineFileLock::Acquire(path);
    if (!lock.ok()) return;
    auto list = JsonDecode(ReadList(path));
    if (!list.ok() || list->is_null()) return;
    std::vector<Rec> rules;
    // FromJson returns an error, so true means failure. A single record that does not fit stops
    // the repair of the whole file, which then stays as it was instead of being rewritten without
    // that record.
    if (FromJson(*list, rules)) return;
    bool changed = false;
    for (auto& r : rules) {
        if ((r.*id).empty()) {
            r.*id = pub::RandomStr(20);
            changed = true;
        }
    }
    if (!changed) return;
    auto text = JsonEncode(ToJson(rules));
    if (!text.ok()) return;
    (void)pub::WriteEngineFile(path, *text);
}

}  // namespace

// Only composes paths and touches no file. AbsPath is used for the console's own files and
// HostPath for those under the engine's tree. InitSiteIdConf, InitIdcConf and InitWafSiteTemplate
// work out their paths themselves, so changing these members does not redirect them.
configProvider configProvider::Default() {
    configProvider p;
    p.settings_dir = common::AbsPath("./config");
    p.mysql_config = common::AbsPath("./config/mysql.json");
    p.mysql_password = common::HostPath("/www/palisor/nginx/conf.d/waf/mysql_default.pl");
    // The closing slash is needed, as the file names are appended directly.
    const std::string rule = common::HostPath("/www/palisor/nginx/conf.d/waf/rule/");
    p.ip_white = rule + "ip_white.json";
    p.ip_black = rule + "ip_black.json";
    p.ua_white = rule + "ua_white.json";
    p.ua_black = rule + "ua_black.json";
    p.url_white = rule + "url_white.json";
    p.url_black = rule + "url_black.json";
    p.cc = rule + "cc.json";
    p.cc_backup = rule + "cc_backup.json";
    return p;
}

void configProvider::NarrowSettings() const {
    // With an error code passed in, a settings folder that cannot be opened gives an empty loop
    // instead of an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(settings_dir, ec)) {
        struct stat st {};
        const std::string path = e.path().string();
        // lstat looks at a link itself, which is no regular file and is skipped; following it
        // would change the mode of a file elsewhere. Subfolders are skipped too, and files with no
        // group or other bits need nothing.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) continue;
        // Keeps the owner's bits and drops the rest: 0644 becomes 0600, 0755 becomes 0700.
        if (::chmod(path.c_str(), st.st_mode & 0700) != 0)
            logging::Error("收紧配置文件权限失败：", Err::FromErrno("chmod " + path));
    }
}

// The default entry starts from the built-in values, is replaced by the one in mysql.json if there
// is one, and finally takes its password from the password file. Other named entries are carried
// over.
void configProvider::InitMysqlConf() const {
    logging::Debug("正在初始化MySQL配置文件");
    std::map<std::string, MySqlConfig> entries;
    MySqlConfig def = BuiltInMySqlConfig();

    if (common::PathExists(mysql_config)) {
        // A file that cannot be read as it stands is the administrator's to mend: rewriting it
        // from the defaults would point the console at another server and lose its settings.
        auto data = pub::ReadFileBytes(mysql_config);
        if (!data.ok()) {
            logging::Error("读取MySQL配置文件失败：", data.err(), "(" + mysql_config + " left unchanged)");
            return;
        }
        auto j = JsonDecode(*data);
        if (!j.ok()) {
            logging::Error("读取MySQL配置文件失败：", j.err(), "(" + mysql_config + " left unchanged)");
            return;
        }
        std::map<std::string, MySqlConfig> map;
        // The current form, a map of named entries, is tried first. Decoding goes into a local
        // map, so a failure halfway leaves entries empty for the older form.
        if (!FromJson(*j, map)) {
            entries = std::move(map);
            if (auto it = entries.find("default"); it != entries.end()) def = it->second;
        } else if (pub::IsOlderMySqlConfigForm(*j) && !FromJson(*j, def)) {
            // The older one-entry form: only its entry is kept.
        } else {
            logging::Error("读取MySQL配置文件失败：", "mysql.json has entries of the wrong kind",
                           "(" + mysql_config + " left unchanged)");
            return;
        }
    }

    // Without this file nothing is saved: a missing mysql.json is not created and one in the older
    // form is not converted.
    auto password = pub::ReadFileBytes(mysql_password);
    if (!password.ok()) {
        if (pub::IsNotExist(password.err()))
            logging::Info("MySQL默认密码文件不存在：", "stat " + mysql_password + ": no such file or directory");
        else
            logging::Info("读取MySQL默认密码文件失败：", password.err());
        return;
    }
    // Trimming removes the line end that text files usually carry, which would otherwise become
    // part of the password. The file wins over any password already in mysql.json, at every start.
    def.Password = common::TrimSpace(*password);
    entries["default"] = def;

    Json out = Json::object();
    for (const auto& [name, entry] : entries) out[name] = ToJson(entry);
    auto text = JsonEncode(out);
    // The file holds the database password: private, also when it is rewritten.
    Err err = text.ok() ? common::WriteFileAtomic(mysql_config, *text, 0600) : text.err();
    if (err) {
        logging::Info("保存MySQL配置文件失败：", err);
        return;
    }
    logging::Debug("初始化MySQL配置文件成功");
}

// An existing file is kept whatever it holds; only its absence is made good, with an empty object.
void configProvider::InitSiteIdConf() const {
    const std::string path = common::HostPath("/www/palisor/nginx/conf.d/other/siteid.json");
    if (!common::PathExists(path)) (void)pub::WriteEngineFile(path, "{}");
}

void configProvider::InitBlackWhiteConf() const {
    InitIpBlackWriteConf();
    InitUaBlackWriteConf();
    InitUrlBlackWriteConf();
}

void configProvider::InitIpBlackWriteConf() const {
    RepairIpList(ip_white);
    RepairIpList(ip_black);
}

void configProvider::InitUaBlackWriteConf() const {
    RepairRecordList<types::UARule>(ua_white, &types::UARule::Index);
    RepairRecordList<types::UARule>(ua_black, &types::UARule::Index);
}

void configProvider::InitUrlBlackWriteConf() const {
    RepairRecordList<types::URLRule>(url_white, &types::URLRule::Index);
    RepairRecordList<types::URLRule>(url_black, &types::URLRule::Index);
}

// Only cc is read, and the same text then goes to both files, so a rule has the same Key in the
// backup. When no Key is missing, the backup is not touched either.
void configProvider::InitManConf() const {
    // Both locks are taken in one call before reading, since both files are written at the end.
    auto lock = pub::EngineFileLocks::Acquire({cc, cc_backup});
    if (!lock.ok()) return;
    auto data = pub::ReadFileBytes(cc);
    if (!data.ok()) return;
    auto list = JsonDecode(*data);
    if (!list.ok()) return;
    std::vector<types::ManData> rules;
    if (FromJson(*list, rules)) return;
    bool changed = false;
    for (auto& r : rules) {
        if (r.Key.empty()) {
            r.Key = pub::RandomStr(20);
            changed = true;
        }
    }
    if (!changed) return;
    auto text = JsonEncode(ToJson(rules));
    if (!text.ok()) {
        logging::Error("转json失败：", text.err());
        return;
    }
    (void)pub::WriteEngineFile(cc, *text);
    (void)pub::WriteEngineFile(cc_backup, *text);
}

void configProvider::InitIdcConf() const {
    const std::string path = common::HostPath("/www/palisor/nginx/conf.d/waf/config/config.json");
    auto lock = pub::EngineFileLock::Acquire(path);
    if (!lock.ok()) return;
    auto cfg = core::Rconfigfile(path);
    if (!cfg.ok()) {
        logging::Info("读取配置文件失败", cfg.err());
        return;
    }
    Json& settings = *cfg;
    // An explicit null counts as absent. Any other value is kept, even one of another kind.
    if (!settings.contains("idc") || settings["idc"].is_null()) {
        settings["idc"] = Json{{"mode", 0}, {"ps", "IDC限制"}};
        if (auto e = core::Wconfigfile(path, settings)) logging::Error("写入配置文件失败：", e);
    }
    bool mal_on = false;  // a non-zero mode survives; an absent, broken or zero entry does not
    if (auto it = settings.find("malicious_ip"); it != settings.end() && it->is_object())
        if (auto mode = it->find("mode"); mode != it->end()) mal_on = pub::InterfaceToInt(*mode) != 0;
    // A mode of 2 stays, while 0 is replaced by 1 along with the whole entry, so switching the
    // list off in this file lasts only until the next start.
    if (!mal_on) {
        settings["malicious_ip"] = Json{{"mode", 1}, {"ps", "云端恶意IP库"}};
        if (auto e = core::Wconfigfile(path, settings)) logging::Error("写入配置文件失败：", e);
    }

    const std::string rule = common::HostPath("/www/palisor/nginx/conf.d/waf/rule/");
    for (const char* name : {"malicious_ip.json", "ip_group.json"})
        if (!common::PathExists(rule + name)) (void)pub::WriteEngineFile(rule + name, "{}");

    const std::string flag = common::AbsPath("./data/.malicious_ip_share_plain_flag");
    const std::string status = common::AbsPath("./data/.malicious_ip_share_plain_status");
    // The status file marks this step as done: once it exists, a flag file that was removed is not
    // created again. The flag is written first, so a run interrupted between the two is repeated
    // at the next start.
    if (!common::PathExists(status)) {
        if (!common::PathExists(flag)) (void)pub::WriteFile(flag, "");
        (void)pub::WriteFile(status, "");
    }
}

// Writes the template only when there is none, so an edited one survives, and a change to the text
// below does not reach an installation that already has the file.
void configProvider::InitWafSiteTemplate() const {
    const std::string path = pub::SiteTemplateFile();
    if (common::PathExists(path)) return;
    // Blocking mode with every protection module on, CC limits of a typical site, smart CC off.
    static constexpr const char* kTemplate = R"({
        "mode": 2, "admin_protect": [],
        "cc": {"cc_type_status": 1, "cycle": 60, "endtime": 300, "limit": 120, "open": true, "ps": "CC防御",
               "status": 444, "is_cc_url": true},
        "number_attacks": {"retry_cycle": 60, "retry": 10, "retry_time": 600, "ps": "攻击次数拦截"},
        "file_upload": {"mode": 2, "ps": "恶意文件上传防御", "status": 444},
        "readonly": {"open": false, "ps": "只读模式"},
        "smart_cc": {"expire": 120, "ip_drop_time": 360, "max_avg_proxy_time": 200, "max_err_count": 10,
                     "max_qps": 10, "open": false, "ps": "智能CC防御", "status": 444},
        "disable_ext": ["sql", "bak", "swp"], "disable_php_path": [], "disable_upload_ext": ["php", "jsp"],
        "cdn": false, "cdn_baidu": false, "cdn_header": ["x-forwarded-for", "x-real-ip"],
        "cookie": {"mode": 2, "ps": "Cookie渗透防御"}, "download": {"mode": 2, "ps": "恶意下载防御"},
        "file_import": {"mode": 2, "ps": "文件包含防御"}, "from_data": {"mode": 2, "ps": "畸形数据包防御"},
        "php_eval": {"mode": 2, "ps": "PHP代码执行防御"}, "scan": {"mode": 2, "ps": "恶意扫描器防御"},
        "sql": {"mode": 2, "ps": "SQL注入防御"}, "ssrf": {"mode": 2, "ps": "SSRF防御"},
        "user_agent": {"mode": 2, "ps": "恶意爬虫防御"}, "xss": {"mode": 2, "ps": "XSS防御"},
        "idc": {"mode": 0, "ps": "IDC机房拦截"}, "rce": {"mode": 2, "ps": "命令执行防御"}})";
    // The text is decoded before anything is written, and the || calls Wconfigfile only if that
    // succeeded.
    auto tmpl = JsonDecode(kTemplate);
    if (!tmpl.ok() || core::Wconfigfile(path, *tmpl)) logging::Error("写入网站默认配置失败：", path);
}

// NarrowSettings goes first, so an existing mysql.json is closed to other users even when
// InitMysqlConf later returns without rewriting it.
void InitConfigurations() {
    const configProvider p = configProvider::Default();
    p.NarrowSettings();
    p.InitMysqlConf();
    p.InitSiteIdConf();
    p.InitBlackWhiteConf();
    p.InitManConf();
    p.InitIdcConf();
    p.InitWafSiteTemplate();
    InitRegionCatalogue();
    (void)core::GetServerVersion();
}

}  // namespace pl::providers
