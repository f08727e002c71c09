// The condition language: text to tree, and the printed text read back.
#include "types/condition_expression.h"

#include <gtest/gtest.h>

#include "core/common/json.h"
#include "core/common/record.h"
#include "types/customize.h"

namespace pl::types {
namespace {

// The tree in a short form: groups separated by " | ", conditions within a group by " & ",
// each condition as type/left_factor/operator/right_factor in brackets.
std::string Shape(const Node& root) {
    std::string out;
    for (const Node& group : *root.Children) {
        if (!out.empty() || &group != &root.Children->front()) out += " | ";
        std::string g;
        for (const Node& leaf : *group.Children) {
            if (!g.empty()) g += " & ";
            const Option& o = *leaf.Opt;
            g += "[" + o.Type + "/" + o.LeftFactor + "/" + o.Operator + "/" + o.RightFactor + "]";
        }
        out += g;
    }
    return out;
}

TEST(ConditionExpression, TextToTree) {
    struct Case {
        const char* text;
        const char* shape;
    } cases[] = {
        {"ip = '10.0.0.1' or (uri ^= '/admin' and method = 'POST')",
         "[ip//eq/10.0.0.1] | [uri//prefix//admin] & [method//eq/POST]"},
        // The first place where an operator stands decides; there the longest form wins.
        {"a >= 3", "[a//egt/3]"},
        {"a <> 3", "[a//neq/3]"},
        {"a < 3", "[a//lt/3]"},
        {"x <= 3", "[x//elt/3]"},
        {"a>=5", "[a//egt/5]"},
        {"a<>b", "[a//neq/b]"},
        {"a>=", "[a//gt/=]"},  // ">=" would leave nothing after it
        {"a = b = c", "[a//eq/b = c]"},
        {"a %= x and b $= y and c != z", "[a//like/x] & [b//suffix/y] & [c//neq/z]"},
        {"a regexp '^x$'", "[a//regexp/^x$]"},
        // Word operators need white space on both sides and are read in any letter case.
        {"param.login = 1", "[param/login/eq/1]"},
        {"IP IN {'1.1.1.1', '2.2.2.2'}", "[IP//in/1.1.1.1,2.2.2.2]"},
        {"ua NOT IN {\"a\" , b}", "[ua//not_in/a,b]"},
        {"ua not  in {x}", "[ua not//in/x]"},  // two blanks: no "not in", but "in"
        {"a in{1}", ""},
        {"a in= 1", "[a in//eq/1]"},
        {"a REGEXP x", "[a//regexp/x]"},
        {"request_header.Host = 'abc'", "[request_header/Host/eq/abc]"},
        {"a . b.c = 1", "[a/b.c/eq/1]"},
        {".x = 1", "[/x/eq/1]"},
        // Values: quotes off the ends, white space inside them kept; list items trimmed.
        {"a = ' x '", "[a//eq/ x ]"},
        {"a = \"q\"'", "[a//eq/q]"},
        {"a in {'',x, }", "[a//in/,x,]"},
        {"a in {{'x'}}", "[a//in/x]"},
        {"a = ''", "[a//eq/]"},
        // What is no condition leaves its group empty.
        {"ip =", ""},
        {"no operator here", ""},
        {"", ""},
        {"= 1", ""},
        // Parentheses: one off each end of a piece, no other meaning.
        {"((a = 1))", "[(a//eq/1)]"},
        {"(a = 1", "[a//eq/1]"},
        // Separators in any case, also inside quotes.
        {"a = 1 OR b = 2 AnD c = 3", "[a//eq/1] | [b//eq/2] & [c//eq/3]"},
        {"uri = 'a or b'", "[uri//eq/a] | "},
        {"a = 1\tor\nb = 2", "[a//eq/1] | [b//eq/2]"},
        {"a = 1 or or b = 2", "[a//eq/1] | [or b//eq/2]"},
        {"a = 1 or", "[a//eq/1 or]"},
        {"a = 1 and and = 2", "[a//eq/1] & [and//eq/2]"},
        {"  a = 1  ", "[a//eq/1]"},
    };
    for (const auto& c : cases) {
        Node root = ParseExpression(c.text);
        EXPECT_EQ(root.Type, "block");
        EXPECT_EQ(root.Logic, "or");
        EXPECT_EQ(Shape(root), c.shape) << c.text;
    }
}

TEST(ConditionExpression, TreeShapeAsTheApiGivesIt) {
    EXPECT_EQ(JsonDump(ToJson(ParseExpression("a = 1 or x"))),
              R"({"type":"block","logic":"or","option":null,"children":[{"type":"block","logic":"and","option":null,)"
              R"("children":[{"type":"option","logic":"","option":{"type":"a","left_factor":"","operator":"eq",)"
              R"("right_factor":"1"},"children":[]}]},{"type":"block","logic":"and","option":null,"children":[]}]})");
}

TEST(ConditionExpression, PrintedTextReadsBackAsTheSameConditions) {
    const char* texts[] = {
        "ip = '10.0.0.1' or (uri ^= '/admin' and method = 'POST')",
        "request_header.Host = 'abc'",
        "IP IN {'1.1.1.1', '2.2.2.2'} or a <> 3 and b >= 4",
        "a not in {x,,y} and b regexp '^(a|b)$' and c %= ' spaced '",
        "param.A.B $= .php or x <= -1",
    };
    for (const char* text : texts) {
        std::optional<Node> first = ParseExpression(text);
        const std::string printed = PrintCondition(first);
        std::optional<Node> second = ParseExpression(printed);
        EXPECT_EQ(PrintCondition(second), printed) << text;
        // Type and left factor come back in lower case, the rest as parsed.
        for (size_t g = 0; g < first->Children->size(); ++g) {
            const auto& a = *(*first->Children)[g].Children;
            const auto& b = *(*second->Children)[g].Children;
            ASSERT_EQ(a.size(), b.size()) << text;
            for (size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(b[i].Opt->Operator, a[i].Opt->Operator) << text;
                EXPECT_EQ(b[i].Opt->RightFactor, a[i].Opt->RightFactor) << text;
            }
        }
    }
    EXPECT_EQ(PrintCondition(ParseExpression("request_header.Host = 'abc'")), "request_header.host = 'abc'");
    EXPECT_EQ(PrintCondition(ParseExpression("a = 1 and b = 2")), "(a = '1' and b = '2')");
}

TEST(ConditionExpression, OperatorTables) {
    EXPECT_EQ(OperatorForms().size(), 13u);
    EXPECT_EQ(OperatorForms().at("<>"), "neq");
    EXPECT_EQ(OperatorForms().at("not in"), "not_in");
    Option o;
    o.Type = "uri";
    o.Operator = "Between";
    EXPECT_EQ(OptionToExpression(o).err().Error(), "无法将运算符【Between】转换成表达式形式");
    o.Operator = "NOT_IN";
    o.RightFactor = "a,b";
    EXPECT_EQ(OptionToExpression(o).value(), "uri not in {'a','b'}");
}

}  // namespace
}  // namespace pl::types
