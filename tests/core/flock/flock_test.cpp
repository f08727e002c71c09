/*
 * Checks the file lock and the retry loop around it: taking, refusing and releasing a lock within
 * one process, against a second process, and with a context that ends the attempts. Locks are
 * tried on a file in a temporary home. The two-process test uses pipes to order its steps, so the
 * child surely holds the lock before the parent tries it. TryCtx is also run with plain functions
 * that count their calls, which needs no file at all.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "core/common/context.h"
#include "core/flock/flock.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::flock {
namespace {

using namespace std::chrono_literals;

TEST(Flock, CreatesTheFileLocksAndReenters) {
    pl::testing::TempHome home;
    const std::string path = home.Home("lock");
    Flock f(path);
    auto r = f.TryLock();
    ASSERT_TRUE(r.ok()) << r.err().Error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(pl::testing::FileMode(path), 0600u);
    EXPECT_TRUE(f.TryLock().value());  // a second attempt by the holder answers true at once
    EXPECT_TRUE(f.Locked());
    EXPECT_TRUE(f.Unlock().ok());
    EXPECT_FALSE(f.Locked());
    EXPECT_EQ(access(path.c_str(), F_OK), 0);  // the file stays
    EXPECT_TRUE(f.Unlock().ok());              // nothing held: no error
}

TEST(Flock, SecondHolderIsRefusedUntilRelease) {
    pl::testing::TempHome home;
    // The two objects conflict although they share a process, because flock locks belong to the
    // open file and not to the process.
    Flock a(home.Home("lock")), b(home.Home("lock"));
    ASSERT_TRUE(a.TryLock().value());
    auto r = b.TryLock();
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_FALSE(b.Locked());
    ASSERT_TRUE(a.Unlock().ok());
    EXPECT_TRUE(b.TryLock().value());
}

TEST(Flock, HeldByAnotherProcess) {
    pl::testing::TempHome home;
    const std::string path = home.Home("lock");
    // The child reports through ready whether it got the lock, and keeps it until release is
    // closed.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child must drop its own copy of the write end, or its read below would never see the
        // end of the pipe.
        close(release[1]);
        // Uses the system calls directly, so Flock is tested against a holder that does not share
        // its code.
        int fd = open(path.c_str(), O_RDONLY | O_CREAT, 0600);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(release[0], &c, 1);
        // _exit skips the test program's exit handlers and buffered output, which belong to the
        // parent. The kernel then closes the file and frees the lock.
        _exit(0);
    }
    close(release[0]);
    // With this copy closed, a child that dies early ends the read below instead of leaving it
    // blocked.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    Flock f(path);
    EXPECT_FALSE(f.TryLock().value());
    // Until a deadline: false with the deadline error, after several attempts.
    int attempts = 0;
    auto ctx = Context::WithTimeout(300ms);
    // At 40 ms apart, 300 ms fit about 8 attempts, from 0 to 280 ms. The bounds 2 and 9 leave room
    // for a slow machine.
    auto r = TryCtx(ctx, [&] { ++attempts; return f.TryLock(); }, 40ms);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.value());
    EXPECT_EQ(r.err().Error(), kDeadlineExceeded);
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 9);
    // Closing the last write end wakes the child's read, and it exits.
    close(release[1]);
    int status = 0;
    // Waiting for the exit makes sure the lock is gone before the next attempt.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(f.TryLock().value());  // the lock went with the process
}

TEST(TryCtx, StopsAtSuccessErrorOrEndedContext) {
    int calls = 0;
    // False twice, then true, so success takes three calls with two short waits between them.
    auto later = [&]() -> Result<bool> { return ++calls >= 3; };
    auto r = TryCtx(Context::WithTimeout(30s), later, 1ms);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(*r);
    EXPECT_EQ(calls, 3);

    calls = 0;
    // An error ends the loop after one call; only false without an error is tried again.
    auto failing = [&]() -> Result<bool> { ++calls; return Result<bool>(false, Err("open x: permission denied")); };
    r = TryCtx(Context::WithTimeout(30s), failing, 1ms);
    EXPECT_EQ(r.err().Error(), "open x: permission denied");
    EXPECT_EQ(calls, 1);

    calls = 0;
    auto ended = Context::WithCancel();
    ended.Cancel();
    r = TryCtx(ended, later, 1ms);
    EXPECT_EQ(r.err().Error(), kContextCanceled);
    EXPECT_EQ(calls, 0);  // no attempt once the context has ended

    // Cancelling during the wait ends it without waiting out the delay.
    auto ctx = Context::WithCancel();
    calls = 0;
    // The context ends during the first attempt, which still answers false. The delay is an hour,
    // so a loop that slept it out would hang here.
    auto cancel_on_first = [&]() -> Result<bool> {
        if (++calls == 1) ctx.Cancel();
        return false;
    };
    r = TryCtx(ctx, cancel_on_first, std::chrono::milliseconds(3600 * 1000));
    EXPECT_EQ(r.err().Error(), kContextCanceled);
}

}  // namespace
}  // namespace pl::flock
