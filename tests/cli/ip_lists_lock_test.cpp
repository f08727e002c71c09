// The maintenance command line and the console share the lock of each engine file.
#include <chrono>
#include <thread>

#include "cli/cli_fixture.h"
#include "public/engine_files.h"
#include "startup/console_process.h"

namespace pl::cli {
namespace {

TEST_F(CliTest, TheCommandLineWaitsForTheConsolesLockOfTheFile) {
    pl::testing::WriteText(RulePath("ip_white.json"), "[]");
    auto held = pub::EngineFileLock::Acquire(RulePath("ip_white.json"));
    ASSERT_TRUE(held.ok());
    // The real program, a separate process, as an administrator runs it beside the console.
    pl::testing::ChildProcess cli(pl::testing::ConsoleBinary(), {"add_ip_list", "0", "0", "10.0.0.7"}, home_.home(),
                                  "cli");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(cli.Running());
    EXPECT_EQ(pl::testing::ReadText(RulePath("ip_white.json")), "[]");
    held = pub::EngineFileLock();
    EXPECT_TRUE(pl::testing::ExitedWith(cli.Wait(std::chrono::seconds(30)), 0)) << cli.Out() << cli.Err();
    EXPECT_EQ(JsonDecode(pl::testing::ReadText(RulePath("ip_white.json"))).value().size(), 1u);
}

}  // namespace
}  // namespace pl::cli
