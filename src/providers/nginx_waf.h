#pragma once
// Start-up upgrades of the engine files: nine steps run once per start in every role, in the order
// of Register(). Each logs its own failures and returns; one failing step (or one broken site) never
// stops the others or the start-up.
#include <functional>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace pl::providers {

struct nginxWafProvider {
    void addRceRule() const;
    void addIsCcUrl() const;
    void setHeaderLenContentType() const;
    void cdnSiteConfig() const;
    void WithImageRepairSiteConfig() const;
    void addConfigRouteToken() const;
    void SetLastestRule() const;
    void installAcme() const;
    void nginxConfCover() const;
};

// Files the nine steps with registerProviderAlways, in their order.
void RegisterNginxWafProviders();

// The certificate client's installer (filled by the certificate module); unset: the step is skipped.
void SetAcmeInstaller(std::function<Err()> fn);

// Re-renders each site; a failure is logged with the site's id and the rest go on.
void RerenderSites(const std::vector<std::string>& site_ids);

}  // namespace pl::providers
