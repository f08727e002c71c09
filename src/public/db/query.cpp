/*
 * Collects the parts of one SQL statement in a builder's fields, turns them into text with "?"
 * marks, and hands text and arguments to Conn. A table call comes first, because it sets OptWhere
 * back to "1"; condition calls then append text and push their values in the same order, while
 * joins keep their values in a separate list. A closing statement assembles the parts, runs them
 * and clears the options, though Count keeps them unless told otherwise. Conn, PreFix and
 * TableName survive that reset, so the next chain can use the same table. The fields are changed
 * without a lock, so threads must not share one builder.
 */
#include "public/db/query.h"

#include <algorithm>
#include <cstdio>

#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/record.h"
#include "core/common/scope_end.h"
#include "core/common/text.h"
#include "public/db/sql_text.h"

namespace pl::db {
namespace {

// Shorter lists use one bound argument per item; from this length on, addWhereIn writes the items
// as literals and binds nothing for them.
constexpr size_t kInlineInFrom = 64000;  // IN lists this long are written into the text
constexpr size_t kInsertBatchRows = 2000;

// Upper-cases ASCII letters only, independent of the locale, so keywords such as " desc " compare
// equal to "DESC".
std::string TrimUpper(std::string_view s) {
    std::string out(common::TrimSpaceView(s));
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A joining word of a condition: "AND" or "OR", or empty for anything else.
std::string JoinWord(std::string_view word) {
    std::string w = TrimUpper(word);
    return (w == "AND" || w == "OR") ? w : std::string();
}

// A condition that holds AND or OR anywhere (even inside a name) is put in parentheses.
bool ContainsOpt(std::string_view condition) {
    std::string u = TrimUpper(condition);
    return u.find("AND") != std::string::npos || u.find("OR") != std::string::npos;
}

// A column name taken from a row's keys: always back-quoted, a back-quote inside doubled, so
// a key can never end the name early.
std::string QuoteColumn(std::string_view name) {
    // A key such as a`b becomes `a``b`, which SQL reads as one name holding a single back-quote.
    std::string out = "`";
    for (char c : name) {
        out += c;
        if (c == '`') out += '`';
    }
    out += '`';
    return out;
}

std::string JoinText(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Single list argument: its items are the arguments.
Args Expand(Args args) {
    // One list argument {[1,2]} becomes the two arguments 1 and 2. With two or more arguments
    // nothing is unpacked, so a list among them stays a single argument.
    if (args.size() == 1 && args[0].is_array()) {
        Args items = args[0].get<Args>();
        return items;
    }
    return args;
}

Err NoConnection() { return Err("sql: the query has no connection"); }

// Text form of a value used as a map key.
std::string KeyText(const Json& v) {
    // Strings are used without JSON quotes, and floats go through the plain form so that a large
    // one does not turn into exponent notation. An integer 7 gives the key "7", the same key as
    // the string "7".
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_float()) return sql::FormatFloatPlain(v.get<double>());
    return JsonDump(v, false);
}

}  // namespace

Query::Query() = default;
// A null connection is accepted here; the statements report it later as an error. The body tests
// Conn, not conn, because conn has already been moved from.
Query::Query(std::shared_ptr<Connection> conn) : Conn(std::move(conn)) {
    if (Conn) PreFix = Conn->Prefix();
}
Query::~Query() = default;
Query::Query(const Query&) = default;
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(const Query&) = default;
Query& Query::operator=(Query&&) noexcept = default;

Dialect Query::dialect() const { return Conn ? Conn->Kind() : Dialect::kOther; }

// ---- table ----

Query& Query::Table(std::string_view name) {
    // The prefix is joined to the name without a separator or quoting. OptWhere is overwritten, so
    // conditions have to be added after this call; the "1" gives the first " AND ..." something to
    // follow.
    TableName = PreFix + std::string(name);
    OptWhere = "1";
    return *this;
}

Query& Query::TableWithoutPrefix(std::string_view name) {
    TableName = std::string(name);
    OptWhere = "1";
    return *this;
}

// The inner query is pasted in with its values already written as literals, so its arguments need
// not be merged into this builder's lists, where they would have to precede the join and WHERE
// values. The other builder keeps its options, as BuildSql resets nothing.
Query& Query::FromSubQuery(const Query& other) {
    TableName = "(" + other.BuildSql() + ") AS `PL__SUB_TABLE__0`";
    OptWhere = "1";
    return *this;
}

// ---- options ----

Query& Query::Field(const std::vector<std::string>& names) {
    // Replaces the earlier selection; an empty list brings back "*" through getField.
    OptField.clear();
    for (const auto& n : names) OptField.push_back(sql::QuoteName(n));
    return *this;
}

// Names are compared in their quoted form, as that is how OptField stores them. If no field was
// chosen before, the result selects just the added names, because "*" is only used while OptField
// is empty.
Query& Query::AddField(const std::vector<std::string>& names) {
    std::vector<std::string> add;
    for (const auto& n : names) {
        std::string q = sql::QuoteName(n);
        if (std::find(OptField.begin(), OptField.end(), q) == OptField.end()) add.push_back(std::move(q));
    }
    for (auto& q : add) OptField.push_back(std::move(q));
    return *this;
}

Query& Query::Where(std::string_view condition) { return addWhere(condition, Args{}, "AND"); }
Query& Query::WhereOr(std::string_view condition) { return addWhere(condition, Args{}, "OR"); }

Query& Query::addWhere(std::string_view condition, Args args, std::string_view word) {
    // A joining word other than AND or OR makes the call do nothing, before any text or argument
    // is stored.
    const std::string w = JoinWord(word);
    if (w.empty()) return *this;
    args = Expand(std::move(args));
    // Tested on the text as passed, before a comparison is added. A name like order_id contains
    // "OR", so it becomes " AND (`order_id` = ?)"; the extra parentheses do not change the
    // meaning.
    const bool group = ContainsOpt(condition);
    std::string cond(condition);
    // Shorthand for equality: a condition without "?" but with exactly one argument gets its own
    // placeholder. Where("sid", 7) gives "`sid` = ?", while "a.sid" is not a plain identifier and
    // gives "a.sid = ?" unquoted. A one-item list counts as one argument here, because Expand has
    // already run.
    if (cond.find('?') == std::string::npos && args.size() == 1)
        cond = sql::IsPlainIdentifier(cond) ? "`" + cond + "` = ?" : cond + " = ?";
    OptWhere += group ? " " + w + " (" + cond + ")" : " " + w + " " + cond;
    // The values are pushed in the order of their "?" marks; binding is by position, so text and
    // values must be appended together.
    for (auto& a : args) OptParam.push_back(std::move(a));
    return *this;
}

Query& Query::addWhereIn(std::string_view column, const Json& list, std::string_view word, bool negated) {
    const std::string w = JoinWord(word);
    if (w.empty()) return *this;
    std::vector<Json> items;
    if (auto e = FromJson(list, items)) ThrowPanic(e.Error());
    // "IN ()" is not valid MySQL, so an empty list becomes a constant: " AND 0" matches no row,
    // and the negated " AND 1" excludes none.
    if (items.empty()) {
        OptWhere += " " + w + (negated ? " 1" : " 0");
        return *this;
    }
    const std::string op = negated ? "NOT IN" : "IN";
    std::string inner;
    // Three items give "?,?,?", about two characters per item, which is what the reserve allows
    // for.
    if (items.size() < kInlineInFrom) {
        inner.reserve(items.size() * 2);
        for (size_t i = 0; i < items.size(); ++i) inner += i ? ",?" : "?";
        for (auto& v : items) OptParam.push_back(std::move(v));
    } else {
        // Literals need the connection's own quoting, since the escaping rules differ between
        // databases; without a connection the SQLite form is used.
        const sql::TextQuoter quote = [this](std::string_view t) {
            return Conn ? Conn->QuoteText(t) : sql::SqliteQuote(t);
        };
        for (size_t i = 0; i < items.size(); ++i) {
            const Json& v = items[i];
            // Only numbers and strings are written as literals; a null, boolean or nested item
            // panics. OptWhere is extended after the loop, so such a panic leaves the condition
            // text unchanged.
            if (!v.is_number() && !v.is_string())
                ThrowPanic(std::string("IN list item of type ") + JsonKindName(v) + " cannot be written into SQL text");
            if (i) inner += ',';
            inner += sql::Literal(v, quote);
        }
    }
    OptWhere += " " + w + " " + std::string(column) + " " + op + " (" + inner + ")";
    return *this;
}

Query& Query::addWhereBetween(std::string_view column, Args bounds, std::string_view word) {
    const std::string w = JoinWord(word);
    if (w.empty()) return *this;
    // Two separate bounds and one two-item list both end up as two arguments; any other number
    // panics.
    bounds = Expand(std::move(bounds));
    if (bounds.size() != 2) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "addWhereBetween() 需要绑定2个参数，当前绑定%d个参数", static_cast<int>(bounds.size()));
        ThrowPanic(buf);
    }
    const std::string c = sql::QuoteName(column);
    // The lower bound is bound first and both ends are included. For create_time the text is " AND
    // (`create_time` >= ? AND `create_time` <= ?)".
    OptWhere += " " + w + " (" + c + " >= ? AND " + c + " <= ?)";
    OptParam.push_back(std::move(bounds[0]));
    OptParam.push_back(std::move(bounds[1]));
    return *this;
}

