#include "public/cluster_core/common/cluster_state.h"

#include <charconv>
#include <mutex>
#include <string>

#include "core/common/common.h"
#include "core/common/fsutil.h"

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

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void Init() { (void)RolePath(); }

int ParseClusterState(std::string_view content) {
    while (!content.empty() && IsSpace(content.front())) content.remove_prefix(1);
    while (!content.empty() && IsSpace(content.back())) content.remove_suffix(1);
    if (!content.empty() && content.front() == '+') {
        content.remove_prefix(1);
        if (!content.empty() && content.front() == '-') return 0;
    }
    int v = 0;
    const char* end = content.data() + content.size();
    auto [p, ec] = std::from_chars(content.data(), end, v);
    if (ec != std::errc() || p != end || content.empty()) return 0;
    return v;
}

int ClusterState() {
    std::call_once(g_once, [] {
        auto content = common::ReadFile(RolePath());
        if (content.ok()) g_role = ParseClusterState(content.value());
    });
    return g_role;
}

}  // namespace pl::cluster_core
