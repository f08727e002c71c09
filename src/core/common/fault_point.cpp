/*
 * Compares the moment reached with the one named in a file and kills the process on a match. The
 * setting is read once per process, the file at each call, so a test can arm a moment while the
 * program runs.
 */
#include "core/common/fault_point.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include "core/common/fsutil.h"

namespace pl::common {

void FaultPoint(std::string_view event, std::string_view detail) {
    static const char* const file = std::getenv("PALISOR_FAULT_POINT_FILE");
    if (!file || !*file) return;
    auto armed = ReadFile(file);
    if (!armed.ok()) return;
    std::string_view text = armed.value();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const auto blank = text.find(' ');
    const std::string_view want = text.substr(0, blank);
    // Without a blank the suffix is empty, and the event then matches with whatever detail.
    const std::string_view suffix = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    if (want.empty() || event != want || !detail.ends_with(suffix)) return;
    std::raise(SIGKILL);
}

}  // namespace pl::common
