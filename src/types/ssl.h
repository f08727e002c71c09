#pragma once
// Certificates of the certificate store: the facts of one pair and one ssl_info row.
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/record_fields.h"
#include "types/site.h"

namespace pl::types {

// The facts of one certificate pair (the leaf's end of validity, issuer and names) with its texts.
struct SslInfo {
    std::string NotAfter = kZeroTimeText;  // RFC 3339
    std::string Brand;                     // common name of the leaf's issuer
    std::vector<std::string> Domains;      // DNS names of the leaf
    std::string Fullchain;
    std::string Privkey;
    std::string SslName;  // folder in the certificate store
    bool ForceHttps = false;
    bool IsHttps = false;
    std::string SslCiphers;
    std::string SslProtocols;
    PL_RECORD(SslInfo, PL_FIELD(NotAfter, "not_after"), PL_FIELD(Brand, "brand"), PL_FIELD_NULLEMPTY(Domains, "Domains"),
              PL_FIELD(Fullchain, "fullchain"), PL_FIELD(Privkey, "privkey"), PL_FIELD(SslName, "ssl_name"),
              PL_FIELD(ForceHttps, "force_https"), PL_FIELD(IsHttps, "is_https"), PL_FIELD(SslCiphers, "ssl_ciphers"),
              PL_FIELD(SslProtocols, "ssl_protocols"))
};

// One ssl_info row: a folder that an issuance made for a site.
struct SslEntryJson {
    std::string SiteId;
    std::string SslName;
    std::string SslType;  // "letsencrypt"
    std::string SslPath;  // the certificate store, with its closing "/"
    int64_t CreateTime = 0;
    std::string Domains;  // {"<domain>":"1",...} keys in order, compact
    std::string ApplyType;  // "http" or "dns"
    PL_RECORD(SslEntryJson, PL_FIELD(SiteId, "site_id"), PL_FIELD(SslName, "ssl_name"), PL_FIELD(SslType, "ssl_type"),
              PL_FIELD(SslPath, "ssl_path"), PL_FIELD(CreateTime, "create_time"), PL_FIELD(Domains, "domains"),
              PL_FIELD(ApplyType, "apply_type"))
};

}  // namespace pl::types
