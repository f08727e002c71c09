// The rule-editor help in both languages and its three kinds, with the site names and the IP
// groups read at call time.
#include <gtest/gtest.h>

#include "core/config.h"
#include "modules/customize_fixture.h"
#include "providers/mysql.h"
#include "public/db/db_test_support.h"
#include "types/customize.h"

namespace pl::modules {
namespace {

using pl::testing::CustomizeTest;

// Calls GetConfigHelp in-process and compares its replies with written-out texts, so a change to a
// label, an order or an operator list shows up as a failed comparison. SetUp puts a private MySQL
// database beside the SQLite one of the base fixture, because the site names come from MySQL.
// Language rewrites the settings file, Help fetches a reply and insists on code 0, and Types, Line
// and Lines flatten the JSON into short strings that are easy to compare. A test that needs
// another language, group file or database must write it before the Help call that should see it.
class CustomizeHelpTest : public CustomizeTest {
protected:
    // The base SetUp runs first because it lays out the home and registers the route. The MySQL
    // settings can be written once the private database has a name, and the site table is created
    // so that an empty site list is a readable table and not a failed query. A missing MySQL
    // environment fails the test instead of skipping it.
    void SetUp() override {
        CustomizeTest::SetUp();
        auto env = pl::testing::GetMySqlEnv();
        ASSERT_TRUE(env);
        env_ = *env;
        db_ = std::make_unique<pl::testing::PrivateDatabase>(env_);
        pl::testing::WriteMySqlJson(env_, db_->name());
        auto admin = pl::testing::OpenMySql(env_, db_->name());
        ASSERT_FALSE(providers::mysqlProvider::executeScript(*admin, "create_table_cluster_site_info.sql"));
        admin->Close();
        Language("CN");
    }
    // Replaces the whole settings file with this single key, so keys written earlier are gone. It
    // can be called repeatedly within a test; the next Help call picks up the new language.
    void Language(const char* language) {
        Json cfg = Json::object();
        cfg["language"] = language;
        ASSERT_FALSE(core::Wconfigfile("./config/sysconfig.json", cfg));
    }
    // A failed action comes back from Call as code -2 with a null value, so the code check also
    // catches that case. The check does not stop the test; the caller goes on with whatever value
    // was returned.
    Json Help(const std::string& body) {
        auto [code, res] = Call("GetConfigHelp", body);
        EXPECT_EQ(code, 0) << JsonDump(res);
        return res;
    }
    // Joins the types in reply order, so comparing the result checks order as well as content. An
    // empty list gives an empty string.
    static std::string Types(const Json& list) {
        std::string out;
        for (const auto& e : list) out += (out.empty() ? "" : ",") + e["type"].get<std::string>();
        return out;
    }
    // One option as "type | text | operators | left placeholder/hint | right kind: placeholder / hint".
    static std::string Line(const Json& o) {
        std::string ops;
        for (const auto& op : o["operators"]) ops += (ops.empty() ? "" : ",") + op.get<std::string>();
        // The left widget may be an empty object or null when the left factor is off, so its texts
        // are read after the flag is checked. With the flag on, "param" gives "Please enter
        // parameter name/e.g. username"; otherwise the dash stays.
        std::string left = "-";
        if (o["left_factor_enabled"].get<bool>())
            left = o["left_widget"]["placeholder"].get<std::string>() + "/" + o["left_widget"]["hint"].get<std::string>();
        // Placeholder and hint must be strings even when there is nothing to say: the select
        // widgets have an empty hint, which is why their lines end in "/ ".
        const Json& w = o["right_widget"];
        return o["type"].get<std::string>() + " | " + o["text"].get<std::string>() + " | " + ops + " | " + left + " | " +
               w["type"].get<std::string>() + ": " + w["placeholder"].get<std::string>() + " / " +
               w["hint"].get<std::string>();
    }
    static std::vector<std::string> Lines(const Json& help) {
        std::vector<std::string> out;
        for (const auto& o : help["options"]) out.push_back(Line(o));
        return out;
    }

