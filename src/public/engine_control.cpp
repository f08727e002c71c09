/*
 * Drives the nginx engine in three ways: HTTP control requests, commands over the IP filter's unix
 * socket, and docker commands run as child processes. ExecNginxCommand separates a command that
 * could not be run from one that ran and failed, and NginxVerdict turns the outcome into an error.
 * The test, reload and reopen functions are built on these two. ReloadNginx signals nginx only
 * after the configuration test has passed.
 */
#include "public/engine_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/common/common.h"
#include "core/common/fault_point.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "core/settings.h"
#include "public/http_post_by_token.h"
#include "public/scheduler.h"
#include "public/shell.h"

namespace pl::pub {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kContainer = "palisor_nginx";

// Clamped at 0 because poll takes a negative time-out as "wait for ever"; with 0 it looks once and
// returns.
int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the events on fd until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    // The deadline is a fixed point in time, so a retry after a signal waits only for what is
    // left.
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, MsLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        // A hang-up or socket error also counts as ready; the caller's next call on the socket
        // then meets the real outcome.
        return n > 0 && (p.revents & (events | POLLHUP | POLLERR));
    }
}

std::string Joined(const std::vector<std::string>& args) {
    std::string s;
    for (size_t i = 0; i < args.size(); ++i) s += (i ? " " : "") + args[i];
    return s;
}

NginxCommandOutput InContainer(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"exec", kContainer};
    full.insert(full.end(), args.begin(), args.end());
    return ExecNginxCommand(settings::DockerCommand(), full);
}

}  // namespace

Result<std::string> EngineNotify(const char* path_and_query, int timeout_seconds) {
    return HttpPostByToken(EngineControlUrl(path_and_query), timeout_seconds);
}

// Fills addr for a path of any length whose last component is short enough. When dir_fd gets
// opened, the address refers to it, so the caller must keep it open until connect is done and then
// close it, also after a false result. A short path leaves dir_fd untouched, so it must start at
// -1.
bool UnixSocketAddress(const std::string& path, sockaddr_un& addr, int& dir_fd) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string target = path;
    // The comparison keeps one byte for the closing zero: with Linux's 108-byte sun_path, a path
    // of 107 bytes is used directly and one of 108 goes through /proc/self/fd.
    if (target.size() >= sizeof addr.sun_path) {
        dir_fd = open(common::DirName(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0) return false;
        target = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + common::BaseName(path);
        if (target.size() >= sizeof addr.sun_path) return false;
    }
    // Copies no terminator; the memset above has already supplied it.
    std::memcpy(addr.sun_path, target.data(), target.size());
    return true;
}

std::string IpFilterSocketPath() { return common::HostPath("/www/palisor/nginx/conf.d/ip_filter.sock"); }

// True when the whole command was sent and at least one byte came back. Connecting, sending and
// receiving share one deadline, so limit covers the exchange as a whole, not each step. The socket
// is non-blocking so that the waiting happens in WaitFor, where that deadline applies.
bool SendIpFilterCommand(const std::string& command, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    sockaddr_un addr{};
    int dir_fd = -1;
    const bool addressed = UnixSocketAddress(IpFilterSocketPath(), addr, dir_fd);
    int fd = addressed ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
    bool ok = fd >= 0;
    if (ok) {
        int rc;
        do {
            rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ok = (errno == EINPROGRESS || errno == EAGAIN) && WaitFor(fd, POLLOUT, deadline);
            int soerr = 0;
            socklen_t len = sizeof soerr;
            // Being writable does not prove the connection: a connect that finishes later leaves
            // its result in SO_ERROR.
            if (ok && (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0)) ok = false;
        }
    }
    // The directory is needed only while connect resolves the path.
    if (dir_fd >= 0) close(dir_fd);
    // One write of the whole command.
    if (ok) {
        ok = WaitFor(fd, POLLOUT, deadline);
        ssize_t n = -1;
        if (ok) {
            do {
                // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could
                // end the process.
                n = send(fd, command.data(), command.size(), MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
        }
        // A partial send is a failure; the rest is not sent afterwards.
        ok = ok && n == static_cast<ssize_t>(command.size());
    }
    // One reply; its text is not examined.
    if (ok) {
        char buf[1024];
        ok = WaitFor(fd, POLLIN, deadline);
        ssize_t n = -1;
        if (ok) {
            do {
                n = recv(fd, buf, sizeof buf, 0);
            } while (n < 0 && errno == EINTR);
        }
        // recv gives 0 when the peer closes without replying, which counts as failure too.
        ok = ok && n > 0;
    }
    if (fd >= 0) close(fd);
    return ok;
}

bool DelFilter(const std::string& ip) { return SendIpFilterCommand("113!" + ip); }
bool DelFilterallV4() { return SendIpFilterCommand("109!pl_ip_filter"); }
bool DelFilterallV6() { return SendIpFilterCommand("109!pl_ip_filter_v6"); }

Result<std::string> EngineGlobalStatusBody() {
    return HttpPostByToken(EngineControlUrl(kGlobalStatus), kGlobalStatusTimeoutSeconds);
}

Result<Json> EngineGlobalStatus() {
    auto body = EngineGlobalStatusBody();
    if (!body.ok()) return body.err();
    return JsonDecode(*body);
}

// One good answer is enough to report the engine as up. It is reported down after five failed
// requests, each followed by a 5-second wait, the last included: 25 seconds plus the time of the
// requests.
bool NginxDownCheck() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (EngineGlobalStatusBody().ok()) return false;
        SleepOnClock(std::chrono::seconds(5));
    }
    return true;
}

