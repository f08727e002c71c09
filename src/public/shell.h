#pragma once
// Running outside programs, the host firewall (ufw or firewalld) and emptying folders.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace pl::pub {

struct ExecOutcome {
    std::string out;  // standard output, whole
    std::string err;  // standard error, whole
    // Empty on a zero exit; else "exit status N", "signal: killed", or why it could not start.
    Err failure;
};

// Runs the program with an argument list (never a shell), standard input empty, and waits for it.
// A program without "/" is looked up in PATH. A grandchild that keeps the pipes open after the
// program ended does not hold the call up for long. A positive time limit kills the program
// when it runs longer ("timed out after ...: signal: killed").
ExecOutcome Exec(const std::string& program, const std::vector<std::string>& args, bool capture_out = true,
                 bool capture_err = true, std::chrono::milliseconds time_limit = {});

// Standard output followed by standard error. A failure gives the error "<failure>: <stderr>"
// (e.g. "exit status 1: bad flag"), logged at INFO.
Result<std::string> ExecCommandCombined(const std::string& program, const std::vector<std::string>& args);

// Runs "/bin/bash -c line": standard output trimmed, or "" when the shell fails or ends non-zero.
// Standard error is discarded. Only for lines of fixed text: outside values go through Exec.
std::string Command(const std::string& line);

// True when a TCP listener on all local addresses can be opened on the port (closed at once).
bool CheckPort(int port);

// A port text that is digits only, 1-65535, in plain decimal; an error otherwise.
Result<std::string> CheckedPort(std::string_view port);

// Firewall changes give back the first failure ("ufw allow 80/tcp: exit status 1"); a tool that
// is not installed is skipped, and an invalid port text is an error that runs nothing. ufw counts
// as present when /usr/sbin/ufw or /usr/ufw exists (under PALISOR_ROOT); firewall-cmd is tried in
// every case.
Err AllowPort(std::string_view port);
Err DeletePort(std::string_view port);
// protocol "tcp" or "udp"; any other text means both.
Err AllowPortByProtocol(std::string_view port, std::string_view protocol, bool reload);
Err DeletePortByProtocol(std::string_view port, std::string_view protocol, bool reload);
// Invalid ports in the list are skipped; failures are only logged.
void AllowPortsByProtocol(const std::vector<std::string>& ports, std::string_view protocol, bool reload);
Err ReloadFirewall();

// Empties the folder named by pattern ("/abs/dir/*") and keeps it (created 0755 when missing).
// The folder must be one of allowed_dirs or lie below one (links resolved); anything else, a
// relative pattern, one not ending in "/*" and the root are refused (false, logged). Entries of
// the folder named in `keep` stay with their content.
bool DeleteFileAll(std::string_view pattern, const std::vector<std::string>& allowed_dirs,
                   const std::vector<std::string>& keep = {});

}  // namespace pl::pub
