// Rule-file backups (bounded in number) and the repair of broken rule files.
#include "public/waf_rule_backup.h"

#include <gtest/gtest.h>

#include "core/common/fsutil.h"
#include "providers/installer.h"
#include "standins/standins.h"
#include "support/files.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using pl::testing::ReadText;
using pl::testing::WriteText;

// Checks the timed copies of the engine's rule files and the repair that draws on them. A backup
// run copies each rule file that decodes into a folder named after the rule, with the time as file
// name, and removes the oldest beyond the limit. Restore reads those names newest first, puts back
// the first good content and reloads nginx. The tests write the rule files themselves and judge
// both by the files and the log text.
class RuleBackups : public ::testing::Test {
protected:
    std::string Rule(const std::string& name) { return home_.Root("/www/palisor/nginx/conf.d/waf/rule/" + name + ".json"); }
    // Without a stamp this is the rule's backup folder, the form GetFiles takes.
    std::string Backup(const std::string& name, const std::string& stamp = "") {
        return home_.Root("/www/palisor/vhost/history_backups/waf_rule/" + name + "/" + stamp);
    }
    std::string Log(const char* which) { return ReadText(home_.Home(std::string("logs/waf_rule_") + which + ".log")); }
    void SetUp() override { ASSERT_FALSE(common::MkdirAll(home_.Home("logs"))); }

    pl::testing::TempHome home_;
};

TEST_F(RuleBackups, BackupCopiesEachGoodFileAndKeepsABoundedNumber) {
    // Fixes the time, which becomes the file name 1700000100.json.
    pl::testing::ManualClock clock(pl::testing::ManualClock::At(1700000100));
    WriteText(Rule("ip_white"), "[[1,2]]");
    WriteText(Rule("customize"), "{\"rules\":{}}");
    WriteText(Rule("cc"), "[1,");  // broken: not backed up
    // 31 older backups of ip_white: after the run the newest 30 remain, this run's among them.
    for (int i = 0; i < 31; ++i) WriteText(Backup("ip_white", std::to_string(1600000000 + i) + ".json"), "[]");
    WafRuleBackup();
    EXPECT_EQ(ReadText(Backup("ip_white", "1700000100.json")), "[[1,2]]");
    EXPECT_EQ(ReadText(Backup("customize", "1700000100.json")), "{\"rules\":{}}");
    EXPECT_FALSE(common::PathExists(Backup("cc", "1700000100.json")));
    auto kept = GetFiles(Backup("ip_white"));
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(kept->size(), kRuleBackupsKept);
    EXPECT_EQ(kept->front(), "1700000100");
    // 31 old copies and the new one make 32, so the two oldest, ending in 000 and 001, are gone.
    EXPECT_EQ(kept->back(), "1600000002");
    const std::string log = Log("backup");
    EXPECT_NE(log.find("以下文件不存在文件，跳过此文件备份：" + Rule("province")), std::string::npos);
    EXPECT_NE(log.find("备份文件成功：" + Rule("ip_white")), std::string::npos);
}

TEST_F(RuleBackups, StampsAreListedNewestFirst) {
    for (const char* f : {"1699999999.json", "1700000000.json", "notes.json", "1.2.3.4.json", "170.json.bak"})
        WriteText(Backup("url", f), "[]");
    // Its name would sort first, so it would head the list if folders were not left out.
    ASSERT_FALSE(common::MkdirAll(Backup("url", "1800000000.json")));  // a folder
    EXPECT_EQ(GetFiles(Backup("url")).value(), (std::vector<std::string>{"1700000000", "1699999999"}));
    // A missing folder is an error, not an empty list.
    EXPECT_FALSE(GetFiles(Backup("missing")).ok());
}

TEST_F(RuleBackups, RestoreRepairsBrokenFilesFromTheNewestGoodBackup) {
    pl::standins::Standins s(home_);
    WriteText(Rule("ip_white"), "[1,2");  // cut off
    WriteText(Backup("ip_white", "1600000000.json"), "[[3,4]]");
    WriteText(Backup("ip_white", "1600000500.json"), "");  // newer, empty
    // This file and the next have no backup, so restore writes a default that depends on the rule:
    // {} here, 0 for the total.
    WriteText(Rule("customize"), "");
    WriteText(Rule("malicious_ip_total"), "");
    WriteText(Rule("ua_white"), "[]");
    WafRuleRestore();
    // The newer backup is empty and is passed over for the older one that decodes.
    EXPECT_EQ(ReadText(Rule("ip_white")), "[[3,4]]");
    EXPECT_EQ(ReadText(Rule("customize")), "{}");
    EXPECT_EQ(ReadText(Rule("malicious_ip_total")), "0");
    EXPECT_EQ(ReadText(Rule("ua_white")), "[]");
    EXPECT_FALSE(common::PathExists(Rule("province")));  // missing files are not created
    // Three files were repaired, yet nginx is reloaded once, after the repairs and not per file.
    EXPECT_EQ(s.DockerCalls(), (std::vector<std::string>{"exec palisor_nginx nginx -s reload"}));
    EXPECT_NE(Log("restore").find("检测到配置文件损坏，已修复，正在重载nginx......"), std::string::npos);

    // Everything good now: a second run only logs its start and end lines and reloads nothing.
    const size_t before = Log("restore").size();
    WafRuleRestore();
    EXPECT_EQ(s.DockerCalls().size(), 1u);
    // The log grows by appending, so only the text past the old size belongs to the second run.
    const std::string added = Log("restore").substr(before);
    EXPECT_EQ(pl::testing::CountOf(added, "---------------------"), 2u);
    EXPECT_EQ(added.find("重载"), std::string::npos);
}

}  // namespace
}  // namespace pl::pub
