#include "providers/main.h"

#include <mutex>

#include "modules/start_recovery.h"
#include "providers/cron.h"
#include "providers/init_configurations.h"
#include "providers/mysql.h"
#include "providers/nginx_waf.h"
#include "providers/patcher.h"
#include "providers/self_signed_cert.h"
#include "providers/sqlite.h"
#include "public/cluster_core/common/cluster_state.h"

namespace pl::providers {
namespace {

struct Lists {
    // Recursive so that a provider filing another one cannot dead-lock start-up; such an entry
    // is dropped with the list when the run ends.
    std::recursive_mutex mu;
    std::vector<Provider> always, plain, master;
    Lists() {
        always.reserve(256);
        plain.reserve(256);
        master.reserve(256);
    }
};

Lists& L() {
    static auto* lists = new Lists();
    return *lists;
}

bool IsMaster() { return cluster_core::ClusterState() == 1; }

void RunList(std::vector<Provider>& list) {
    std::lock_guard lk(L().mu);
    const size_t n = list.size();
    for (size_t i = 0; i < n && i < list.size(); ++i) {
        Provider p = list[i];
        if (p) p();
    }
    list.clear();
}

}  // namespace

void registerProviderAlways(Provider provider) {
    std::lock_guard lk(L().mu);
    L().always.push_back(std::move(provider));
}

void registerProvider(Provider provider) {
    if (IsMaster()) return;
    std::lock_guard lk(L().mu);
    L().plain.push_back(std::move(provider));
}

void registerProviderCluster(Provider provider) {
    if (!IsMaster()) return;
    std::lock_guard lk(L().mu);
    L().master.push_back(std::move(provider));
}

void ProvideAlways() { RunList(L().always); }
void ProvideCluster() { RunList(L().master); }

void Provide() {
    ProvideAlways();
    if (IsMaster()) {
        ProvideCluster();
        return;
    }
    RunList(L().plain);
}

void RegisterProviders() {
    // 1. Directories.
    registerProviderAlways([] { DefaultDirectories().Run(); });
    // What a killed process left, put right before anything reads or renders it.
    registerProviderAlways([] { modules::RecoverAtStart(); });
    // 2-16. The scheduled-job adders of the always list, in table order.
    RegisterJobAdders(JobList::kAlways);
    // 17-25. The engine-file upgrade steps, in their order.
    RegisterNginxWafProviders();
    // 26. One-time patches.
    registerProviderAlways([] { patcher().Run(); });
    // 27. The console's HTTPS certificate.
    registerProviderAlways(SelfSignedCertProvider);

    // Plain list: the host-history job adder, before the schema.
    RegisterJobAdders(JobList::kPlain);
    registerProvider([] { (void)mysqlProvider::CreateDatabases(); });
    // Master list: the twelve master job adders, before the schema.
    RegisterJobAdders(JobList::kMaster);
    registerProviderCluster([] { (void)mysqlProvider::CreateDatabasesForCluster(); });
}

void Init() {
    InitConfigurations();
    RegisterProviders();
    (void)sqliteProvider::CreateDatabases();
}

namespace testing {
ListSizes Sizes() {
    std::lock_guard lk(L().mu);
    return {L().always.size(), L().plain.size(), L().master.size()};
}
}  // namespace testing

}  // namespace pl::providers
