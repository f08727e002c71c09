/*
 * Runs SQL through the MariaDB client library over a pool of server connections. A statement
 * enters through Exec or Query, both of which call run; run leases a connection, picks the text or
 * the prepared path, turns the rows into JSON and hands the lease back with a verdict on whether
 * the connection may be reused. While a transaction is open, the lease points at its connection
 * and holds tx_mu_ instead of drawing on the pool. Connect must come first, because it creates the
 * pool. Where both locks are needed, tx_mu_ is taken before the pool's mu.
 */
#include "public/db/mysql.h"

#include <errmsg.h>
#include <mysql.h>
#include <poll.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <ctime>
#include <vector>

#include "core/common/json.h"
#include "core/logging/logging.h"
#include "public/db/sql_text.h"

namespace pl::db {
namespace {

using Clock = std::chrono::steady_clock;

// Caps only the connections at rest, not those in use: with eight already idle, a ninth that comes
// back is closed by Give.
constexpr size_t kMaxIdle = 8;
// An idle server connection unused for this long is checked before it is handed out.
constexpr auto kCheckIdleAfter = std::chrono::seconds(30);

// Guards g_timeouts, which is read and written as a whole, so a connection being opened never
// mixes old and new values.
std::mutex g_timeouts_mu;
MySqlTimeouts g_timeouts;

// Builds for example "Error 1146 (42S02): ..." from the number, SQL state and message. The text is
// copied out of the handle, so the Err stays valid after the connection is closed.
Err ErrorOf(MYSQL* h) {
    return Err("Error " + std::to_string(mysql_errno(h)) + " (" + mysql_sqlstate(h) + "): " + mysql_error(h));
}

// Prepared statements keep their error in the statement handle, so it must be read from there and
// before mysql_stmt_close.
Err StmtErrorOf(MYSQL_STMT* st) {
    return Err("Error " + std::to_string(mysql_stmt_errno(st)) + " (" + mysql_stmt_sqlstate(st) +
               "): " + mysql_stmt_error(st));
}

// The server connection can no longer be used.
bool Broken(unsigned err) {
    // Decides whether release may put a connection back. Out-of-sync belongs here although the
    // server is still up: replies are left unread, and the next user of the connection would trip
    // over them.
    return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONNECTION_ERROR ||
           err == CR_CONN_HOST_ERROR || err == CR_SERVER_LOST_EXTENDED || err == CR_COMMANDS_OUT_OF_SYNC;
}

// The server went away under the connection (a restart, a killed session): another connection
// may well succeed.
bool Lost(unsigned err) {
    // Narrower than Broken, as it decides on a retry: a refused connection or an out-of-sync
    // handle is dropped but not tried again.
    return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_SERVER_LOST_EXTENDED;
}

// How a statement failed: the client's error number and whether the server may have run it.
// "Gone away" comes when the statement could not be sent; "lost during query" after it was.
struct Failure {
    // Stays 0 when the failure did not come from the server exchange, such as a wrong argument
    // count; Lost(0) is false, so run does not retry those.
    unsigned code = 0;
    bool may_have_run = false;
};

// The caller passes sent as false for steps before execution, such as prepare. With sent true,
// 2013 (lost during query) gives may_have_run true, while 2006 (gone away) gives false.
void NoteFailure(Failure& f, unsigned code, bool sent) {
    f.code = code;
    f.may_have_run = sent && code != CR_SERVER_GONE_ERROR;
}

// A statement that changes nothing whether it ran or not: one SELECT, SHOW, DESCRIBE or EXPLAIN
// (a ";" before the end may start another statement, so such a text does not count).
bool ReadOnlyStatement(std::string_view sql) {
    // Trailing semicolons and blanks go first, so "SELECT 1; " still counts as a single statement.
    while (!sql.empty() && (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back()))))
        sql.remove_suffix(1);
    // A semicolon inside a string literal also ends up here. That errs on the side of no retry,
    // which costs only an error passed to the caller.
    if (sql.find(';') != std::string_view::npos) return false;
    // Opening brackets are skipped so that "(SELECT ...) UNION (SELECT ...)" is recognised by its
    // first word.
    size_t i = 0;
    while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
    size_t j = i;
    while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
    std::string word(sql.substr(i, j - i));
    for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word != "SELECT" && word != "SHOW" && word != "DESCRIBE" && word != "DESC" && word != "EXPLAIN") return false;
    // A SELECT that writes a file or takes a lock or a sequence number does change something.
    std::string upper(sql);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Plain substring tests on the upper-cased text: a hit inside a literal or a column name
    // merely gives up the retry.
    return upper.find("GET_LOCK") == std::string::npos && upper.find("NEXTVAL") == std::string::npos &&
           upper.find(" INTO ") == std::string::npos;
}

