// The job table at start-up, in each role, on a clock the test moves: which tags register, when
// each job first runs and runs again, and the registration lines.
#include "providers/cron.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/common/common.h"
#include "providers/installer.h"
#include "providers/main.h"
#include "public/scheduler.h"
#include "support/files.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace pl::providers {
namespace {

using namespace std::chrono_literals;
using pl::testing::DebugLog;
using pl::testing::Installer;
using pl::testing::LocalTime;
using pl::testing::ManualClock;
using pl::testing::ReadText;
using pl::testing::WaitUntil;

// Every day's debug log (the test's clock crosses days), oldest first.
std::string AllDebugLogs() {
    logging::FlushAll();
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(common::AbsPath("./logs/debug"), ec))
        if (e.is_regular_file()) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::string out;
    for (const auto& f : files) out += ReadText(f);
    return out;
}

bool InRole(const JobRow& row, int role) {
    switch (row.list) {
        case JobList::kAlways: break;
        case JobList::kPlain:
            if (role == 1) return false;
            break;
        case JobList::kMaster:
            if (role != 1) return false;
            break;
    }
    if (row.gate == JobGate::kPanel && role == 2) return false;
    return row.gate != JobGate::kMasterRestartClear || role == 1;
}

// Records when each tag's body ran (seconds after the start), and stops a job after its second
// run so that jumps of the clock never bunch up runs of the short jobs.
class RunLog {
public:
    explicit RunLog(clock::TimePoint start) : start_(start) {}
    JobBody For(const JobRow& row) {
        return [this, tag = std::string(row.tag)] {
            const int64_t at = std::chrono::duration_cast<std::chrono::seconds>(clock::Now() - start_).count();
            std::lock_guard lk(mu_);
            auto& runs = runs_[tag];
            runs.push_back(at);
            if (runs.size() >= 2) pub::RemoveTaskByTag(tag);
        };
    }
    std::map<std::string, std::vector<int64_t>> Runs() const {
        std::lock_guard lk(mu_);
        return runs_;
    }

private:
    clock::TimePoint start_;
    mutable std::mutex mu_;
    std::map<std::string, std::vector<int64_t>> runs_;
};

class JobTableByRole : public ::testing::TestWithParam<int> {
protected:
    void TearDown() override {
        for (const auto& tag : pub::GetAllTask()) pub::RemoveTaskByTag(tag);
        testing::SetBodyOverride(nullptr);
    }
};

// 23:59:50: the daily jobs fall due within the first minutes and again a day later.
const clock::TimePoint kStart = LocalTime(2024, 5, 1, 23, 59, 50);

int64_t DailyOffset(std::string_view at) {
    int h = 0, m = 0, s = 0;
    EXPECT_EQ(std::sscanf(std::string(at).c_str(), "%d:%d:%d", &h, &m, &s), 3);
    const int64_t next = pl::testing::LocalUnix(2024, 5, 2, h, m, s);
    return next - std::chrono::duration_cast<std::chrono::seconds>(kStart.time_since_epoch()).count();
}

// The first two runs of a row in a role.
std::vector<int64_t> ExpectedRuns(const JobRow& row, int role) {
    if (row.extra == JobExtra::kOnceBackupDailyInClusterRoles) {
        if (role == 0) return {1};
        return {1, DailyOffset(row.daily_at)};
    }
    if (row.Daily()) return {DailyOffset(row.daily_at), DailyOffset(row.daily_at) + 86400};
    return {row.first_delay.count(), row.first_delay.count() + row.period.count()};
}

