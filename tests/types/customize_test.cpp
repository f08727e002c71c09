// The custom rule model: row and tree forms, the pre-store check and the expression printer.
#include "types/customize.h"

#include <gtest/gtest.h>

#include "core/common/json.h"
#include "core/common/record.h"

namespace pl::types {
namespace {

// Drives the rule model through its check before storing, its printer, and its conversion to and
// from the database row. Rules start as JSON text: Opt writes one option, OneGroup wraps a
// comma-separated run of them in a group under a root, and WithRoot parses the result with J and
// FromJson into an Entry. Most cases sit in tables whose what field names the failing case.
// Expected error texts and printed expressions are compared in full, so a change of wording or
// spacing in the model shows up here.
Json J(std::string_view text) { return JsonDecode(text).value(); }

// A rule whose root is the given JSON tree.
Entry WithRoot(std::string_view root) {
    // Only Root is filled; the other fields keep their defaults, which the checks on the tree do
    // not depend on.
    Entry e;
    Node n;
    // FromJson gives an error value that is false on success. A failure is recorded but does not
    // stop the test.
    EXPECT_FALSE(FromJson(J(root), n));
    e.Root = n;
    return e;
}

// A root with one group holding the given options.
std::string OneGroup(std::string_view options) {
    // The options go in as they are, so the caller puts the commas between them and an empty
    // string gives a group with an empty children list.
    return R"({"type":"block","logic":"or","children":[{"type":"block","logic":"and","children":[)" +
           std::string(options) + "]}]}";
}
// The arguments are pasted in without JSON escaping, so a double quote or backslash in one would
// break the text. The left factor comes last because most conditions have none: Opt("param", "eq",
// "5", "ID") sets it, Opt("uri", "eq", "/a") leaves it empty.
std::string Opt(std::string_view type, std::string_view op, std::string_view right, std::string_view left = "") {
    return R"({"type":"option","option":{"type":")" + std::string(type) + R"(","left_factor":")" + std::string(left) +
           R"(","operator":")" + std::string(op) + R"(","right_factor":")" + std::string(right) + R"("}})";
}

TEST(CustomizeModel, ValidateGivesTheFirstFaultInWalkOrder) {
    struct Case {
        const char* what;
        std::string root;  // empty: no root at all
        const char* error;  // "" when valid
    } cases[] = {
        {"no root", "", "不能添加空规则"},
        {"root without children", R"({"type":"block","children":[]})", "不能添加空规则"},
        {"root with null children", R"({"type":"block"})", "不能添加空规则"},
        // A group the parser could read nothing into, an unknown type or operator, or a value the
        // parser left an operator in front of: not understood, so not stored.
        {"one empty group", R"({"type":"block","children":[{"type":"block","children":[]}]})",
         "条件组为空：表达式中有无法识别的条件"},
        {"a group without children", R"({"type":"block","children":[{"type":"block"}]})",
         "条件组为空：表达式中有无法识别的条件"},
        {"type in capitals", OneGroup(Opt("URI", "eq", "/admin")), "无法识别的条件类型【URI】"},
        {"unknown operator", OneGroup(Opt("uri", "between", "/a")), "无法识别的运算符【between】"},
        {"operator in capitals", OneGroup(Opt("ip", "IN", "1.1.1.1,2.2.2.2")), "无法识别的运算符【IN】"},
        {"value after a doubled =", OneGroup(Opt("uri", "eq", "= '/admin")), "无法识别的条件值【= '/admin】：不能以运算符开头"},
        {"value after =<", OneGroup(Opt("uri", "eq", "< '/a")), "无法识别的条件值【< '/a】：不能以运算符开头"},
        {"list item after an operator", OneGroup(Opt("method", "in", "GET,!=POST")), "无法识别的条件值【!=POST】：不能以运算符开头"},
        {"anchors and wildcards are values", OneGroup(Opt("uri", "regexp", "^/admin$") + "," + Opt("uri", "like", "%adm%")), ""},
        {"every offered type", OneGroup(Opt("ip_group", "in", "Office") + "," + Opt("request_header", "eq", "x", "Host") + "," +
                                        Opt("user-agent", "like", "curl") + "," + Opt("param_name", "in", "id")), ""},
        {"list with a blank after the comma", OneGroup(Opt("ip", "in", "1.1.1.1, 2.2.2.2")),
         "客户端IP  2.2.2.2 格式错误"},
        {"empty ip", OneGroup(Opt("ip", "eq", "")), "客户端IP不能为空"},
        {"ipv6 and a list", OneGroup(Opt("ip", "not_in", "::1,10.0.0.1")), ""},
        {"address with port", OneGroup(Opt("ip", "eq", "10.0.0.1:80")), "客户端IP 10.0.0.1:80 格式错误"},
        {"range list", OneGroup(Opt("ip_range", "in", "10.0.0.0/8,1.2.3.4")),
         "IP段 1.2.3.4 格式错误，必须为CIDR表达式"},
        {"range with host bits", OneGroup(Opt("ip_range", "eq", "10.0.0.1/24")), ""},
        {"v6 range too long", OneGroup(Opt("ip_range", "eq", "::/129")), "IP段 ::/129 格式错误，必须为CIDR表达式"},
        {"empty range", OneGroup(Opt("ip_range", "in", "")), "IP段不能为空"},
        {"option node without option", OneGroup(R"({"type":"option"})"), "不能添加空规则"},
        {"empty operator", OneGroup(Opt("uri", "", "/a")), "不能添加空规则"},
        {"Option in capitals is no option", OneGroup(R"({"type":"Option"})"), ""},
        {"pre-order: first group first",
         R"({"type":"block","children":[{"type":"block","children":[)" + Opt("ip_range", "eq", "x") + "]}," +
             Opt("ip", "eq", "y") + "]}",
         "IP段 x 格式错误，必须为CIDR表达式"},
        {"an option's own children",
         OneGroup(R"({"type":"option","option":{"type":"uri","operator":"eq","right_factor":"/"},"children":[)" +
                  Opt("ip", "eq", "bad") + "]}"),
         "客户端IP bad 格式错误"},
    };
    for (const auto& c : cases) {
        // An empty text stands for an entry whose Root was never set, which differs from a root
        // that has no children; both must give the same error.
        Entry e = c.root.empty() ? Entry{} : WithRoot(c.root);
        // A valid rule yields an empty error text, so one comparison serves the accepted and the
        // refused cases.
        EXPECT_EQ(e.Validate().Error(), c.error) << c.what;
    }
}

