// The engine's settings files: both copies, the readers' fall-back, the start-up repairs and the
// two single-setting edits.
#include "public/waf_config.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/common/json.h"
#include "public/engine_files.h"
#include "public/json_entries.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using pl::testing::ReadText;
using pl::testing::WriteText;

// Checks the settings files that exist twice, as a mirror under vhost/site_json and as the copy in
// the engine's own folder. Writers fill the mirror first and the engine copy second, and readers
// prefer the mirror as long as it decodes. Tests set up one or both copies below a temporary root,
// call the public functions and compare the raw file text, because the exact bytes matter and not
// only the decoded value. Start-up repair draws on a third place, the last good copies under
// history_backups.
class WafConfig : public ::testing::Test {
protected:
    std::string Mirror(const char* name) { return home_.Root(std::string("/www/palisor/vhost/site_json/") + name); }
    std::string Engine(const char* name) {
        return home_.Root(std::string("/www/palisor/nginx/conf.d/waf/config/") + name);
    }
    std::string LastGood(const char* name) {
        return home_.Root(std::string("/www/palisor/vhost/history_backups/config/") + name);
    }
    // Returns void because the ASSERT macros can only be used in such functions. The last-good
    // folder is not made here.
    void Folders() {
        for (const char* d : {"/www/palisor/vhost/site_json", "/www/palisor/nginx/conf.d/waf/config"})
            ASSERT_FALSE(common::MkdirAll(home_.Root(d)));
    }
    pl::testing::TempHome home_;
};

TEST_F(WafConfig, WritersFillMirrorThenEngineInTheEngineForm) {
    Folders();
    // The input has "x" before "a", but the files hold sorted keys without spaces, with < and >
    // escaped and the Chinese text left as it is.
    const Json v = JsonDecode(R"({"x":{"ps":"<b>拦截</b>"},"a":1})").value();
    ASSERT_FALSE(WriteGlobalConfig(v));
    const std::string want = R"({"a":1,"x":{"ps":"\u003cb\u003e拦截\u003c/b\u003e"}})";
    EXPECT_EQ(ReadText(Mirror("config.json")), want);
    EXPECT_EQ(ReadText(Engine("config.json")), want);

    // The mirror's folder is missing: the error comes back and the engine copy keeps its content.
    WriteText(Engine("site.json"), R"({"old":{}})");
    std::filesystem::remove_all(home_.Root("/www/palisor/vhost/site_json"));
    // The mirror is written first, so its failure ends the write early. In the other order the
    // engine copy would already hold {} here and differ from the mirror.
    EXPECT_TRUE(WriteSiteConfig(Json::object()));
    EXPECT_EQ(ReadText(Engine("site.json")), R"({"old":{}})");
}