Query& Query::WhereNest(const std::function<void(Query&)>& fn) {
    // The "1" lets the conditions inside start with their usual joining word, giving for example "
    // AND (1 AND `a` = ? OR `b` = ?)". The function works on this same builder, so its values land
    // in OptParam in text order. It should only add conditions, starting with an AND one: "1 OR
    // ..." holds for each row, and a table call or a statement inside would reset OptWhere while
    // the parenthesis is open.
    OptWhere += " AND (1";
    if (fn) fn(*this);
    OptWhere += ")";
    return *this;
}

Query& Query::Join(std::string_view kind, std::string_view table, std::string_view on) {
    return addJoin(kind, table, on, Args{});
}

Query& Query::addJoin(std::string_view kind, std::string_view table, std::string_view on, Args args) {
    std::string k = TrimUpper(kind);
    // An unknown kind falls back to LEFT, so no other text reaches the SQL as a join type.
    if (k != "LEFT" && k != "RIGHT" && k != "INNER" && k != "OUTER") k = "LEFT";
    // JoinTable, JoinOn and JoinType are parallel lists: entry i of each describes the same join,
    // so the three must grow together.
    JoinTable.push_back(PreFix + std::string(table));
    JoinOn.emplace_back(on);
    JoinType.push_back(std::move(k));
    // Null arguments are dropped and lists are unpacked one level, so the arguments 5, null and
    // [6,7] bind 5, 6, 7. The ON text needs one "?" for each value that remains.
    for (auto& a : args) {
        if (a.is_null()) continue;
        if (a.is_array()) {
            for (auto& e : a) JoinParam.push_back(e);
        } else {
            JoinParam.push_back(std::move(a));
        }
    }
    return *this;
}

