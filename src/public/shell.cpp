/*
 * Starts outside programs without a shell and turns their output and end into strings and an Err;
 * the port helpers and Command are built on this. Exec spawns the child, reads its pipes in a poll
 * loop while watching for its exit, and then reaps it. Port changes first pass the text through
 * CheckedPort, then go through Run to ufw or firewall-cmd, keeping the first failure.
 * DeleteFileAll is separate: it checks a folder pattern against the caller's allowed folders and
 * then empties the folder through an open descriptor. No state is shared between calls.
 */
#include <algorithm>
#include "public/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/tasks.h"

extern char** environ;

namespace pl::pub {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the pipes may stay open after the program itself has ended.
constexpr auto kPipeGrace = std::chrono::milliseconds(250);

// Only the first letter is lowered, so the text for SIGKILL, "Killed", becomes "signal: killed".
std::string SignalText(int sig) {
    const char* s = strsignal(sig);
    std::string t = s ? s : ("signal " + std::to_string(sig));
    if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
    return "signal: " + t;
}

// Takes a raw waitpid status, not an exit code. Exit 0 gives the empty Err that callers read as
// success, and exit 3 gives "exit status 3".
Err StatusError(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return {};
        return Err("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) return Err(SignalText(WTERMSIG(status)));
    return Err("exit status unknown");
}

// Resetting to -1 makes a second call harmless. Exec also relies on it: a pipe end of -1 means the
// stream is not captured or has ended.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

ExecOutcome Exec(const std::string& program, const std::vector<std::string>& args, bool capture_out,
                 bool capture_err, std::chrono::milliseconds time_limit) {
    ExecOutcome res;
    // A stream that is not captured keeps -1 here, so the read loop and the cleanup below skip it.
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // The second pipe can fail after the first was opened, so the error path closes the ends of
    // both.
    if ((capture_out && pipe2(out_pipe, O_CLOEXEC) != 0) || (capture_err && pipe2(err_pipe, O_CLOEXEC) != 0)) {
        res.failure = Err::FromErrno("pipe");
        for (int* p : {out_pipe, err_pipe}) {
            CloseFd(p[0]);
            CloseFd(p[1]);
        }
        return res;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child performs these actions in the order they are added. The dup2 calls must come
    // before the closing of everything from 3 up, which also closes the original pipe ends; the
    // copies on 1 and 2 lose close-on-exec and survive.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (capture_out) posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (capture_err) posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Nothing of ours (lock files, sockets) leaks into the program.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    // The program starts with default signal handling and nothing blocked, whatever this
    // process has set up for its own threads.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The handling of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
    // reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers lead into program and args without a copy, so both must stay unchanged until
    // the spawn returns. The list has to end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = 0;
    {
        // The program is born with the normal policy, not a handler's worker's batch policy, and
        // this thread is woken again at once when it has started.
        const core::NormalSchedulingScope normal;
        rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its write ends: while one is open here, the read side never reports end
    // of file and the loop below would not see the output end.
    CloseFd(out_pipe[1]);
    CloseFd(err_pipe[1]);
    if (rc != 0) {
        CloseFd(out_pipe[0]);
        CloseFd(err_pipe[0]);
        // Without a "/" the name was searched in PATH. Run recognises a tool that is not installed
        // by the words "executable file not found", so this message and that check must change
        // together.
        if (rc == ENOENT && program.find('/') == std::string::npos)
            res.failure = Err("exec " + program + ": executable file not found in PATH");
        else
            res.failure = Err::FromErrno(rc, "fork/exec " + program);
        return res;
    }

    // A pidfd becomes readable when the process ends, which lets one poll wait for output and exit
    // together. When the call fails, pidfd is -1 and the loop asks waitpid every 50 ms at the
    // latest.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool reaped = false;
    int status = 0;
    // With WNOHANG a child that still runs gives 0 and leaves reaped false; with flags 0 the call
    // blocks until the child ends. An interrupted wait is repeated.
    auto try_reap = [&](int flags) {
        for (;;) {
            const pid_t w = waitpid(pid, &status, flags);
            if (w == pid) {
                reaped = true;
                return;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                // Someone else reaped it (SIGCHLD ignored): nothing is left to wait for.
                reaped = true;
                // Marks that the real status is lost; it is turned into an error of its own at the
                // end instead of being decoded.
                status = -1;
            }
            return;
        }
    };

    // Empty until the child is reaped. From then on it bounds how long the loop waits for pipes
    // that a grandchild may still hold open.
    std::optional<SteadyClock::time_point> grace_until;
    // Deadline of the time limit while one is armed.
    bool limited = time_limit.count() > 0;
    // Computed for a zero limit too, but read only while limited is true.
    const SteadyClock::time_point kill_at = SteadyClock::now() + time_limit;
    bool killed = false;
    char buf[65536];
    // Runs until both pipes have ended or the grace time is over. With nothing captured it is
    // skipped entirely, and the waiting happens after it.
    while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
        pollfd fds[3];
        int nfds = 0, out_i = -1, err_i = -1, pid_i = -1;
        // Each index remembers the slot its descriptor got in this round, and -1 means it is not
        // polled. With only stderr open, for instance, err_i is 0 and pid_i is 1.
        if (out_pipe[0] >= 0) out_i = nfds, fds[nfds++] = {out_pipe[0], POLLIN, 0};
        if (err_pipe[0] >= 0) err_i = nfds, fds[nfds++] = {err_pipe[0], POLLIN, 0};
        if (!reaped && pidfd >= 0) pid_i = nfds, fds[nfds++] = {pidfd, POLLIN, 0};
        int timeout = -1;
        if (!reaped && pidfd < 0) timeout = 50;  // no pidfd: look for the exit now and then
        // Once the child is gone, only the grace time counts; the time limit no longer applies.
        if (grace_until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*grace_until - SteadyClock::now()).count();
            if (left <= 0) break;
            timeout = static_cast<int>(left);
        } else if (limited && !reaped) {
            // The nearer deadline wins. With a limit of 1000 ms and 400 ms used, poll waits up to
            // 600 ms, or stays at 50 ms when there is no pidfd.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - SteadyClock::now()).count();
            if (left <= 0) {
                kill(pid, SIGKILL);
                killed = true;
                // Disarming the limit sends the kill only once and keeps the expired deadline from
                // turning each poll into an immediate return. The loop goes on, to gather the last
                // output and reap the child.
                limited = false;
                timeout = pidfd < 0 ? 50 : -1;
            } else if (timeout < 0 || left < timeout) {
                timeout = static_cast<int>(left);
            }
        }
        const int n = poll(fds, static_cast<nfds_t>(nfds), timeout);
        // An interrupted poll has no usable results: draining is skipped and the next round
        // recomputes the timeouts.
        if (n < 0 && errno != EINTR) break;
        // Reads at most one buffer for each stream and round, so a busy stdout cannot keep stderr
        // from being emptied and block the child on a full pipe.
        auto drain = [&](int idx, int& fd, std::string& into) {
            // A hangup without data must lead to a read as well, because the read that returns 0
            // is what closes the descriptor and lets the loop end.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            const ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) into.append(buf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN)) CloseFd(fd);
        };
        if (n > 0) {
            drain(out_i, out_pipe[0], res.out);
            drain(err_i, err_pipe[0], res.err);
        }
        // revents are looked at only when poll reported something. Without a pidfd there is no
        // such signal, so waitpid is asked in each round.
        if (!reaped && ((pid_i >= 0 && n > 0 && (fds[pid_i].revents & POLLIN)) || pidfd < 0)) {
            try_reap(WNOHANG);
            if (reaped) grace_until = SteadyClock::now() + kPipeGrace;
        }
    }
    // Output that is still waiting in the pipes is kept; then they are closed.
    for (auto [fd, into] : {std::pair{&out_pipe[0], &res.out}, std::pair{&err_pipe[0], &res.err}}) {
        // After a normal end of the loop both are -1 already; a pipe is still open here when the
        // loop was left early, usually because the grace time ran out.
        if (*fd < 0) continue;
        // Without O_NONBLOCK, a read on an empty pipe that a grandchild holds open would block;
        // now it returns -1 and ends the rounds.
        fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) | O_NONBLOCK);
        // Bounded: a grandchild that keeps writing must not keep us here.
        for (int rounds = 0; rounds < 16; ++rounds) {
            // 16 rounds of up to 65536 bytes take at most 1 MiB more from each stream.
            const ssize_t r = read(*fd, buf, sizeof buf);
            if (r <= 0) break;
            into->append(buf, static_cast<size_t>(r));
        }
        CloseFd(*fd);
    }
    // This is also the way for calls that capture nothing. After a kill in the loop limited is
    // false, so no second one is sent.
    if (!reaped && limited && pidfd >= 0) {
        // Pipes closed but the program still runs: wait only until the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - SteadyClock::now()).count();
        pollfd p{pidfd, POLLIN, 0};
        // poll returns 0 only when the time ran out with the child still running.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    // Blocks until the child has ended; after a kill this collects its status, so no zombie stays
    // behind.
    if (!reaped) try_reap(0);
    CloseFd(pidfd);
    if (status == -1) res.failure = Err("wait: no child processes");
    else res.failure = StatusError(status);
    // A program that finished with exit 0 just before the kill reached it has no failure and still
    // counts as a success.
    if (killed && res.failure)
        res.failure = Err("timed out after " + std::to_string(time_limit.count()) + "ms: " + res.failure.Error());
    return res;
}

// On failure standard output is dropped, and only standard error goes into the message. The joined
// line serves the log alone; the program received its arguments as a list.
Result<std::string> ExecCommandCombined(const std::string& program, const std::vector<std::string>& args) {
    ExecOutcome r = Exec(program, args);
    if (r.failure) {
        const std::string message = r.failure.Error() + ": " + r.err;
        std::string joined;
        for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
        logging::Info("执行命令【", program, joined, "】失败：", message);
        return Err(message);
    }
    return r.out + r.err;
}

std::string Command(const std::string& line) {
    ExecOutcome r = Exec("/bin/bash", {"-c", line}, true, false);
    if (r.failure) return {};
    return common::TrimSpace(r.out);
}

// Tries a real bind and listen, so the answer holds only for this moment: another process can take
// the port right after the socket is closed.
bool CheckPort(int port) {
    if (port < 1 || port > 65535) return false;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1, zero = 0;
    if (fd >= 0) {
        // Old connections in TIME_WAIT would otherwise make a free port look taken.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // With IPV6_V6ONLY off, the one IPv6 socket covers the IPv4 addresses too, so a listener
        // on either family makes the port count as in use.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
        close(fd);
        return ok;
    }
    // No IPv6 on this host: all IPv4 addresses.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
    close(fd);
    return ok;
}

// The result is rebuilt from the number, so leading zeros vanish: "00080" gives "80". Signs and
// spaces are refused, and callers put the returned text, not their input, into commands.
Result<std::string> CheckedPort(std::string_view port) {
    // Five characters reach 99999 at most, so the sum below cannot overflow an int.
    if (port.empty() || port.size() > 5) return Err("invalid port: " + std::string(port));
    int v = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return Err("invalid port: " + std::string(port));
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return Err("invalid port: " + std::string(port));
    return std::to_string(v);
}

namespace {

bool UfwPresent() {
    return common::PathExists(common::HostPath("/usr/sbin/ufw")) || common::PathExists(common::HostPath("/usr/ufw"));
}

// One firewall command; its output is dropped. A tool that is not installed is no failure (the
// helpers try both tools); any other failure is given back, named by its command line.
Err Run(const std::string& program, const std::vector<std::string>& args) {
    // Neither stream is captured, so the error carries the exit status but not what the tool
    // printed.
    Err e = Exec(program, args, false, false).failure;
    if (!e || e.Error().find("executable file not found") != std::string::npos) return {};
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    return Err(line + ": " + e.Error());
}

Err Ufw(std::vector<std::string> args) { return Run("ufw", args); }
Err Firewalld(std::vector<std::string> args) { return Run("firewall-cmd", args); }
// op ends in "=", giving for example "--add-port=80/tcp". With --permanent only the stored rules
// change; they take effect at the next firewalld reload.
Err FirewalldPort(const char* op, const std::string& port_proto) {
    return Firewalld({"--permanent", "--zone=public", std::string(op) + port_proto});
}

// Keeps the first failure.
void Keep(Err& first, Err e) {
    if (e && !first) first = std::move(e);
}

// Empty stands for both protocols. ufw accepts a bare port in that sense, while callers of
// firewall-cmd have to issue one command each for tcp and udp.
std::string Suffix(std::string_view protocol) {
    if (protocol == "tcp") return "/tcp";
    if (protocol == "udp") return "/udp";
    return {};
}

// Adds or removes the port rule with each tool; a tool's reload follows only its own success.
Err ChangePort(const std::string& port, const char* ufw_verb, const char* firewalld_op) {
    // A failure of ufw does not stop the attempt with firewall-cmd; of two failures, the one from
    // ufw is returned.
    Err first;
    if (UfwPresent()) {
        std::vector<std::string> args;
        if (std::string_view(ufw_verb) == "delete") args = {"delete", "allow", port + "/tcp"};
        else args = {"allow", port + "/tcp"};
        Err e = Ufw(args);
        if (!e) e = Ufw({"reload"});
        Keep(first, std::move(e));
    }
    Err e = FirewalldPort(firewalld_op, port + "/tcp");
    if (!e) e = Firewalld({"--reload"});
    Keep(first, std::move(e));
    return first;
}

// Unlike ChangePort, the reload is a separate step: it runs when asked for even after a failed
// rule, and through ReloadFirewall, which picks a single tool.
Err ChangePortByProtocol(const std::string& port, std::string_view protocol, bool reload, bool add) {
    Err first;
    const std::string suffix = Suffix(protocol);
    if (UfwPresent()) {
        std::vector<std::string> args = add ? std::vector<std::string>{"allow", port + suffix}
                                            : std::vector<std::string>{"delete", "allow", port + suffix};
        Keep(first, Ufw(args));
    }
    const char* op = add ? "--add-port=" : "--remove-port=";
    if (!suffix.empty()) {
        Keep(first, FirewalldPort(op, port + suffix));
    } else {
        // firewalld wants a protocol: both, as the list operation does.
        Keep(first, FirewalldPort(op, port + "/tcp"));
        Keep(first, FirewalldPort(op, port + "/udp"));
    }
    if (reload) Keep(first, ReloadFirewall());
    return first;
}

}  // namespace

Err AllowPort(std::string_view port) {
    auto p = CheckedPort(port);
    if (!p) return p.err();
    return ChangePort(*p, "allow", "--add-port=");
}

Err DeletePort(std::string_view port) {
    auto p = CheckedPort(port);
    if (!p) return p.err();
    return ChangePort(*p, "delete", "--remove-port=");
}

Err AllowPortByProtocol(std::string_view port, std::string_view protocol, bool reload) {
    auto p = CheckedPort(port);
    if (!p) return p.err();
    return ChangePortByProtocol(*p, protocol, reload, true);
}

Err DeletePortByProtocol(std::string_view port, std::string_view protocol, bool reload) {
    auto p = CheckedPort(port);
    if (!p) return p.err();
    return ChangePortByProtocol(*p, protocol, reload, false);
}

// Uses just one tool for each port: ufw when present, otherwise firewall-cmd. The reload comes
// once after the list instead of after each port.
void AllowPortsByProtocol(const std::vector<std::string>& ports, std::string_view protocol, bool reload) {
    const std::string suffix = Suffix(protocol);
    for (const auto& port : ports) {
        auto p = CheckedPort(port);
        if (!p) continue;
        // Fresh for each port, so a failure is logged for its own port and the rest of the list
        // still runs.
        Err e;
        if (UfwPresent()) {
            e = Ufw({"allow", *p + suffix});
        } else if (!suffix.empty()) {
            e = FirewalldPort("--add-port=", *p + suffix);
        } else {
            Keep(e, FirewalldPort("--add-port=", *p + "/tcp"));
            Keep(e, FirewalldPort("--add-port=", *p + "/udp"));
        }
        if (e) logging::Info("放行端口失败：", e);
    }
    if (reload)
        if (Err e = ReloadFirewall()) logging::Info("重载防火墙失败：", e);
}

Err ReloadFirewall() {
    if (UfwPresent()) return Ufw({"reload"});
    return Firewalld({"--reload"});
}

namespace {

// Removes everything inside the open folder without following symbolic links, except the
// entries named in keep.
Err RemoveContents(int dirfd, const std::string& where, const std::vector<std::string>& keep = {}) {
    // closedir also closes the descriptor given to fdopendir. The duplicate is spent on that,
    // while dirfd stays open for the calls below and belongs to the caller.
    const int dup_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return Err::FromErrno("open " + where);
    DIR* d = fdopendir(dup_fd);
    if (!d) {
        close(dup_fd);
        return Err::FromErrno("open " + where);
    }
    // The names are gathered before anything is removed, so the listing is not read while its
    // folder changes.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != ".." && std::find(keep.begin(), keep.end(), n) == keep.end()) names.push_back(n);
    }
    closedir(d);
    Err first;
    for (const auto& n : names) {
        const std::string path = where + "/" + n;
        struct stat st {};
        // The entry itself is examined: a link to a folder is not a folder here, so it is unlinked
        // and its target stays untouched.
        if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that has vanished meanwhile is no failure, here and at the removals below,
            // since it is gone either way.
            if (errno != ENOENT && !first) first = Err::FromErrno("stat " + path);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // If the entry was replaced by a link after the check above, O_NOFOLLOW makes the open
            // fail instead of leading elsewhere.
            const int sub = openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (!first) first = Err::FromErrno("open " + path);
                continue;
            }
            // keep is not handed down: it protects names directly in the top folder, not equal
            // names deeper in the tree.
            Err e = RemoveContents(sub, path);
            close(sub);
            if (e && !first) first = e;
            // When something inside could not be removed this fails as well, but first already
            // holds the deeper cause.
            if (unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first)
                first = Err::FromErrno("remove " + path);
        } else if (unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT && !first) {
            first = Err::FromErrno("remove " + path);
        }
    }
    return first;
}

