// IP groups: the members a group takes, the file it writes, and the uses that keep it alive.
#include "modules/ip_group.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "core/common/record.h"
#include "core/request.h"
#include "core/response.h"
#include "modules/rule_module_fixture.h"
#include "public/list_import.h"
#include "public/rule_lists.h"
#include "support/manual_clock.h"

namespace pl::modules {
namespace {

namespace lists = pub::lists;

// Takes the value without checking for an error, so it is meant for valid JSON literals written in
// the tests.
Json J(std::string_view text) { return JsonDecode(text).value(); }

// Runs the Inset routes over the rule files of the base fixture. Tests seed or read those files
// directly and call the routes between, so both the reply and the stored bytes can be checked.
class IpGroupTest : public pl::testing::RuleModuleTest {
protected:
    void SetUp() override {
        RuleModuleTest::SetUp();
        RegisterInset();
    }
    std::string Do(const std::string& action, const std::string& body) { return Res("Inset", action, J(body)); }
    // Time stands still until a test advances it, which lets the members' time fields be compared
    // exactly.
    pl::testing::ManualClock clk_{pl::testing::ManualClock::At(1700000000)};
};

TEST_F(IpGroupTest, MembersAndTheFileTheyMake) {
    EXPECT_EQ(Do("SetIpGroup", R"({"name":"b<&>","data":["10.0.0.1","10.0.0.1"," ","10.0.1.0/24","::ffff:1.2.3.4","2001:db8::/5"]})"),
              "添加IP组-【b<&>】成功");
    EXPECT_EQ(Do("SetIpGroup", R"({"name":"a","data":["2001:db8::1"]})"), "添加IP组-【a】成功");
    // Groups are written in name order, so a precedes the group added before it. The characters <,
    // & and > are escaped in the file, though the reply shows them plain.
    EXPECT_EQ(ReadRule("ip_group.json"),
              R"({"a":[{"ip":"2001:db8::1","Network":false,"type":"v6","time":1700000000}],)"
              R"("b\u003c\u0026\u003e":[{"ip":"10.0.0.1","Network":false,"type":"v4","time":1700000000},)"
              R"({"ip":"10.0.1.0/24","Network":true,"type":"v4","time":1700000000},)"
              R"({"ip":"::ffff:1.2.3.4","Network":false,"type":"v6","time":1700000000},)"
              R"({"ip":"2001:db8::/5","Network":true,"type":"v6","time":1700000000}]})");
    const std::string before = ReadRule("ip_group.json");
    struct Case {
        const char* action;
        const char* body;
        const char* reply;
    } refused[] = {
        {"SetIpGroup", R"({"name":"a","data":["10.0.0.2"]})", "名称已存在"},
        {"SetIpGroup", R"({"name":"c","data":["10.0.0.2","2001:db8::/4"]})", "IP格式不合法"},
        {"SetIpGroup", R"({"name":"c","data":["2001:db8::/x"]})", "parsing \"x\": invalid syntax"},
        {"SetIpGroup", R"({"name":"c","data":["1.2.3.4/"]})", "IP格式不正确"},
        {"SetIpGroup", R"({"name":"c","data":["192.168.10.1-192.168.10.255"]})", "IP格式不正确"},
        {"SetIpGroup", R"({"name":"c","data":["300.1.1.1/40"]})", "IP格式不合法"},
        {"SetIpGroup", R"({"name":"c"})", "缺少参数data"},
        {"SetIpGroup", R"({"data":[]})", "缺少参数name"},
        {"EditIpGroup", R"({"data":[]})", "缺少参数name"},
        {"SetIpGroup", R"({"name":"c","data":"10.0.0.1"})", "data参数错误"},
        {"SetIpGroup", R"({"name":["c"],"data":[]})", "name参数错误"},
        {"EditIpGroup", R"({"name":"a","data":["10.0.0.9","bad"]})", "IP格式不正确"},
    };
    for (const auto& c : refused) EXPECT_EQ(Do(c.action, c.body), c.reply) << c.body;
    EXPECT_EQ(ReadRule("ip_group.json"), before);
    EXPECT_EQ(OptLogs().size(), 2u);

    // Blank data makes no group.
    EXPECT_EQ(Do("SetIpGroup", R"({"name":"empty","data":[" "]})"), "添加IP组-【empty】成功");
    // The group named empty is missing here although its request was answered with success.
    EXPECT_EQ(Call("Inset", "IpNameList", Json::object())["res"], J(R"(["a","b<&>"])"));
    // Moving the clock shows that an edit stamps its members anew: the time becomes 1700000005.
    clk_.Advance(std::chrono::seconds(5));
    EXPECT_EQ(Do("EditIpGroup", R"({"name":"a","data":["10.9.9.9"]})"), "编辑IP组-【a】成功");
    // An edit replaces the member list and does not add to it, so 2001:db8::1 is gone.
    EXPECT_EQ(RuleJson("ip_group.json")["a"], J(R"([{"ip":"10.9.9.9","Network":false,"type":"v4","time":1700000005}])"));
    EXPECT_EQ(Call("Inset", "GetByNameIp", J(R"({"name":"b<&>"})"))["res"],
              J(R"(["10.0.0.1","10.0.1.0/24","::ffff:1.2.3.4","2001:db8::/5"])"));
    EXPECT_EQ(Do("GetByNameIp", R"({"name":"zz"})"), "不存在该IP组");
    EXPECT_EQ(Do("GetByNameIp", R"({})"), "名称不能为空");
    EXPECT_EQ(Call("Inset", "IpList", Json::object())["res"]["a"], J(R"(["10.9.9.9"])"));
    // Four changes succeeded: three adds, the blank one included, and one edit. Refused requests
    // and reads add no engine call.
    EXPECT_EQ(EngineCalls().size(), 4u);
    EXPECT_EQ(OptLogs().back(), J(R"([20,"编辑IP组-【a】成功"])"));
}

// The panel is given the line of its text that was refused; every other caller keeps the reason
// alone.
TEST_F(IpGroupTest, ARefusedMemberNamesItsLineForThePanel) {
    // Gives the edit case a group to change and the repeated-name case a name already taken.
    ASSERT_EQ(Do("SetIpGroup", R"({"name":"a","data":["10.0.0.1"]})"), "添加IP组-【a】成功");
    struct Case {
        const char* action;
        const char* body;
        const char* reply;
        std::optional<std::string> full;
    } cases[] = {
        {"SetIpGroup", R"({"name":"c","data":["10.0.0.1","","192.168.10.1-192.168.10.255"]})", "IP格式不正确",
         "第3行：IP格式不正确"},
        {"EditIpGroup", R"({"name":"a","data":["bad","10.0.0.2"]})", "IP格式不正确", "第1行：IP格式不正确"},
        {"SetIpGroup", R"({"name":"c","data":["10.0.0.1","10.0.0.1","2001:db8::/4"]})", "IP格式不合法",
         "第3行：IP格式不合法"},
        {"SetIpGroup", R"({"name":"c","data":["10.0.0.1",[1]]})", "data参数错误", "第2行：data参数错误"},
        // Refusals that are not about a line stay as they are.
        {"SetIpGroup", R"({"name":"a","data":["bad"]})", "名称已存在", std::nullopt},
        {"SetIpGroup", R"({"name":"c"})", "缺少参数data", std::nullopt},
    };
    for (const auto& c : cases) {
        // Calls the action directly because Do returns only the plain reason, while FullRefusal
        // must be read from the response object.
        auto r = core::CallModuleActionSimulateAssertJson("Inset", c.action, J(c.body));
        // A refused request is still an ok result here; the refusal lies inside the response.
        ASSERT_TRUE(r.ok()) << c.body;
        EXPECT_EQ((*r)->Res(), c.reply) << c.body;
        EXPECT_EQ((*r)->FullRefusal(), c.full) << c.body;
    }
}

// A group's name is stored in the group file and named in the log rows: it is bounded as every
// entry text is, and a refused name leaves no file and no log row.
TEST_F(IpGroupTest, GroupNamesAreBoundedAsEntryTexts) {
    // Exactly the longest name allowed. One more byte is refused below, and this length itself is
    // accepted at the end, which pins the limit from both sides.
    const std::string longest(lists::kMaxEntryBytes, 'n');
    for (const char* action : {"SetIpGroup", "EditIpGroup"})
        EXPECT_EQ(Res("Inset", action, Json{{"name", longest + "n"}, {"data", Json::array({"10.0.0.1"})}}),
                  "内容过长：最多4096字节")
            << action;
    // Searching for the shorter name is enough, since the refused one contains it.
    EXPECT_EQ(ReadRule("ip_group.json").find(longest), std::string::npos);
    EXPECT_TRUE(OptLogs().empty());
    EXPECT_EQ(Res("Inset", "SetIpGroup", Json{{"name", longest}, {"data", Json::array({"10.0.0.1"})}}),
              "添加IP组-【" + longest + "】成功");
}

// The file is changed a piece at a time; what it holds afterwards is, byte for byte, the whole
// group map as read, changed and written in the file's one form.
TEST_F(IpGroupTest, AChangeWritesTheFileInItsOneForm) {
    // Another writer's form: indented, names out of order, a group that is null, texts to escape.
    const std::string foreign = R"({
    "zeta": [ {"ip": "10.0.0.9", "Network": false, "type": "v4", "time": 5},
              {"time": -3, "type": "v6", "ip": "2001:db8::/64", "Network": true} ],
    "b<&>": [ {"ip": "a\u0026b<", "Network": false, "type": "x\"y", "time": 9007199254740993} ],
    "none": null,
    "alpha": [],
    "mid": [ {"ip": "10.1.0.0/16", "Network": true, "type": "v4", "time": 7} ]
})";
    // Equals the fixture's clock, which this test never advances, so it is the time on each member
    // the routes add.
    const int64_t now = 1700000000;
    auto member = [&](const char* ip, bool network, const char* type) { return types::Group{ip, network, type, now}; };
    struct Case {
        const char* action;
        const char* body;
        // Makes on the decoded map the change the route should make in the file, giving an
        // expected result that does not come from the route.
        std::function<void(lists::GroupMap&)> change;
    } cases[] = {
        {"SetIpGroup", R"({"name":"new","data":["10.0.0.1",null,"10.0.0.1","::1","10.2.0.0/16",""]})",
         [&](lists::GroupMap& g) {
             // Null, the empty text and the repeated address are skipped, so six entries leave
             // three members in the order given.
             g["new"] = {member("10.0.0.1", false, "v4"), member("::1", false, "v6"), member("10.2.0.0/16", true, "v4")};
         }},
        {"SetIpGroup", R"({"name":"a","data":["2001:db8::/32"]})",
         [&](lists::GroupMap& g) { g["a"] = {member("2001:db8::/32", true, "v6")}; }},
        {"EditIpGroup", R"({"name":"zeta","data":["10.9.9.9"]})",
         [&](lists::GroupMap& g) { g["zeta"] = {member("10.9.9.9", false, "v4")}; }},
        {"EditIpGroup", R"({"name":"mid","data":[" "]})", [&](lists::GroupMap& g) { g.erase("mid"); }},
        {"DelIpGroup", R"({"name":"b<&>"})", [&](lists::GroupMap& g) { g.erase("b<&>"); }},
        {"DelIpGroup", R"({"name":"none"})", [&](lists::GroupMap& g) { g.erase("none"); }},
    };
    for (const auto& c : cases) {
        // Each case starts again from the foreign text, so no change carries over to the next.
        WriteRule("ip_group.json", foreign);
        // The expected map goes through a full decode and encode, so untouched groups are checked
        // as well. The time 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
        // survives only if read as an integer.
        auto expected = lists::DecodeGroups(foreign).value();
        c.change(expected);
        // Add, edit and delete word their replies differently; only the word for success is common
        // to them.
        EXPECT_EQ(Res("Inset", c.action, J(c.body)).find("成功") != std::string::npos, true) << c.body;
        EXPECT_EQ(ReadRule("ip_group.json"), JsonEncode(ToJson(expected)).value()) << c.body;
    }
    for (const char* start : {"null", ""}) {
        // A file holding null and a file that is absent must both act as an empty group map; the
        // second pass removes what the first one wrote.
        if (*start) WriteRule("ip_group.json", start);
        else std::filesystem::remove(RulePath("ip_group.json"));
        EXPECT_EQ(Do("SetIpGroup", R"({"name":"n","data":["10.0.0.1"]})"), "添加IP组-【n】成功");
        EXPECT_EQ(ReadRule("ip_group.json"), R"({"n":[{"ip":"10.0.0.1","Network":false,"type":"v4","time":1700000000}]})");
    }

