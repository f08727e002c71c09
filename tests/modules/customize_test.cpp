// Custom rules: storing, changing and removing them, the engine's rule file rebuilt from the
// tables, listing with hit counts and the expression routes.
#include "modules/customize.h"

#include <gtest/gtest.h>

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/record.h"
#include "modules/customize_fixture.h"
#include "providers/mysql.h"
#include "public/cluster_core/tools.h"
#include "types/customize.h"

namespace pl::modules {
namespace {

using pl::testing::CustomizeTest;

// A rule row as stored, with a chosen id.
void PutRule(int64_t id, const std::string& name, int64_t is_global, const std::string& servers,
             const std::string& action, const std::string& root, int64_t create_time = 100) {
    // The row goes straight into the table, past the module's checks and without a rebuild, so a
    // test can store JSON that a request could not. Columns left out here take the table's
    // defaults, which is where the status 1 and the "access" phase expected in kRule2 come from.
    Json row = Json::object();
    row["id"] = id;
    row["name"] = name;
    row["is_global"] = is_global;
    row["servers"] = servers;
    row["action"] = action;
    row["root"] = root;
    row["create_time"] = create_time;
    // ASSERT in a void helper leaves the helper only; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(pub::S("customize_rules").Insert(row).ok());
}
// No check that the rule exists, so tests can also link a site to an id that has no row.
void PutLink(int64_t rule_id, const std::string& site) {
    Json row = Json::object();
    row["rule_id"] = rule_id;
    row["server_name"] = site;
    ASSERT_TRUE(pub::S("customize_rule_website").Insert(row).ok());
}

// Leaves out several fields on purpose: kRule2 shows how they are filled in when the stored text
// is read and written again.
constexpr const char* kUriRoot =
    R"({"type":"block","logic":"or","children":[{"type":"option","option":{"type":"uri","operator":"eq","right_factor":"/x&y"}}]})";
constexpr const char* kRule2 =
    R"({"id":2,"name":"a\u003cb","servers":[],"create_time":100,"priority":0,"status":1,"is_global":1,"src":0,)"
    R"("execute_phase":"access","action":{"type":"deny","response":null,"cc":null,"block_time":0},)"
    R"("root":{"type":"block","logic":"or","option":null,"children":[{"type":"option","logic":"",)"
    R"("option":{"type":"uri","left_factor":"","operator":"eq","right_factor":"/x\u0026y"},"children":null}]}})";
// An action or root stored as {} still comes out with its full set of fields. The servers keep
// their stored order, zz_site before a_site, although the site keys of the rule file are sorted.
constexpr const char* kRule10 =
    R"({"id":10,"name":"ten","servers":["zz_site","a_site"],"create_time":200,"priority":0,"status":1,"is_global":0,)"
    R"("src":0,"execute_phase":"access","action":{"type":"","response":null,"cc":null,"block_time":0},)"
    R"("root":{"type":"","logic":"","option":null,"children":null}})";

// The steps add up: nothing is cleared between them, so each expected file also holds what the
// earlier steps stored.
TEST_F(CustomizeTest, RuleFileBytesFollowTheTables) {
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string file;
    } steps[] = {
        {"nothing stored", [] {}, R"({"allsite":[],"rules":{}})"},
        {"a global rule; a disabled one is written too",
         [] { PutRule(2, "a<b", 1, "", R"({"type":"deny"})", kUriRoot); },
         std::string(R"({"allsite":["2"],"rules":{"2":)") + kRule2 + "}}"},
        {"rule 10 sorts before 2; site keys sort among allsite and rules",
         [] {
             // Ids are string keys in the file, so "10" comes before "2". The rule is not global,
             // so it reaches the site lists through its links and stays out of allsite.
             PutRule(10, "ten", 0, "zz_site,a_site", "{}", "{}", 200);
             PutLink(10, "zz_site");
             PutLink(10, "a_site");
         },
         std::string(R"({"a_site":["10"],"allsite":["2"],"rules":{"10":)") + kRule10 + R"(,"2":)" + kRule2 +
             R"(},"zz_site":["10"]})"},
        {"links to a missing or broken rule leave an empty list; a site named like a member is left out",
         [] {
             // The action "{" cannot be decoded, so rule 3 is missing from rules while its site
             // keeps an empty list; rule 99 has no row at all and ends the same way. Sites called
             // rules or allsite would collide with the file's own members, so their links to rule
             // 2 add nothing.
             PutRule(3, "broken", 0, "b_site", "{", "{}");
             PutLink(3, "b_site");
             PutLink(99, "c_site");
             PutLink(2, "rules");
             PutLink(2, "allsite");
         },
         std::string(R"({"a_site":["10"],"allsite":["2"],"b_site":[],"c_site":[],"rules":{"10":)") + kRule10 +
             R"(,"2":)" + kRule2 + R"(},"zz_site":["10"]})"},
    };
    // The first step expects a file without rules, so the table has to start empty.
    ASSERT_TRUE(pub::S("customize_rules").Where("1=1").Delete().ok());
    for (auto& s : steps) {
        s.change();
        // PutRule and PutLink do not rebuild anything, so the rebuild is called by hand. It
        // returns an error value that tests false on success.
        ASSERT_FALSE(CustomizeInstance().syncConfigFile()) << s.what;
        EXPECT_EQ(RuleFile(), s.file) << s.what;
    }
    EXPECT_EQ(pl::testing::FileMode(common::HostPath("/www/palisor/nginx/conf.d/waf/rule/customize.json")), 0644);
    // Each rebuild tells the engine with its route token.
    const auto posts = EngineTargets();
    // One notice for each step, the first included: a rebuild with no rules still informs the
    // engine.
    ASSERT_EQ(posts.size(), std::size(steps));
    EXPECT_EQ(posts.back(), "/updateinfo?types=config token=tok");
}

TEST_F(CustomizeTest, CreateStoresWhatTheRequestGivesAndRebuildsTheFile) {
    // Taken before the request, so the stored time can be compared with >= even if the clock ticks
    // in between.
    const int64_t before = clock::Unix();
    // s1 is given twice to tell the two stores apart: the servers column keeps the list as sent,
    // while the link table gets one row per site. The action is missing and is stored as the text
    // null.
    EXPECT_EQ(Text("Create", R"({"name":"n","is_global":0,"servers":["s1","s1","s2"],"create_time":5,
        "root":{"type":"block","children":[{"type":"option","option":{"type":"ip","operator":"eq","right_factor":"1.2.3.4"}}]}})"),
              "创建成功");
    Json rule = Rows("customize_rules")[0];
    EXPECT_EQ(rule["status"], 0);  // not given: 0, not the table default
    EXPECT_EQ(rule["execute_phase"], "access");
    EXPECT_EQ(rule["servers"], "s1,s1,s2");
    EXPECT_EQ(rule["action"], "null");
    EXPECT_GE(rule["create_time"].get<int64_t>(), before);  // the request's time is not taken
    EXPECT_EQ(JsonDump(Rows("customize_rule_website")),
              R"([{"rule_id":1,"server_name":"s1"},{"rule_id":1,"server_name":"s2"}])");
    // The create call itself rebuilt the file. The rule is listed under its site, and allsite
    // stays an empty list because is_global is 0.
    Json file = JsonDecode(RuleFile()).value();
    EXPECT_EQ(JsonDump(file["s1"]), R"(["1"])");
    EXPECT_EQ(JsonDump(file["allsite"]), "[]");

