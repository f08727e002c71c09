#include "public/write_leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "public/engine_files.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using namespace std::chrono_literals;
using pl::testing::WriteText;

TEST(WriteTemporaryName, OnlyTheAtomicWritersOwnPattern) {
    struct Case {
        const char* name;
        bool leftover;
    } cases[] = {
        {".site.json.tmp-a1B2c3", true},
        {".5_example_com.conf.tmp-XXXXXX", true},
        {".a.tmp-000000", true},
        {"site.json.tmp-a1B2c3", false},    // no leading dot
        {".site.json.tmp-a1B2c", false},    // five random letters
        {".site.json.tmp-a1B2c3d", false},  // seven
        {".site.json.tmp-a1B2c!", false},
        {".tmp-a1B2c3", false},  // no name before the mark
        {".site.json", false},
        {".site.json.bak", false},
    };
    for (const auto& c : cases) EXPECT_EQ(common::IsWriteTemporary(c.name), c.leftover) << c.name;
}

// A sweep of earlier processes' leftovers: old temporaries go, fresh ones and everything else
// stay, no link is followed, and a temporary whose target a writer holds is left to it.
TEST(WriteLeftovers, RemovesOnlyOldLeftoversOfTheWritersFolders) {
    pl::testing::TempHome home;
    const std::string confd = home.Root("/www/palisor/nginx/conf.d");
    const std::string outside = home.Root("/elsewhere");
    const std::vector<std::string> old_ones = {
        confd + "/waf/config/.site.json.tmp-Ab12Cd",
        confd + "/user/.a_com.conf.tmp-000aaa",
        home.Home("config/.sysconfig.json.tmp-zzZZ99"),
        home.Home("ssl/privateKey.pem.new"),
    };
    const std::vector<std::string> kept = {
        confd + "/waf/config/site.json",
        confd + "/waf/config/.site.json.bak",
        confd + "/vhost/a_com.conf.new",  // ".new" is the certificate pair's alone
        outside + "/.site.json.tmp-Ab12Cd",
        confd + "/waf/rule/.customize.json.tmp-Held01",
        confd + "/waf/rule/.cc.json.tmp-Fresh1",
    };
    for (const auto& p : old_ones) WriteText(p, "x");
    for (const auto& p : kept) WriteText(p, "x");
    ASSERT_EQ(symlink(outside.c_str(), (confd + "/linked").c_str()), 0);
    const auto before = std::chrono::system_clock::now() + 1h;
    // Written after the sweep's process started: another writer's.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(before) + 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (confd + "/waf/rule/.cc.json.tmp-Fresh1").c_str(), later, 0), 0);

    std::vector<std::string> removed;
    {
        auto held = EngineFileLock::Acquire(confd + "/waf/rule/customize.json");
        ASSERT_TRUE(held.ok());
        // The lock is re-entrant for its thread: hold it from another one, as a writer would.
        std::thread([&] { removed = RemoveWriteLeftovers(ConsoleWriteFolders(), before); }).join();
    }
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> want = old_ones;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(removed, want);
    for (const auto& p : old_ones) EXPECT_FALSE(common::PathExists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(common::PathExists(p)) << p;
}

// A kill inside the retest of a refusal leaves the change's own file aside: it goes back to its
// name when nothing took that since, and is an older copy to remove otherwise. Elsewhere the name
// means nothing to the sweep.
TEST(WriteLeftovers, ARetestsFileLeftAsideGoesBackOrGoes) {
    pl::testing::TempHome home;
    const std::string confd = home.Root("/www/palisor/nginx/conf.d");
    struct Case {
        std::string left, own;  // the file left aside; the name nginx loads
        bool own_taken;         // written again since
        bool swept;             // by the sweep's own rule
    } cases[] = {
        {confd + "/vhost/a_com_0.conf.without-test", confd + "/vhost/a_com_0.conf", false, true},
        {confd + "/stream/tcp.conf.without-test", confd + "/stream/tcp.conf", false, true},
        {confd + "/vhost/b_com_0.conf.without-test", confd + "/vhost/b_com_0.conf", true, true},
        {confd + "/user/c_com_0.conf.without-test", confd + "/user/c_com_0.conf", false, false},
    };
    for (const auto& c : cases) {
        WriteText(c.left, "left aside");
        if (c.own_taken) WriteText(c.own, "written since");
    }
    const auto removed = RemoveWriteLeftovers(ConsoleWriteFolders(), std::chrono::system_clock::now() + 1h);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        EXPECT_EQ(common::PathExists(c.left), !c.swept);
        if (!c.swept) continue;
        EXPECT_EQ(pl::testing::ReadText(c.own), c.own_taken ? "written since" : "left aside");
        EXPECT_EQ(std::count(removed.begin(), removed.end(), c.left), c.own_taken ? 1 : 0);
    }
}

TEST(WriteLeftovers, ProcessStartIsBeforeTheTestRan) {
    std::this_thread::sleep_for(50ms);
    const auto seen = std::chrono::system_clock::now();
    const auto start = ProcessStartTime();
    EXPECT_LT(start, seen);
    EXPECT_GT(start, seen - 1h);
}

}  // namespace
}  // namespace pl::pub
