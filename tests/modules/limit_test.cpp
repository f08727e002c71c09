// The allow and deny lists through their API actions: the files they write, their replies,
// operation-log rows and engine notices.
#include "modules/limit.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/manual_clock.h"

#include "core/cache/cache.h"
#include "core/common/text.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/recording_cluster_upper.h"
#include "public/cluster_core/tools.h"
#include "modules/rule_module_fixture.h"

namespace pl::modules {
namespace {

// For bodies and expected values written in the tests: .value() is taken without looking at an
// error first, so the text passed in has to be valid JSON.
Json J(std::string_view text) { return JsonDecode(text).value(); }

// A successful change is expected to leave exactly this call in EngineCalls(), which is compared
// as a whole list, so a second notice or one with another query fails the test.
constexpr const char* kNotice = "/updateinfo?types=rule";

// Runs the list actions against rule files that a test seeds with WriteRule and reads back with
// ReadRule or RuleJson. The clock stands at 1700000000 until Tick moves it, so stored times are
// predictable, and two changes without a Tick between them carry the same second.
class LimitTest : public pl::testing::RuleModuleTest {
protected:
    void SetUp() override {
        RuleModuleTest::SetUp();
        // Comes after the base SetUp and before the first Do, which reaches the actions by the
        // module name "Limit" and an action name.
        RegisterLimit();
    }
    // Returns the reply text alone. Tests that need the structured result, such as total and list,
    // go through Call instead.
    std::string Do(const std::string& action, const std::string& body) { return Res("Limit", action, J(body)); }
    // One second is the step that counts, since entries store whole seconds and the lists are
    // ordered by them.
    void Tick() { clk_.Advance(std::chrono::seconds(1)); }

    // A member, so it is constructed before SetUp runs and the fixed time is already in place when
    // the module is registered.
    pl::testing::ManualClock clk_{pl::testing::ManualClock::At(1700000000)};
};

// The same lists under role 1 with a database. Under this role the listing takes hit counts from
// the cluster's table instead of the rule file, and a reset is pushed to the nodes.
class LimitMasterTest : public LimitTest {
protected:
    int Role() const override { return 1; }
    void SetUp() override {
        LimitTest::SetUp();
        // A fatal assertion inside a helper returns from that helper only. The wrapper makes SetUp
        // stop as well, so no test body runs without its database.
        ASSERT_NO_FATAL_FAILURE(UseClusterDatabase());
    }
};

TEST_F(LimitTest, AddingOneEntryToEachList) {
    struct Case {
        const char* action;
        const char* body;
        const char* reply;
        const char* file;
        const char* entry;  // the new entry without time and index
        // The URI rows show the two treatments of special characters. A keyword URI gets a
        // backslash before ? and &, in the file and in the log alike. An "=" URI sent as /a&amp;b
        // is stored decoded as /a&b, while its log row keeps the text as it was sent.
        const char* log;
    } cases[] = {
        {"SetIp", R"({"types":0,"ip_type":0,"start":"10.0.0.1"})", "IP白名单设置成功", "ip_white.json",
         R"([167772161,167772161,"",1,0,"v4"])", "IP白名单设置【10.0.0.1】成功"},
        {"SetIp", R"({"types":"1","ip_type":0,"start":"10.0.0.1","end":"10.0.0.9","notes":"a<b"})", "IP黑名单设置成功",
         "ip_black.json", R"([167772161,167772169,"a<b",1,0,"v4"])", "IP黑名单设置【10.0.0.1-10.0.0.9】成功"},
        {"SetIp", R"({"types":0,"ip_type":0,"start":"0.0.0.0","end":"255.255.255.255"})", "IP白名单设置成功",
         "ip_white.json", R"([0,4294967295,"",1,0,"v4"])", "IP白名单设置【0.0.0.0-255.255.255.255】成功"},
        {"SetIp", R"({"types":0,"ip_type":1,"start":"2001:db8::/32"})", "IP白名单设置成功", "ip_white.json",
         R"(["2001:db8::/32","","",1,0,"v6"])", "IP白名单设置【2001:db8::/32】成功"},
        {"SetIp", R"({"types":1,"ip_type":2,"start":"office","notes":"7"})", "IP黑名单设置成功", "ip_black.json",
         R"(["office","","7",1,0,"ip_group"])", "IP黑名单设置【office】成功"},
        {"SetUa", R"({"types":1,"data":"curl/8","notes":"n"})", "UA黑名单设置成功", "ua_black.json",
         R"({"ua":"curl/8","open":1,"notes":"n","count":0})", "UA黑名单设置【匹配关键字-[curl/8]】成功"},
        {"SetUrl", R"({"types":0,"url":"/a?b&c","type":"keyword","param":"p"})", "URI白名单设置成功", "url_white.json",
         R"({"url":"/a\\?b\\&c","type":"keyword","open":1,"notes":"","count":0})", "URI白名单设置【关键字-[/a\\?b\\&c]】成功"},
        {"SetUrl", R"({"types":1,"url":"/a&amp;b","type":"="})", "URI黑名单设置成功", "url_black.json",
         R"({"url":"/a&b","type":"=","open":1,"notes":"","count":0})", "URI黑名单设置【完全相等-[/a&amp;b]】成功"},
        {"SetUrl", R"({"types":1,"url":"/q","type":"param","param":"id"})", "URI黑名单设置成功", "url_black.json",
         R"({"url":"/q","type":"param","param":"id","open":1,"notes":"","count":0})", "URI黑名单设置【匹配参数-[/q]】成功"},
    };
    size_t logs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Gives every case a later second than the one before, which puts its entry at index 0.
        // Within one second the position would not follow from the time.
        Tick();
        EXPECT_EQ(Do(c.action, c.body), c.reply);
        Json e = RuleJson(c.file)[0];  // newest first
        Json want = J(c.entry);
        // IP entries are arrays of eight fields in the order start, end, notes, time, open, count,
        // kind, index. User-Agent and URI entries are objects with named fields.
        if (e.is_array()) {
            EXPECT_EQ(e[7].get<std::string>().size(), 20u);
            EXPECT_GT(e[3].get<int64_t>(), 0);
            // The higher position goes first. Erasing 3 first would move the index string to
            // position 6 and leave nothing at 7 to erase.
            e.erase(7);
            e.erase(3);
        } else {
            EXPECT_EQ(e["index"].get<std::string>().size(), 20u);
            e.erase("index");
            e.erase("time");
        }
        EXPECT_EQ(e, want);
        EXPECT_EQ(OptLogs().back()[1], c.log);
        // Counts one row per addition, so an action that logged twice or not at all is caught at
        // its own case.
        EXPECT_EQ(OptLogs().size(), ++logs);
    }
    // One notice for each of the nine additions, and no other engine call between them.
    EXPECT_EQ(EngineCalls(), std::vector<std::string>(std::size(cases), kNotice));

