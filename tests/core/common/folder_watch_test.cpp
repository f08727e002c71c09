#include "core/common/folder_watch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "core/common/fsutil.h"
#include "support/temp_home.h"

namespace pl::common {
namespace {

class FolderWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = home.Home("config");
        ASSERT_FALSE(MkdirAll(dir));
        ASSERT_FALSE(WriteFileAtomic(dir + "/a.json", "{}"));
    }
    uint64_t Count() {
        auto c = FolderChangeCount(dir);
        EXPECT_TRUE(c.has_value());
        return c.value_or(0);
    }
    pl::testing::TempHome home;
    std::string dir;
};

// Every way another process changes a settings file shows at the next look, and a look with
// no change between keeps the count.
TEST_F(FolderWatchTest, EachChangeOfAnEntryMovesTheCount) {
    const std::pair<const char*, std::function<void(const std::string&)>> changes[] = {
        {"replaced by rename", [](const std::string& d) { ASSERT_FALSE(WriteFileAtomic(d + "/a.json", "{\"v\":1}")); }},
        {"edited in place",
         [](const std::string& d) {
             std::FILE* f = std::fopen((d + "/a.json").c_str(), "r+");
             ASSERT_NE(f, nullptr);
             std::fputs("{\"v\":2}", f);
             std::fclose(f);
         }},
        {"mode changed", [](const std::string& d) { std::filesystem::permissions(d + "/a.json", std::filesystem::perms::owner_read); }},
        {"created", [](const std::string& d) { ASSERT_FALSE(WriteFileAtomic(d + "/b.json", "{}")); }},
        {"removed", [](const std::string& d) { std::filesystem::remove(d + "/b.json"); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const uint64_t before = Count();
        EXPECT_EQ(Count(), before);
        change(dir);
        const uint64_t after = Count();
        EXPECT_NE(after, before);
        EXPECT_EQ(Count(), after);
    }
}

// A folder moved away and another put at its name: changes in the new one still count.
TEST_F(FolderWatchTest, AFolderReplacedUnderItsNameIsWatchedAgain) {
    (void)Count();
    std::filesystem::rename(dir, dir + ".old");
    ASSERT_FALSE(MkdirAll(dir));
    const uint64_t fresh = Count();
    EXPECT_EQ(Count(), fresh);
    ASSERT_FALSE(WriteFileAtomic(dir + "/a.json", "{\"v\":3}"));
    EXPECT_NE(Count(), fresh);
    // Changes in the moved folder do not belong to the name any more, but they may move the
    // count: at worst a reader looks at its file again.
}

TEST_F(FolderWatchTest, AMissingFolderIsNotWatched) {
    EXPECT_FALSE(FolderChangeCount(home.Home("nowhere")).has_value());
}

// Within one request's step the folder is looked at once; the next step sees the change.
TEST_F(FolderWatchTest, AScopeLooksOnce) {
    uint64_t in_scope = 0;
    {
        FolderLookScope scope;
        in_scope = Count();
        ASSERT_FALSE(WriteFileAtomic(dir + "/a.json", "{\"v\":4}"));
        EXPECT_EQ(Count(), in_scope);
    }
    EXPECT_NE(Count(), in_scope);
}

// The kernel's queue is read once per step, whichever folders the step looks at: a change in a
// watched folder first looked at later in the step shows at the next step.
TEST_F(FolderWatchTest, AScopeReadsTheChangesOnceForAllFolders) {
    const std::string other = home.Home("data");
    ASSERT_FALSE(MkdirAll(other));
    ASSERT_TRUE(FolderChangeCount(other).has_value());  // watched before the step
    uint64_t in_scope = 0;
    {
        FolderLookScope scope;
        in_scope = Count();
        ASSERT_FALSE(WriteFileAtomic(other + "/b.json", "{}"));
        EXPECT_EQ(FolderChangeCount(other), in_scope);
    }
    EXPECT_NE(FolderChangeCount(other), in_scope);
}

}  // namespace
}  // namespace pl::common