    pl::testing::MySqlEnv env_;
    // Built in SetUp, once the environment is known. Members go in reverse order, so the database
    // object is destroyed before env_, and both before the home of the base fixture.
    std::unique_ptr<pl::testing::PrivateDatabase> db_;
};

// A missing, zero, negative or very large type falls back to the general help; 2 and 3 select the
// other kinds. Type 3 has its own redirect action in Chinese, while in English it gives the
// general actions. The English option counts are one higher (13 against 12, 6 against 5) because
// of ip_belongs.
TEST_F(CustomizeHelpTest, KindsByTypeAndLanguage) {
    struct Case {
        const char* language;
        const char* body;
        const char* actions;
        size_t options;
        bool status_code;
    } cases[] = {
        {"CN", "{}", "allow,deny,validate,record", 12, false},
        {"CN", R"({"type":0})", "allow,deny,validate,record", 12, false},
        {"CN", R"({"type":1})", "allow,deny,validate,record", 12, false},
        {"CN", R"({"type":-7})", "allow,deny,validate,record", 12, false},
        {"CN", R"({"type":99999999999})", "allow,deny,validate,record", 12, false},
        {"CN", R"({"type":2})", "deny,validate", 5, true},
        {"CN", R"({"type":3})", "redirect", 12, false},
        {"en", R"({"type":3})", "allow,deny,validate,record", 13, false},  // settings are read trimmed, upper-cased
        {"EN", R"({"type":2})", "deny", 6, true},
        {"EN", "{}", "allow,deny,validate,record", 13, false},
    };
    for (const auto& c : cases) {
        Language(c.language);
        Json h = Help(c.body);
        EXPECT_EQ(Types(h["action"]), c.actions) << c.language << c.body;
        EXPECT_EQ(h["options"].size(), c.options) << c.language << c.body;
        EXPECT_EQ(h.contains("status_code"), c.status_code) << c.language << c.body;
        // The operator table has the same size for each kind and language. It also holds gt, lt,
        // egt and elt, which the option lists spelled out in the tests below do not use.
        EXPECT_EQ(h["operators"].size(), 12u);
        // Every condition the editor offers is one a saved rule may hold.
        for (const auto& o : h["options"]) EXPECT_EQ(types::ConditionTypes().count(o["type"].get<std::string>()), 1u) << o;
    }
    // A number in quotes is refused, not converted. Text is used here because Help would insist on
    // code 0, while Text returns the message whatever the code.
    EXPECT_EQ(Text("GetConfigHelp", R"({"type":"2"})"), "'type' expected type 'int', got unconvertible type 'string'");
}

TEST_F(CustomizeHelpTest, ChineseTexts) {
    Json h = Help("{}");
    EXPECT_EQ(Lines(h), (std::vector<std::string>{
                            "ip | 客户端IP | eq,neq | - | text: 请输入客户端IP / 示例：192.168.1.1",
                            "ip_range | IP段 | in,not_in | - | text: 请输入CIDR表达式 / 示例：192.168.1.0/24",
                            "ip_group | IP组 | in,not_in | - | select: 请选择IP组 / ",
                            "method | 请求方式 | eq,neq,in,not_in | - | select: 请选择请求方式 / ",
                            "uri | URI(不带参数) | eq,neq,prefix,suffix,like,regexp,in,not_in | - | text: 请输入URI / 示例：/index.php",
                            "uri_with_param | URI(带参数) | eq,neq,prefix,suffix,like,regexp,in,not_in | - | text: 请输入URI / "
                            "示例：/index.php?username=xiaoming",
                            "param_name | URI参数名称 | in,not_in | - | text: 请输入参数名称 / 示例：username",
                            "param | URI请求参数 | eq,neq,prefix,suffix,like,regexp | 请输入参数名称/示例：username | text: "
                            "请输入参数值 / 示例：xiaoming",
                            "request_header | 请求头 | eq,neq,prefix,suffix,like,regexp | 请输入请求头名称/示例：Host | text: "
                            "请输入匹配值 / 示例：www.example.com",
                            "user-agent | User Agent | eq,neq,like | - | text: 请输入匹配值 / 示例：Mozilla/5.0 (Macintosh; "
                            "Intel Mac OS X 10_12_6)...",
                            "referer | 引用方/referer | eq,neq,in,not_in,prefix,suffix,regexp | - | text: 请输入匹配值 / "
                            "示例：https://www.example.com/",
                            "request_header_name | 请求头名称 | in,not_in | - | text: 请输入请求头名称 / 示例：Host",
                        }));
    // Comparing the dumped text also pins the key order inside each action, such as type before
    // text and has_response before response.
    EXPECT_EQ(JsonDump(h["action"]),
              R"([{"type":"allow","text":"放行","has_response":false,"response":[]},)"
              R"({"type":"deny","text":"拦截","has_response":true,"response":[{"type":"black_page","text":"默认拦截页"},)"
              R"({"type":"no_response","text":"444响应"}]},)"
              R"({"type":"validate","text":"人机验证","has_response":true,"response":[{"type":"validate_silence","text":"无感验证"},)"
              R"({"type":"validate_waiting","text":"5秒验证"},{"type":"validate_slide","text":"滑动验证"}]},)"
              R"({"type":"record","text":"仅记录","has_response":false,"response":[]}])");
    // The operators are an object keyed by name, and the dump expects the names in alphabetical
    // order, from egt to suffix.
    EXPECT_EQ(JsonDump(h["operators"]),
              R"({"egt":{"text":"大于或等于","data_type":"number"},"elt":{"text":"小于或等于","data_type":"number"},)"
              R"("eq":{"text":"等于/完全匹配","data_type":"string"},"gt":{"text":"大于","data_type":"number"},)"
              R"("in":{"text":"包含以下各项","data_type":"set"},"like":{"text":"模糊匹配","data_type":"string"},)"
              R"("lt":{"text":"小于","data_type":"number"},"neq":{"text":"不等于","data_type":"string"},)"
              R"("not_in":{"text":"不包含以下各项","data_type":"set"},"prefix":{"text":"匹配开头","data_type":"string"},)"
              R"("regexp":{"text":"正则表达式","data_type":"string"},"suffix":{"text":"匹配结尾","data_type":"string"}})");
    // Widgets without a left factor: an empty object, null on the IP group; the method choices.
    EXPECT_EQ(h["options"][0]["left_widget"], Json::object());
    EXPECT_TRUE(h["options"][2]["left_widget"].is_null());
    EXPECT_EQ(h["options"][0]["right_widget"]["value"], "");
    // Index 8 is the last of the nine methods. Key and label are the same for a method, unlike the
    // built-in IP group, whose label is a separate text.
    EXPECT_EQ(JsonDump(h["options"][3]["right_widget"]["value"][8]), R"({"key":"CONNECT","label":"CONNECT"})");
    EXPECT_EQ(h["options"][3]["right_widget"]["value"].size(), 9u);

    Json cc = Help(R"({"type":2})");
    // Index 4 is the last of the five options of type 2. Its label and its example value differ
    // from those of "param" in the general help, so the two kinds cannot share one text.
    EXPECT_EQ(Lines(cc)[4], "param | URI参数 | eq,neq,prefix,suffix,like,regexp | 请输入参数名称/示例：username | text: "
                            "请输入参数值 / 示例：id=1");
    EXPECT_EQ(JsonDump(cc["action"][0]["cc"]), R"({"interval":60,"threshold":120})");
    // The block time sits beside "cc" in the action, not inside it.
    EXPECT_EQ(cc["action"][0]["block_time"], 300);
    EXPECT_EQ(JsonDump(cc["status_code"]), R"(["444"])");
    Json redirect = Help(R"({"type":3})");
    EXPECT_EQ(JsonDump(redirect["action"]),
              R"([{"type":"redirect","text":"url重定向","has_response":true,"response":[{"type":"301","text":"永久重定向"},)"
              R"({"type":"302","text":"临时重定向"}]}])");
    // Type 3 changes the actions; the conditions stay those of the general help.
    EXPECT_EQ(Lines(redirect), Lines(h));
}

TEST_F(CustomizeHelpTest, EnglishTexts) {
    Language("EN");
    Json h = Help("{}");
    // ip_belongs comes right after ip_group, so the options behind it move up one place compared
    // with the Chinese list: method is at index 4 here and at 3 there.
    EXPECT_EQ(Lines(h), (std::vector<std::string>{
                            "ip | Client IP | eq,neq | - | text: Please enter client IP / e.g. 192.168.1.1",
                            "ip_range | IP range | in,not_in | - | text: Please enter a CIDR expression / e.g. 192.168.1.0/24",
                            "ip_group | IP Group | in,not_in | - | select: Please select an IP group / ",
                            "ip_belongs | IP location | in,not_in | - | area_select: please select the region / ",
                            "method | Method | eq,neq,in,not_in | - | select: Please select request method / ",
                            "uri | URI path | eq,neq,prefix,suffix,like,regexp,in,not_in | - | text: Please enter URI / e.g. /index.php",
                            "uri_with_param | URI | eq,neq,prefix,suffix,like,regexp,in,not_in | - | text: Please enter URI / "
                            "e.g. /index.php?username=xiaoming",
                            "param_name | URI param name | in,not_in | - | text: Please enter parameter name / e.g. username",
                            "param | URI param | eq,neq,prefix,suffix,like,regexp | Please enter parameter name/e.g. username | "
                            "text: Please enter parameter value / e.g. Jack",
                            "request_header | Header | eq,neq,prefix,suffix,like,regexp | Please enter the request header "
                            "name/e.g. Host | text: Please enter matching value / e.g. www.example.com",
                            "user-agent | User Agent | eq,neq,like | - | text: Please enter matching value / e.g. Mozilla/5.0 "
                            "(Macintosh; Intel Mac OS X 10_12_6)...",
                            "referer | Referer | eq,neq,in,not_in,prefix,suffix,regexp | - | text: Please enter matching value / "
                            "e.g. https://www.example.com/",
                            "request_header_name | Request header name | in,not_in | - | text: Please enter the request header "
                            "name / e.g. Host",
                        }));
    // The actions are picked by position: 1 is deny, 2 is validate and 3 is record. Response 2 of
    // validate is the slide check.
    EXPECT_EQ(h["action"][1]["response"][0]["text"], "Default block page");
    EXPECT_EQ(h["action"][2]["response"][2]["text"], "Swipe");
    EXPECT_EQ(h["action"][3]["text"], "Record only");
    EXPECT_EQ(h["operators"]["in"]["text"], "in");
    EXPECT_EQ(h["operators"]["not_in"]["text"], "not in");
    EXPECT_EQ(h["operators"]["eq"]["text"], "eq");

    Json cc = Help(R"({"type":2})");
    // Some labels differ from the general list just in capitals, such as "IP group" against "IP
    // Group" and "URI Path" against "URI path", so this list is written out in full.
    EXPECT_EQ(Lines(cc), (std::vector<std::string>{
                             "ip | Client IP | eq,neq | - | text: Please enter client IP / e.g. 192.168.1.1",
                             "ip_group | IP group | in,not_in | - | select: Please select an IP group / ",
                             "ip_belongs | IP location | in,not_in | - | area_select: please select the region / ",
                             "uri | URI Path | eq,neq,prefix,suffix,like,regexp,in,not_in | - | text: Please enter URI / e.g. "
                             "/index.php",
                             "uri_with_param | URI | eq,neq,prefix,suffix,like,regexp,in,not_in | - | text: Please enter URI / "
                             "e.g. /index.php?username=xiaoming",
                             "param | URI Query string | eq,neq,prefix,suffix,like,regexp | Please enter parameter name/e.g. "
                             "username | text: Please enter parameter value / e.g. id=1",
                         }));
    EXPECT_EQ(JsonDump(cc["action"]),
              R"([{"type":"deny","text":"Block","has_response":true,"response":[{"type":"black_page","text":"Default blocking page"},)"
              R"({"type":"no_response","text":"Response 444"}],"cc":{"interval":60,"threshold":120},"block_time":300}])");
    // Type 2 has operator labels of its own: eq reads "Equal" here but "eq" in the general help,
    // while gt keeps its key as its text.
    const char* cc_labels[][2] = {{"eq", "Equal"}, {"neq", "Not equal"}, {"in", "Incloud"}, {"not_in", "Notincloud"},
                                  {"regexp", "Regex"}, {"gt", "gt"}};
    for (const auto& [key, label] : cc_labels) EXPECT_EQ(cc["operators"][key]["text"], label) << key;
}

// The built-in group is appended after the groups of the file and is not merged with one of the
// same key. The third case therefore gives db, malicious_ip and web in key order, then
// malicious_ip again; an empty or null group is still listed. One group of the wrong shape, or
// broken JSON, drops the whole file but not the built-in group, and the reply still has code 0.
TEST_F(CustomizeHelpTest, IpGroupsAndSitesAreReadAtEachCall) {
    const std::string file = common::HostPath("/www/palisor/nginx/conf.d/waf/rule/ip_group.json");
    struct Case {
        const char* content;  // nullptr: no file
        const char* keys;
    } cases[] = {
        {nullptr, "malicious_ip"},
        {"{}", "malicious_ip"},
        {R"({"web":[{"ip":"1.1.1.1","Network":false,"type":"v4","time":1}],"malicious_ip":[],"db":null})",
         "db,malicious_ip,web,malicious_ip"},
        {R"({"web":[{"ip":"1.1.1.1"}],"bad":"x"})", "malicious_ip"},
        {R"({"web":[{"ip":5}]})", "malicious_ip"},
        {"[", "malicious_ip"},
    };
    for (const auto& c : cases) {
        // Removing the file first gives the nullptr case a home without one. The result is ignored
        // because there may be nothing to remove.
        unlink(file.c_str());
        if (c.content) pl::testing::WriteText(file, c.content);
        // Index 2 is ip_group in the Chinese general help, the language chosen in SetUp; in
        // another kind or list the position may differ.
        Json groups = Help("{}")["options"][2]["right_widget"]["value"];
        std::string keys;
        for (const auto& g : groups) keys += (keys.empty() ? "" : ",") + g["key"].get<std::string>();
        EXPECT_EQ(keys, c.keys) << (c.content ? c.content : "no file");
        EXPECT_EQ(groups.back()["label"], "Palisor恶意IP库");
    }

    // With no sites the map is an empty object, not null.
    EXPECT_EQ(Help("{}")["sitemap"], Json::object());
    auto admin = pl::testing::OpenMySql(env_, db_->name());
    // Two sites share the name "Shop" on purpose: the map is keyed by site_id, so both must
    // appear. The rows go in over a separate connection after a first Help call, so a list
    // remembered from that call would fail the last check.
    ASSERT_TRUE(admin->Exec("INSERT INTO site_info (site_id, site_name, server, create_time) VALUES "
                            "('a_com', 'Shop', '{}', 1), ('b_com', 'Shop', '{}', 2), ('c_com', 'Blog', '{}', 3)")
                    .ok());
    admin->Close();
    EXPECT_EQ(JsonDump(Help("{}")["sitemap"]), R"({"a_com":"Shop","b_com":"Shop","c_com":"Blog"})");
}

TEST_F(CustomizeHelpTest, UnreadableSiteListLeavesTheMapEmpty) {
    // Only the copy gets the unusable port; env_ keeps the working settings. Writing the copy
    // replaces the connection file from SetUp, so the console now fails to reach its database.
    pl::testing::MySqlEnv dead = env_;
    dead.port = 1;
    pl::testing::WriteMySqlJson(dead, db_->name());
    // Set before the call so that a connection attempt which hangs instead of being refused cannot
    // hold up the test for long.
    db::SetMySqlTimeouts({2, 2, 2});
    // Help also checks for code 0, so an unreachable site list must not turn the whole reply into
    // an error.
    EXPECT_EQ(Help(R"({"type":2})")["sitemap"], Json::object());
}

}  // namespace
}  // namespace pl::modules