    // Byte forms: IP and User-Agent lists escaped without a line end, URI lists plain with one.
    EXPECT_NE(ReadRule("ip_black.json").find(R"("a\u003cb")"), std::string::npos);
    EXPECT_NE(ReadRule("ip_black.json").back(), '\n');
    EXPECT_EQ(ReadRule("url_black.json").back(), '\n');
    EXPECT_NE(ReadRule("url_black.json").find(R"("/a&b")"), std::string::npos);
    // The keyword case sent "param":"p", yet the field is absent: the parameter name is stored for
    // the type "param" and dropped for a keyword entry.
    EXPECT_EQ(ReadRule("url_white.json").find("\"param\""), std::string::npos);
}

// Every refused request has to leave no trace: the same bytes in the files, no log row and no
// engine notice. The cases drop one required field at a time, then try bad values, then duplicates
// of the seeded entries.
TEST_F(LimitTest, RefusedAdditionsLeaveTheListsAlone) {
    WriteRule("ip_white.json", R"([[167772161,167772161,"",5,1,0,"v4","aaaaaaaaaaaaaaaaaaaa"],)"
                               R"(["2001:db8::10","","",4,1,0,"v6","bbbbbbbbbbbbbbbbbbbb"],)"
                               R"(["office-2","","",3,1,0,"ip_group","cccccccccccccccccccc"]])");
    WriteRule("ua_white.json", R"([{"ua":"curl","open":1,"time":1,"notes":"","count":0,"index":"u"}])");
    // Holds the escaped form /a\?b. A request for /a?b is escaped before the comparison and one
    // for /a\?b is left as it is, so both meet this entry. The extra "param" in the second request
    // does not make a keyword entry a different one.
    WriteRule("url_white.json", R"([{"url":"/a\\?b","type":"keyword","open":1,"time":1,"notes":"","count":0,"index":"x"}])");
    // An existing but empty file is not the same as a missing one: adding to it is answered with a
    // read failure, whereas the last addition of this test creates ua_black.json from nothing.
    WriteRule("ip_black.json", "");
    struct Case {
        const char* action;
        const char* body;
        const char* reply;
    } cases[] = {
        {"SetIp", R"({"ip_type":0,"start":"10.0.0.1"})", "缺少types参数"},
        {"SetIp", R"({"types":0,"start":"10.0.0.1"})", "缺少ip_type参数"},
        {"SetIp", R"({"types":0,"ip_type":0})", "起始IP不能为空"},
        {"SetIp", R"({"types":0,"ip_type":0,"start":"10.0.0.1"})", "IP已添加"},
        {"SetIp", R"({"types":0,"ip_type":0,"start":"10.0.0.0/24"})", "IP格式不正确"},
        {"SetIp", R"({"types":0,"ip_type":0,"start":"::ffff:10.0.0.1"})", "IP格式不正确"},
        {"SetIp", R"({"types":0,"ip_type":0,"start":"10.0.0.2","end":"10.0.0.1"})", "起始IP不能大于结束IP"},
        {"SetIp", R"({"types":0,"ip_type":0,"start":"10.0.0.2","end":"10.0.0"})", "IP格式不合法"},
        {"SetIp", R"({"types":0,"ip_type":0,"start":7})", "IP格式不正确"},
        {"SetIp", R"({"types":0,"ip_type":1,"start":"2001:db8::/4"})", "IP格式不合法"},
        {"SetIp", R"({"types":0,"ip_type":1,"start":"2001:db8::/129"})", "IP格式不合法"},
        {"SetIp", R"({"types":0,"ip_type":1,"start":"2001:db8::/x"})", "parsing \"x\": invalid syntax"},
        {"SetIp", R"({"types":0,"ip_type":1,"start":"2001:db8::1"})", "IP已添加"},  // held within 2001:db8::10
        {"SetIp", R"({"types":0,"ip_type":2,"start":"office"})", "IP组已添加"},
        {"SetIp", R"({"types":0,"ip_type":3,"start":"x"})", "参数不合法!"},
        {"SetIp", R"({"types":2,"ip_type":0,"start":"10.0.0.3"})", "参数不合法!"},
        {"SetIp", R"({"types":1,"ip_type":0,"start":"10.0.0.3"})", "读取文件失败!"},
        {"SetUa", R"({"types":0})", "缺少data参数"},
        {"SetUa", R"({"types":0,"data":"curl"})", "UA已存在"},
        {"SetUa", R"({"types":2,"data":"wget"})", "参数不合法!"},
        {"SetUrl", R"({"types":0,"url":"/"})", "根目录不能添加"},
        {"SetUrl", R"({"types":0,"url":"/x"})", "缺少type参数"},
        {"SetUrl", R"({"types":0,"url":"/a?b","type":"keyword"})", "URI已存在"},
        {"SetUrl", R"({"types":0,"url":"/a\\?b","type":"keyword","param":"other"})", "URI已存在"},
        {"SetUrl", R"({"types":5,"url":"/x","type":"="})", "参数不合法!"},
    };
    // Taken as raw bytes rather than parsed, so that rewriting a file with equal content but
    // another layout would show up too.
    const std::string before[] = {ReadRule("ip_white.json"), ReadRule("ua_white.json"), ReadRule("url_white.json")};
    for (const auto& c : cases) EXPECT_EQ(Do(c.action, c.body), c.reply) << c.body;
    EXPECT_EQ(ReadRule("ip_white.json"), before[0]);
    EXPECT_EQ(ReadRule("ua_white.json"), before[1]);
    EXPECT_EQ(ReadRule("url_white.json"), before[2]);
    EXPECT_EQ(ReadRule("ip_black.json"), "");
    EXPECT_EQ(OptLogs(), Json::array());
    EXPECT_TRUE(EngineCalls().empty());
    // A letter case apart is another User-Agent; a missing file is made by the first addition.
    EXPECT_EQ(Do("SetUa", R"({"types":0,"data":"CURL"})"), "UA白名单设置成功");
    EXPECT_EQ(Do("SetUa", R"({"types":1,"data":"x"})"), "UA黑名单设置成功");
}

// An addition reads the whole file, changes the list and writes it back. If two threads could
// interleave between the read and the write, one entry would be lost and the final size would fall
// below 80.
TEST_F(LimitTest, ConcurrentChangesOfOneListAreAllKept) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string ip = "10.0." + std::to_string(t) + "." + std::to_string(i);
                EXPECT_EQ(Do("SetIp", R"({"types":1,"ip_type":0,"start":")" + ip + "\"}"), "IP黑名单设置成功");
            }
        });
    // The threads use the fixture through this, and the count below is meaningful only after the
    // last write.
    for (auto& t : threads) t.join();
    EXPECT_EQ(RuleJson("ip_black.json").size(), 80u);
}

