/*
 * Checks how the console reads and writes its JSON settings, and the answers built on them:
 * language, messages, admin path, port, version and markers. Most tests place files under a
 * temporary home, call the reader and compare the answer with what is then on disk. Reads go
 * through a cache shared by the process, so several tests change a file, the clock or the home
 * between two reads to see when a kept copy may still be used.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/cache/cache.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "support/manual_clock.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::core {
namespace {

using pl::testing::FileMode;
using namespace std::chrono_literals;

// gtest builds a new fixture object for each test, so each one gets its own TempHome. The tests
// name files relative to it, while the code under test finds them by "./" paths.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The result is an error that counts as true when set, so ASSERT_FALSE means the call
        // succeeded. The same holds for the write calls in these tests.
        ASSERT_FALSE(common::MkdirAll(home.Home("config")));
        ASSERT_FALSE(common::MkdirAll(home.Home("data")));
    }
    // Bypasses Wconfigfile, so a test can place text that is malformed or not an object.
    void WriteRaw(const std::string& rel, const std::string& text) {
        ASSERT_FALSE(common::WriteFileAtomic(home.Home(rel), text));
    }
    void SetSys(const Json& cfg) { ASSERT_FALSE(Wconfigfile("./config/sysconfig.json", cfg)); }
    std::string Read(const std::string& rel) {
        auto r = common::ReadFile(home.Home(rel));
        // A failed read becomes a marker text, so a comparison fails with a readable difference
        // instead of ending the test.
        return r.ok() ? r.value() : "<missing>";
    }
    pl::testing::TempHome home;
};

TEST_F(ConfigTest, WriteIsIndentedSortedWholeAndReadBack) {
    Json inner = JsonRecord();
    inner["d"] = Json::array({1, 2});
    inner["c"] = "<x>";
    inner["e"] = Json::object();
    Json cfg = JsonRecord();
    cfg["b"] = 1;
    cfg["a"] = inner;
    ASSERT_FALSE(Wconfigfile("./config/x.json", cfg));
    // Keys come out sorted although "b" was set first, '<' and '>' are escaped, and an empty
    // object stays on one line.
    EXPECT_EQ(Read("config/x.json"),
              "{\n"
              "    \"a\": {\n"
              "        \"c\": \"\\u003cx\\u003e\",\n"
              "        \"d\": [\n"
              "            1,\n"
              "            2\n"
              "        ],\n"
              "        \"e\": {}\n"
              "    },\n"
              "    \"b\": 1\n"
              "}");
    EXPECT_EQ(FileMode(home.Home("config/x.json")), 0600u);
    auto back = Rconfigfile("./config/x.json");
    ASSERT_TRUE(back.ok());
    // The escapes exist in the file only; reading gives the original characters back.
    EXPECT_EQ(back.value()["a"]["c"], Json("<x>"));
}

TEST_F(ConfigTest, ReadIsKeptWhileTheFileIsUnchangedAndSeenAtOnceWhenChanged) {
    // Time is moved by hand, so the lifetime of the kept copy can pass without waiting.
    pl::testing::ManualClock clk(pl::testing::ManualClock::At(1700000000));
    WriteRaw("config/c.json", R"({"v": 1})");
    auto first = ConfigShared("./config/c.json");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ((**first)["v"], Json(1));
    // The cache key is the path as the caller wrote it, with CONFIG appended.
    EXPECT_TRUE(cache::Has("./config/c.jsonCONFIG"));
    // Compares pointers, not contents: the same object must be handed out again.
    EXPECT_EQ(ConfigShared("./config/c.json").value(), *first);  // not parsed again

    // The command line replaces the file from another process: the next read sees it.
    WriteRaw("config/c.json", R"({"v": 2})");
    EXPECT_EQ(Rconfigfile("./config/c.json").value()["v"], Json(2));
    // So does an edit in place.
    {
        // "r+" writes over the old bytes without truncating. The new text has 9 bytes and the old
        // one 8, so no remainder is left behind, and the size changes along with the content.
        std::FILE* f = std::fopen(home.Home("config/c.json").c_str(), "r+");
        ASSERT_NE(f, nullptr);
        std::fputs(R"({"v": 33})", f);
        std::fclose(f);
    }
    EXPECT_EQ(Rconfigfile("./config/c.json").value()["v"], Json(33));

    // Holding this copy keeps its address in use, so a newly parsed one cannot land there and look
    // equal below.
    auto kept = ConfigShared("./config/c.json");
    clk.Advance(300s);  // the copy's lifetime
    EXPECT_NE(ConfigShared("./config/c.json").value(), kept.value());

    // A write by this process must be seen by the next read as well.
    ASSERT_FALSE(Wconfigfile("./config/c.json", Json::object({{"v", 3}})));
    EXPECT_EQ(Rconfigfile("./config/c.json").value()["v"], Json(3));
}

// The file's names are kept per home: a reader after the home changed reads the new home's file.
TEST_F(ConfigTest, ANewHomeIsReadFromItsOwnFolder) {
    WriteRaw("config/c.json", R"({"v": 1})");
    ASSERT_EQ(Rconfigfile("./config/c.json").value()["v"], Json(1));
    const std::string other = home.Home("other");
    ASSERT_FALSE(common::MkdirAll(other + "/config"));
    ASSERT_FALSE(common::WriteFileAtomic(other + "/config/c.json", R"({"v": 2})"));
    // The relative path stays the same while the folder behind it changes, so a copy found by that
    // path alone would give the old value 1.
    setenv("PALISOR_HOME", other.c_str(), 1);
    EXPECT_EQ(Rconfigfile("./config/c.json").value()["v"], Json(2));
    // Goes back to the fixture's home. The answer must be 1 again, not the 2 just read through the
    // same name.
    setenv("PALISOR_HOME", home.home().c_str(), 1);
    EXPECT_EQ(Rconfigfile("./config/c.json").value()["v"], Json(1));
}

TEST_F(ConfigTest, EveryReaderGetsItsOwnMap) {
    WriteRaw("config/c.json", R"({"list": [1]})");
    auto first = Rconfigfile("./config/c.json");
    ASSERT_TRUE(first.ok());
    // One change is inside a nested array, so a copy that shared its inner values would show up in
    // the second read.
    first.value()["list"].push_back(2);
    first.value()["new"] = true;
    auto second = Rconfigfile("./config/c.json");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value(), Json::object({{"list", Json::array({1})}}));
}

TEST_F(ConfigTest, BadFilesGiveErrorsAndAreNotCached) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
    } cases[] = {
        {"missing", nullptr}, {"empty", ""}, {"broken", "{\"a\": "}, {"array", "[1, 2]"}, {"text", "\"x\""},
    };
    for (const auto& c : cases) {
        const std::string rel = std::string("config/") + c.name + ".json";
        if (c.text) WriteRaw(rel, c.text);
        auto r = Rconfigfile("./" + rel);
        EXPECT_FALSE(r.ok()) << c.name;
        // A failed read must leave no entry behind. The key is built the same way as for a good
        // file.
        EXPECT_FALSE(cache::Has("./" + rel + "CONFIG")) << c.name;
    }
    // A JSON null reads as an empty map; text after the first value is ignored.
    WriteRaw("config/null.json", "null");
    EXPECT_EQ(Rconfigfile("./config/null.json").value(), Json::object());
    WriteRaw("config/trail.json", "{\"a\": 1} trailing");
    EXPECT_EQ(Rconfigfile("./config/trail.json").value(), Json::object({{"a", 1}}));
    // A true result is an error here: an array is refused as settings, and no file is created.
    EXPECT_TRUE(Wconfigfile("./config/list.json", Json::array({1})));
    EXPECT_FALSE(common::PathExists(home.Home("config/list.json")));
}

TEST_F(ConfigTest, MalformedSysconfigGivesEmptyAnswers) {
    WriteRaw("config/sysconfig.json", "{not json");
    // An unreadable file gives an empty language, unlike a valid one without the setting, which
    // gives "CN".
    EXPECT_EQ(AdminPath(), "");
    EXPECT_EQ(Language(), "");
    try {
        (void)Lan("user.login.incorrect", 3);
        // FAIL is reached only when Lan returns normally; without it a missing panic would pass
        // unnoticed.
        FAIL() << "no panic";
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "Invalid language []");
    }
}

TEST_F(ConfigTest, LanguageAndAdminPath) {
    // Values are trimmed and the language is put in upper case, so " En\n" becomes "EN". A value
    // that is not a string counts as absent.
    struct Case {
        Json cfg;
        std::string language, admin;
    } cases[] = {
        {Json::object(), "CN", ""},
        {Json::object({{"language", "en"}}), "EN", ""},
        {Json::object({{"language", " En\n"}}), "EN", ""},
        {Json::object({{"language", 1}}), "CN", ""},
        {Json::object({{"admin_path", "  /secret \t"}}), "CN", "/secret"},
        {Json::object({{"admin_path", 7}}), "CN", ""},
    };
    for (const auto& c : cases) {
        SetSys(c.cfg);
        EXPECT_EQ(Language(), c.language) << JsonDump(c.cfg);
        EXPECT_EQ(AdminPath(), c.admin) << JsonDump(c.cfg);
    }
}

TEST_F(ConfigTest, LanFormatsInThePanelLanguage) {
    SetSys(Json::object({{"language", "EN"}}));
    EXPECT_EQ(Lan("user.login.incorrect", 3), "Username or password incorrect, you can try 3 more times");
    EXPECT_EQ(Lan("user.login.opt_log.success", "1.2.3.4", "Home"),
              "Login Successfully. Login IP：1.2.3.4，Location：Home");
    SetSys(Json::object({{"language", "cn"}}));
    EXPECT_EQ(Lan("user.login.incorrect", 3), "用户名或密码错误，您还可以尝试[3]次");
    // A missing argument does not fail; the placeholder is replaced by a visible marker.
    EXPECT_EQ(Lan("user.login.incorrect"), "用户名或密码错误，您还可以尝试[%!d(MISSING)]次");

    try {
        (void)Lan("no.such.key");
        FAIL() << "no panic";
    } catch (const Panic& p) {
        // The language is known here and the key is not, so the message names the key.
        EXPECT_STREQ(p.what(), "Invalid language trans-key [no.such.key]");
    }
    SetSys(Json::object({{"language", "fr"}}));
    try {
        (void)Lan("user.login.incorrect", 3);
        FAIL() << "no panic";
    } catch (const Panic& p) {
        // The name is already in upper case when it is looked up, so "fr" is reported as "FR".
        EXPECT_STREQ(p.what(), "Invalid language [FR]");
    }
}

TEST(IgnoredApi, NoLoginList) {
    // This test has no fixture, so it prepares the list itself before asking.
    InitConfig();
    struct Case {
        const char* path;
        bool want;
    } cases[] = {
        {"/api/user/login", true},
        {"/api/User/Login", true},
        {" /api/user/login\n", true},
        {"/api/user/GetValidateCode", true},
        {"/api/user/check_two_auth", true},
        {"/api/config/title", true},
        {"/api/user/logout", false},
        {"/api/user/login/x", false},
        {"/api/user/log", false},
        {"", false},
    };
    // Case and outer spaces are ignored, but the whole path must match: neither the longer
    // "/api/user/login/x" nor the shorter "/api/user/log" passes.
    for (const auto& c : cases) EXPECT_EQ(IgnoredApi(c.path), c.want) << c.path;
}

TEST_F(ConfigTest, PortOfAStandaloneConsole) {
    ::testing::internal::CaptureStdout();
    // With no file yet, the default is returned and also written, readable by others.
    EXPECT_EQ(GetServerPort(), "8379");
    EXPECT_EQ(Read("data/.server-port"), "8379");
    EXPECT_EQ(FileMode(home.Home("data/.server-port")), 0644u);
    // A stored port wins over the default, and its line break is dropped.
    WriteRaw("data/.server-port", "9443\n");
    EXPECT_EQ(GetServerPort(), "9443");
    // An empty file counts as having no port: the default is returned and written again.
    WriteRaw("data/.server-port", "");
    EXPECT_EQ(GetServerPort(), "8379");
    EXPECT_EQ(Read("data/.server-port"), "8379");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(ConfigTest, PortOfAClusterMasterAndUnreadableFile) {
    // State 1 changes the default port from 8379 to 8381; the line break after it does no harm.
    WriteRaw("data/.cluster-state", "1\n");
    EXPECT_EQ(GetServerPort(), "8381");
    EXPECT_EQ(Read("data/.server-port"), "8381");
    // A directory in place of the file cannot be read: the default, and a printed line.
    std::remove(home.Home("data/.server-port").c_str());
    // The file from the first call had to be removed before a directory could take its name.
    ASSERT_FALSE(common::MkdirAll(home.Home("data/.server-port")));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(GetServerPort(), "8381");
    // rfind with position 0 tests for a prefix, which leaves the error text after it open.
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("获取Web服务端口失败:  ", 0), 0u);
}

TEST_F(ConfigTest, VersionOfAStandaloneConsole) {
    EXPECT_EQ(GetServerVersion(), "1.0");
    EXPECT_EQ(Read(".ver"), "1.0");
    // Outer spaces and the line break are trimmed from a stored version.
    WriteRaw(".ver", " 2.3.1 \n");
    EXPECT_EQ(GetServerVersion(), "2.3.1");
    // An empty version file is treated like a missing one and filled with the default.
    WriteRaw(".ver", "");
    EXPECT_EQ(GetServerVersion(), "1.0");
    EXPECT_EQ(Read(".ver"), "1.0");
}

TEST_F(ConfigTest, VersionFileFollowsTheRole) {
    WriteRaw("data/.cluster-state", "2");
    // The state is on disk before InitConfig runs. With state 2 the version comes from .ver.lower,
    // and the 9.9 in .ver is passed over.
    InitConfig();
    WriteRaw(".ver.lower", "5.0");
    WriteRaw(".ver", "9.9");
    EXPECT_EQ(GetServerVersion(), "5.0");
}

TEST_F(ConfigTest, MarkersAreFixedAtFirstUse) {
    WriteRaw("data/.debug", "");
    EXPECT_TRUE(IsDebug());
    // This first answer counts as well: the absence of the demo marker is remembered just like the
    // presence of the debug one.
    EXPECT_FALSE(IsDemo());
    std::remove(home.Home("data/.debug").c_str());
    WriteRaw("data/.demo", "");
    // Both markers are now the opposite on disk, yet the answers stay as they were first given.
    EXPECT_TRUE(IsDebug());
    EXPECT_FALSE(IsDemo());
}

TEST(WconfigfileModes, ConsoleSettingsAreOwnerOnlyOtherFilesKeepTheirMode) {
    pl::testing::TempHome home;
    // There is no fixture here, so home, cache and folders are set up in the test.
    cache::Init();
    ASSERT_FALSE(common::MkdirAll(home.Home("config")));
    ASSERT_FALSE(common::MkdirAll(home.Root("/www/palisor/nginx/conf.d/waf/config")));
    const std::string sys = home.Home("config/sysconfig.json");
    const std::string engine = home.Root("/www/palisor/nginx/conf.d/waf/config/config.json");
    const std::string engine_private = home.Root("/www/palisor/nginx/conf.d/waf/config/private.json");
    // An installation that left the panel entrance readable: narrowed when rewritten.
    ASSERT_FALSE(common::WriteFileAtomic(sys, "{}", 0644));
    // This file exists with mode 0600 before the rewrite, while the engine's config.json does not
    // exist yet. That separates keeping a mode from choosing one for a new file.
    ASSERT_FALSE(common::WriteFileAtomic(engine_private, "{}", 0600));
    ASSERT_FALSE(Wconfigfile("./config/sysconfig.json", Json{{"admin_path", "/secret99"}}));
    ASSERT_FALSE(Wconfigfile("./config/two_auth.json", Json{{"open", true}, {"secret_key", "K"}}));
    ASSERT_FALSE(Wconfigfile(engine, Json::object()));  // read by the engine in its container
    ASSERT_FALSE(Wconfigfile(engine_private, Json::object()));
    EXPECT_EQ(FileMode(sys), 0600u);
    EXPECT_EQ(FileMode(home.Home("config/two_auth.json")), 0600u);
    // A new file outside the console's own settings gets 0644, while the one beside it keeps its
    // 0600.
    EXPECT_EQ(FileMode(engine), 0644u);
    EXPECT_EQ(FileMode(engine_private), 0600u);
}

}  // namespace
}  // namespace pl::core
