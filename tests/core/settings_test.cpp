/*
 * Checks that each settings getter reads the process environment at call time: the tests change a
 * variable, call the getter again in the same process and expect the new result, so a value cached
 * at first use would fail.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/settings.h"

namespace pl::settings {
namespace {

TEST(Settings, DefaultsAndEnvironment) {
    struct Case {
        const char* env;
        std::string (*get)();
        const char* fallback;
    } cases[] = {
        {"PALISOR_ENGINE_URL", EngineUrl, "http://127.0.0.251"},
        {"PALISOR_VENDOR_API", VendorApi, ""},
        {"PALISOR_CA_BUNDLE", CaBundle, ""},
        {"PALISOR_DOCKER", DockerCommand, "docker"},
    };
    for (const auto& c : cases) {
        unsetenv(c.env);
        EXPECT_EQ(c.get(), c.fallback) << c.env;
        setenv(c.env, "", 1);  // empty counts as unset
        EXPECT_EQ(c.get(), c.fallback) << c.env;
        setenv(c.env, "/x/y", 1);
        EXPECT_EQ(c.get(), "/x/y") << c.env;
        // Leaves the variable unset, so later tests in this process see the fallback.
        unsetenv(c.env);
    }
}

TEST(Settings, MaxRequestBodyTakesOnlyAWholeNonNegativeNumber) {
    struct Case {
        const char* env;  // nullptr: unset
        long long want;
    } cases[] = {
        {nullptr, 64LL << 20}, {"", 64LL << 20},    {"1024", 1024},      {"0", 0},
        {"-1", 64LL << 20},    {"12k", 64LL << 20}, {" 5\n", 5}, {"99999999999999999999", 64LL << 20},
    };
    // The fallback is 64 << 20 = 67108864 bytes. "12k" must give that and not 12, while the
    // whitespace around " 5\n" is accepted; the twenty nines exceed the range of long long.
    for (const auto& c : cases) {
        if (c.env) setenv("PALISOR_MAX_REQUEST_BODY", c.env, 1);
        else unsetenv("PALISOR_MAX_REQUEST_BODY");
        EXPECT_EQ(MaxRequestBody(), c.want) << (c.env ? c.env : "(unset)");
    }
    unsetenv("PALISOR_MAX_REQUEST_BODY");
}

}  // namespace
}  // namespace pl::settings