// Follows the lists through import, export and clearing. These actions take one number for list
// and colour together, unlike SetIp, SetUa and SetUrl: 0 and 1 are the IP lists, 3 is ua_black, 4
// is url_white and 5 is url_black.
TEST_F(LimitTest, ImportExportAndEmptying) {
    WriteRule("ip_group.json", R"({"office":[{"ip":"192.0.2.7","Network":false,"type":"v4","time":1}]})");
    EXPECT_EQ(Do("SetInto", R"({"types":1,"data":["192.0.2.0/24","2001:db8::/48","#ip_group:office","192.0.2.7"]})"),
              "导入设置成功");
    // Makes the next import one second newer, which is what puts its address at the start of the
    // export.
    Tick();
    // "action":1 changes the reply and the log text from an import to a bulk block. The entries go
    // into the same list.
    EXPECT_EQ(Do("SetInto", R"({"types":1,"action":1,"data":["198.51.100.1"]})"), "批量拉黑成功");
    EXPECT_EQ(Do("SetInto", R"({"types":1,"data":["198.51.100.2","2001:db8::/4"]})"), "第2行：IP格式不合法");
    EXPECT_EQ(Do("SetInto", R"({"types":1})"), "缺少参数data");
    EXPECT_EQ(Do("SetInto", R"({"data":[]})"), "缺少参数types");
    EXPECT_EQ(Do("SetInto", R"({"types":6,"data":[]})"), "参数不合法!");
    EXPECT_EQ(Do("SetInto", R"({"types":1,"data":"10.0.0.1"})"), "data参数错误");
    EXPECT_EQ(RuleJson("ip_black.json").size(), 4u);

    std::string name;
    const std::string text = Download("Limit", "SetOut", J(R"({"type":1})"), &name);
    EXPECT_EQ(name, "ip_black");
    // One import time: the order among the first three is not fixed, the later import is first.
    EXPECT_EQ(text.rfind("198.51.100.1\n", 0), 0u) << text;
    for (const char* part : {"\n192.0.2.0-192.0.2.255", "\n2001:db8::/48", "\n\n#ip_group:office\n192.0.2.7"})
        EXPECT_NE(text.find(part), std::string::npos) << text;

    EXPECT_EQ(Do("SetInto", R"({"types":4,"data":["/admin||prefix","/a?b||keyword"]})"), "导入设置成功");
    // URI lines have the form url||type. The second was imported as /a?b and comes out escaped,
    // because the export gives the stored text, and no line end follows the last line.
    EXPECT_EQ(Download("Limit", "SetOut", J(R"({"type":4})"), &name), "/admin||prefix\n/a\\?b||keyword");
    EXPECT_EQ(name, "url_white");
    // Lines are trimmed before they are compared, so "  curl " and "curl" become one entry, and
    // the empty line is passed over without an error.
    EXPECT_EQ(Do("SetInto", R"({"types":2,"data":["  curl ","curl",""]})"), "导入设置成功");
    EXPECT_EQ(Download("Limit", "SetOut", J(R"({"type":2})")), "curl");

    // Taken after the successful exports. The three refused ones below must not add a row.
    const size_t rows = OptLogs().size();
    EXPECT_EQ(Res("Limit", "SetOut", J(R"({"type":3})")), "暂无数据导出");
    EXPECT_EQ(Res("Limit", "SetOut", J(R"({"type":6})")), "参数不合法!");
    EXPECT_EQ(Res("Limit", "SetOut", J(R"({})")), "缺少参数type");
    EXPECT_EQ(OptLogs().size(), rows);

    EXPECT_EQ(Do("ClearData", R"({"type":4})"), "清空成功");
    // Clearing keeps the file and leaves an empty array in it, so later reads find a valid list.
    EXPECT_EQ(ReadRule("url_white.json"), "[]");
    EXPECT_EQ(Do("ClearData", R"({"type":7})"), "参数不合法!");
    Json logs = OptLogs();
    EXPECT_EQ(logs[0], J(R"([13,"导入IP黑名单成功"])"));
    EXPECT_EQ(logs[1], J(R"([13,"批量拉黑成功"])"));
    // The clearing of list 7 was refused after this one, so the last row still being the
    // successful clearing shows that the refusal logged nothing.
    EXPECT_EQ(logs.back(), J(R"([16,"清空URI白名单成功"])"));
}

// The group file is read only when a group line or a group entry is involved, so a damaged one
// stops nothing else.
TEST_F(LimitTest, DamagedGroupFileOnlyStopsWhatNamesAGroup) {
    WriteRule("ip_group.json", "{damaged");
    EXPECT_EQ(Do("SetInto", R"({"types":1,"data":["10.0.0.1"]})"), "导入设置成功");
    EXPECT_EQ(Download("Limit", "SetOut", J(R"({"type":1})")), "10.0.0.1");
    EXPECT_EQ(Do("SetInto", R"({"types":1,"data":["10.0.0.2","#ip_group:office"]})"), "读取文件失败!");
    // Adding a group entry stores the name without opening the group file, so it works here. The
    // export that follows has to list the members and therefore fails.
    EXPECT_EQ(Do("SetIp", R"({"types":1,"ip_type":2,"start":"office"})"), "IP黑名单设置成功");
    EXPECT_EQ(Res("Limit", "SetOut", J(R"({"type":1})")), "读取文件失败!");
    EXPECT_EQ(RuleJson("ip_black.json").size(), 2u);
}

// The limit applies to the text and to the notes, on adding as well as on editing.
TEST_F(LimitTest, EntryTextsHaveAMaximumLength) {
    // The two sides of the boundary: 4096 bytes pass and 4097 are refused. The URI cases put a
    // slash in front, which makes them 4098.
    const std::string fits(4096, 'a'), over(4097, 'b');
    const std::string refused = "内容过长：最多4096字节";
    struct Case {
        std::string action, body, reply;
    } cases[] = {
        {"SetUa", R"({"types":1,"data":")" + over + "\"}", refused},
        {"SetUa", R"({"types":1,"data":"x","notes":")" + over + "\"}", refused},
        {"SetUrl", R"({"types":1,"url":"/)" + over + R"(","type":"prefix"})", refused},
        {"SetIp", R"({"types":1,"ip_type":2,"start":")" + over + "\"}", refused},
        {"EditUa", R"({"index":"i","data":")" + over + R"(","open":1,"notes":"","count":0,"times":1})", refused},
        {"EditUrl", R"({"types":1,"index":"i","url":"/)" + over + R"(","type":"=","open":1,"notes":"","count":0,"times":1})",
         refused},
        {"EditIp", R"({"types":1,"index":"i","ip_type":2,"start":"g","notes":")" + over + R"(","count":0,"times":1})", refused},
        {"SetUa", R"({"types":1,"data":")" + fits + "\"}", "UA黑名单设置成功"},
        {"SetInto", R"({"types":3,"data":["b)" + fits.substr(1) + "\"]}", "导入设置成功"},
    };
    for (const auto& c : cases) EXPECT_EQ(Do(c.action, c.body), c.reply) << c.action << " " << c.body.size();
    // The two accepted texts. The imported one starts with b and goes on with 4095 times a, so it
    // has the full 4096 bytes and still differs from the one added before it.
    EXPECT_EQ(RuleJson("ua_black.json").size(), 2u);
    // "(missing)" is what ReadRule gives for a file that does not exist. A refused addition does
    // not even create the list.
    EXPECT_EQ(ReadRule("url_black.json"), "(missing)");
    EXPECT_EQ(ReadRule("ip_black.json"), "(missing)");
}