    // Not global and no sites: a rule tied to no site, without links.
    EXPECT_EQ(Text("Create", R"({"is_global":0,"servers":[],"root":{"children":[{"type":"block","children":[{"type":"option","option":{"type":"uri","operator":"eq","right_factor":"/a"}}]}]}})"), "创建成功");
    // Still the two links of the first rule; the second one added a row to customize_rules only.
    EXPECT_EQ(Rows("customize_rule_website").size(), 2u);
    EXPECT_EQ(Rows("customize_rules").size(), 2u);
}

// Each case holds a fault that must be answered with code -1 and the exact text. Where a valid
// tree is sent along, it makes sure that the reply comes from the other fault.
TEST_F(CustomizeTest, CreateAndUpdateRefuseBadRules) {
    // Gives the update cases an existing id, so that they get past the check for a missing rule
    // and reach the later ones. Id 8 is never stored.
    PutRule(7, "seven", 1, "", "{}", R"({"children":[{"type":"block"}]})");
    // Three parts instead of four, so the value is no IPv4 address.
    const std::string bad_ip = R"("root":{"children":[{"type":"option","option":{"type":"ip","operator":"eq","right_factor":"1.2.3"}}]})";
    const std::string ok_root = R"("root":{"children":[{"type":"block","children":[{"type":"option","option":{"type":"uri","operator":"eq","right_factor":"/a"}}]}]})";
    struct Case {
        const char* action;
        std::string body;
        const char* reply;
    } cases[] = {
        {"Create", "{}", "不能添加空规则"},
        {"Create", "{" + bad_ip + "}", "客户端IP 1.2.3 格式错误"},
        {"Create", R"({"src":3,)" + ok_root + "}", "url不正确"},
        {"Create", R"({"src":3,"action":{"type":"redirect","response":{"body":"/relative"}},)" + ok_root + "}", "url不正确"},
        {"Create", R"({"name":5})", "'name' expected type 'string', got unconvertible type 'number'"},
        {"Update", "{" + ok_root + "}", "规则ID不能为空"},
        {"Update", R"({"id":8,)" + ok_root + "}", "规则不存在"},
        // The redirect check comes before the tree check on update.
        {"Update", R"({"id":7,"src":3})", "url不正确"},
        {"Update", R"({"id":7,)" + bad_ip + "}", "客户端IP 1.2.3 格式错误"},
        {"Remove", R"({"ids":[]})", "规则ID不能为空"},
        {"Remove", R"({"ids":[999]})", "规则不存在"},
        {"ParseExpression", R"({"expr":""})", "表达式不能为空"},
        {"ToExpression", R"({"id":0})", "规则ID不能为空"},
        {"ToExpression", R"({"id":8})", "规则不存在"},
    };
    for (const auto& c : cases) {
        auto [code, res] = Call(c.action, c.body);
        EXPECT_EQ(code, -1) << c.action << " " << c.body;
        EXPECT_EQ(res, c.reply) << c.action << " " << c.body;
    }
    // Just the seeded rule 7 is left: no refused create stored a row, and the refused removal took
    // none away.
    EXPECT_EQ(Rows("customize_rules").size(), 1u);
    // A refusal comes before the rebuild, so the engine hears nothing.
    EXPECT_TRUE(EngineTargets().empty());
    // The counterpart to the refused src 3 cases: the same tree passes once the redirect has an
    // absolute https address as its body.
    EXPECT_EQ(Text("Create", R"({"src":3,"action":{"type":"redirect","response":{"type":"301","body":"https://a.example.com/x"}},)" +
                                 ok_root + "}"),
              "创建成功");
}

