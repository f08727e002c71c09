#include "public/db/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/db/sql_text.h"

namespace pl::db {
namespace {

// Idle handles kept per database file, shared by every connection object on it: a statement
// takes one, so about as many as statements run at once.
constexpr size_t kMaxIdle = 32;
constexpr auto kIdleClose = std::chrono::seconds(60);
constexpr auto kBusyLimit = std::chrono::milliseconds(5000);
// A writer of this process ends its write and wakes the waiters; other processes' writers are
// noticed by looking again this often.
constexpr auto kBusyRetry = std::chrono::milliseconds(2);
constexpr size_t kStatementCache = 64;

Err ErrorOf(sqlite3* db) { return Err(sqlite3_errmsg(db)); }

// Statements that cannot change anything inside a transaction run outside it when they come
// first (journal mode and the synchronous setting refuse to change inside one).
bool RunsOutsideTransaction(std::string_view sql) {
    const std::string k = sql::FirstKeyword(sql);
    return k == "PRAGMA" || k == "VACUUM";
}

Err Bind(sqlite3* db, sqlite3_stmt* st, int index, const Json& a) {
    int rc = SQLITE_OK;
    switch (a.type()) {
        case Json::value_t::null: rc = sqlite3_bind_null(st, index); break;
        case Json::value_t::boolean: rc = sqlite3_bind_int64(st, index, a.get<bool>() ? 1 : 0); break;
        case Json::value_t::number_integer: rc = sqlite3_bind_int64(st, index, a.get<int64_t>()); break;
        case Json::value_t::number_unsigned: {
            const uint64_t u = a.get<uint64_t>();
            if (u <= static_cast<uint64_t>(INT64_MAX)) {
                rc = sqlite3_bind_int64(st, index, static_cast<int64_t>(u));
            } else {
                const std::string s = std::to_string(u);
                rc = sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
            break;
        }
        case Json::value_t::number_float: rc = sqlite3_bind_double(st, index, a.get<double>()); break;
        case Json::value_t::string: {
            const auto& s = a.get_ref<const std::string&>();
            rc = sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
            break;
        }
        case Json::value_t::binary: {
            const auto& b = a.get_binary();
            rc = sqlite3_bind_blob64(st, index, b.data(), b.size(), SQLITE_STATIC);
            break;
        }
        default: {  // lists and maps are stored as their JSON text
            const std::string s = JsonDump(a, false);
            rc = sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
    }
    return rc == SQLITE_OK ? Err() : ErrorOf(db);
}

Json ColumnValue(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: return Json(static_cast<int64_t>(sqlite3_column_int64(st, i)));
        case SQLITE_FLOAT: return Json(sqlite3_column_double(st, i));
        case SQLITE_NULL: return Json(nullptr);
        case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(st, i);
            const int n = sqlite3_column_bytes(st, i);
            return Json(p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string());
        }
        default: {
            const unsigned char* p = sqlite3_column_text(st, i);
            const int n = sqlite3_column_bytes(st, i);
            return Json(p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string());
        }
    }
}

}  // namespace

// One database handle with its prepared statements, kept by their text.
struct Sqlite::Handle {
    sqlite3* db = nullptr;
    std::list<std::pair<std::string, sqlite3_stmt*>> lru;  // most recently used first
    std::unordered_map<std::string_view, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> stmts;
    std::chrono::steady_clock::time_point idle_since;

    ~Handle() {
        for (auto& [sql, st] : lru) sqlite3_finalize(st);
        if (db) sqlite3_close_v2(db);
    }

    sqlite3_stmt* Cached(std::string_view sql) {
        auto it = stmts.find(sql);
        if (it == stmts.end()) return nullptr;
        lru.splice(lru.begin(), lru, it->second);
        return it->second->second;
    }

