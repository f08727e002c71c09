/*
 * Backs up the engine's rule files and replaces those that no longer decode as JSON. Both tasks
 * walk the same list of rule names, and each name gives the rule file, its backup folder and its
 * default content. A backup run stores decodable files under the current Unix time and then trims
 * the folder. A restore run takes the newest backup that decodes, or the default, and reloads
 * nginx once at the end if it replaced something.
 */
#include "public/waf_rule_backup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "public/engine_control.h"
#include "public/engine_files.h"
#include "public/files.h"

namespace pl::pub {
namespace {

std::string RuleFile(const std::string& name) {
    return common::HostPath("/www/palisor/nginx/conf.d/waf/rule/" + name + ".json");
}
std::string BackupDir(const std::string& name) {
    return common::HostPath("/www/palisor/vhost/history_backups/waf_rule/" + name + "/");
}
// Tests syntax only: a {} in a file that should hold a list passes, so neither task notices a
// wrong shape.
bool Decodes(const std::string& text) { return JsonDecode(text).ok(); }

// Removes the oldest backups beyond the kept number.
void Prune(const std::string& dir) {
    auto stamps = GetFiles(dir);
    if (!stamps.ok()) return;
    // The stamps come newest first, so everything from index kRuleBackupsKept on is the oldest
    // part; with fewer stamps the loop does not run.
    for (size_t i = kRuleBackupsKept; i < stamps->size(); ++i) unlink((dir + (*stamps)[i] + ".json").c_str());
}

}  // namespace

void BackupLog(const std::string& text) { (void)AppendFile(common::AbsPath("./logs/waf_rule_backup.log"), text, true); }
void RestoreLog(const std::string& text) {
    (void)AppendFile(common::AbsPath("./logs/waf_rule_restore.log"), text, true);
}

// A name is used as file name and folder name alike: "cc" stands for cc.json and the backup folder
// cc/. A name added here needs the right empty form in DefaultRuleText too, which gives a list
// unless told otherwise.
const std::vector<std::string>& GuardedRuleNames() {
    static const std::vector<std::string> names = {
        "args",     "cc",          "city",    "cookie",     "customize", "customize_count", "ip_black",
        "ip_group", "ip_white",    "malicious_ip", "malicious_ip_total", "province", "replacement",
        "rule_hit_list", "scan",   "speed",   "speed_show", "ua_black",  "ua_white",        "url",
        "url_black", "url_white",  "user_agent", "white"};
    return names;
}

// The last resort of a restore, so each text must itself be valid JSON of the kind the rule file
// holds: "scan" gives {}, "url" gives [], and the total is a bare number.
std::string DefaultRuleText(const std::string& name) {
    if (name == "malicious_ip_total") return "0";
    for (const char* obj : {"customize", "customize_count", "ip_group", "malicious_ip", "replacement", "rule_hit_list",
                            "scan", "speed"})
        if (name == obj) return "{}";
    return "[]";
}

Result<std::vector<std::string>> GetFiles(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return Err::FromErrno("open " + dir);
    std::vector<std::string> stamps;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        struct stat st {};
        if (stat((dir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        // The length test must come first: for a name of four characters or fewer, size() - 5
        // would wrap around and compare would throw.
        if (name.size() <= 4 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        if (std::count(name.begin(), name.end(), '.') >= 4) continue;
        const std::string first = name.substr(0, name.find('.'));
        int64_t n = 0;
        // Only names that start with a number are backups: "1700000000.json" gives the stamp
        // 1700000000, while "old.json" is passed over.
        if (!common::ParseInt64(first, n)) continue;
        stamps.push_back(first);
    }
    closedir(d);
    // Sorted as text, descending, which matches newest first as long as the stamps have equally
    // many digits, as present Unix seconds do. Prune and WafRuleRestore both depend on this order.
    std::sort(stamps.begin(), stamps.end(), std::greater<>());
    return stamps;
}

void WafRuleBackup() {
    // Taken once, so the backups of one run share a stamp across all rule folders.
    const std::string stamp = std::to_string(clock::Unix());
    BackupLog("开始执行waf rule规则备份任务---------------------");
    for (const auto& name : GuardedRuleNames()) {
        const std::string dir = BackupDir(name), source = RuleFile(name);
        BackupLog("开始备份文件：" + source);
        if (!common::IsDir(dir)) {
            BackupLog("备份目录不存在，正在创建备份目录：" + dir);
            if (Err e = common::MkdirAll(dir, 0755)) {
                BackupLog("创建备份目录失败：" + e.Error() + "\n");
                continue;
            }
            if (!common::IsDir(dir)) {
                BackupLog("跳过此文件备份：" + source + "\n");
                continue;
            }
        }
        if (!common::PathExists(source)) {
            BackupLog("以下文件不存在文件，跳过此文件备份：" + source + "\n");
            continue;
        }
        auto data = ReadFileBytes(source);
        if (!data.ok()) {
            BackupLog("读取文件失败：" + source + "\n");
            continue;
        }
        // A broken file is no backup: kept ones are bounded, and it would push a good one out.
        if (!Decodes(*data)) {
            BackupLog("跳过此文件备份：" + source + "\n");
            continue;
        }
        const std::string target = dir + stamp + ".json";
        BackupLog("备份文件：" + target);
        if (Err e = WriteFile(target, *data)) {
            BackupLog("备份文件失败：" + source + "\n");
            BackupLog("error:" + e.Error());
            continue;
        }
        BackupLog("备份文件成功：" + source + "\n");
        // Reached only after a successful write, so a failed backup does not cost an older one.
        Prune(dir);
    }
    BackupLog("已执行waf rule规则备份任务---------------------\n\n");
}

void WafRuleRestore() {
    RestoreLog("开始执行waf rule规则文件检测恢复任务---------------------");
    bool rewrote = false;
    for (const auto& name : GuardedRuleNames()) {
        const std::string file = RuleFile(name);
        // A missing rule file is left missing; only an existing one is judged.
        if (!common::PathExists(file)) continue;
        // Held while judging and replacing: an editor's write is either before (and judged) or after.
        auto lock = EngineFileLock::Acquire(file);
        if (!lock.ok()) continue;
        auto data = ReadFileBytes(file);
        if (data.ok() && Decodes(*data)) continue;
        // The file may vanish between the existence test and the read, which counts as missing.
        // Other read errors go on to the replacement.
        if (!data.ok() && IsNotExist(data.err())) continue;
        std::string replacement = DefaultRuleText(name);
        const std::string dir = BackupDir(name);
        if (auto stamps = GetFiles(dir); stamps.ok()) {
            for (const auto& s : *stamps) {
                auto b = ReadFileBytes(dir + s + ".json");
                // Backups are decoded again here, since one may have been damaged after it was
                // stored; the search then goes on to the next older one.
                if (b.ok() && Decodes(*b)) {
                    replacement = std::move(*b);
                    break;
                }
            }
        }
        // The returned error is empty on success, so the negation marks a file that was really
        // replaced. A failed write alone causes no reload.
        if (!WriteEngineFile(file, replacement)) rewrote = true;
    }
    if (rewrote) {
        RestoreLog("检测到配置文件损坏，已修复，正在重载nginx......");
        OnlyReloadNginx();
        RestoreLog("已执行重载nginx");
    }
    RestoreLog("已执行waf rule规则文件检测恢复任务---------------------\n\n");
}

}  // namespace pl::pub
