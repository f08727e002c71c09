#pragma once
// The statistics and report routes against a private MariaDB database holding the engine's
// tables (tools/statseed) and a temporary home with the SQLite schema, the engine stand-ins and
// a manual clock at a fixed local time. Routes are called in process with a JSON body.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/common/json.h"
#include "core/request.h"
#include "core/response.h"
#include "modules/monitor.h"
#include "modules/opt_log.h"
#include "modules/overview.h"
#include "modules/report.h"
#include "providers/installer.h"
#include "providers/mysql.h"
#include "providers/sqlite.h"
#include "public/database.h"
#include "public/db/db_test_support.h"
#include "standins/standins.h"
#include "support/files.h"
#include "support/manual_clock.h"
#include "support/recording_process.h"
#include "support/temp_home.h"
#include "tools/statseed/engine_stats.h"

namespace pl::testing {

// A JSON value written in a test.
inline Json JsonOf(std::string_view text) { return JsonDecode(text).value(); }

// A reply as {status, code, res}.
struct Reply {
    int status = 0;
    int64_t code = 0;
    Json res;
    core::ResponsePtr raw;
};

inline Reply CallRoute(std::string_view module, std::string_view action, const Json& body) {
    Reply out;
    auto r = core::CallModuleActionSimulate(module, action, body);
    EXPECT_TRUE(r.ok()) << module << "/" << action << ": " << r.err().Error();
    if (!r.ok()) return out;
    out.raw = *r;
    // A reply given later (a route that waits for a node): wait for it, as the server would.
    if (auto async = std::dynamic_pointer_cast<core::AsyncResponse>(out.raw)) out.raw = async->Reply().Wait();
    if (auto j = std::dynamic_pointer_cast<core::JsonResponse>(out.raw)) {
        out.status = j->StatusCode();
        out.code = j->Code;
        out.res = j->Res();
        JsonToMapOrder(out.res);  // compare content, not key order
    }
    return out;
}

class StatsTest : public PrivateMySqlTest {
protected:
    // 2024-05-01 10:15:30 local.
    static constexpr int kYear = 2024, kMonth = 5, kDay = 1, kHour = 10, kMinute = 15;

    void SetUp() override {
        PrivateMySqlTest::SetUp();
        if (HasFatalFailure()) return;
        Installer::Sqlite();
        ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
        ASSERT_FALSE(statseed::CreateTables(*conn_));
        ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, "create_table_cluster_site_info.sql"));
        modules::RegisterOverview();
        modules::RegisterMonitor();
        modules::RegisterOptLog();
        modules::RegisterReport();
    }

    Reply Call(std::string_view module, std::string_view action, const Json& body = Json::object()) {
        return CallRoute(module, action, body);
    }
    Reply Call(std::string_view module, std::string_view action, const char* body) {
        return CallRoute(module, action, JsonDecode(body).value());
    }

    void AddSite(const std::string& id, const std::string& name) {
        ASSERT_TRUE(conn_->Exec("INSERT INTO site_info (site_id, site_name, server, create_time) VALUES (?, ?, '{}', 1)", false,
                                db::Args{Json(id), Json(name)})
                        .ok());
    }

    // A row of the request_total table for the local date and time.
    void AddMinute(statseed::RequestMinute m) { ASSERT_TRUE(statseed::Insert(*conn_, m).ok()); }
    int64_t AddIntercept(const statseed::Intercept& row) {
        auto id = statseed::Insert(*conn_, row);
        EXPECT_TRUE(id.ok()) << id.err().Error();
        return id.ok() ? *id : 0;
    }
    int64_t AddBlock(const statseed::Block& row) {
        auto id = statseed::Insert(*conn_, row);
        EXPECT_TRUE(id.ok()) << id.err().Error();
        return id.ok() ? *id : 0;
    }

    // Rows of the operation log: {log_type, content}, oldest first.
    Json OptRows() {
        auto rows = pub::S("logs").Field({"log_type", "content"}).Order("id", "asc").Select();
        return rows.ok() ? *rows : Json::array();
    }

    TempHome home;
    ManualClock clk{LocalTime(kYear, kMonth, kDay, kHour, kMinute, 30)};
};

// A test that also runs the engine's stand-ins (control endpoint and IP-filter socket).
class EngineStatsTest : public StatsTest {
protected:
    void SetUp() override {
        StatsTest::SetUp();
        WriteText(home.Root("/www/palisor/nginx/conf.d/waf/config/config.json"), R"({"route_token":"tok"})");
        standins = std::make_unique<standins::Standins>(home);
    }
    void TearDown() override {
        standins.reset();
        StatsTest::TearDown();
    }
    standins::EngineStandin& engine() { return standins->engine(); }

    std::unique_ptr<standins::Standins> standins;
};

}  // namespace pl::testing