// Entries stored before there was a limit keep their texts when only a note or the switch
// changes, and the list's own export imports again: the long lines are named and skipped.
TEST_F(LimitTest, LegacyLongEntriesStayEditableAndExportable) {
    // The three stored texts are far over 4096 bytes, while the note used to provoke a refusal is
    // just one byte over.
    const std::string ua(6000, 'u'), url = "/" + std::string(6000, 'p'), group(6000, 'g'), over(4097, 'n');
    const std::string refused = "内容过长：最多4096字节";
    WriteRule("ua_black.json", R"([{"ua":")" + ua + R"(","open":1,"time":5,"notes":"","count":2,"index":"L"},)"
                               R"({"ua":"curl","open":1,"time":4,"notes":"","count":0,"index":"S"}])");
    WriteRule("url_black.json", R"([{"url":")" + url + R"(","type":"prefix","open":1,"time":5,"notes":"","count":0,"index":"L"}])");
    WriteRule("ip_black.json", R"([[")" + group + R"(","","",5,1,0,"ip_group","L"]])");
    // The pairs differ in one point. Sending the stored 6000-byte text back unchanged passes, one
    // more character on it is refused, and so is a new note over the limit although the text
    // itself is unchanged.
    struct Case {
        std::string action, body, reply;
    } cases[] = {
        {"EditUa", R"({"types":1,"index":"L","data":")" + ua + R"(","open":0,"notes":"kept","count":0,"times":5})", "编辑成功"},
        {"EditUa", R"({"types":1,"index":"L","data":")" + ua + R"(x","open":0,"notes":"","count":0,"times":5})", refused},
        {"EditUa", R"({"types":1,"index":"L","data":")" + ua + R"(","open":0,"notes":")" + over + R"(","count":0,"times":5})",
         refused},
        {"EditUrl", R"({"types":1,"index":"L","url":")" + url + R"(","type":"prefix","open":0,"notes":"kept","count":0,"times":5})",
         "编辑成功"},
        {"EditUrl", R"({"types":1,"index":"L","url":")" + url + R"(","type":"=","open":0,"notes":"","count":0,"times":5})",
         "编辑成功"},
        {"EditUrl", R"({"types":1,"index":"L","url":")" + url + R"(x","type":"=","open":0,"notes":"","count":0,"times":5})",
         refused},
        {"EditIp", R"({"types":1,"index":"L","ip_type":2,"start":")" + group + R"(","notes":"kept","open":0,"count":0,"times":5})",
         "编辑成功"},
        {"EditIp", R"({"types":1,"index":"L","ip_type":2,"start":"g)" + group + R"(","notes":"","count":0,"times":5})", refused},
    };
    for (const auto& c : cases) EXPECT_EQ(Do(c.action, c.body), c.reply) << c.action << " " << c.body.size();
    // The result of the first case alone, since the two refusals after it changed nothing. The
    // count stays 2 although the request said 0.
    EXPECT_EQ(RuleJson("ua_black.json")[0], J(R"({"ua":")" + ua + R"(","open":0,"time":5,"notes":"kept","count":2,"index":"L"})"));
    EXPECT_EQ(RuleJson("url_black.json")[0]["url"], url);
    // The second URI edit sent empty notes and another type. The empty text shows that it was
    // applied over the "kept" of the first, with the long URI still whole.
    EXPECT_EQ(RuleJson("url_black.json")[0]["notes"], "");
    EXPECT_EQ(RuleJson("ip_black.json")[0], J(R"([")" + group + R"(","","kept",5,0,0,"ip_group","L"])"));

    // The export of the list imports into the emptied list: the short line back, the long one named.
    const std::string exported = Download("Limit", "SetOut", J(R"({"type":3})"));
    // Without this, curl would still be in the list, and the import could not show that its line
    // is read back.
    ASSERT_EQ(Do("ClearData", R"({"type":3})"), "清空成功");
    Json lines = Json::array();
    for (const auto& l : common::Split(exported, '\n')) lines.push_back(l);
    Json body = J(R"({"types":3})");
    body["data"] = lines;
    // Unlike a malformed address, a line that is too long does not refuse the import: it is
    // skipped and named in the reply, and the rest is stored.
    EXPECT_EQ(Res("Limit", "SetInto", body), "导入设置成功；第1行内容过长（最多4096字节），已跳过");
    ASSERT_EQ(RuleJson("ua_black.json").size(), 1u);
    EXPECT_EQ(RuleJson("ua_black.json")[0]["ua"], "curl");
    std::string many = R"({"types":5,"data":[)";
    // Twelve long lines, two more than the reply names one by one. It lists the numbers 1 to 10
    // and then gives the total of 12.
    for (int i = 0; i < 12; ++i) many += R"(")" + url + "||prefix\",";
    many += R"("/short||="]})";
    EXPECT_EQ(Do("SetInto", many), "导入设置成功；第1、2、3、4、5、6、7、8、9、10等12行内容过长（最多4096字节），已跳过");
}

