// The engine's control post.
#include "public/http_post_by_token.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/common/json.h"
#include "providers/installer.h"
#include "support/stub_http_server.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using pl::testing::WriteText;

// Runs the control post against a stub engine that answers 500, so a body that comes back shows
// the status is not treated as a failure. gtest builds a new fixture for each test, which gives
// each an empty request list and a home without a config file.
class EngineControl : public ::testing::Test {
protected:
    void SetUp() override {
        // The test without settings looks for its message in the debug log.
        logging::SetLevelForTest(logging::kDebug);
        setenv("PALISOR_ENGINE_URL", (engine_.Url("") + "/").c_str(), 1);
    }
    void TearDown() override { unsetenv("PALISOR_ENGINE_URL"); }
    std::string Config() { return home_.Root("/www/palisor/nginx/conf.d/waf/config/config.json"); }

    pl::testing::TempHome home_;
    pl::testing::StubHttpServer engine_{
        [](const pl::testing::StubRequest&) { return pl::testing::StubReply(500, R"({"status":false})"); }};
};

TEST_F(EngineControl, PostsTheTokenFormAndGivesTheBodyWhateverTheStatus) {
    // Form encoding turns the blank into "+", so a real plus must become %2B; "é" is two bytes in
    // UTF-8, %C3%A9.
    const struct {
        const char* config;
        const char* body;
    } cases[] = {
        {R"({"route_token":"a b+c/é"})", "token=a+b%2Bc%2F%C3%A9"},
        {R"({"cc":{}})", "token="},            // no token: sent empty
        {R"({"route_token":5})", "token="},    // not a text: empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        WriteText(Config(), c.config);
        auto r = HttpPostByToken(EngineControlUrl("/updateinfo?types=config"), 2);
        ASSERT_TRUE(r.ok()) << r.err().Error();
        EXPECT_EQ(*r, R"({"status":false})");
        // The stub keeps the requests of earlier rows, so the last one is this row's.
        const auto got = engine_.Received().back();
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.target, "/updateinfo?types=config");
        EXPECT_EQ(got.body, c.body);
    }
}

TEST_F(EngineControl, NoSettingsNoRequest) {
    auto r = HttpPostByToken(EngineControlUrl("/updateinfo?types=rule"), 2);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(engine_.Received().empty());
    EXPECT_NE(pl::testing::DebugLog().find("获取token失败1-11122"), std::string::npos);

    // Valid JSON that is not an object is an error, unlike an object without the token.
    WriteText(Config(), "[1]");
    EXPECT_FALSE(GetConfigRouteToken().ok());
}

}  // namespace
}  // namespace pl::pub
