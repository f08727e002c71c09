#include "startup/service.h"

#include "core/guards.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/exec.h"
#include "core/common/common.h"
#include "core/common/context.h"
#include "core/common/fsutil.h"
#include "core/common/panic.h"
#include "core/config.h"
#include "core/flock/flock.h"
#include "core/logging/logging.h"
#include "core/server.h"
#include "core/tasks.h"
#include "modules/report.h"
#include "providers/main.h"
#include "providers/nginx_waf.h"
#include "public/cluster_core/cluster_lower.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/scheduler.h"
#include "startup/debug_mode.h"
#include "startup/process.h"

namespace pl::startup {
namespace {

constexpr auto kLockDeadline = std::chrono::seconds(10);
constexpr auto kLockRetry = std::chrono::milliseconds(678);
constexpr auto kWatcherDelay = std::chrono::seconds(1);
constexpr auto kRestartDelay = std::chrono::milliseconds(100);
constexpr const char* kStartFailed = "Web服务启动失败：";

// The server's final error, shared by the main task and the start-up watcher.
class ErrorSlot {
public:
    void Clear() { Store({}); }
    void Store(Err e) {
        std::lock_guard lk(mu_);
        err_ = std::move(e);
    }
    bool Empty() const {
        std::lock_guard lk(mu_);
        return !err_;
    }

private:
    mutable std::mutex mu_;
    Err err_;
};

ErrorSlot& Slot() {
    static auto* slot = new ErrorSlot();
    return *slot;
}

// The lock of the start-up run in progress; the signal waiter releases it.
std::mutex g_lock_mu;
std::shared_ptr<flock::Flock> g_lock;

void SetCurrentLock(std::shared_ptr<flock::Flock> lock) {
    std::lock_guard lk(g_lock_mu);
    g_lock = std::move(lock);
}

std::shared_ptr<flock::Flock> CurrentLock() {
    std::lock_guard lk(g_lock_mu);
    return g_lock;
}

// ---- signals: the handler only writes a byte into a pipe; the waiter task does the work ----

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
    const int saved = errno;
    const char b = 1;
    (void)!write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

void SubscribeSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
            logging::Error("信号订阅失败：", Err::FromErrno("pipe"));
            return;
        }
        // The handler must never block.
        fcntl(g_signal_pipe[1], F_SETFL, fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK);
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    });
}

// One waiter serves every start-up run of the process: it releases whichever lock is current.
void StartSignalWaiter() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (g_signal_pipe[0] < 0) return;
        core::RecoveryGo([] {
            char b = 0;
            for (;;) {
                const ssize_t n = read(g_signal_pipe[0], &b, 1);
                if (n == 1) break;
                if (n < 0 && errno == EINTR) continue;
                return;
            }
            if (auto lock = CurrentLock()) (void)lock->Unlock();
            if (std::remove(PidFile().c_str()) != 0 && errno != ENOENT)
                logging::Error("删除pid文件失败：", Err::FromErrno(PidFile()));
            EndProcess(0);
        });
    });
}

// One second after the lock: the pid file and the success line unless the server has failed,
// then the lock goes so that a later copy can take over; debug mode stays on this task.
void StartWatcher(std::shared_ptr<flock::Flock> lock) {
    core::RecoveryGo([lock] {
        std::this_thread::sleep_for(kWatcherDelay);
        if (Slot().Empty()) {
            (void)common::WriteFileAtomic(PidFile(), std::to_string(getpid()), 0644);
            if (cluster_core::ClusterState() == 2) logging::StdLog("被控服务启动成功");
            else logging::StdLog("Web服务启动成功，监听端口: " + core::GetServerPort());
        }
        (void)lock->Unlock();
        if (core::IsDebug()) RunDebugMode();
    });
}

// The node agent runs here for the process's life.
int RunNodeAgent() {
    cluster_core::ClusterLowerSingleton().Run();
    return 0;
}

int RunServer() {
    core::Server server;
    server.CertificatePemFile = common::AbsPath("./ssl/certificate.pem");
    server.PrivateKeyPemFile = common::AbsPath("./ssl/privateKey.pem");
    InstallRequestGuards(server);
    Slot().Clear();
    Err err = server.Run();
    Slot().Store(err);
    if (err) {
        // A port taken by another program ends the start here: say so in the log too.
        logging::Error(kStartFailed, err);
        logging::StdLog(std::string(kStartFailed) + " " + err.Error());
    }
    return 0;
}

// One run of the service start-up.
int RunOnce() {
    pub::StartSchedulerAsync();
    providers::Provide();
    SubscribeSignals();

    auto lock = std::make_shared<flock::Flock>(LockFile());
    const Context ctx = Context::WithTimeout(kLockDeadline);
    auto locked = flock::TryCtx(ctx, [&lock] { return lock->TryLock(); }, kLockRetry);
    if (!locked.ok() || !locked.value()) {
        const std::string why = locked.ok() ? std::string("lock not taken") : locked.err().Error();
        logging::Error(kStartFailed, why);
        std::printf("%s %s\n", kStartFailed, why.c_str());
        std::fflush(stdout);
        return 0;
    }
    // Whatever way this run ends, the lock goes with it.
    struct Release {
        std::shared_ptr<flock::Flock> lock;
        ~Release() {
            (void)lock->Unlock();
            SetCurrentLock(nullptr);
        }
    } release{lock};
    SetCurrentLock(lock);

    StartSignalWaiter();
    StartWatcher(lock);
    (void)StopEarlierCopy(PidFile());
    // After every start-up provider (and any earlier copy gone): the sites' nginx text is rendered
    // again in the background while the console answers.
    providers::StartRequestedRerender();

    if (cluster_core::ClusterState() == 2) return RunNodeAgent();
    // The log pages' kept row counts, taken before a page asks for them.
    if (cluster_core::ClusterState() == 0)
        for (const char* table : {"totla_log", "blocking_ip"}) (void)modules::CountLogsInBackground(table);
    return RunServer();
}

}  // namespace

std::string LockFile() { return common::AbsPath("./data/.lock"); }
std::string PidFile() { return common::AbsPath("./data/.pid"); }

void InstallRequestGuards(core::Server& server) {
    // The seven request guards, installed with Before in their order.
    core::registerMiddlewares(server);
}

int RunService() {
    for (;;) {
        try {
            return RunOnce();
        } catch (...) {
            logging::Error(CurrentPanicTrace());
            logging::Error("服务启动时检测到PANIC错误，正在尝试重启...");
        }
        std::this_thread::sleep_for(kRestartDelay);
    }
}

int Entry(const std::vector<std::string>& args) {
    if (!args.empty()) return cli::Exec(args);
    return RunService();
}

void EndProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    logging::FlushAll();
    std::_Exit(status);
}

}  // namespace pl::startup
