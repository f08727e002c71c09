/*
 * Exercises the debug mode against real files, processes and sockets: the folder watch that
 * restarts nginx, the restart itself, and the diagnostics page. The two watch tests run
 * RunDebugLoop on a second thread with a counting callback in place of a real restart, write files
 * from the test thread, then close the watcher so that the loop returns and can be joined. The
 * restart test puts scripts where RestartNginx finds them and reads the call order from one shared
 * log. The last test fetches the page with curl.
 */
#include "startup/debug_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "public/shell.h"
#include "startup/console_process.h"
#include "support/temp_home.h"

namespace pl::startup {
namespace {

using namespace std::chrono_literals;

// Creates the file and writes it with one write call, so a path that did not exist yet gives a
// single modification. The ASSERT macros need a void function, and a failure here ends only this
// helper, not the calling test.
void WriteOnce(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "x\n", 2), 2);
    close(fd);
}

// Which changes of the watched folder restart nginx: writes to engine code directly inside it.
TEST(DebugWatch, OnlyWritesToEngineCodeInTheFolderRestartNginx) {
    pl::testing::TempHome home;
    const std::string dir = home.Home("waf");
    ASSERT_FALSE(common::MkdirAll(dir + "/lib"));
    auto w = DirWatcher::Create();
    ASSERT_TRUE(w.ok()) << w.err().Error();
    std::shared_ptr<DirWatcher> watcher = w.value();
    ASSERT_FALSE(watcher->Add(dir));

    // Atomic because the loop's thread changes them while the test thread reads them.
    std::atomic<int> restarts{0};
    std::atomic<bool> ended{false};
    std::thread loop([&] {
        RunDebugLoop(*watcher, [&] {
            ++restarts;
            return Err();
        });
        ended = true;
    });

    const struct {
        const char* what;
        std::function<void()> change;
        // Restarts expected from the change alone, without the marker's own. The cases run in
        // order and share the folder: the last one removes the waf.lua that the first one wrote.
        int restarts;
    } cases[] = {
        {"write to .lua", [&] { WriteOnce(dir + "/waf.lua"); }, 1},
        {"write to .so", [&] { WriteOnce(dir + "/engine.so"); }, 1},
        {"editor backup", [&] { WriteOnce(dir + "/waf.lua~"); }, 0},
        {"other name", [&] { WriteOnce(dir + "/config.json"); }, 0},
        {"file in a subfolder", [&] { WriteOnce(dir + "/lib/util.lua"); }, 0},
        {"new empty file", [&] { close(open((dir + "/empty.lua").c_str(), O_WRONLY | O_CREAT, 0644)); }, 0},
        {"renamed into place", [&] {
             WriteOnce(home.Home("staged.lua"));
             std::filesystem::rename(home.Home("staged.lua"), dir + "/moved.lua");
         }, 0},
        {"removed", [&] { std::filesystem::remove(dir + "/waf.lua"); }, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        // For the first case before is 0: waf.lua makes it 1, marker1.lua makes it 2, and 2 - 0 -
        // 1 gives the expected 1. A backup file adds nothing, so only its marker counts and the
        // result is 0.
        const int before = restarts;
        c.change();
        // A write to a new code file after the change: once it is counted, the change has been
        // handled. (Rewriting an existing file would count twice: truncation and write.)
        WriteOnce(dir + "/marker" + std::to_string(++n) + ".lua");
        ASSERT_TRUE(pl::testing::WaitUntil([&] { return restarts >= before + c.restarts + 1; }, 10s)) << c.what;
        // The wait above ends as soon as the count is high enough; this pause lets a surplus
        // restart show up in the exact comparison.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(restarts - before - 1, c.restarts) << c.what;
    }

    // Closing must come before the join, since it is what makes RunDebugLoop return.
    watcher->Close();
    loop.join();
    EXPECT_TRUE(ended);
}

TEST(DebugWatch, RestartFailureIsLoggedAndTheLoopGoesOn) {
    pl::testing::TempHome home;
    auto w = DirWatcher::Create();
    ASSERT_TRUE(w.ok());
    std::shared_ptr<DirWatcher> watcher = w.value();
    ASSERT_FALSE(watcher->Add(home.home()));
    EXPECT_TRUE(watcher->Add(home.Home("missing")));  // an error, not a crash
    std::atomic<int> calls{0};
    // The first call fails and the second succeeds, so a count of 2 is reached only if the loop
    // outlives a failed restart.
    std::thread loop([&] { RunDebugLoop(*watcher, [&] { return ++calls == 1 ? Err("no nginx") : Err(); }); });
    WriteOnce(home.Home("a.lua"));
    WriteOnce(home.Home("b.lua"));
    EXPECT_TRUE(pl::testing::WaitUntil([&] { return calls == 2; }, 10s));
    watcher->Close();
    loop.join();
}

TEST(DebugWatch, RestartRunsTheServiceScriptThenTheContainer) {
    pl::testing::TempHome home;
    const std::string log = home.Home("calls");
    // A stand-in container command first on PATH.
    const std::string bin = home.Home("bin");
    ASSERT_FALSE(common::MkdirAll(bin));
    ASSERT_FALSE(common::WriteFileAtomic(bin + "/docker", "#!/bin/sh\necho \"docker $*\" >> '" + log + "'\n", 0755));
    const std::string path = bin + ":" + (getenv("PATH") ? getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    unsetenv("PALISOR_DOCKER");

    const std::string script = common::HostPath("/www/palisor/plw.init");
    ASSERT_FALSE(common::MkdirAll(common::DirName(script)));
    ASSERT_FALSE(common::WriteFileAtomic(script, "echo \"script $1\" >> '" + log + "'\nexit 0\n", 0755));
    EXPECT_FALSE(RestartNginx());
    // With exit 0 the script alone was enough; exit 3 makes RestartNginx fall back to the
    // container, and it still reports success. Hence two script lines and one docker line in the
    // log.
    ASSERT_FALSE(common::WriteFileAtomic(script, "echo \"script $1\" >> '" + log + "'\nexit 3\n", 0755));
    EXPECT_FALSE(RestartNginx());
    auto calls = common::ReadFile(log);
    EXPECT_EQ(calls.value(), "script nginx_restart\nscript nginx_restart\ndocker restart palisor_nginx\n");
}

TEST(Diagnostics, PageOnLoopbackAndTheListenerEndsWhenThePortIsTaken) {
    const int port = pl::testing::FreeLoopbackPort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    // Detached because the listener keeps serving past the end of the test; the address is
    // captured by value so the thread does not depend on this stack frame.
    std::thread([addr] { (void)ServeDiagnostics(addr); }).detach();
    std::string reply;
    ASSERT_TRUE(pl::testing::WaitUntil(
        [&] {
            auto r = pub::ExecCommandCombined("curl", {"-s", "-i", "http://" + addr + "/"});
            reply = r.ok() ? r.value() : std::string();
            return r.ok();
        },
        10s));
    EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
    // The process id in the page shows that this very process answered.
    EXPECT_NE(reply.find("<td>" + std::to_string(getpid()) + "</td>"), std::string::npos) << reply;
    auto missing = pub::ExecCommandCombined("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "http://" + addr + "/x"});
    EXPECT_EQ(missing.value(), "404");

    // Port in use: the second listener gives its error at once.
    EXPECT_TRUE(ServeDiagnostics(addr));
    EXPECT_TRUE(ServeDiagnostics("nonsense"));
}

}  // namespace
}  // namespace pl::startup