TEST_F(WafConfig, ReadersTakeTheFirstUsableCopy) {
    Folders();
    // A copy is usable when it decodes: the cut-off "{" and the empty file are passed over just
    // like an absent one. With two good copies the mirror wins.
    const struct {
        const char* mirror;  // nullptr: absent
        const char* engine;
        const char* want;    // nullptr: "未找到配置文件"
    } cases[] = {
        {R"({"m":1})", R"({"e":1})", R"({"m":1})"},
        {"{", R"({"e":1})", R"({"e":1})"},
        {nullptr, R"({"e":1})", R"({"e":1})"},
        {"", "", nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // want may be a null pointer, which must not be handed to the trace as text.
        SCOPED_TRACE(c.want ? c.want : "none");
        // Clears what the row before left, since a nullptr in the table means that the file must
        // not exist.
        std::filesystem::remove(Mirror("config.json"));
        std::filesystem::remove(Engine("config.json"));
        if (c.mirror) WriteText(Mirror("config.json"), c.mirror);
        if (c.engine) WriteText(Engine("config.json"), c.engine);
        auto got = GetGlobalConfigRules();
        if (c.want) {
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(JsonDump(*got), c.want);
        } else {
            EXPECT_EQ(got.err().Error(), "未找到配置文件");
        }
    }
    // The last row left neither copy behind, so the section can only come from this engine file.
    WriteText(Engine("config.json"), R"({"cc":{"open":true}})");
    EXPECT_EQ(JsonDump(GetSpecifyGlobalConfigRules("cc").value()), R"({"open":true})");
    EXPECT_EQ(GetSpecifyGlobalConfigRules("sql").err().Error(), "未找到sql对应配置");
}

TEST_F(WafConfig, SiteSettingsAreRebuiltFromTheTemplateWhenNoCopyIsUsable) {
    Folders();
    WriteText(home_.Root("/www/palisor/nginx/conf.d/other/siteid.json"), R"({"a_com":"a_com","b_com":"b_com"})");
    // This site's own settings file is where its cdn flag comes from; a_com has none and ends up
    // with false.
    WriteText(Mirror("b_com.json"), R"({"is_cdn":true})");
    WriteText(home_.Home("config/waf_site.json"), R"({"mode":2,"cc":{"open":true}})");
    // The call that finds no copy still reports the error, although it rebuilds the file on the
    // way. Only the next call returns the rebuilt settings, so the order of these two calls
    // matters.
    EXPECT_EQ(GetWafSiteConfigRules().err().Error(), "未找到配置文件");
    auto site = GetWafSiteConfigRules();
    ASSERT_TRUE(site.ok());
    // Each listed site gets the template plus its cdn flag, and is_cc_url joins the "open" already
    // present in cc instead of replacing the section.
    EXPECT_EQ(JsonDump(*site), R"({"a_com":{"cc":{"is_cc_url":true,"open":true},"cdn":false,"mode":2},)"
                               R"("b_com":{"cc":{"is_cc_url":true,"open":true},"cdn":true,"mode":2}})");
    // Both copies, in the engine form.
    EXPECT_EQ(ReadText(Engine("site.json")), ReadText(Mirror("site.json")));
    EXPECT_EQ(ReadText(Engine("site.json")), EncodeJsonFile(*site).value());
}

// A new entry is spliced into the file as it is, and one site's flag or entry is read without
// decoding the file again; a change by another hand is still seen at once.
TEST_F(WafConfig, NewEntriesAreSplicedAndOneSiteIsReadAlone) {
    Folders();
    WriteText(home_.Home("config/waf_site.json"), R"({"mode":1,"cdn":false})");
    // The global sql section is copied into each entry created below, which is why the expected
    // entries have sql although the template has none.
    WriteText(Engine("config.json"), R"({"sql":{"mode":2}})");
    // The four-space form an older writer left: rewritten whole once, in the engine form.
    WriteText(Engine("site.json"), "{\n    \"d\": {\n        \"mode\": 3\n    },\n    \"a\": {}\n}");
    ASSERT_FALSE(CreateWafConfigJson("c", true));
    // The old file had "d" before "a". The rewrite sorts the keys, puts "c" between them and
    // leaves the existing entries' content alone.
    Json want = JsonDecode(R"({"a":{},"c":{"cc":{"is_cc_url":true},"cdn":true,"mode":1,"sql":{"mode":2}},"d":{"mode":3}})").value();
    EXPECT_EQ(ReadText(Engine("site.json")), EncodeJsonFile(want).value());
    EXPECT_EQ(ReadText(Mirror("site.json")), ReadText(Engine("site.json")));

    ASSERT_FALSE(CreateWafConfigJson("b", false));  // finds the rewritten file's entries once
    // Taken after "b" was created, because that call still had to find the entries of the
    // rewritten file. The creations and single-site reads up to the comparison must not raise it.
    const auto scans = testing::Scans();
    ASSERT_FALSE(CreateWafConfigJson("e", false));
    ASSERT_FALSE(CreateWafConfigJson("c", false));  // a site's entry made again replaces it
    // The mode of "d" comes from the old file, that of "e" from the template.
    EXPECT_TRUE(GetCdnRule("b") == false && GetRunMode("d") == 3 && GetRunMode("e") == 1);
    EXPECT_EQ(GetWafSiteConfigEntry("c").value()["cdn"], false);
    // An unknown site is a successful read of null, not an error.
    EXPECT_TRUE(GetWafSiteConfigEntry("none").value().is_null());
    EXPECT_EQ(testing::Scans(), scans);
    for (const char* id : {"b", "e", "c"}) {
        want[id] = JsonDecode(R"({"cc":{"is_cc_url":true},"cdn":false,"mode":1,"sql":{"mode":2}})").value();
    }
    // The spliced file must equal a full encoding of the same data, so new entries have to land at
    // their sorted place: b, c, d, e after a.
    EXPECT_EQ(ReadText(Engine("site.json")), EncodeJsonFile(want).value());
    EXPECT_EQ(ReadText(Mirror("site.json")), ReadText(Engine("site.json")));

    // This change replaces the file by another way than the splice. The two reads after it fail if
    // remembered entry positions or values outlive the file they were taken from.
    ASSERT_FALSE(UpdateSiteConfig([](Json& v) {
        v["b"]["cdn"] = true;
        return Err();
    }));
    EXPECT_TRUE(GetCdnRule("b"));
    EXPECT_EQ(GetWafSiteConfigEntry("b").value()["cdn"], true);
}

TEST_F(WafConfig, NewSiteEntryTakesTheGlobalSections) {
    Folders();
    WriteText(home_.Home("config/waf_site.json"), R"({"mode":1,"sql":{"mode":1}})");
    WriteText(Engine("site.json"), R"({"old":{"mode":3}})");
    // A global section wins over the template's, so sql becomes mode 2 with its ps, and xss is
    // added though the template lacks it. The plain number "other" is not taken over.
    WriteText(Engine("config.json"), R"({"sql":{"mode":2,"ps":"g"},"xss":{"mode":0},"other":1})");
    ASSERT_FALSE(CreateWafConfigJson("new_site", false));
    // Only the engine copy existed before, so "old" in the mirror shows that the entry was added
    // to the settings read from there.
    auto site = JsonDecode(ReadText(Mirror("site.json"))).value();
    EXPECT_EQ(JsonDump(site), R"({"new_site":{"cc":{"is_cc_url":true},"cdn":false,"mode":1,)"
                              R"("sql":{"mode":2,"ps":"g"},"xss":{"mode":0}},"old":{"mode":3}})");
}

TEST_F(WafConfig, UpdatesUnderTheLockLoseNothing) {
    Folders();
    ASSERT_FALSE(WriteSiteConfig(Json::object()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                ASSERT_FALSE(UpdateSiteConfig([&](Json& s) {
                    s["site" + std::to_string(t * 100 + i)] = Json::object();
                    return Err();
                }));
        });
    }
    for (auto& th : threads) th.join();
    // The keys never collide: thread 0 writes site0 to site24, thread 3 site300 to site324. Fewer
    // than 100 entries means that one update read the file before another had written it.
    EXPECT_EQ(JsonDecode(ReadText(Engine("site.json"))).value().size(), 100u);
    EXPECT_EQ(ReadText(Engine("site.json")), ReadText(Mirror("site.json")));
}

