#pragma once
// Chosen moments at which the process dies as a kill -9 would end it, for the tests that check
// what a restart makes of the files and rows left behind. The setting PALISOR_FAULT_POINT_FILE
// names a file that a test writes once the process is up; it holds one moment as
// "<event> <detail suffix>" (e.g. "wrote vhost/shop.conf"). Without the setting, or while the
// file is missing, every point is a no-op.
#include <string_view>

namespace pl::common {

// Ends the process with SIGKILL when the armed moment is this event and the detail ends with
// its suffix.
void FaultPoint(std::string_view event, std::string_view detail = {});

}  // namespace pl::common