Query& Query::Order(std::string_view column, std::string_view direction) {
    std::string d = TrimUpper(direction);
    // Only the direction is checked, with ASC as the fallback; the column is pasted as given,
    // which also permits expressions.
    if (d != "ASC" && d != "DESC") d = "ASC";
    OptOrder.push_back(std::string(column) + " " + d);
    return *this;
}

Query& Query::Sort(std::string_view column, std::string_view direction) { return Order(column, direction); }

Query& Query::Limit(const std::vector<int64_t>& numbers) {
    // Each call replaces the previous limit, and numbers after the second are ignored. {20, 10}
    // gives " LIMIT 20,10", which skips 20 rows and returns up to 10.
    if (numbers.empty()) OptLimit.clear();
    else if (numbers.size() == 1) OptLimit = " LIMIT " + std::to_string(numbers[0]);
    else OptLimit = " LIMIT " + std::to_string(numbers[0]) + "," + std::to_string(numbers[1]);
    return *this;
}

Query& Query::Group(std::string_view text) {
    OptGroup.emplace_back(text);
    return *this;
}

Query& Query::Having(std::string_view text) {
    OptHaving.emplace_back(text);
    return *this;
}

Query& Query::Duplicate(const std::map<std::string, std::string>& assignments) {
    // An empty map leaves an earlier clause in place and returns before the dialect is looked at,
    // so it does not panic even where upserts are unsupported.
    if (assignments.empty()) return *this;
    std::string lead;
    switch (dialect()) {
        case Dialect::kSqlite: lead = " ON CONFLICT DO UPDATE SET "; break;
        case Dialect::kMySql: lead = " ON DUPLICATE KEY UPDATE "; break;
        default: ThrowPanic("not support Duplicate()");
    }
    std::vector<std::string> items;
    // Column names are quoted but the expressions are pasted as SQL, so they must come from code.
    // The map makes the order alphabetical by column.
    for (const auto& [col, expr] : assignments) items.push_back(QuoteColumn(col) + " = " + expr);
    OptDuplicate = lead + JoinText(items, ", ");
    return *this;
}

