/*
 * Builds one fixed set of file paths and hands it out by reference, next to two constant tables
 * that map mode numbers to names. The path set comes into being on the first Paths() call, which
 * InitPublic makes at start-up before it runs the registered scheduler creator and loads the
 * captcha settings. A creator has to be registered through SetCreateScheduler before InitPublic
 * runs, because the pointer is read only there.
 */
#include "public/public.h"

#include <atomic>

#include "core/common/common.h"
#include "public/code.h"

namespace pl::pub {
namespace {

// Null until a creator is registered; InitPublic then skips the scheduler step.
std::atomic<CreateSchedulerFn> g_create_scheduler{nullptr};

// A host path; the trailing "/" of a folder survives.
std::string Host(std::string_view p) { return common::HostPath(p); }
std::string Home(std::string_view p) { return common::AbsPath(p); }

// Order matters here: file names are appended to rule_dir and site_json_dir after those are set,
// and the pairs and the backup list at the end copy finished strings. A pair filled before its
// members would hold empty texts.
SharedPaths Build() {
    SharedPaths s;
    s.code_config = Home("./config/code.json");
    s.user_info = Home("./data/.userinfo");
    s.mysql_config = Home("./config/mysql.json");
    s.sqlite_config = Home("./config/sqlite.json");

    // The joins below add no separator of their own, so the trailing "/" must stay: "rule/" +
    // "cc.json" gives "rule/cc.json".
    s.rule_dir = Host("/www/palisor/nginx/conf.d/waf/rule/");
    s.cc_rule = s.rule_dir + "cc.json";
    s.ip_black_rule = s.rule_dir + "ip_black.json";
    s.ip_white_rule = s.rule_dir + "ip_white.json";
    s.url_black_rule = s.rule_dir + "url_black.json";
    s.url_white_rule = s.rule_dir + "url_white.json";
    s.ua_black_rule = s.rule_dir + "ua_black.json";
    s.ua_white_rule = s.rule_dir + "ua_white.json";
    s.speed_rule = s.rule_dir + "speed.json";
    s.replacement_rule = s.rule_dir + "replacement.json";
    s.city_rule = s.rule_dir + "city.json";
    s.province_rule = s.rule_dir + "province.json";
    s.malicious_ip_rule = s.rule_dir + "malicious_ip.json";
    s.ip_group_rule = s.rule_dir + "ip_group.json";
    s.customize_rule = s.rule_dir + "customize.json";
    s.customize_count_rule = s.rule_dir + "customize_count.json";
    s.malicious_ip_share_flag = Home("./data/.malicious_ip_share_plain_flag");
    s.malicious_ip_share_status = Home("./data/.malicious_ip_share_plain_status");

    s.waf_config = Host("/www/palisor/nginx/conf.d/waf/config/config.json");
    s.waf_site = Host("/www/palisor/nginx/conf.d/waf/config/site.json");
    s.waf_domains = Host("/www/palisor/nginx/conf.d/waf/config/domains.json");
    s.nginx_vhost_dir = Host("/www/palisor/nginx/conf.d/vhost/");
    s.nginx_stream_dir = Host("/www/palisor/nginx/conf.d/stream/");
    // Held without a trailing "/", like nginx_cert_dir and vhost_nginx_json, so a caller that
    // appends a name has to add the separator itself.
    s.nginx_user_dir = Host("/www/palisor/nginx/conf.d/user");
    s.site_id_file = Host("/www/palisor/nginx/conf.d/other/siteid.json");
    s.nginx_cert_dir = Host("/www/palisor/nginx/conf.d/cert");
    s.nginx_logs_dir = Host("/www/palisor/nginx/logs/");
    s.nginx_backup_dir = Host("/www/palisor/nginx/conf.d/backup/");
    s.nginx_zip_dir = Host("/www/palisor/nginx/conf.d/zip/");
    s.waf_site_config = Home("./config/waf_site.json");
    s.slice_site_log = Home("./logs/slice_site_log.log");

    s.vhost_nginx_json = Host("/www/palisor/vhost/nginx_json");
    s.vhost_slice_log_json = Host("/www/palisor/vhost/slice_log_json/");
    s.vhost_ssl = Host("/www/palisor/vhost/ssl/");
    s.site_json_dir = Host("/www/palisor/vhost/site_json/");
    s.site_json_domains = s.site_json_dir + "domains.json";
    s.site_json_site = s.site_json_dir + "site.json";
    s.site_json_config = s.site_json_dir + "config.json";
    s.history_backups = Host("/www/palisor/vhost/history_backups/");
    s.history_backups_config = Host("/www/palisor/vhost/history_backups/config/");

    s.region_rules = {s.province_rule, s.city_rule};
    // In both pairs the site model's file comes first and the engine's second. Both halves are
    // plain strings, so a swap would still compile.
    s.config_pair = {s.site_json_config, s.waf_config};
    s.site_pair = {s.site_json_site, s.waf_site};
    s.engine_backup_files = {s.waf_domains, s.waf_site, s.waf_config};
    return s;
}

}  // namespace

const SharedPaths& Paths() {
    // The language runs this initialisation once even when several threads arrive together, and
    // the const result can then be read without a lock.
    static const SharedPaths paths = Build();
    return paths;
}

const std::map<int, std::string>& SiteProtectionModes() {
    // The map is returned const, so a number outside 0 to 3 needs find or at; operator[] does not
    // compile on it.
    static const std::map<int, std::string> m = {
        {0, "关闭防护模式"}, {1, "只记录模式"}, {2, "拦截模式"}, {3, "显示维护页模式"}};
    return m;
}

const std::map<int, std::string>& ProtectionLevels() {
    static const std::map<int, std::string> m = {{0, "关闭防护模式"}, {1, "观察模式"}, {2, "标准模式"}, {3, "严格模式"}};
    return m;
}

void SetCreateScheduler(CreateSchedulerFn fn) { g_create_scheduler.store(fn); }

void InitPublic() {
    (void)Paths();
    // Loaded once into a local, so the pointer that is tested is also the one called.
    if (CreateSchedulerFn create = g_create_scheduler.load()) create();
    LoadCaptchaConfig();
}

}  // namespace pl::pub
