#pragma once
// Region of an IPv4 address (continent, country, province, city, operator, coordinates) from
// the region file carried inside the program ("lumeno-ip-utf8.dat"). IPv6 addresses have none.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace pl::pub {

// Name of the embedded region file.
inline constexpr std::string_view kIpDataName = "lumeno-ip-utf8.dat";

struct IpAreaInfo {
    std::string Continent;
    std::string Country;
    std::string Province;
    std::string City;
    std::string District;
    std::string Isp;
    std::string AreaCode;
    std::string NameEn;
    std::string CountryCode;
    std::string Longitude;
    std::string Latitude;
};

// a.b.c.d as a number (each part decimal, modulo 2^32). Only an unreadable first part is an
// error (the value is still given); fewer than four parts give 0 and an error.
Result<uint32_t> IpToLong(std::string_view ip);

// The raw region text of an IPv4 address; empty for anything else or when nothing matches.
std::string GetIPAreaSrc(std::string_view ip);
// The eleven fields, adjusted for the panel language (see SetLanguageSource).
IpAreaInfo GetIPAreaIpInfo(std::string_view ip);
IpAreaInfo GetIPAreaIpInfo(std::string_view ip, std::string_view language);
// Country, province, city, district and operator joined by blanks, for lists and logs.
std::string GetIPAreaBrief(std::string_view ip);

// Where the panel language comes from ("EN" or anything else for Chinese); "CN" until set.
// Set once at start-up, before requests are served.
using LanguageFn = std::string (*)();
void SetLanguageSource(LanguageFn fn);

// One loaded region file. Read-only after Load, so lookups need no lock.
class IpSearch {
public:
    struct PrefixIndex {
        uint32_t start_index = 0;
        uint32_t end_index = 0;
    };
    struct IpIndex {
        uint32_t start_ip = 0;
        uint32_t end_ip = 0;
        uint32_t local_offset = 0;
        uint32_t length = 0;
    };

    // Checks the header and the prefix table; `keep` owns the bytes when they are not static.
    static Result<std::shared_ptr<const IpSearch>> Load(std::string_view data,
                                                       std::shared_ptr<const std::string> keep = {});
    // An instance that knows no address (used when the file is missing or corrupt).
    static std::shared_ptr<const IpSearch> Empty();

    // Region text of a text already known to be IPv4; empty when nothing matches.
    std::string_view Get(std::string_view ip) const;
    uint32_t prefix_count() const { return prefix_count_; }

private:
    IpSearch() = default;
    uint32_t BinarySearch(uint32_t low, uint32_t high, uint32_t ip) const;
    uint32_t GetEndIp(uint32_t record) const;
    IpIndex GetIndex(uint32_t record) const;

    std::shared_ptr<const std::string> owned_;
    std::string_view data_;
    std::array<PrefixIndex, 256> prefix_map_{};
    std::array<bool, 256> has_prefix_{};
    uint32_t first_start_ip_offset_ = 0;
    uint32_t prefix_start_offset_ = 0;
    uint32_t prefix_end_offset_ = 0;
    uint32_t prefix_count_ = 0;
};

// Replaces the process-wide instance with the given file bytes (tests).
Err UseIpDataForTest(std::string data);

namespace detail {
// The instance for an embedded file; a missing or broken file is logged and gives Empty().
std::shared_ptr<const IpSearch> LoadIpDat(std::string_view embed_name);
}  // namespace detail

}  // namespace pl::pub