// What the parser could not read is never saved: the tree it gives for such a text is refused
// with a text naming the part, and the rule file stays without the rule.
TEST_F(CustomizeTest, ParsedTextsThatWereNotUnderstoodAreNotSaved) {
    // In "uri == '/admin'" the first = is read as the operator and the rest becomes the value. It
    // begins with = and not with a quote, so the opening quote stays inside and the reply shows =
    // '/admin. "ip =>" goes the same way with >. Type names are matched by case on saving, so URI
    // is unknown while uri is accepted.
    const struct {
        const char* expr;
        const char* reply;
    } cases[] = {
        {"uri ^^ '/admin'", "条件组为空：表达式中有无法识别的条件"},
        {"uri == '/admin'", "无法识别的条件值【= '/admin】：不能以运算符开头"},
        {"URI = '/admin'", "无法识别的条件类型【URI】"},
        {"uri = '/admin' or ip => '1.1.1.1'", "无法识别的条件值【> '1.1.1.1】：不能以运算符开头"},
        {"uri ^= '/admin' and method = 'POST'", "创建成功"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        // Parsing answers 0 for all of these texts, even the unreadable ones; the refusal comes
        // from Create, which checks the tree it is given.
        auto [code, tree] = Call("ParseExpression", JsonDump(Json{{"expr", c.expr}}));
        ASSERT_EQ(code, 0);
        Json rule = Json{{"name", "r"}, {"is_global", 1}, {"status", 1}, {"action", Json{{"type", "deny"}}}, {"root", tree}};
        EXPECT_EQ(Text("Create", JsonDump(rule)), c.reply);
    }
    // The last case is the one that is saved, and its id 1 shows that no refused rule took a row
    // before it.
    EXPECT_EQ(Rows("customize_rules").size(), 1u);
    EXPECT_EQ(JsonDecode(RuleFile()).value()["allsite"], Json::array({"1"}));
}

// The editor's read-back runs the save's own check on each piece of the text: it names the part
// that is wrong, and a rule of the tree it gives is refused with the same words.
TEST_F(CustomizeTest, TheReadBackNamesThePartTheSaveRefuses) {
    // What the check must say about one condition of the text. Being read and being faulty are
    // separate: "uri ^^ '/admin'" gives no option, yet carries no fault entry either.
    struct Piece {
        const char* text;
        // True when the parser made an option of the piece, so that the reply's option is not
        // null.
        bool read;
        const char* part;  // "" when the check finds nothing
        // The offending text as the fault quotes it: in a list it is the single bad entry, 2.2.2,
        // and not the whole list.
        const char* written;
        const char* reason;
    };
    // Pieces come in text order with the brackets and the and/or between them removed, so the
    // group in the fifth case adds two entries to the same flat list. For "uri == '/admin'" the
    // fault blames the operator ==, though the save's message speaks of the value left behind it.
    const struct {
        const char* expr;
        std::vector<Piece> pieces;
        const char* save;
    } cases[] = {
        {"ip not in '10.0.0.0/8'", {{"ip not in '10.0.0.0/8'", true, "value", "10.0.0.0/8", "not_ip"}},
         "客户端IP 10.0.0.0/8 格式错误"},
        {"ip in {'1.1.1.1', '2.2.2'}", {{"ip in {'1.1.1.1', '2.2.2'}", true, "value", "2.2.2", "not_ip"}},
         "客户端IP 2.2.2 格式错误"},
        {"uri == '/admin'", {{"uri == '/admin'", true, "operator", "==", "operator_in_value"}},
         "无法识别的条件值【= '/admin】：不能以运算符开头"},
        {"colour = 'red' and uri ^= '/a'",
         {{"colour = 'red'", true, "type", "colour", "unknown_type"}, {"uri ^= '/a'", true, "", "", ""}},
         "无法识别的条件类型【colour】"},
        {"ip_range = '10.0.0.1' or (uri ^^ '/admin' and method = 'POST')",
         {{"ip_range = '10.0.0.1'", true, "value", "10.0.0.1", "not_cidr"},
          {"uri ^^ '/admin'", false, "", "", ""},
          {"method = 'POST'", true, "", "", ""}},
         "IP段 10.0.0.1 格式错误，必须为CIDR表达式"},
        {"ip = '' ", {{"ip = ''", true, "value", "", "empty_value"}}, "客户端IP不能为空"},
        {"ip_range = '10.0.0.0/8' and ip != '192.0.2.1'",
         {{"ip_range = '10.0.0.0/8'", true, "", "", ""}, {"ip != '192.0.2.1'", true, "", "", ""}}, "创建成功"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        auto [code, reply] = Call("CheckExpression", JsonDump(Json{{"expr", c.expr}}));
        ASSERT_EQ(code, 0) << JsonDump(reply);
        const Json& pieces = reply["pieces"];
        // The counts must agree before the loop below indexes both lists by the same i.
        ASSERT_EQ(pieces.size(), c.pieces.size()) << JsonDump(reply);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const Piece& want = c.pieces[i];
            EXPECT_EQ(pieces[i]["text"], want.text);
            EXPECT_EQ(!pieces[i]["option"].is_null(), want.read) << JsonDump(pieces[i]);
            // An empty part means that no fault is expected, so there is nothing further to
            // compare for this piece.
            if (!*want.part) {
                EXPECT_TRUE(pieces[i]["fault"].is_null()) << JsonDump(pieces[i]);
                continue;
            }
            EXPECT_EQ(pieces[i]["fault"]["part"], want.part);
            EXPECT_EQ(pieces[i]["fault"]["text"], want.written);
            EXPECT_EQ(pieces[i]["fault"]["reason"], want.reason);
        }
        // The tree is the parser's, and the save refuses it in the words of the first fault.
        auto [parsed_code, parsed] = Call("ParseExpression", JsonDump(Json{{"expr", c.expr}}));
        EXPECT_EQ(reply["root"], parsed);
        Json rule = Json{{"name", "r"}, {"is_global", 1}, {"status", 1}, {"action", Json{{"type", "deny"}}}, {"root", reply["root"]}};
        // Create gets the tree from the check's own reply, so this ties the two routes together:
        // what the read-back reports and what the save answers come from the same tree.
        EXPECT_EQ(Text("Create", JsonDump(rule)), c.save);
        // The save stops at the first fault, so the message of the first faulty piece is the one
        // compared. For the text that is accepted no piece has a fault and the loop compares
        // nothing.
        for (const auto& piece : pieces)
            if (!piece["fault"].is_null()) {
                EXPECT_EQ(piece["fault"]["message"], c.save);
                break;
            }
    }
    // An empty text is an error of the call itself, answered as in ParseExpression, and not a
    // reply without pieces.
    auto [code, res] = Call("CheckExpression", R"({"expr":""})");
    EXPECT_EQ(code, -1);
    EXPECT_EQ(res, "表达式不能为空");
}

TEST_F(CustomizeTest, UpdateReplacesRowAndLinksButKeepsOriginAndTime) {
    // The time 1234 differs from the 9 in the request below, so the test can tell which of the two
    // was kept.
    PutRule(4, "cc", 1, "", "{}", "{}", 1234);
    // PutRule has no argument for src, so it is set afterwards. The value 2 is the one the CC
    // reset below goes with.
    ASSERT_TRUE(pub::S("customize_rules").Where("id", 4).SetValue("src", 2).ok());
    // This link must be gone after the update, because the links are replaced and not added to.
    PutLink(4, "old_site");
    EXPECT_EQ(Text("Update", R"({"id":4,"name":"cc2","src":2,"create_time":9,"status":1,"is_global":0,"servers":["n1","n2"],
        "execute_phase":"","action":{"type":"deny","cc":{"interval":60,"threshold":120},"block_time":300},
        "root":{"children":[{"type":"block","children":[{"type":"option","option":{"type":"uri","operator":"eq","right_factor":"/a"}}]}]}})"),
              "编辑成功");
    Json rule = Rows("customize_rules")[0];
    EXPECT_EQ(rule["name"], "cc2");
    EXPECT_EQ(rule["create_time"], 1234);
    EXPECT_EQ(rule["src"], 2);
    // The request sent an empty phase, which is stored as "access".
    EXPECT_EQ(rule["execute_phase"], "access");
    EXPECT_EQ(JsonDump(Rows("customize_rule_website")),
              R"([{"rule_id":4,"server_name":"n1"},{"rule_id":4,"server_name":"n2"}])");
    // A CC rule's counters are reset after the rebuild.
    EXPECT_EQ(EngineTargets(), (std::vector<std::string>{"/updateinfo?types=config token=tok",
                                                         "/reset_customize_cc?rule_id=4 token=tok"}));

    // Changing src in the request keeps the stored one, and the reset follows the request.
    EXPECT_EQ(Text("Update", R"({"id":4,"src":0,"root":{"children":[{"type":"block","children":[{"type":"option","option":{"type":"uri","operator":"eq","right_factor":"/a"}}]}]}})"), "编辑成功");
    EXPECT_EQ(Rows("customize_rules")[0]["src"], 2);
    // The targets pile up over the test: rebuild and reset from the first update, then one rebuild
    // from the second. The second request says src 0, so no reset follows although the row still
    // holds 2.
    EXPECT_EQ(EngineTargets().size(), 3u);
    // The second request names no servers, so the links to n1 and n2 are dropped.
    EXPECT_TRUE(Rows("customize_rule_website").empty());
}