// An import into a list that holds entries of its own time and older: one pass over the file
// keeps them, drops the lines they name, and sorts the whole newest first.
TEST_F(LimitTest, ImportMergesWithTheStoredEntries) {
    // Times on both sides of the import and equal to it: 5 is older, 1800000000 is later than the
    // clock, and 1700000000 is the very second the import runs in.
    WriteRule("ua_black.json", R"([{"ua":"old","open":0,"time":5,"notes":"n","count":3,"index":"o"},)"
                               R"({"ua":"future","open":1,"time":1800000000,"notes":"","count":0,"index":"f"},)"
                               R"({"ua":"same","open":1,"time":1700000000,"notes":"","count":9,"index":"s"}])");
    EXPECT_EQ(Do("SetInto", R"({"data":["new1","old","new2","new1"],"types":3})"), "导入设置成功");
    Json list = RuleJson("ua_black.json");
    std::vector<std::string> order;
    for (const auto& e : list) order.push_back(e["ua"]);
    // A stored entry of the same second stays ahead of the new ones, and the new ones keep the
    // order of their lines. The second new1 and the line old add nothing, as both are already
    // there by then.
    EXPECT_EQ(order, (std::vector<std::string>{"future", "same", "new1", "new2", "old"}));
    // An import that names a stored entry leaves it as it was: still switched off, with its own
    // time, notes and count of 3.
    EXPECT_EQ(list[4], J(R"({"ua":"old","open":0,"time":5,"notes":"n","count":3,"index":"o"})"));
    // The first two lines become the same escaped URI and count once. The third shows the form
    // with a parameter name after a second ||.
    EXPECT_EQ(Do("SetInto", R"({"types":4,"data":["/a?b||keyword","/a\\?b||keyword","/c||param||id"]})"), "导入设置成功");
    EXPECT_EQ(ReadRule("url_white.json").back(), '\n');
    EXPECT_EQ(RuleJson("url_white.json").size(), 2u);
    // The closing bracket is missing. A list that cannot be parsed refuses the import, and its
    // bytes stay as they are instead of being replaced by a new list.
    WriteRule("ip_white.json", "[[1,2,3]");
    EXPECT_EQ(Do("SetInto", R"({"types":0,"data":["10.0.0.1"]})"), "读取文件失败!");
    EXPECT_EQ(ReadRule("ip_white.json"), "[[1,2,3]");
}