    // Refusals in their order: the file, the name, then the lines; a line that is no address at all.
    WriteRule("ip_group.json", foreign);
    struct Refusal {
        const char* action;
        const char* body;
        const char* reply;
    } refused[] = {
        {"SetIpGroup", R"({"name":"mid","data":["bad"]})", "名称已存在"},
        {"SetIpGroup", R"({"name":"c","data":["10.0.0.1",{"a":"10.0.0.2"}]})", "data参数错误"},
        {"SetIpGroup", R"({"name":"c","data":[true]})", "data参数错误"},
        {"SetIpGroup", R"({"name":"c","data":["bad",[1]]})", "IP格式不正确"},
        {"SetIpGroup", R"({"name":"c","data":[5]})", "IP格式不正确"},
        {"EditIpGroup", R"({"name":"mid","data":["10.0.0.1", false]})", "data参数错误"},
    };
    // The first fault in order decides the reply: a taken name wins over a bad line, and "bad"
    // ahead of [1] is reported as a malformed address, not as a wrong kind of data.
    for (const auto& c : refused) EXPECT_EQ(Do(c.action, c.body), c.reply) << c.body;
    // The file keeps its indentation and name order, so a refusal does not even rewrite it in the
    // one form.
    EXPECT_EQ(ReadRule("ip_group.json"), foreign);
    // Faults at each depth: text that does not parse, a top level that is no object, a member
    // whose ip is a number, a group that is no array. The bad address sent along shows that the
    // file is judged before the lines.
    for (const char* broken : {"[", "[]", R"({"g":[{"ip":1}]})", R"({"g":{"ip":"10.0.0.1"}})"}) {
        WriteRule("ip_group.json", broken);
        EXPECT_EQ(Do("SetIpGroup", R"({"name":"c","data":["bad"]})"), "读取文件失败!") << broken;
        EXPECT_EQ(ReadRule("ip_group.json"), broken);
    }
}