// An idle server connection with something to read, or hung up, was closed by the server
// (a restart, its idle time-out or a kill): nothing is pending on a connection at rest.
bool ClosedByServer(MYSQL* h) {
    // Asks the socket itself without a round trip to the server, so Take can afford it on each
    // idle connection.
    const my_socket fd = mysql_get_socket(h);
    if (fd == static_cast<my_socket>(-1)) return true;
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN | POLLRDHUP;
    // A time-out of 0 makes poll return at once. Only the answer 0, nothing to report, means the
    // connection is usable; -1, a failed poll, counts as closed too, at the price of opening
    // another one.
    return ::poll(&p, 1, 0) != 0;
}

bool IsIntegerType(enum_field_types t) {
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONG ||
           t == MYSQL_TYPE_LONGLONG;
}

bool IsDecimalType(enum_field_types t) { return t == MYSQL_TYPE_DECIMAL || t == MYSQL_TYPE_NEWDECIMAL; }

// ReadStmtRows relies on this test twice, to bind a MYSQL_TIME buffer and later to read it back,
// so a type added here must be one the library can deliver as MYSQL_TIME.
bool IsTemporalType(enum_field_types t) {
    return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_TIME || t == MYSQL_TYPE_DATETIME ||
           t == MYSQL_TYPE_TIMESTAMP;
}

// A value that came as raw bytes, typed by its column: integers (when they fit a signed
// 64-bit number) and decimals become numbers, everything else stays text.
Json FromBytes(const MYSQL_FIELD& f, const char* p, size_t n) {
    if (IsIntegerType(f.type)) {
        int64_t v = 0;
        auto r = std::from_chars(p, p + n, v);
        // The whole text must be consumed and fit: "42" becomes 42, while "9223372036854775808",
        // one above the signed maximum, fails with out of range and is returned as text below.
        if (r.ec == std::errc() && r.ptr == p + n && n > 0) return Json(v);
    } else if (IsDecimalType(f.type)) {
        double v = 0;
        auto r = std::from_chars(p, p + n, v);
        // Goes through a double, so "12.50" becomes 12.5 and digits beyond double precision are
        // rounded.
        if (r.ec == std::errc() && r.ptr == p + n && n > 0) return Json(v);
    }
    // Built with an explicit length, because column data may contain zero bytes.
    return Json(std::string(p, n));
}

// MYSQL_TIME as the text protocol writes it.
std::string FormatTime(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
    char buf[64];
    int n = 0;
    if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) {
        n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
        return std::string(buf, static_cast<size_t>(n));
    }
    if (type == MYSQL_TYPE_TIME) {
        // Hours run past 23, since TIME is a duration: day 1 and hour 10 print as 34. The sign is
        // kept apart in neg because the fields are unsigned.
        n = std::snprintf(buf, sizeof buf, "%s%02u:%02u:%02u", t.neg ? "-" : "", t.day * 24 + t.hour, t.minute,
                          t.second);
    } else {
        n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                          t.second);
    }
    std::string out(buf, static_cast<size_t>(n));
    // Up to 6 is the column's declared precision and is printed even when the fraction is zero. A
    // larger value means no fixed precision: six digits if there is a fraction, otherwise none.
    unsigned digits = decimals <= 6 ? decimals : (t.second_part ? 6 : 0);
    if (digits > 0) {
        char frac[16];
        // Padded to six digits before cutting, or the leading zeros would be lost: 5000
        // microseconds become "005000", and with 3 decimals the output ends in ".005".
        std::snprintf(frac, sizeof frac, "%06lu", static_cast<unsigned long>(t.second_part));
        out += '.';
        out.append(frac, digits);
    }
    return out;
}

// A FLOAT column's value as the double that prints like it (1.1f -> 1.1).
double FloatToDouble(float f) {
    // Goes through the shortest decimal text that identifies the float; a plain cast would expose
    // the binary rounding and give 1.10000002384... for 1.1f.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

// Expects a result buffered by mysql_store_result, so a null row means the end of the data rather
// than a failed read. Rows become objects keyed by column name; when two columns share a name, the
// later one overwrites the earlier.
Json ReadTextResult(MYSQL_RES* res) {
    const unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    Json rows = Json::array();
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        // The lengths belong to the row just fetched and must be asked for again after each fetch.
        unsigned long* lens = mysql_fetch_lengths(res);
        if (!lens) continue;
        Json m = Json::object();
        for (unsigned i = 0; i < n; ++i) {
            // A null pointer is SQL NULL; an empty string has a valid pointer and length 0.
            m[fields[i].name] = row[i] ? FromBytes(fields[i], row[i], lens[i]) : Json(nullptr);
        }
        rows.push_back(std::move(m));
    }
    return rows;
}

