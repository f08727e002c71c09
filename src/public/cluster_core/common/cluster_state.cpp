/*
 * Fixes the role file's path under a mutex, then reads and parses the file under call_once, with
 * role 0 for content that cannot be read or parsed.
 */
#include "public/cluster_core/common/cluster_state.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/text.h"

namespace pl::cluster_core {
namespace {

std::mutex g_path_mu;
std::string g_path;

std::once_flag g_once;
int g_role = 0;

std::string RolePath() {
    std::lock_guard lk(g_path_mu);
    if (g_path.empty()) g_path = common::AbsPath("./data/.cluster-state");
    return g_path;
}

}  // namespace

void Init() { (void)RolePath(); }

int ParseClusterState(std::string_view content) {
    int64_t v = 0;
    if (!common::ParseInt64(common::TrimSpaceView(content), v)) return 0;
    // 3000000000 fits int64_t but not int, so it gives 0 instead of a wrapped value.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return 0;
    return static_cast<int>(v);
}

int ClusterState() {
    std::call_once(g_once, [] {
        auto content = common::ReadFile(RolePath());
        // A failed read leaves g_role at 0, and call_once does not try again.
        if (content.ok()) g_role = ParseClusterState(content.value());
    });
    return g_role;
}

}  // namespace pl::cluster_core