// Deletes by index, then edits by index. An edit replaces the entry's text, notes and switch and
// takes its time from "times", but keeps the stored hit count.
TEST_F(LimitTest, DeletionAndEdits) {
    WriteRule("ip_white.json", R"([[167772161,167772169,"",9,1,4,"v4","A"],)"
                               R"(["2001:db8::/64","","",8,1,0,"v6","C"],)"
                               R"(["2001:db8::/32","","",7,1,0,"v6","B"],)"
                               R"([167772165,167772165,"",6,1,0,"v4","D"]])");
    EXPECT_EQ(Do("DelData", R"({"types":0,"index":["A","B"]})"), "删除成功");
    EXPECT_EQ(RuleJson("ip_white.json").size(), 2u);
    EXPECT_EQ(Do("DelData", R"({"types":0,"index":"A"})"), "index parameter error");
    EXPECT_EQ(Do("DelData", R"({"types":6,"index":[]})"), "参数不合法!");
    EXPECT_EQ(Do("DelData", R"({"index":[]})"), "缺少参数type");
    // url_black.json does not exist yet and nothing matches x. The deletion still succeeds, leaves
    // an empty array behind and logs an empty pair of brackets.
    EXPECT_EQ(Do("DelData", R"({"types":5,"index":["x"]})"), "删除成功");
    EXPECT_EQ(ReadRule("url_black.json"), "[]");

    // The engine raised the count meanwhile: an edit keeps it, whatever the page sent.
    WriteRule("ip_white.json", R"([[167772165,167772165,"",6,1,42,"v4","D"]])");
    // The page sends the count it showed earlier, here 3, while the file has moved on to 42.
    // Writing the sent value would lose the hits in between.
    EXPECT_EQ(Do("EditIp", R"({"types":0,"index":"D","ip_type":0,"start":"10.0.0.5","end":"10.0.0.5","notes":"n","count":3,"times":6})"),
              "编辑成功");
    EXPECT_EQ(RuleJson("ip_white.json"), J(R"([[167772165,167772165,"n",6,1,42,"v4","D"]])"));
    EXPECT_EQ(Do("EditIp", R"({"types":0,"index":"D","ip_type":0,"start":"10.0.0.9","end":"10.0.0.1","count":0,"times":6})"),
              "起始IP不能大于结束IP");
    // An empty end is refused on an edit. It is not filled in from the start, as an addition
    // without an end is.
    EXPECT_EQ(Do("EditIp", R"({"types":0,"index":"D","ip_type":0,"start":"10.0.0.9","end":"","count":0,"times":6})"),
              "IP格式不合法");
    EXPECT_EQ(Do("EditIp", R"({"types":0,"index":"D","ip_type":1,"start":"2001:db8::/4","count":0,"times":6})"),
              "IP格式不合法");
    EXPECT_EQ(Do("EditIp", R"({"types":0,"index":"D","ip_type":0,"start":"10.0.0.9","count":"0","times":6})"),
              "times or count parameter error");
    EXPECT_EQ(Do("EditIp", R"({"types":0,"index":"D","ip_type":0,"count":0,"times":6})"), "起始IP不能为空");
    // An index that no entry has makes the edit store a new entry under that index, and the log
    // row shows an empty old text. The prefix /5 is accepted where /4 above is refused.
    EXPECT_EQ(Do("EditIp", R"({"types":0,"index":"new","ip_type":1,"start":"2001:db8::/5","count":0,"times":9,"open":0})"),
              "编辑成功");
    // Its time 9 is later than the 6 of entry D, so it comes first. Its "open":0 is taken over
    // from the request.
    EXPECT_EQ(RuleJson("ip_white.json")[0], J(R"(["2001:db8::/5","","",9,0,0,"v6","new"])"));

    WriteRule("ua_white.json", R"([{"ua":"a","open":1,"time":2,"notes":"","count":5,"index":"1"},)"
                               R"({"ua":"b","open":1,"time":1,"notes":"","count":0,"index":"2"}])");
    // No "types" is sent here, and the white list is the one edited. The text b belongs to entry
    // 2, so entry 1 may not take it, while sending its own text again in the next edit is no
    // duplicate.
    EXPECT_EQ(Do("EditUa", R"({"index":"1","data":"b","open":1,"notes":"","count":0,"times":2})"), "UA已存在");
    EXPECT_EQ(Do("EditUa", R"({"index":"1","data":"a","open":0,"notes":"x","count":0,"times":3})"), "编辑成功");
    EXPECT_EQ(RuleJson("ua_white.json")[0], J(R"({"ua":"a","open":0,"time":3,"notes":"x","count":5,"index":"1"})"));

    WriteRule("url_white.json", R"([{"url":"/x","type":"param","param":"p1","open":1,"time":2,"notes":"","count":0,"index":"1"},)"
                                R"({"url":"/y","type":"param","param":"p2","open":1,"time":1,"notes":"","count":0,"index":"2"}])");
    // The parameter name does not tell two entries apart: /x with p9 is refused because /x of the
    // same type is stored with p1.
    EXPECT_EQ(Do("EditUrl", R"({"types":0,"url":"/x","type":"param","param":"p9","open":1,"notes":"","index":"2","count":0,"times":1})"),
              "URI已存在");
    EXPECT_EQ(Do("EditUrl", R"({"types":0,"url":"/","type":"=","open":1,"notes":"","index":"2","count":0,"times":1})"),
              "URI不能为/");
    EXPECT_EQ(Do("EditUrl", R"({"types":0,"url":"/a?b&c","type":"prefix","open":1,"notes":"","index":"2","count":0,"times":5})"),
              "编辑成功");
    // Changing the type from param to prefix removes the "param" field and brings in the escaping
    // of ? and &. The time 5 moves the entry from second to first place.
    EXPECT_EQ(RuleJson("url_white.json")[0],
              J(R"({"url":"/a\\?b\\&c","type":"prefix","open":1,"time":5,"notes":"","count":0,"index":"2"})"));
    EXPECT_EQ(ReadRule("url_white.json").back(), '\n');

    // Rows: deletion names entries from the file's end; an edit of notes only writes none for IP.
    EXPECT_EQ(OptLogs(), J(R"([[12,"IP白名单删除【2001:db8::/32,10.0.0.1-10.0.0.9】"],[17,"URI黑名单删除【】"],
                             [12,"IP白名单【】修改为【2001:db8::/5】"],[14,"UA白名单【a】修改为【a】"],
                             [16,"URI白名单【匹配参数-[/y]】修改为【匹配开头-[/a\\?b\\&c]】"]])"));
}

