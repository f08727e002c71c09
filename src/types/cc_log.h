#pragma once
// A CC attack as the CC job groups the engine's block rows: one group per attacked site and
// path, with the attacking addresses and how many blocks each had.
#include <cstdint>
#include <string>
#include <vector>

namespace pl::types {

struct CCIpInfo {
    std::string Ip;
    int64_t Request = 0;
    std::string Country, Province, City;
    int IpType = 0;  // 0: IPv4, 1: anything else
};

struct CClog {
    std::string ServerName, BlockType, Host, Uri;
    std::vector<CCIpInfo> IpInfo;
};

}  // namespace pl::types