TEST_P(JobTableByRole, RegistersTheRoleRowsAtTheirTimes) {
    const int role = GetParam();
    pl::testing::TempHome home;
    logging::SetLevelForTest(logging::kDebug);
    Installer::Role(role);
    DefaultDirectories().Run();
    ManualClock clk(kStart);
    RunLog log(kStart);
    testing::SetBodyOverride([&](const JobRow& row) { return log.For(row); });
    pub::InitScheduler();
    pub::StartSchedulerAsync();
    RegisterJobAdders(JobList::kAlways);
    RegisterJobAdders(JobList::kPlain);
    RegisterJobAdders(JobList::kMaster);
    Provide();

    // Right after start only the jobs at a time of day are in the scheduler.
    std::set<std::string> daily{"SliceSiteLog", "DebugClearLog", "SubmitDaily"};
    if (role != 0) daily.insert("WafRuleBackup");
    if (role != 2) daily.insert("RenewCertificates");
    const auto now_tags = pub::GetAllTask();
    EXPECT_EQ(std::set<std::string>(now_tags.begin(), now_tags.end()), daily);

    std::map<std::string, std::vector<int64_t>> want;
    std::set<int64_t> checkpoints;
    for (const JobRow& row : JobTable()) {
        if (!InRole(row, role)) continue;
        want[std::string(row.tag)] = ExpectedRuns(row, role);
        for (int64_t t : want[std::string(row.tag)]) checkpoints.insert({t - 1, t});
    }
    // The table's own counts by role.
    const std::set<std::string> master_only{"SyncSiteInfo",
                                            "NodeRealTimeData",
                                            "UpdateClusterLowerStatus",
                                            "UpdateClusterLowerRealtime",
                                            "UpdateClusterLowerHistory",
                                            "ForceSyncAllClusterLowerConfig",
                                            "SyncAllClusterLowerConfig",
                                            "SyncAllClusterLowerHit",
                                            "CorruptTransferTask",
                                            "SyncClusterAllData",
                                            "SyncTodayCountData",
                                            "SyncRuleHitLog",
                                            "SyncInterceptBlockingData",
                                            "DelInterceptBlockingData"};
    for (const auto& tag : master_only) EXPECT_EQ(want.count(tag), role == 1 ? 1u : 0u) << tag;
    EXPECT_EQ(want.count("UpdateRealtimeHistory"), role == 1 ? 0u : 1u);
    EXPECT_EQ(want.count("RenewCertificates"), role == 2 ? 0u : 1u);  // certificates live where the panel runs
    EXPECT_EQ(want.size(), role == 1 ? 29u : role == 0 ? 16u : 15u);

    auto due_by = [&](int64_t t) {
        std::map<std::string, std::vector<int64_t>> out;
        for (const auto& [tag, times] : want)
            for (int64_t x : times)
                if (x <= t) out[tag].push_back(x);
        return out;
    };
    int64_t at = 0;
    for (int64_t t : checkpoints) {
        if (t <= at) continue;
        clk.Advance(std::chrono::seconds(t - at));
        at = t;
        pub::testing::Wake();
        const auto expected = due_by(t);
        ASSERT_TRUE(WaitUntil([&] { return log.Runs() == expected; }, 5000ms)) << "at +" << t << " s";
    }
    // A few of the table's figures, as given: CheckCC after 60 s, the cache job after 10 min,
    // the nginx error report after 12 h, today's counts on a master after 3 s.
    const auto runs = log.Runs();
    EXPECT_EQ(runs.at("CheckCC"), (std::vector<int64_t>{60, 120}));
    EXPECT_EQ(runs.at("CheckSpeedCacheNew"), (std::vector<int64_t>{600, 2400}));
    EXPECT_EQ(runs.at("SubmitNginxError"), (std::vector<int64_t>{43200, 90000}));
    if (role == 1) {
        EXPECT_EQ(runs.at("SyncTodayCountData"), (std::vector<int64_t>{3, 6}));
    }

    // Registration lines.
    const std::string debug = AllDebugLogs();
    EXPECT_NE(debug.find("[DEBUG] Add Task  CheckCC\n"), std::string::npos);
    const std::string slice = ReadText(common::AbsPath("./logs/slice_site_log.log"));
    EXPECT_EQ(slice, "\n2024-05-01 23:59:50   网站日志切割任务添加成功\n2024-05-01 23:59:50   debug日志清理任务添加成功");
    EXPECT_EQ(ReadText(common::AbsPath("./logs/waf_rule_backup.log")).find("\n2024-05-01 23:59:50   添加WAF规则备份任务成功"),
              0u);
    EXPECT_EQ(ReadText(common::AbsPath("./logs/waf_rule_restore.log")),
              "\n2024-05-01 23:59:50   添加WAF规则检测恢复任务成功");
    const struct {
        const char* text;
        bool in_role[3];
    } lines[] = {
        {"创建同步网站信息任务-------", {false, true, false}},
        {"创建节点实时网站流量任务成功-------", {false, true, false}},
        {"创建定时巡检网站回源域名解析是否变化任务-------", {true, true, true}},
        {"创建定时记录单机版主机资源历史数据定时任务 >> 完成", {true, false, true}},
        {"添加同步主控所有配置文件到所有被控节点定时任务 >> 完成", {false, true, false}},
        {"添加汇总所有被控节点的命中次数到主控定时任务 >> 成功", {false, true, false}},
        {"全部任务[SliceSiteLog DebugClearLog SubmitDaily WafRuleBackup RenewCertificates]", {false, true, false}},
    };
    for (const auto& l : lines)
        EXPECT_EQ(debug.find(l.text) != std::string::npos, l.in_role[role]) << l.text;
}

INSTANTIATE_TEST_SUITE_P(Roles, JobTableByRole, ::testing::Values(0, 1, 2));

