#pragma once
// The console's own process and host: self-restart, the clock, host firewall lines and handing
// over to an installed service script. Every route that ends or reshapes the process goes
// through here, so tests install a recording stand-in (SetProcessControl) instead of losing
// their process.
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"

namespace pl::pub {

class ProcessControl {
public:
    virtual ~ProcessControl() = default;

    // Replaces this process, once the current replies had time to leave, by a fresh start of
    // its own program file (exec, same pid, same arguments and environment). The start-up's
    // take-over handles the pid file and the lock. A failed exec is logged; the process goes on.
    virtual void RestartSelf();

    // Sets the system clock to the unix time (UTC; right in every time zone).
    virtual Err SetClock(int64_t unix_seconds);

    // Opens or closes a TCP port in the host firewall (ufw and firewalld); a port text that is
    // no port is an error and runs nothing.
    virtual Err AllowPort(const std::string& port);
    virtual Err DeletePort(const std::string& port);

    // Ends this process and then runs "bash <script> <action>" detached from it, its output
    // appended to log_file. Used by the update and repair actions, whose scripts replace the
    // console; nothing returns when it works.
    virtual void HandOverToScript(const std::string& script, const std::string& action, const std::string& log_file);
};

// The process-wide control (the real one unless a test installed another).
ProcessControl& Process();
// Installs a replacement (tests); null puts the real one back.
void SetProcessControl(std::shared_ptr<ProcessControl> control);

// How long RestartSelf waits for the current replies to leave.
inline constexpr int kRestartGraceMillis = 300;

// The program file of this process ("/proc/self/exe" resolved; a replaced file's new copy).
std::string SelfProgramPath();

}  // namespace pl::pub
