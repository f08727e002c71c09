#pragma once
// Start-up of the utility package and the values other parts share: the engine's rule and
// configuration files, the folders of the file-held site model, the names of protection modes.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pl::pub {

// Program-relative paths are resolved against the program's home, host paths against the
// host root; a trailing "/" marks a folder that callers append names to.
struct SharedPaths {
    std::string code_config;  // ./config/code.json
    std::string user_info;    // ./data/.userinfo, the bound vendor account
    std::string mysql_config;
    std::string sqlite_config;

    std::string rule_dir;  // /www/palisor/nginx/conf.d/waf/rule/
    std::string cc_rule, ip_black_rule, ip_white_rule, url_black_rule, url_white_rule, ua_black_rule,
        ua_white_rule, speed_rule, replacement_rule;
    std::string city_rule, province_rule, malicious_ip_rule, ip_group_rule, customize_rule, customize_count_rule;
    std::string malicious_ip_share_flag, malicious_ip_share_status;

    std::string waf_config, waf_site, waf_domains;  // /www/palisor/nginx/conf.d/waf/config/*.json
    std::string nginx_vhost_dir, nginx_stream_dir, nginx_user_dir;
    std::string site_id_file;  // conf.d/other/siteid.json
    std::string nginx_cert_dir, nginx_logs_dir;
    std::string nginx_backup_dir, nginx_zip_dir;
    std::string waf_site_config;  // ./config/waf_site.json
    std::string slice_site_log;   // ./logs/slice_site_log.log

    std::string vhost_nginx_json, vhost_slice_log_json, vhost_ssl;
    std::string site_json_dir, site_json_domains, site_json_site, site_json_config;
    std::string history_backups, history_backups_config;

    std::pair<std::string, std::string> region_rules;  // (province.json, city.json)
    std::pair<std::string, std::string> config_pair;   // (site model config.json, engine config.json)
    std::pair<std::string, std::string> site_pair;     // (site model site.json, engine site.json)
    std::vector<std::string> engine_backup_files;      // backed up before a configuration change
};

// Built on first use (normally by InitPublic) and never changed afterwards.
const SharedPaths& Paths();

// Site protection modes and protection levels by number.
const std::map<int, std::string>& SiteProtectionModes();
const std::map<int, std::string>& ProtectionLevels();

// Creates the process's job scheduler (not started) when none exists; set before InitPublic.
using CreateSchedulerFn = void (*)();
void SetCreateScheduler(CreateSchedulerFn fn);

// The package's start-up, before the entry point's work: shared values, the scheduler and the
// captcha settings (./config/code.json). Failures are logged; start-up goes on.
void InitPublic();

}  // namespace pl::pub
