#pragma once
// Daily rotation of the sites' nginx logs into ZIP archives under
// /www/palisor/vhost/history_backups/logs/<id>/{access,error,slow}_log/, with a per-site history
// (/www/palisor/vhost/slice_log_json/<id>.json, at most kSliceHistoryMax runs) and a progress log.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/record.h"

namespace pl::pub {

inline constexpr size_t kSliceHistoryMax = 180;
// The progress log keeps this many lines; older ones are cut at the start of a run.
inline constexpr int kSliceLogMaxLines = 100000;

// The job body: every site's access, error and slow log archived and started afresh. A log is
// moved aside, nginx reopens its logs (one "nginx -s reopen" per run), and the moved file is
// archived once it has stopped growing (a worker that still holds it may write on for a while);
// one still growing after the wait stays aside for the next run. So no line is lost. Outcomes
// go to the progress log.
void SliceSiteLog();
namespace testing {
// The quiet period before a moved log is archived (2 s) and the longest wait for it (60 s).
void SetSliceQuietPeriod(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
}  // namespace testing
// The progress log's text; empty when it cannot be read.
std::string ReadSliceLog();
// Blanks become "_", colons go: "2024-05-31 00:00:01" -> "2024-05-31_000001".
std::string ReplaceDate(const std::string& time_text);

// One plain file of a folder.
struct LogFileInfo {
    std::string Name;
    int64_t Timestamp = 0;  // modification time
    int64_t Size = 0;
    PL_RECORD(LogFileInfo, PL_FIELD(Name, "name"), PL_FIELD(Timestamp, "timestamp"), PL_FIELD(Size, "size"))
};
// The plain files of a folder, newest first; an error when it or one of them cannot be read.
Result<std::vector<LogFileInfo>> GetFilesInDirectory(const std::string& dir);
// /www/palisor/vhost/history_backups/logs/<id>/<kind>_log (host path); both must be plain names.
std::string SiteLogArchiveDir(const std::string& site_id, const std::string& kind);

}  // namespace pl::pub
