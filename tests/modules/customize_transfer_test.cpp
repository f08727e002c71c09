// Custom rules in and out: export, import of an exported file, example rules and one-click
// allow rules from block-log entries.
#include <gtest/gtest.h>

#include "core/common/record.h"
#include "modules/customize_fixture.h"
#include "types/customize.h"

namespace pl::modules {
namespace {

using pl::testing::CustomizeTest;

// A multipart upload of one file under the field name.
core::Request Upload(const std::string& field, const std::string& filename, const std::string& content) {
    // The body is put together by hand with the boundary named in the header. A plain text field
    // comes before the file, so the import has to find its part by field name and not by position.
    core::Request r;
    r.method = "POST";
    r.headers.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    r.body = "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
             "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
             "\"\r\nContent-Type: application/json\r\n\r\n" + content + "\r\n--XyZ--\r\n";
    return r;
}

// Calls the two handlers directly, because their requests and replies are not plain JSON: an
// import takes a multipart body and an export answers with a download.
class CustomizeTransferTest : public CustomizeTest {
protected:
    std::pair<int64_t, Json> Import(const core::Request& r) {
        // The handler works on a copy, so the request held by a test's case table stays as it was
        // built.
        core::Request copy = r;
        auto reply = std::dynamic_pointer_cast<core::JsonResponse>(CustomizeInstance().Import(copy));
        return {reply->Code, reply->Res()};
    }
    std::string Export() {
        core::Request r;
        auto reply = std::dynamic_pointer_cast<core::DownloadResponse>(CustomizeInstance().Export(r));
        // EXPECT with a return of its own, because gtest's ASSERT macros cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(reply);
        if (!reply) return {};
        filename = reply->Filename;
        // Collects the download in memory. Each Write is appended, so a body sent in several
        // chunks is joined again, and the status code is ignored.
        struct Sink : core::ResponseWriter {
            core::Headers h;
            std::string body;
            core::Headers& Header() override { return h; }
            void WriteHeader(int) override {}
            Err Write(std::string_view b) override {
                body += b;
                return {};
            }
        } sink;
        EXPECT_FALSE(reply->WriteResponse(sink, 200));
        return sink.body;
    }
    // The name from the latest Export call; the body is that call's return value.
    std::string filename;
};

// The angle brackets in the path show whether the export escapes them.
constexpr const char* kRoot = R"({"children":[{"type":"block","children":[{"type":"option","option":{"type":"uri","operator":"eq","right_factor":"/<a>"}}]}]})";

// One rule is tied to sites and one is global with a CC action, so links, allsite and the nested
// action are all carried through the round trip.
TEST_F(CustomizeTransferTest, ExportThenImportGivesTheSameRulesUnderNewIds) {
    // An export without rules gives the text null and not an empty list, and the import below
    // refuses exactly that text as empty data.
    EXPECT_EQ(Export(), "null");  // nothing stored
    EXPECT_EQ(Import(Upload("customize_rule", "x.json", "null")).second, "不能导入空数据");

    ASSERT_EQ(Text("Create", std::string(R"({"name":"a","is_global":0,"servers":["s1","s2"],"status":1,"priority":4,"root":)") +
                                 kRoot + "}"),
              "创建成功");
    ASSERT_EQ(Text("Create", std::string(R"({"name":"b","is_global":1,"src":2,"action":{"type":"deny","cc":{"interval":60,"threshold":120}},"root":)") +
                                 kRoot + "}"),
              "创建成功");
    const std::string exported = Export();
    EXPECT_EQ(filename.rfind("自定义规则__", 0), 0u);
    // The date in the name changes from day to day but has a fixed width, so comparing lengths
    // checks its form without knowing the day.
    EXPECT_EQ(filename.size(), std::string("自定义规则__2026-01-01.json").size());
    EXPECT_NE(exported.find(R"("right_factor":"/\u003ca\u003e")"), std::string::npos);  // escaped like the engine file
    const Json before = JsonDecode(exported).value();

    auto [code, res] = Import(Upload("customize_rule", "rules.json", exported));
    ASSERT_EQ(code, 0) << JsonDump(res);
    EXPECT_EQ(res, "导入成功");
    Json rules = Rows("customize_rules");
    ASSERT_EQ(rules.size(), 4u);
    // Rows 0 and 1 are the originals and rows 2 and 3 their imported copies, so entry i of the
    // file is compared with row i + 2.
    for (size_t i = 0; i < 2; ++i) {
        Json a = before[i];
        Json b = JsonDecode(JsonDump(rules[i + 2])).value();
        // The copies get the fresh ids 3 and 4; the ids 1 and 2 in the file are not reused and the
        // originals are not overwritten.
        EXPECT_EQ(b["id"], 3 + i);
        EXPECT_EQ(b["name"], a["name"].get<std::string>() + "__FROM_IMPORT");
        EXPECT_EQ(b["create_time"], a["create_time"]);  // the file's time is kept
        EXPECT_EQ(b["src"], a["src"]);
        // The table holds root and action as JSON text while the file holds them as nested
        // objects, so the text is decoded before comparing.
        EXPECT_EQ(JsonDecode(b["root"].get<std::string>()).value(), a["root"]);
        EXPECT_EQ(JsonDecode(b["action"].get<std::string>()).value(), a["action"]);
    }
    // The links are written for the new id 3, next to those of rule 1. Rules 2 and 4 are global
    // and have none.
    EXPECT_EQ(JsonDump(Rows("customize_rule_website")),
              R"([{"rule_id":1,"server_name":"s1"},{"rule_id":1,"server_name":"s2"},)"
              R"({"rule_id":3,"server_name":"s1"},{"rule_id":3,"server_name":"s2"}])");
    Json file = JsonDecode(RuleFile()).value();
    EXPECT_EQ(file["s1"], Json::array({"1", "3"}));
    EXPECT_EQ(file["allsite"], Json::array({"2", "4"}));
}

// A file is taken as a whole or not at all: one bad rule keeps the valid ones beside it from being
// stored.
TEST_F(CustomizeTransferTest, ImportRefusesBadFilesAndStoresNothingOfThem) {
    // Placed in front of the bad rule in several cases. If rules were stored while they are
    // checked, this one would be left in the table.
    const std::string good = std::string(R"({"id":1,"name":"ok","is_global":1,"root":)") + kRoot + "}";
    core::Request not_multipart;
    not_multipart.headers.Set("Content-Type", "application/json");
    not_multipart.body = "[]";
    core::Request cut = Upload("customize_rule", "a.json", "[" + good + "]");
    // The body ends with 11 bytes of line break, closing boundary and line break; cutting 10
    // leaves just the first \r, so the form is never closed.
    cut.body.resize(cut.body.size() - 10);
    struct Case {
        const char* what;
        core::Request request;
        // Empty where the file is not a JSON list: the parser's own message follows the prefix, so
        // only the prefix is checked.
        const char* reply;
    } cases[] = {
        {"not a form", not_multipart, "导入规则失败：文件大小不合法"},
        {"body cut off", cut, "导入规则失败：文件大小不合法"},
        {"no such field", Upload("other", "a.json", "[]"), "导入规则失败：文件读取失败 http: no such file"},
        {"upper-case extension", Upload("customize_rule", "rules.JSON", "[]"), "导入规则失败：无效的规则文件 - 1"},
        {"empty file", Upload("customize_rule", "a.json", ""), "不能导入空文件"},
        {"empty list", Upload("customize_rule", "a.json", "[]"), "不能导入空数据"},
        {"not json", Upload("customize_rule", "a.json", "[{"), ""},
        {"not a list", Upload("customize_rule", "a.json", "{}"), ""},
        {"second rule without id", Upload("customize_rule", "a.json", "[" + good + R"(,{"name":"z","root":)" + kRoot + "}]"),
         "导入数据失败：第2条规则【z】：无效的数据"},
        {"bad address", Upload("customize_rule", "a.json",
                               "[" + good + R"(,{"id":9,"name":"y","root":{"children":[{"type":"option","option":{"type":"ip","operator":"eq","right_factor":"300.1.1.1"}}]}}])"),
         "导入数据失败：第2条规则【y】：客户端IP 300.1.1.1 格式错误"},
        {"empty tree", Upload("customize_rule", "a.json", "[" + good + R"(,{"id":9,"name":"e"}])"),
         "导入数据失败：第2条规则【e】：不能添加空规则"},
        {"a group with nothing understood", Upload("customize_rule", "a.json",
                                                   "[" + good + R"(,{"id":9,"name":"g","root":{"children":[{"type":"block","children":[]}]}}])"),
         "导入数据失败：第2条规则【g】：条件组为空：表达式中有无法识别的条件"},
        {"an unknown field", Upload("customize_rule", "a.json",
                                    R"([{"id":9,"name":"u","root":{"children":[{"type":"option","option":{"type":"URI","operator":"eq","right_factor":"/a"}}]}}])"),
         "导入数据失败：第1条规则【u】：无法识别的条件类型【URI】"},
        {"redirect without target", Upload("customize_rule", "a.json", std::string(R"([{"id":9,"name":"r","src":3,"root":)") + kRoot + "}]"),
         "导入数据失败：第1条规则【r】：url不正确"},
    };
    for (const auto& c : cases) {
        auto [code, res] = Import(c.request);
        EXPECT_EQ(code, -1) << c.what;
        // The message names the rule by its place in the file, counted from 1, and by its name, so
        // a fault in the second entry reads 第2条规则.
        if (*c.reply) EXPECT_EQ(res, c.reply) << c.what;
        else EXPECT_EQ(res.get<std::string>().rfind("文件格式错误：", 0), 0u) << c.what << ": " << JsonDump(res);
    }
    EXPECT_TRUE(Rows("customize_rules").empty());
    // No notice was sent, so no refused import got as far as rebuilding the rule file.
    EXPECT_TRUE(EngineTargets().empty());
}

TEST_F(CustomizeTransferTest, ExampleRulesOnePerOptionAndOperator) {
    // The operator eq of ip has no example and yields no rule, so four operators give three rules.
    // Ids are counted over the rules made, without a gap for the one skipped.
    auto [code, res] = Call("ExportExample", R"({"options":[
        {"type":"ip","text":"客户端IP","operators":["eq","in"],"examples":{"in":{"left_factor":"","right_factor":"1.1.1.1"}}},
        {"type":"param","text":"URI参数","operators":["prefix","between"],
         "examples":{"prefix":{"left_factor":"id","right_factor":"7"},"between":{"right_factor":"1-2"}}}]})");
    ASSERT_EQ(code, 0);
    EXPECT_EQ(res["allsite"], Json::array({"1", "2", "3"}));
    // The parts are joined with two underscores: the option's text, the left factor if there is
    // one, the operator's label and the value. For "in" the value is put in braces.
    EXPECT_EQ(res["rules"]["1"]["name"], "客户端IP__包含__{1.1.1.1}");
    EXPECT_EQ(res["rules"]["2"]["name"], "URI参数__id__匹配开头__7");
    // between has no label, so an empty part stands between two separators and four underscores
    // appear in a row.
    EXPECT_EQ(res["rules"]["3"]["name"], "URI参数____1-2");  // an operator without a label
    const Json& r1 = res["rules"]["1"];
    EXPECT_EQ(JsonDump(r1["action"]), R"({"type":"record","response":null,"cc":null,"block_time":0})");
    // A leaf's children are an empty list here, where rules read from the table show null.
    EXPECT_EQ(JsonDump(r1["root"]),
              R"({"type":"block","logic":"or","option":null,"children":[{"type":"option","logic":"",)"
              R"("option":{"type":"ip","left_factor":"","operator":"in","right_factor":"1.1.1.1"},"children":[]}]})");
    EXPECT_EQ(r1["is_global"], 1);
    EXPECT_EQ(r1["status"], 1);
    EXPECT_EQ(r1["servers"], Json::array());
    // The examples are only returned; nothing is saved.
    EXPECT_TRUE(Rows("customize_rules").empty());
}