Query& Query::ForceIndex(std::string_view index) {
    if (index.empty()) return *this;
    // The two dialects name an index differently, and the hint must directly follow the table
    // name, which is where SelectSql and CountSql put it. Any other dialect panics.
    switch (dialect()) {
        case Dialect::kSqlite: OptForceIndex = " INDEXED BY " + QuoteColumn(index); break;
        case Dialect::kMySql: OptForceIndex = " FORCE INDEX (" + QuoteColumn(index) + ")"; break;
        default: ThrowPanic("not support ForceIndex()");
    }
    return *this;
}

// ---- clause helpers ----

std::string Query::getField() const { return OptField.empty() ? "*" : JoinText(OptField, ", "); }

// The lists are public and may differ in length, so a missing type counts as LEFT and a missing ON
// text as empty. Entries with an empty table name are skipped.
std::string Query::getJoinOn() const {
    std::string out;
    for (size_t i = 0; i < JoinTable.size(); ++i) {
        if (JoinTable[i].empty()) continue;
        out += " " + (i < JoinType.size() ? JoinType[i] : std::string("LEFT")) + " JOIN " + JoinTable[i] + " ON " +
               (i < JoinOn.size() ? JoinOn[i] : std::string());
    }
    return out;
}

// OptWhere normally starts with "1", so this clause is valid even without conditions: " WHERE 1".
std::string Query::getWhere() const { return " WHERE " + OptWhere; }

std::string Query::getGroup() const { return OptGroup.empty() ? "" : " GROUP BY " + JoinText(OptGroup, ", "); }

// Several HAVING conditions must all hold.
std::string Query::getHaving() const { return OptHaving.empty() ? "" : " HAVING " + JoinText(OptHaving, " AND "); }

std::string Query::getOrder() const { return OptOrder.empty() ? "" : " ORDER BY " + JoinText(OptOrder, ", "); }

Args Query::boundArgs() const {
    // Join values come first because the JOIN text stands before WHERE in the statement. Keeping
    // two lists lets Join be called after Where without mixing up the positions.
    Args out;
    out.reserve(JoinParam.size() + OptParam.size());
    out.insert(out.end(), JoinParam.begin(), JoinParam.end());
    out.insert(out.end(), OptParam.begin(), OptParam.end());
    return out;
}

