/*
 * Checks the path functions and the operator table against literal values, so a change to a path
 * suffix or a symbol has to be made here too. The paths are tested once under a temporary root and
 * once with no root, and whole strings are compared, trailing slashes included.
 */
#include "types/paths.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "types/operator_symbols.h"

namespace pl::types {
namespace {

TEST(TypePaths, RebasedUnderRootWithTheirExactSuffixes) {
    pl::testing::TempHome home;
    // Init runs after the temporary home is set up and before the first path is asked for. The
    // root goes in front of the host path: a root of /tmp/x gives /tmp/x/www/palisor/nginx/logs/.
    Init();
    const std::string r = home.root();
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {NginxVhostDir(), r + "/www/palisor/nginx/conf.d/vhost/"},
        {NginxStreamDir(), r + "/www/palisor/nginx/conf.d/stream/"},
        {NginxUserDir(), r + "/www/palisor/nginx/conf.d/user/"},
        {WafSiteJsonPath(), r + "/www/palisor/nginx/conf.d/waf/config/site.json"},
        {SiteIdJsonPath(), r + "/www/palisor/nginx/conf.d/other/siteid.json"},
        {NginxLogDir(), r + "/www/palisor/nginx/logs/"},
        {NginxCertDir(), r + "/www/palisor/nginx/conf.d/cert/"},
        {NginxBackupDir(), r + "/www/palisor/nginx/conf.d/backup/"},
        {NginxZipDir(), r + "/www/palisor/nginx/conf.d/zip/"},
        {WafRuleDir(), r + "/www/palisor/nginx/conf.d/waf/rule/"},
        {VhostNginxJsonDir(), r + "/www/palisor/vhost/nginx_json"},
        {VhostSliceLogJsonDir(), r + "/www/palisor/vhost/slice_log_json/"},
        {VhostSslDir(), r + "/www/palisor/vhost/ssl/"},
        {VhostSiteJsonDir(), r + "/www/palisor/vhost/site_json/"},
        {VhostSiteJsonSitePath(), r + "/www/palisor/vhost/site_json/site.json"},
        {HistoryBackupDir(), r + "/www/palisor/vhost/history_backups/"},
        {HistoryBackupWafRuleDir(), r + "/www/palisor/vhost/history_backups/waf_rule/"},
        {HistoryBackupConfigDir(), r + "/www/palisor/vhost/history_backups/config/"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TypePaths, WithoutRootTheyAreTheHostPaths) {
    // With the variable gone the prefix must be empty. The two samples cover a path that ends in a
    // slash and one that does not.
    unsetenv("PALISOR_ROOT");
    EXPECT_EQ(NginxVhostDir(), "/www/palisor/nginx/conf.d/vhost/");
    EXPECT_EQ(VhostNginxJsonDir(), "/www/palisor/vhost/nginx_json");
}

TEST(OperatorSymbols, Table) {
    const auto& t = OperatorSymbols();
    EXPECT_EQ(t.size(), 12u);
    EXPECT_EQ(t.at("prefix"), "^=");
    EXPECT_EQ(t.at("suffix"), "$=");
    EXPECT_EQ(t.at("like"), "%=");
    EXPECT_EQ(t.at("not_in"), "not in");
    EXPECT_EQ(t.at("egt"), ">=");
    EXPECT_EQ(t.at("elt"), "<=");
}

}  // namespace
}  // namespace pl::types