// Bound argument storage for one prepared statement.
struct ParamBinds {
    // The binds point into the vectors below and, for strings and binary values, straight into the
    // caller's args. Both must outlive the execution, and a copy of this object would still point
    // into the original.
    std::vector<MYSQL_BIND> binds;
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<unsigned long> lengths;

    // The vectors get their full size up front: growing one later would move elements whose
    // addresses are already stored in binds.
    explicit ParamBinds(const Args& args)
        : binds(args.size()), ints(args.size()), doubles(args.size()), texts(args.size()), lengths(args.size()) {
        for (size_t i = 0; i < args.size(); ++i) {
            const Json& a = args[i];
            MYSQL_BIND& b = binds[i];
            b = MYSQL_BIND{};
            switch (a.type()) {
                case Json::value_t::null: b.buffer_type = MYSQL_TYPE_NULL; break;
                case Json::value_t::boolean:
                    ints[i] = a.get<bool>() ? 1 : 0;
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &ints[i];
                    break;
                case Json::value_t::number_integer:
                    ints[i] = a.get<int64_t>();
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &ints[i];
                    break;
                case Json::value_t::number_unsigned:
                    // Keeps the bit pattern, and is_unsigned tells the library how to read it:
                    // 18446744073709551615 is stored as -1 here but sent as the large number.
                    ints[i] = static_cast<int64_t>(a.get<uint64_t>());
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &ints[i];
                    b.is_unsigned = 1;
                    break;
                case Json::value_t::number_float:
                    doubles[i] = a.get<double>();
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &doubles[i];
                    break;
                case Json::value_t::string: {
                    const auto& s = a.get_ref<const std::string&>();
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = const_cast<char*>(s.data());
                    lengths[i] = s.size();
                    b.buffer_length = s.size();
                    b.length = &lengths[i];
                    break;
                }
                case Json::value_t::binary: {
                    const auto& v = a.get_binary();
                    b.buffer_type = MYSQL_TYPE_BLOB;
                    b.buffer = const_cast<uint8_t*>(v.data());
                    lengths[i] = v.size();
                    b.buffer_length = v.size();
                    b.length = &lengths[i];
                    break;
                }
                default:  // lists and maps are stored as their JSON text
                    // The text is kept in texts because JsonDump's result would otherwise die at
                    // the end of this case, before the statement runs.
                    texts[i] = JsonDump(a, false);
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = texts[i].data();
                    lengths[i] = texts[i].size();
                    b.buffer_length = texts[i].size();
                    b.length = &lengths[i];
                    break;
            }
        }
    }
};

// Closes the statement on each return path. Declared before the metadata holder in RunPrepared, it
// is destroyed after it.
struct StmtCloser {
    MYSQL_STMT* st;
    ~StmtCloser() {
        if (st) mysql_stmt_close(st);
    }
};

struct ResFree {
    MYSQL_RES* res;
    ~ResFree() {
        if (res) mysql_free_result(res);
    }
};

