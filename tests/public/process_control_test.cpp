// The real process control: a restart is an exec of the same program file in the same process,
// with nothing of the old image left open; a hand-over runs the script only after the console
// ended.
#include "public/process_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/common/fsutil.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMark = "PL_RESTART_TEST_MARK";
constexpr const char* kFd = "PL_RESTART_TEST_FD";

// The re-started image of RestartReplacesTheImageInTheSameProcess lands here: it reports its pid
// and whether the socket of the old image is still open, and ends.
class RestartedImage : public ::testing::Environment {
public:
    void SetUp() override {
        const char* mark = std::getenv(kMark);
        if (!mark || !*mark) return;
        const int fd = std::atoi(std::getenv(kFd) ? std::getenv(kFd) : "-1");
        const bool open = fd >= 0 && fcntl(fd, F_GETFD) >= 0;
        const std::string line = std::to_string(getpid()) + (open ? " open" : " closed");
        (void)common::WriteFileAtomic(mark, line);
        std::_Exit(0);
    }
};
const auto* const kRestartedImage = ::testing::AddGlobalTestEnvironment(new RestartedImage);

std::string WaitForFile(const std::string& path, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto r = common::ReadFile(path);
        if (r.ok() && !r->empty()) return *r;
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

TEST(ProcessControl, RestartReplacesTheImageInTheSameProcess) {
    pl::testing::TempHome home;
    const std::string mark = home.Home("restarted");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An inherited listener would keep the port of the old image busy.
        const int sock = socket(AF_INET, SOCK_STREAM, 0);
        setenv(kMark, mark.c_str(), 1);
        setenv(kFd, std::to_string(sock).c_str(), 1);
        ProcessControl().RestartSelf();
        std::this_thread::sleep_for(10s);
        std::_Exit(3);  // the exec did not happen
    }
    const std::string got = WaitForFile(mark, 20s);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(got, std::to_string(child) + " closed");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcessControl, HandOverRunsTheScriptAfterTheConsoleEnded) {
    pl::testing::TempHome home;
    const std::string script = home.Home("plw.init");
    const std::string log = home.Home("error.log");
    const std::string out = home.Home("script.out");
    // The script notes its action and whether the console (its former parent) still runs.
    pl::testing::WriteText(script,
                           "p=\"$(cat " + home.Home("console.pid") + ")\"\n"
                           "if kill -0 \"$p\" 2>/dev/null && [ \"$(ps -o stat= -p \"$p\" | cut -c1)\" != Z ]; "
                           "then s=running; else s=gone; fi\n"
                           "echo \"$1 $s\" > " + out + "\necho logged\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)common::WriteFileAtomic(home.Home("console.pid"), std::to_string(getpid()));
        ProcessControl().HandOverToScript(script, "17", log);
        std::_Exit(3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(WaitForFile(out, 20s), "17 gone\n");
    EXPECT_EQ(WaitForFile(log, 5s), "logged\n");
}

TEST(ProcessControl, SelfProgramIsThisTestProgram) {
    EXPECT_NE(SelfProgramPath().find("palisor_tests"), std::string::npos) << SelfProgramPath();
}

}  // namespace
}  // namespace pl::pub
