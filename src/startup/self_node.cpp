/*
 * Turns the caller's status-and-data callback into a cluster bus message callback and pushes the
 * event, with an empty JSON object as its data, to this console's own sid.
 */
#include "startup/self_node.h"

#include "core/authorization/server_id.h"
#include "core/common/json.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/models/cluster_message.h"

namespace pl::startup {

Err PushSelfEvent(std::string_view path, const providers::SelfEventCallback& callback) {
    cluster_core::PushCallback on_message;
    // Without a callback on_message stays empty. The lambda holds the caller's callback by
    // reference, so it must not be run after this call returns.
    if (callback)
        on_message = [&callback](const cluster_core::ClusterMessage& m) { return callback(m.Status, m.Data); };
    return cluster_core::ClusterUpperSingleton().PushEvent(authorization::SID(), std::string(path), Json::object(),
                                                           on_message);
}

}  // namespace pl::startup