// Reads the rows of an executed prepared statement. Integers come typed, FLOAT and DOUBLE as
// floating numbers, dates as text, everything else as raw bytes typed by FromBytes.
Result<Json> ReadStmtRows(MYSQL_STMT* st, MYSQL_RES* meta) {
    // Buffering the whole result comes before binding, because it lets the library compute
    // max_length, from which the text buffers below are sized. RunPrepared must have set
    // STMT_ATTR_UPDATE_MAX_LENGTH for that.
    if (mysql_stmt_store_result(st)) return StmtErrorOf(st);
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    // One slot per column in each vector, reused for all rows. The addresses are handed to the
    // library, so the vectors must not be resized while fetching.
    std::vector<MYSQL_BIND> binds(n);
    std::vector<int64_t> ints(n);
    std::vector<double> doubles(n);
    std::vector<float> floats(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<std::vector<char>> bufs(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n), errors(n);
    for (unsigned i = 0; i < n; ++i) {
        MYSQL_BIND& b = binds[i];
        b = MYSQL_BIND{};
        b.is_null = &nulls[i];
        b.length = &lengths[i];
        b.error = &errors[i];
        const auto t = fields[i].type;
        if (IsIntegerType(t) || t == MYSQL_TYPE_YEAR) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
            b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
        } else if (t == MYSQL_TYPE_FLOAT) {
            b.buffer_type = MYSQL_TYPE_FLOAT;
            b.buffer = &floats[i];
        } else if (t == MYSQL_TYPE_DOUBLE) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &doubles[i];
        } else if (IsTemporalType(t)) {
            b.buffer_type = t == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : t;
            b.buffer = &times[i];
        } else {
            // The extra byte keeps the buffer non-empty, and its pointer valid, for a column whose
            // values are all empty or NULL.
            bufs[i].resize(static_cast<size_t>(fields[i].max_length) + 1);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = bufs[i].data();
            b.buffer_length = static_cast<unsigned long>(bufs[i].size());
        }
    }
    if (n && mysql_stmt_bind_result(st, binds.data())) return StmtErrorOf(st);

    Json rows = Json::array();
    for (;;) {
        int rc = mysql_stmt_fetch(st);
        if (rc == MYSQL_NO_DATA) break;
        // Only 1 is an error. A truncation report also passes this line and is dealt with per
        // column, by comparing the real length with the buffer.
        if (rc == 1) return StmtErrorOf(st);
        Json m = Json::object();
        for (unsigned i = 0; i < n; ++i) {
            const MYSQL_FIELD& f = fields[i];
            Json v;
            if (nulls[i]) {
                v = nullptr;
            } else if (binds[i].buffer_type == MYSQL_TYPE_LONGLONG) {
                // The slot holds the raw 64 bits, so the unsigned value is compared after a cast.
                // Values above INT64_MAX become text, the same outcome FromBytes gives on the text
                // path.
                if (binds[i].is_unsigned && static_cast<uint64_t>(ints[i]) > static_cast<uint64_t>(INT64_MAX))
                    v = std::to_string(static_cast<uint64_t>(ints[i]));  // above the signed range: text
                else
                    v = ints[i];
            } else if (binds[i].buffer_type == MYSQL_TYPE_FLOAT) {
                v = FloatToDouble(floats[i]);
            } else if (binds[i].buffer_type == MYSQL_TYPE_DOUBLE) {
                v = doubles[i];
            } else if (IsTemporalType(f.type)) {
                v = FormatTime(times[i], f.type, f.decimals);
            } else {
                if (lengths[i] > bufs[i].size()) {  // longer than announced: fetch it whole
                    bufs[i].resize(lengths[i]);
                    MYSQL_BIND again = binds[i];
                    again.buffer = bufs[i].data();
                    again.buffer_length = lengths[i];
                    if (mysql_stmt_fetch_column(st, &again, i, 0)) return StmtErrorOf(st);
                    // The resize may have moved the buffer, and the library works with its own
                    // copy of the binds, so the new address must be bound again before the next
                    // fetch would write to the old one.
                    binds[i].buffer = bufs[i].data();
                    binds[i].buffer_length = lengths[i];
                    if (mysql_stmt_bind_result(st, binds.data())) return StmtErrorOf(st);
                }
                v = FromBytes(f, bufs[i].data(), lengths[i]);
            }
            m[f.name] = std::move(v);
        }
        rows.push_back(std::move(m));
    }
    return rows;
}

// Runs a text statement (possibly several) and returns the first result set, or with
// want_rows false the id or affected rows of the last statement.
Result<Json> RunText(MYSQL* h, const std::string& text, bool want_rows, bool last_insert_id, Failure& failure) {
    // Captures the error number and message together, before any further call on the handle can
    // replace them.
    auto fail = [&](bool sent) {
        NoteFailure(failure, mysql_errno(h), sent);
        return ErrorOf(h);
    };
    // A failure here is noted as sent: unless the code is "gone away", the server may have
    // received the text.
    if (mysql_real_query(h, text.data(), static_cast<unsigned long>(text.size()))) return fail(true);
    Json rows = Json::array();
    bool have_rows = false;
    int64_t value = 0;
    for (;;) {
        // Each result must be stored and freed even when it is not wanted, otherwise the next
        // command on this connection fails as out of sync.
        MYSQL_RES* res = mysql_store_result(h);
        if (res) {
            ResFree f{res};
            // Later result sets are read off the connection but dropped. A statement without a
            // result set does not count as the first, so "SET @a = 1; SELECT @a" returns the
            // SELECT's rows.
            if (want_rows && !have_rows) {
                rows = ReadTextResult(res);
                have_rows = true;
            }
        } else if (mysql_field_count(h) != 0) {
            return fail(true);
        }
        // Overwritten on each round, so the last statement's value remains. It has to be read
        // before mysql_next_result moves the handle on.
        value = last_insert_id ? static_cast<int64_t>(mysql_insert_id(h)) : static_cast<int64_t>(mysql_affected_rows(h));
        // 0 means another result follows, -1 that there are none left, and a positive value that a
        // later statement failed.
        int more = mysql_next_result(h);
        if (more > 0) {
            NoteFailure(failure, mysql_errno(h), true);
            failure.may_have_run = true;  // the statements before it ran
            return ErrorOf(h);
        }
        if (more < 0) break;
    }
    // Still the empty array if no statement produced a result set.
    if (want_rows) return rows;
    return Json(value);
}