    void Keep(std::string_view sql, sqlite3_stmt* st) {
        lru.emplace_front(std::string(sql), st);
        stmts.emplace(lru.front().first, lru.begin());
        if (lru.size() > kStatementCache) {
            stmts.erase(lru.back().first);
            sqlite3_finalize(lru.back().second);
            lru.pop_back();
        }
    }
};

namespace {

// A statement in use: a cached one is reset and unbound afterwards (its bound texts belong to
// the caller), any other is finalised.
struct StmtUse {
    sqlite3_stmt* st = nullptr;
    bool cached = false;
    ~StmtUse() {
        if (!st) return;
        if (cached) {
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        } else {
            sqlite3_finalize(st);
        }
    }
};

bool OnlyBlanks(const char* p, const char* end) {
    for (; p < end; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
    return true;
}

// Runs every statement of the text, binding the arguments in order. With want_rows the rows of
// the last statement that has columns; otherwise the rowid of the last insert or the changes.
// A text of one statement is prepared once per handle and kept. `wrote` tells whether a
// statement could change the database.
Result<Json> Run(Sqlite::Handle& h, std::string_view sql, const Args& args, bool want_rows, bool last_insert_id,
                 bool& wrote) {
    sqlite3* db = h.db;
    Json rows = Json::array();
    size_t next_arg = 0;
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
        StmtUse u;
        if (p == sql.data() && (u.st = h.Cached(sql))) {
            u.cached = true;
            p = end;
        } else {
            const char* tail = nullptr;
            if (sqlite3_prepare_v3(db, p, static_cast<int>(end - p), SQLITE_PREPARE_PERSISTENT, &u.st, &tail) !=
                SQLITE_OK)
                return ErrorOf(db);
            const bool whole = p == sql.data() && (!tail || OnlyBlanks(tail, end));
            p = tail ? tail : end;
            if (!u.st) continue;  // blanks or a comment
            if (whole) {
                h.Keep(sql, u.st);
                u.cached = true;
            }
        }
        if (!sqlite3_stmt_readonly(u.st)) wrote = true;
        const int params = sqlite3_bind_parameter_count(u.st);
        for (int i = 1; i <= params && next_arg < args.size(); ++i)
            if (auto e = Bind(db, u.st, i, args[next_arg++])) return e;
        Json these = Json::array();
        std::vector<std::string> names;
        int cols = -1;  // known after the first step: a kept statement may be prepared again there
        for (;;) {
            const int rc = sqlite3_step(u.st);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return ErrorOf(db);
            if (!want_rows) continue;
            if (cols < 0) {
                cols = sqlite3_column_count(u.st);
                for (int i = 0; i < cols; ++i) names.emplace_back(sqlite3_column_name(u.st, i));
            }
            Json row = Json::object();
            for (int i = 0; i < cols; ++i) row[names[static_cast<size_t>(i)]] = ColumnValue(u.st, i);
            these.push_back(std::move(row));
        }
        if (want_rows && sqlite3_column_count(u.st) > 0) rows = std::move(these);
    }
    if (want_rows) return rows;
    return Json(last_insert_id ? static_cast<int64_t>(sqlite3_last_insert_rowid(db))
                               : static_cast<int64_t>(sqlite3_changes64(db)));
}

Err ExecPlain(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
    Err e(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return e;
}

// The database holds password digests: the file is the owner's alone. SQLite gives its -wal
// and -shm files the mode of the database file, so a file made here before the first open, or
// narrowed here, keeps all three private. Files of older runs are narrowed too.
void MakePrivate(const std::string& file) {
    if (file.rfind("file:", 0) == 0) return;  // a URI names no plain path
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string path = file + suffix;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
            (void)::chmod(path.c_str(), st.st_mode & 0700);
    }
}

}  // namespace

// The handles of one database file, shared by every connection object on that file; an
// in-memory database (which lives in its one handle) gets a pool of its own with one handle.
struct Sqlite::Pool {
    std::string file;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Handle>> idle;
    bool single = false;
    bool single_opened = false;
    bool closed = false;  // single pools only: the connection was closed
    // Identity of the file the idle handles were opened on, looked at once a second.
    dev_t dev = 0;
    ino_t ino = 0;
    std::chrono::steady_clock::time_point checked;

    // Writes of this process end here; busy handles wait for it instead of sleeping.
    std::mutex write_mu;
    std::condition_variable write_cv;
    uint64_t writes = 0;

    void WriteDone() {
        {
            std::lock_guard lk(write_mu);
            ++writes;
        }
        write_cv.notify_all();
    }

    static int Busy(void* self, int count) {
        auto* pool = static_cast<Pool*>(self);
        thread_local std::chrono::steady_clock::time_point started;
        const auto now = std::chrono::steady_clock::now();
        if (count == 0) started = now;
        if (now - started >= kBusyLimit) return 0;
        std::unique_lock lk(pool->write_mu);
        const uint64_t seen = pool->writes;
        pool->write_cv.wait_for(lk, kBusyRetry, [&] { return pool->writes != seen; });
        return 1;
    }

    // Opens a handle with the console's per-connection settings.
    Result<std::unique_ptr<Handle>> Open() {
        if (!single) MakePrivate(file);  // handles are reused: this runs seldom
        auto h = std::make_unique<Handle>();
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(file.c_str(), &h->db, flags, nullptr) != SQLITE_OK) {
            Err e = h->db ? ErrorOf(h->db) : Err("sqlite: out of memory");
            return e;
        }
        sqlite3_busy_handler(h->db, &Pool::Busy, this);
        sqlite3_extended_result_codes(h->db, 0);
        // Synchronous writes off, as the schema set-up asks of the console's database; a crash
        // of the process loses nothing (the write-ahead log is in the system's cache).
        (void)ExecPlain(h->db, "PRAGMA synchronous=0");
        return h;
    }

