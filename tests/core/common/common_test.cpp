/*
 * Checks the shared text and path helpers: route names in snake case, path cleaning, and the
 * placing of paths under a home or a root folder. The two folders come from environment variables,
 * which belong to the whole process, so the tests set and unset them around their checks.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/common/common.h"

namespace pl::common {
namespace {

// An underscore goes before a capital only when a letter stands before it. So JSON becomes
// j_s_o_n, while a capital after a slash, a digit or an underscore is just lowered.
TEST(SnakeCase, RouteNames) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Wafmastersite/CreateSite", "wafmastersite/create_site"},
        {"User/GetValidateCode", "user/get_validate_code"},
        {"GetSiteJSON", "get_site_j_s_o_n"},
        {"Ipv4Address", "ipv4address"},
        {"/api/Config/SetIp", "/api/config/set_ip"},
        {"already_snake", "already_snake"},
        {"A", "a"},
        {"", ""},
        {"a_B", "a_b"},
        {"9Z", "9z"},
    };
    for (const auto& c : cases) EXPECT_EQ(SnakeCase(c.in), c.out) << c.in;
}

TEST(Paths, AbsPathResolvesAgainstHome) {
    setenv("PALISOR_HOME", "/opt/console/bin", 1);
    EXPECT_EQ(AbsPath("./data/.sid"), "/opt/console/bin/data/.sid");
    EXPECT_EQ(AbsPath("/etc/x"), "/etc/x");
    // The joined path is cleaned as well, so a/../b leaves only b.
    EXPECT_EQ(AbsPath("./a/../b"), "/opt/console/bin/b");
    EXPECT_EQ(AbsPath("c:x"), "c:x");
    unsetenv("PALISOR_HOME");
}

TEST(Paths, CleanPath) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", "."},          {"/", "/"},         {"a//b/", "a/b"}, {"/../a", "/a"},  {"../a/..", ".."},
                 {"./", "."},         {"/a/./b/../../c", "/c"},
                 // already clean, given back as they are
                 {"a/b", "a/b"},      {"/a/b.js", "/a/b.js"}, {".", "."},     {"..", ".."},     {"../a", "../a"},
                 // one step from clean
                 {"/a/", "/a"},       {"a/.", "a"},       {"a/..", "."},    {"/a/..", "/"},   {"//", "/"}};
    for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(Paths, HostPathRebasesUnderRoot) {
    unsetenv("PALISOR_ROOT");
    EXPECT_EQ(HostPath("/www/palisor/vhost/"), "/www/palisor/vhost/");
    // The root's own trailing slash must not double the one that opens the path, while the path's
    // trailing slash is kept.
    setenv("PALISOR_ROOT", "/tmp/r/", 1);
    EXPECT_EQ(HostPath("/www/palisor/vhost/"), "/tmp/r/www/palisor/vhost/");
    unsetenv("PALISOR_ROOT");
}

// The last bad name is built with its length of 3, since a plain literal would end at the NUL and
// leave the good name a.
TEST(Paths, PlainComponent) {
    for (const char* ok : {"a", "site_1.json", "..a", "a.."}) EXPECT_TRUE(IsPlainComponent(ok)) << ok;
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("a\\b"), std::string("a*"), std::string("a\0b", 3)})
        EXPECT_FALSE(IsPlainComponent(bad)) << bad;
}

}  // namespace
}  // namespace pl::common
