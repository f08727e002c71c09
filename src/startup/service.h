#pragma once
// The console program after its package initialisation: one maintenance command when started
// with arguments, otherwise the long-running service (scheduler, start-up providers, start-up
// lock, replacing an earlier copy, then the HTTPS server or the node agent).
#include <string>
#include <vector>

namespace pl::core {
class Server;
}

namespace pl::startup {

// The program's entry after initialisation; gives the exit status.
int Entry(const std::vector<std::string>& args);

// The service start-up; runs again (without initialisation) after a failure inside it. Gives
// the exit status once the service has ended.
int RunService();

// Installs the request guards on the server before it runs.
void InstallRequestGuards(core::Server& server);

// Ends the process at once with the status: standard streams and logs are flushed, other
// tasks are not waited for.
[[noreturn]] void EndProcess(int status);

// Files of the service.
std::string LockFile();  // ./data/.lock
std::string PidFile();   // ./data/.pid

}  // namespace pl::startup
