#pragma once
// MySQL connection through MariaDB Connector/C. One MySql object keeps several server
// connections: each statement takes a free one (or opens one), so tasks can share the object;
// a transaction reserves one for itself until Commit or Rollback.
//
// A server connection the server closed (a restart, a kill) is never handed out again: an idle
// one is looked at before use, and one that fails with a lost connection is dropped. Such a
// failure outside a transaction is tried once more on a new connection when the statement
// cannot have run, or is a read; a write that may have run gives its error.
//
// Statements with arguments run as prepared statements (values bound, never pasted); those
// without run as text statements and may hold several statements. On a MariaDB server
// ANY_VALUE(x) is written as x, since MariaDB has no such function.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/record_fields.h"
#include "public/db/connection.h"

namespace pl::db {

// One entry of ./config/mysql.json.
struct MySqlConfig {
    std::string Host;
    int64_t Port = 0;
    std::string UserName;
    std::string Password;
    std::string DbName;
    std::string PreFix;
    PL_RECORD(MySqlConfig, PL_FIELD(Host, "Host"), PL_FIELD(Port, "Port"), PL_FIELD(UserName, "UserName"),
              PL_FIELD(Password, "Password"), PL_FIELD(DbName, "DbName"), PL_FIELD(PreFix, "PreFix"))
};

// Client time-outs in seconds; no statement waits for a silent server longer than these.
struct MySqlTimeouts {
    unsigned connect = 10;
    unsigned read = 120;
    unsigned write = 60;
};
void SetMySqlTimeouts(const MySqlTimeouts& t);
MySqlTimeouts GetMySqlTimeouts();

class MySql final : public Connection {
public:
    std::string Host;
    int64_t Port = 0;
    std::string UserName;
    std::string Password;
    std::string DbName;
    std::string PreFix;

    MySql();
    ~MySql() override;
    MySql(const MySql&) = delete;
    MySql& operator=(const MySql&) = delete;

    using Connection::Exec;
    using Connection::Query;

    // Transactions: SQL run between Begin and Commit/Rollback goes to the reserved connection
    // with autocommit off. DDL commits implicitly on MySQL; the statements after it form a new
    // transaction that Commit or Rollback ends.
    Err Begin() override;
    void Close() override;
    Err Commit() override;
    // Checks the settings and replaces the handle; the server is reached by the first statement.
    Err Connect() override;
    Result<int64_t> Exec(std::string_view sql, bool last_insert_id, const Args& args) override;
    Result<Json> Query(std::string_view sql, const Args& args) override;
    Err Rollback() override;
    bool InTransaction() const override;
    Dialect Kind() const override { return Dialect::kMySql; }
    std::string Prefix() const override { return PreFix; }
    // Escaped by the client library for the live connection's character set and SQL mode.
    std::string QuoteText(std::string_view text) override;

    void SetHost(std::string host, int64_t port);
    // The session time zone every server connection of this object gets ("+08:00").
    void SetTimeZone(std::string offset);
    // True when the server is MariaDB (asks the server; false when it cannot be reached).
    bool IsMariaDb();

    struct Pool;
    struct Conn;

private:
    struct Lease;
    Result<Lease> acquire();
    void release(Lease& lease, bool broken);
    Result<Json> run(std::string_view sql, const Args& args, bool want_rows, bool last_insert_id);
    // Commits or rolls back, then gives the reserved connection back to the pool.
    Err endTransaction(bool commit);

    std::shared_ptr<Pool> pool_;
    mutable std::mutex tx_mu_;  // guards tx_ and serialises statements on it
    std::unique_ptr<Conn> tx_;
    Err tx_err_;
};

// The host's offset from UTC as MySQL wants it: "+08:00", "-03:30".
std::string LocalUtcOffsetText();

// Fills a connection, checks it (Connect) and sets the session time zone to the host's; a
// failure of the time zone (an unreachable server) is only logged.
Result<std::shared_ptr<MySql>> NewMySql(const std::string& host, int64_t port, const std::string& user,
                                        const std::string& password, const std::string& db_name,
                                        const std::string& prefix);
Result<std::shared_ptr<MySql>> NewMySql(const MySqlConfig& config);

}  // namespace pl::db
