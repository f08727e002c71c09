#pragma once
// The domain probe of the new-site form: for each domain, in parallel, the addresses it resolves
// to and how it answers plain HTTP and HTTPS.
#include <string>
#include <vector>

#include "public/resolver.h"

namespace pl {
class Context;
}
namespace pl::types {
struct DomainCheck;
}

namespace pl::pub {

struct HttpResponse;

// One probe of an address as a browser would ask: GET, a browser User-Agent, redirects given as
// answers, the certificate not checked, the body not read; bounded by ctx and 15 seconds.
Result<HttpResponse> ProbeRequest(const std::string& url, const Context& ctx);

// One record per domain, in the order the probes finish; at most 10 probes at once, the web
// requests of each bounded by 8 seconds. (Include types/domain_check.h to use the records.)
std::vector<types::DomainCheck> DomainCheck(const std::vector<std::string>& domains);
// Names are looked up through LookupHost (public/resolver.h); tests replace it there.

}  // namespace pl::pub