// Unlike Validate, the printer accepts capitals and writes type, left factor and operator in lower
// case. A group with two or more printable conditions gets parentheses, one with a single
// condition does not: uri and method give "(uri = '/a' and method = 'POST')", a lone prefix gives
// "uri ^= '/admin'". Unknown operators, empty options and groups nested inside a group are left
// out, and a group with nothing left adds no piece and no "or".
TEST(CustomizeModel, ToExpressionPrintsGroupsAndSkipsWhatItCannotPrint) {
    struct Case {
        const char* what;
        std::string root;
        const char* text;
    } cases[] = {
        {"in list, capitals", OneGroup(Opt("IP", "IN", "1.1.1.1,2.2.2.0")), "ip in {'1.1.1.1','2.2.2.0'}"},
        {"prefix", OneGroup(Opt("uri", "prefix", "/admin")), "uri ^= '/admin'"},
        {"left factor in lower case", OneGroup(Opt("param", "eq", "5", "ID")), "param.id = '5'"},
        {"group and single option",
         R"({"type":"block","children":[{"type":"block","children":[)" + Opt("uri", "eq", "/a") + "," +
             Opt("method", "eq", "POST") + "]}," + Opt("ip", "neq", "1.2.3.4") + "]}",
         "(uri = '/a' and method = 'POST') or ip != '1.2.3.4'"},
        {"group of unknown operators leaves no empty piece",
         R"({"type":"block","children":[{"type":"block","children":[)" + Opt("a", "between", "1") + "," +
             Opt("b", "sort_of", "2") + "]}," + Opt("ip", "eq", "1.1.1.1") + "]}",
         "ip = '1.1.1.1'"},
        {"empty values", OneGroup(Opt("a", "in", "") + "," + Opt("b", "eq", "")), "(a in {''} and b = '')"},
        {"quote inside", OneGroup(Opt("uri", "like", "it's")), "uri %= 'it's'"},
        {"nested group and empty option skipped",
         OneGroup(R"({"type":"block","children":[)" + Opt("x", "eq", "1") + R"(]},{"type":"option"},)" +
                  Opt("y", "lt", "2")),
         "y < '2'"},
        {"block in capitals is a group", R"({"children":[{"type":"BLOCK","children":[)" + Opt("a", "not_in", "x,y") + "]}]}",
         "a not in {'x','y'}"},
        {"empty group", R"({"type":"block","children":[{"type":"block","children":[]}]})", ""},
        {"other child types", R"({"children":[{"type":"leaf","option":{"type":"a","operator":"eq"}}]})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(WithRoot(c.root).ToExpression(), c.text) << c.what;
    // An entry without a root prints as empty text and is not an error.
    EXPECT_EQ(Entry{}.ToExpression(), "");
}

// Goes from entry to row and back, then compares the whole JSON text, so the order of keys is
// checked along with the values.
TEST(CustomizeModel, RowAndTreeFormsConvertBothWays) {
    Entry e = WithRoot(OneGroup(Opt("uri", "eq", "/<a>")));
    e.Id = 7;
    e.Name = "n";
    e.Servers = {"site_a", "site_b"};
    e.CreateTime = 100;
    e.Priority = 3;
    e.Status = 1;
    e.Src = 2;
    // Act starts without a value and has to be given one before its members are set through the
    // arrow.
    e.Act = Action{};
    e.Act->Type = "deny";
    // The order is interval, then threshold, as the JSON of the action below shows.
    e.Act->Cc = CustomizeCc{60, 120};
    auto row = e.ToEntryFromDatabase();
    // Stops the test on failure, since the lines below read the row through the result.
    ASSERT_TRUE(row.ok()) << row.err().Error();
    EXPECT_EQ(row->Servers, "site_a,site_b");
    // The entry was given no phase, yet the row carries "access".
    EXPECT_EQ(row->ExecutePhase, "access");
    // The response was never set and is written as null, not left out; the same goes for a block
    // time of 0.
    EXPECT_EQ(row->Act, R"({"type":"deny","response":null,"cc":{"interval":60,"threshold":120},"block_time":0})");
    EXPECT_EQ(row->Id, 7);
    auto back = row->ToEntry();
    ASSERT_TRUE(back.ok()) << back.err().Error();
    // The joined text "site_a,site_b" has to split into the same two names in the same order.
    EXPECT_EQ(back->Servers, (std::vector<std::string>{"site_a", "site_b"}));

    // The record's key order is the one the engine file and the export carry.
    EXPECT_EQ(JsonDump(ToJson(*back)),
              R"({"id":7,"name":"n","servers":["site_a","site_b"],"create_time":100,"priority":3,"status":1,)"
              R"("is_global":0,"src":2,"execute_phase":"access","action":{"type":"deny","response":null,)"
              R"("cc":{"interval":60,"threshold":120},"block_time":0},"root":{"type":"block","logic":"or","option":null,)"
              R"("children":[{"type":"block","logic":"and","option":null,"children":[{"type":"option","logic":"",)"
              R"("option":{"type":"uri","left_factor":"","operator":"eq","right_factor":"/\u003ca\u003e"},)"
              R"("children":null}]}]}})");
}

// Reading keeps what is stored: "a,,b" gives three servers with an empty one in the middle, " x"
// keeps its blank, and an empty phase stays empty. Empty servers text is the exception, giving no
// servers and not one empty name. For action and root, "{}" and "null" both read as a record with
// default fields.
TEST(CustomizeModel, StoredTextsReadBack) {
    struct Case {
        const char* servers;
        const char* phase;
        const char* action;
        const char* root;
        const char* json;  // the entry's servers, phase, action and root as written
    } cases[] = {
        {"", "", "{}", "{}",
         R"([],"",{"type":"","response":null,"cc":null,"block_time":0},{"type":"","logic":"","option":null,"children":null})"},
        {"a,,b", "header_filter", "null", "null",
         R"(["a","","b"],"header_filter",{"type":"","response":null,"cc":null,"block_time":0},{"type":"","logic":"","option":null,"children":null})"},
        {" x", "access", R"({"type":"allow","response":{"type":"","response_id":0,"status":0,"headers":{"b":"2","a":"1"},"body":""}})",
         R"({"type":"block","children":[]})",
         R"([" x"],"access",{"type":"allow","response":{"type":"","response_id":0,"status":0,"headers":{"a":"1","b":"2"},"body":""},"cc":null,"block_time":0},{"type":"block","logic":"","option":null,"children":[]})"},
    };
    for (const auto& c : cases) {
        EntryFromDatabase row;
        row.Servers = c.servers;
        row.ExecutePhase = c.phase;
        row.Act = c.action;
        row.Root = c.root;
        auto e = row.ToEntry();
        // The entry is read right after this, so a row that fails to convert ends the whole test
        // and the remaining cases do not run.
        ASSERT_TRUE(e.ok()) << e.err().Error();
        Json j = ToJson(*e);
        // Only the four fields that come from the case are joined, in the order servers, phase,
        // action, root; the rest of the entry keeps its defaults and is left out.
        std::string got = JsonDump(j["servers"]) + "," + JsonDump(j["execute_phase"]) + "," + JsonDump(j["action"]) +
                          "," + JsonDump(j["root"]);
        EXPECT_EQ(got, c.json) << c.servers;
    }
    // Empty text, cut-off JSON, an array, and an object whose type is a number where a text
    // belongs. The last one shows that a wrong kind of value is an error and is not replaced by a
    // default.
    for (const char* bad : {"", "{", "[1]", R"({"type":5})"}) {
        EntryFromDatabase row;
        // The other column holds "{}", which the cases above show to be readable, so a failure can
        // only come from the bad one.
        row.Act = "{}";
        row.Root = bad;
        EXPECT_FALSE(row.ToEntry().ok()) << bad;
        // Root has to be readable again before the bad text goes into the action, or the second
        // check would pass because of the root alone.
        row.Root = "{}";
        row.Act = bad;
        EXPECT_FALSE(row.ToEntry().ok()) << bad;
    }
}

}  // namespace
}  // namespace pl::types
