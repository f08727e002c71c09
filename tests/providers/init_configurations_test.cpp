// Default configuration files written while the program initialises.
#include "providers/init_configurations.h"

#include <gtest/gtest.h>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/cache/cache.h"
#include "core/common/json.h"
#include "providers/installer.h"
#include "support/temp_home.h"

namespace pl::providers {
namespace {

using pl::testing::FileMode;
using pl::testing::ReadText;
using pl::testing::WriteText;

// Runs the steps that create or repair default configuration files against a throwaway directory
// tree, then checks what is on disk. A test typically puts a starting file in place, calls one
// step on p_, or the whole sequence through InitConfigurations, and reads back the text, the file
// mode or the debug log. The behaviour pinned down is that missing values are filled in, usable
// ones are kept, and malformed settings are refused rather than overwritten. Googletest builds a
// new fixture object for each test, so home_ and p_ start afresh, while several calls inside one
// test see the files left by the earlier ones.
class DefaultFiles : public ::testing::Test {
protected:
    // The folders have to exist before a test writes into them. MkdirAll hands back an error that
    // is false on success, hence ASSERT_FALSE. The log level is lowered because several tests look
    // for messages in the debug log.
    void SetUp() override {
        logging::SetLevelForTest(logging::kDebug);
        pl::testing::Installer::EngineFolders();
        ASSERT_FALSE(common::MkdirAll(home_.Home("config")));
        ASSERT_FALSE(common::MkdirAll(home_.Home("data")));
    }
    // Engine files are found through Root, which takes an absolute path, whereas the program's own
    // config and data files are found through Home with a relative one.
    std::string Rule(const std::string& name) { return home_.Root("/www/palisor/nginx/conf.d/waf/rule/" + name); }
    std::string Config() { return home_.Root("/www/palisor/nginx/conf.d/waf/config/config.json"); }
    std::string MySqlJson() { return home_.Home("config/mysql.json"); }
    // SetUp does not call this, so a test that skips it runs without a password file, which is a
    // case of its own for InitMysqlConf.
    void Password(const std::string& text) {
        WriteText(home_.Root("/www/palisor/nginx/conf.d/waf/mysql_default.pl"), text, 0600);
    }

