// Dictionary, aggregate and origin-check tables; merge and monthly attack-log tables.
#include <cstdio>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "providers/mysql.h"
#include "public/database.h"
#include "public/convert.h"
#include "public/dates.h"
#include "public/db/mysql.h"
#include "public/scheduler.h"

namespace pl::providers {
namespace {

// Creates a dictionary or aggregate table: the table (its failure is returned), then its index
// statements in one call and the seed rows, neither result tested (on an existing table the
// first index statement fails and nothing changes). N numbers the table in the log texts.
Err CreateCounted(db::MySql& conn, const std::string& start_n, const std::string& n, const std::string& create_sql,
                  const std::string& index_sql, const std::string& seed_sql = {}) {
    logging::Debug("正在创建" + start_n + "表...");
    if (auto r = conn.Exec(create_sql); !r.ok()) {
        logging::Error("创建" + n + "表失败：", r.err());
        return r.err();
    }
    (void)conn.Exec(index_sql);
    // The seed goes in after the unique index, which keeps later starts from doubling it. On a
    // second start the first value, 'GET' for the method table, is already there, so the single
    // INSERT is refused and adds no row.
    if (!seed_sql.empty()) (void)conn.Exec(seed_sql);
    logging::Debug("创建" + n + "索引成功");
    return {};
}

// Column_def is one complete column definition without a trailing comma. Other tables can then
// hold the short integer id in place of a long text, as cluster_slow_log does for its address,
// method and URI.
std::string Dictionary(const std::string& table, const std::string& column_def) {
    return "CREATE TABLE IF NOT EXISTS `" + table + "` (`id` integer NOT NULL AUTO_INCREMENT, " + column_def +
           ", PRIMARY KEY (`id`))";
}

// Columns must arrive already quoted and separated by commas, while table and name are quoted
// here. MySQL has no IF NOT EXISTS for CREATE INDEX, so on a later start the statement fails on
// the existing name, and callers drop that result.
std::string UniqueIndex(const std::string& table, const std::string& name, const std::string& columns) {
    return "CREATE UNIQUE INDEX `" + name + "` ON `" + table + "` (" + columns + ")";
}

std::string PlainIndex(const std::string& table, const std::string& name, const std::string& columns) {
    return "CREATE INDEX `" + name + "` ON `" + table + "` (" + columns + ")";
}

// ---- intercept and block records ----

const char* const kRecordHead =
    "`id` integer NOT NULL AUTO_INCREMENT, "
    "`node_id` integer DEFAULT 0 COMMENT '节点ID', "
    "`server_name` varchar(128) NOT NULL COMMENT '被攻击网站', "
    "`ip` varchar(48) NOT NULL COMMENT '攻击者IP', "
    "`method` varchar(16) NOT NULL COMMENT '请求方式', "
    "`request_uri` varchar(768) NOT NULL COMMENT '拦截的请求URI', "
    "`uri` varchar(128) NOT NULL COMMENT '拦截的路径', "
    "`host` varchar(128) NOT NULL COMMENT '被攻击域名', "
    "`user_agent` integer DEFAULT 0 COMMENT 'User-Agent字典ID', "
    "`filter_rule` integer DEFAULT 0 COMMENT '规则描述字典ID', "
    "`risk_type` varchar(48) NOT NULL COMMENT '风险类型', "
    "`incoming_value` integer DEFAULT 0 COMMENT '风险请求值字典ID', "
    "`get_http_log` integer DEFAULT 0 COMMENT '请求日志字典ID', "
    "`http_log_path` integer DEFAULT 0 COMMENT 'POST日志路径字典ID', ";

// kRecordHead ends with a comma and a space, so the next column follows directly. The monthly
// intercept tables and their merge table share this one definition; a column changed here reaches
// new tables only, since IF NOT EXISTS leaves an existing table as it is.
std::string InterceptTable(const std::string& table) {
    return "CREATE TABLE IF NOT EXISTS `" + table + "` (" + kRecordHead +
           "`action` integer DEFAULT 0 COMMENT '1-仅记录 2,3-拦截', "
           "`time` integer DEFAULT 0 COMMENT '拦截时间', "
           "`is_inland` integer DEFAULT 0 COMMENT '是否国内', "
           "`ip_city` varchar(24) NOT NULL DEFAULT '' COMMENT '城市', "
           "`ip_country` varchar(24) NOT NULL COMMENT '国家', "
           "`ip_province` varchar(24) NOT NULL DEFAULT '' COMMENT '省份', "
           "`ip_longitude` varchar(16) NOT NULL COMMENT '经度', "
           "`ip_latitude` varchar(16) NOT NULL COMMENT '纬度', "
           "PRIMARY KEY (`id`))";
}

// Kept without a trailing comma because it serves two statements: BlockTable adds the comma in its
// column list, and BlockTypeAsText ends its ALTER with it.
constexpr const char* kMonthlyBlockType = "`block_type` varchar(48) NOT NULL DEFAULT '' COMMENT '封锁类型'";

// The nodes report the block kind as text ("cc"): the monthly tables keep it as the merge table
// does, instead of an integer that turned every text kind into 0.
std::string BlockTable(const std::string& table, bool merge) {
    // The monthly column defaults to an empty text, while the merge column has no default, so an
    // insert into the merge table has to name block_type.
    const std::string block_type =
        merge ? "`block_type` varchar(48) NOT NULL COMMENT '封锁类型', " : std::string(kMonthlyBlockType) + ", ";
    return "CREATE TABLE IF NOT EXISTS `" + table + "` (" + kRecordHead + block_type +
           "`blocking_time` integer DEFAULT 0 COMMENT '封锁时长（秒）', "
           "`block_status` integer DEFAULT 0 COMMENT '封锁状态', "
           "`time` integer DEFAULT 0 COMMENT '拦截时间', "
           "`ip_city` varchar(24) NOT NULL DEFAULT '' COMMENT '城市', "
           "`ip_country` varchar(24) NOT NULL COMMENT '国家', "
           "`ip_province` varchar(24) NOT NULL DEFAULT '' COMMENT '省份', "
           "`is_inland` integer DEFAULT 0 COMMENT '是否国内', "
           "`ip_longitude` varchar(16) NOT NULL COMMENT '经度', "
           "`ip_latitude` varchar(16) NOT NULL COMMENT '纬度', "
           "PRIMARY KEY (`id`))";
}

// Returns all plain indexes as one text of statements joined by "; ": 11 for an intercept table,
// 12 for a block table. The flag must match the table. With the block list on an intercept table,
// the run would stop at blocking_time, a column that table lacks, and the ip index after it would
// not be made.
std::string RecordPlainIndexes(const std::string& table, bool block) {
    const std::vector<std::string> columns =
        block ? std::vector<std::string>{"host", "ip_city", "ip_country", "ip_province", "request_uri", "server_name",
                                         "time", "uri", "blocking_time", "block_type", "ip"}
              : std::vector<std::string>{"action", "host", "ip_city", "ip_country", "ip_province", "request_uri",
                                         "server_name", "time", "uri", "ip"};
    // Serves reads of one node over a span of time. It also comes first on purpose of the rerun:
    // on a table that already has it, the server stops at this statement and leaves the others
    // unrun.
    std::string sql = PlainIndex(table, "idx_column", "`node_id`, `time`");
    // Each index is named after its column; for host the addition is "; CREATE INDEX `host` ON
    // `<table>` (`host`)".
    for (const auto& c : columns) sql += "; " + PlainIndex(table, c, "`" + c + "`");
    return sql;
}

// Rows that agree in all six columns collide, even when their URI or method differs. In utf8mb4
// the key takes about 4 + 4 + 192 + 512 + 512 + 96 = 1320 bytes, within InnoDB's limit of 3072.
// RecordIndexes sends it in a call of its own, so it is still tried when the plain indexes stop at
// an existing name.
std::string RecordUniqueIndex(const std::string& table) {
    return UniqueIndex(table, "idx_unigues", "`time`, `node_id`, `ip`, `server_name`, `host`, `ip_country`");
}

// Plain indexes in one call, the unique index in a second; neither result is tested.
void RecordIndexes(db::MySql& conn, const std::string& table, bool block) {
    (void)conn.Exec(RecordPlainIndexes(table, block));
    (void)conn.Exec(RecordUniqueIndex(table));
}

// What separates the intercept tables from the block tables, so that one pair of functions can
// create both. Objects of this type must outlive the delayed task, which keeps a pointer to the
// one it was given.
struct MonthlyKind {
    // Start of the table name; MonthlyTableName appends year and month to it.
    const char* prefix;
    // Chooses the table definition, the index list and whether the block_type column is checked
    // afterwards.
    bool block;
    const char* start;
    const char* failed;
    const char* done;
    // Logged by the delayed run, after its commit.
    const char* later_done;
};

// The spelling of the prefix is part of the stored table names; another spelling would start a
// new, empty series of tables.
constexpr MonthlyKind kIntercept{"cluster_totla_log_all", false, "正在创建未来两个月的拦截表...", "创建拦截表失败：",
                                 "创建未来两个月的拦截表成功", "生成后几个月的拦截表 >> 成功"};
constexpr MonthlyKind kBlock{"cluster_blocking_ip_all", true, "正在创建最近两个月封锁表...", "创建封锁表失败：",
                             "创建未来两月的封锁表成功", "生成后几个月的封锁表 >> 成功"};

// A monthly block table made while the kind was an integer column gets the text column; each
// stored number becomes its decimal text, the form the merge table already holds it in.
Err BlockTypeAsText(db::MySql& conn, const std::string& table) {
    // DATABASE() limits the search to the schema of this connection, since a table of the same
    // name in another schema would otherwise match too.
    auto col = conn.Query("SELECT DATA_TYPE AS t FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                          "AND TABLE_NAME = ? AND COLUMN_NAME = 'block_type'",
                          {table});
    if (!col.ok()) return col.err();
    // No row means the table has no such column, and "varchar" means the work is done. Leaving
    // here spares a converted table the ALTER at later starts.
    if (col->empty() || pub::InterfaceToString((*col)[0]["t"]) == "varchar") return {};
    // MODIFY replaces the whole column definition, so NOT NULL, the default and the comment must
    // be given again; the shared constant keeps them equal to those of a new table.
    auto r = conn.Exec("ALTER TABLE `" + table + "` MODIFY " + kMonthlyBlockType);
    return r.ok() ? Err() : r.err();
}

// Returns the result of the CREATE alone. A failed change of the block_type column is logged and
// does not count, so the caller goes on to the indexes and the next month.
Result<int64_t> CreateMonthTable(db::MySql& conn, const MonthlyKind& kind, const std::string& table) {
    // On an existing table this succeeds without touching its columns, which is why a block table
    // is checked separately afterwards.
    auto r = conn.Exec(kind.block ? BlockTable(table, false) : InterceptTable(table));
    if (r.ok() && kind.block)
        if (Err e = BlockTypeAsText(conn, table)) logging::Error(kind.failed, e);
    return r;
}

// The months after the first two, created later on a connection of its own.
void CreateLaterMonths(const MonthlyKind& kind) {
    (void)pub::MySqlWithClose([&kind](db::MySql& conn) -> Result<Json> {
        if (auto e = conn.Begin()) return e;
        // Read once for the whole loop: if the month turned while the loop ran, a fresh reading
        // for each table could skip a month.
        const int64_t now = clock::Unix();
        // Counts from the current month again, not from the third. If the console starts on 31
        // January 2025 at 23:55 and this runs ten minutes later, it covers 202502 to 202801.
        // Months that already exist pass through IF NOT EXISTS.
        for (int i = 0; i < 36; ++i) {
            const std::string table = MonthlyTableName(kind.prefix, now, i);
            // A failing month is logged and the loop goes on, unlike in CreateMonthly, where the
            // first failure ends the step.
            if (auto r = CreateMonthTable(conn, kind, table); !r.ok()) logging::Error(kind.failed, r.err());
            RecordIndexes(conn, table, kind.block);
        }
        if (auto e = conn.Commit()) return e;
        logging::Debug(kind.later_done);
        return Json(nullptr);
    });
}

// Makes the current and the next month at once, so records have a table even if the month turns
// before the delayed run. Only when both succeed is the task for the full 36 months filed, so the
// return value says nothing about the later months.
Err CreateMonthly(db::MySql& conn, const MonthlyKind& kind) {
    logging::Debug(kind.start);
    const int64_t now = clock::Unix();
    for (int i = 0; i < 2; ++i) {
        const std::string table = MonthlyTableName(kind.prefix, now, i);
        // Returning here also skips the delayed task for this kind; the next start tries again.
        if (auto r = CreateMonthTable(conn, kind, table); !r.ok()) {
            logging::Error(kind.failed, r.err());
            return r.err();
        }
        RecordIndexes(conn, table, kind.block);
    }
    logging::Debug(kind.done);
    // The task runs 600 seconds after this call has returned, so it may hold only a pointer to an
    // object that lives on. kIntercept and kBlock have static storage; a MonthlyKind on the
    // caller's stack would be gone by then.
    const MonthlyKind* k = &kind;
    (void)pub::AddTaskOnce([k] { CreateLaterMonths(*k); }, std::chrono::seconds(600));
    return {};
}

// ---- aggregate tables ----

std::string AreaTable(const std::string& table) {
    // One definition for the request map and the intercept map. Their callers add different unique
    // keys, and those keys decide what a row counts: with the city in the key a row stands for a
    // city, without it for a province.
    return "CREATE TABLE IF NOT EXISTS `" + table +
           "` (`id` integer NOT NULL AUTO_INCREMENT, "
           "`node_id` integer DEFAULT 0 COMMENT '节点ID', "
           "`ip_city` varchar(24) NOT NULL DEFAULT '' COMMENT '城市', "
           "`ip_country` varchar(24) NOT NULL COMMENT '国家', "
           "`ip_province` varchar(24) NOT NULL DEFAULT '' COMMENT '省份', "
           "`is_inland` integer DEFAULT 0 COMMENT '是否国内', "
           "`visits` integer DEFAULT 0 COMMENT '访问次数', "
           "`timestamp_day` integer DEFAULT 0 COMMENT '日期', "
           "PRIMARY KEY (`id`))";
}

// Holds the address itself as text, unlike cluster_slow_log, whose ip column is a dictionary id;
// reading this table needs no join to the ip table.
std::string AreaIpTable(const std::string& table) {
    return "CREATE TABLE IF NOT EXISTS `" + table +
           "` (`id` integer NOT NULL AUTO_INCREMENT, "
           "`node_id` integer DEFAULT 0 COMMENT '节点ID', "
           "`visits` integer DEFAULT 0 COMMENT '访问次数', "
           "`timestamp_day` integer DEFAULT 0 COMMENT '日期', "
           "`is_inland` integer DEFAULT 0 COMMENT '是否国内', "
           "`ip_city` varchar(24) NOT NULL DEFAULT '' COMMENT '城市', "
           "`ip_country` varchar(24) NOT NULL COMMENT '国家', "
           "`ip_province` varchar(24) NOT NULL DEFAULT '' COMMENT '省份', "
           "`ip` varchar(64) NOT NULL DEFAULT '' COMMENT '客户端IP', "
           "PRIMARY KEY (`id`))";
}

}  // namespace

// Both the start-up step and the delayed run take their names from here, so the same month gives
// the same table in both.
std::string MonthlyTableName(std::string_view kind, int64_t unix_seconds, int months_ahead) {
    // The month is that of the local time zone, so around midnight at a month's end the name can
    // differ from the one UTC would give.
    const pub::CivilTime c = pub::TimeZone::Local().ToCivil(unix_seconds);
    // Counts months from year 0 with January as 0, so that adding months carries into the year by
    // itself. For November 2025 and 3 months ahead: 2025 * 12 + 10 + 3 = 24313; 24313 / 12 is 2026
    // and the remainder 1 plus 1 is 2, giving "202602".
    const int total = c.year * 12 + (c.month - 1) + months_ahead;
    char suffix[16];
    // The zero padding keeps the suffix at six digits for four-digit years, so the names of one
    // kind sort by month.
    std::snprintf(suffix, sizeof suffix, "%04d%02d", total / 12, total % 12 + 1);
    return std::string(kind) + suffix;
}

// ---- dictionary tables ----

Err mysqlProvider::createTableIP(db::MySql& conn) {
    // 64 characters leave room for the longest text form of an IPv6 address, which has 45.
    return CreateCounted(conn, "1", "1", Dictionary("ip", "`ip` varchar(64) NOT NULL DEFAULT ''"),
                         UniqueIndex("ip", "idx_ip", "`ip`"));
}

Err mysqlProvider::createTableMethod(db::MySql& conn) {
    // Ids are handed out in this order on an empty table. A name added here reaches new tables
    // only, because on a seeded table the INSERT is already refused at 'GET'. Names may have at
    // most 16 characters, the width of the column; BASELINE-CONTROL uses all of them.
    static constexpr const char* kMethods[] = {
        "GET",      "POST",    "PUT",         "DELETE",           "HEAD",       "OPTIONS",   "CONNECT",
        "TRACE",    "PATCH",   "PROPFIND",    "PROPPATCH",        "MKCOL",      "COPY",      "MOVE",
        "LOCK",     "UNLOCK",  "VERSION-CONTROL", "REPORT",       "CHECKOUT",   "CHECKIN",   "UNCHECKOUT",
        "MKWORKSPACE", "UPDATE", "LABEL",     "MERGE",            "BASELINE-CONTROL", "MKACTIVITY", "ORDERPATCH",
        "ACL",      "SEARCH",  "MKCALENDAR",  "LINK",             "UNLINK",     "REBIND",    "UNBIND",
        "BIND"};
    std::string seed = "INSERT INTO `method` (`method`) VALUES ";
    bool first = true;
    for (const char* m : kMethods) {
        // Gives ('GET'),('POST') and so on, with the comma before every entry but the first. The
        // names are pasted in without escaping, so an entry must not contain a quote.
        seed += std::string(first ? "" : ",") + "('" + m + "')";
        first = false;
    }
    return CreateCounted(conn, "2", "2", Dictionary("method", "`method` varchar(16) NOT NULL DEFAULT ''"),
                         UniqueIndex("method", "idx_method", "`method`"), seed);
}

Err mysqlProvider::createTableRequestUri(db::MySql& conn) {
    // In utf8mb4 the column takes up to 768 * 4 = 3072 bytes, exactly the longest key InnoDB
    // accepts with its DYNAMIC row format. A wider column could not be indexed in full, and the
    // failed index statement would go unreported. The numbers 24 and 3 appear in log texts only.
    return CreateCounted(conn, "24", "3", Dictionary("request_uri", "`request_uri` varchar(768) NOT NULL DEFAULT ''"),
                         UniqueIndex("request_uri", "idx_request_uri", "`request_uri`"));
}

Err mysqlProvider::createTableUA(db::MySql& conn) {
    // At 512 characters the key stays at 2048 bytes in utf8mb4, so the whole text can be indexed,
    // and two agents that differ only at the end remain separate entries.
    return CreateCounted(conn, "8", "8", Dictionary("user_agent", "`user_agent` varchar(512) NOT NULL DEFAULT ''"),
                         UniqueIndex("user_agent", "idx_user_agent", "`user_agent`"));
}

Err mysqlProvider::createTableFilterRule(db::MySql& conn) {
    return CreateCounted(conn, "9", "9", Dictionary("filter_rule", "`filter_rule` varchar(48) NOT NULL"),
                         UniqueIndex("filter_rule", "idx_filter_rule", "`filter_rule`"));
}

Err mysqlProvider::createTableIncomingValue(db::MySql& conn) {
    return CreateCounted(conn, "11", "11", Dictionary("incoming_value", "`incoming_value` text NOT NULL"),
                         UniqueIndex("incoming_value", "idx_incoming_value", "`incoming_value`"));
}

Err mysqlProvider::createTableGetHttpLog(db::MySql& conn) {
    return CreateCounted(conn, "12", "12", Dictionary("get_http_log", "`get_http_log` text NOT NULL"),
                         UniqueIndex("get_http_log", "idx_log", "`get_http_log`"));
}

Err mysqlProvider::createTableHttpLogPath(db::MySql& conn) {
    return CreateCounted(conn, "13", "13",
                         Dictionary("http_log_path", "`http_log_path` varchar(128) NOT NULL DEFAULT ''"),
                         UniqueIndex("http_log_path", "idx_log_path", "`http_log_path`"));
}

Err mysqlProvider::createTableBlockType(db::MySql& conn) {
    // The block records created in this file hold the kind as text in their own block_type column,
    // not as an id of this table.
    return CreateCounted(conn, "14", "14", Dictionary("block_type", "`block_type` varchar(48) NOT NULL DEFAULT ''"),
                         UniqueIndex("block_type", "idx_block_type", "`block_type`"));
}

// ---- aggregate tables ----

Err mysqlProvider::createTableRequestMapArea(db::MySql& conn) {
    const std::string t = "cluster_request_map_area";
    // The unique key makes one row per day, country, province, city and node. With the day in
    // front it also serves reads over a range of days.
    return CreateCounted(conn, "15", "15", AreaTable(t),
                         PlainIndex(t, "idx_is_inland", "`is_inland`") + "; " +
                             UniqueIndex(t, "idx_tin", "`timestamp_day`, `ip_country`, `ip_province`, `ip_city`, `node_id`"));
}

Err mysqlProvider::createTableInterceptMapArea(db::MySql& conn) {
    const std::string t = "cluster_intercept_map_area";
    // The key here ends at the province: two cities of one province share a row for the same day
    // and node, whereas the request map keeps them apart.
    return CreateCounted(conn, "16", "16", AreaTable(t),
                         PlainIndex(t, "idx_is_inland", "`is_inland`") + "; " +
                             UniqueIndex(t, "idx_tin", "`timestamp_day`, `ip_country`, `ip_province`, `node_id`"));
}

Err mysqlProvider::createTableRequestMapIP(db::MySql& conn) {
    const std::string t = "cluster_request_map_ip";
    // One row per address, node and day. The area columns stay outside the key, so a changed
    // location for an address does not open a second row that day.
    return CreateCounted(conn, "17", "17", AreaIpTable(t),
                         UniqueIndex(t, "idx_tmpd_ip_node", "`timestamp_day`, `ip`, `node_id`"));
}

Err mysqlProvider::createTableInterceptMapIP(db::MySql& conn) {
    const std::string t = "cluster_intercept_map_ip";
    // Same key as the request map by address, so rows of the two tables can be matched by day,
    // address and node.
    return CreateCounted(conn, "18", "18", AreaIpTable(t),
                         UniqueIndex(t, "idx_tmpd_ip_node", "`timestamp_day`, `ip`, `node_id`"));
}

Err mysqlProvider::createTableRequestTrend(db::MySql& conn) {
    const std::string t = "cluster_request_trend";
    // One row per node and minute. The index name mentions errors and totals, but the key holds
    // only the minute and the node; the counters are free to change without touching it.
    return CreateCounted(conn, "19", "19",
                         "CREATE TABLE IF NOT EXISTS `" + t +
                             "` (`id` integer NOT NULL AUTO_INCREMENT, "
                             "`node_id` integer DEFAULT 0 COMMENT '节点ID', "
                             "`err_499` integer DEFAULT 0 COMMENT '499响应数', "
                             "`err_502` integer DEFAULT 0 COMMENT '502响应数', "
                             "`err_504` integer DEFAULT 0 COMMENT '504响应数', "
                             "`total` integer DEFAULT 0 COMMENT '总请求数', "
                             "`timestamp_minute` integer DEFAULT 0 COMMENT '分钟', "
                             "PRIMARY KEY (`id`))",
                         UniqueIndex(t, "idx_tmsm_node_err_total", "`timestamp_minute`, `node_id`"));
}

Err mysqlProvider::createTableDayCounts(db::MySql& conn) {
    const std::string t = "cluster_day_counts";
    // One row per node and day. The ip column is a number of addresses here, neither an address
    // nor a dictionary id.
    return CreateCounted(conn, "20", "20",
                         "CREATE TABLE IF NOT EXISTS `" + t +
                             "` (`id` integer NOT NULL AUTO_INCREMENT, "
                             "`node_id` integer DEFAULT 0 COMMENT '节点ID', "
                             "`total` integer DEFAULT 0 COMMENT '当日请求数', "
                             "`malicious` integer DEFAULT 0 COMMENT '当日恶意请求数', "
                             "`ip` integer DEFAULT 0 COMMENT '当日IP数', "
                             "`timestamp_day` integer DEFAULT 0 COMMENT '日期', "
                             "PRIMARY KEY (`id`))",
                         UniqueIndex(t, "idx_day_node", "`timestamp_day`, `node_id`"));
}

Err mysqlProvider::createTableSlowLog(db::MySql& conn) {
    const std::string t = "cluster_slow_log";
    // ip, method and request_uri hold dictionary ids, so showing a row as text takes the ip,
    // method and request_uri tables. The unique key leaves the URI out: two slow requests from one
    // address to one node with the same timestamp collide, whatever they asked for.
    return CreateCounted(conn, "21", "21",
                         "CREATE TABLE IF NOT EXISTS `" + t +
                             "` (`id` integer NOT NULL AUTO_INCREMENT, "
                             "`node_id` integer DEFAULT 0 COMMENT '节点ID', "
                             "`server_name` varchar(64) NOT NULL DEFAULT '' COMMENT '网站名称', "
                             "`domain` varchar(64) NOT NULL DEFAULT '' COMMENT '域名', "
                             "`ip` integer NOT NULL DEFAULT 0 COMMENT '客户端IP字典ID', "
                             "`method` integer NOT NULL DEFAULT 0 COMMENT '请求方式字典ID', "
                             "`request_uri` integer NOT NULL DEFAULT 0 COMMENT '请求URI字典ID', "
                             "`times` integer DEFAULT 0 COMMENT '耗时（毫秒）', "
                             "`timestamp` integer DEFAULT 0 COMMENT '请求时间', "
                             "PRIMARY KEY (`id`))",
                         PlainIndex(t, "idx_timestamp", "`timestamp`") + "; " +
                             UniqueIndex(t, "idx_slow_log", "`timestamp`, `node_id`, `ip`"));
}

// Both start-up sequences call this and end with a rollback when it fails, unlike the dashboard
// tables, whose results the cluster sequence drops.
Err mysqlProvider::createTableSiteReturnDomainCheck(db::MySql& conn) {
    logging::Debug("正在创建网站回源地址解析巡检表...");
    // A row inserted with the defaults is switched on, has interval 30 and a last run of 0. MySQL
    // takes no plain literal default for a text column, so an insert has to supply parse_info, if
    // only as an empty text.
    auto r = conn.Exec(
        "CREATE TABLE IF NOT EXISTS `site_return_domain_check` ("
        "`id` integer NOT NULL AUTO_INCREMENT, "
        "`site_id` varchar(255) NOT NULL DEFAULT '' COMMENT '网站ID', "
        "`status` int NOT NULL DEFAULT 1 COMMENT '巡检开关 0-关闭 1-开启', "
        "`inspection_time` int NOT NULL DEFAULT 30 COMMENT '巡检间隔', "
        "`parse_info` text NOT NULL COMMENT '回源域名上次解析结果', "
        "`last_exec_time` int NOT NULL DEFAULT 0 COMMENT '上次巡检时间', "
        "PRIMARY KEY (`id`))");
    if (!r.ok()) {
        logging::Error("创建网站回源地址解析巡检表失败：", r.err());
        return r.err();
    }
    logging::Debug("创建网站回源地址解析巡检表");
    return {};
}

// ---- merge and monthly tables ----

Err mysqlProvider::createTableTotalLogAllMerge(db::MySql& conn) {
    logging::Debug("正在创建拦截合并表...");
    const std::string t = "cluster_totla_log_all_merge";
    // An ordinary table with the same columns as the monthly intercept tables, so their rows fit
    // without conversion; no storage engine is named, so the server's default applies.
    if (auto r = conn.Exec(InterceptTable(t)); !r.ok()) {
        logging::Error("创建拦截合并表失败：", r.err());
        return r.err();
    }
    RecordIndexes(conn, t, false);
    logging::Debug("创建拦截合并表索引成功");
    return {};
}

Err mysqlProvider::createTableBlockingIpAllmerge(db::MySql& conn) {
    logging::Debug("正在创建封锁合并表...");
    const std::string t = "cluster_blocking_ip_all_merge";
    // The second argument picks the block_type column without a default, the only difference from
    // the monthly block tables.
    if (auto r = conn.Exec(BlockTable(t, true)); !r.ok()) {
        logging::Error("创建封锁合并表失败：", r.err());
        return r.err();
    }
    // True adds the indexes on blocking_time and block_type. With false the list would begin its
    // single columns with action, which this table lacks, and stop there.
    RecordIndexes(conn, t, true);
    logging::Debug("创建封锁合并表索引成功");
    return {};
}

// This and the next function each file their own delayed task, so a failure in one kind leaves the
// later months of the other unaffected.
Err mysqlProvider::createTableTotalLogAll_2(db::MySql& conn) { return CreateMonthly(conn, kIntercept); }
Err mysqlProvider::createTableBlockingIpAll_2(db::MySql& conn) { return CreateMonthly(conn, kBlock); }

}  // namespace pl::providers
