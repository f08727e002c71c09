#pragma once
// The domain probe of the new-site form: for each domain, in parallel, the addresses it resolves
// to and how it answers plain HTTP and HTTPS.
#include <functional>
#include <string>
#include <vector>

namespace pl::types {
struct DomainCheck;
}

namespace pl::pub {

// One record per domain, in the order the probes finish; at most 10 probes at once, the web
// requests of each bounded by 8 seconds. (Include types/domain_check.h to use the records.)
std::vector<types::DomainCheck> DomainCheck(const std::vector<std::string>& domains);

// The addresses of a host name as texts, in resolver order; none when the lookup fails.
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;
// Replaces the name lookup of the probe (nullptr restores the system resolver).
void SetHostResolver(HostResolver resolver);
// The system resolver's IPv4 and IPv6 addresses of the host.
std::vector<std::string> LookupHost(const std::string& host);

}  // namespace pl::pub
