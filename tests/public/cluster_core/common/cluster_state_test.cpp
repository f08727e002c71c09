/*
 * Checks that the cluster state is an integer parsed from a small file under the home, that
 * missing or unusable text counts as 0, and that a value once read is kept.
 */
#include "public/cluster_core/common/cluster_state.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/common/fsutil.h"
#include "support/temp_home.h"

namespace pl::cluster_core {
namespace {

TEST(ClusterState, ParseContent) {
    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"2\n", 2}, {" 1 ", 1}, {"0", 0}, {"master", 0}, {"", 0}, {"7", 7}, {"-1", -1}, {"1x", 0}, {"+2", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseClusterState(c.text), c.want) << c.text;
}

TEST(ClusterState, MissingFileIsStandalone) {
    pl::testing::TempHome home;
    Init();
    EXPECT_EQ(ClusterState(), 0);
}

TEST(ClusterState, ReadOnceAndKeptAfterTheFileGoes) {
    pl::testing::TempHome home;
    ASSERT_FALSE(common::MkdirAll(home.Home("data")));
    ASSERT_FALSE(common::WriteFileAtomic(home.Home("data/.cluster-state"), "2\n"));
    Init();
    EXPECT_EQ(ClusterState(), 2);
    // Removed after the first read, so reading the file again would give 0 instead of 2.
    std::remove(home.Home("data/.cluster-state").c_str());
    EXPECT_EQ(ClusterState(), 2);
}

}  // namespace
}  // namespace pl::cluster_core
