// The intercept log over a large totla_log: the first page and a filtered page over 10,000,000
// rows (goal: under 50 ms and 100 ms), the first page's first call with and without the count
// taken in the background at start, and the CSV export of 1,000,000 rows (time, and the memory it
// adds; goal: under 50 MB). Each figure is printed beside its goal.
//
//   make bench   (or: scripts/test-services.sh run ./build-bench/bench_report_bench)
//
// The rows are made once per run inside MariaDB (sequence tables), 10,000 per hour over the
// last 1,000 hours, so "today" selects a small slice and the export range a million rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/request.h"
#include "core/response.h"
#include "modules/report.h"
#include "providers/sqlite.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db/mysql.h"
#include "support/mysql_env.h"
#include "tools/statseed/engine_stats.h"

namespace {

using namespace pl;

// The three figures belong together: 10,000,000 rows at 10,000 per hour cover 1,000 hours, and the
// export's million covers the latest 100 of them. Keep the divisions exact when changing one.
constexpr int64_t kRows = 10'000'000;
constexpr int64_t kPerHour = 10'000;
constexpr int64_t kExportRows = 1'000'000;

// Ends the whole program, because no benchmark gives a meaningful figure without its data. The
// noreturn mark tells the compiler that code after a failed check is not reached.
[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "report bench: %s\n", what.c_str());
    std::exit(1);
}

// Resident and peak resident memory of this process, in kB.
int64_t StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::string(field).size());
    return 0;
}

// Holds what the benchmarks here share: a temporary home and root with the config files, the
// registered Report module, and two filled MariaDB tables. The field now is the point in time from
// which the row times and the export range are worked out, so it must not move on with the clock
// during a run.
struct World {
    std::string dir;
    int64_t now = 0;

    World() {
        const auto env = testing::ReadMySqlEnv();
        if (!env) Die(testing::kMySqlEnvMissing);
        char tmpl[] = "/tmp/palisor-report-bench.XXXXXX";
        if (!mkdtemp(tmpl)) Die("mkdtemp");
        dir = tmpl;
        // Both variables come before the first AbsPath call, so that the config files land in the
        // temporary folder.
        setenv("PALISOR_HOME", (dir + "/home").c_str(), 1);
        setenv("PALISOR_ROOT", (dir + "/root").c_str(), 1);
        if (common::MkdirAll(common::AbsPath("./config"))) Die("config folder");
        // The module under test finds its database through this file, while Fill uses a connection
        // opened directly from the same environment values. Both must name the same database, or
        // the pages would be read from other tables.
        Json entry = JsonRecord();
        entry["Host"] = env->host;
        entry["Port"] = env->port;
        entry["UserName"] = env->user;
        entry["Password"] = env->password;
        entry["DbName"] = env->db;
        entry["PreFix"] = "";
        Json m = Json::object();
        m["default"] = entry;
        // Mode 0600 because the file holds the database password.
        if (common::WriteFileAtomic(common::AbsPath("./config/mysql.json"), JsonEncodeIndent(m).value(), 0600))
            Die("mysql.json");
        Json sqlite = JsonRecord();
        sqlite["DbFile"] = "data/console.db";
        sqlite["PreFix"] = "pl_";
        Json sm = Json::object();
        sm["default"] = sqlite;
        if (common::MkdirAll(common::AbsPath("./data")) ||
            common::WriteFileAtomic(common::AbsPath("./config/sqlite.json"), JsonEncodeIndent(sm).value(), 0644) ||
            providers::sqliteProvider::CreateDatabases())
            Die("sqlite schema");
        modules::RegisterReport();

        db::SetMySqlTimeouts({10, 900, 900});  // making the rows takes long on a busy machine
        auto conn = db::NewMySql(env->host, env->port, env->user, env->password, env->db, "");
        if (!conn.ok()) Die(conn.err().Error());
        auto& c = **conn;
        now = clock::Unix();
        // The order matters: when older rows are kept, the pass for totla_log moves now to their
        // time, and blocking_ip is then compared with that same hour.
        for (const char* table : {"totla_log", "blocking_ip"}) Fill(c, table);
        c.Close();
    }