Result<Json> RunPrepared(MYSQL* h, const std::string& text, const Args& args, bool want_rows, bool last_insert_id,
                         Failure& failure) {
    StmtCloser st{mysql_stmt_init(h)};
    if (!st.st) return ErrorOf(h);
    // The error is read before the statement is closed, which may clear it.
    auto fail = [&](bool sent) {
        NoteFailure(failure, mysql_stmt_errno(st.st), sent);
        return StmtErrorOf(st.st);
    };
    // Nothing has been executed at this point, so a connection lost during prepare can be retried
    // even for a write.
    if (mysql_stmt_prepare(st.st, text.data(), static_cast<unsigned long>(text.size()))) return fail(false);
    const unsigned long expect = mysql_stmt_param_count(st.st);
    // Checked by hand because the library reads as many binds as the statement has placeholders; a
    // shorter args would let it run past the end of the vector.
    if (expect != args.size())
        return Err("参数数量不匹配，要求绑定" + std::to_string(expect) + "个参数，实际绑定" + std::to_string(args.size()) +
                   "个参数");
    ParamBinds pb(args);
    if (!args.empty() && mysql_stmt_bind_param(st.st, pb.binds.data())) return fail(false);
    if (want_rows) {
        // Has to be set before the result is stored in ReadStmtRows. Without rows to read, the
        // extra pass over the data is avoided.
        my_bool update_max = 1;
        mysql_stmt_attr_set(st.st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    }
    if (mysql_stmt_execute(st.st)) return fail(true);
    ResFree meta{mysql_stmt_result_metadata(st.st)};
    if (want_rows) {
        // No metadata means the statement yields no result set, as with an UPDATE sent through
        // Query: the answer is an empty list, not an error.
        if (!meta.res) return Json::array();
        auto rows = ReadStmtRows(st.st, meta.res);
        // ReadStmtRows reports only text, so the number is taken from the statement here, while it
        // is still open.
        if (!rows.ok()) NoteFailure(failure, mysql_stmt_errno(st.st), true);
        return rows;
    }
    // Exec of a statement that returns rows: they are read off and discarded so that the
    // connection is left ready for the next command.
    if (meta.res) {
        if (mysql_stmt_store_result(st.st)) return fail(true);
        mysql_stmt_free_result(st.st);
    }
    return Json(last_insert_id ? static_cast<int64_t>(mysql_stmt_insert_id(st.st))
                               : static_cast<int64_t>(mysql_stmt_affected_rows(st.st)));
}

// A cheap case-insensitive search that spares most statements the rewrite. It also matches inside
// literals and longer names, so a hit is only a reason to call RewriteAnyValue.
bool MentionsAnyValue(std::string_view sql) {
    static constexpr std::string_view kWord = "any_value";
    for (size_t i = 0; i + kWord.size() <= sql.size(); ++i) {
        size_t k = 0;
        while (k < kWord.size()) {
            char c = sql[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != kWord[k]) break;
            ++k;
        }
        if (k == kWord.size()) return true;
    }
    return false;
}

}  // namespace

// Affects connections opened from now on; those already open keep the values they were created
// with.
void SetMySqlTimeouts(const MySqlTimeouts& t) {
    std::lock_guard lk(g_timeouts_mu);
    g_timeouts = t;
}

MySqlTimeouts GetMySqlTimeouts() {
    std::lock_guard lk(g_timeouts_mu);
    return g_timeouts;
}

// Owns one client handle and closes it on destruction, so dropping the unique_ptr is all it takes
// to disconnect.
struct MySql::Conn {
    MYSQL* h = nullptr;
    // Remembered from the moment of connecting, so that run can choose the SQL text without asking
    // the server again.
    bool mariadb = false;
    Clock::time_point last_used = Clock::now();
    ~Conn() {
        if (h) mysql_close(h);
    }
};

// Holds a copy of the settings taken at Connect, plus the idle connections. Connections in use are
// owned by their lease or by tx_, so closing the pool does not interrupt them; Give discards them
// when they return.
struct MySql::Pool {
    std::string host, user, password, db;
    unsigned port = 0;

    std::mutex mu;
    std::string tz;
    std::vector<std::unique_ptr<Conn>> idle;
    bool closed = false;