// For "ignore", SQLite gets "INSERT OR IGNORE INTO " and MySQL "INSERT IGNORE INTO ". An unknown
// mode or dialect falls through to the plain insert. The trailing space matters, since the table
// name is appended directly.
std::string Query::insertLead(std::string_view mode) const {
    const std::string m = TrimUpper(mode);
    if (m == "IGNORE" || m == "REPLACE") {
        switch (dialect()) {
            case Dialect::kSqlite: return "INSERT OR " + m + " INTO ";
            case Dialect::kMySql: return m == "IGNORE" ? "INSERT IGNORE INTO " : "REPLACE INTO ";
            default: break;
        }
    }
    return "INSERT INTO ";
}

// Conn, PreFix and TableName are deliberately absent here, so the builder stays on its table.
// OptWhere goes back to "1", not to empty, because later conditions begin with a joining word. A
// new option field has to be cleared here too, or it leaks into the next statement.
void Query::clearOpt() {
    OptField.clear();
    JoinTable.clear();
    JoinOn.clear();
    JoinType.clear();
    JoinParam.clear();
    OptOrder.clear();
    OptGroup.clear();
    OptHaving.clear();
    OptParam.clear();
    OptWhere = "1";
    OptLimit.clear();
    OptDuplicate.clear();
    OptForceIndex.clear();
}

// Each optional clause brings its own leading space and is empty when unused, so the parts can
// simply be joined. The order is fixed by SQL grammar, and boundArgs relies on joins coming before
// WHERE.
std::string Query::SelectSql() const {
    return "SELECT " + getField() + " FROM " + TableName + OptForceIndex + getJoinOn() + getWhere() + getGroup() +
           getHaving() + getOrder() + getLimit();
}

// Order and limit are left out, so a count taken for paging covers all the matching rows and not
// just one page. Count looks up the result by this alias, so both must change together.
std::string Query::CountSql() const {
    return "SELECT COUNT(*) AS `__PL_COUNT__` FROM " + TableName + OptForceIndex + getJoinOn() + getWhere();
}

// The alias is the key under which Exists reads the answer; change both together.
std::string Query::ExistsSql() const {
    return "SELECT EXISTS(SELECT " + getField() + " FROM " + TableName + getJoinOn() + getWhere() + getGroup() +
           getHaving() + getOrder() + getLimit() + ") AS `__PL_EXISTS__`";
}

std::string Query::BuildSql() const {
    // Must keep the clause order of SelectSql, because the literals are filled in from boundArgs
    // by position.
    const std::string text = "SELECT " + getField() + " FROM " + TableName + OptForceIndex + getJoinOn() + getWhere() +
                             getGroup() + getHaving() + getOrder() + getLimit();
    const sql::TextQuoter quote = [this](std::string_view t) {
        return Conn ? Conn->QuoteText(t) : sql::SqliteQuote(t);
    };
    // Backslash escapes inside quoted text are recognised for MySQL only. This decides where a
    // quoted part ends, and so which "?" marks are placeholders.
    return sql::FillPlaceholders(text, boundArgs(), quote, dialect() == Dialect::kMySql);
}

// ---- statements ----

Result<Json> Query::selectRun() {
    if (!Conn) {
        clearOpt();
        return NoConnection();
    }
    // Text and arguments are built before clearOpt empties the fields they come from. The options
    // are cleared whether or not the query succeeded, so a failed call does not leave conditions
    // behind.
    auto r = Conn->Query(SelectSql(), boundArgs());
    clearOpt();
    return r;
}

Result<Json> Query::Select() { return selectRun(); }

Err Query::selectInto(const Decoder& decode) {
    auto r = selectRun();
    // On a failed query the decoder is not called, so it cannot touch the output.
    if (!r.ok()) return r.err();
    return decode(*r);
}

Result<Json> Query::Find() {
    // Replaces any limit set earlier in the chain. No matching row is a success holding null, not
    // an error.
    OptLimit = " LIMIT 1";
    auto r = selectRun();
    if (!r.ok()) return r.err();
    if (r->empty()) return Json(nullptr);
    return Json(std::move((*r)[0]));
}

