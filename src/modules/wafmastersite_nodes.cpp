#include "modules/wafmastersite_nodes.h"

#include "core/registry.h"
#include "core/request.h"
#include "modules/site_sync.h"

namespace pl::modules {

using core::Fail;
using core::ResponsePtr;
using core::Success;

ResponsePtr WafmastersiteNodes::SyncTest(core::Request&) {
    SyncNodeSiteInfo();
    return Success("同步网站配置已执行");
}

void RegisterWafmastersiteNodes() {
    static WafmastersiteNodes instance;
    core::RegisterModule(&instance, "Wafmastersite", {PL_METHOD(WafmastersiteNodes, SyncTest)});
}

}  // namespace pl::modules
