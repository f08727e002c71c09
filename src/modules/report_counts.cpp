// The row counts of the intercept and block log pages over tables of many millions of rows. An
// exact COUNT(*) reads every row in range; instead the hours that are over (ended more than an
// hour ago, so the engine writes no more rows into them) are counted once by the time index and
// kept, and only the rest is counted for each page. The first count of a large table takes
// seconds: it is taken on a thread of its own at start and after a clear. Deleted rows: the
// console's own clearing forgets the kept figures; rows the engine drops from the oldest end are
// seen by MIN(time) and only the hour where the rows now begin is counted again.
#include <map>
#include <mutex>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "core/tasks.h"
#include "modules/report.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db/connection.h"
#include "public/db/mysql.h"
#include "public/db/query.h"

namespace pl::modules {
namespace {

constexpr int64_t kHour = 3600;

int64_t HourOf(int64_t t) { return t >= 0 ? t / kHour * kHour : -((-t + kHour - 1) / kHour) * kHour; }

struct Kept {
    std::mutex mu;
    int64_t min_time = INT64_MIN;     // the table's MIN(time) when the figures were taken
    int64_t from = 0, to = 0;         // the hours known: [from, to)
    std::map<int64_t, int64_t> rows;  // hour start -> rows, only hours with rows
};

// Never destroyed: a count in the background may still run while the process ends.
std::mutex& TablesMutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
std::map<std::string, std::unique_ptr<Kept>>& Tables() {
    static auto* t = new std::map<std::string, std::unique_ptr<Kept>>;
    return *t;
}

Kept& KeptOf(const std::string& table) {
    std::lock_guard<std::mutex> l(TablesMutex());
    auto& k = Tables()[table];
    if (!k) k = std::make_unique<Kept>();
    return *k;
}

Result<int64_t> CountRange(db::Connection& c, const std::string& table, int64_t from, int64_t to_excl) {
    return c.NewQuery().Table(table).Where("time >= ?", from).Where("time < ?", to_excl).Count();
}

// Counts the hours [from, to) into the kept figures.
Err Take(db::Connection& c, const std::string& table, Kept& k, int64_t from, int64_t to) {
    if (from >= to) return {};
    auto rows = c.NewQuery()
                    .Table(table)
                    .Field({"time DIV 3600 AS h", "COUNT(*) AS n"})
                    .Where("time >= ?", from)
                    .Where("time < ?", to)
                    .Group("h")
                    .Select();
    if (!rows.ok()) return rows.err();
    for (const auto& r : *rows) {
        const int64_t n = pub::InterfaceToInt64(r.value("n", Json()));
        if (n) k.rows[pub::InterfaceToInt64(r.value("h", Json())) * kHour] = n;
    }
    return {};
}

}  // namespace

void ForgetLogCounts(const std::string& table) {
    Kept& k = KeptOf(table);
    std::lock_guard<std::mutex> l(k.mu);
    k.rows.clear();
    k.from = k.to = 0;
    k.min_time = INT64_MIN;
}

Result<int64_t> CountLogRows(db::Connection& c, const std::string& table,
                             const std::optional<std::pair<int64_t, int64_t>>& range) {
    Kept& k = KeptOf(table);
    std::lock_guard<std::mutex> l(k.mu);
    auto min_row = c.NewQuery().Table(table).Field({"MIN(time) AS t"}).Select();
    if (!min_row.ok()) return min_row.err();
    const Json min_v = min_row->empty() ? Json() : (*min_row)[0].value("t", Json());
    if (min_v.is_null()) return 0;
    const int64_t min_time = pub::InterfaceToInt64(min_v);
    if (min_time != k.min_time) {
        const int64_t first = HourOf(min_time) + kHour;  // the first whole hour left untouched
        if (min_time > k.min_time && k.from < k.to && first < k.to) {
            // Rows went from the oldest end: the hours before the new first row are gone, the
            // hour it lies in is counted again.
            k.rows.erase(k.rows.begin(), k.rows.lower_bound(first));
            k.from = std::max(k.from, first);
        } else {
            // An older row came (or nothing kept is left): the kept hours are taken again.
            k.rows.clear();
            k.from = k.to = 0;
        }
        k.min_time = min_time;
    }
    const int64_t a = range ? range->first : min_time;  // inclusive
    const int64_t b = range ? range->second : INT64_MAX;  // inclusive
    if (a > b) return 0;
    // Whole hours inside [a, b] that are over.
    const int64_t over = HourOf(clock::Unix() - kHour);
    int64_t lo = HourOf(a) == a ? a : HourOf(a) + kHour;
    lo = std::max(lo, HourOf(min_time));
    const int64_t hi = b == INT64_MAX ? over : std::min(HourOf(b + 1), over);
    int64_t total = 0;
    if (lo < hi) {
        if (k.from >= k.to) {
            if (auto e = Take(c, table, k, lo, hi)) return e;
            k.from = lo, k.to = hi;
        } else {
            if (lo < k.from) {
                if (auto e = Take(c, table, k, lo, k.from)) return e;
                k.from = lo;
            }
            if (hi > k.to) {
                if (auto e = Take(c, table, k, k.to, hi)) return e;
                k.to = hi;
            }
        }
        for (auto it = k.rows.lower_bound(lo); it != k.rows.end() && it->first < hi; ++it) total += it->second;
        // The edges: [a, lo) and [hi, b].
        if (a < lo) {
            auto n = CountRange(c, table, a, lo);
            if (!n.ok()) return n.err();
            total += *n;
        }
        auto q = c.NewQuery().Table(table).Where("time >= ?", hi);
        if (b != INT64_MAX) q.Where("time <= ?", b);
        auto n = q.Count();
        if (!n.ok()) return n.err();
        return total + *n;
    }
    auto q = c.NewQuery().Table(table).Where("time >= ?", a);
    if (b != INT64_MAX) q.Where("time <= ?", b);
    return q.Count();
}

std::shared_future<void> CountLogsInBackground(const std::string& table) {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> result = done->get_future().share();
    core::RecoveryGoroutine([table] {
        // The figures stay kept; a page that comes meanwhile waits for them instead of counting again.
        auto r = pub::MySqlWithClose([&](db::MySql& c) -> Result<Json> {
            auto n = CountLogRows(c, table, std::nullopt);
            if (!n.ok()) return n.err();
            return Json(nullptr);
        });
        if (!r.ok()) logging::Info("统计日志行数失败：", table, " ", r.err());
    })
        .Defer([done] { done->set_value(); })
        .Run();
    return result;
}

}  // namespace pl::modules