// The names are read past the members, with the refusals of the whole read.
TEST_F(IpGroupTest, GroupNamesComeWithTheWholeReadsVerdict) {
    EXPECT_EQ(Call("Inset", "IpNameList", Json::object())["res"], J("[]"));
    for (const char* file : {R"({"b":[{"ip":"10.0.0.1","type":"v4"}],"a":null,"c":[]})", "null", "[", "[]", R"({"a":[5]})",
                             R"({"a":{"ip":"10.0.0.1"}})", R"({"b":[{"ip":"10.0.0.1"},{"ip":2}],"a":[]})"}) {
        WriteRule("ip_group.json", file);
        // The full decode serves as the measure: where it succeeds the route must list the same
        // names in the map's order, and where it fails the route must give the same error text
        // with code -1. In the last file the fault sits in b's second member, so reading the names
        // alone would miss it.
        auto whole = lists::DecodeGroups(file);
        Json expected = Json::array();
        if (whole.ok())
            for (const auto& [name, members] : *whole) expected.push_back(name);
        const Json reply = Call("Inset", "IpNameList", Json::object());
        EXPECT_EQ(reply["res"], whole.ok() ? expected : Json(whole.err().Error())) << file;
        EXPECT_EQ(reply["code"], whole.ok() ? 0 : -1) << file;
    }
}

