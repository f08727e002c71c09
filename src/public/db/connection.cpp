/*
 * Holds the parts of a connection that the MySQL and SQLite dialects share: short forms that pass
 * an empty argument list, and choices made by Kind().
 */
#include "public/db/connection.h"

#include <algorithm>

#include "core/common/json.h"
#include "public/db/query.h"
#include "public/db/sql_text.h"

namespace pl::db {

Connection::~Connection() = default;

Result<int64_t> Connection::Exec(std::string_view sql, bool last_insert_id) {
    return Exec(sql, last_insert_id, Args{});
}

Result<Json> Connection::Query(std::string_view sql) { return Query(sql, Args{}); }

// The builder shares ownership of the connection, so the connection must already be held by a
// shared_ptr.
db::Query Connection::NewQuery() { return db::Query(shared_from_this()); }

std::string Connection::QuoteText(std::string_view text) {
    return Kind() == Dialect::kMySql ? sql::MySqlQuoteOffline(text) : sql::SqliteQuote(text);
}

size_t Connection::MaxBindArgs() const {
    // MySQL's prepared statements take at most 65535; 32766 is SQLite's smallest default.
    return Kind() == Dialect::kMySql ? 65535 : 32766;
}

// Compares the count of '?' characters with the arguments: "id = ? AND pid = ?" with one argument
// gives an error naming 2 and 1.
Err CheckParam(std::string_view sql, const Args& args) {
    const auto n = static_cast<size_t>(std::count(sql.begin(), sql.end(), '?'));
    if (n == args.size()) return {};
    return Err("参数数量不匹配，要求绑定" + std::to_string(n) + "个参数，实际绑定" + std::to_string(args.size()) + "个参数");
}

}  // namespace pl::db