    // Must be called without mu held, because it locks mu itself to copy the zone. Network work
    // happens outside the lock, and on an early return the half-opened connection is closed by
    // Conn.
    Result<std::unique_ptr<Conn>> Open() {
        sql::MySqlLibraryInit();
        auto c = std::make_unique<Conn>();
        c->h = mysql_init(nullptr);
        if (!c->h) return Err("mysql: out of memory");
        const MySqlTimeouts t = GetMySqlTimeouts();
        // Forces TCP, since the client library would otherwise use a Unix socket for the host
        // "localhost" and ignore the port. The options must be set before mysql_real_connect to
        // take effect.
        unsigned protocol = MYSQL_PROTOCOL_TCP;
        unsigned no_infile = 0;
        mysql_options(c->h, MYSQL_OPT_PROTOCOL, &protocol);
        mysql_options(c->h, MYSQL_OPT_CONNECT_TIMEOUT, &t.connect);
        mysql_options(c->h, MYSQL_OPT_READ_TIMEOUT, &t.read);
        mysql_options(c->h, MYSQL_OPT_WRITE_TIMEOUT, &t.write);
        // Turns off LOAD DATA LOCAL, so the server cannot ask this client for a local file.
        mysql_options(c->h, MYSQL_OPT_LOCAL_INFILE, &no_infile);
        mysql_options(c->h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        // An empty database name is passed as null, which connects without a default schema.
        // Multi-statements must be enabled here for RunText to accept several statements in one
        // text.
        if (!mysql_real_connect(c->h, host.c_str(), user.c_str(), password.c_str(), db.empty() ? nullptr : db.c_str(),
                                port, nullptr, CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS))
            return ErrorOf(c->h);
        static constexpr std::string_view kNames = "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci";
        // Sets a fixed collation as well as the character set. A server that rejects this gets the
        // older three-byte utf8, and only if that fails too is the connection given up.
        if (mysql_real_query(c->h, kNames.data(), kNames.size())) {
            if (mysql_set_character_set(c->h, "utf8")) return ErrorOf(c->h);
        }
        std::string zone;
        {
            std::lock_guard lk(mu);
            zone = tz;
        }
        if (!zone.empty()) {
            const std::string set = "SET time_zone = '" + zone + "'";
            if (mysql_real_query(c->h, set.data(), static_cast<unsigned long>(set.size()))) return ErrorOf(c->h);
        }
        c->mariadb = mariadb_connection(c->h);
        return c;
    }

    // Tries idle connections from the most recently returned one, dropping dead ones as it goes,
    // and opens a new one when none is left. There is no upper limit and no waiting.
    Result<std::unique_ptr<Conn>> Take() {
        for (;;) {
            std::unique_ptr<Conn> c;
            {
                std::lock_guard lk(mu);
                if (closed) return Err("sql: database is closed");
                // Leaving the loop here also releases mu, which Open needs to lock again.
                if (idle.empty()) break;
                c = std::move(idle.back());
                idle.pop_back();
            }
            if (ClosedByServer(c->h)) continue;
            // A ping costs a round trip, so it is spent only after 30 seconds of rest; it finds
            // connections that died without the socket showing it. One returned 5 seconds ago is
            // handed out after the poll alone.
            if (Clock::now() - c->last_used < kCheckIdleAfter || mysql_ping(c->h) == 0) return c;
            // The server dropped it while it was idle: try the next one.
        }
        return Open();
    }

    void Give(std::unique_ptr<Conn> c, bool broken) {
        if (!c) return;
        // Declared before the lock so that it is destroyed after it: closing a connection talks to
        // the network and should not hold up other users of the pool.
        std::unique_ptr<Conn> drop;
        {
            std::lock_guard lk(mu);
            if (closed || broken || idle.size() >= kMaxIdle) {
                drop = std::move(c);
            } else {
                c->last_used = Clock::now();
                idle.push_back(std::move(c));
            }
        }
    }

    void CloseAll() {
        // Outlives the lock guard below, so the connections are closed once mu is free again.
        std::vector<std::unique_ptr<Conn>> drop;
        std::lock_guard lk(mu);
        closed = true;
        drop.swap(idle);
    }

    void SetZone(std::string zone) {
        std::vector<std::unique_ptr<Conn>> drop;
        std::lock_guard lk(mu);
        tz = std::move(zone);
        // Idle connections still carry the former zone; discarding them makes Take open new ones,
        // which set the new zone.
        drop.swap(idle);
    }
};

// A connection on loan. From the pool, owned holds it and tx_lock is empty; in a transaction,
// owned is null, c points at tx_ and tx_lock keeps others off it until release. A lease destroyed
// without release closes an owned connection instead of returning it.
struct MySql::Lease {
    std::shared_ptr<Pool> pool;
    std::unique_ptr<Conn> owned;
    Conn* c = nullptr;
    std::unique_lock<std::mutex> tx_lock;
};

MySql::MySql() = default;

MySql::~MySql() { Close(); }

Result<MySql::Lease> MySql::acquire() {
    std::unique_lock lk(tx_mu_);
    // Applies to any thread using this object: while a transaction is open, their statements
    // become part of it too, one at a time.
    if (tx_) {
        Lease l;
        l.pool = pool_;
        l.c = tx_.get();
        l.tx_lock = std::move(lk);
        return l;
    }
    auto pool = pool_;
    // Unlocked before Take, so that a slow connect does not block other statements. The local
    // shared_ptr keeps the pool alive should Connect replace it meanwhile.
    lk.unlock();
    if (!pool) return Err("sql: database is closed");
    auto c = pool->Take();
    if (!c.ok()) return c.err();
    Lease l;
    l.pool = std::move(pool);
    l.owned = std::move(*c);
    l.c = l.owned.get();
    return l;
}

// The broken flag matters only for pooled connections; a transaction's connection stays in tx_
// until endTransaction judges it.
void MySql::release(Lease& lease, bool broken) {
    if (lease.owned && lease.pool) lease.pool->Give(std::move(lease.owned), broken);
    if (lease.tx_lock.owns_lock()) lease.tx_lock.unlock();
}

Result<Json> MySql::run(std::string_view sql, const Args& args, bool want_rows, bool last_insert_id) {
    if (auto e = CheckParam(sql, args)) return e;
    // A connection the server lost is dropped, and the statement tried once more on a new one
    // when it cannot have run (or runs the same twice) and no transaction holds its connection.
    for (int attempt = 0;; ++attempt) {
        auto lease = acquire();
        if (!lease.ok()) return lease.err();
        // Read before release, which unlocks tx_lock and would make this false.
        const bool in_tx = lease->tx_lock.owns_lock();
        MYSQL* h = lease->c->h;
        const std::string text =
            lease->c->mariadb && MentionsAnyValue(sql) ? sql::RewriteAnyValue(sql) : std::string(sql);
        Failure failure;
        auto r = args.empty() ? RunText(h, text, want_rows, last_insert_id, failure)
                              : RunPrepared(h, text, args, want_rows, last_insert_id, failure);
        // Both codes are checked, since a statement failure may not show on the connection handle
        // and the other way round. After this call h may already be closed or used by another
        // thread.
        release(*lease, Broken(failure.code) || Broken(mysql_errno(h)));
        // A lost transaction is not retried, because its earlier statements are gone with the
        // connection and a new one would run this statement alone.
        if (r.ok() || attempt > 0 || in_tx || !Lost(failure.code)) return r;
        // For example, 2013 during an UPDATE is returned to the caller, since the row may have
        // changed; the same code during a SELECT leads to a second attempt.
        if (failure.may_have_run && !ReadOnlyStatement(sql)) return r;
        logging::Info("MySQL连接已断开，换一个连接重试：", r.err());
    }
}

Result<int64_t> MySql::Exec(std::string_view sql, bool last_insert_id, const Args& args) {
    auto r = run(sql, args, false, last_insert_id);
    if (!r.ok()) return Result<int64_t>(0, r.err());
    // With want_rows false, both run paths return a single integer, so this conversion holds.
    return r->get<int64_t>();
}

Result<Json> MySql::Query(std::string_view sql, const Args& args) { return run(sql, args, true, false); }

std::string MySql::QuoteText(std::string_view text) {
    auto lease = acquire();
    if (!lease.ok()) return sql::MySqlQuoteOffline(text);
    // Escaping can double each byte and adds a terminating zero, hence 2n+1, plus two quotes. For
    // "it's" that is 11 bytes: the escaped text takes 5, the resize below keeps 6 with the opening
    // quote, and the closing one makes 7.
    std::string out(text.size() * 2 + 3, '\0');
    out[0] = '\'';
    unsigned long n =
        mysql_real_escape_string(lease->c->h, out.data() + 1, text.data(), static_cast<unsigned long>(text.size()));
    release(*lease, false);
    // The library returns -1 cast to unsigned when it cannot escape; the offline quoting then
    // takes over, as it does without a connection.
    if (n == static_cast<unsigned long>(-1)) return sql::MySqlQuoteOffline(text);
    out.resize(n + 1);
    out += '\'';
    return out;
}

bool MySql::IsMariaDb() {
    auto lease = acquire();
    if (!lease.ok()) return false;
    bool m = lease->c->mariadb;
    release(*lease, false);
    return m;
}

Err MySql::Begin() {
    // Held throughout, so no statement can slip in between taking the connection and reserving it.
    // The calls below use pool_ directly, as acquire would lock the same mutex again.
    std::lock_guard lk(tx_mu_);
    if (tx_) return Err("当前事务未结束");
    if (!pool_) return tx_err_ = Err("sql: database is closed");
    for (int attempt = 0;; ++attempt) {
        auto c = pool_->Take();
        if (!c.ok()) return tx_err_ = c.err();
        // With autocommit off, the server opens the transaction implicitly at the first statement;
        // no START TRANSACTION is sent.
        if (mysql_autocommit((*c)->h, 0)) {
            const unsigned code = mysql_errno((*c)->h);
            // The message is copied before Give, which closes the handle.
            Err e = ErrorOf((*c)->h);
            pool_->Give(std::move(*c), true);
            if (attempt == 0 && Lost(code)) continue;  // nothing began on the lost one
            return tx_err_ = e;
        }
        tx_ = std::move(*c);
        tx_err_ = {};
        return {};
    }
}

Err MySql::Commit() { return endTransaction(true); }

Err MySql::Rollback() { return endTransaction(false); }

Err MySql::endTransaction(bool commit) {
    std::lock_guard lk(tx_mu_);
    if (!tx_) return Err("事务未开启");
    Err e;
    MYSQL* h = tx_->h;
    if (commit ? mysql_commit(h) : mysql_rollback(h)) e = ErrorOf(h);
    // Autocommit must be back on before the connection is reused, or the next borrower's writes
    // would stay uncommitted. If the connection is already broken the call is skipped; if the call
    // fails, the connection is discarded.
    bool broken = Broken(mysql_errno(h)) || mysql_autocommit(h, 1) != 0;
    if (pool_) pool_->Give(std::move(tx_), broken);
    tx_.reset();
    // The transaction is over here even if the commit failed: e carries the error, and a second
    // Commit reports that none is open.
    tx_err_ = {};
    return e;
}

bool MySql::InTransaction() const {
    std::lock_guard lk(tx_mu_);
    return tx_ != nullptr;
}

void MySql::Close() {
    // Declared outside the locked block, so the transaction's connection is closed only after
    // tx_mu_ is released.
    std::unique_ptr<Conn> tx;
    std::shared_ptr<Pool> pool;
    {
        std::lock_guard lk(tx_mu_);
        tx = std::move(tx_);  // closing it makes the server roll it back
        tx_err_ = {};
        // pool_ itself stays set but closed, so later statements get the "database is closed"
        // error until Connect installs a new pool.
        pool = pool_;
    }
    if (pool) pool->CloseAll();
}

Err MySql::Connect() {
    if (Port < 0 || Port > 65535) return Err("mysql: invalid port " + std::to_string(Port));
    auto pool = std::make_shared<Pool>();
    // The settings are copied, so changing Host, Port or the others later has no effect until the
    // next Connect.
    pool->host = Host;
    pool->port = static_cast<unsigned>(Port);
    pool->user = UserName;
    pool->password = Password;
    pool->db = DbName;
    std::shared_ptr<Pool> old;
    {
        std::lock_guard lk(tx_mu_);
        old = pool_;
        if (old) {
            std::lock_guard plk(old->mu);
            // Carries the zone over, so that a reconnect does not lose an earlier SetTimeZone.
            pool->tz = old->tz;
        }
        pool_ = pool;
    }
    if (old) old->CloseAll();
    return {};
}

// Only changes the fields; the current pool goes on using the old address until Connect is called.
void MySql::SetHost(std::string host, int64_t port) {
    Host = std::move(host);
    Port = port;
}

void MySql::SetTimeZone(std::string offset) {
    std::shared_ptr<Pool> pool;
    {
        std::lock_guard lk(tx_mu_);
        pool = pool_;
    }
    // The zone lives in the pool, so a call before the first Connect has no effect.
    if (pool) pool->SetZone(std::move(offset));
}

std::string LocalUtcOffsetText() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    long off = tm.tm_gmtoff;
    // The sign is taken out first, because integer division would lose it for offsets under an
    // hour: -1800 gives 0 hours and 30 minutes and must print as "-00:30".
    const char* sign = off < 0 ? "-" : "+";
    if (off < 0) off = -off;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    return buf;
}

Result<std::shared_ptr<MySql>> NewMySql(const std::string& host, int64_t port, const std::string& user,
                                        const std::string& password, const std::string& db_name,
                                        const std::string& prefix) {
    auto conn = std::make_shared<MySql>();
    conn->Host = host;
    conn->Port = port;
    conn->UserName = user;
    conn->Password = password;
    conn->DbName = db_name;
    conn->PreFix = prefix;
    if (auto e = conn->Connect()) return e;
    const std::string zone = LocalUtcOffsetText();
    // Comes after Connect, which creates the pool that stores the zone, and before the first
    // statement, so that the first connection is opened with it.
    conn->SetTimeZone(zone);
    // Also the first contact with the server. On failure the object is still returned, and later
    // statements try to connect again.
    if (auto r = conn->Exec("SET time_zone = '" + zone + "'", false); !r.ok())
        logging::Error("设置MySQL本地时区失败：", r.err());
    return conn;
}

Result<std::shared_ptr<MySql>> NewMySql(const MySqlConfig& c) {
    return NewMySql(c.Host, c.Port, c.UserName, c.Password, c.DbName, c.PreFix);
}

}  // namespace pl::db
