#pragma once
// The query builder: a chain of calls that collects table, fields, conditions, joins, order,
// grouping and limit, ended by one statement that builds the SQL of the connection's dialect,
// runs it with "?" placeholders and the collected arguments, and resets the options.
//
//   auto rows = M("site_info").Field({"site_id", "site_name"}).Where("status", 1).Order("create_time", "desc").Select();
//
// Values always travel as bound arguments; only names and SQL fragments written in code are
// pasted into the text. Passing values needs core/common/json.h; decoding into records
// (SelectAs, FindAs, ...) needs core/common/record.h.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "public/db/connection.h"

namespace pl {
// Declared in core/common/record.h (no default arguments, so it may be declared here first).
template <class T>
Json ToJson(const T& v);
}  // namespace pl

namespace pl::db {

// An SQL expression that Update assigns instead of a bound value, for example keeping a
// column's value unless it is empty: Raw{"IF(`ext1` = '', ?, `ext1`)", {value}}.
// Its own "?" placeholders are bound with args, in order.
struct Raw {
    std::string expr;
    Args args;
};
using RawColumns = std::map<std::string, Raw, std::less<>>;

namespace detail {
// Json stays incomplete in this header: these helpers only name it in dependent contexts.
template <class...>
struct JsonDep {
    using type = Json;
};
template <class... A>
using JsonOf = typename JsonDep<A...>::type;

template <class... A>
Args MakeArgs(A&&... a) {
    std::vector<JsonOf<A...>> v;
    v.reserve(sizeof...(A));
    (v.emplace_back(std::forward<A>(a)), ...);
    return v;
}

template <class V>
JsonOf<V> AsJson(V&& v) {
    return JsonOf<V>(std::forward<V>(v));
}

template <class T>
auto DecoderFor(T& out) {
    // FromJson (core/common/record.h) is found through the value's type when this is instantiated.
    return [&out](const auto& value) { return FromJson(value, out, std::string_view{}); };
}

template <class T>
constexpr bool kIsJson = std::is_same_v<std::decay_t<T>, JsonOf<T>>;
}  // namespace detail

class Query {
public:
    using Decoder = std::function<Err(const Json&)>;

    std::shared_ptr<Connection> Conn;
    std::string PreFix;
    std::string TableName;
    std::vector<std::string> JoinTable;
    std::vector<std::string> JoinOn;
    std::vector<std::string> JoinType;
    Args JoinParam;
    std::vector<std::string> OptField;
    std::string OptLimit;
    std::string OptWhere;
    std::vector<std::string> OptOrder;
    Args OptParam;
    std::vector<std::string> OptGroup;
    std::vector<std::string> OptHaving;
    std::string OptDuplicate;
    std::string OptForceIndex;

    Query();
    // A builder on the connection with its prefix and no table.
    explicit Query(std::shared_ptr<Connection> conn);
    ~Query();
    Query(const Query&);
    Query(Query&&) noexcept;
    Query& operator=(const Query&);
    Query& operator=(Query&&) noexcept;

    // ---- table ----
    Query& Table(std::string_view name);
    Query& TableWithoutPrefix(std::string_view name);
    Query& FromSubQuery(const Query& other);

    // ---- options ----
    Query& Field(const std::vector<std::string>& names);
    Query& AddField(const std::vector<std::string>& names);

    // Where("sid", s): `sid` = ?; Where("id > ?", 5); Where("id IN (?,?)", list) binds the list's items.
    Query& Where(std::string_view condition);
    Query& WhereOr(std::string_view condition);
    template <class... A>
    Query& Where(std::string_view condition, A&&... args) {
        return addWhere(condition, detail::MakeArgs(std::forward<A>(args)...), "AND");
    }
    template <class... A>
    Query& WhereOr(std::string_view condition, A&&... args) {
        return addWhere(condition, detail::MakeArgs(std::forward<A>(args)...), "OR");
    }
    // The list is any JSON array (or a container that converts to one); null is an empty list.
    template <class V>
    Query& WhereIn(std::string_view column, V&& list) {
        return addWhereIn(column, detail::AsJson(std::forward<V>(list)), "AND", false);
    }
    template <class V>
    Query& WhereNotIn(std::string_view column, V&& list) {
        return addWhereIn(column, detail::AsJson(std::forward<V>(list)), "AND", true);
    }
    template <class V>
    Query& WhereInOr(std::string_view column, V&& list) {
        return addWhereIn(column, detail::AsJson(std::forward<V>(list)), "OR", false);
    }
    template <class V>
    Query& WhereNotInOr(std::string_view column, V&& list) {
        return addWhereIn(column, detail::AsJson(std::forward<V>(list)), "OR", true);
    }
    // Inclusive range: WhereBetween("create_time", from, to) or with one two-item list.
    template <class... A>
    Query& WhereBetween(std::string_view column, A&&... bounds) {
        return addWhereBetween(column, detail::MakeArgs(std::forward<A>(bounds)...), "AND");
    }
    template <class... A>
    Query& WhereBetweenOr(std::string_view column, A&&... bounds) {
        return addWhereBetween(column, detail::MakeArgs(std::forward<A>(bounds)...), "OR");
    }
    // AND ( 1 <the conditions that fn adds> )
    Query& WhereNest(const std::function<void(Query&)>& fn);