// Uses are looked for in the white list, then the black list, then cc.json, and the first one
// found is named in the refusal. The files are changed step by step so that each gets its turn.
TEST_F(IpGroupTest, AGroupInUseStays) {
    WriteRule("ip_group.json", R"({"g":[{"ip":"10.0.0.1","Network":false,"type":"v4","time":1}]})");
    WriteRule("ip_white.json", R"([["g","","",1,1,0,"v6","x"]])");  // not a group entry
    WriteRule("ip_black.json", R"([["g","","",1,1,0,"ip_group","y"]])");
    // Here the group is mentioned only inside the rule_log text, so that text is what marks it as
    // used.
    WriteRule("cc.json", R"([{"rule_log":"【源ip- 不匹配ip组-[g]】"}])");
    // Both the black list and cc.json use g at this point; the black list is the one reported.
    EXPECT_EQ(Do("DelIpGroup", R"({"name":"g"})"), "该IP组已被使用,请先删除IP黑名单相关规则");
    // Emptying the group is refused the same way.
    EXPECT_EQ(Do("EditIpGroup", R"({"name":"g","data":[]})"), "该IP组已被使用,请先删除IP黑名单相关规则");
    WriteRule("ip_black.json", "[]");
    EXPECT_EQ(Do("DelIpGroup", R"({"name":"g"})"), "该IP组已被使用,请先删除人机验证相关规则");
    // With cc.json still using g, the white list now takes precedence in the reply.
    WriteRule("ip_white.json", R"([["g","","",1,1,0,"ip_group","x"]])");
    EXPECT_EQ(Do("DelIpGroup", R"({"name":"g"})"), "该IP组已被使用,请先删除IP白名单相关规则");
    EXPECT_EQ(RuleJson("ip_group.json").size(), 1u);
    EXPECT_TRUE(OptLogs().empty());

    WriteRule("ip_white.json", "[]");
    WriteRule("cc.json", "not json");
    // A cc.json that cannot be parsed counts as no use and does not block the change. Empty data
    // then removes the group, leaving an empty object.
    EXPECT_EQ(Do("EditIpGroup", R"({"name":"g","data":[]})"), "编辑IP组-【g】成功");
    EXPECT_EQ(ReadRule("ip_group.json"), "{}");
    // Deleting a name that does not exist succeeds, but only while the group file can be read, as
    // the broken file below shows.
    EXPECT_EQ(Do("DelIpGroup", R"({"name":"never"})"), "删除IP组-【never】成功");
    WriteRule("ip_group.json", "[");
    EXPECT_EQ(Do("DelIpGroup", R"({"name":"never"})"), "读取文件失败!");
    EXPECT_EQ(ReadRule("ip_group.json"), "[");
}

