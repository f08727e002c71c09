#include "public/write_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/logging/logging.h"
#include "public/engine_files.h"
#include "types/paths.h"

namespace pl::pub {
namespace {

using SysClock = std::chrono::system_clock;

constexpr int kMaxDepth = 8;
constexpr auto kLockWait = std::chrono::milliseconds(1000);

// The certificate upload writes the pair beside the files in use before it swaps them.
bool IsCertificatePairLeftover(const std::string& dir, std::string_view name) {
    return dir == common::AbsPath("./ssl") && (name == "certificate.pem.new" || name == "privateKey.pem.new");
}

// The retest of an nginx refusal (TestNginxSettingAside) moves the change's own file, a vhost or
// the forwarding file, out of nginx's sight under this name and back after the test.
constexpr std::string_view kRetestSuffix = ".without-test";

bool IsRetestLeftover(const std::string& dir, std::string_view name) {
    if (!name.ends_with(std::string(".conf") + std::string(kRetestSuffix))) return false;
    return dir == common::CleanPath(types::NginxVhostDir()) || dir == common::CleanPath(types::NginxStreamDir());
}

SysClock::time_point CTime(const struct stat& st) {
    return SysClock::time_point(std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
}

// A file a killed retest left aside goes back where it was when nothing took its place since
// (the state before that test); otherwise it is an older copy and goes.
void SettleRetestLeftover(int dir_fd, const std::string& dir, const std::string& name, SysClock::time_point before,
                          std::vector<std::string>& removed) {
    const std::string own = name.substr(0, name.size() - kRetestSuffix.size());
    auto locks = EngineFileLocks::Acquire({dir + "/" + own, dir + "/" + name}, kLockWait);
    if (!locks.ok()) return;
    struct stat st {};
    // The move aside changed the inode, not the contents: its time is the change time.
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || CTime(st) >= before)
        return;
    struct stat taken {};
    if (fstatat(dir_fd, own.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        if (renameat(dir_fd, name.c_str(), dir_fd, own.c_str()) == 0) {
            logging::Info("放回中断的nginx测试移开的配置文件：", dir + "/" + own);
            return;
        }
        logging::Error("放回nginx配置文件失败：", Err::FromErrno("rename " + dir + "/" + name));
        return;
    }
    if (unlinkat(dir_fd, name.c_str(), 0) == 0) removed.push_back(dir + "/" + name);
    else logging::Error("删除临时文件失败：", Err::FromErrno("remove " + dir + "/" + name));
}

// The file a leftover was to become.
std::string Target(const std::string& dir, std::string_view name) {
    if (name.ends_with(".new")) return dir + "/" + std::string(name.substr(0, name.size() - 4));
    return dir + "/" + std::string(name.substr(1, name.size() - 1 - 11));  // "." ... ".tmp-XXXXXX"
}

SysClock::time_point MTime(const struct stat& st) {
    return SysClock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

void Sweep(int dir_fd, const std::string& dir, int depth, SysClock::time_point before,
           std::vector<std::string>& removed) {
    const int list_fd = dup(dir_fd);
    if (list_fd < 0) return;
    DIR* d = fdopendir(list_fd);
    if (!d) {
        close(list_fd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* ent = readdir(d)) {
        const std::string_view n = ent->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    closedir(d);
    for (const auto& name : names) {
        struct stat st {};
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxDepth) continue;
            const int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            Sweep(sub, dir + "/" + name, depth + 1, before, removed);
            close(sub);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (IsRetestLeftover(dir, name)) {
            SettleRetestLeftover(dir_fd, dir, name, before, removed);
            continue;
        }
        if (!common::IsWriteTemporary(name) && !IsCertificatePairLeftover(dir, name)) continue;
        auto lock = EngineFileLock::Acquire(Target(dir, name), kLockWait);
        if (!lock.ok()) continue;  // a writer holds it: the file is its own
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || MTime(st) >= before)
            continue;
        if (unlinkat(dir_fd, name.c_str(), 0) == 0) removed.push_back(dir + "/" + name);
        else logging::Error("删除临时文件失败：", Err::FromErrno("remove " + dir + "/" + name));
    }
}

}  // namespace

std::vector<std::string> ConsoleWriteFolders() {
    return {common::AbsPath("./config"), common::AbsPath("./data"), common::AbsPath("./ssl"), common::AbsPath("./tmp"),
            common::HostPath("/www/palisor/nginx/conf.d"), common::HostPath("/www/palisor/vhost")};
}

std::vector<std::string> RemoveWriteLeftovers(const std::vector<std::string>& folders, SysClock::time_point before) {
    std::vector<std::string> removed;
    for (const auto& folder : folders) {
        const std::string dir = common::CleanPath(folder);
        const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        Sweep(fd, dir, 0, before, removed);
        close(fd);
    }
    return removed;
}

SysClock::time_point ProcessStartTime() {
    const auto now = SysClock::now();
    auto stat = common::ReadFile("/proc/self/stat");
    if (!stat.ok()) return now;
    // The fields after the command (which may hold blanks) start after its last ")"; the start
    // time is field 22, in clock ticks since boot.
    const std::string& text = stat.value();
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return now;
    size_t pos = close_paren + 2;
    for (int field = 3; field < 22 && pos != std::string::npos; ++field) {
        pos = text.find(' ', pos);
        if (pos != std::string::npos) ++pos;
    }
    if (pos == std::string::npos) return now;
    const long ticks = sysconf(_SC_CLK_TCK);
    timespec boot {};
    if (ticks <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return now;
    // Rounded up: the ticks cut the start down, and a file of the process before must count.
    const double started = (std::strtod(text.c_str() + pos, nullptr) + 1) / static_cast<double>(ticks);
    const double since_boot = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
    if (started <= 0 || started >= since_boot) return now;
    return now - std::chrono::duration_cast<SysClock::duration>(std::chrono::duration<double>(since_boot - started));
}

}  // namespace pl::pub
