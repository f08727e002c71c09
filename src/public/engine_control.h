#pragma once
// Telling the engine to act, besides the token post of http_post_by_token.h: the IP-filter unix
// socket, and nginx test, reload and restart in the engine's container through the container
// program (pl::settings::DockerCommand(), "docker").
#include <chrono>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

struct sockaddr_un;

namespace pl::pub {

// Control actions under the engine's URL, with the time-out every caller passes.
inline constexpr const char* kUpdateConfig = "/updateinfo?types=config";
inline constexpr const char* kUpdateRule = "/updateinfo?types=rule";
inline constexpr int kUpdateTimeoutSeconds = 2;
// Posts the action (kUpdateConfig, kUpdateRule, ...) with the 2-second time-out. Failures are
// logged by HttpPostByToken; callers that only notify ignore the result.
Result<std::string> EngineNotify(const char* path_and_query, int timeout_seconds = kUpdateTimeoutSeconds);

// The IP-filter socket: /www/palisor/nginx/conf.d/ip_filter.sock under the host root.
std::string IpFilterSocketPath();
inline constexpr std::chrono::milliseconds kIpFilterTimeLimit{5000};
// Sends one command ("113!1.2.3.4") in one write and reads one reply (at most 1,024 bytes) on a
// connection of its own. True when the command was delivered and answered; connect, write and
// read each end at the time limit.
bool SendIpFilterCommand(const std::string& command, std::chrono::milliseconds limit = kIpFilterTimeLimit);
// Fills the unix-socket address of a path; a path too long for the address is reached through its
// folder, opened into dir_fd (the caller closes it after connect or bind). False when impossible.
bool UnixSocketAddress(const std::string& path, sockaddr_un& addr, int& dir_fd);
bool DelFilter(const std::string& ip);  // "113!" + ip
bool DelFilterallV4();                  // "109!pl_ip_filter"
bool DelFilterallV6();                  // "109!pl_ip_filter_v6"

// The engine's global status action and its time-out.
inline constexpr const char* kGlobalStatus = "/get_global_status";
inline constexpr int kGlobalStatusTimeoutSeconds = 15;
// The reply body of the global status, whatever it holds; the error when no reply came.
Result<std::string> EngineGlobalStatusBody();
// The same decoded; the decoding error when the reply is no JSON. Callers judge "status" and
// "msg" ({qps, proxy_time, recv_bytes, send_bytes, today: {req}}) themselves.
Result<Json> EngineGlobalStatus();

// Up to five /get_global_status posts (15 s each, 5 s apart): true when none was answered.
bool NginxDownCheck();

struct NginxCommandOutput {
    std::string out, err;
    int status = 0;  // the exit status
    Err error;       // only when the program could not run (or ran past its time limit)
};
// Time limit of one container command.
inline constexpr std::chrono::milliseconds kNginxCommandTimeLimit{60000};
// Runs the program with the arguments (no shell) and gives both outputs; an exit status is no
// error. A program that cannot start is logged at INFO ("执行命令【...】失败：").
NginxCommandOutput ExecNginxCommand(const std::string& program, const std::vector<std::string>& args);

// nginx's verdict on one of its commands: a non-zero exit status or a line of level [emerg],
// [alert], [crit] or [error] is the error (its standard error, or "exit status N" when it printed
// nothing); anything else it printed (warnings) is only logged.
Err NginxVerdict(const NginxCommandOutput& run);
// Whether the text holds a message of one of those error levels.
bool HasNginxErrorLevel(std::string_view text);
// "<docker> exec palisor_nginx nginx -s reload"; a failure runs it once more and is logged.
// Reports nothing.
void OnlyReloadNginx();
// "nginx -t" in the container first: its failure (nginx's own text) is the error and nothing is
// reloaded; then the reload, retried once on a failure, whose first failure is the error.
Err ReloadNginx();
// The two halves of ReloadNginx, for callers that take a refused text back between them.
Err TestNginx();
// nginx's refusal as the console reports it: when nginx ran out of file descriptors (each site
// keeps two log files open), the limit and how to raise it come first, then nginx's own text.
std::string NginxRefusal(const std::string& nginx_text);
Err ReloadTestedNginx();
// "nginx -s reopen" in the container: nginx opens its logs afresh and keeps its configuration;
// retried once on a failure, whose first report is the error.
Err ReopenNginxLogs();
// "<docker> restart palisor_nginx".
Err RestartNginxContainer();

}  // namespace pl::pub