Err Query::findInto(const Decoder& decode) {
    auto r = Find();
    if (!r.ok()) return r.err();
    // Unlike Find, no row is an error here, so the caller can tell it from a record that was
    // decoded.
    if (r->is_null()) return Err("FindAs(): empty result");
    return decode(*r);
}

Result<Json> Query::Value(std::string_view column) {
    // Replaces any chosen fields, since just this column is wanted.
    Field({std::string(column)});
    OptLimit = " LIMIT 1";
    auto r = selectRun();
    if (!r.ok()) return r.err();
    // No row is an error, while a row without this key gives null. The key is looked up by the
    // exact text of column, so it has to match the name the result uses.
    if (r->empty()) return Err("not found");
    const Json& row = (*r)[0];
    if (!row.is_object()) return Json(nullptr);
    auto it = row.find(std::string(column));
    return it == row.end() ? Json(nullptr) : *it;
}

Err Query::valueInto(std::string_view column, const Decoder& decode) {
    auto r = Value(column);
    if (!r.ok()) return r.err();
    return decode(*r);
}

Err Query::columnInto(std::string_view column, const Decoder& decode) {
    // A field list chosen earlier is kept, which allows an expression with an alias; column must
    // then name that alias. Rows without the key are skipped, so the list can be shorter than the
    // result.
    if (OptField.empty()) Field({std::string(column)});
    auto r = selectRun();
    if (!r.ok()) return r.err();
    Json list = Json::array();
    const std::string key(column);
    for (const auto& row : *r) {
        if (!row.is_object()) continue;
        auto it = row.find(key);
        if (it != row.end()) list.push_back(*it);
    }
    return decode(list);
}

Err Query::dictInto(std::string_view column, const Decoder& decode) {
    // No field is added here, so an explicit field list must include the key column; rows lacking
    // it are dropped.
    auto r = selectRun();
    if (!r.ok()) return r.err();
    Json dict = Json::object();
    const std::string key(column);
    for (auto& row : *r) {
        if (!row.is_object()) continue;
        auto it = row.find(key);
        if (it == row.end()) continue;
        // Rows with the same key overwrite each other and the last one wins. The whole row is
        // stored, key column included.
        dict[KeyText(*it)] = row;
    }
    return decode(dict);
}

Result<int64_t> Query::Count(bool reset) {
    if (!Conn) {
        if (reset) clearOpt();
        return NoConnection();
    }
    auto r = Conn->Query(CountSql(), boundArgs());
    // Without reset the conditions stay, so a following Select runs with the same ones. The
    // arguments were already copied by boundArgs, so clearing here does not affect the count.
    if (reset) clearOpt();
    if (!r.ok()) return Result<int64_t>(0, r.err());
    if (r->empty() || !(*r)[0].is_object()) return int64_t{0};
    const Json& row = (*r)[0];
    auto it = row.find("__PL_COUNT__");
    if (it == row.end()) return int64_t{0};
    int64_t n = 0;
    // FromJson yields an error when the value is no integer; that case, like a missing row or key,
    // counts as 0.
    if (FromJson(*it, n)) return int64_t{0};
    return n;
}

bool Query::Exists() {
    // One row is enough to decide, so an earlier limit is replaced.
    OptLimit = " LIMIT 1";
    if (!Conn) {
        clearOpt();
        return false;
    }
    auto r = Conn->Query(ExistsSql(), boundArgs());
    clearOpt();
    // A failed query also gives false, so the caller cannot tell an error from no match.
    if (!r.ok() || r->empty() || !(*r)[0].is_object()) return false;
    const Json& row = (*r)[0];
    auto it = row.find("__PL_EXISTS__");
    if (it == row.end()) return false;
    int64_t n = 0;
    if (FromJson(*it, n)) return false;
    return n != 0;
}

