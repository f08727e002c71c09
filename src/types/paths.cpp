/*
 * Builds shared nginx and site-store paths by joining a fixed root to a suffix and passing the
 * result through common::HostPath. Nothing is cached here, so each call returns a new string.
 */
#include "types/paths.h"

#include "core/common/common.h"
#include "types/operator_symbols.h"

namespace pl::types {
namespace {

// Both roots end in "/" and the suffixes start without one, so plain concatenation gives exactly
// one separator.
constexpr const char* kNginxRoot = "/www/palisor/nginx/";
constexpr const char* kVhostRoot = "/www/palisor/vhost/";

// Computed at each call: the root setting belongs to the process's environment.
std::string Nginx(const char* suffix) { return common::HostPath(std::string(kNginxRoot) + suffix); }
std::string Vhost(const char* suffix) { return common::HostPath(std::string(kVhostRoot) + suffix); }

}  // namespace

// Touching the table once makes its construction happen at start-up; the paths need no
// preparation.
void Init() { (void)OperatorSymbols(); }

std::string NginxVhostDir() { return Nginx("conf.d/vhost/"); }
std::string NginxStreamDir() { return Nginx("conf.d/stream/"); }
std::string NginxUserDir() { return Nginx("conf.d/user/"); }
std::string WafSiteJsonPath() { return Nginx("conf.d/waf/config/site.json"); }
std::string SiteIdJsonPath() { return Nginx("conf.d/other/siteid.json"); }
std::string NginxLogDir() { return Nginx("logs/"); }
std::string NginxCertDir() { return Nginx("conf.d/cert/"); }
std::string NginxBackupDir() { return Nginx("conf.d/backup/"); }
std::string NginxZipDir() { return Nginx("conf.d/zip/"); }
std::string WafRuleDir() { return Nginx("conf.d/waf/rule/"); }
// Callers add the "/" themselves: appending "a.json" directly would give "nginx_jsona.json".
std::string VhostNginxJsonDir() { return Vhost("nginx_json"); }
std::string VhostSliceLogJsonDir() { return Vhost("slice_log_json/"); }
std::string VhostSslDir() { return Vhost("ssl/"); }
std::string VhostSiteJsonDir() { return Vhost("site_json/"); }
// Extends a path that has already been through HostPath; wrapping it in Vhost again would convert
// it twice.
std::string VhostSiteJsonSitePath() { return VhostSiteJsonDir() + "site.json"; }
std::string HistoryBackupDir() { return Vhost("history_backups/"); }
std::string HistoryBackupWafRuleDir() { return HistoryBackupDir() + "waf_rule/"; }
std::string HistoryBackupConfigDir() { return HistoryBackupDir() + "config/"; }

}  // namespace pl::types
