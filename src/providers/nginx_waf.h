#pragma once
// Start-up upgrades of the engine files: nine steps run once per start in every role, in the order
// of Register(). Each logs its own failures and returns; one failing step (or one broken site) never
// stops the others or the start-up. The two steps that render sites again only ask for it: the
// re-render runs once every start-up provider has run, in the background, while the console
// already answers (StartRequestedRerender).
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

// The re-render the start-up steps asked for: the stored sites (site_info, when the table exists)
// and the file-registered sites whose engine entry has the CDN flag, each once, as one change
// (pub::RerenderSites); then the memory it used is given back. Nothing when none was asked for;
// a request is taken once.
void RerenderRequestedSites();
// Runs RerenderRequestedSites on a task of its own, when asked for.
void StartRequestedRerender();

}  // namespace pl::providers
