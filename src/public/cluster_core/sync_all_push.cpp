// Stand-in of the full configuration push: it carries no files yet (the rule-set
// synchronisation fills the payload), but goes through the bus and reports as the real one.
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/cluster_core/tools.h"

namespace pl::cluster_core {

Err Tools::SyncAllBySidList(const std::vector<std::string>& sids) const {
    const PushErrors failed =
        ClusterUpperSingleton().PushEvents(sids, "Synchronous/SyncAll", Json::object(), [](const ClusterMessage& m) -> Err {
            if (m.Status) return {};
            logging::Error("同步全部配置文件到被控[" + m.Sid + "]失败：" + m.ErrMsg);
            // A node that refused the files has not got them: it counts as failed.
            return Err(m.ErrMsg);
        });
    return failed.Joined();
}

}  // namespace pl::cluster_core
