#include "startup/self_node.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/authorization/server_id.h"
#include "core/common/json.h"
#include "providers/installer.h"
#include "public/cluster_core/event_bus.h"
#include "public/cluster_core/modules/node_handlers.h"
#include "public/cluster_core/recording_cluster_upper.h"
#include "support/temp_home.h"
#include "types/cluster_node_detail.h"

namespace pl::startup {
namespace {

// A master's start-up asks for its own node row through the bus, which runs the event in its
// own agent's registry.
TEST(SelfNode, MasterAnswersThroughItsOwnAgent) {
    pl::testing::TempHome home;
    pl::testing::Installer::Role(1);
    cluster_core::InstallEventBus();
    cluster_core::RegisterNodeHandlers();
    struct Restore {
        ~Restore() { cluster_core::SetClusterUpper(nullptr); }
    } restore;

    Json got;
    std::vector<bool> statuses;
    auto cb = [&](bool status, const Json& data) -> Err {
        statuses.push_back(status);
        got = data;
        return Err("kept");
    };
    // The callback's result is the push's result.
    EXPECT_EQ(PushSelfEvent("system/get_system_info", cb).Error(), "kept");
    ASSERT_EQ(statuses, std::vector<bool>{true});
    for (const char* key : {"server_ip", "server_ip_location", "local_ip", "host", "cpu", "mem", "bandwidth"})
        EXPECT_TRUE(got.contains(key)) << key;
    EXPECT_EQ(got["bandwidth"]["upload"], 0);
    EXPECT_FALSE(got["server_ip"].get<std::string>().empty());

    // An event the agent has no handler for reaches the callback as a failure.
    (void)PushSelfEvent("system/no_such_event", cb);
    EXPECT_EQ(statuses, (std::vector<bool>{true, false}));
    EXPECT_FALSE(PushSelfEvent("system/get_system_info", nullptr));
}

TEST(SelfNode, GoesToTheConsolesOwnSid) {
    pl::testing::TempHome home;
    auto bus = cluster_core::UseRecordingClusterUpper();
    bus->SetResponder([](const cluster_core::RecordedPush&) { return cluster_core::Answer::Ok(Json{{"host", "h"}}); });
    Json got;
    EXPECT_FALSE(PushSelfEvent("system/get_system_info", [&](bool status, const Json& data) -> Err {
        EXPECT_TRUE(status);
        got = data;
        return {};
    }));
    cluster_core::SetClusterUpper(nullptr);
    auto pushes = bus->Pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].sid, authorization::SID());
    EXPECT_EQ(pushes[0].uri, "system/get_system_info");
    EXPECT_TRUE(pushes[0].wants_result);
    EXPECT_EQ(got, (Json{{"host", "h"}}));
}

TEST(SelfNode, StoredTextTrimsTheAddressAndItsRegion) {
    types::ClusterNodeDetail d;
    d.ServerIp = " 10.0.0.9 ";
    d.ServerIpLocation = "\t杭州 浙江 ";
    d.LocalIp = " 192.168.1.2 ";
    auto text = types::NodeDetailText(d);
    ASSERT_TRUE(text.ok());
    auto back = JsonDecode(*text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ((*back)["server_ip"], "10.0.0.9");
    EXPECT_EQ((*back)["server_ip_location"], "杭州 浙江");
    EXPECT_EQ((*back)["local_ip"], " 192.168.1.2 ");  // only the two named fields
    EXPECT_EQ(d.ServerIp, " 10.0.0.9 ");               // the record itself is not changed
}

}  // namespace
}  // namespace pl::startup
