#pragma once
// Checks of what administrators type into site routes before anything is stored: domains,
// origin addresses with ports, and the values that reach a site's nginx text.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace pl::types {
struct SiteJson;
struct LocationJson;
}  // namespace pl::types

namespace pl::modules {

// Result codes of CheckDomainPort.
enum DomainPortCode : int {
    kDomainPortOk = 0,
    kBadPort = 1,      // "域名端口【%s】不正确,端口范围为1-65535"
    kBadAddress = 4,   // "域名地址【%s】不正确,正确填写示例：</br>192.168.10.11"
    kNotResolved = 6,  // "域名【%s】未解析，请先解析域名！"
};

// Whether the host name resolves to at least one address ("无法获取解析记录:" logged when not).
bool CheckDomainParseByDomain(const std::string& host);

// Checks domains (ports_allowed false: an entry with a port is refused first) or origin
// addresses (ports_allowed true: "host:port", both parts checked). Every host must be an IP
// address or a name of two or more labels ("*." in front allowed); with resolve, names must
// resolve. IPv6 origins are not taken (the origin list has no form that nginx would accept for
// them). Gives the offending text and its code, or ("", 0).
std::pair<std::string, int> CheckDomainPort(const std::vector<std::string>& entries, bool ports_allowed, bool resolve);
// The same as an error with the code's message.
Err ReturnDomainPortCheck(const std::vector<std::string>& entries, bool ports_allowed, bool resolve);

// Every entry lower-cased (Unicode), order and length kept.
std::vector<std::string> StringToLower(const std::vector<std::string>& list);

// A value that goes into nginx text may not end or open a directive, block or comment: no line
// break, ";", "{", "}", quote or "#". "【<label>】..." otherwise.
Err CheckNginxValue(std::string_view label, std::string_view value);
// Every printed member of one location, and a location needs its path, expression or name.
Err CheckLocationText(const types::LocationJson& location);
// The values of a site record that come from the administrator and reach the vhost text: the
// origin group (balancing method, Host header, scheme, servers), proxy time-outs, body size, the
// location lists that the record keeps from a request ("location ^~", "location ~*"), the
// server names and the ports. The user include text is free nginx text by design.
Err CheckSiteTextValues(const types::SiteJson& site);
// A switch the site table stores as an unsigned number: 0 or 1, else "【<label>】只能是0或1".
Err CheckSwitchValue(std::string_view label, int64_t value);
// What a site edit may store and nginx reads as a number, time, size or keyword: the IPv6
// switch, the proxy time-outs and body size, the TLS protocols and ciphers, the balancing method,
// the Host value and each origin server's status, weight, max_fails and fail_timeout. A value of
// the wrong kind gets a text that names it.
Err CheckSiteEditValues(const types::SiteJson& site);

}  // namespace pl::modules
