#pragma once
// Load-balance groups of cluster nodes: a group as the routes take and give it, one entry of
// its node list, and the column values of a load_balance row.
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/record.h"

namespace pl::types {

// One entry of a group's node list (the JSON text of load_balance.nodes). Only Id (the node's
// server id) ties the entry to a cluster_nodes row.
struct LoadNodes {
    std::string Ip;
    int64_t Weight = 0;
    std::string Region;
    int64_t Status = 0;
    std::string Id;
    std::string Ps;
    bool IsParse = false;
    int64_t CreateTime = 0;
    PL_RECORD(LoadNodes, PL_FIELD(Ip, "ip"), PL_FIELD(Weight, "weight"), PL_FIELD(Region, "region"),
              PL_FIELD(Status, "status"), PL_FIELD(Id, "id"), PL_FIELD(Ps, "ps"), PL_FIELD(IsParse, "is_parse"),
              PL_FIELD(CreateTime, "create_time"))
};

// A group as the routes take and give it.
struct MasterLoadBalanceAll {
    int64_t Id = 0;
    std::string Name;
    int64_t CorruptCheck = 0;
    std::string DnsName;
    std::string ChineseName;  // the DNS vendor's display name, list replies only
    std::string Method;
    std::vector<LoadNodes> Nodes;
    std::string Ps;
    int64_t CreateTime = 0;
    PL_RECORD(MasterLoadBalanceAll, PL_FIELD(Id, "id"), PL_FIELD(Name, "load_name"),
              PL_FIELD(CorruptCheck, "corrupt_check"), PL_FIELD(DnsName, "dns_name"),
              PL_FIELD(ChineseName, "chinese_name"), PL_FIELD(Method, "load_method"), PL_FIELD(Nodes, "nodes"),
              PL_FIELD(Ps, "ps"), PL_FIELD(CreateTime, "create_time"))
};

// The column values of one load_balance row without its id (nodes as JSON text).
struct EntryMasterLoadBalance {
    std::string Name;
    int64_t CorruptCheck = 0;
    std::string DnsName;
    std::string Method;
    std::string Nodes;
    std::string Ps;
    int64_t CreateTime = 0;
    PL_RECORD(EntryMasterLoadBalance, PL_FIELD(Name, "load_name"), PL_FIELD(CorruptCheck, "corrupt_check"),
              PL_FIELD(DnsName, "dns_name"), PL_FIELD(Method, "load_method"), PL_FIELD(Nodes, "nodes"),
              PL_FIELD(Ps, "ps"), PL_FIELD(CreateTime, "create_time"))
};

// The same with the row id first.
struct EntryMasterLoadBalanceAll {
    int64_t Id = 0;
    std::string Name;
    int64_t CorruptCheck = 0;
    std::string DnsName;
    std::string Method;
    std::string Nodes;
    std::string Ps;
    int64_t CreateTime = 0;
    PL_RECORD(EntryMasterLoadBalanceAll, PL_FIELD(Id, "id"), PL_FIELD(Name, "load_name"),
              PL_FIELD(CorruptCheck, "corrupt_check"), PL_FIELD(DnsName, "dns_name"), PL_FIELD(Method, "load_method"),
              PL_FIELD(Nodes, "nodes"), PL_FIELD(Ps, "ps"), PL_FIELD(CreateTime, "create_time"))
};

// One node of the node-choice list of the group forms.
struct NodeList {
    std::string Ip;
    std::string Remark;
    std::string Id;  // sid
    std::string ServerIpLocation;
    int64_t Status = 0;   // 1 online
    int64_t InGroup = 0;  // 1 in some group
    int64_t SortId = 0;   // free nodes first, online before offline
    PL_RECORD(NodeList, PL_FIELD(Ip, "ip"), PL_FIELD(Remark, "remark"), PL_FIELD(Id, "id"),
              PL_FIELD(ServerIpLocation, "server_ip_location"), PL_FIELD(Status, "status"),
              PL_FIELD(InGroup, "in_group"), PL_FIELD(SortId, "sort_id"))
};

}  // namespace pl::types