Result<int64_t> Query::Insert(const Json& row, std::string_view mode) {
    // The guard clears the options on each way out, including the error returns below. It runs
    // after the return value is built, so the text can still use OptDuplicate.
    const AtScopeEnd reset{[this] { clearOpt(); }};
    if (!Conn) return NoConnection();
    if (!row.is_object()) return Err(std::string("Insert(): a row must be a map, got ") + JsonKindName(row));
    std::vector<std::string> cols, marks;
    Args args;
    // Columns, marks and values are collected in one pass so that their positions agree:
    // {"a":1,"b":2} gives "(`a`,`b`) VALUES (?,?)" bound to 1, 2.
    for (const auto& [k, v] : row.items()) {
        cols.push_back(QuoteColumn(k));
        marks.emplace_back("?");
        args.push_back(v);
    }
    const std::string text = insertLead(mode) + TableName + " (" + JoinText(cols, ",") + ") VALUES (" + JoinText(marks, ",") +
                             ")" + OptDuplicate;
    return Conn->Exec(text, true, args);
}

Result<int64_t> Query::InsertAll(const Json& rows, std::string_view mode) {
    if (!rows.is_array()) return Err(std::string("InsertAll(): rows must be a list, got ") + JsonKindName(rows));
    for (const auto& r : rows)
        if (!r.is_object()) return Err(std::string("InsertAll(): a row must be a map, got ") + JsonKindName(r));
    if (rows.empty()) return int64_t{0};

    const AtScopeEnd reset{[this] { clearOpt(); }};
    if (!Conn) return NoConnection();

    // The first row decides the columns for the whole list. A later row that lacks one of them
    // binds null, and keys found only in later rows are not written.
    std::vector<std::string> keys;
    for (const auto& [k, v] : rows[0].items()) keys.push_back(k);
    std::vector<std::string> quoted;
    for (const auto& k : keys) quoted.push_back(QuoteColumn(k));
    const std::string head = insertLead(mode) + TableName + " (" + JoinText(quoted, ", ") + ")";
    std::string group = "(";
    for (size_t i = 0; i < keys.size(); ++i) group += i ? ",?" : "?";
    group += ")";

    // 2,000 rows per statement, fewer when the columns would pass the bind limit.
    size_t batch = kInsertBatchRows;
    // With 20 columns and a bind limit of 10,000, a statement takes 10,000 / 20 = 500 rows instead
    // of 2,000. At least one row is sent even if the columns alone exceed the limit, since a batch
    // of 0 would loop forever. The check for empty keys avoids dividing by zero.
    if (!keys.empty()) batch = std::max<size_t>(1, std::min(batch, Conn->MaxBindArgs() / keys.size()));

    int64_t total = 0;
    const size_t n = rows.size();
    for (size_t start = 0; start < n; start += batch) {
        const size_t end = std::min(n, start + batch);
        std::string text = head + " VALUES ";
        // The 8 is the length of " VALUES ", and the 2 per row covers the ", " between groups.
        text.reserve(head.size() + 8 + (end - start) * (group.size() + 2) + OptDuplicate.size());
        Args args;
        args.reserve((end - start) * keys.size());
        for (size_t i = start; i < end; ++i) {
            if (i != start) text += ", ";
            text += group;
            const Json& row = rows[i];
            // Values are read in the order of keys, not in the row's own order, to match the
            // column list in head.
            for (const auto& k : keys) {
                auto it = row.find(k);
                args.push_back(it == row.end() ? Json(nullptr) : *it);
            }
        }
        text += OptDuplicate;
        auto r = Conn->Exec(text, false, args);
        // Statements run one after another and no transaction is opened here. On an error, total
        // still carries the sum of the batches that succeeded before it.
        if (!r.ok()) return Result<int64_t>(total, r.err());
        total += *r;
    }
    return total;
}

Result<int64_t> Query::Update(const Json& row) { return Update(row, RawColumns{}); }

