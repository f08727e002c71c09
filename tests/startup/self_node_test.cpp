#include "startup/self_node.h"

#include <gtest/gtest.h>

#include "core/common/json.h"
#include "types/cluster_node_detail.h"

namespace pl::startup {
namespace {

TEST(SelfNode, AnswersItsFactsForTheSystemInfoEventOnly) {
    Json got;
    int calls = 0;
    auto cb = [&](bool status, const Json& data) -> Err {
        ++calls;
        EXPECT_TRUE(status);
        got = data;
        return Err("kept");
    };
    // The callback's result is the push's result.
    EXPECT_EQ(PushSelfEvent("system/get_system_info", cb).Error(), "kept");
    ASSERT_EQ(calls, 1);
    for (const char* key : {"server_ip", "server_ip_location", "local_ip", "host", "cpu", "mem", "bandwidth"})
        EXPECT_TRUE(got.contains(key)) << key;
    EXPECT_EQ(got["bandwidth"]["upload"], 0);
    EXPECT_FALSE(got["server_ip"].get<std::string>().empty());

    EXPECT_TRUE(PushSelfEvent("system/realtime", cb));
    EXPECT_EQ(calls, 1);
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
