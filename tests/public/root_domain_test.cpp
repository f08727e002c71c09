// Root domains by the public suffix list.
#include "public/root_domain.h"

#include <gtest/gtest.h>

namespace pl::pub {
namespace {

// A public suffix alone, such as com.cn, has no root, nor has a single label or an empty host.
// Otherwise the root is the suffix plus one label, and the rest is sub. A final dot is dropped;
// letter case is kept.
TEST(RootDomain, PublicSuffixListDecides) {
    struct Case {
        const char* host;
        const char* root;
        const char* sub;
    } cases[] = {
        {"shop.example.com.cn", "example.com.cn", "shop"},
        {"a.b.example.com", "example.com", "a.b"},
        {"example.com", "example.com", ""},
        {"*.example.com", "example.com", "*"},
        {"www.example.co.uk.", "example.co.uk", "www"},
        {"Shop.Example.COM", "Example.COM", "Shop"},
        {"com.cn", "", ""},
        {"localhost", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto p = SplitDomain(c.host);
        EXPECT_EQ(p.root, c.root) << c.host;
        EXPECT_EQ(p.sub, c.sub) << c.host;
    }
}

}  // namespace
}  // namespace pl::pub
