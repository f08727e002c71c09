// The master address of a controlled node, through the node agent.
#include "cli/internal.h"
#include "cli/node_agent.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/validate/url.h"
#include "public/validate/validate.h"

namespace pl::cli::detail {
namespace {

// Both commands go on only when ClusterState() equals this; in any other state they print
// kNotSupported and fail.
constexpr int kControlledNode = 2;

}  // namespace

int ClusterGetUpperIp(std::ostream& out, const Args&) {
    if (cluster_core::ClusterState() != kControlledNode) {
        Println(out, kNotSupported);
        return kFailed;
    }
    // CurrentNodeAgent() never returns null, so it is dereferenced at once. With no agent
    // installed the call gives an error, which is printed below.
    auto url = CurrentNodeAgent()->UpperUrl();
    if (!url.ok()) {
        Println(out, "get cluster upper url failed: ", url.err().Error());
        return kFailed;
    }
    // The agent hands over a whole URL, but the operator sees only its host.
    auto parsed = validate::ParseUrl(*url);
    if (!parsed.ok()) {
        Println(out, "get cluster upper url failed: ", parsed.err().Error());
        return kFailed;
    }
    Println(out, parsed->host);
    return kOk;
}

int ClusterSetUpperIp(std::ostream& out, const Args& args) {
    if (cluster_core::ClusterState() != kControlledNode) {
        Println(out, kNotSupported);
        return kFailed;
    }
    if (args.empty()) {
        Println(out, "Missing parameters");
        return kFailed;
    }
    const std::string& host = args[0];
    // The host is put into the URL unchanged, so it has to pass IsHost first.
    if (!validate::IsHost(host)) {
        Println(out, "Incorrect upper ip");
        return kFailed;
    }
    if (auto e = CurrentNodeAgent()->SetUpperUrl("https://" + host + "/api/cluster/main")) {
        Println(out, "Error Occur:", e.Error());
        return kFailed;
    }
    Println(out, "Success");
    return kOk;
}

}  // namespace pl::cli::detail
