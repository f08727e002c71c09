/*
 * Runs real programs and scripts through the process, firewall, port and deletion functions and
 * checks what comes back. Command gives bare text, ExecCommandCombined a value or an error, and
 * Exec an outcome with out, err and failure side by side. The Firewall fixture puts logging
 * scripts first on PATH, so a test calls a port function and then compares the drained log with
 * the expected command lines in order. The DeleteAll fixture builds a small tree with a link
 * leading out of it and tests which patterns DeleteFileAll accepts. PATH and FAIL_FW belong to the
 * whole process, so the fixture puts them back after each test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/common/fsutil.h"
#include "core/worker_pool.h"
#include "public/shell.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed and flushed at the end of its statement, before the script can
// be run; Linux refuses to execute a file that is still open for writing.
std::string Script(const pl::testing::TempHome& home, const std::string& name, const std::string& body) {
    const std::string path = home.Home(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

TEST(Shell, CommandTrimsOutputAndHidesFailures) {
    EXPECT_EQ(Command("printf '  word \\n'"), "word");
    // A non-zero exit discards output already written: "partial" was printed, yet the result is
    // empty, so a caller can't tell a failure from a silent success.
    EXPECT_EQ(Command("echo partial; exit 3"), "");
    EXPECT_EQ(Command("echo out; echo err >&2"), "out");  // standard error is dropped
    EXPECT_EQ(Command("cat"), "");                         // standard input is empty
}

TEST(Shell, ExecCommandCombinedOutputsAndErrors) {
    pl::testing::TempHome home;
    const std::string ok = Script(home, "ok.sh", "printf x; printf y >&2; exit 0");
    EXPECT_EQ(ExecCommandCombined(ok, {}).value(), "xy");
    const std::string bad = Script(home, "bad.sh", "printf x; printf y >&2; exit 1");
    // On success both streams come back joined as "xy"; on failure the value is empty and the
    // error takes the status and standard error, so the x is lost.
    auto r = ExecCommandCombined(bad, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Error(), "exit status 1: y");
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(ExecCommandCombined(Script(home, "st.sh", "exit 7"), {}).err().Error(), "exit status 7: ");
    auto missing = ExecCommandCombined("no-such-program-here", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.err().Error().find("executable file not found"), std::string::npos);
    EXPECT_FALSE(ExecCommandCombined(home.Home("absent.sh"), {}).ok());
}

TEST(Shell, ArgumentsAreNeverInterpreted) {
    pl::testing::TempHome home;
    const std::string echo = Script(home, "args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
    const std::string marker = home.Home("pwned");
    // If a shell expanded these, the second would create the marker file, the third would start a
    // command y and the fourth would turn into file names.
    auto r = ExecCommandCombined(echo, {"a b", "$(touch " + marker + ")", "x;y", "*"});
    ASSERT_TRUE(r.ok()) << r.err().Error();
    EXPECT_EQ(*r, "[a b][$(touch " + marker + ")][x;y][*]");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(Shell, LargeOutputOnBothStreamsIsCapturedWhole) {
    // Both pipes fill up at once: reading only one of them at a time would deadlock.
    auto r = Exec("/bin/sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' o & head -c 1000000 /dev/zero | tr '\\0' e >&2; wait"});
    // A million bytes per stream is far more than the usual 64 KiB of a Linux pipe. The shell's
    // wait keeps it alive until the background writer is done, so both counts must be exact.
    ASSERT_TRUE(r.failure.ok()) << r.failure.Error();
    EXPECT_EQ(r.out.size(), 1000000u);
    EXPECT_EQ(r.err.size(), 1000000u);
    EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
}

TEST(Shell, ExitSignalsAndLateClosedPipes) {
    auto killed = Exec("/bin/sh", {"-c", "kill -9 $$"});
    EXPECT_EQ(killed.failure.Error(), "signal: killed");
    // Pipes closed early, the program ends later: its status still counts.
    auto late = Exec("/bin/sh", {"-c", "echo before; exec >&- 2>&-; sleep 0.3; exit 4"});
    EXPECT_EQ(late.out, "before\n");
    EXPECT_EQ(late.failure.Error(), "exit status 4");
}

TEST(Shell, TimeLimitEndsAStuckProgram) {
    using std::chrono::milliseconds;
    // Stuck while writing, and stuck after closing its pipes.
    for (const char* script : {"echo partial; sleep 20", "exec >&- 2>&-; sleep 20"}) {
        SCOPED_TRACE(script);
        const auto start = std::chrono::steady_clock::now();
        // Left alone, the script would sleep for 20 seconds. The bound of 10 seconds below leaves
        // slack for a slow machine and still proves that the limit of 300 ms ended it.
        auto r = Exec("/bin/sh", {"-c", script}, true, true, milliseconds(300));
        EXPECT_EQ(r.failure.Error(), "timed out after 300ms: signal: killed");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    EXPECT_TRUE(Exec("/bin/true", {}, true, true, milliseconds(5000)).failure.ok());
}

TEST(Shell, GrandchildHoldingThePipesDoesNotHoldTheCall) {
    const auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the shell's output pipes, so end of file would come after 20
    // seconds; the call must return once the shell itself has ended.
    auto r = Exec("/bin/sh", {"-c", "sleep 20 & echo $!"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.failure.ok()) << r.failure.Error();
    const int grandchild = std::atoi(r.out.c_str());
    // atoi gives 0 for text that isn't a number, and kill with 0 would signal the test's own
    // process group.
    if (grandchild > 0) kill(grandchild, SIGKILL);
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(Shell, NoZombieAndNoLeakedDescriptors) {
    pl::testing::TempHome home;
    const std::string f = home.Home("held");
    int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0600);  // deliberately not close-on-exec
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec off on the copy, so 57 would reach the child just like fd unless
    // Exec keeps it out.
    ASSERT_EQ(dup2(fd, 57), 57);
    auto r = Exec("/bin/sh", {"-c", "ls /proc/$$/fd"});
    close(57);
    close(fd);
    ASSERT_TRUE(r.failure.ok());
    std::istringstream in(r.out);
    for (std::string n; in >> n;) EXPECT_TRUE(n == "0" || n == "1" || n == "2" || n == "10") << "leaked fd " << n;
    for (int i = 0; i < 5; ++i) Exec("/bin/true", {});
    int status;
    // waitpid gives -1 with ECHILD when the process has no children left; an unreaped one would
    // return its id and a running one 0.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The pool's workers run batch-scheduled; a program a handler starts must not inherit that, and
// the worker goes on batch-scheduled after it.
TEST(Shell, ProgramStartedFromAPoolWorkerRunsWithNormalScheduling) {
    core::internal::WorkerPool pool(1);
    int worker_policy = -1, after = -1;
    ExecOutcome out;
    pool.Submit([&] {
        worker_policy = sched_getscheduler(0);
        out = Exec("cat", {"/proc/self/stat"});
        after = sched_getscheduler(0);
    });
    // The worker writes this test's locals through references, so they must not be read before
    // WaitIdle returns.
    pool.WaitIdle();
    ASSERT_EQ(worker_policy, SCHED_BATCH);
    EXPECT_EQ(after, SCHED_BATCH);
    ASSERT_FALSE(out.failure) << out.failure.Error();
    // The fields after the program's name; the policy is the 41st of the line.
    std::istringstream fields(out.out.substr(out.out.rfind(')') + 2));
    // The program's name may itself hold blanks or brackets, so the split starts two characters
    // after the last ')'. f[0] is then field 3 and field 41 is f[38], which is why 39 entries are
    // needed.
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    ASSERT_GE(f.size(), 39u);
    EXPECT_EQ(f[41 - 3], std::to_string(SCHED_OTHER));
}

TEST(Shell, CheckPort) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    socklen_t len = sizeof a;
    // Bound with port 0, the socket got a free port from the kernel; this reads which one.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    EXPECT_FALSE(CheckPort(port));
    close(s);
    EXPECT_TRUE(CheckPort(port));
    EXPECT_FALSE(CheckPort(0));
    EXPECT_FALSE(CheckPort(70000));
}

// Stand-in ufw and firewall-cmd first on PATH, writing each call to a log.
class Firewall : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = home_.Home("bin");
        fs::create_directories(bin_);
        log_ = home_.Home("calls.log");
        for (const char* name : {"ufw", "firewall-cmd"}) {
            // The log path is fixed now, while $*, $1 and $FAIL_FW are expanded when the script
            // runs. The call is logged before the failure check: with FAIL_FW set to delete, "ufw
            // delete allow 22/tcp" is logged and exits 1, while "ufw reload" exits 0.
            std::ofstream(bin_ + "/" + name) << "#!/bin/sh\necho \"" << name << " $*\" >> " << log_
                                             << "\n[ -n \"$FAIL_FW\" ] && [ \"$1\" = \"$FAIL_FW\" ] && exit 1\nexit 0\n";
            chmod((bin_ + "/" + name).c_str(), 0755);
        }
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
        unsetenv("FAIL_FW");
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("FAIL_FW");
    }
    // An empty file is enough to make the port functions use ufw; the commands themselves go to
    // the script on PATH.
    void WithUfw() {
        fs::create_directories(home_.Root("/usr/sbin"));
        std::ofstream(home_.Root("/usr/sbin/ufw")) << "";
    }
    // Reading removes the log, so a list holds just the calls made since the last reading; without
    // calls the list is empty.
    std::vector<std::string> Calls() {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        fs::remove(log_);
        return out;
    }
    using Lines = std::vector<std::string>;

    pl::testing::TempHome home_;
    std::string bin_, log_, old_path_;
};

TEST_F(Firewall, SinglePortWithUfwAlsoRunsFirewalld) {
    WithUfw();
    ASSERT_TRUE(AllowPortByProtocol("8080", "udp", false).ok());
    EXPECT_EQ(Calls(), (Lines{"ufw allow 8080/udp", "firewall-cmd --permanent --zone=public --add-port=8080/udp"}));
    ASSERT_TRUE(AllowPort("0443").ok());  // plain decimal reaches the firewall
    EXPECT_EQ(Calls(), (Lines{"ufw allow 443/tcp", "ufw reload", "firewall-cmd --permanent --zone=public --add-port=443/tcp",
                              "firewall-cmd --reload"}));
    // An empty protocol means both: ufw takes the bare port in one call, firewall-cmd needs one
    // for tcp and one for udp. The requested reload goes to ufw alone, while AllowPort above
    // reloads both tools.
    ASSERT_TRUE(DeletePortByProtocol("53", "", true).ok());
    EXPECT_EQ(Calls(), (Lines{"ufw delete allow 53", "firewall-cmd --permanent --zone=public --remove-port=53/tcp",
                              "firewall-cmd --permanent --zone=public --remove-port=53/udp", "ufw reload"}));
}

TEST_F(Firewall, FailedFirstStepSkipsItsReload) {
    WithUfw();
    // The scripts compare their first argument, which is delete for ufw but --permanent for
    // firewall-cmd, so just the ufw step fails and "ufw reload" is absent from the log.
    setenv("FAIL_FW", "delete", 1);
    // The first failure comes back; the other tool still runs.
    EXPECT_EQ(DeletePort("22").Error(), "ufw delete allow 22/tcp: exit status 1");
    EXPECT_EQ(Calls(), (Lines{"ufw delete allow 22/tcp", "firewall-cmd --permanent --zone=public --remove-port=22/tcp",
                              "firewall-cmd --reload"}));
    setenv("FAIL_FW", "--permanent", 1);
    EXPECT_EQ(AllowPortByProtocol("53", "udp", true).Error(),
              "firewall-cmd --permanent --zone=public --add-port=53/udp: exit status 1");
    EXPECT_EQ(Calls(), (Lines{"ufw allow 53/udp", "firewall-cmd --permanent --zone=public --add-port=53/udp", "ufw reload"}));
}

TEST_F(Firewall, AToolThatIsNotInstalledIsNoFailure) {
    fs::remove(bin_ + "/firewall-cmd");
    setenv("PATH", bin_.c_str(), 1);
    WithUfw();
    EXPECT_TRUE(AllowPort("8443").ok());
    EXPECT_EQ(Calls(), (Lines{"ufw allow 8443/tcp", "ufw reload"}));
}

TEST_F(Firewall, PortListWithoutUfw) {
    AllowPortsByProtocol({"80", "bad;rm -rf /", "443"}, "", true);
    EXPECT_EQ(Calls(), (Lines{"firewall-cmd --permanent --zone=public --add-port=80/tcp",
                              "firewall-cmd --permanent --zone=public --add-port=80/udp",
                              "firewall-cmd --permanent --zone=public --add-port=443/tcp",
                              "firewall-cmd --permanent --zone=public --add-port=443/udp", "firewall-cmd --reload"}));
    ASSERT_TRUE(ReloadFirewall().ok());
    EXPECT_EQ(Calls(), (Lines{"firewall-cmd --reload"}));
    WithUfw();
    // Once ufw is present, a list goes to ufw alone, unlike a single port, which runs firewall-cmd
    // as well.
    AllowPortsByProtocol({"80"}, "tcp", false);
    EXPECT_EQ(Calls(), (Lines{"ufw allow 80/tcp"}));
}

TEST_F(Firewall, InvalidPortRunsNothing) {
    WithUfw();
    for (const char* bad : {"80;x", "", "0", "65536", "-1", "+80", " 80", "80 ", "8080/tcp", "1e3", "$(id)", "123456"}) {
        EXPECT_FALSE(AllowPort(bad).ok()) << bad;
        EXPECT_FALSE(DeletePort(bad).ok()) << bad;
        EXPECT_FALSE(AllowPortByProtocol(bad, "tcp", true).ok()) << bad;
        EXPECT_FALSE(DeletePortByProtocol(bad, "udp", true).ok()) << bad;
    }
    EXPECT_TRUE(Calls().empty());
}

class DeleteAll : public ::testing::Test {
protected:
    void SetUp() override {
        cache_ = home_.Home("cache");
        other_ = home_.Home("other");
        fs::create_directories(cache_ + "/sub/deeper");
        fs::create_directories(other_);
        std::ofstream(cache_ + "/a") << "a";
        std::ofstream(cache_ + "/sub/deeper/b") << "b";
        std::ofstream(other_ + "/keep") << "k";
        fs::create_directory_symlink(other_, cache_ + "/link-out");
        // 0750 differs from the 0755 that DeleteFileAll gives a new folder, so the mode shows
        // whether the folder was kept or made anew.
        chmod(cache_.c_str(), 0750);
    }
    pl::testing::TempHome home_;
    std::string cache_, other_;
};

TEST_F(DeleteAll, EmptiesTheFolderInPlaceWithoutFollowingLinks) {
    EXPECT_TRUE(DeleteFileAll(cache_ + "/*", {cache_}));
    EXPECT_TRUE(fs::is_directory(cache_));
    EXPECT_TRUE(fs::is_empty(cache_));
    struct stat st {};
    stat(cache_.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_TRUE(fs::exists(other_ + "/keep"));  // the link went, not what it points to
}

TEST_F(DeleteAll, MissingFolderIsCreated) {
    const std::string fresh = cache_ + "/sub/new";
    EXPECT_TRUE(DeleteFileAll(fresh + "/*", {cache_}));
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(DeleteAll, RefusesBadPatternsAndForeignFolders) {
    const std::string refused[] = {"",  "/",       "/*",   ".",     "..",        "./",   "../",  "//*",
                                   "tmp/x/*", cache_, cache_ + "/", cache_ + "*", other_ + "/*",
                                   cache_ + "/../other/*", cache_ + "/link-out/*", home_.home() + "/*"};
    for (const auto& p : refused) EXPECT_FALSE(DeleteFileAll(p, {cache_})) << p;
    // An empty list, the root and a relative path permit nothing, although the pattern is the one
    // that works above.
    EXPECT_FALSE(DeleteFileAll(cache_ + "/*", {}));
    EXPECT_FALSE(DeleteFileAll(cache_ + "/*", {"/"}));
    EXPECT_FALSE(DeleteFileAll(cache_ + "/*", {"relative/cache"}));
    EXPECT_TRUE(fs::exists(cache_ + "/a"));
    EXPECT_TRUE(fs::exists(other_ + "/keep"));
}

}  // namespace
}  // namespace pl::pub