TEST_F(WafConfig, StartUpRepairsTheCopiesFromTheBestSource) {
    Folders();
    // config.json: only the engine copy; the mirror is made from it, compact.
    WriteText(Engine("config.json"), "{\n    \"a\": 1\n}");
    // site.json: the engine copy is empty; its last good copy comes back byte for byte.
    WriteText(Engine("site.json"), "");
    WriteText(LastGood("site.json"), "{\n    \"s1\": {}\n}");
    // domains.json: damaged engine copy, good mirror: the mirror (newer than any backup) wins.
    WriteText(Engine("domains.json"), "[{\"name\":");
    WriteText(Mirror("domains.json"), R"([{"domains":["a.com"],"name":"a_com"}])");
    // Valid JSON too, so the result shows which source was chosen: the backup would leave [] in
    // the engine copy.
    WriteText(LastGood("domains.json"), "[]");
    InitEngineFiles();
    EXPECT_EQ(ReadText(Mirror("config.json")), R"({"a":1})");
    EXPECT_EQ(ReadText(Engine("site.json")), "{\n    \"s1\": {}\n}");
    // The engine copy keeps the backup's line breaks, while the mirror is encoded anew, so the two
    // hold the same data in different bytes.
    EXPECT_EQ(ReadText(Mirror("site.json")), R"({"s1":{}})");
    EXPECT_EQ(ReadText(Engine("domains.json")), R"([{"domains":["a.com"],"name":"a_com"}])");

    // A second start changes nothing.
    const std::string before = ReadText(Engine("site.json")) + ReadText(Mirror("site.json")) +
                               ReadText(Mirror("config.json")) + ReadText(Engine("domains.json"));
    // Repair has to settle after one run: the differing spacing of the site.json copies must not
    // count as damage.
    InitEngineFiles();
    EXPECT_EQ(ReadText(Engine("site.json")) + ReadText(Mirror("site.json")) + ReadText(Mirror("config.json")) +
                  ReadText(Engine("domains.json")),
              before);
}

TEST_F(WafConfig, SingleUriRulesAndSmartCc) {
    Folders();
    // Without a cc_uri_frequency section even "del" writes the rule. Once the section exists,
    // "del" removes only the named address, "modify" adds it if absent, and an unknown op changes
    // nothing.
    const struct {
        const char* before;
        const char* op;
        const char* after;
    } cases[] = {
        {R"({})", "del", R"({"cc_uri_frequency":{"/a":{"cycle":60,"frequency":10}}})"},
        {R"({"cc_uri_frequency":{"/b":{}}})", "modify", R"({"cc_uri_frequency":{"/a":{"cycle":60,"frequency":10},"/b":{}}})"},
        {R"({"cc_uri_frequency":{"/a":{},"/b":{}}})", "del", R"({"cc_uri_frequency":{"/b":{}}})"},
        {R"({"cc_uri_frequency":{"/b":{}}})", "other", R"({"cc_uri_frequency":{"/b":{}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.before);
        ASSERT_FALSE(WriteGlobalConfig(JsonDecode(c.before).value()));
        // The arguments are cycle, then frequency: 60 and 10.
        ASSERT_FALSE(SetSingleUriRules("/a", 60, 10, c.op));
        EXPECT_EQ(ReadText(Engine("config.json")), c.after);
        EXPECT_EQ(ReadText(Mirror("config.json")), c.after);
    }

    WriteText(Engine("site.json"),
              R"({"on":{"smart_cc":{"open":true}},"bad":{"smart_cc":{"open":1}},"none":{},"x":1})");
    EXPECT_TRUE(GetSmartCcOpen("on").value());
    // The number 1 does not count as true, and a switch that is not on comes back as an error, not
    // as the value false.
    EXPECT_EQ(GetSmartCcOpen("bad").err().Error(), "智能CC防御未开启");
    EXPECT_EQ(GetSmartCcOpen("none").err().Error(), "智能CC配置不存在");
    // An entry that is no object is reported like a site that does not exist.
    EXPECT_EQ(GetSmartCcOpen("x").err().Error(), "网站配置不存在");
    EXPECT_EQ(GetSmartCcOpen("missing").err().Error(), "网站配置不存在");
}

}  // namespace
}  // namespace pl::pub
