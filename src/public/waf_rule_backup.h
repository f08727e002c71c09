#pragma once
// Time-stamped backups of the engine's 24 rule files and the repair of a broken one. Job bodies:
// the scheduled-jobs table runs WafRuleBackup (once after start; daily on a master or node) and
// WafRuleRestore (every 60 s). Each appends a running account to its own log under ./logs.
#include <string>
#include <vector>

#include "core/common/error.h"

namespace pl::pub {

// The guarded names (rule/<name>.json), in the order the jobs handle them.
const std::vector<std::string>& GuardedRuleNames();
// What a broken file becomes when no good backup exists: "0", "{}" or "[]".
std::string DefaultRuleText(const std::string& name);
// Backups kept per rule file; the oldest beyond this are removed after each backup.
inline constexpr size_t kRuleBackupsKept = 30;

// Copies every existing rule file to history_backups/waf_rule/<name>/<unix seconds>.json.
void WafRuleBackup();
// Replaces every existing rule file that is empty or not JSON by its newest backup that decodes,
// else by the default text, under the file's lock; reloads nginx when it rewrote one.
void WafRuleRestore();
// Appends one time-stamped line to the backup's own log (./logs/waf_rule_backup.log) or the
// repair's (./logs/waf_rule_restore.log); the job table writes its registration lines there too.
void BackupLog(const std::string& text);
void RestoreLog(const std::string& text);

// The stamps of the backups in a folder, newest first.
Result<std::vector<std::string>> GetFiles(const std::string& dir);

}  // namespace pl::pub