    // The table's rows, kept from an earlier run of the same hour (PALISOR_BENCH_KEEP_ROWS=1 keeps
    // them whatever their hour; "today" then selects another slice).
    void Fill(db::Connection& c, const std::string& table) {
        // Rounds down to the full hour: 1700000000 becomes 1699999200.
        const int64_t last_hour = now - now % 3600;
        // The ids run from 1 without a gap, so the largest one stands for the row count and spares
        // counting ten million rows. If the table does not exist the query fails, and the code
        // goes on to make it.
        auto have = c.Query("SELECT MAX(id) AS n, MAX(time) AS t FROM " + table);
        if (have.ok() && !have->empty()) {
            const Json row = (*have)[0];
            const int64_t n = pub::InterfaceToInt64(row.value("n", Json())), t = pub::InterfaceToInt64(row.value("t", Json()));
            if (n == kRows && (t - t % 3600 == last_hour || std::getenv("PALISOR_BENCH_KEEP_ROWS"))) {
                std::printf("kept %lld %s rows\n", static_cast<long long>(kRows), table.c_str());
                // Kept rows may be from an older hour. Taking their newest time as now keeps the
                // export range on rows that exist. Only the intercept log decides this, since the
                // export reads that table.
                if (table == "totla_log") now = t;
                return;
            }
        }
        (void)c.Exec("DROP TABLE IF EXISTS " + table);
        // Runs after the drop, so the table comes back empty and with its indexes, which are read
        // next.
        if (auto e = statseed::CreateTables(c)) Die(e.Error());
        const bool block = table == "blocking_ip";
        // Indexes built once after the rows are in: far faster than keeping them up row by row.
        auto keys = c.Query("SELECT DISTINCT index_name AS k FROM information_schema.statistics WHERE table_schema = "
                            "DATABASE() AND table_name = '" + table + "' AND index_name <> 'PRIMARY'");
        if (!keys.ok()) Die(keys.err().Error());
        std::string drop, add;
        for (const auto& k : *keys) {
            const std::string name = pub::InterfaceToString(k.value("k", Json()));
            drop += std::string(drop.empty() ? "" : ", ") + "DROP INDEX `" + name + "`";
            // The index name is used as the column name too. This holds only while the secondary
            // indexes of these tables cover one column each and carry its name. An index on two
            // columns would not be rebuilt as it was.
            add += std::string(add.empty() ? "" : ", ") + "ADD INDEX `" + name + "` (`" + name + "`)";
        }
        if (!drop.empty())
            if (auto r = c.Exec("ALTER TABLE " + table + " " + drop); !r.ok()) Die(r.err().Error());
        // The last block of rows has to fall into last_hour, so the first lies 999 hours, or
        // 3,596,400 seconds, before it.
        const int64_t first_hour = last_hour - (kRows / kPerHour - 1) * 3600;
        const auto t0 = std::chrono::steady_clock::now();
        // 200,000 rows per statement; time runs forward with the id.
        constexpr int64_t kChunk = 200'000;
        // Fifty statements, the first for numbers 1 to 200,000 and the next from 200,001. kRows
        // must stay a multiple of kChunk, or the last statement would make too many rows and the
        // check for kept rows would fail next time.
        for (int64_t done = 0; done < kRows; done += kChunk) {
            // The rows come from a MariaDB sequence table, with columns derived from seq by
            // remainders, so the data is the same each time apart from its start hour. Number
            // 10,001 is the first of the second hour and gets first_hour + 3600 + 2801. Inside an
            // hour the seconds wrap around, so only the hour rises steadily with the id. CHAR(63)
            // writes the question mark of the query string without putting one into the statement,
            // where it could be taken for a placeholder.
            const std::string sql =
                "INSERT INTO " + table + " (time, " + (block ? "block_status, blocking_time, block_type" : "action") +
                ", ip, ip_country, ip_province, ip_city, server_name, host, method, "
                "uri, request_uri, risk_type, user_agent) SELECT " +
                std::to_string(first_hour) + " + (seq - 1) DIV " + std::to_string(kPerHour) + " * 3600 + (seq % 3600), " +
                (block ? "seq % 2, 600, IF(seq % 5 = 0, 'cc', 'attack')" : "2 + seq % 2") +
                ", CONCAT('10.', seq % 200, '.', seq % 251, '.', seq % 7), IF(seq % 3 = 0, '美国', '中国'), "
                "'广东', '深圳', CONCAT('site_', seq % 20), CONCAT('www', seq % 20, '.example.test'), 'GET', "
                "CONCAT('/p/', seq % 500), CONCAT('/p/', seq % 500, CHAR(63), 'id=', seq), IF(seq % 2 = 0, 'sql', 'xss'), "
                "'Mozilla/5.0' FROM seq_" +
                std::to_string(done + 1) + "_to_" + std::to_string(done + kChunk);
            if (auto r = c.Exec(sql); !r.ok()) Die(r.err().Error());
        }
        // Puts back the indexes dropped above in a single statement. Without them the page queries
        // would be measured on a table that differs from the one CreateTables makes.
        if (!add.empty())
            if (auto r = c.Exec("ALTER TABLE " + table + " " + add); !r.ok()) Die(r.err().Error());
        (void)c.Exec("ANALYZE TABLE " + table);
        // The time includes the rebuilding of the indexes and the ANALYZE, not just the inserts.
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("made %lld %s rows in %.1f s\n", static_cast<long long>(kRows), table.c_str(), secs);
    }
    // Removes only the folder. The two tables stay in the database so that a later run can keep
    // their rows.
    ~World() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The first benchmark to run builds the world, ahead of its timing loop, and the others reuse it.
World& TheWorld() {
    static World w;
    return w;
}

// Calls the action inside this process, without HTTP. The goal is only printed beside the time:
// missing it does not fail the run.
void ListPage(benchmark::State& state, const std::string& body, const char* action = "AttackReportLog",
              int goal_ms = 50) {
    TheWorld();
    const Json params = JsonDecode(body).value();
    Json reply;
    for (auto _ : state) {
        auto r = core::CallModuleActionSimulateAssertJson("Report", action, params);
        // Two kinds of failure are told apart: the call itself can fail, or it can succeed with a
        // reply whose Code is not 0. The message shows the error or the reply accordingly.
        if (!r.ok() || (*r)->Code != 0) {
            state.SkipWithError(r.ok() ? JsonDump((*r)->Res()).c_str() : r.err().Error().c_str());
            break;
        }
        reply = (*r)->Res();
    }
    state.counters["goal_ms"] = goal_ms;
    state.counters["total"] = static_cast<double>(pub::InterfaceToInt64(reply.value("total", Json())));
    // The counter appears only when the reply has the field, and then shows 1 or 0.
    if (reply.contains("total_capped")) state.counters["total_capped"] = reply["total_capped"].get<bool>();
}

// Combines a time range, a keyword and a country, and serves both the intercept log and the block
// log, so their filtered pages can be compared.
constexpr const char* kFiltered = R"({"query_data":"today","keyword":"site_7","p":1,"p_size":20,
        "filters":[{"field":"ip_country","operand":"=","values":"中国"}]})";

