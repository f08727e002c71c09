#include "modules/register_all.h"

#include "modules/acmesh.h"
#include "modules/auth.h"
#include "modules/cluster.h"
#include "modules/cluster_lower.h"
#include "modules/config.h"
#include "modules/customize.h"
#include "modules/exclusive_rules.h"
#include "modules/ip_group.h"
#include "modules/limit.h"
#include "modules/man_machine.h"
#include "modules/monitor.h"
#include "modules/multi.h"
#include "modules/nginx.h"
#include "modules/notification.h"
#include "modules/opt_log.h"
#include "modules/overview.h"
#include "modules/replacement.h"
#include "modules/report.h"
#include "modules/speed.h"
#include "modules/user.h"
#include "modules/waf_rules.h"
#include "modules/wafmaster.h"
#include "modules/wafmasterload.h"
#include "modules/wafmastersite.h"
#include "modules/wafmastersite_dns.h"
#include "modules/wafmastersite_nodes.h"

namespace pl::modules {

void RegisterAll() {
    // Each module's register function is called here, in order; a module registers its type
    // (and, on a cluster master, its after-hooks) exactly once.
    RegisterUser();
    RegisterMulti();
    RegisterNotification();
    RegisterOverview();
    RegisterMonitor();
    RegisterOptLog();
    RegisterReport();
    RegisterWafmastersite();
    RegisterWafmasterload();
    RegisterWafmaster();
    RegisterAcmesh();
    RegisterWafmastersiteDns();
    RegisterWafmastersiteNodes();
    RegisterUserAdmin();
    RegisterConfig();
    RegisterAuth();
    RegisterLimit();
    RegisterInset();
    RegisterReplace();
    RegisterSpeed();
    RegisterNginx();
    RegisterWafrules();
    RegisterManm();
    RegisterExclusive();
    RegisterCustomize();
    RegisterCluster();
    RegisterClusterLower();
}

}  // namespace pl::modules
