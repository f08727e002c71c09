#include "startup/self_node.h"

#include "core/common/json.h"
#include "core/common/record.h"
#include "public/cluster_core/modules/node_handlers.h"
#include "types/cluster_node_detail.h"

namespace pl::startup {

Err PushSelfEvent(std::string_view path, const providers::SelfEventCallback& callback) {
    if (path != "system/get_system_info") return Err("事件[" + std::string(path) + "]暂不支持本机处理");
    if (!callback) return {};
    return callback(true, ToJson(cluster_core::SelfNodeDetail()));
}

}  // namespace pl::startup
