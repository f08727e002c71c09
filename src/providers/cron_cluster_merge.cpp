// The rolling intercept and block tables of a master: new rows of the monthly tables are copied
// in every few minutes, rows older than two months are purged once a day. Each monthly table
// has its own watermark (the largest id copied), so rows that reach last month's table after
// the month turned are still copied, and a duplicate row never drops the rows beside it.
#include <algorithm>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "providers/cron.h"
#include "providers/cron_internal.h"
#include "providers/mysql.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/dates.h"
#include "public/engine_files.h"

namespace pl::providers {
namespace {

constexpr int64_t kBatchIds = 2000;

struct MergeKind {
    const char* word;    // Intercept, Blocking
    const char* source;  // monthly table prefix
    const char* merged;  // rolling table
    const char* columns;
};

constexpr const char* kRecordColumns =
    "`node_id`, `server_name`, `ip`, `method`, `request_uri`, `uri`, `host`, `user_agent`, `filter_rule`, "
    "`risk_type`, `incoming_value`, `get_http_log`, `http_log_path`, `time`, `is_inland`, `ip_city`, `ip_country`, "
    "`ip_province`, `ip_longitude`, `ip_latitude`";
const std::string kInterceptColumns = std::string(kRecordColumns) + ", `action`";
const std::string kBlockColumns = std::string(kRecordColumns) + ", `block_type`, `blocking_time`, `block_status`";

const MergeKind kInterceptKind{"Intercept", "cluster_totla_log_all", "cluster_totla_log_all_merge",
                               kInterceptColumns.c_str()};
const MergeKind kBlockKind{"Blocking", "cluster_blocking_ip_all", "cluster_blocking_ip_all_merge", kBlockColumns.c_str()};

std::string WatermarkPath(const MergeKind& k, bool last_month) {
    return common::HostPath(std::string("/www/palisor/nginx/conf.d/waf/data/cron_merge_cluster_") + k.word +
                            (last_month ? "_last_month" : "") + ".json");
}

struct Mark {
    int64_t maxid = 0;
    std::string tablename;
};

// A missing file is no watermark; a file that is not {maxid, tablename} is logged and counts as
// none (the copy is repeatable, so starting over loses nothing).
Mark ReadMark(const std::string& path) {
    if (!common::PathExists(path)) return {};
    auto text = common::ReadFile(path);
    if (!text.ok()) return {};
    auto v = JsonDecode(*text);
    if (!v.ok() || !v->is_object() || !v->contains("maxid") || !(*v)["maxid"].is_number() ||
        !v->contains("tablename") || !(*v)["tablename"].is_string()) {
        logging::Error("(cron)拦截封锁同步记录文件无效：", path);
        return {};
    }
    return {pub::InterfaceToInt64((*v)["maxid"]), (*v)["tablename"].get<std::string>()};
}

void WriteMark(const std::string& path, const Mark& m) {
    Json v = JsonRecord();
    v["maxid"] = m.maxid;
    v["tablename"] = m.tablename;
    (void)common::MkdirAll(common::HostPath("/www/palisor/nginx/conf.d/waf/data"));
    if (auto e = pub::WriteEngineFile(path, JsonEncode(v).value())) logging::Error("(cron)写入拦截封锁同步记录失败：", e);
}

// Copies the rows of `source` with id above `start` and time after the cut-off, id range by id
// range; gives the largest id copied (start when nothing was). A failed range stops the copy
// there, so the next run tries it again.
int64_t CopyRows(const MergeKind& k, const std::string& source, int64_t start, int64_t cutoff) {
    if (!pub::M(source).Exists()) return start;
    auto q = pub::M(source);
    const std::string from = "`" + q.TableName + "`";
    auto top = q.RawQuery("SELECT MAX(id) AS `m` FROM " + from + " WHERE id > ?", start);
    if (!top.ok()) {
        logging::Error("(cron)查询拦截封锁(月)数据失败：", top.err());
        return start;
    }
    const int64_t last = top->empty() ? 0 : pub::InterfaceToInt64((*top)[0].value("m", Json(nullptr)));
    int64_t done = start;
    const std::string sql = "INSERT IGNORE INTO `" + q.PreFix + k.merged + "` (" + k.columns + ") SELECT " +
                            k.columns + " FROM " + from + " WHERE id > ? AND id <= ? AND time > ?";
    while (done < last) {
        const int64_t upto = std::min(last, done + kBatchIds);
        auto r = pub::M(source).Exec(sql, done, upto, cutoff);
        if (!r.ok()) {
            logging::Error("(cron)同步拦截封锁(月)数据失败：", r.err());
            break;
        }
        done = upto;
    }
    return done;
}

void MergeKindRows(const MergeKind& k, int64_t now, int64_t cutoff) {
    const std::string current = MonthlyTableName(k.source, now, 0);
    const std::string previous = MonthlyTableName(k.source, now, -1);
    const std::string main_path = WatermarkPath(k, false), last_path = WatermarkPath(k, true);
    const Mark main = ReadMark(main_path);
    const Mark last = ReadMark(last_path);

    // Last month's table: rows that came in after the month turned.
    const int64_t prev_start = last.tablename == previous ? last.maxid : main.tablename == previous ? main.maxid : 0;
    const int64_t prev_done = CopyRows(k, previous, prev_start, cutoff);
    if (prev_done != prev_start || last.tablename != previous) WriteMark(last_path, {prev_done, previous});

    const int64_t cur_start = main.tablename == current ? main.maxid : 0;
    const int64_t cur_done = CopyRows(k, current, cur_start, cutoff);
    if (cur_done != cur_start) WriteMark(main_path, {cur_done, current});
}

}  // namespace

int64_t cronProvider::twoMonthsBefore(int64_t t) {
    const auto zone = pub::TimeZone::Local();
    pub::CivilTime c = zone.ToCivil(t);
    int months = c.year * 12 + (c.month - 1) - 2;
    c.year = months / 12;
    c.month = months % 12 + 1;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
    const int dim = kDays[c.month - 1] + (c.month == 2 && leap ? 1 : 0);
    if (c.day > dim) {
        c.day -= dim;
        if (++c.month > 12) {
            c.month = 1;
            ++c.year;
        }
    }
    return zone.FromCivil(c);
}

void cronProvider::SyncInterceptBlockingData() {
    static std::atomic<bool> busy{false};
    SingleRun run(busy);
    if (!run.held()) return;
    logging::Info("*****************开始同步拦截封锁数据 (按月)");
    const int64_t now = clock::Unix();
    const int64_t cutoff = twoMonthsBefore(now);
    MergeKindRows(kInterceptKind, now, cutoff);
    MergeKindRows(kBlockKind, now, cutoff);
    logging::Info("*****************同步拦截封锁数据(按月) 结束");
}

void cronProvider::DelInterceptBlockingData() {
    const int64_t cutoff = twoMonthsBefore(clock::Unix());
    (void)pub::M(kBlockKind.merged).Where("time < ?", cutoff).Delete();
    (void)pub::M(kInterceptKind.merged).Where("time < ?", cutoff).Delete();
}

}  // namespace pl::providers
