#pragma once
// Root domains by the public suffix list (Debian's publicsuffix through libpsl), so
// shop.example.com.cn gives example.com.cn and not com.cn.
#include <string>
#include <string_view>

namespace pl::pub {

struct DomainParts {
    std::string root;  // the registrable domain, in the case it was written; "" when there is none
    std::string sub;   // the labels in front of it ("" for the root itself, "*" for *.root)
};

// A trailing dot is dropped. A name that is a public suffix itself, or a single label, has no
// root domain.
DomainParts SplitDomain(std::string_view host);
inline std::string GetRootDomain(std::string_view host) { return SplitDomain(host).root; }

}  // namespace pl::pub
