// The chart calendar fill: 1.5 million minute rows into cluster_chart_help in one transaction.
//   cmake -DPALISOR_BENCH=ON ... && scripts/test-services.sh run ./build/bench_calendar_bench
// Reads PALISOR_TEST_MYSQL_HOST/PORT/USER/PASSWORD/DB; works in a database of its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/common/json.h"
#include "providers/mysql.h"
#include "public/convert.h"
#include "public/db/mysql.h"
#include "support/mysql_env.h"

namespace {

// Times Begin, Fill and Commit as one unit, for two batch sizes. An admin connection creates a
// database named after the process id, and a second connection works inside it on the table.
// Emptying the table is kept off the clock, the rows are counted after the loop, and the database
// is dropped last through the admin connection.
constexpr int64_t kRows = 1500000;

void BM_CalendarFill(benchmark::State& state) {
    const auto s = pl::testing::ReadMySqlEnv();
    if (!s) {
        state.SkipWithError(pl::testing::kMySqlEnvMissing);
        return;
    }
    const std::string db = "bench_calendar_" + std::to_string(getpid());
    auto admin = pl::db::NewMySql(s->host, s->port, s->user, s->password, s->db, "");
    if (!admin.ok() || !(*admin)->Exec("CREATE DATABASE `" + db + "` CHARACTER SET utf8mb4").ok()) {
        state.SkipWithError("cannot create the benchmark database");
        return;
    }
    auto conn = *pl::db::NewMySql(s->host, s->port, s->user, s->password, db, "");
    if (auto e = pl::providers::mysqlProvider::CreateChartHelpTable(*conn)) {
        state.SkipWithError(e.Error().c_str());
        return;
    }
    const int64_t from = pl::providers::chart_help::FillStart();
    const auto batch = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        // MySQL commits implicitly on TRUNCATE, so it has to come before Begin and not inside the
        // timed transaction.
        conn->Exec("TRUNCATE TABLE `cluster_chart_help`");
        state.ResumeTiming();
        pl::Err e = conn->Begin();
        // The end is the start plus 60 seconds per row: 1,500,000 * 60 = 90,000,000 seconds. An
        // error in one step skips the steps after it.
        if (!e) e = pl::providers::chart_help::Fill(*conn, from, from + kRows * 60, batch);
        if (!e) e = conn->Commit();
        if (e) {
            state.SkipWithError(e.Error().c_str());
            break;
        }
    }
    auto n = conn->Query("SELECT COUNT(*) AS n FROM `cluster_chart_help`");
    state.counters["rows"] = n.ok() ? static_cast<double>(pl::pub::InterfaceToInt64((*n)[0]["n"])) : 0;
    // kIsRate divides by the elapsed time, so the value given here is the total of rows over all
    // iterations.
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    conn->Close();
    (*admin)->Exec("DROP DATABASE IF EXISTS `" + db + "`");
    (*admin)->Close();
}
BENCHMARK(BM_CalendarFill)->Arg(2000)->Arg(10000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
