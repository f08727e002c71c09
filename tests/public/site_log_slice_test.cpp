// Daily rotation of the site logs on a temporary tree (a controlled node, so the site ids come
// from siteid.json), with nginx's test and reload by the container stand-in.
#include "public/site_log_slice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/compress/zip.h"
#include "public/public.h"
#include "standins/standins.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

namespace fs = std::filesystem;
using pl::testing::ReadText;
using pl::testing::WriteText;

class SliceSiteLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteText(common::AbsPath("./data/.cluster-state"), "2");
        ASSERT_FALSE(common::MkdirAll(Root("/www/palisor/nginx/logs")));
        testing::SetSliceQuietPeriod(std::chrono::milliseconds(300), std::chrono::seconds(10));
    }
    void TearDown() override { testing::SetSliceQuietPeriod(std::chrono::seconds(2), std::chrono::seconds(60)); }
    // Registers a_com with an empty access log and a writer that opened it before the run: it
    // writes into what it holds, one line every gap, until nginx was told to reopen (or reload)
    // and then `after` lines more, as a worker finishing its requests after the reopen does.
    std::thread HeldWriter(int after, std::chrono::milliseconds gap, std::atomic<int>& lines) {
        Register(R"({"a_com":"a_com"})");
        WriteText(Log("a_com.log"), "");
        const int fd = ::open(Log("a_com.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return std::thread([this, fd, after, gap, &lines] {
            auto told = [this] {
                for (const auto& c : stand_.DockerCalls())
                    if (c.find("nginx -s re") != std::string::npos) return true;
                return false;
            };
            for (int left = after; left > 0;) {
                const std::string line = "held " + std::to_string(lines) + "\n";
                EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
                ++lines;
                if (left < after || told()) --left;
                std::this_thread::sleep_for(gap);
            }
            ::close(fd);
        });
    }
    static std::string HeldLines(int from, int to) {
        std::string out;
        for (int i = from; i < to; ++i) out += "held " + std::to_string(i) + "\n";
        return out;
    }
    std::string Root(const std::string& abs) const { return home_.Root(abs); }
    std::string Log(const std::string& name) const { return Root("/www/palisor/nginx/logs/" + name); }
    std::string Archives(const std::string& site, const std::string& kind) const {
        return Root("/www/palisor/vhost/history_backups/logs/" + site + "/" + kind + "_log");
    }
    void Register(const std::string& json) { WriteText(Root("/www/palisor/nginx/conf.d/other/siteid.json"), json); }
    std::string Progress() const { return ReadText(common::AbsPath("./logs/slice_site_log.log")); }
    std::vector<std::string> Files(const std::string& dir) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().string());
        return out;
    }
    // The text of the one log inside an archive.
    std::string Unzipped(const std::string& archive, const std::string& name) {
        const std::string dir = home_.Home("unzipped");
        fs::remove_all(dir);
        EXPECT_FALSE(compress::Unzip(archive, dir));
        return ReadText(dir + "/" + name);
    }

    pl::testing::TempHome home_;
    standins::Standins stand_{home_};
};

