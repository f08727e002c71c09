#include "startup/process.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <thread>

#include "core/common/fsutil.h"
#include "core/logging/logging.h"

namespace pl::startup {
namespace {

// The parent id from the text of /proc/<pid>/stat: "pid (comm) state ppid ..."; the command
// name may itself hold ")" and blanks, so the fields are read after the last ")".
std::optional<pid_t> ParentFromStat(std::string_view stat) {
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    auto next_field = [&rest]() -> std::string_view {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const size_t end = std::min(rest.find(' '), rest.size());
        std::string_view f = rest.substr(0, end);
        rest.remove_prefix(end);
        return f;
    };
    (void)next_field();  // state
    const std::string_view ppid = next_field();
    pid_t v = 0;
    auto [p, ec] = std::from_chars(ppid.data(), ppid.data() + ppid.size(), v);
    if (ec != std::errc() || p != ppid.data() + ppid.size()) return std::nullopt;
    return v;
}

std::optional<pid_t> ParentOf(pid_t pid, const std::string& proc_root = "/proc") {
    auto stat = common::ReadFile(proc_root + "/" + std::to_string(pid) + "/stat");
    if (!stat.ok()) return std::nullopt;
    return ParentFromStat(stat.value());
}

// A handle on one process, so that the process checked is the process signalled even when its
// id is reused meanwhile. Without kernel support the plain id is used.
class ProcessHandle {
public:
    explicit ProcessHandle(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
        fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (fd_ < 0) {
            gone_ = errno == ESRCH;
            fd_ = -1;
        }
#endif
        if (fd_ < 0 && !gone_) gone_ = kill(pid, 0) != 0 && errno == ESRCH;
    }
    ~ProcessHandle() {
        if (fd_ >= 0) close(fd_);
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // Whether the process the handle was opened on is still there.
    bool Alive() const {
        if (gone_) return false;
        if (fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            return poll(&p, 1, 0) == 0;  // readable once the process has ended
        }
        return kill(pid_, 0) == 0 || errno == EPERM;
    }
    void Signal(int sig) const {
#ifdef SYS_pidfd_send_signal
        if (fd_ >= 0) {
            (void)syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0);
            return;
        }
#endif
        (void)kill(pid_, sig);
    }

private:
    pid_t pid_;
    int fd_ = -1;
    bool gone_ = false;
};

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool ok = false;
};

FileId IdOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, true};
}

std::string LinkOf(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// Each process is stopped before its children are listed, so it can neither start new ones
// nor see them end (and exit or start others) before its own kill; then its children are
// handled alike, in ascending order, and it is killed last. A process that cannot have its
// children listed is let go on and left alone with everything below it.
void KillTreeWith(pid_t pid, const ProcessHandle* handle, const std::set<pid_t>& spared) {
    if (spared.count(pid)) return;
    auto signal = [&](int sig) {
        if (handle) handle->Signal(sig);
        else (void)kill(pid, sig);
    };
    signal(SIGSTOP);
    auto children = ListChildren(pid);
    if (!children.ok()) {
        logging::Info("列出子进程失败：", pid, children.err());
        signal(SIGCONT);
        return;
    }
    for (pid_t child : children.value()) KillTreeWith(child, nullptr, spared);
    signal(SIGKILL);
}

}  // namespace

std::optional<pid_t> ParsePid(std::string_view content) {
    std::string_view digits = content;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    if (content.front() == '-') return std::nullopt;
    long long v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || v <= 0 || v > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(v);
}

bool ProcessExists(pid_t pid) {
    if (pid <= 0) return false;
    return kill(pid, 0) == 0 || errno == EPERM;
}

Result<std::vector<pid_t>> ListChildren(pid_t parent, const std::string& proc_root) {
    DIR* dir = opendir(proc_root.c_str());
    if (!dir) return Err::FromErrno("open " + proc_root);
    std::vector<pid_t> out;
    while (dirent* e = readdir(dir)) {
        const std::string_view name = e->d_name;
        pid_t pid = 0;
        auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
        // A process that ended while the table was read has no parent to report.
        if (ParentOf(pid, proc_root) == parent) out.push_back(pid);
    }
    closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

std::set<pid_t> SelfAndAncestors() {
    std::set<pid_t> out;
    pid_t pid = getpid();
    while (pid > 0 && out.insert(pid).second) {
        auto parent = ParentOf(pid);
        if (!parent) break;
        pid = *parent;
    }
    return out;
}

bool RunsThisProgram(pid_t pid) {
    const std::string other = "/proc/" + std::to_string(pid) + "/exe";
    const FileId self_id = IdOf("/proc/self/exe"), other_id = IdOf(other);
    if (self_id.ok && other_id.ok && self_id.dev == other_id.dev && self_id.ino == other_id.ino) return true;
    // The earlier copy may run a file that a newer build has replaced since.
    const std::string self_path = LinkOf("/proc/self/exe"), other_path = LinkOf(other);
    constexpr std::string_view kDeleted = " (deleted)";
    if (self_path.empty() || other_path.size() != self_path.size() + kDeleted.size()) return false;
    return other_path.compare(0, self_path.size(), self_path) == 0 &&
           std::string_view(other_path).substr(self_path.size()) == kDeleted;
}

void KillTree(pid_t pid, const std::set<pid_t>& spared) { KillTreeWith(pid, nullptr, spared); }

EarlierCopy StopEarlierCopy(const std::string& pid_file) {
    auto content = common::ReadFile(pid_file);
    if (!content.ok()) return EarlierCopy::kNone;
    const auto pid = ParsePid(content.value());
    if (!pid) return EarlierCopy::kNone;
    ProcessHandle handle(*pid);
    if (!handle.Alive()) return EarlierCopy::kNone;
    const std::set<pid_t> spared = SelfAndAncestors();
    // A stale file may name a process that merely reuses the id: only a copy of this program
    // that is not this process or one that started it is stopped.
    if (spared.count(*pid) || !RunsThisProgram(*pid) || !handle.Alive()) {
        logging::Info("pid文件中的进程不是早先启动的控制台，不予处理：", static_cast<int64_t>(*pid));
        return EarlierCopy::kNotOurs;
    }
    KillTreeWith(*pid, &handle, spared);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return EarlierCopy::kStopped;
}

}  // namespace pl::startup
