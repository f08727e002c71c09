// The undo records of site changes and their recovery, with the container stand-in.
#include "modules/site_change.h"

#include <gtest/gtest.h>

#include <string>

#include "core/common/fsutil.h"
#include "public/file_undo.h"
#include "standins/standins.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::modules {
namespace {

using pl::testing::ReadText;
using pl::testing::WriteText;

// A record the recovery cannot settle (here one it cannot read; a database that does not answer
// does the same) stays for a later look: the site's next change must not overwrite it, and
// another site's change has nothing to reload nginx for.
TEST(SiteChangeRecords, AnUnsettledRecordIsKeptAndCostsNoReload) {
    pl::testing::TempHome home;
    standins::Standins standins(home);
    const std::string left = home.Home("data/site_changes/s.json");
    WriteText(left, R"({"items":)");

    pub::FileUndo other;
    ASSERT_FALSE(RecordSiteChange(other, "t"));
    EXPECT_EQ(other.RecordPath(), home.Home("data/site_changes/t.json"));
    other.Forget();
    EXPECT_EQ(standins.DockerCalls(), std::vector<std::string>{});

    pub::FileUndo same;
    Err refused = RecordSiteChange(same, "s");
    EXPECT_EQ(refused.Error(), "网站【s】上次的变更尚未恢复，请检查日志后重试");
    EXPECT_FALSE(same.Recorded());
    EXPECT_EQ(ReadText(left), R"({"items":)");
    EXPECT_EQ(standins.DockerCalls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pl::modules
