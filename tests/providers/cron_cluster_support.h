#pragma once
// A cluster master's database for the master's jobs: its schema on a private MariaDB database,
// a manual clock, the recording bus and node rows that are online by their presence flag.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/json.h"
#include "providers/mysql.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/recording_cluster_upper.h"
#include "public/database.h"
#include "public/db/db_test_support.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace pl::testing {

class ClusterMasterDb : public PrivateMySqlTest {
protected:
    // The clock starts at `start` (local), before the monthly tables are named.
    void SetUpMaster(int64_t start) {
        PrivateMySqlTest::SetUp();
        clk = std::make_unique<ManualClock>(ManualClock::At(start));
        using P = providers::mysqlProvider;
        ASSERT_FALSE(P::runScripts(*conn_, ""));
        for (auto* step : {&P::createTableMethod, &P::createTableRequestUri, &P::createTableIP, &P::createTableUA,
                           &P::createTableFilterRule, &P::createTableIncomingValue, &P::createTableGetHttpLog,
                           &P::createTableHttpLogPath, &P::createTableBlockType, &P::createTableRequestMapArea,
                           &P::createTableInterceptMapArea, &P::createTableRequestMapIP, &P::createTableInterceptMapIP,
                           &P::createTableRequestTrend, &P::createTableDayCounts, &P::createTableSlowLog,
                           &P::createTableTotalLogAllMerge, &P::createTableBlockingIpAllmerge,
                           &P::createTableTotalLogAll_2, &P::createTableBlockingIpAll_2})
            ASSERT_FALSE(step(*conn_));
        bus = cluster_core::UseRecordingClusterUpper();
    }
    void TearDown() override {
        clk.reset();
        PrivateMySqlTest::TearDown();
    }

    // A 32-character sid made of one letter.
    static std::string Sid(char c) { return std::string(32, c); }

    // An enabled node row, online (presence flag and is_online) unless said otherwise.
    int64_t AddNode(const std::string& sid, int64_t group_id = 0, bool online = true, bool itself = false) {
        Json row = JsonRecord();
        row["sid"] = sid;
        row["group_id"] = group_id;
        row["status"] = 1;
        row["is_online"] = online ? 1 : 0;
        row["itself"] = itself ? 1 : 0;
        auto id = pub::M("cluster_nodes").Insert(row);
        EXPECT_TRUE(id.ok()) << id.err().Error();
        SetOnline(sid, online);
        if (online) online_.push_back(sid);
        return id.ok() ? *id : 0;
    }
    // Renews the presence flags of the nodes added online (they lapse 120 s after being set),
    // as their heartbeats would.
    void Heartbeat() {
        for (const auto& sid : online_) SetOnline(sid, true);
    }
    void SetOnline(const std::string& sid, bool online) {
        const std::string key = std::string(cluster_core::kLowerExistsPrefix) + sid;
        if (online)
            (void)cache::Set(key, Json::object(), 120);
        else
            (void)cache::Remove(key);
    }

    Json Rows(const std::string& sql) {
        auto r = pub::M("cluster_nodes").RawQuery(sql);
        EXPECT_TRUE(r.ok()) << r.err().Error();
        return r.ok() ? *r : Json::array();
    }

    TempHome home;
    std::vector<std::string> online_;
    std::unique_ptr<ManualClock> clk;
    std::shared_ptr<cluster_core::RecordingClusterUpper> bus;
};

}  // namespace pl::testing