void BM_InterceptLogFirstPage(benchmark::State& state) { ListPage(state, R"({"query_data":"","p":1,"p_size":20})"); }
BENCHMARK(BM_InterceptLogFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_InterceptLogFilteredPage(benchmark::State& state) { ListPage(state, kFiltered, "AttackReportLog", 100); }
BENCHMARK(BM_InterceptLogFilteredPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_InterceptLogRangePage(benchmark::State& state) { ListPage(state, R"({"query_data":"l7","p":2,"p_size":20})"); }
BENCHMARK(BM_InterceptLogRangePage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_BlockLogFirstPage(benchmark::State& state) {
    ListPage(state, R"({"query_data":"","p":1,"p_size":20})", "AttackReportIpLog");
}
BENCHMARK(BM_BlockLogFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_BlockLogFilteredPage(benchmark::State& state) { ListPage(state, kFiltered, "AttackReportIpLog", 100); }
BENCHMARK(BM_BlockLogFilteredPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The first page's first call: without the background count (what a request paid before), and
// after the count the console takes at start, beside the later calls.
void BM_InterceptLogFirstCall(benchmark::State& state) {
    TheWorld();
    const Json params = JsonDecode(R"({"query_data":"","p":1,"p_size":20})").value();
    using Clock = std::chrono::steady_clock;
    auto call_ms = [&] {
        const auto t0 = Clock::now();
        auto r = core::CallModuleActionSimulateAssertJson("Report", "AttackReportLog", params);
        if (!r.ok() || (*r)->Code != 0) Die("first page failed");
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    // Each figure is assigned in the loop and not summed, except later, which starts again from 0.
    // They describe the last iteration, which is the single one registered below.
    double cold = 0, background = 0, first = 0, later = 0;
    constexpr int kLater = 5;
    for (auto _ : state) {
        modules::ForgetLogCounts("totla_log");
        cold = call_ms();
        // The cold call may have left a count behind, so it is forgotten again. Otherwise the
        // background count would not start from the same state.
        modules::ForgetLogCounts("totla_log");
        const auto t0 = Clock::now();
        // Waiting here makes sure the count has finished before the next call is timed. Without
        // it, first_call_ms might still include part of the counting.
        modules::CountLogsInBackground("totla_log").wait();
        background = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        first = call_ms();
        later = 0;
        // Adds a fifth of each call, so the sum is the mean of the five.
        for (int i = 0; i < kLater; ++i) later += call_ms() / kLater;
    }
    state.counters["cold_first_call_ms"] = cold;
    state.counters["background_count_ms"] = background;
    state.counters["first_call_ms"] = first;
    state.counters["later_call_ms"] = later;
    state.counters["goal_ms"] = 50;
}
// The time in the main column covers the whole sequence of calls, so the figures to read are the
// counters.
BENCHMARK(BM_InterceptLogFirstCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Where the first page's time goes: the count of every matching row, and the page itself.
void BM_FirstPageCountOnly(benchmark::State& state) {
    TheWorld();
    for (auto _ : state) {
        // Counts without a condition, as the unfiltered first page needs for its total.
        auto n = pub::M("totla_log").Count();
        if (!n.ok()) {
            state.SkipWithError(n.err().Error().c_str());
            break;
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_FirstPageCountOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FirstPageRowsOnly(benchmark::State& state) {
    TheWorld();
    for (auto _ : state) {
        // Uses the column list of the module itself, so the query follows when the page's columns
        // change. Order and limit are those of a first page with 20 rows.
        auto rows = pub::M("totla_log").Field(modules::InterceptLogColumns()).Order("time", "desc").Limit({0, 20}).Select();
        if (!rows.ok()) {
            state.SkipWithError(rows.err().Error().c_str());
            break;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_FirstPageRowsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_InterceptLogExportMillion(benchmark::State& state) {
    World& w = TheWorld();
    // The range ends with the last second of the hour of now and spans 100 full hours. With now at
    // 1700000000 it runs from 1699642800 to 1700002799, both included. The added 1 keeps a row
    // from the hour before out, so exactly 1,000,000 rows match.
    const int64_t end = w.now - w.now % 3600 + 3599;
    const int64_t start = end - (kExportRows / kPerHour) * 3600 + 1;
    const Json params = JsonDecode(R"({"query_data":")" + std::to_string(start) + "-" + std::to_string(end) +
                                   R"(","export":1})")
                            .value();
    int64_t extra_kb = 0, bytes = 0;
    for (auto _ : state) {
        // Forget the peak so far: the export's own peak is measured.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        // The braces above close the stream, so the reset has reached the kernel before this
        // reading. The memory in use at this point is the base that is subtracted from the peak.
        const int64_t before = StatusKb("VmRSS:");
        auto r = core::CallModuleActionSimulate("Report", "AttackReportLog", params);
        // The peak is read right after the call, before other work can raise it. Across the
        // iterations the largest increase is kept.
        extra_kb = std::max(extra_kb, StatusKb("VmHWM:") - before);
        // An export answers with a DownloadResponse. Any other kind of reply, such as an error
        // message, makes the cast give null and ends the run.
        auto dl = r.ok() ? std::dynamic_pointer_cast<core::DownloadResponse>(*r) : nullptr;
        if (!dl) {
            state.SkipWithError("no download");
            break;
        }
        bytes = dl->FileSize;
        state.PauseTiming();
        // Empties the folder that HostPath gives for /tmp, outside the timing, so exported files
        // do not add up. It deletes every entry there, so that path has to stay inside the
        // temporary root.
        for (const auto& e : std::filesystem::directory_iterator(common::HostPath("/tmp")))
            std::filesystem::remove(e.path());
        state.ResumeTiming();
    }
    // This is the number of rows the range was chosen to hold, not a count taken from the file.
    state.counters["rows"] = static_cast<double>(kExportRows);
    state.counters["csv_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["extra_RSS_MB"] = static_cast<double>(extra_kb) / 1024;
    state.counters["goal_RSS_MB"] = 50;
}
BENCHMARK(BM_InterceptLogExportMillion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The anchor of the export: the server itself writes the same rows (the export's columns, its
// order) into a CSV file, no client in between.
void BM_PlainDumpMillion(benchmark::State& state) {
    World& w = TheWorld();
    // Must stay the same range as in BM_InterceptLogExportMillion, or the two times no longer
    // describe the same rows.
    const int64_t end = w.now - w.now % 3600 + 3599;
    const int64_t start = end - (kExportRows / kPerHour) * 3600 + 1;
    // Used below without a check, because TheWorld() has already ended the program if the
    // environment values are missing.
    const auto env = testing::ReadMySqlEnv();
    auto conn = db::NewMySql(env->host, env->port, env->user, env->password, env->db, "");
    if (!conn.ok()) Die(conn.err().Error());
    int n = 0;
    for (auto _ : state) {
        // INTO OUTFILE refuses to overwrite a file, so the process id and a counter make a new
        // name for each pass.
        const std::string out = "/tmp/palisor-bench-dump-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".csv";
        // The database server writes this file on its own machine. The benchmark needs an account
        // that may write files and a server that sees the same /tmp, otherwise the remove below
        // finds nothing to delete.
        auto r = (*conn)->Exec("SELECT FROM_UNIXTIME(time), action, server_name, uri, ip, ip_country, risk_type FROM "
                               "totla_log WHERE time >= " + std::to_string(start) + " AND time <= " + std::to_string(end) +
                               " ORDER BY time DESC INTO OUTFILE '" + out +
                               "' FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' LINES TERMINATED BY '\\n'");
        if (!r.ok()) {
            state.SkipWithError(r.err().Error().c_str());
            break;
        }
        state.PauseTiming();
        std::filesystem::remove(out);
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(kExportRows);
    (*conn)->Close();
}
BENCHMARK(BM_PlainDumpMillion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