TEST_F(IpGroupTest, MaliciousIpView) {
    // With no file yet the result is null, not an empty list.
    EXPECT_EQ(Call("Inset", "GetMaliciousIpList", J(R"({"p":1,"p_size":10})"))["res"], Json());
    Json file = Json::object();
    // Release times run from 1000 to 1024 along with the last number of the address. The extra
    // field must not appear in the view.
    for (int i = 0; i < 25; ++i) file["10.0.0." + std::to_string(i)] = Json{{"release_time", 1000 + i}, {"other", 1}};
    file["9.0.0.1"] = Json{{"release_time", 5}};
    WriteRule("malicious_ip.json", JsonDump(file));
    // Page 0 turns paging off: all 26 entries come back despite a p_size of 3, the latest release
    // first.
    Json all = Call("Inset", "GetMaliciousIpList", J(R"({"p":0,"p_size":3,"sort":3})"))["res"];
    ASSERT_EQ(all.size(), 26u);
    EXPECT_EQ(all[0], J(R"({"ip":"10.0.0.24","release_time":1024})"));
    EXPECT_EQ(all, Call("Inset", "GetMaliciousIpList", J(R"({"p":0,"sort":4})"))["res"]);
    Json page = Call("Inset", "GetMaliciousIpList", J(R"({"p":2,"p_size":10,"sort":1,"keyword":"10.0.0."})"))["res"];
    ASSERT_EQ(page.size(), 10u);
    // .0 and .1 take indexes 0 and 1, and .10 to .19 take 2 to 11, so index 10 is .18.
    EXPECT_EQ(page[0]["ip"], "10.0.0.18");  // byte order: .0, .1, .10 ... .19, .2, .20 ...
    // Page 9 would start at index 80, past the end, and gives null like the absent file.
    EXPECT_EQ(Call("Inset", "GetMaliciousIpList", J(R"({"p":9,"p_size":10})"))["res"], Json());
    EXPECT_EQ(Call("Inset", "GetMaliciousIpList", J(R"({"p":1,"p_size":1,"sort":2})"))["res"][0]["ip"], "9.0.0.1");
    EXPECT_EQ(Res("Inset", "GetMaliciousIpList", J(R"({"p":"x"})")), "p parameter error");
}

}  // namespace
}  // namespace pl::modules
