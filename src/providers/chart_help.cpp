// The minute calendar cluster_chart_help that the chart queries group by.
#include <cstdio>
#include <string>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "providers/mysql.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/dates.h"
#include "public/db/mysql.h"
#include "public/scheduler.h"

namespace pl::providers {
namespace chart_help {
namespace {

// 7 * 24 * 60, at one row a minute. It is both the size of the first stretch written at table
// creation and the row count up to which the whole calendar still has to be filled.
constexpr int64_t kWeekMinutes = 10080;

// Local midnight of the day `days` calendar days after the one that holds t.
int64_t LocalMidnightAfter(int64_t t, int days) {
    // Works on calendar fields instead of adding 86,400 seconds a day, because a local day on
    // which the clocks change is shorter or longer than that.
    const pub::TimeZone zone = pub::TimeZone::Local();
    pub::CivilTime c = zone.ToCivil(t);
    c.day += days;  // the local zone's conversion carries into the next month
    c.hour = c.minute = c.second = 0;
    return zone.FromCivil(c);
}

int64_t FloorTo(int64_t t, int64_t step) {
    // The remainder takes the sign of t, so a negative one is lifted by a step to keep rounding
    // downwards: 125 with step 60 gives 120, and -30 gives -60, not 0.
    int64_t r = t % step;
    if (r < 0) r += step;
    return t - r;
}

// Five 64-bit numbers of at most 20 characters, four commas and two brackets make 106 characters,
// so the buffer can't be overrun and n is the true length.
void AppendRow(std::string& sql, const Row& r) {
    char buf[128];
    const int n = std::snprintf(buf, sizeof buf, "(%lld,%lld,%lld,%lld,%lld)", static_cast<long long>(r.minute),
                                static_cast<long long>(r.ten_minute), static_cast<long long>(r.half_hour),
                                static_cast<long long>(r.hour), static_cast<long long>(r.day));
    sql.append(buf, static_cast<size_t>(n));
}

// IGNORE skips minutes whose primary key is already there, so a fill may overlap rows written
// earlier.
std::string InsertHead(const db::Connection& conn) {
    return "INSERT IGNORE INTO `" + conn.Prefix() +
           "cluster_chart_help` (`time_minute`,`time_ten_minute`,`time_half_hour`,`time_hour`,`time_day`) VALUES ";
}

}  // namespace

// Each column holds the start of the span that contains t. For t = 9950 the minute is 9900, the
// ten minutes 9600, the half hour 9000 and the hour 7200; the day comes from ZeroTimestamp.
Row RowOf(int64_t t) {
    return Row{FloorTo(t, 60), FloorTo(t, 600), FloorTo(t, 1800), FloorTo(t, 3600), pub::ZeroTimestamp(t)};
}

// Writes one row per minute from the minute that holds from up to, but not including, to: 125 to
// 240 gives 120 and 180. It opens no transaction, so after an error the batches already sent stay
// unless the caller rolls back.
Err Fill(db::Connection& conn, int64_t from, int64_t to, size_t batch) {
    // With 0 the test ++rows == batch would never hold, and the whole range would pile up in one
    // statement.
    if (batch == 0) batch = 2000;
    int64_t minute = FloorTo(from, 60);
    // The day changes once in 1,440 minutes: look the zone up only then.
    int64_t day = pub::ZeroTimestamp(minute);
    int64_t next_day = LocalMidnightAfter(minute, 1);
    const std::string head = InsertHead(conn);
    std::string sql;
    // Five ten-digit times with their brackets and commas take 57 bytes, so 60 a row avoids
    // regrowing the string.
    sql.reserve(head.size() + batch * 60);
    size_t rows = 0;
    auto flush = [&]() -> Err {
        // Reached with no rows when the range is empty or the last batch was filled exactly; the
        // head alone would not be valid SQL.
        if (rows == 0) return {};
        auto r = conn.Exec(sql);
        rows = 0;
        return r.err();
    };
    for (; minute < to; minute += 60) {
        if (minute >= next_day) {
            day = pub::ZeroTimestamp(minute);
            next_day = LocalMidnightAfter(minute, 1);
        }
        if (rows == 0) sql.assign(head);
        else sql += ',';
        AppendRow(sql, Row{minute, FloorTo(minute, 600), FloorTo(minute, 1800), FloorTo(minute, 3600), day});
        if (++rows == batch)
            if (auto e = flush()) return e;
    }
    return flush();
}

int64_t FillStart() { return pub::ParseDateStrToTime("%Y-%m-%d", "2024-01-01").value() + 7 * 86400; }

// Fill leaves its end out, so the last row is the minute before that midnight, a little over a
// year ahead.
int64_t FillEnd(int64_t now) { return LocalMidnightAfter(now, 367); }

// Fills the calendar in one transaction, so a failure part way leaves no gap behind. A positive
// extend_from is the first missing minute; 0 or less starts from FillStart().
Err RunFillTask(int64_t extend_from) {
    logging::Debug("正在生成时间序列...");
    auto r = pub::MySqlWithClose([extend_from](db::MySql& conn) -> Result<Json> {
        if (auto e = conn.Begin()) return Json(nullptr);  // ends without a log line
        const int64_t from = extend_from > 0 ? extend_from : FillStart();
        if (auto e = Fill(conn, from, FillEnd(clock::Unix()))) {
            (void)conn.Rollback();
            logging::Debug("生成时间序列 >> 失败：", e);
            return e;
        }
        if (auto e = conn.Commit()) {
            logging::Debug("生成时间序列 >> 失败：", e);
            return e;
        }
        logging::Debug("生成时间序列 >> 成功");
        return Json(nullptr);
    });
    return r.err();
}

}  // namespace chart_help

Err mysqlProvider::CreateChartHelpTable(db::MySql& conn) {
    const std::string table = "`" + conn.Prefix() + "cluster_chart_help`";
    if (auto r = conn.Exec("CREATE TABLE IF NOT EXISTS " + table + " ("
                           "`time_minute` int unsigned NOT NULL DEFAULT 0 COMMENT '分钟', "
                           "`time_ten_minute` int unsigned NOT NULL DEFAULT 0 COMMENT '所在十分钟', "
                           "`time_half_hour` int unsigned NOT NULL DEFAULT 0 COMMENT '所在半小时', "
                           "`time_hour` int unsigned NOT NULL DEFAULT 0 COMMENT '所在小时', "
                           "`time_day` int unsigned NOT NULL DEFAULT 0 COMMENT '所在日期', "
                           "PRIMARY KEY (`time_minute`), "
                           "KEY `idx_tenMinute` (`time_ten_minute`), "
                           "KEY `idx_halfHour` (`time_half_hour`), "
                           "KEY `idx_hour` (`time_hour`), "
                           "KEY `idx_day` (`time_day`)"
                           ") DEFAULT CHARSET=utf8mb4 COMMENT '图表时间序列辅助表'");
        !r.ok())
        return r.err();

    const int64_t now = clock::Unix();
    auto stats = conn.Query("SELECT COUNT(*) AS `n`, MAX(`time_minute`) AS `last` FROM " + table);
    if (!stats.ok() || stats->empty()) return {};
    const int64_t count = pub::InterfaceToInt64((*stats)[0]["n"]);
    // MAX is NULL on an empty table, but last is used only when the count is above kWeekMinutes.
    const int64_t last = pub::InterfaceToInt64((*stats)[0]["last"]);

    // Up to a week of rows: the whole calendar is filled a few minutes after start. A calendar
    // that ends within the next three months is extended from its last minute.
    if (count <= chart_help::kWeekMinutes) {
        (void)pub::AddTaskOnce([] { (void)chart_help::RunFillTask(0); }, std::chrono::seconds(300));
    } else if (last + 60 - now < chart_help::kExtendBelow) {
        (void)pub::AddTaskOnce([from = last + 60] { (void)chart_help::RunFillTask(from); }, std::chrono::seconds(300));
    }

    if (count == 0) {
        // The coming week at once, so that charts work before the fill task has run.
        const int64_t first = now - now % 60;
        // Writes exactly 10,080 rows, which still meets count <= kWeekMinutes. If the process
        // stops before the delayed task has run, the next start therefore schedules the full fill
        // again.
        if (auto e = chart_help::Fill(conn, first, first + chart_help::kWeekMinutes * 60)) return e;
    }
    return {};
}

}  // namespace pl::providers
