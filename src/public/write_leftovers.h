#pragma once
// What interrupted whole-file writes leave behind: WriteFileAtomic's temporaries
// (".<name>.tmp-XXXXXX") and the ".new" pair of the console's own certificate. A start removes
// those of earlier processes, only in the folders the console writes and only by those names.
// A nginx file an interrupted retest left aside ("<name>.conf.without-test" in the vhost or stream
// folder) goes back to its name when that is free, and is removed otherwise.
#include <chrono>
#include <string>
#include <vector>

namespace pl::pub {

// The folders the console writes files in: ./config, ./data, ./ssl and ./tmp of its home, the
// engine's /www/palisor/nginx/conf.d/ and the site store /www/palisor/vhost/.
std::vector<std::string> ConsoleWriteFolders();

// Removes the leftovers below each folder (links are never followed) whose last change is before
// `before`, each under the engine file lock of the file it was to become, so a write still in
// progress in another process is never cut. Gives the paths removed (not those put back).
std::vector<std::string> RemoveWriteLeftovers(const std::vector<std::string>& folders,
                                              std::chrono::system_clock::time_point before);

// When this process started, to the clock tick above (from /proc; now when that cannot be read).
std::chrono::system_clock::time_point ProcessStartTime();

}  // namespace pl::pub
