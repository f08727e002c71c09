#pragma once
// DNS vendor accounts (dns_info) and the record requests of the two DNS vendors.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/record.h"

namespace pl::types {

// The account routes' request and the JSON kept in dns_info.api_key (keys wrapped there).
struct ApiKey {
    std::string SecretId;
    std::string SecretKey;
    std::optional<std::vector<std::string>> DomainList;
    std::string DomainString;
    std::string Types;
    std::string Ps;
    int64_t Status = 0;
    PL_RECORD(ApiKey, PL_FIELD(SecretId, "secret_id"), PL_FIELD(SecretKey, "secret_key"),
              PL_FIELD(DomainList, "domains"), PL_FIELD(DomainString, "domain_string"), PL_FIELD(Types, "types"),
              PL_FIELD(Ps, "ps"), PL_FIELD(Status, "status"))
};

// One item of the account list: api_key holds the masked key id.
struct ListDnsData {
    std::string ApiKey;
    std::string DnsName;
    std::string NameChinese;
    std::string Domains;
    std::string Ps;
    int64_t CreateTime = 0;
    int64_t Status = 0;
    int64_t DomainTotal = 0;
    PL_RECORD(ListDnsData, PL_FIELD(ApiKey, "api_key"), PL_FIELD(DnsName, "dns_name"),
              PL_FIELD(NameChinese, "name_chinese"), PL_FIELD(Domains, "domains"), PL_FIELD(Ps, "ps"),
              PL_FIELD(CreateTime, "create_time"), PL_FIELD(Status, "status"), PL_FIELD(DomainTotal, "domain_total"))
};

// A record request of the record routes and of the one-key records.
struct DnsRecord {
    uint64_t PageNumber = 0;
    uint64_t PageSize = 0;
    std::string Domain;
    uint64_t DomainId = 0;
    std::string DomainGrade;
    std::string SubDomain;
    uint64_t RecordId = 0;
    std::string RecordType;
    std::string RecordLine;
    std::string RecordLineId;
    std::string Value;
    std::string MX;
    std::string TTL;
    std::string Weight;
    std::string Status;
    std::string Remark;
    std::string Region;    // accepted and ignored: calls go only to the configured endpoint
    std::string Endpoint;  // accepted and ignored, for the same reason
    PL_RECORD(DnsRecord, PL_FIELD(PageNumber, "page_number"), PL_FIELD(PageSize, "page_size"),
              PL_FIELD(Domain, "domain"), PL_FIELD(DomainId, "domain_id"), PL_FIELD(DomainGrade, "domain_grade"),
              PL_FIELD(SubDomain, "sub_domain"), PL_FIELD(RecordId, "record_id"), PL_FIELD(RecordType, "record_type"),
              PL_FIELD(RecordLine, "record_line"), PL_FIELD(RecordLineId, "record_line_id"), PL_FIELD(Value, "value"),
              PL_FIELD(MX, "mx"), PL_FIELD(TTL, "ttl"), PL_FIELD(Weight, "weight"), PL_FIELD(Status, "status"),
              PL_FIELD(Remark, "remark"), PL_FIELD(Region, "region"), PL_FIELD(Endpoint, "endpoint"))
};

// One domain of a vendor account's domain list.
struct DnsDomainInfo {
    std::string RootDomain;
    Json Subdomain;  // always an empty object
    std::string DnsName;
    std::string ChineseName;
    int64_t Status = 0;
    Json ParseList;  // list of record objects, never null
    std::string Version;
    bool DnsServer = false;
    PL_RECORD(DnsDomainInfo, PL_FIELD(RootDomain, "root_domain"), PL_FIELD(Subdomain, "subdomain"),
              PL_FIELD(DnsName, "dns_name"), PL_FIELD(ChineseName, "chinese_name"), PL_FIELD(Status, "status"),
              PL_FIELD(ParseList, "parse_list"), PL_FIELD(Version, "version"), PL_FIELD(DnsServer, "dns_server"))
};

}  // namespace pl::types
