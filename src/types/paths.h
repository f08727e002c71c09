#pragma once
// Directories and files of the nginx server and of the site store that many parts share.
// Every one is a host path (rebased under PALISOR_ROOT); directories end in "/" except
// VhostNginxJsonDir, so callers append file names directly.
#include <string>

namespace pl::types {

// Start-up of the package: the rule operator table, then the path constants.
void Init();

std::string NginxVhostDir();          // /www/palisor/nginx/conf.d/vhost/
std::string NginxStreamDir();         // /www/palisor/nginx/conf.d/stream/
std::string NginxUserDir();           // /www/palisor/nginx/conf.d/user/
std::string WafSiteJsonPath();        // /www/palisor/nginx/conf.d/waf/config/site.json
std::string SiteIdJsonPath();         // /www/palisor/nginx/conf.d/other/siteid.json
std::string NginxLogDir();            // /www/palisor/nginx/logs/
std::string NginxCertDir();           // /www/palisor/nginx/conf.d/cert/
std::string NginxBackupDir();         // /www/palisor/nginx/conf.d/backup/
std::string NginxZipDir();            // /www/palisor/nginx/conf.d/zip/
std::string WafRuleDir();             // /www/palisor/nginx/conf.d/waf/rule/
std::string VhostNginxJsonDir();      // /www/palisor/vhost/nginx_json (no trailing "/")
std::string VhostSliceLogJsonDir();   // /www/palisor/vhost/slice_log_json/
std::string VhostSslDir();            // /www/palisor/vhost/ssl/
std::string VhostSiteJsonDir();       // /www/palisor/vhost/site_json/
std::string VhostSiteJsonSitePath();  // /www/palisor/vhost/site_json/site.json
std::string HistoryBackupDir();       // /www/palisor/vhost/history_backups/
std::string HistoryBackupWafRuleDir();  // /www/palisor/vhost/history_backups/waf_rule/
std::string HistoryBackupConfigDir();   // /www/palisor/vhost/history_backups/config/

}  // namespace pl::types