// An unknown id is passed over as long as another one matches; a list with nothing but unknown ids
// is refused, as CreateAndUpdateRefuseBadRules shows.
TEST_F(CustomizeTest, RemoveIgnoresUnknownIdsAmongKnownOnes) {
    PutRule(5, "five", 0, "s", "{}", "{}");
    PutLink(5, "s");
    PutRule(6, "six", 1, "", "{}", "{}");
    EXPECT_EQ(Text("Remove", R"({"ids":[5,999]})"), "删除成功");
    EXPECT_EQ(Rows("customize_rules").size(), 1u);
    // The links go with their rule. One left behind would keep the site s in the rule file with an
    // empty list.
    EXPECT_TRUE(Rows("customize_rule_website").empty());
    EXPECT_EQ(JsonDecode(RuleFile()).value()["allsite"], Json::array({"6"}));
}

// The table change is made before the file is rebuilt and is not rolled back, so both parts of
// this test get an error reply and still find the change stored.
TEST_F(CustomizeTest, AFailedRebuildKeepsTheChangeAndSaysSo) {
    // An engine that never answers: the notice times out after two seconds, the file is written.
    pl::testing::StubHttpServer silent([](const pl::testing::StubRequest&) { return std::nullopt; });
    // Sends the engine notices to the silent server; the last argument replaces a value that is
    // already set.
    setenv("PALISOR_ENGINE_URL", silent.Url("").c_str(), 1);
    const std::string reply = Text("Create", R"({"name":"kept","is_global":1,"root":{"children":[{"type":"block","children":[{"type":"option","option":{"type":"uri","operator":"eq","right_factor":"/a"}}]}]}})");
    // rfind from position 0 tests for a prefix. The rest of the message is the underlying error,
    // which the test does not pin down.
    EXPECT_EQ(reply.rfind("新建规则失败: 同步配置文件失败 ", 0), 0u) << reply;
    EXPECT_EQ(Rows("customize_rules").size(), 1u);
    // The file is written before the notice is sent, so the new rule is in it even though the
    // engine never answered.
    EXPECT_EQ(JsonDecode(RuleFile()).value()["allsite"], Json::array({"1"}));

    // A rule folder that cannot be written: the file stays as it was.
    const std::string before = RuleFile();
    const std::string dir = common::HostPath("/www/palisor/nginx/conf.d/waf/rule");
    // Moving the folder away makes the write fail for any user; permission bits would not stop
    // root.
    ASSERT_EQ(rename(dir.c_str(), (dir + ".away").c_str()), 0);
    const std::string remove = Text("Remove", R"({"ids":[1]})");
    EXPECT_EQ(remove.rfind("删除规则失败: 同步配置文件失败 ", 0), 0u) << remove;
    // The folder must be back before the file can be read again below.
    ASSERT_EQ(rename((dir + ".away").c_str(), dir.c_str()), 0);
    EXPECT_EQ(RuleFile(), before);
    // The rule is gone from the table while the file still lists it; the two agree again after the
    // next successful rebuild.
    EXPECT_TRUE(Rows("customize_rules").empty());
}