    // Declared before p_ because members are built in order and destroyed in reverse: the
    // temporary home is there when the provider is made and outlives it.
    pl::testing::TempHome home_;
    configProvider p_ = configProvider::Default();
};

// Whatever password mysql.json held, the one from the password file wins: in the third case "old"
// becomes "s3&cret". Unknown keys such as Extra are dropped, and the entries come out sorted by
// name, so "default" precedes "zz" although it was written second.
TEST_F(DefaultFiles, MySqlFileTakesThePasswordFromThePasswordFile) {
    const struct {
        const char* name;
        const char* before;  // nullptr: no mysql.json
        const char* after;
    } cases[] = {
        {"no file: the built-in entry",
         nullptr,
         R"({"default":{"Host":"127.0.0.1","Port":33060,"UserName":"root","Password":"s3&cret","DbName":"plwaf","PreFix":""}})"},
        {"older flat form over the built-in entry",
         R"({"Host": "10.0.0.5", "port": 3307})",
         R"({"default":{"Host":"10.0.0.5","Port":3307,"UserName":"root","Password":"s3&cret","DbName":"plwaf","PreFix":""}})"},
        {"map form: other entries kept, missing keys of default are empty",
         R"({"zz": {"Host": "h2", "Port": 1, "Extra": true}, "default": {"Host": "db", "Password": "old"}})",
         R"({"default":{"Host":"db","Port":0,"UserName":"","Password":"s3&cret","DbName":"","PreFix":""},"zz":{"Host":"h2","Port":1,"UserName":"","Password":"","DbName":"","PreFix":""}})"},
    };
    // The blanks in front and the newline behind must be trimmed, since the expected entries hold
    // just "s3&cret".
    Password("  s3&cret\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the output of the previous case would be the input of the next, and the
        // first case needs no file at all.
        std::remove(MySqlJson().c_str());
        // Starting at 0644 makes the mode check below meaningful: the rewrite has to narrow an
        // existing file to 0600, not just create new ones that way.
        if (c.before) WriteText(MySqlJson(), c.before, 0644);
        p_.InitMysqlConf();
        // A copy, because the loop edits it. The loop ends because the replacement text contains
        // no ampersand itself.
        std::string want = c.after;
        // The writer escapes "&" like every JSON reply.
        for (size_t at; (at = want.find("&")) != std::string::npos;) want.replace(at, 1, "\\u0026");
        EXPECT_EQ(ReadText(MySqlJson()), want);
        EXPECT_EQ(FileMode(MySqlJson()), 0600u);  // it holds the password, also when rewritten
    }
    // Read once after the loop, so the search for the password covers the messages of all three
    // cases.
    const std::string log = pl::testing::DebugLog();
    EXPECT_EQ(log.find("s3&cret"), std::string::npos);
    EXPECT_NE(log.find("初始化MySQL配置文件成功"), std::string::npos);
}

TEST_F(DefaultFiles, MySqlFileLeftAloneWithoutPasswordOrWithWronglyTypedEntries) {
    p_.InitMysqlConf();  // no password file: nothing is created
    EXPECT_FALSE(common::PathExists(MySqlJson()));
    EXPECT_NE(pl::testing::DebugLog().find("MySQL默认密码文件不存在："), std::string::npos);

    // With the password file still absent, an existing file must also stay byte for byte the same,
    // even in the older flat form that would otherwise be converted.
    WriteText(MySqlJson(), R"({"Host": "keep"})", 0644);
    p_.InitMysqlConf();
    EXPECT_EQ(ReadText(MySqlJson()), R"({"Host": "keep"})");

    // Rewriting any of these would lose the administrator's entries or point the console at the
    // built-in server: each is refused with an error in the log and stays as it is.
    Password("pw");
    // The password file exists from here on, so a refusal can only come from the content: a Port
    // given as a string, a trailing comma that makes the JSON invalid, and text that is not JSON.
    for (const std::string bad : {
             R"({"default": {"Host": "db", "Port": "3306"}, "other": {"Host": "x"}})",
             R"({"default": {"Host": "db.internal", "Port": 3306, "DbName": "waf",})",
             "garbage",
         }) {
        SCOPED_TRACE(bad);
        WriteText(MySqlJson(), bad, 0600);
        p_.InitMysqlConf();
        EXPECT_EQ(ReadText(MySqlJson()), bad);
    }
    const std::string log = pl::testing::DebugLog();
    EXPECT_NE(log.find("[ERROR] 读取MySQL配置文件失败："), std::string::npos) << log;
    EXPECT_NE(log.find("left unchanged"), std::string::npos);
}

TEST_F(DefaultFiles, IpListsGetTheirEighthValue) {
    // This row already has eight values, the last being 20 characters long, the same length that a
    // generated one has.
    const std::string white = R"([[1,2,"a",100,1,0,"v4","abcdefghijklmnopqrst"]])";
    WriteText(Rule("ip_white.json"), white);
    // Only the first row has exactly seven values and so qualifies for an eighth. The other two
    // have nine and six.
    WriteText(Rule("ip_black.json"),
              R"([[16909060,16909060,"a<b",100,1,3,"v4"],["::1","","n",5,0,0,"v6","x","y"],[1,2,3,4,5,6]])");
    p_.InitIpBlackWriteConf();
    EXPECT_EQ(ReadText(Rule("ip_white.json")), white);  // nothing to repair: not rewritten
    // Compared after decoding, because the added value is not known beforehand and the "<" may be
    // escaped in the file without changing the decoded string.
    auto black = JsonDecode(ReadText(Rule("ip_black.json")));
    ASSERT_TRUE(black.ok());
    ASSERT_EQ((*black)[0].size(), 8u);
    EXPECT_EQ((*black)[0][0], 16909060);
    EXPECT_EQ((*black)[0][2], "a<b");
    EXPECT_EQ((*black)[0][7].get<std::string>().size(), 20u);
    EXPECT_EQ((*black)[1].size(), 9u);  // 9 and 6 values: left as they are
    EXPECT_EQ((*black)[2].size(), 6u);
}

TEST_F(DefaultFiles, UaAndUrlListsAreRewrittenInRecordForm) {
    // The field "extra" is not part of the record and has to vanish on rewriting, while the known
    // fields keep their values and order.
    WriteText(Rule("ua_white.json"), R"([{"ua":"curl","open":1,"time":5,"notes":"n","count":2,"index":"","extra":1}])");
    WriteText(Rule("ua_black.json"), R"([{"ua":"bot","open":1,"time":5,"notes":"","count":0,"index":"keep"}])");
    WriteText(Rule("url_white.json"),
              R"([{"url":"/a","type":"=","param":"","open":0,"time":1,"notes":"","count":0},)"
              R"({"url":"/b","type":"=","param":"p","open":1,"time":2,"notes":"","count":0,"index":"i"}])");
    WriteText(Rule("url_black.json"), R"({"not":"a list"})");
    p_.InitBlackWhiteConf();

    const std::string ua = ReadText(Rule("ua_white.json"));
    const std::string ua_key = R"("index":")";
    // The index is generated during the call, so it is cut out of the output and put into the
    // expected text, which leaves every other character to be compared exactly. Taking 20
    // characters also checks the length: with a shorter index the cut would include the closing
    // quote and the comparison would fail.
    const auto at = ua.find(ua_key);
    ASSERT_NE(at, std::string::npos);
    const std::string index = ua.substr(at + ua_key.size(), 20);
    EXPECT_EQ(ua, R"([{"ua":"curl","open":1,"time":5,"notes":"n","count":2,"index":")" + index + R"("}])");
    EXPECT_EQ(ReadText(Rule("ua_black.json")),
              R"([{"ua":"bot","open":1,"time":5,"notes":"","count":0,"index":"keep"}])");