// realpath fails for a path that does not exist; the path is then only cleaned as text, so a
// missing folder can still be checked and created.
std::string RealOrClean(const std::string& path) {
    if (char* r = realpath(path.c_str(), nullptr)) {
        std::string s = r;
        std::free(r);
        return s;
    }
    return common::CleanPath(path);
}

// The character after the root must be "/": for root "/data", "/data/a" lies within and
// "/database" does not. The root "/" matches nothing, so allowing it allows no folder.
bool Within(const std::string& path, const std::string& root) {
    if (root == "/") return false;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

}  // namespace

// Each refusal comes before the first change on disk.
bool DeleteFileAll(std::string_view pattern_in, const std::vector<std::string>& allowed_dirs,
                   const std::vector<std::string>& keep) {
    const std::string pattern(pattern_in);
    constexpr const char* kBad = "rootDir 目录不合规";
    logging::Error("rootDir:", pattern);
    static const char* const kRefused[] = {"", "/", ".", "..", "./", "../"};
    bool refused = false;
    for (const char* r : kRefused) refused |= pattern == r;
    if (!refused && !pattern.empty() && pattern.back() == '*' &&
        common::CleanPath(pattern.substr(0, pattern.size() - 1)) == "/")
        refused = true;
    if (refused) {
        logging::Error("删除失败1：", kBad);
        return false;
    }
    // Reading the first character needs a non-empty pattern, which the refusal above ensures.
    if (pattern[0] != '/') {
        logging::Error("删除失败2：", kBad);
        return false;
    }
    if (pattern.size() < 2 || pattern.compare(pattern.size() - 2, 2, "/*") != 0) {
        logging::Error("删除失败3：", kBad);
        return false;
    }
    std::string dir;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '/' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
            dir += '/';
            ++i;
        } else {
            dir += pattern[i];
        }
    }
    dir = common::CleanPath(dir);
    if (dir == "/") {
        logging::Error("删除失败1：", kBad);
        return false;
    }
    // Only the folders the caller names (links resolved on both sides).
    bool allowed = false;
    const std::string real = RealOrClean(dir);
    for (const auto& a : allowed_dirs) {
        if (a.empty() || a[0] != '/') continue;
        const std::string root = common::CleanPath(a);
        // The path as written and its resolved form must both lie within the same allowed folder.
        // If "/data/x" is a link to "/etc", the first test passes for "/data" but the second
        // fails. Empty and relative entries are skipped.
        allowed |= Within(dir, root) && Within(real, RealOrClean(root));
    }
    if (!allowed) {
        logging::Error("删除失败5：", "rootDir 不在允许的目录内");
        return false;
    }
    // The resolved path: no link on the way can be swapped in between check and use.
    int fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            logging::Error("删除失败4：", Err::FromErrno("open " + dir));
            return false;
        }
        // A missing folder has nothing to empty, so creating it completes the job.
        if (auto e = common::MkdirAll(dir, 0755)) {
            logging::Error("创建目录失败：", e);
            return false;
        }
        return true;
    }
    // dir only names the place in error texts; the removal works through the descriptor.
    Err e = RemoveContents(fd, dir, keep);
    close(fd);
    // False does not mean nothing happened: the removal goes on after a failure, so other entries
    // may be gone.
    if (e) {
        logging::Error("删除失败4：", e);
        return false;
    }
    return true;
}

}  // namespace pl::pub