// The default list and type 1 show the rules with src 0 or 1, type 2 those with src 2 and type 3
// those with src 3.
TEST_F(CustomizeTest, ListPagesBySourceAndMergesHitCounts) {
    const char* root = R"({"children":[{"type":"block"}]})";
    // Rule 5 is the oldest but has priority 9, so it must come first. The others share priority 0
    // and are ordered by time, which gives 5, 6, 2, 1 for the default list.
    struct R {
        int64_t id, src, priority, time;
        const char* name;
    } rules[] = {{1, 0, 0, 10, "admin"}, {2, 1, 0, 20, "allow_1"}, {3, 2, 0, 30, "cc_rule"},
                 {4, 3, 0, 40, "redirect"}, {5, 0, 9, 5, "top_x"}, {6, 1, 0, 50, "50%_off"}};
    for (const auto& r : rules) {
        PutRule(r.id, r.name, 1, "", "{}", root, r.time);
        // PutRule leaves src and priority at their defaults, so they are set in a second step.
        ASSERT_TRUE(pub::S("customize_rules").Where("id", r.id).Update(Json{{"src", r.src}, {"priority", r.priority}}).ok());
    }
    // Counts are keyed by rule id. 2.0 checks that a number written as a float is read as 2, and
    // id 9 has no rule and must not show up.
    pl::testing::WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/rule/customize_count.json"),
                           R"({"1":7,"5":2.0,"9":1})");
    // Puts a reply into one line, as total, then id/hit in list order. The total counts the
    // matches and not the entries of the page: page 2 with three per page shows one entry and
    // still says 4.
    auto ids = [&](const std::string& body) {
        auto [code, res] = Call("List", body);
        std::string out = std::to_string(res["total"].get<int64_t>()) + ":";
        for (const auto& e : res["list"]) out += " " + std::to_string(e["id"].get<int64_t>()) + "/" + std::to_string(e["hit"].get<int64_t>());
        return out;
    };
    struct Case {
        const char* body;
        const char* shown;
    } cases[] = {
        {"{}", "4: 5/2 6/0 2/0 1/7"},  // priority first, then newest
        {R"({"type":1})", "4: 5/2 6/0 2/0 1/7"},
        {R"({"type":2})", "1: 3/0"},
        {R"({"type":3})", "1: 4/0"},
        {R"({"type":0,"p":2,"p_size":3})", "4: 1/7"},
        // The keyword's % and _ are wildcards.
        {R"({"keyword":"_o"})", "3: 5/2 6/0 2/0"},
        {R"({"keyword":"50%"})", "1: 6/0"},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(c.body), c.shown) << c.body;

    // The entries carry every rule field and the hit last.
    auto [code, res] = Call("List", R"({"type":2})");
    // Compared as text because the order of the fields is part of what is checked.
    EXPECT_EQ(JsonDump(res["list"][0]),
              R"({"id":3,"name":"cc_rule","servers":[],"create_time":30,"priority":0,"status":1,"is_global":1,"src":2,)"
              R"("execute_phase":"access","action":{"type":"","response":null,"cc":null,"block_time":0},)"
              R"("root":{"type":"","logic":"","option":null,"children":[{"type":"block","logic":"","option":null,"children":null}]},"hit":0})");

    // A count that is not a number fails the whole list instead of being taken as 0, and so does a
    // file that is not valid JSON.
    pl::testing::WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/rule/customize_count.json"), R"({"1":"x"})");
    EXPECT_EQ(Text("List", "{}").rfind("获取列表失败：获取规则命中次数失败 ", 0), 0u);
    pl::testing::WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/rule/customize_count.json"), "{");
    EXPECT_EQ(Text("List", "{}").rfind("获取列表失败：获取规则命中次数失败 ", 0), 0u);
    // A missing file is no error: the same rules are listed with 0 hits.
    ASSERT_EQ(unlink(common::HostPath("/www/palisor/nginx/conf.d/waf/rule/customize_count.json").c_str()), 0);
    EXPECT_EQ(ids("{}"), "4: 5/0 6/0 2/0 1/0");

    // One row whose tree cannot be decoded fails the whole list, whereas the rebuild of the rule
    // file leaves a broken rule out and goes on.
    ASSERT_TRUE(pub::S("customize_rules").Where("id", 2).SetValue("root", "not json").ok());
    EXPECT_EQ(Text("List", "{}").rfind("获取列表失败：", 0), 0u);
}

