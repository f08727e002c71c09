/*
 * Multiplies the cluster link's base timings by one scale from the settings, so that they shrink
 * or grow together.
 */
#include "public/cluster_core/common/link_timing.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "core/settings.h"

namespace pl::cluster_core {
namespace {

std::chrono::milliseconds Scaled(double scale, int64_t ms) {
    const auto v = static_cast<int64_t>(std::llround(static_cast<double>(ms) * scale));
    // The floor keeps a small scale from giving zero: at 0.01, 37 ms becomes 0.37, rounds to 0 and
    // is returned as 1.
    return std::chrono::milliseconds(v < 1 ? 1 : v);
}

int64_t ScaledSeconds(double scale, int64_t s) {
    const auto v = static_cast<int64_t>(std::llround(static_cast<double>(s) * scale));
    return v < 1 ? 1 : v;
}

}  // namespace

double TimeScale() {
    const std::string text = settings::Get("PALISOR_CLUSTER_TIME_SCALE", "");
    if (text.empty()) return 1;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The number must reach the end of the text: "0.5" is taken, while "2x", "0", "-1" and "inf"
    // fall back to 1.
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || v <= 0) return 1;
    return v;
}

LinkTiming Timing() {
    const double k = TimeScale();
    LinkTiming t{};
    t.heartbeat_period = Scaled(k, 30000);
    t.pull_hold = Scaled(k, 30000);
    t.request_timeout = Scaled(k, 30000);
    // Longer than pull_hold by a sixth: at scale 0.01, 350 ms against 300 ms.
    t.pull_timeout = Scaled(k, 35000);
    t.pull_retry = Scaled(k, 678);
    t.push_deadline = Scaled(k, 60000);
    t.presence_poll = Scaled(k, 37);
    t.presence_seconds = ScaledSeconds(k, 120);
    t.busy_seconds = ScaledSeconds(k, 30);
    return t;
}

}  // namespace pl::cluster_core
