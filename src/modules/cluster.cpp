/*
 * Passes requests on the cluster route to the installed event bus and fails them when there is
 * none. Registration goes ahead only in cluster state 1, with the bus installed before its route.
 */
#include "modules/cluster.h"

#include "core/registry.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/event_bus.h"

namespace pl::modules {

core::ResponsePtr Cluster::Main(core::Request& r) {
    auto bus = cluster_core::InstalledEventBus();
    if (!bus) return core::Fail("集群事件总线未启动");
    return bus->HandleRequest(r);
}

void RegisterClusterRoute() {
    static Cluster instance;
    core::RegisterModule(&instance, "Cluster", {PL_METHOD(Cluster, Main)});
}

void RegisterCluster() {
    if (cluster_core::ClusterState() != 1) return;
    cluster_core::InstallEventBus();
    RegisterClusterRoute();
}

}  // namespace pl::modules