TEST_F(CustomizeTest, ExpressionRoutes) {
    // The entities are decoded first, so the text reads a >= 5 and b <> 1. "and" binds tighter
    // than "or", which gives two groups: the first with two conditions, the second with one.
    auto [code, tree] = Call("ParseExpression", R"({"expr":"a &gt;= 5 and b &lt;&gt; 1 or IP IN {'1.1.1.1'}"})");
    EXPECT_EQ(code, 0);
    const Json& first = tree["children"][0]["children"];
    EXPECT_EQ(first[0]["option"]["operator"], "egt");
    EXPECT_EQ(first[0]["option"]["right_factor"], "5");
    EXPECT_EQ(first[1]["option"]["operator"], "neq");
    EXPECT_EQ(tree["children"][1]["children"][0]["option"]["operator"], "in");
    // The operator IN is recognised in capitals, but the type keeps the case it was written in.
    EXPECT_EQ(tree["children"][1]["children"][0]["option"]["type"], "IP");

    // The type is stored as URI and written back in lower case; the operator prefix turns into ^=.
    PutRule(3, "r", 1, "", "{}",
            R"({"children":[{"type":"block","children":[{"type":"option","option":{"type":"URI","operator":"prefix","right_factor":"/a"}},)"
            R"({"type":"option","option":{"type":"method","operator":"eq","right_factor":"POST"}}]}]})");
    EXPECT_EQ(Text("ToExpression", R"({"id":3})"), "(uri ^= '/a' and method = 'POST')");
    PutRule(4, "empty", 1, "", "{}", "{}");
    auto [c2, empty] = Call("ToExpression", R"({"id":4})");
    EXPECT_EQ(c2, 0);
    // A tree without conditions is a valid rule with an empty expression, not an error.
    EXPECT_EQ(empty, "");
    PutRule(5, "bad", 1, "", "{}", "[");
    EXPECT_EQ(Text("ToExpression", R"({"id":5})").rfind("转换成表达式失败：转换规则失败 ", 0), 0u);
}

