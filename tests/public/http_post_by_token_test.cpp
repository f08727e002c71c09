// The engine's control post and the JSON map files.
#include "public/http_post_by_token.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/common/json.h"
#include "providers/installer.h"
#include "public/map_string_interface_file.h"
#include "support/stub_http_server.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using pl::testing::ReadText;
using pl::testing::WriteText;

class EngineControl : public ::testing::Test {
protected:
    void SetUp() override {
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

    WriteText(Config(), "[1]");
    EXPECT_FALSE(GetConfigRouteToken().ok());
}

TEST(MapFiles, ReadAndWriteWholeObjects) {
    pl::testing::TempHome home;
    const std::string path = home.Home("m.json");
    WriteText(path, R"({"b":1,"a":{"y":true,"x":"<&>"}})", 0600);
    auto m = ReadMapStringInterfaceFile(path);
    ASSERT_TRUE(m.ok());
    (*m)["c"] = JsonRecord();
    (*m)["c"]["z"] = 1;
    (*m)["c"]["k"] = 2;
    ASSERT_FALSE(WriteMapStringInterfaceFile(path, *m));
    EXPECT_EQ(ReadText(path), R"({"a":{"x":"\u003c\u0026\u003e","y":true},"b":1,"c":{"k":2,"z":1}})");
    EXPECT_EQ(pl::testing::FileMode(path), 0600u);  // an existing file keeps its bits

    const std::string fresh = home.Home("n.json");
    ASSERT_FALSE(WriteMapStringInterfaceFile(fresh, Json::object()));
    EXPECT_EQ(ReadText(fresh), "{}");
    EXPECT_EQ(pl::testing::FileMode(fresh), 0644u);

    for (const char* bad : {"[1,2]", "{broken"}) {
        WriteText(path, bad);
        EXPECT_FALSE(ReadMapStringInterfaceFile(path).ok()) << bad;
    }
    EXPECT_FALSE(ReadMapStringInterfaceFile(home.Home("missing.json")).ok());
}

}  // namespace
}  // namespace pl::pub