// Sets error only when the program could not be run to an exit status, and then leaves the output
// texts empty. A run that ended with a failure keeps error clear and carries its status and both
// outputs, for NginxVerdict to judge.
NginxCommandOutput ExecNginxCommand(const std::string& program, const std::vector<std::string>& args) {
    ExecOutcome r = Exec(program, args, true, true, kNginxCommandTimeLimit);
    NginxCommandOutput out;
    if (r.failure) {
        constexpr std::string_view kExit = "exit status ";
        const std::string text = r.failure.Error();
        if (text.rfind(kExit, 0) != 0) {
            logging::Info("执行命令【" + program + " " + Joined(args) + "】失败：", r.failure);
            out.error = r.failure;
            return out;
        }
        // "exit status unknown" still counts as a failed run.
        char* end = nullptr;
        const long status = std::strtol(text.c_str() + kExit.size(), &end, 10);
        // "exit status 1" gives 1. For "exit status unknown" strtol stops at the first letter, so
        // the status becomes -1 and is still non-zero.
        out.status = end && *end == '\0' && status != 0 ? static_cast<int>(status) : -1;
    }
    out.out = std::move(r.out);
    out.err = std::move(r.err);
    return out;
}

bool HasNginxErrorLevel(std::string_view text) {
    for (std::string_view level : {"[emerg]", "[alert]", "[crit]", "[error]"})
        if (text.find(level) != std::string_view::npos) return true;
    return false;
}

Err NginxVerdict(const NginxCommandOutput& run) {
    if (run.error) return run.error;
    // The texts are searched as well, so a run with status 0 that printed an "[error]" line is a
    // failure.
    const bool failed = run.status != 0 || HasNginxErrorLevel(run.err);
    // Prefers what nginx wrote; a silent failure with status 1 reads "exit status 1".
    if (failed) return Err(run.err.empty() ? "exit status " + std::to_string(run.status) : run.err);
    // Warnings and notices: nginx took the text; they stay in the log.
    if (!run.err.empty()) logging::Log(logging::kWarn, "nginx：", run.err);
    return {};
}

void OnlyReloadNginx() {
    common::FaultPoint("nginx", "reload");
    auto first = InContainer({"nginx", "-s", "reload"});
    // ExecNginxCommand has already logged this case, and the reload is not tried again.
    if (first.error) return;
    Err e = NginxVerdict(first);
    if (!e) {
        logging::Debug("重载nginx成功");
        return;
    }
    (void)InContainer({"nginx", "-s", "reload"});
    logging::Error("重载nginx失败：" + e.Error());
}

Err TestNginx() {
    common::FaultPoint("nginx", "test");
    Err e = NginxVerdict(InContainer({"nginx", "-t"}));
    common::FaultPoint("nginx", "tested");
    return e ? Err(NginxRefusal(e.Error())) : Err();
}

// Puts an explanation in front of nginx's message when it ran out of file descriptors; other
// messages pass unchanged. The original text stays at the end, so the file nginx named is not
// lost.
std::string NginxRefusal(const std::string& nginx_text) {
    if (nginx_text.find("Too many open files") == std::string::npos) return nginx_text;
    return "nginx可打开的文件数已用完：每个网站有访问日志和错误日志两个文件，约1万个网站就会用完2万个文件描述符。"
           "请调高nginx容器的文件数上限（nofile，如docker run --ulimit nofile=262144:262144）和nginx.conf中的"
           "worker_rlimit_nofile，重启nginx容器后再试。nginx的输出：" +
           nginx_text;
}

namespace {

// "nginx -s <signal>", once more after a failure; the first failure is the error.
Err SignalNginx(const char* signal) {
    common::FaultPoint("nginx", signal);
    auto run = InContainer({"nginx", "-s", signal});
    // The second attempt is only for a signal that nginx or docker refused, not for a command that
    // could not be run.
    if (run.error) return run.error;
    Err e = NginxVerdict(run);
    if (!e) return {};
    (void)InContainer({"nginx", "-s", signal});
    return e;
}

}  // namespace

// Does no test of its own: the caller must have had a successful TestNginx for the configuration
// now on disk.
Err ReloadTestedNginx() { return SignalNginx("reload"); }

Err ReopenNginxLogs() { return SignalNginx("reopen"); }

Err ReloadNginx() {
    // A refused configuration returns here, before any signal, so the running nginx keeps its
    // present one.
    if (Err e = TestNginx()) return e;
    return ReloadTestedNginx();
}

Err RestartNginxContainer() {
    auto r = ExecNginxCommand(settings::DockerCommand(), {"restart", kContainer});
    return r.error;
}

}  // namespace pl::pub
