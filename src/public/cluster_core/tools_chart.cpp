// Zero-filled per-minute charts over the chart calendar.
#include <string>

#include "core/common/json.h"
#include "public/cluster_core/tools.h"
#include "public/db/connection.h"
#include "public/db/query.h"
#include "public/db/sql_text.h"

namespace pl::cluster_core {

// Runs one statement that left-joins the calendar minutes with the caller's query, so the database
// supplies the empty minutes, then merges the rows into the result. The caller's query is changed:
// it gains an ordering by the main column.
Err Tools::QueryChartData(db::Query& query, const std::vector<int64_t>& section, Json& result,
                          const std::string& series_column, const std::vector<std::string>& fields,
                          const std::string& main_column) const {
    if (section.size() != 2) return Err("incorrect length of timeSection");
    if (!query.Conn) return Err("QueryChartData(): the query has no connection");
    const auto conn = query.Conn;
    const std::string series = db::sql::QuoteName(series_column), main = db::sql::QuoteName(main_column);
    query.Order(main_column, "asc");
    std::string text = "SELECT `h`." + series + " AS " + main;
    for (const auto& f : fields) text += ", " + db::sql::QuoteName(f);
    text += " FROM (SELECT " + series + " FROM `" + conn->Prefix() + "cluster_chart_help` WHERE " + series +
            " BETWEEN ? AND ? ORDER BY " + series + " ASC) AS `h` LEFT JOIN (" + query.BuildSql() + ") AS `d` ON `h`." +
            series + " = `d`." + main + " ORDER BY `h`." + series + " ASC";
    // Only the two section bounds are bound, so the text from BuildSql() must have no open
    // placeholders of its own.
    auto rows = conn->Query(text, db::Args{Json(section[0]), Json(section[1])});
    if (!rows.ok()) return rows.err();
    if (!result.is_array()) result = Json::array();
    // With two points in the result and three rows, rows 0 and 1 update those points and row 2 is
    // appended. Minutes are not compared, so repeated calls on one result need the same section.
    for (size_t i = 0; i < rows->size(); ++i) {
        Json& row = (*rows)[i];
        if (i >= result.size()) {
            result.push_back(std::move(row));
            continue;
        }
        for (auto& [k, v] : row.items()) result[i][k] = v;
    }
    return {};
}

}  // namespace pl::cluster_core
