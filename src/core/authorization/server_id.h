#pragma once
// The installation's identity: 32 lower-case hexadecimal characters made once and kept in
// ./data/.sid. It names the session cookie and identifies the console in a cluster.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace pl::authorization {

class ServerId {
public:
    ServerId() = default;
    explicit ServerId(std::string id) : id_(std::move(id)) {}
    const std::string& Bytes() const { return id_; }
    // 8-4-4-4-rest dashed form; an id shorter than 20 characters (hand-edited) is given unchanged.
    std::string String() const;

private:
    std::string id_;
};

// Start-up: makes or reads the id. An error means ./data or ./data/.sid cannot be made and
// the program must stop.
Err Init();

// The console's id (made at first use when Init has not run).
std::string SID();
// Dashed form of SID().
std::string UUID();

// Reads ./data/.sid, or makes it from the first interface's hardware address (or the time).
Result<std::string> GenerateServerId();

// One network interface as the system lists it.
struct NetInterface {
    std::string name;
    int index = 0;
    unsigned flags = 0;         // IFF_* bits
    std::vector<uint8_t> hw;    // hardware address, empty when the interface has none
};

// The interfaces in the order the system lists them (by index).
Result<std::vector<NetInterface>> ListInterfaces();

// The first interface that is up, is not loopback and has a hardware address, as
// "aa:bb:cc:dd:ee:ff"; error "Failed to get MAC address" when there is none.
Result<std::string> FirstMACOf(const std::vector<NetInterface>& interfaces);
Result<std::string> getFirstMAC();

// Replaces the interface list (tests); nullptr restores the system's.
void SetInterfaceListerForTest(std::function<Result<std::vector<NetInterface>>()> lister);

}  // namespace pl::authorization