class MasterCustomizeTest : public CustomizeTest {
protected:
    // gtest constructs the fixture before it calls SetUp, so the role is already 1 when SetUp
    // runs.
    MasterCustomizeTest() { role = 1; }
};

TEST_F(MasterCustomizeTest, ChangingActionsAskForTheClusterPush) {
    // The order matters: Create stores the rule with id 1 that the first Update changes and Remove
    // deletes.
    struct Case {
        const char* action;
        const char* body;
        bool push;
    } cases[] = {
        {"Create", R"({"root":{"children":[{"type":"block","children":[{"type":"option","option":{"type":"uri","operator":"eq","right_factor":"/a"}}]}]}})", true},
        {"Update", R"({"id":1,"root":{"children":[{"type":"block","children":[{"type":"option","option":{"type":"uri","operator":"eq","right_factor":"/a"}}]}]}})", true},
        {"Update", R"({"id":0})", true},  // a failed call asks too
        {"CreateWithBlockLog", R"({"data":[]})", true},
        {"Remove", R"({"ids":[1]})", true},
        {"ParseExpression", R"({"expr":"a = 1"})", false},
        {"List", "{}", false},
    };
    // The flag is cleared before each call; otherwise one set by an earlier case would hide a call
    // that fails to set it.
    for (const auto& c : cases) {
        (void)cache::Remove(cluster_core::kSyncAllConfigFlag);
        (void)Call(c.action, c.body);
        EXPECT_EQ(cache::Has(cluster_core::kSyncAllConfigFlag), c.push) << c.action << " " << c.body;
    }
}

