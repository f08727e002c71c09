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
        unsetenv(c.env);
    }
}

}  // namespace
}  // namespace pl::settings
