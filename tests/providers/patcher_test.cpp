// One-time patches under ./data/.tags.
#include "providers/patcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "providers/installer.h"
#include "support/stub_http_server.h"
#include "support/temp_home.h"

namespace pl::providers {
namespace {

using pl::testing::ReadText;
using pl::testing::WriteText;

constexpr const char* kRuleHitList =
    R"({"IP白名单":true,"IP黑名单":true,"URI白名单":true,"URI黑名单":true,"UA白名单":true,"UA黑名单":true,)"
    R"("自定义拦截":true,"自定义CC防御":true,"地区限制":true,"云端恶意IP库":true,"人机验证":false,"内容替换":false})";

class Patches : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetLevelForTest(logging::kDebug);
        pl::testing::Installer::EngineFolders();
        WriteText(Waf("config/config.json"), R"({"route_token":"tok-123"})");
        for (const char* d : {"data/speed_total/site", "data/speed_cache/site"})
            ASSERT_FALSE(common::MkdirAll(Waf(d)));
        WriteText(Waf("data/speed_total/site/x.json"), "1");
        WriteText(Waf("data/plwaf_rule_hit.json"), "[]");
        setenv("PALISOR_ENGINE_URL", engine_.Url("").c_str(), 1);
    }
    void TearDown() override { unsetenv("PALISOR_ENGINE_URL"); }
    std::string Waf(const std::string& rel) { return home_.Root("/www/palisor/nginx/conf.d/waf/" + rel); }
    std::string Tag(const std::string& name) { return home_.Home("data/.tags/" + name); }
    std::vector<std::string> Targets() {
        std::vector<std::string> out;
        for (const auto& r : engine_.Received()) out.push_back(r.method + " " + r.target + " " + r.body);
        return out;
    }

    pl::testing::TempHome home_;
    pl::testing::StubHttpServer engine_{[](const pl::testing::StubRequest&) { return pl::testing::StubReply(200, "{}"); }};
};

TEST_F(Patches, FirstStartRunsBothOnce) {
    patcher().Run();
    EXPECT_TRUE(common::PathExists(Tag("clear_webcache_v1")));
    EXPECT_TRUE(common::PathExists(Tag("clear_webcache_v2")));
    EXPECT_EQ(ReadText(Tag("clear_webcache_v1")), "");
    EXPECT_EQ(pl::testing::FileMode(Tag("clear_webcache_v1")), 0644u);
    EXPECT_FALSE(common::PathExists(Waf("data/speed_total")));
    EXPECT_FALSE(common::PathExists(Waf("data/speed_cache")));
    EXPECT_FALSE(common::PathExists(Waf("data/plwaf_rule_hit.json")));
    EXPECT_EQ(ReadText(Waf("rule/rule_hit_list.json")), kRuleHitList);
    EXPECT_EQ(Targets(), (std::vector<std::string>{"POST /clean_plwaf_logs token=tok-123",
                                                    "POST /updateinfo?types=rule token=tok-123"}));
    const auto sent = engine_.Received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Header("Content-Type"), "application/x-www-form-urlencoded");

    WriteText(Waf("rule/rule_hit_list.json"), "{}");  // the administrator's choice
    patcher().Run();
    EXPECT_EQ(ReadText(Waf("rule/rule_hit_list.json")), "{}");
    EXPECT_EQ(engine_.Received().size(), 2u);
}

TEST_F(Patches, OnlyTheMissingPatchRuns) {
    ASSERT_FALSE(common::MkdirAll(home_.Home("data/.tags")));
    WriteText(Tag("clear_webcache_v1"), "");
    WriteText(Waf("rule/rule_hit_list.json"), R"({"IP白名单":false})");
    patcher().Run();
    EXPECT_EQ(ReadText(Waf("rule/rule_hit_list.json")), kRuleHitList);
    EXPECT_TRUE(common::PathExists(Waf("data/speed_total/site/x.json")));
    EXPECT_TRUE(common::PathExists(Waf("data/plwaf_rule_hit.json")));
    EXPECT_EQ(Targets(), (std::vector<std::string>{"POST /updateinfo?types=rule token=tok-123"}));
}

TEST_F(Patches, UnreachableEngineStillMarksThePatches) {
    setenv("PALISOR_ENGINE_URL", "http://127.0.0.1:1", 1);
    patcher().Run();
    EXPECT_TRUE(common::PathExists(Tag("clear_webcache_v1")));
    EXPECT_TRUE(common::PathExists(Tag("clear_webcache_v2")));
    EXPECT_NE(pl::testing::DebugLog().find("更新WAF配置失败11"), std::string::npos);
}

TEST_F(Patches, TagFolderThatCannotBeMadeRunsNothing) {
    WriteText(home_.Home("data/.tags"), "a file in the way");
    patcher().Run();
    EXPECT_TRUE(common::PathExists(Waf("data/speed_total/site/x.json")));
    EXPECT_FALSE(common::PathExists(Waf("rule/rule_hit_list.json")));
    EXPECT_NE(pl::testing::DebugLog().find("补丁标记根目录创建失败："), std::string::npos);
}

}  // namespace
}  // namespace pl::providers