    // Drops idle handles that were opened on a file since replaced or removed.
    void CheckFileLocked() {
        const auto now = std::chrono::steady_clock::now();
        if (now - checked < std::chrono::seconds(1)) return;
        checked = now;
        struct stat st {};
        const bool exists = stat(file.c_str(), &st) == 0;
        if (exists && st.st_dev == dev && st.st_ino == ino) return;
        idle.clear();
        dev = exists ? st.st_dev : 0;
        ino = exists ? st.st_ino : 0;
    }

    Result<std::unique_ptr<Handle>> Take() {
        {
            std::unique_lock lk(mu);
            if (single && single_opened) cv.wait(lk, [&] { return closed || !idle.empty(); });
            if (closed) return Err("sql: database is closed");
            if (!single) CheckFileLocked();
            while (!idle.empty()) {
                auto h = std::move(idle.back());
                idle.pop_back();
                if (!single && std::chrono::steady_clock::now() - h->idle_since > kIdleClose) continue;
                return h;
            }
            if (single) single_opened = true;
        }
        auto h = Open();
        if (!h.ok() && single) {
            std::lock_guard lk(mu);
            single_opened = false;
        }
        return h;
    }

    void Give(std::unique_ptr<Handle> h) {
        if (!h) return;
        std::unique_ptr<Handle> drop;
        {
            std::lock_guard lk(mu);
            if (single) {
                if (closed) drop = std::move(h);
                else idle.push_back(std::move(h));
            } else if (idle.size() >= kMaxIdle || !sqlite3_get_autocommit(h->db)) {
                drop = std::move(h);
            } else {
                h->idle_since = std::chrono::steady_clock::now();
                idle.push_back(std::move(h));
            }
        }
        cv.notify_one();
    }

    void CloseAll() {
        std::vector<std::unique_ptr<Handle>> drop;
        {
            std::lock_guard lk(mu);
            closed = true;
            drop.swap(idle);
        }
        cv.notify_all();
    }
};

namespace {

// The shared pool of a database file (by its path as given).
std::shared_ptr<Sqlite::Pool> SharedPool(const std::string& file) {
    static std::mutex mu;
    static auto* pools = new std::unordered_map<std::string, std::shared_ptr<Sqlite::Pool>>();
    std::lock_guard lk(mu);
    auto& p = (*pools)[file];
    if (!p) {
        p = std::make_shared<Sqlite::Pool>();
        p->file = file;
    }
    return p;
}

}  // namespace

struct Sqlite::Lease {
    std::shared_ptr<Pool> pool;
    std::unique_ptr<Handle> owned;
    Handle* h = nullptr;
    std::unique_lock<std::mutex> tx_lock;
};

Sqlite::Sqlite() = default;
Sqlite::~Sqlite() { Close(); }

Result<Sqlite::Lease> Sqlite::acquire(std::string_view sql) {
    std::unique_lock lk(tx_mu_);
    if (tx_) {
        // A statement run inside the transaction (an error or a ROLLBACK in the text can end
        // it early): the next statement opens it again.
        if (tx_begun_ && sqlite3_get_autocommit(tx_->db)) tx_begun_ = false;
        if (!tx_begun_ && !RunsOutsideTransaction(sql)) {
            if (auto e = ExecPlain(tx_->db, "BEGIN IMMEDIATE")) return e;
            tx_begun_ = true;
        }
        Lease l;
        l.pool = pool_;
        l.h = tx_.get();
        l.tx_lock = std::move(lk);
        return l;
    }
    auto pool = pool_;
    lk.unlock();
    if (!pool) return Err("sql: database is closed");
    auto h = pool->Take();
    if (!h.ok()) return h.err();
    Lease l;
    l.pool = std::move(pool);
    l.owned = std::move(*h);
    l.h = l.owned.get();
    return l;
}

void Sqlite::release(Lease& lease) {
    if (lease.owned && lease.pool) lease.pool->Give(std::move(lease.owned));
    if (lease.tx_lock.owns_lock()) lease.tx_lock.unlock();
}

Result<int64_t> Sqlite::Exec(std::string_view sql, bool last_insert_id, const Args& args) {
    if (auto e = CheckParam(sql, args)) return Result<int64_t>(0, e);
    auto lease = acquire(sql);
    if (!lease.ok()) return Result<int64_t>(0, lease.err());
    bool wrote = false;
    // The last insert id is this connection's, not the shared handle's: a handle that inserted
    // for another connection must not answer for an insert that inserted nothing here.
    if (last_insert_id) sqlite3_set_last_insert_rowid(lease->h->db, 0);
    auto r = Run(*lease->h, sql, args, false, last_insert_id, wrote);
    const bool done_writing = wrote && sqlite3_get_autocommit(lease->h->db);
    release(*lease);
    if (done_writing && lease->pool) lease->pool->WriteDone();
    if (!r.ok()) return Result<int64_t>(0, r.err());
    if (!last_insert_id) return r->get<int64_t>();
    if (const int64_t id = r->get<int64_t>(); id != 0) last_rowid_.store(id);
    return last_rowid_.load();
}