class JobAdders : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetLevelForTest(logging::kDebug);
        DefaultDirectories().Run();
        pub::InitScheduler();
        testing::SetBodyOverride([this](const JobRow& row) -> JobBody {
            return [this, tag = std::string(row.tag)] {
                std::lock_guard lk(mu);
                ran.push_back(tag);
            };
        });
    }
    void TearDown() override {
        for (const auto& tag : pub::GetAllTask()) pub::RemoveTaskByTag(tag);
        testing::SetBodyOverride(nullptr);
        testing::SetNginxRestarting(false);
    }
    std::vector<std::string> Ran() {
        std::lock_guard lk(mu);
        return ran;
    }
    pl::testing::TempHome home;
    ManualClock clk{LocalTime(2024, 5, 1, 12, 0, 0)};
    std::mutex mu;
    std::vector<std::string> ran;
};

TEST_F(JobAdders, FormsWhenTheTagIsTaken) {
    Installer::Role(2);
    auto other = [] {};
    for (const char* tag : {"SliceSiteLog", "DebugClearLog", "SubmitDaily", "WafRuleBackup"})
        ASSERT_TRUE(pub::AddTaskDayAtTime(tag, "12:00:00", other, 0s).ok());
    for (int n : {1, 4, 5, 14}) AddJob(JobTable()[n - 1]);

    // Replace: the old job went and the table's job is in its place (its line written).
    const std::string slice = ReadText(common::AbsPath("./logs/slice_site_log.log"));
    EXPECT_NE(slice.find("网站日志切割任务添加成功"), std::string::npos);
    // Tag check: returns without a line.
    EXPECT_EQ(slice.find("debug日志清理任务"), std::string::npos);
    // No check: the scheduler refuses, the adder logs it.
    EXPECT_NE(DebugLog().find("创建统计日活数据定时任务失败： tag \"SubmitDaily\" is already in use"),
              std::string::npos);
    // The start-up backup runs although the daily job existed; no registration line then.
    clk.Advance(1s);
    pub::testing::Wake();
    ASSERT_TRUE(WaitUntil([&] { return Ran() == std::vector<std::string>{"WafRuleBackup"}; }));
    EXPECT_FALSE(common::PathExists(common::AbsPath("./logs/waf_rule_backup.log")));
    // The replaced job runs at the table's time, not the old one's.
    pub::StartSchedulerAsync();
    clk.Set(LocalTime(2024, 5, 2, 0, 0, 1));
    pub::testing::Wake();
    ASSERT_TRUE(WaitUntil([&] {
        auto r = Ran();
        return std::count(r.begin(), r.end(), "SliceSiteLog") == 1;
    }));
}

TEST_F(JobAdders, ARunningRestartKeepsItsGatedJobsOut) {
    Installer::Role(1);
    testing::SetNginxRestarting(true);
    for (int n : {2, 3, 6, 7}) AddJob(JobTable()[n - 1]);
    pub::StartSchedulerAsync();
    clk.Advance(60s);
    pub::testing::Wake();
    ASSERT_TRUE(WaitUntil([&] { return pub::CheckTaskByTag("CheckCC"); }));
    EXPECT_EQ(pub::GetAllTask(), std::vector<std::string>{"CheckCC"});
    EXPECT_EQ(DebugLog().find("创建同步网站信息任务"), std::string::npos);
}

TEST_F(JobAdders, APendingBodySaysOnceThatItIsNotReady) {
    testing::SetBodyOverride(nullptr);
    // Every body of the table is built now, so the stand-in runs for a copy of an interval row
    // marked pending, as a row of a later job would be. Static: the scheduler keeps the row's texts.
    static const JobRow pending_row = [] {
        for (const JobRow& r : JobTable())
            if (!r.Daily() && r.list != JobList::kMaster && r.gate == JobGate::kNone && r.extra == JobExtra::kNone) {
                JobRow copy = r;
                copy.pending = "a body built elsewhere";
                copy.body = {};
                return copy;
            }
        return JobRow{};
    }();
    ASSERT_FALSE(pending_row.tag.empty()) << "the table has no plain interval row";
    const JobRow* row = &pending_row;
    pub::StartSchedulerAsync();
    AddJob(*row);
    clk.Advance(row->first_delay);
    pub::testing::Wake();
    const std::string line = "任务未就绪： " + std::string(row->tag);
    ASSERT_TRUE(WaitUntil([&] { return pl::testing::CountOf(DebugLog(), line) == 1; }));
    for (int i = 0; i < 2; ++i) {
        clk.Advance(row->period);
        pub::testing::Wake();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(pl::testing::CountOf(DebugLog(), "任务未就绪："), 1u);
}

}  // namespace
}  // namespace pl::providers