TEST_F(LimitTest, ListingSwitchesAndResets) {
    WriteRule("ip_white.json", R"([[167772161,167772169,"",9,1,4,"v4","idx-A"],)"
                               R"(["2001:db8::1","","",8,1,0,"v6","idx-B"],)"
                               R"(["office","","near 10.0.0",7,1,2,"ip_group","idx-C"]])");
    // The search works on what the page shows. The first entry matches by its dotted address,
    // though the file holds numbers, and the group entry matches by its note.
    Json r = Call("Limit", "GetIp", J(R"({"types":0,"p":1,"p_size":10,"keyword":"10.0.0"})"));
    EXPECT_EQ(r["res"]["total"], 2);
    EXPECT_EQ(r["res"]["list"][0], J(R"(["10.0.0.1","10.0.0.9","",9,1,4,"v4","idx-A"])"));
    EXPECT_EQ(r["res"]["list"][1][0], "office");
    // The index of an IP entry is not searched, whereas the User-Agent search for i25 further down
    // finds its entry by index alone.
    EXPECT_EQ(Call("Limit", "GetIp", J(R"({"types":0,"p":1,"p_size":10,"keyword":"idx"})"))["res"]["total"], 0);
    EXPECT_EQ(Res("Limit", "GetIp", J(R"({"types":0,"p":1})")), "缺少参数p_size");

    Json many = Json::array();
    // The times fall from 99 to 75, so the file already stands newest first and the page positions
    // follow the loop.
    for (int i = 1; i <= 25; ++i)
        many.push_back(Json{{"ua", "ua" + std::to_string(i)}, {"open", 1}, {"time", 100 - i}, {"notes", ""}, {"count", 0}, {"index", "i" + std::to_string(i)}});
    WriteRule("ua_black.json", JsonDump(many));
    r = Call("Limit", "GetUa", J(R"({"types":1,"p":3,"p_size":10,"keyword":""})"));
    EXPECT_EQ(r["res"]["total"], 25);
    // Page 3 of 10 starts after 20 entries, which leaves ua21 to ua25. ASSERT stops the test here
    // because the next check reads the first element.
    ASSERT_EQ(r["res"]["list"].size(), 5u);
    EXPECT_EQ(r["res"]["list"][0]["ua"], "ua21");
    // Page 4 would start after 30 entries, past the 25 there are. The reply is then the whole
    // list, not an empty page.
    EXPECT_EQ(Call("Limit", "GetUa", J(R"({"types":1,"p":4,"p_size":10,"keyword":""})"))["res"]["list"].size(), 25u);
    EXPECT_EQ(Call("Limit", "GetUa", J(R"({"types":1,"p":1,"p_size":10,"keyword":"i25"})"))["res"]["total"], 1);

    EXPECT_EQ(Do("OffIp", R"({"index":"idx-A","types":0,"open":0})"), "禁用规则成功");
    // The same request again changes nothing and still succeeds, but the reply and the log row
    // lose the words for switching off.
    EXPECT_EQ(Do("OffIp", R"({"index":"idx-A","types":0,"open":0})"), "成功");
    // A switch value of another kind is refused; the entry keeps its state.
    EXPECT_EQ(Do("OffIp", R"({"index":"idx-C","types":0,"open":"0"})"),
              "获取请求参数失败：'open' expected type 'float', got unconvertible type 'string'");
    EXPECT_EQ(RuleJson("ip_white.json")[0][4], 0);
    // Position 4 is the switch. The string "0" was refused for this entry, so it is still 1.
    EXPECT_EQ(RuleJson("ip_white.json")[2][4], 1);
    EXPECT_EQ(Do("ClearIp", R"({"index":"idx-C","types":0})"), "清空命中次数成功");
    EXPECT_EQ(RuleJson("ip_white.json")[2][5], 0);
    // An unknown index is not an error for a reset: the reply is the same and the log row has an
    // empty name.
    EXPECT_EQ(Do("ClearIp", R"({"index":"nobody","types":0})"), "清空命中次数成功");
    EXPECT_EQ(Do("ClearIp", R"({"index":7,"types":0})"), "index parameter error");
    EXPECT_EQ(Do("OffUa", R"({"index":"i1","types":3,"open":0})"), "参数不合法!");

    WriteRule("url_white.json", R"([{"url":"/admin","type":"prefix","open":1,"time":1,"notes":"","count":8,"index":"u"}])");
    EXPECT_EQ(Do("ClearUrl", R"({"index":"u","types":0})"), "清空命中次数成功");
    EXPECT_EQ(Do("OffUrl", R"({"index":"u","types":0,"open":0})"), "禁用规则成功");
    // Switches and resets write the escaped form without a line end, URI lists too.
    EXPECT_NE(ReadRule("url_white.json").back(), '\n');
    EXPECT_EQ(OptLogs(), J(R"([[12,"IP白名单-禁用规则【10.0.0.1-10.0.0.9】成功"],[12,"IP白名单-【10.0.0.1-10.0.0.9】成功"],
                             [12,"IP白名单-【office】清空命中次数成功"],
                             [12,"IP白名单-【】清空命中次数成功"],[16,"URI白名单-【匹配开头-[/admin]】清空命中次数成功"],
                             [16,"URI白名单-禁用规则【匹配开头-[/admin]】成功"]])"));
}

