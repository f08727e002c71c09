// Query builder and MariaDB throughput.
//   cmake -DPALISOR_BENCH=ON ... && scripts/test-services.sh run ./build/bench_db_bench
// The MySQL cases read PALISOR_TEST_MYSQL_HOST/PORT/USER/PASSWORD/DB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/common/json.h"
#include "public/db/mysql.h"
#include "public/db/query.h"
#include "support/mysql_env.h"

namespace {

using pl::Json;
using pl::db::Args;

// Answers every statement with nothing: what remains is the builder's own cost.
class NullConnection final : public pl::db::Connection {
public:
    using Connection::Exec;
    using Connection::Query;
    pl::Err Begin() override { return {}; }
    void Close() override {}
    pl::Err Commit() override { return {}; }
    pl::Err Connect() override { return {}; }
    // Running CheckParam here keeps the cost of checking the arguments against the statement in
    // the measurement. An error from it goes back to the builder, and otherwise the answer is zero
    // affected rows. The unnamed bool has no effect.
    pl::Result<int64_t> Exec(std::string_view sql, bool, const Args& args) override {
        if (auto e = pl::db::CheckParam(sql, args)) return e;
        return int64_t{0};
    }
    // The empty array is a successful answer with no rows, so Select can finish its usual path.
    // DoNotOptimize on the text pointer stops the optimiser from dropping a statement that nobody
    // reads.
    pl::Result<Json> Query(std::string_view sql, const Args& args) override {
        if (auto e = pl::db::CheckParam(sql, args)) return e;
        benchmark::DoNotOptimize(sql.data());
        return Json::array();
    }
    pl::Err Rollback() override { return {}; }
    bool InTransaction() const override { return false; }
    // Naming the MySQL dialect makes the builder take the same dialect choices as it would for the
    // real server.
    pl::db::Dialect Kind() const override { return pl::db::Dialect::kMySql; }
    std::string Prefix() const override { return ""; }
};

// A typical list query: five conditions, order and page.
void FiveConditionSelect(pl::db::Query& q, const std::string& table, int64_t i) {
    // The counter i varies the arguments but not the shape of the statement. With i = 121 it asks
    // for site_21 and create_time from 1000 to 1121. The remainders 50 and 1000 must stay in step
    // with the rows seeded in BM_ExecuteFiveConditionSelect, or the query would look for sites
    // that are not there.
    q.Table(table)
        .Field({"id", "site_id", "name", "status", "create_time"})
        .Where("site_id", "site_" + std::to_string(i % 50))
        .Where("status = ?", 1)
        .WhereIn("type", Json::array({1, 2, 3}))
        .WhereBetween("create_time", 1000, 1000 + (i % 1000))
        .Where("name LIKE ?", "%a%")
        .Order("create_time", "desc")
        .Limit({0, 20});
}

// On failure the state is already marked as skipped and the result is null, so a caller has to
// return before its timing loop and before touching the connection.
std::shared_ptr<pl::db::MySql> OpenMySql(benchmark::State& state) {
    const auto env = pl::testing::ReadMySqlEnv();
    if (!env) {
        state.SkipWithError(pl::testing::kMySqlEnvMissing);
        return nullptr;
    }
    auto r = pl::db::NewMySql(env->host, env->port, env->user, env->password, env->db, "");
    if (!r.ok()) {
        state.SkipWithError(r.err().Error().c_str());
        return nullptr;
    }
    return *r;
}

// The process id keeps two runs on the same database from dropping each other's tables. Callers
// add the backquotes themselves where they write raw SQL.
std::string BenchTable(const char* lead) { return std::string(lead) + "_" + std::to_string(getpid()); }

void BM_BuildFiveConditionSelect(benchmark::State& state) {
    auto conn = std::make_shared<NullConnection>();
    int64_t i = 0;
    for (auto _ : state) {
        // A new query per iteration, so conditions from the last one cannot pile up in the next.
        auto q = conn->NewQuery();
        FiveConditionSelect(q, "bench_sites", i++);
        // Select goes through the builder and ends in NullConnection::Query, so no server or table
        // named bench_sites is needed.
        benchmark::DoNotOptimize(q.Select());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["statements/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildFiveConditionSelect);

void BM_ExecuteFiveConditionSelect(benchmark::State& state) {
    auto conn = OpenMySql(state);
    if (!conn) return;
    const std::string table = BenchTable("bench_sites");
    // Process ids get reused, so a table left by an interrupted run may still be there.
    conn->Exec("DROP TABLE IF EXISTS `" + table + "`");
    // The key starts with site_id, which the query compares for equality, followed by create_time,
    // which it uses for both the range and the order.
    conn->Exec("CREATE TABLE `" + table +
               "` (id INT AUTO_INCREMENT PRIMARY KEY, site_id VARCHAR(32), name VARCHAR(64), status INT, type INT, "
               "create_time INT, KEY k_site (site_id, create_time))");
    Json rows = Json::array();
    // Site, status and type all derive from i, so a given site has a single status and type. For
    // site_21 both are 1, and with create_time up to 1121 rows 21, 71 and 121 match in every block
    // of 2000, which makes 15 of the 10,000.
    for (int i = 0; i < 10000; ++i)
        rows.push_back(Json{{"site_id", "site_" + std::to_string(i % 50)}, {"name", "name_" + std::to_string(i)},
                            {"status", i % 2}, {"type", i % 5}, {"create_time", 1000 + i % 2000}});
    conn->NewQuery().Table(table).InsertAll(rows);
    int64_t i = 0;
    for (auto _ : state) {
        auto q = conn->NewQuery();
        FiveConditionSelect(q, table, i++);
        auto r = q.Select();
        if (!r.ok()) {
            state.SkipWithError(r.err().Error().c_str());
            // SkipWithError does not leave a range-for loop by itself. After the break the code
            // below still drops the table and closes the connection.
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.counters["statements/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    conn->Exec("DROP TABLE IF EXISTS `" + table + "`");
    conn->Close();
}
// Wall-clock time is used because the thread mostly waits for the server, and its own CPU time
// would leave that wait out.
BENCHMARK(BM_ExecuteFiveConditionSelect)->UseRealTime();

void BM_InsertAll200k(benchmark::State& state) {
    auto conn = OpenMySql(state);
    if (!conn) return;
    const std::string table = BenchTable("bench_insert");
    conn->Exec("DROP TABLE IF EXISTS `" + table + "`");
    conn->Exec("CREATE TABLE `" + table +
               "` (id BIGINT AUTO_INCREMENT PRIMARY KEY, site_id VARCHAR(32), ip VARCHAR(45), uri VARCHAR(255), "
               "status INT, create_time INT)");
    constexpr int kRows = 200000;
    // The rows are built once, before the clock starts, and reused by each iteration. They carry
    // no id, so the server numbers them.
    Json rows = Json::array();
    for (int i = 0; i < kRows; ++i)
        rows.push_back(Json{{"site_id", "site_" + std::to_string(i % 50)}, {"ip", "10.0." + std::to_string(i % 256) + ".1"},
                            {"uri", "/path/" + std::to_string(i)}, {"status", 200}, {"create_time", 1700000000 + i}});
    for (auto _ : state) {
        auto n = conn->NewQuery().Table(table).InsertAll(rows);
        // The count is read only after ok() holds. Fewer rows than were handed over counts as a
        // failure, since the rate below assumes kRows per iteration.
        if (!n.ok() || *n != kRows) {
            state.SkipWithError(n.ok() ? "short insert" : n.err().Error().c_str());
            break;
        }
        // Emptying the table stays outside the timing, and it lets the next insert start from an
        // empty table instead of one that already holds 200,000 rows.
        state.PauseTiming();
        conn->Exec("TRUNCATE TABLE `" + table + "`");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate);
    conn->Exec("DROP TABLE IF EXISTS `" + table + "`");
    conn->Close();
}
// Three fixed iterations insert 600,000 rows in total, instead of letting the library pick a
// count.
BENCHMARK(BM_InsertAll200k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
