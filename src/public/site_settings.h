#pragma once
// Two edits of a file-held site's record besides those of site_edit.h: proxy timeouts with the
// upload size, and listening on IPv6. Each locks the site, backs up the record and the vhost
// text, renders, tests and reloads; a refused text is put back at once.
#include <string>

#include "core/common/error.h"

namespace pl::pub {

struct ProxyInfo;

// Timeouts "60", "60s", "1m" ... and a size "10", "10k", "10m", "1g"; empty values clear them.
// Another value: "参数错误". Failures: the record's read error, "写入json配置文件失败",
// "重载nginx失败".
Err ModifyProxyInfo(const std::string& site_id, const ProxyInfo& timeouts, const std::string& max_body_size);
// nginx's report is the error of a refused text.
Err SetListenIpv6(const std::string& site_id, bool on);

}  // namespace pl::pub