// Under role 1 the counts shown come from the nodes' hits, a reset goes out to the nodes, and
// changes ask for a full push through a cache flag.
TEST_F(LimitMasterTest, ShowsNodeSumsAndPushesResets) {
    auto bus = cluster_core::UseRecordingClusterUpper();
    ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (sid, status, itself) VALUES ('node-1', 1, 0)").ok());
    // Set hands back an error value, so false means the key was written. Together with the row
    // above it sets up node-1 for the push checked below.
    ASSERT_FALSE(cache::Set(std::string(cluster_core::kLowerExistsPrefix) + "node-1", Json::object(), 120));
    // The file's own counts 50 and 60 differ from every number recorded with Hit, so the listing
    // shows where its figures come from.
    WriteRule("url_white.json", R"([{"url":"/a","type":"=","open":1,"time":2,"notes":"","count":50,"index":"one"},)"
                                R"({"url":"/b","type":"=","open":1,"time":1,"notes":"","count":60,"index":"two"}])");
    Hit(6, "one", 7);
    Hit(8, "two", 99);  // another list's type
    Json r = Call("Limit", "GetUrl", J(R"({"types":0,"p":1,"p_size":10,"keyword":""})"));
    // 7 is the node sum by itself; 57 would mean that the file's count was added to it.
    EXPECT_EQ(r["res"]["list"][0]["count"], 7);
    // No hits of this list's type are recorded for "two", so it shows 0, neither the 60 of the
    // file nor the 99 recorded under the other type.
    EXPECT_EQ(r["res"]["list"][1]["count"], 0);

    EXPECT_EQ(Do("ClearUrl", R"({"index":"one","types":0})"), "清空命中次数成功");
    auto pushes = bus->Pushes("Limit/ClearUrl");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].sid, "node-1");
    // The node receives the request body as it came in, so it can carry out the same reset on its
    // own list.
    EXPECT_EQ(pushes[0].data, J(R"({"index":"one","types":0})"));

    // Every changing action asks for the full push, also when it fails.
    cache::Remove(std::string(cluster_core::kSyncAllConfigFlag));
    EXPECT_EQ(Do("SetUa", R"({"types":9,"data":"x"})"), "参数不合法!");
    EXPECT_TRUE(cache::Has(std::string(cluster_core::kSyncAllConfigFlag)));
    // The flag has to be taken away again before the read, or the check after it would find the
    // one set by SetUa.
    cache::Remove(std::string(cluster_core::kSyncAllConfigFlag));
    (void)Call("Limit", "GetUa", J(R"({"types":0,"p":1,"p_size":1})"));
    EXPECT_FALSE(cache::Has(std::string(cluster_core::kSyncAllConfigFlag)));

    ASSERT_TRUE(conn_->Exec("DROP TABLE cluster_rule_hit").ok());
    // Without the table the listing fails instead of falling back to the counts in the file. Only
    // the start is compared, since the rest of the message follows after it.
    EXPECT_EQ(Res("Limit", "GetUrl", J(R"({"types":0,"p":1,"p_size":10})")).rfind("获取列表失败：获取规则命中次数失败 ", 0), 0u);
}

}  // namespace
}  // namespace pl::modules