    Query& Join(std::string_view kind, std::string_view table, std::string_view on);
    template <class... A>
    Query& Join(std::string_view kind, std::string_view table, std::string_view on, A&&... args) {
        return addJoin(kind, table, on, detail::MakeArgs(std::forward<A>(args)...));
    }
    Query& Order(std::string_view column, std::string_view direction = "ASC");
    Query& Sort(std::string_view column, std::string_view direction = "ASC");
    // {} clears, {n} gives LIMIT n, {offset, count} gives LIMIT offset,count.
    Query& Limit(const std::vector<int64_t>& numbers);
    Query& Group(std::string_view text);
    Query& Having(std::string_view text);
    // Upsert: column -> SQL expression, e.g. {"ext1", "values(`ext1`)"}.
    Query& Duplicate(const std::map<std::string, std::string>& assignments);
    Query& ForceIndex(std::string_view index);

    // ---- statements (reset the options afterwards) ----
    // A JSON array of row maps.
    Result<Json> Select();
    template <class T>
    Err SelectAs(T& out) {
        return selectInto(detail::DecoderFor(out));
    }
    // The first row, or null when none matched.
    Result<Json> Find();
    template <class T>
    Err FindAs(T& out) {
        return findInto(detail::DecoderFor(out));
    }
    Result<Json> Value(std::string_view column);
    template <class T>
    Err ValueAs(std::string_view column, T& out) {
        return valueInto(column, detail::DecoderFor(out));
    }
    template <class T>
    Err ColumnAs(std::string_view column, T& out) {
        return columnInto(column, detail::DecoderFor(out));
    }
    template <class T>
    Err DictAs(std::string_view column, T& out) {
        return dictInto(column, detail::DecoderFor(out));
    }
    // Resets the options only when reset is true, so paging can Count and then Select.
    Result<int64_t> Count(bool reset = false);
    bool Exists();

    // mode: "IGNORE" or "REPLACE" (any case); anything else is a plain insert.
    Result<int64_t> Insert(const Json& row, std::string_view mode = {});
    template <class T>
        requires(!detail::kIsJson<T>)
    Result<int64_t> Insert(const T& record, std::string_view mode = {}) {
        return Insert(::pl::ToJson(record), mode);
    }
    Result<int64_t> InsertAll(const Json& rows, std::string_view mode = {});
    template <class T>
        requires(!detail::kIsJson<T>)
    Result<int64_t> InsertAll(const T& records, std::string_view mode = {}) {
        return InsertAll(::pl::ToJson(records), mode);
    }
    Result<int64_t> Update(const Json& row);
    Result<int64_t> Update(const Json& row, const RawColumns& raw);
    template <class T>
        requires(!detail::kIsJson<T>)
    Result<int64_t> Update(const T& record) {
        return Update(::pl::ToJson(record));
    }
    template <class V>
    Result<int64_t> SetValue(std::string_view column, V&& value) {
        return setValue(column, detail::AsJson(std::forward<V>(value)));
    }
    Result<int64_t> Delete();
    Result<int64_t> Truncate();

    // The SELECT with its arguments written in as literals; runs and resets nothing.
    std::string BuildSql() const;

    // ---- direct statements (options untouched) ----
    Result<Json> RawQuery(std::string_view sql);
    Result<int64_t> Exec(std::string_view sql);
    template <class... A>
    Result<detail::JsonOf<A...>> RawQuery(std::string_view sql, A&&... args) {
        return rawQuery(sql, detail::MakeArgs(std::forward<A>(args)...));
    }
    template <class T, class... A>
    Err RawQueryAs(T& out, std::string_view sql, A&&... args) {
        return rawQueryInto(detail::DecoderFor(out), sql, detail::MakeArgs(std::forward<A>(args)...));
    }
    template <class... A>
    Result<int64_t> Exec(std::string_view sql, A&&... args) {
        return exec(sql, detail::MakeArgs(std::forward<A>(args)...));
    }

    // The SQL texts of the statements, as run (for tests and logs).
    std::string SelectSql() const;
    std::string CountSql() const;
    std::string ExistsSql() const;

private:
    Dialect dialect() const;
    Query& addWhere(std::string_view condition, Args args, std::string_view word);
    Query& addWhereIn(std::string_view column, const Json& list, std::string_view word, bool negated);
    Query& addWhereBetween(std::string_view column, Args bounds, std::string_view word);
    Query& addJoin(std::string_view kind, std::string_view table, std::string_view on, Args args);
    Result<int64_t> setValue(std::string_view column, const Json& value);
    Err selectInto(const Decoder& decode);
    Err findInto(const Decoder& decode);
    Err valueInto(std::string_view column, const Decoder& decode);
    Err columnInto(std::string_view column, const Decoder& decode);
    Err dictInto(std::string_view column, const Decoder& decode);
    Result<Json> rawQuery(std::string_view sql, const Args& args);
    Err rawQueryInto(const Decoder& decode, std::string_view sql, const Args& args);
    Result<int64_t> exec(std::string_view sql, const Args& args);
    Result<Json> selectRun();

    std::string getField() const;
    std::string getJoinOn() const;
    std::string getWhere() const;
    std::string getGroup() const;
    std::string getHaving() const;
    std::string getOrder() const;
    const std::string& getLimit() const { return OptLimit; }
    Args boundArgs() const;
    std::string insertLead(std::string_view mode) const;
    void clearOpt();
};

}  // namespace pl::db