// Each usable entry becomes an allow rule for its own site that matches method, path and parameter
// names together.
TEST_F(CustomizeTransferTest, BlockLogEntriesBecomeAllowRules) {
    // The method is upper-cased and &amp; is decoded before the query is split, so x=1&amp;y=2&x=3
    // gives the names x and y, with x once. Path and names are percent-decoded, %7A to z, but the
    // rule's name keeps the escapes. Equal entries count as one success and no failure, and the
    // code is -1 when nothing was stored.
    struct Case {
        const char* what;
        const char* data;
        int64_t code;
        const char* reply;
        const char* conditions;  // the stored rule's "and" group, "" when none is stored
        const char* name;
    } cases[] = {
        {"two equal entries make one rule", R"([{"server_name":"1","uri":"/a?x=1&amp;y=2&x=3","method":"get"},
                                               {"server_name":"1","uri":"/a?x=1&amp;y=2&x=3","method":"get"}])",
         0, "成功将URL白名单加入自定义规则,成功1条,失败0条",
         "method eq GET | uri eq /a | param_name in x,y", "URL白名单--/a?x=1&y=2&x=3"},
        {"percent escapes in the path", R"([{"server_name":"s","uri":"/p%20q","method":"POST"}])", 0,
         "成功将URL白名单加入自定义规则,成功1条,失败0条", "method eq POST | uri eq /p q", "URL白名单--/p%20q"},
        {"absolute URL, empty query names left out", R"([{"server_name":"s","uri":"https://h.example.com/b?=1&&%7A=2","method":"Put"}])",
         0, "成功将URL白名单加入自定义规则,成功1条,失败0条", "method eq PUT | uri eq /b | param_name in z",
         "URL白名单--https://h.example.com/b?=1&&%7A=2"},
        {"nothing stored", R"([{"server_name":"s","uri":"a/b","method":"GET"},{"server_name":"","uri":"/","method":"GET"},
                               {"server_name":"s","uri":"","method":"GET"},{"server_name":"s","uri":"/","method":""}])",
         -1, "成功将URL白名单加入自定义规则,成功0条,失败4条", "", ""},
    };
    for (const auto& c : cases) {
        // Both tables are emptied for each case, so the rows and links read below belong to this
        // case alone.
        ASSERT_TRUE(pub::S("customize_rules").Where("1=1").Delete().ok());
        ASSERT_TRUE(pub::S("customize_rule_website").Where("1=1").Delete().ok());
        auto [code, res] = Call("CreateWithBlockLog", std::string(R"({"data":)") + c.data + "}");
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(res, c.reply) << c.what;
        Json rows = Rows("customize_rules");
        if (!*c.conditions) {
            EXPECT_TRUE(rows.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(rows.size(), 1u) << c.what;
        types::EntryFromDatabase row;
        // Goes through the same row type as the module, because root, action and servers are
        // stored as text and ToEntry turns them into structures.
        ASSERT_FALSE(FromJson(rows[0], row));
        auto e = row.ToEntry();
        ASSERT_TRUE(e.ok());
        std::string got;
        // The conditions sit in the first group under the root and are joined in stored order, so
        // the order of method, path and parameter names is checked too.
        for (const auto& n : *(*e->Root->Children)[0].Children)
            got += (got.empty() ? "" : " | ") + n.Opt->Type + " " + n.Opt->Operator + " " + n.Opt->RightFactor;
        EXPECT_EQ(got, c.conditions) << c.what;
        EXPECT_EQ(e->Name, c.name) << c.what;
        // Exactly one link is expected, from the rule's own id to its first server.
        EXPECT_EQ(JsonDump(Rows("customize_rule_website")), JsonDump(Json::array({StructToMap(types::WebsiteRuleLink{e->Id, e->Servers.at(0)})})));
        EXPECT_EQ(e->Src, 1);
        EXPECT_EQ(e->IsGlobal, 0);
        // The response is an object with empty fields, not the null that a rule without a response
        // shows elsewhere.
        EXPECT_EQ(JsonDump(ToJson(e->Act)),
                  R"({"type":"allow","response":{"type":"","response_id":0,"status":0,"headers":null,"body":""},"cc":null,"block_time":0})");
    }
}

}  // namespace
}  // namespace pl::modules
