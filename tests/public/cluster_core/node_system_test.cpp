// The master's update and repair commands on a controlled node: the console's own actions run,
// and a current console restarts nothing.
#include <gtest/gtest.h>

#include "core/authorization/server_id.h"
#include "modules/user.h"
#include "providers/installer.h"
#include "providers/sqlite.h"
#include "public/cluster_core/modules/node_handlers.h"
#include "public/cluster_core/node_answer.h"
#include "public/public.h"
#include "support/files.h"
#include "support/recording_process.h"
#include "support/temp_home.h"
#include "support/vendor_standin.h"

namespace pl::cluster_core {
namespace {

using testing::Of;

TEST(NodeSystem, UpdateAndRepairRunTheConsoleActionsOnANode) {
    pl::testing::TempHome home;
    pl::testing::Installer::Role(2);
    pl::testing::Installer::Sqlite();
    ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
    ASSERT_FALSE(authorization::Init());
    pub::InitPublic();
    modules::RegisterUserAdmin();
    auto process = pl::testing::RecordingProcess::Install();
    pl::testing::VendorStandin vendor{home.Home("vendor-ca.pem")};
    System system;

    vendor.ApiOk("/pl_waf/latest_version", JsonDecode(R"({"version":"1.0","description":"same","create_time":5})").value());
    EXPECT_EQ(Of(system.Update(nullptr)).res, "已是最新版本");
    EXPECT_TRUE(process->Calls().empty());

    vendor.ApiOk("/pl_waf/latest_version", JsonDecode(R"({"version":"1.0.1","description":"fix","create_time":6})").value());
    EXPECT_EQ(Of(system.Update(nullptr)).res, "更新成功[1.0.1]");
    auto calls = process->WaitCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("slave_plw.init 9"), std::string::npos) << calls[0];

    EXPECT_EQ(Of(system.Repair(nullptr)).res, "修复成功");
    // The hand-over runs on its own thread: wait for it, or it outlives the test's home and recorder.
    calls = process->WaitCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[1].find("slave_plw.init 9"), std::string::npos) << calls[1];
}

}  // namespace
}  // namespace pl::cluster_core
