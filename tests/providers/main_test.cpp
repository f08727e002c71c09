// Start-up provider lists and the directory provider.
#include "providers/main.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "providers/installer.h"
#include "support/temp_home.h"

namespace pl::providers {
namespace {

using pl::testing::FileMode;
using pl::testing::Installer;

// Files three providers per list, each recording its name.
void FileRecorders(std::vector<std::string>& ran) {
    for (const char* n : {"a1", "a2"}) registerProviderAlways([&ran, n] { ran.push_back(n); });
    registerProviderAlways(nullptr);  // empty entries are skipped
    for (const char* n : {"p1", "p2"}) registerProvider([&ran, n] { ran.push_back(n); });
    for (const char* n : {"m1", "m2"}) registerProviderCluster([&ran, n] { ran.push_back(n); });
}

TEST(ProviderLists, StandaloneRunsAlwaysThenPlainOnce) {
    pl::testing::TempHome home;
    Installer::Role(0);
    std::vector<std::string> ran;
    FileRecorders(ran);
    EXPECT_EQ(testing::Sizes().master, 0u);
    Provide();
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "p1", "p2"}));
    Provide();  // every list was emptied by its run
    EXPECT_EQ(ran.size(), 4u);
}

TEST(ProviderLists, ControlledNodeUsesThePlainList) {
    pl::testing::TempHome home;
    Installer::Role(2);
    std::vector<std::string> ran;
    FileRecorders(ran);
    Provide();
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "p1", "p2"}));
}

TEST(ProviderLists, MasterRunsAlwaysThenMaster) {
    pl::testing::TempHome home;
    Installer::Role(1);
    std::vector<std::string> ran;
    FileRecorders(ran);
    EXPECT_EQ(testing::Sizes().plain, 0u);
    Provide();
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "m1", "m2"}));
    Provide();
    EXPECT_EQ(ran.size(), 4u);
}

TEST(ProviderLists, PanicLeavesTheListForTheNextAttempt) {
    pl::testing::TempHome home;
    Installer::Role(0);
    std::vector<std::string> ran;
    bool fail = true;
    registerProviderAlways([&] { ran.push_back("first"); });
    registerProviderAlways([&] {
        if (fail) throw std::runtime_error("boom");
        ran.push_back("second");
    });
    registerProvider([&] { ran.push_back("plain"); });
    EXPECT_THROW(Provide(), std::runtime_error);
    EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
    fail = false;
    Provide();  // the start-up attempt begins again with the first entry
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "first", "second", "plain"}));
}

TEST(ProviderLists, AProviderFilingAnotherDoesNotHang) {
    pl::testing::TempHome home;
    Installer::Role(0);
    int ran = 0;
    registerProviderAlways([&] {
        ++ran;
        registerProviderAlways([&] { ran += 100; });
    });
    ProvideAlways();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(testing::Sizes().always, 0u);
}

TEST(ProviderLists, FilingByRole) {
    pl::testing::TempHome home;
    Installer::Role(1);
    RegisterProviders();
    const auto s = testing::Sizes();
    // directories, the start-up recovery, the seventeen job adders of every role (fifteen, the
    // certificate renewal and the memory given back), the nine engine-file upgrades, patches, certificate
    EXPECT_EQ(s.always, 30u);
    EXPECT_EQ(s.plain, 0u);
    EXPECT_EQ(s.master, 13u);  // the twelve master job adders, the cluster schema
}

TEST(ProviderLists, FilingStandalone) {
    pl::testing::TempHome home;
    RegisterProviders();  // no role file: standalone
    const auto s = testing::Sizes();
    EXPECT_EQ(s.always, 30u);
    EXPECT_EQ(s.plain, 2u);  // the host-history job adder, the standalone schema
    EXPECT_EQ(s.master, 0u);
}

TEST(DirectoryProvider, CreatesMissingFoldersAndLeavesExistingOnes) {
    pl::testing::TempHome home;
    ASSERT_FALSE(common::MkdirAll(home.Home("data"), 0700));
    const auto p = DefaultDirectories();
    ASSERT_EQ(p.directories.size(), 9u);
    EXPECT_EQ(p.directories[0], home.Home("config"));
    EXPECT_EQ(p.directories[8], home.Root("/www/palisor/nginx/conf.d/waf/data/replace_total"));
    p.Run();
    for (const auto& d : p.directories) EXPECT_TRUE(common::IsDir(d)) << d;
    EXPECT_EQ(FileMode(home.Home("data")), 0700u);  // untouched
    EXPECT_EQ(FileMode(home.Home("data/sessions")) & 0100, 0100u);  // searchable

    // A path that cannot be a folder is skipped; the others are still made.
    ASSERT_FALSE(common::WriteFileAtomic(home.Home("blocker"), "x"));
    directoryProvider q{{home.Home("blocker/sub"), home.Home("after")}};
    q.Run();
    EXPECT_TRUE(common::IsDir(home.Home("after")));
}

}  // namespace
}  // namespace pl::providers