TEST_F(SliceSiteLogTest, LinesWrittenDuringTheRunAreKeptAndEachLogIsArchived) {
    Register(R"({"a_com":"a_com","b_com":"b_com"})");
    WriteText(Log("a_com.error.log"), "boom\n");
    WriteText(Log("a_com.log"), "");
    // A writer that opens the log for every line, as nginx does after it reopens its logs.
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (!stop) {
            const int fd = ::open(Log("a_com.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            const std::string line = "line " + std::to_string(written.load()) + "\n";
            if (fd >= 0) {
                EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
                ::close(fd);
                ++written;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    while (written < 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SliceSiteLog();
    stop = true;
    writer.join();

    const auto access = Files(Archives("a_com", "access"));
    const auto error = Files(Archives("a_com", "error"));
    ASSERT_EQ(access.size(), 1u);
    ASSERT_EQ(error.size(), 1u);
    EXPECT_TRUE(Files(Archives("a_com", "slow")).empty());
    EXPECT_EQ(Unzipped(error[0], "a_com.error.log"), "boom\n");
    // Every line is in the archive or in the live log, in order, once.
    const std::string all = Unzipped(access[0], "a_com.log") + ReadText(Log("a_com.log"));
    std::ostringstream want;
    for (int i = 0; i < written; ++i) want << "line " << i << "\n";
    EXPECT_EQ(all, want.str());
    EXPECT_GT(Unzipped(access[0], "a_com.log").size(), 0u);
    EXPECT_TRUE(common::PathExists(Log("a_com.error.log")));  // started afresh

    // One reopen for the run; the history names all three archives of the run.
    EXPECT_EQ(stand_.DockerCalls(), (std::vector<std::string>{"exec palisor_nginx nginx -s reopen"}));
    Json history = JsonDecode(ReadText(Root("/www/palisor/vhost/slice_log_json/a_com.json"))).value();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["access"], access[0]);
    EXPECT_EQ(history[0]["error"], error[0]);
    EXPECT_NE(history[0]["slow"].get<std::string>().find("/slow_log/a_com_slow_"), std::string::npos);
    EXPECT_FALSE(common::PathExists(Root("/www/palisor/vhost/slice_log_json/b_com.json")));

    const std::string progress = Progress();
    EXPECT_NE(progress.find("开始切割网站日志..."), std::string::npos);
    EXPECT_NE(progress.find(" 日志文件不存在:" + Log("a_com.slow.log") + ",跳过此日志文件日志切割"), std::string::npos);
    EXPECT_NE(progress.find(" 日志文件不存在:" + Log("b_com.log")), std::string::npos);
    EXPECT_NE(progress.find(" 压缩日志文件成功:" + Log("a_com.log") + "\n压缩后文件名为：" + access[0]),
              std::string::npos);
    EXPECT_EQ(progress.substr(progress.size() - std::string("切割网站日志任务已执行\n").size()),
              "切割网站日志任务已执行\n");
}

TEST_F(SliceSiteLogTest, HistoryKeepsTheNewestRunsAndDeletesTheOldestArchives) {
    Register(R"({"a_com":"a_com"})");
    WriteText(Log("a_com.log"), "x\n");
    Json history = Json::array();
    std::vector<std::string> oldest;
    for (size_t i = 0; i < kSliceHistoryMax; ++i) {
        Json e = Json::object();
        for (const char* kind : {"access", "error", "slow"}) {
            const std::string p = Archives("a_com", kind) + "/old_" + std::to_string(i) + ".zip";
            e[kind] = p;
            if (i == 0) {
                WriteText(p, "z");
                oldest.push_back(p);
            }
        }
        history.push_back(e);
    }
    WriteText(Root("/www/palisor/vhost/slice_log_json/a_com.json"), JsonDump(history));
    SliceSiteLog();
    Json now = JsonDecode(ReadText(Root("/www/palisor/vhost/slice_log_json/a_com.json"))).value();
    ASSERT_EQ(now.size(), kSliceHistoryMax);
    EXPECT_EQ(now[0], history[1]);
    for (const auto& p : oldest) {
        EXPECT_FALSE(common::PathExists(p)) << p;
        EXPECT_NE(Progress().find("清理过期日志文件成功:" + p), std::string::npos);
    }
}

TEST_F(SliceSiteLogTest, SitesThatCannotBeRotatedKeepTheirLogs) {
    Register(R"({"a_com":"a_com","../x":"x"})");
    WriteText(Log("a_com.log"), "keep\n");
    WriteText(Root("/www/palisor/vhost/slice_log_json/a_com.json"), "not json");
    SliceSiteLog();
    EXPECT_EQ(ReadText(Log("a_com.log")), "keep\n");
    EXPECT_TRUE(Files(Archives("a_com", "access")).empty());
    EXPECT_TRUE(stand_.DockerCalls().empty());
}

TEST_F(SliceSiteLogTest, ARefusedReopenPutsTheLogsBack) {
    Register(R"({"a_com":"a_com"})");
    WriteText(Log("a_com.log"), "keep\n");
    stand_.DockerComplain("reopen", "nginx: [error] invalid PID number \"\" in \"/run/nginx.pid\"\n", 1);
    SliceSiteLog();
    EXPECT_EQ(ReadText(Log("a_com.log")), "keep\n");
    EXPECT_TRUE(Files(Archives("a_com", "access")).empty());
    EXPECT_NE(Progress().find(" nginx重新打开日志失败:nginx: [error] invalid PID number"), std::string::npos);
    EXPECT_EQ(stand_.DockerCalls(), (std::vector<std::string>(2, "exec palisor_nginx nginx -s reopen")));
}

// A writer that still holds the moved log after the reopen: its lines land in the archive, never
// in a file already archived and deleted.
TEST_F(SliceSiteLogTest, AWriterStillHoldingTheMovedLogLosesNoLine) {
    // A pause of the writer as long as the quiet period would end the wait early.
    testing::SetSliceQuietPeriod(std::chrono::seconds(2), std::chrono::seconds(20));
    std::atomic<int> lines{0};
    std::thread writer = HeldWriter(20, std::chrono::milliseconds(30), lines);
    SliceSiteLog();
    writer.join();
    const auto access = Files(Archives("a_com", "access"));
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(Unzipped(access[0], "a_com.log"), HeldLines(0, lines));
    EXPECT_EQ(ReadText(Log("a_com.log")), "");
    EXPECT_FALSE(common::PathExists(Root("/www/palisor/nginx/logs/.slicing/a_com.log")));
}

// A moved log still growing when the wait ends stays aside, whole, for the next run.
TEST_F(SliceSiteLogTest, ALogStillGrowingAfterTheWaitIsArchivedByTheNextRun) {
    // The wait ends before any quiet period could pass.
    testing::SetSliceQuietPeriod(std::chrono::seconds(1), std::chrono::milliseconds(600));
    std::atomic<int> lines{0};
    std::thread writer = HeldWriter(30, std::chrono::milliseconds(40), lines);
    SliceSiteLog();
    EXPECT_TRUE(Files(Archives("a_com", "access")).empty());
    EXPECT_NE(Progress().find(" 日志文件仍在写入，下次切割时压缩:" + Log(".slicing/a_com.log")), std::string::npos);
    writer.join();
    testing::SetSliceQuietPeriod(std::chrono::milliseconds(300), std::chrono::seconds(10));
    SliceSiteLog();
    const auto access = Files(Archives("a_com", "access"));
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(Unzipped(access[0], "a_com.log"), HeldLines(0, lines));
    EXPECT_FALSE(common::PathExists(Log(".slicing/a_com.log")));
}

TEST_F(SliceSiteLogTest, ANodeWithoutItsRegistryEndsTheRun) {
    SliceSiteLog();
    const std::string path = Root("/www/palisor/nginx/conf.d/other/siteid.json");
    EXPECT_NE(Progress().find("读取文件失败:" + path + "\n退出日志切割任务"), std::string::npos);
    EXPECT_NE(Progress().find("切割网站日志任务已执行\n"), std::string::npos);
}

TEST(ReplaceDate, StampOfATime) { EXPECT_EQ(ReplaceDate("2024-05-31 00:00:01"), "2024-05-31_000001"); }

}  // namespace
}  // namespace pl::pub
