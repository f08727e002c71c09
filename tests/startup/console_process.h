#pragma once
// Runs the real console program (the `palisor` binary of the build directory) as a child of
// the test, with its standard output and error in files of the test home.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/fsutil.h"
#include "support/loopback.h"
#include "support/wait_until.h"

extern char** environ;

namespace pl::testing {

inline std::string ConsoleBinary() { return std::string(PALISOR_BINARY_DIR) + "/palisor"; }

class ChildProcess {
public:
    // Starts program with args; output goes to <dir>/<name>.out and .err.
    // env: settings that replace (or join) the test's own environment for the child only.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                 const std::string& name, const std::vector<std::pair<std::string, std::string>>& env = {})
        : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            bool replaced = false;
            for (const auto& [k, v] : env) replaced = replaced || var.rfind(k + "=", 0) == 0;
            if (!replaced) vars.push_back(var);
        }
        for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
        // A console started by a test never installs packages for its ACME client at start.
        if (!getenv("PALISOR_ACME_INSTALL") &&
            std::none_of(env.begin(), env.end(), [](const auto& kv) { return kv.first == "PALISOR_ACME_INSTALL"; }))
            vars.push_back("PALISOR_ACME_INSTALL=0");
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Nothing else of the test goes along: a child holding the test's listening socket would
        // keep its port taken after the test closed it.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        if (posix_spawnp(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The wait status once the process has ended within the limit.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        if (status_) return status_;
        WaitUntil(
            [this] {
                int st = 0;
                if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
                return status_.has_value();
            },
            limit);
        return status_;
    }
    bool Running() {
        if (status_) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            return false;
        }
        return true;
    }

    std::string Out() const { return Read(out_); }
    std::string Err() const { return Read(err_); }

private:
    static std::string Read(const std::string& path) {
        auto r = common::ReadFile(path);
        return r.ok() ? r.value() : std::string();
    }
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_, err_;
};

inline bool ExitedWith(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}
inline bool KilledBy(std::optional<int> status, int sig) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
}

}  // namespace pl::testing
