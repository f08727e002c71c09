#pragma once
// The database-held site record: defaults and derived values of a new site, the site id rule,
// and the conversions between the record and its site_info row.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::db {
class MySql;
}
namespace pl::types {
struct SiteJson;
struct EntrySiteJson;
}  // namespace pl::types

namespace pl::modules {

// Texts of the record's defaults that other parts compare against.
inline constexpr const char* kDefaultSslCiphers =
    "EECDH+CHACHA20:EECDH+CHACHA20-draft:EECDH+AES128:RSA+AES128:EECDH+AES256:RSA+AES256:EECDH+3DES:RSA+3DES:!MD5";
inline constexpr const char* kWildcardSiteName = "通配所有域名";

// The entries joined by "," (the lists of the site model's messages and log texts).
std::string JoinComma(const std::vector<std::string>& list);

// A port as the site model stores it: plain decimal digits, 1-65535, no sign or leading zero
// (so "080" and "80" can never pass a clash check as two ports).
bool IsSitePort(std::string_view text);
// "端口【<port>】不正确，端口范围为1-65535"
std::string PortRangeText(std::string_view port);

// Whether the domain list is exactly ["*"], the catch-all site.
bool IsWildcardDomainList(const std::vector<std::string>& domains);

// Validates a new site's record and fills every default and derived value in place: checked
// ports, the site id (first domain with "*." -> "__", "." and ":" -> "_", then "_0", "_1", ...
// the first one site_info does not hold), server names, TLS paths and defaults, origin defaults,
// log paths, compression, the default locations; domain_list ends empty. On an error the record
// may be partly filled and must not be stored.
Err CreateSiteJson(types::SiteJson& site);
// The filling part of CreateSiteJson for a record whose site id is set: times, root, server
// names from domain_list, TLS, origin, log, compression and location defaults.
void ApplySiteDefaults(types::SiteJson& site, int64_t now);

// The server_name list of a new site: the seed, then each distinct host of the domains (scheme
// and port removed) in the order first seen, every entry after the first sorted.
std::vector<std::string> getdomainSlice(const std::vector<std::string>& domains, std::vector<std::string> seed,
                                        std::string_view port);

// Record -> site_info row (server as compact JSON text).
Result<types::EntrySiteJson> siteJsonToEntry(const types::SiteJson& site);
// site_info row -> record; update_time is carried over as well.
Result<types::SiteJson> entryToSiteJson(const types::EntrySiteJson& entry);
// One site_info row as the query builder gives it (column -> value) -> record. Stored ports are
// trimmed and empty ones dropped; a damaged server column gives its decoding error.
Result<types::SiteJson> SiteJsonToBack(const Json& row);
// The stored record of a site: "网站【<id>】不存在" when site_info has no row for it.
Result<types::SiteJson> GetSiteJson(const std::string& site_id);

// The (host, port) pairs the site's vhost listens on: every host name on every plain port and,
// with TLS on, every TLS port; each pair once.
std::vector<std::pair<std::string, std::string>> SiteHostPorts(const types::SiteJson& site);
// Makes the site's site_check rows exactly one per pair of SiteHostPorts, in the transaction.
Err WriteCheckRows(db::MySql& tx, const types::SiteJson& site, int64_t now);

// The columns a site record is read with.
const std::vector<std::string>& SiteInfoColumns();

}  // namespace pl::modules