Result<Json> Sqlite::Query(std::string_view sql, const Args& args) {
    if (auto e = CheckParam(sql, args)) return e;
    auto lease = acquire(sql);
    if (!lease.ok()) return lease.err();
    bool wrote = false;
    auto r = Run(*lease->h, sql, args, true, false, wrote);
    const bool done_writing = wrote && sqlite3_get_autocommit(lease->h->db);
    release(*lease);
    if (done_writing && lease->pool) lease->pool->WriteDone();
    return r;
}

Err Sqlite::Begin() {
    std::lock_guard lk(tx_mu_);
    if (tx_) return Err("当前事务未结束");
    if (!pool_) return tx_err_ = Err("sql: database is closed");
    auto h = pool_->Take();
    if (!h.ok()) return tx_err_ = h.err();
    tx_ = std::move(*h);
    tx_begun_ = false;
    tx_err_ = {};
    return {};
}

Err Sqlite::Commit() {
    std::lock_guard lk(tx_mu_);
    if (!tx_) return Err("事务未开启");
    Err e;
    if (tx_begun_ && !sqlite3_get_autocommit(tx_->db)) {
        e = ExecPlain(tx_->db, "COMMIT");
        if (e && !sqlite3_get_autocommit(tx_->db)) ExecPlain(tx_->db, "ROLLBACK");
    }
    if (pool_) {
        pool_->Give(std::move(tx_));
        pool_->WriteDone();
    }
    tx_.reset();
    tx_begun_ = false;
    tx_err_ = {};
    return e;
}

Err Sqlite::Rollback() {
    std::lock_guard lk(tx_mu_);
    if (!tx_) return Err("事务未开启");
    Err e;
    if (tx_begun_ && !sqlite3_get_autocommit(tx_->db)) e = ExecPlain(tx_->db, "ROLLBACK");
    if (pool_) {
        pool_->Give(std::move(tx_));
        pool_->WriteDone();
    }
    tx_.reset();
    tx_begun_ = false;
    tx_err_ = {};
    return e;
}

bool Sqlite::InTransaction() const {
    std::lock_guard lk(tx_mu_);
    return tx_ != nullptr;
}

void Sqlite::Close() {
    std::unique_ptr<Handle> tx;
    std::shared_ptr<Pool> pool;
    {
        std::lock_guard lk(tx_mu_);
        tx = std::move(tx_);
        tx_begun_ = false;
        tx_err_ = {};
        pool = std::move(pool_);  // later statements fail
    }
    if (!pool) return;
    if (pool->single) {
        tx.reset();  // closing the handle rolls back what it held
        pool->CloseAll();
        return;
    }
    // The handles go back to the file's pool; an open transaction is rolled back first.
    if (tx) {
        if (!sqlite3_get_autocommit(tx->db)) (void)ExecPlain(tx->db, "ROLLBACK");
        pool->Give(std::move(tx));
        pool->WriteDone();
    }
}

Err Sqlite::Connect() {
    const bool single = DbFile.empty() || DbFile == ":memory:" || DbFile.find("mode=memory") != std::string::npos;
    std::shared_ptr<Pool> pool;
    if (single) {
        pool = std::make_shared<Pool>();
        pool->file = DbFile;
        pool->single = true;
    } else {
        pool = SharedPool(DbFile);
    }
    std::shared_ptr<Pool> old;
    {
        std::lock_guard lk(tx_mu_);
        old = pool_;
        pool_ = pool;
    }
    if (old && old->single) old->CloseAll();
    return {};
}

size_t Sqlite::MaxBindArgs() const {
    static const size_t limit = [] {
        sqlite3* db = nullptr;
        size_t n = 32766;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
            n = static_cast<size_t>(sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
        sqlite3_close_v2(db);
        return n;
    }();
    return limit;
}

Err Sqlite::SetDbFile(const std::string& path) {
    if (!common::PathExists(path)) return Err("错误：指定数据库文件 " + path + " 不存在");
    DbFile = path;
    return {};
}

Result<std::shared_ptr<Sqlite>> NewSqlite(const std::string& db_file, const std::string& prefix) {
    auto conn = std::make_shared<Sqlite>();
    conn->DbFile = db_file;
    conn->PreFix = prefix;
    if (auto e = conn->Connect()) return e;
    return conn;
}

}  // namespace pl::db
