/*
 * Wraps an advisory flock on a file, with the descriptor and the held flags guarded by one mutex.
 * TryLock opens the file on demand and never waits for another holder; Unlock releases the lock
 * and closes the file. TryCtx knows nothing of the class: it repeats any given attempt until it
 * succeeds, fails or the context ends.
 */
#include "core/flock/flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/common/context.h"

namespace pl::flock {

Flock::~Flock() {
    if (fd_ >= 0) close(fd_);
}

bool Flock::Locked() const {
    std::shared_lock lock(m_);
    return l_ || r_;
}

Result<bool> Flock::TryLock() {
    std::unique_lock lock(m_);
    // Locks are not counted: after several successful TryLock calls a single Unlock releases the
    // file.
    if (l_) return true;
    if (fd_ < 0) {
        // Close-on-exec: a child must never keep the lock alive.
        fd_ = open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return Result<bool>(false, Err::FromErrno("open " + path_));
    }
    // The file goes again unless a lock is held when this call ends.
    struct CloseUnlessHeld {
        // Declared after the mutex guard and so destroyed before it, which means the descriptor is
        // closed while m_ is still held.
        Flock* f;
        ~CloseUnlessHeld() {
            if (!f->l_ && !f->r_ && f->fd_ >= 0) {
                close(f->fd_);
                f->fd_ = -1;
            }
        }
    } guard{this};

    bool retried = false;
    for (;;) {
        int rc;
        do {
            rc = ::flock(fd_, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            l_ = true;
            return true;
        }
        // Saved at once, since the fstat below may overwrite errno.
        const int err = errno;
        // A lock held elsewhere is an ordinary outcome, false without an error, which is what
        // makes TryCtx try again.
        if (err == EWOULDBLOCK) return false;
        // Some file systems refuse a lock on a read-only handle: retry once read-write.
        struct stat st {};
        const bool rw_bits = fstat(fd_, &st) == 0 && (st.st_mode & 0600) == 0600;
        if (retried || (err != EIO && err != EBADF) || !rw_bits)
            return Result<bool>(false, Err::FromErrno(err, "lock " + path_));
        retried = true;
        close(fd_);
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return Result<bool>(false, Err::FromErrno("open " + path_));
    }
}

Err Flock::Unlock() {
    std::unique_lock lock(m_);
    if ((!l_ && !r_) || fd_ < 0) return {};
    // On failure the flags and the descriptor stay as they were, so Unlock can be called again.
    if (::flock(fd_, LOCK_UN) != 0) return Err::FromErrno("unlock " + path_);
    close(fd_);
    fd_ = -1;
    l_ = r_ = false;
    return {};
}

Result<bool> TryCtx(const Context& ctx, const Attempt& attempt, std::chrono::milliseconds retry_delay) {
    if (ctx.Done()) return Result<bool>(false, ctx.Error());
    for (;;) {
        auto r = attempt();
        if (!r.ok() || r.value()) return r;
        // Waits only after a plain false; a true result here means the context ended during the
        // delay.
        if (ctx.WaitFor(retry_delay)) return Result<bool>(false, ctx.Error());
    }
}

}  // namespace pl::flock

