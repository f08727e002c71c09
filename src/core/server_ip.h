#pragma once
// The console's own addresses: the public one as the vendor's cloud API sees it, and the local
// one the host uses for outbound traffic.
#include <string>
#include <utility>

namespace pl::core {

inline constexpr const char* kServerIpCacheKey = "GLOBAL_SERVER_IP_AND_LOCAL_IP";

// (public address, local address); each "127.0.0.1" when it cannot be found. The pair is cached
// for a day once a public address was found. Never fails.
std::pair<std::string, std::string> GetServerIp();

// The address part of a UDP socket's local address after "connecting" it to the probe address
// (no packet is sent); "" when there is none.
std::string LocalAddressTowards(const std::string& host, int port);

}  // namespace pl::core
