// palisor_statseed: creates the engine's statistics tables in a MySQL database and fills them
// with generated traffic, once or minute by minute (--follow) so a local console shows a living
// dashboard. The server comes from PALISOR_TEST_MYSQL_HOST/PORT/USER/PASSWORD (the env file of
// scripts/test-services.sh); the password never travels on the command line.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "public/dates.h"
#include "tools/statseed/engine_stats.h"
#include "public/db/mysql.h"

namespace {

// Set by OnSignal and polled by the --follow loop. volatile sig_atomic_t is a type a signal
// handler may write safely, so the handler does nothing but store 1.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Returns 2 so that main can end with `return Usage()`; a bad command line then differs from the 1
// that a database error gives.
int Usage() {
    std::fputs(
        "usage: palisor_statseed [--db NAME] [--prefix P] [--minutes N] [--seed N] [--root DIR]\n"
        "                        [--sites id=host,...] [--host-history] [--follow] [--drop-list FILE]\n"
        "                        [--create-only] [--drop]\n"
        "  --db          database (default PALISOR_TEST_MYSQL_DB)\n"
        "  --minutes     minutes of traffic ending now (default 1440, a day)\n"
        "  --root        host root (like PALISOR_ROOT): also write slow logs, the rule-hit log and request bodies\n"
        "  --host-history  also fill plwaf_realtime_history and plwaf_disk_realtime_history when they exist\n"
        "  --follow      then add each new minute as it begins, until interrupted\n"
        "  --drop-list FILE  also record the blocked addresses there, for the engine stand-in\n",
        stderr);
    return 2;
}

// An unset variable reads as "", because constructing a std::string from null or passing null to
// atoll is undefined. An unset port thus becomes 0.
const char* Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Splits "id=host,..." at commas and each item at its first '=', so a host may itself contain '='.
// An empty id, host or item fails the whole list, which includes empty text and a trailing comma.
// On failure, out keeps the items read so far.
bool ParseSites(const std::string& text, std::vector<pl::statseed::Site>& out) {
    out.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) return false;
        // The weight falls with position, since out.size() is read before the push: "a=x,b=y,c=z"
        // gives 1, 0.5 and about 0.33. Reordering --sites therefore changes the weights.
        out.push_back({item.substr(0, eq), item.substr(eq + 1), 1.0 / static_cast<double>(out.size() + 1)});
        start = comma + 1;
    }
    return !out.empty();
}

// Start of the newest seeded minute (unix seconds), 0 when there is none.
int64_t NewestMinute(pl::db::MySql& c) {
    // The tables have to exist before the query below, so they are created first. An error here,
    // like one further down, returns 0, which main treats as nothing seeded yet.
    if (pl::statseed::CreateTables(c)) return 0;
    auto r = c.Query("SELECT date, hour, minute FROM `" + c.Prefix() +
                     "request_total` ORDER BY date DESC, hour DESC, minute DESC LIMIT 1");
    if (!r.ok() || r->empty()) return 0;
    const auto& row = (*r)[0];
    auto day = pl::pub::ParseDateStrToTime("%Y-%m-%d", row["date"].get<std::string>());
    if (!day.ok()) return 0;
    // The row stores date, hour and minute apart. The date is parsed to a time, opened up in the
    // local zone, given the row's hour and minute, then turned back to unix seconds in that same
    // zone.
    pl::pub::CivilTime t = pl::pub::TimeZone::Local().ToCivil(*day);
    t.hour = static_cast<int>(row["hour"].get<int64_t>());
    t.minute = static_cast<int>(row["minute"].get<int64_t>());
    return pl::pub::TimeZone::Local().FromCivil(t);
}

}  // namespace

