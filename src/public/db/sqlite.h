#pragma once
// SQLite connection. The handles of a database file are pooled for the whole process and shared
// by every Sqlite object on that file: each statement takes a free one (or opens one, with the
// console's per-connection settings), so tasks can share an object and a private connection
// costs no new handle; a transaction reserves one for itself until Commit or Rollback. Each
// handle keeps its prepared statements. The file is opened (and created when missing) by the
// first statement.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "public/db/connection.h"

namespace pl::db {

class Sqlite final : public Connection {
public:
    std::string DbFile;
    std::string PreFix;

    Sqlite();
    ~Sqlite() override;
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    using Connection::Exec;
    using Connection::Query;

    // Transactions start lazily: BEGIN is sent with the first statement after Begin that can run
    // in a transaction. PRAGMA and VACUUM statements issued before that run on the reserved
    // handle outside it (journal mode and the synchronous setting cannot change inside one).
    Err Begin() override;
    void Close() override;
    Err Commit() override;
    Err Connect() override;
    Result<int64_t> Exec(std::string_view sql, bool last_insert_id, const Args& args) override;
    Result<Json> Query(std::string_view sql, const Args& args) override;
    Err Rollback() override;
    bool InTransaction() const override;
    Dialect Kind() const override { return Dialect::kSqlite; }
    std::string Prefix() const override { return PreFix; }
    size_t MaxBindArgs() const override;

    // Points the next Connect at another existing file.
    Err SetDbFile(const std::string& path);

    struct Pool;
    struct Handle;

private:
    struct Lease;
    Result<Lease> acquire(std::string_view sql);
    void release(Lease& lease);

    std::shared_ptr<Pool> pool_;
    std::atomic<int64_t> last_rowid_{0};  // the last row this connection inserted
    mutable std::mutex tx_mu_;  // guards tx_ and serialises statements on it
    std::unique_ptr<Handle> tx_;
    bool tx_begun_ = false;  // BEGIN has been sent on tx_
    Err tx_err_;
};

Result<std::shared_ptr<Sqlite>> NewSqlite(const std::string& db_file, const std::string& prefix);

}  // namespace pl::db