    const std::string url = ReadText(Rule("url_white.json"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It stops where the generated index begins, and it shows that the first record is written
    // without "param".
    EXPECT_EQ(url.rfind(R"([{"url":"/a","type":"=","open":0,"time":1,"notes":"","count":0,"index":")", 0), 0u) << url;
    // The second record has both a param and an index and must come through whole, as the last
    // element of the list.
    EXPECT_NE(url.find(R"({"url":"/b","type":"=","param":"p","open":1,"time":2,"notes":"","count":0,"index":"i"}])"),
              std::string::npos);
    EXPECT_EQ(ReadText(Rule("url_black.json")), R"({"not":"a list"})");  // malformed: untouched
    EXPECT_FALSE(common::PathExists(Rule("ip_white.json")));            // missing lists stay missing
}

TEST_F(DefaultFiles, VerificationRulesGetKeysInBothCopies) {
    WriteText(Rule("cc.json"),
              R"([{"open":1,"sort":2,"timestamp":3,"auth_type":"js","rules":null,"ps":"p","count":4,"rule_log":"",)"
              R"("key":""},{"open":0,"sort":1,"timestamp":1,"auth_type":"x","rules":[{"a":1}],"ps":"","count":0,)"
              R"("rule_log":"l","key":"kept"}])");
    p_.InitManConf();
    const std::string cc = ReadText(Rule("cc.json"));
    // Both files must be identical, generated key included, so the key has to be made once and the
    // same text written twice.
    EXPECT_EQ(cc, ReadText(Rule("cc_backup.json")));
    auto list = JsonDecode(cc);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ((*list)[0]["key"].get<std::string>().size(), 20u);
    // A null rules value must stay null and not turn into an empty list.
    EXPECT_TRUE((*list)[0]["rules"].is_null());
    EXPECT_EQ((*list)[1]["key"], "kept");
    // Position 1 is just after the opening bracket, so the record must come first with its fields
    // in the order shown.
    EXPECT_EQ(cc.find(R"({"open":1,"sort":2,"timestamp":3,"auth_type":"js","rules":null,"ps":"p","count":4,)"), 1u);

    WriteText(Rule("cc.json"), R"([{"open":"yes"}])");  // undecodable: nothing written
    // The first run left a backup behind. It is removed so that its absence afterwards proves that
    // the failed decode wrote none.
    std::remove(Rule("cc_backup.json").c_str());
    p_.InitManConf();
    EXPECT_FALSE(common::PathExists(Rule("cc_backup.json")));
}

TEST_F(DefaultFiles, GlobalSettingsGainIdcAndMaliciousIp) {
    // An entry of the wrong shape is replaced as a whole, not merged: in the third case mode is
    // the string "0", so "off" and "extra" are lost with it. A well-formed entry keeps even its
    // unknown keys, as "extra" in the second case shows; the keys are compared in sorted order.
    const struct {
        const char* before;
        const char* idc;
        const char* malicious_ip;
    } cases[] = {
        {R"({"cc":{"mode":1}})", R"({"mode":0,"ps":"IDC限制"})", R"({"mode":1,"ps":"云端恶意IP库"})"},
        {R"({"idc":{"mode":2,"ps":"x"},"malicious_ip":{"mode":2,"ps":"mine","extra":1}})", R"({"mode":2,"ps":"x"})",
         R"({"extra":1,"mode":2,"ps":"mine"})"},
        {R"({"idc":null,"malicious_ip":{"mode":"0","ps":"off","extra":1}})", R"({"mode":0,"ps":"IDC限制"})",
         R"({"mode":1,"ps":"云端恶意IP库"})"},
        {R"({"malicious_ip":[1]})", R"({"mode":0,"ps":"IDC限制"})", R"({"mode":1,"ps":"云端恶意IP库"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        WriteText(Config(), c.before);
        // The key is the settings path followed by "CONFIG". Dropping it keeps settings cached
        // during one case from standing in for the file just written for the next.
        cache::Remove(Config() + "CONFIG");
        p_.InitIdcConf();
        auto cfg = JsonDecode(ReadText(Config()));
        ASSERT_TRUE(cfg.ok());
        EXPECT_EQ(JsonDump((*cfg)["idc"]), c.idc);
        EXPECT_EQ(JsonDump((*cfg)["malicious_ip"]), c.malicious_ip);
    }
    EXPECT_EQ(ReadText(Rule("malicious_ip.json")), "{}");
    EXPECT_EQ(ReadText(Rule("ip_group.json")), "{}");
    EXPECT_EQ(FileMode(Rule("ip_group.json")), 0644u);
}

TEST_F(DefaultFiles, SharingPlanFlagIsSetOnlyOnTheFirstStart) {
    WriteText(Config(), "{}");
    WriteText(Rule("ip_group.json"), R"({"g":[]})");
    p_.InitIdcConf();
    const std::string flag = home_.Home("data/.malicious_ip_share_plain_flag");
    const std::string status = home_.Home("data/.malicious_ip_share_plain_status");
    EXPECT_EQ(ReadText(flag), "");
    EXPECT_EQ(ReadText(status), "");
    EXPECT_EQ(FileMode(flag), 0644u);
    EXPECT_EQ(ReadText(Rule("ip_group.json")), R"({"g":[]})");  // existing rule files are kept

    // Only the flag is deleted; the status file and the completed settings of the first run
    // remain, so the second call is not a first start and must not bring the flag back.
    std::remove(flag.c_str());  // the administrator leaves the plan
    p_.InitIdcConf();
    EXPECT_FALSE(common::PathExists(flag));
}

// The settings have to be read before anything else is created: when that fails, neither the rule
// files nor the two sharing plan files may appear.
TEST_F(DefaultFiles, UnreadableSettingsStopTheIdcStep) {
    WriteText(Config(), "not json");
    p_.InitIdcConf();
    EXPECT_EQ(ReadText(Config()), "not json");
    EXPECT_FALSE(common::PathExists(Rule("malicious_ip.json")));
    EXPECT_FALSE(common::PathExists(Rule("ip_group.json")));
    EXPECT_FALSE(common::PathExists(home_.Home("data/.malicious_ip_share_plain_flag")));
    EXPECT_FALSE(common::PathExists(home_.Home("data/.malicious_ip_share_plain_status")));
    EXPECT_NE(pl::testing::DebugLog().find("读取配置文件失败"), std::string::npos);
}

TEST_F(DefaultFiles, WholeStepWritesRegistryAndVersion) {
    // Needed for the mysql.json check further down, because that step creates nothing without a
    // password file.
    Password("pw");
    // Settings an older installation left readable by everyone.
    WriteText(home_.Home("config/sysconfig.json"), R"({"admin_path": "/entrance9"})", 0644);
    // Another starting mode than the file above, 0640 against 0644: both must end at 0600.
    WriteText(home_.Home("config/two_auth.json"), R"({"open": false})", 0640);
    InitConfigurations();
    EXPECT_EQ(FileMode(home_.Home("config/sysconfig.json")), 0600u);
    EXPECT_EQ(FileMode(home_.Home("config/two_auth.json")), 0600u);
    EXPECT_EQ(ReadText(home_.Root("/www/palisor/nginx/conf.d/other/siteid.json")), "{}");
    EXPECT_EQ(ReadText(home_.Home(".ver")), "1.0");
    EXPECT_TRUE(common::PathExists(MySqlJson()));

    // A second start must keep a registry that already has entries; "{}" is only for a missing
    // file.
    WriteText(home_.Root("/www/palisor/nginx/conf.d/other/siteid.json"), R"({"a":1})");
    InitConfigurations();
    EXPECT_EQ(ReadText(home_.Root("/www/palisor/nginx/conf.d/other/siteid.json")), R"({"a":1})");
}

// A new site needs the template; an installation's own one is never replaced.
TEST_F(DefaultFiles, SiteTemplateWrittenOnlyWhenMissing) {
    p_.InitWafSiteTemplate();
    auto tmpl = JsonDecode(pl::testing::ReadText(home_.Home("config/waf_site.json")));
    ASSERT_TRUE(tmpl.ok());
    EXPECT_TRUE((*tmpl)["cc"].is_object());
    EXPECT_EQ((*tmpl)["cdn"], false);
    // This template lacks "cc" and "cdn", which the built-in one has, so the check also shows that
    // an existing file is not topped up with missing keys.
    pl::testing::WriteText(home_.Home("config/waf_site.json"), R"({"mode":1})");
    p_.InitWafSiteTemplate();
    EXPECT_EQ(pl::testing::ReadText(home_.Home("config/waf_site.json")), R"({"mode":1})");
}

}  // namespace
}  // namespace pl::providers