// A positive sum from cluster_rule_hit replaces the local count and is not added to it; otherwise
// the count from the local file is shown.
TEST_F(MasterCustomizeTest, ListShowsTheNodesSumWhereThereIsOne) {
    auto env = pl::testing::GetMySqlEnv();
    ASSERT_TRUE(env);
    pl::testing::PrivateDatabase db(*env);
    pl::testing::WriteMySqlJson(*env, db.name());
    auto admin = pl::testing::OpenMySql(*env, db.name());
    ASSERT_FALSE(providers::mysqlProvider::executeScript(*admin, "create_cluster_rule_hit.sql"));
    // Rule 1 has a sum of 100. Rule 2 has 0, which counts as no sum, so its local 5 is shown. The
    // row for rule 3 has type 4 and is not used for custom rules.
    ASSERT_TRUE(admin->Exec("INSERT INTO cluster_rule_hit (type, rule_id, hit) VALUES (3,'1',100),(3,'2',0),(4,'3',50)").ok());
    admin->Close();
    // The id doubles as the creation time, so the newest-first order lists 3, 2, 1.
    for (int id : {1, 2, 3}) PutRule(id, "r", 1, "", "{}", "{}", id);
    pl::testing::WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/rule/customize_count.json"), R"({"1":7,"2":5})");
    auto [code, res] = Call("List", "{}");
    ASSERT_EQ(code, 0) << JsonDump(res);
    std::string hits;
    for (const auto& e : res["list"]) hits += std::to_string(e["id"].get<int64_t>()) + "/" + std::to_string(e["hit"].get<int64_t>()) + " ";
    // Rule 1 shows 100 and not 107, and rule 3 has no usable count in either place and shows 0.
    EXPECT_EQ(hits, "3/0 2/5 1/100 ") << JsonDump(res);
}

}  // namespace
}  // namespace pl::modules
