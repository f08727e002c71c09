#pragma once
// Debug mode of the service (./data/.debug): nginx is restarted whenever the WAF engine's code
// changes, and a small diagnostics page is served on the loopback interface over plain HTTP.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace pl::startup {

// Change events of the direct entries of watched directories (inotify; subdirectories are not
// followed). Shared between the event loop and whoever closes it.
class DirWatcher {
public:
    static Result<std::shared_ptr<DirWatcher>> Create();
    ~DirWatcher();
    DirWatcher(const DirWatcher&) = delete;
    DirWatcher& operator=(const DirWatcher&) = delete;

    Err Add(const std::string& dir);
    // Ends Next in every waiting task; later calls of Next give false at once.
    void Close();

    struct Event {
        std::string name;  // entry name inside the watched directory
        uint32_t mask = 0; // IN_* bits
    };
    // Waits for the next event (true) or a watcher error (true, err set); false once closed.
    bool Next(Event& event, Err& err);

private:
    DirWatcher(int inotify_fd, int wake_fd) : fd_(inotify_fd), wake_(wake_fd) {}
    int fd_, wake_;
    std::string buf_;  // events read but not yet handed out
};

// Whether an event is a write to engine code: a file whose name ends with ".lua" or ".so".
bool IsEngineCodeWrite(const DirWatcher::Event& event);

// Handles events one at a time until the watcher is closed: each write to engine code runs
// `restart` once (logged); watcher errors are logged.
void RunDebugLoop(DirWatcher& watcher, const std::function<Err()>& restart);

// The engine's directory that debug mode watches (under PALISOR_ROOT).
std::string WatchedEngineDir();

// Restarts nginx: the service script's nginx_restart, else a restart of the nginx container.
Err RestartNginx();

// Diagnostics listener address (PALISOR_DEBUG_ADDR, "127.0.0.1:65432").
std::string DiagnosticsAddr();

// Serves the diagnostics page over plain HTTP; blocks while the listener lives and gives why it
// ended (e.g. the port is taken).
Err ServeDiagnostics(const std::string& addr);

// The debug mode of the start-up watcher: the watcher and its loop, then the diagnostics
// listener (blocking). A watcher that cannot be set up ends the process with status 1.
void RunDebugMode();

}  // namespace pl::startup