int main(int argc, char** argv) {
    std::string db = Env("PALISOR_TEST_MYSQL_DB"), prefix;
    pl::statseed::Options opt;
    bool follow = false, create_only = false, drop = false;
    std::string drop_list;
    // The blocks still in force go where the engine stand-in reads them.
    auto record = [&drop_list](const pl::statseed::Summary& s) {
        if (drop_list.empty()) return;
        if (auto e = pl::statseed::AddDropped(drop_list, s.dropped, pl::clock::Unix()))
            std::fprintf(stderr, "palisor_statseed: %s\n", e.Error().c_str());
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances i past the value. A missing value becomes "", so a final --minutes parses as 0
        // and a final --db is empty, and both are refused by the check after the loop.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--db") db = next();
        else if (a == "--prefix") prefix = next();
        else if (a == "--minutes") opt.minutes = std::atoll(next().c_str());
        else if (a == "--seed") opt.seed = std::strtoull(next().c_str(), nullptr, 10);
        else if (a == "--root") opt.root = next();
        else if (a == "--sites") {
            if (!ParseSites(next(), opt.sites)) return Usage();
        } else if (a == "--host-history") opt.host_history = true;
        else if (a == "--follow") follow = true;
        else if (a == "--create-only") create_only = true;
        else if (a == "--drop") drop = true;
        else if (a == "--drop-list") drop_list = next();
        else return Usage();
    }
    if (db.empty() || opt.minutes < 1) return Usage();
    auto conn = pl::db::NewMySql(Env("PALISOR_TEST_MYSQL_HOST"), std::atoll(Env("PALISOR_TEST_MYSQL_PORT")),
                                 Env("PALISOR_TEST_MYSQL_USER"), Env("PALISOR_TEST_MYSQL_PASSWORD"), db, prefix);
    if (!conn.ok()) {
        std::fprintf(stderr, "palisor_statseed: %s\n", conn.err().Error().c_str());
        return 1;
    }
    auto& c = **conn;
    // Handled before --create-only, so with both options the tables are dropped and not made
    // again.
    if (drop) {
        if (auto e = pl::statseed::DropTables(c)) {
            std::fprintf(stderr, "palisor_statseed: %s\n", e.Error().c_str());
            return 1;
        }
        return 0;
    }
    if (create_only) {
        if (auto e = pl::statseed::CreateTables(c)) {
            std::fprintf(stderr, "palisor_statseed: %s\n", e.Error().c_str());
            return 1;
        }
        return 0;
    }
    // Blocks a former run wrote and that still last are the engine's too.
    if (!drop_list.empty()) {
        auto kept = pl::statseed::BlocksInForce(c, pl::clock::Unix());
        pl::statseed::Summary s;
        // A failed lookup is not fatal: s.dropped stays empty and seeding continues.
        if (kept.ok()) s.dropped = std::move(*kept);
        record(s);
    }
    // A second run fills only the minutes after the newest one already there.
    if (auto newest = NewestMinute(c); newest > 0) {
        const int64_t now_minute = pl::clock::Unix() / 60 * 60;
        // With the newest row at 12:05 and the clock at 12:10:30, now_minute is 12:10 and 5
        // minutes remain. --minutes still caps a longer gap. A result of 0 or less skips the first
        // fill below.
        opt.minutes = std::min<int64_t>(opt.minutes, (now_minute - newest) / 60);
    }
    if (opt.minutes > 0) {
        auto first = pl::statseed::Seed(c, opt);
        if (!first.ok()) {
            std::fprintf(stderr, "palisor_statseed: %s\n", first.err().Error().c_str());
            return 1;
        }
        record(*first);
        std::printf("seeded %lld minutes of %zu sites: %lld requests, %lld intercepts, %lld blocks\n",
                    static_cast<long long>(opt.minutes), opt.sites.size(), static_cast<long long>(first->requests),
                    static_cast<long long>(first->intercepts), static_cast<long long>(first->blocks));
        // Piped stdout is usually fully buffered, and with --follow the process lives on, so the
        // line would otherwise stay unseen.
        std::fflush(stdout);
    }
    if (!follow) return 0;

    // Installed only after the first fill, so until then a signal keeps the action it had at
    // start.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // The current minute counts as done, so the loop first seeds at the next minute boundary.
    int64_t seeded = pl::clock::Unix() / 60;
    opt.minutes = 1;
    while (!g_stop) {
        // Polling twice a second notices a new minute, or g_stop, within about half a second when
        // no Seed call is running.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int64_t now = pl::clock::Unix();
        if (now / 60 == seeded) continue;
        // Advanced before seeding, so a minute that fails is reported once and the loop waits for
        // the next one.
        seeded = now / 60;
        opt.end = now;
        if (auto r = pl::statseed::Seed(c, opt); !r.ok())
            std::fprintf(stderr, "palisor_statseed: %s\n", r.err().Error().c_str());
        else
            record(*r);
    }
    c.Close();
    return 0;
}
