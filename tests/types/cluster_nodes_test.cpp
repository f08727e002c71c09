// Node records: the facts' address check, the raw row's decoding and the sums of live figures.
#include "types/cluster_nodes.h"

#include <gtest/gtest.h>

namespace pl::types {
namespace {

// Covers three independent pieces of the node records: Validate on an address, ToClusterNodes on a
// database row, and the two summaries over disks and network interfaces. Validate accepts blanks
// around an address but leaves the field as it was, so a caller that needs the bare address must
// trim it.
TEST(ClusterNodeDetail, ValidateAddress) {
    struct Case {
        const char* ip;
        const char* err;
    } cases[] = {{" 10.0.0.1 ", ""},         {"2001:db8::1", ""},           {"", "IP地址不能为空"},
                 {"   ", "IP地址不能为空"}, {"10.0.0.256", "IP地址格式错误"}, {"node.example", "IP地址格式错误"}};
    for (const auto& c : cases) {
        ClusterNodeDetail d;
        d.ServerIp = c.ip;
        EXPECT_EQ(d.Validate().Error(), c.err) << "[" << c.ip << "]";
        EXPECT_EQ(d.ServerIp, c.ip);  // checked, not changed
    }
}

TEST(ClusterNodes, FromDatabaseRow) {
    ClusterNodesFromDatabase row;
    row.Id = 3;
    row.Sid = std::string(32, 'a');
    row.Remark = "edge";
    auto empty = ToClusterNodes(row);  // detail NULL: empty facts, no error
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->Id, 3);
    EXPECT_EQ(empty->Remark, "edge");
    EXPECT_TRUE(empty->Detail.ServerIp.empty());

    row.Detail = R"({"server_ip":"1.2.3.4","local_ip":"10.0.0.2","bandwidth":{"upload":5,"download":6}})";
    auto full = ToClusterNodes(row);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->Detail.ServerIp, "1.2.3.4");
    EXPECT_EQ(full->Detail.Bandwidth.Download, 6);

    // An array and a plain string are valid JSON but still refused, because the detail has to be
    // an object.
    for (const char* bad : {"[1,2]", "{oops", "\"text\""}) {
        row.Detail = bad;
        EXPECT_FALSE(ToClusterNodes(row).ok()) << bad;
    }
}

// Fields left unset count as zero, so each sum shows which entry contributed.
TEST(ClusterNodeRealtime, Sums) {
    ClusterNodeRealtime r;
    Disk a, b;
    a.ReadBytes = 10;
    a.Total = 100;
    b.ReadBytes = 5;
    b.WriteBytesPerSecond = 2;
    r.DiskList = {a, b};
    NetIO x, y;
    x.Name = "eth0";
    x.Sent = 1;
    y.Sent = 2;
    y.RecvPerSecond = 4;
    r.NetIOList = {x, y};
    // ReadBytes is 10 + 5 = 15, while Total stays 0 although one disk has 100: capacity is not
    // part of the I/O summary.
    const Disk d = r.DiskIOSummary();
    EXPECT_EQ(d.ReadBytes, 15u);
    EXPECT_EQ(d.WriteBytesPerSecond, 2u);
    EXPECT_EQ(d.Total, 0u);
    const NetIO n = r.NetIOSummary();
    EXPECT_EQ(n.Sent, 3u);
    EXPECT_EQ(n.RecvPerSecond, 4u);
    EXPECT_TRUE(n.Name.empty());
}

}  // namespace
}  // namespace pl::types
