#include "core/common/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace pl::common {
namespace {

constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                             IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

struct Watcher {
    std::mutex mu;
    int fd = -2;  // -2: not opened yet, -1: no watching on this system
    uint64_t count = 0;
    std::unordered_map<std::string, int> wd_by_dir;

    // Reads what the kernel queued; any event moves the count. A folder moved or removed loses
    // its watch, so that the next look watches what its name holds then.
    void Drain() {
        alignas(inotify_event) char buf[8192];
        bool changed = false;
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            changed = true;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if (ev->mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT)) Forget(ev->wd);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        if (changed) ++count;
    }

    void Forget(int wd) {
        // Two names of one folder share its watch.
        if (std::erase_if(wd_by_dir, [wd](const auto& e) { return e.second == wd; }) > 0)
            (void)::inotify_rm_watch(fd, wd);
    }
};

Watcher& TheWatcher() {
    static auto* w = new Watcher;  // never destroyed: readers may run while the process exits
    return *w;
}

// The folders looked at in the open scope of this thread and the count then.
struct ScopeMemo {
    int depth = 0;
    bool drained = false;  // the kernel's queue was read in this scope
    uint64_t count = 0;
    std::vector<std::string> dirs;
};
thread_local ScopeMemo memo;

}  // namespace

FolderLookScope::FolderLookScope() {
    if (memo.depth++ == 0) {
        memo.dirs.clear();
        memo.drained = false;
    }
}

FolderLookScope::~FolderLookScope() { --memo.depth; }

std::optional<uint64_t> FolderChangeCount(const std::string& dir) {
    if (memo.depth > 0 && std::find(memo.dirs.begin(), memo.dirs.end(), dir) != memo.dirs.end()) return memo.count;
    Watcher& w = TheWatcher();
    std::lock_guard lk(w.mu);
    if (w.fd == -2) w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0) return std::nullopt;
    // One read of the queue per step: with nothing changed it is a system call that only says so.
    if (memo.depth == 0 || !memo.drained) w.Drain();
    if (memo.depth > 0) memo.drained = true;
    if (!w.wd_by_dir.count(dir)) {
        const int wd = ::inotify_add_watch(w.fd, dir.c_str(), kEvents);
        if (wd < 0) return std::nullopt;
        w.wd_by_dir[dir] = wd;
        // What callers confirmed before the watch began counts as unconfirmed.
        ++w.count;
    }
    if (memo.depth > 0) {
        // A newer count stands for the folders looked at before too: at worst they are looked
        // at again.
        memo.count = w.count;
        memo.dirs.push_back(dir);
    }
    return w.count;
}

}  // namespace pl::common
