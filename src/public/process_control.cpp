#include "public/process_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/fsutil.h"
#include "core/logging/logging.h"
#include "core/tasks.h"
#include "public/shell.h"

namespace pl::pub {
namespace {

std::mutex g_mu;
std::shared_ptr<ProcessControl> g_control;

// Arguments of this process as it was started.
std::vector<std::string> SelfArguments() {
    std::vector<std::string> args;
    auto raw = common::ReadFile("/proc/self/cmdline");
    if (raw.ok()) {
        std::string cur;
        for (char c : *raw) {
            if (c == '\0') {
                args.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        if (!cur.empty()) args.push_back(cur);
    }
    if (args.empty()) args.push_back(SelfProgramPath());
    return args;
}

// Nothing of this image (listener, lock file, pipes) may live on in the next one.
void CloseOnExecAll() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == own) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(d);
}

}  // namespace

std::string SelfProgramPath() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    // A program file replaced on disk (an update) shows as "<path> (deleted)": start the new one.
    static constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        path.resize(path.size() - kDeleted.size());
    return path;
}

void ProcessControl::RestartSelf() {
    core::RecoveryGo([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kRestartGraceMillis));
        const std::string program = SelfProgramPath();
        const std::vector<std::string> args = SelfArguments();
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        logging::Info("重启控制台进程：", program);
        logging::FlushAll();
        std::fflush(stdout);
        std::fflush(stderr);
        CloseOnExecAll();
        // The new image inherits this thread's signal mask: start it with none blocked.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        execv(program.c_str(), argv.data());
        logging::Error("重启控制台进程失败：", Err::FromErrno(program));
    });
}

Err ProcessControl::SetClock(int64_t unix_seconds) {
    auto out = ExecCommandCombined("date", {"-u", "-s", "@" + std::to_string(unix_seconds)});
    if (!out.ok()) return out.err();
    return {};
}

Err ProcessControl::AllowPort(const std::string& port) { return pub::AllowPort(port); }
Err ProcessControl::DeletePort(const std::string& port) { return pub::DeletePort(port); }

void ProcessControl::HandOverToScript(const std::string& script, const std::string& action,
                                      const std::string& log_file) {
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    const std::string bash = "/bin/bash";
    std::vector<char*> argv = {const_cast<char*>(bash.c_str()), const_cast<char*>(script.c_str()),
                               const_cast<char*>(action.c_str()), nullptr};
    const int log_fd = open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    logging::FlushAll();
    const pid_t pid = fork();
    if (pid < 0) {
        logging::Error("启动服务脚本失败：", Err::FromErrno("fork"));
        if (log_fd >= 0) close(log_fd);
        if (null_fd >= 0) close(null_fd);
        return;
    }
    if (pid == 0) {
        setsid();
        if (null_fd >= 0) dup2(null_fd, 0);
        if (log_fd >= 0) {
            dup2(log_fd, 1);
            dup2(log_fd, 2);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (sched_getscheduler(0) == SCHED_BATCH) {  // a fork keeps the worker's batch policy
            const sched_param normal{};
            sched_setscheduler(0, SCHED_OTHER, &normal);
        }
        // The script starts once the console is gone (at most 30 s later).
        const timespec step{0, 10 * 1000 * 1000};
        for (int i = 0; i < 3000 && getppid() == parent; ++i) nanosleep(&step, nullptr);
        execv(bash.c_str(), argv.data());
        _exit(127);
    }
    if (log_fd >= 0) close(log_fd);
    if (null_fd >= 0) close(null_fd);
    logging::FlushAll();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

ProcessControl& Process() {
    std::lock_guard lk(g_mu);
    if (!g_control) g_control = std::make_shared<ProcessControl>();
    return *g_control;
}

void SetProcessControl(std::shared_ptr<ProcessControl> control) {
    std::lock_guard lk(g_mu);
    // A task may still hold the one it was given: replaced controls live on.
    static std::vector<std::shared_ptr<ProcessControl>> retired;
    if (g_control) retired.push_back(g_control);
    g_control = std::move(control);
}

}  // namespace pl::pub
