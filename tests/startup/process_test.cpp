/*
 * Checks how a start-up reads a pid file, walks and kills process trees, and stops an earlier copy
 * of the same program. The tests use real child processes and the system's process table, so they
 * poll with a time limit wherever a fork, an exec or an exit needs time. Tree supplies a known
 * family of processes, and Gone decides when one of them has ended.
 */
#include "startup/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/common/fsutil.h"
#include "startup/console_process.h"
#include "support/temp_home.h"

namespace pl::startup {
namespace {

using namespace std::chrono_literals;
using pl::testing::ChildProcess;
using pl::testing::WaitUntil;

// A trailing newline is refused, so the pid must be written without one. Leading zeros stay
// decimal ("0012" is 12), a plus sign is allowed, and 99999999999 is refused because it does not
// fit pid_t.
TEST(PidFile, OnlyTheWholeTextAsAPositiveDecimalNamesAProcess) {
    const struct {
        const char* text;
        std::optional<pid_t> want;
    } cases[] = {
        {"1234", 1234},  {"+77", 77},         {"1234\n", std::nullopt}, {" 1234", std::nullopt},
        {"", std::nullopt}, {"-1", std::nullopt}, {"0", std::nullopt},     {"12a", std::nullopt},
        {"+", std::nullopt}, {"99999999999", std::nullopt}, {"0012", 12},
    };
    for (const auto& c : cases) EXPECT_EQ(ParsePid(c.text), c.want) << "'" << c.text << "'";
}

// Ended: no longer in the table, or a zombie that whoever adopted it has not reaped yet.
bool Gone(pid_t pid) {
    if (!ProcessExists(pid)) return true;
    auto stat = common::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat.ok()) return true;
    // The state follows the program name, which stands in parentheses and may itself contain one.
    // Searching from the end copes with that: in "12 (a) b) Z 1" the last parenthesis plus two is
    // Z.
    const size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// A shell with two sleeping children, each with a child of its own.
struct Tree {
    // Declared before the shell, so the directory outlives the process that runs in it.
    pl::testing::TempHome home;
    // Each wait keeps its shell alive as the parent of the sleep it started, so the tree keeps its
    // shape.
    ChildProcess shell{"sh", {"-c", "sh -c 'sleep 120 & wait' & sh -c 'sleep 120 & wait' & wait"}, home.home(), "tree"};

    // Walks down with a stack and leaves out the shell itself. A process whose children cannot be
    // listed is passed over, as it may have ended meanwhile.
    std::vector<pid_t> Descendants() {
        std::vector<pid_t> all;
        std::vector<pid_t> next{shell.pid()};
        while (!next.empty()) {
            const pid_t p = next.back();
            next.pop_back();
            auto kids = ListChildren(p);
            if (!kids.ok()) continue;
            for (pid_t k : kids.value()) {
                all.push_back(k);
                next.push_back(k);
            }
        }
        return all;
    }
    // Two inner shells and their two sleeps.
    bool Complete() { return Descendants().size() == 4; }
};

TEST(ProcessTree, ChildrenAreListedFromTheProcessTable) {
    Tree t;
    ASSERT_TRUE(WaitUntil([&] { return t.Complete(); }, 10s));
    auto kids = ListChildren(t.shell.pid());
    ASSERT_TRUE(kids.ok());
    ASSERT_EQ(kids->size(), 2u);
    EXPECT_LT((*kids)[0], (*kids)[1]);
    auto none = ListChildren(kids->front());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->size(), 1u);
    EXPECT_FALSE(ListChildren(1, "/no/such/proc").ok());
}

TEST(ProcessTree, KillTreeStopsEveryDescendantUnlessSpared) {
    Tree t;
    ASSERT_TRUE(WaitUntil([&] { return t.Complete(); }, 10s));
    // Taken before the kill: once a parent dies its children are adopted elsewhere and can no
    // longer be found from the shell.
    const auto all = t.Descendants();

    KillTree(t.shell.pid(), {t.shell.pid()});  // spared: nothing happens
    // Leaves time for a wrongly sent signal to take effect before the tree is looked at.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(t.shell.Running());
    for (pid_t p : all) EXPECT_TRUE(ProcessExists(p));

    KillTree(t.shell.pid(), {});
    EXPECT_TRUE(pl::testing::KilledBy(t.shell.Wait(10s), SIGKILL));
    // The deeper processes are not children of this test, so it cannot reap them; Gone therefore
    // also accepts a zombie.
    for (pid_t p : all) EXPECT_TRUE(WaitUntil([&] { return Gone(p); }, 10s)) << p;
}

TEST(ProcessTree, ThisProcessAndItsAncestorsAreKnown) {
    const auto spared = SelfAndAncestors();
    EXPECT_TRUE(spared.count(getpid()));
    EXPECT_TRUE(spared.count(getppid()));
    EXPECT_TRUE(RunsThisProgram(getpid()));
    pl::testing::TempHome home;
    ChildProcess other("sleep", {"60"}, home.home(), "sleep");
    // Between fork and exec the child still runs this test's own program, so the answer is true
    // for a moment.
    ASSERT_TRUE(WaitUntil([&] { return !RunsThisProgram(other.pid()); }, 10s));  // once exec'd
    EXPECT_FALSE(spared.count(other.pid()));
}

TEST(EarlierCopy, OnlyACopyOfThisProgramIsStopped) {
    pl::testing::TempHome home;
    const std::string pid_file = home.Home("data/.pid");
    ASSERT_FALSE(common::MkdirAll(home.Home("data")));
    EXPECT_EQ(StopEarlierCopy(pid_file), EarlierCopy::kNone);  // no file

    ChildProcess other("sleep", {"60"}, home.home(), "sleep");
    ASSERT_TRUE(WaitUntil([&] { return !RunsThisProgram(other.pid()); }, 10s));
    ASSERT_FALSE(common::WriteFileAtomic(pid_file, std::to_string(other.pid())));
    EXPECT_EQ(StopEarlierCopy(pid_file), EarlierCopy::kNotOurs);
    EXPECT_TRUE(other.Running());

    // This very process, e.g. after a restart of the start-up in the same process.
    ASSERT_FALSE(common::WriteFileAtomic(pid_file, std::to_string(getpid())));
    EXPECT_EQ(StopEarlierCopy(pid_file), EarlierCopy::kNotOurs);

    // A process that has ended: nothing to do.
    kill(other.pid(), SIGKILL);
    // Waiting reaps the child, so its pid leaves the process table and does not linger as a
    // zombie.
    other.Wait(10s);
    ASSERT_FALSE(common::WriteFileAtomic(pid_file, std::to_string(other.pid())));
    EXPECT_EQ(StopEarlierCopy(pid_file), EarlierCopy::kNone);
}

}  // namespace
}  // namespace pl::startup