Result<int64_t> Query::Update(const Json& row, const RawColumns& raw) {
    const AtScopeEnd reset{[this] { clearOpt(); }};
    if (!Conn) return NoConnection();
    // A null row is accepted only together with raw columns, which then supply the assignments.
    if (!row.is_object() && !(row.is_null() && !raw.empty()))
        return Err(std::string("Update(): a row must be a map, got ") + JsonKindName(row));
    std::vector<std::string> sets;
    Args args;
    if (row.is_object()) {
        for (const auto& [k, v] : row.items()) {
            // A raw expression takes precedence over the row's value for the same column, so no
            // column is assigned twice.
            if (raw.count(k)) continue;
            sets.push_back(QuoteColumn(k) + " = ?");
            args.push_back(v);
        }
    }
    for (const auto& [k, r] : raw) {
        sets.push_back(QuoteColumn(k) + " = " + r.expr);
        args.insert(args.end(), r.args.begin(), r.args.end());
    }
    // The order of values must follow the text: row values, raw arguments, then conditions. With
    // row {"a":1}, raw b = "b + ?" bound to 5 and a condition `id` = 9, the text is "SET `a` = ?,
    // `b` = b + ? WHERE 1 AND `id` = ?" and the values are 1, 5, 9. Join values are left out
    // because the text has no joins.
    args.insert(args.end(), OptParam.begin(), OptParam.end());
    std::string text = "UPDATE " + TableName + " SET " + JoinText(sets, ", ") + getWhere();
    // The limit is added for MySQL only, which accepts just the single-number form in UPDATE and
    // DELETE. For other dialects it is dropped and all matching rows change.
    if (dialect() == Dialect::kMySql) text += getLimit();
    return Conn->Exec(text, false, args);
}

Result<int64_t> Query::setValue(std::string_view column, const Json& value) {
    // Wraps the value in a one-column row, so quoting, binding and reset are those of Update.
    Json row = Json::object();
    row[std::string(column)] = value;
    return Update(row);
}

Result<int64_t> Query::Delete() {
    const AtScopeEnd reset{[this] { clearOpt(); }};
    if (!Conn) return NoConnection();
    // Without conditions the text ends in "WHERE 1" and removes all rows of the table.
    std::string text = "DELETE FROM " + TableName + getWhere();
    if (dialect() == Dialect::kMySql) text += getLimit();
    return Conn->Exec(text, false, OptParam);
}

Result<int64_t> Query::Truncate() {
    const AtScopeEnd reset{[this] { clearOpt(); }};
    if (!Conn) return NoConnection();
    std::string text;
    // SQLite has no TRUNCATE statement, so a DELETE without WHERE stands in for it. Collected
    // conditions are ignored in both cases and then cleared.
    switch (dialect()) {
        case Dialect::kMySql: text = "TRUNCATE TABLE " + TableName; break;
        case Dialect::kSqlite: text = "DELETE FROM " + TableName; break;
        default: break;
    }
    return Conn->Exec(text, false, Args{});
}

// ---- direct statements ----

Result<Json> Query::RawQuery(std::string_view sql) { return rawQuery(sql, Args{}); }
Result<int64_t> Query::Exec(std::string_view sql) { return exec(sql, Args{}); }

Result<Json> Query::rawQuery(std::string_view sql, const Args& args) {
    // The text goes to the connection as written: no prefix or collected condition is added, and
    // table names must be complete.
    if (!Conn) return NoConnection();
    return Conn->Query(sql, args);
}

Err Query::rawQueryInto(const Decoder& decode, std::string_view sql, const Args& args) {
    auto r = rawQuery(sql, args);
    if (!r.ok()) return r.err();
    return decode(*r);
}

Result<int64_t> Query::exec(std::string_view sql, const Args& args) {
    if (!Conn) return NoConnection();
    return Conn->Exec(sql, false, args);
}

}  // namespace pl::db
