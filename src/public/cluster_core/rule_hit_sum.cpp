// Stand-in of the summing of the nodes' rule-hit counters; the cluster's statistics replace it.
#include "core/logging/logging.h"
#include "public/cluster_core/tools.h"

namespace pl::cluster_core {

Err Tools::SyncAllRuleHit() const {
    logging::Debug("开始汇总规则命中次数");
    return {};
}

}  // namespace pl::cluster_core
