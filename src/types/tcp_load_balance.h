#pragma once
// The TCP/UDP port-forwarding store /www/palisor/vhost/nginx_json/nginx.json:
// {"tcp_load_balance": {rule name: SingleTcpLoadBalance}}; fields are written in the order declared.
#include <cstdint>
#include <map>
#include <string>

#include "core/common/record.h"

namespace pl::types {

// One target node of a rule, keyed by 20 random characters.
struct LoadNodeInfo {
    std::string NodeAddress;
    std::string NodePort;
    std::string Weight;
    std::string MaxFails;
    std::string FailTimeout;
    std::string Status;
    std::string Ps;
    bool NodeAddressFollow = false;
    int64_t AddTime = 0;
    int64_t Count = 0;
    double CountTime = 0;
    PL_RECORD(LoadNodeInfo, PL_FIELD(NodeAddress, "node_address"), PL_FIELD(NodePort, "node_port"),
              PL_FIELD(Weight, "weight"), PL_FIELD(MaxFails, "max_fails"), PL_FIELD(FailTimeout, "fail_timeout"),
              PL_FIELD(Status, "status"), PL_FIELD(Ps, "ps"), PL_FIELD(NodeAddressFollow, "node_address_follow"),
              PL_FIELD(AddTime, "add_time"), PL_FIELD(Count, "count"), PL_FIELD(CountTime, "count_time"))
};

// One forwarding rule, named <listen address with "." as "_">__<port>.
struct SingleTcpLoadBalance {
    std::string Protocol;  // "tcp", "udp" or "tcp/udp"
    std::string ListenAddress;
    std::string ListenPort;
    std::string MaxTimeout;  // seconds
    std::string NotTimeout;  // seconds
    std::string Ps;
    int64_t Count = 0;
    double CountTime = 0;
    int64_t AddTime = 0;
    std::map<std::string, LoadNodeInfo> NodeAddressMap;
    PL_RECORD(SingleTcpLoadBalance, PL_FIELD(Protocol, "protocol"), PL_FIELD(ListenAddress, "listen_address"),
              PL_FIELD(ListenPort, "listen_port"), PL_FIELD(MaxTimeout, "max_timeout"),
              PL_FIELD(NotTimeout, "not_timeout"), PL_FIELD(Ps, "ps"), PL_FIELD(Count, "count"),
              PL_FIELD(CountTime, "count_time"), PL_FIELD(AddTime, "add_time"),
              PL_FIELD(NodeAddressMap, "node_address_map"))
};

struct TcpLoadBalance {
    std::map<std::string, SingleTcpLoadBalance> TcpLoadBalanceMap;
    PL_RECORD(TcpLoadBalance, PL_FIELD(TcpLoadBalanceMap, "tcp_load_balance"))
};

}  // namespace pl::types
