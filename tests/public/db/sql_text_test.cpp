// Text rewrites of the SQL layer: ANY_VALUE on MariaDB and the written-out placeholders.
#include "public/db/sql_text.h"

#include <gtest/gtest.h>

#include "core/common/json.h"

namespace pl::db::sql {
namespace {

// The rewrite removes the function name and its parentheses but keeps all between them, spaces
// included: "( a + (b) )" becomes " a + (b) ". Quoted text, comments, longer names, a name after a
// dot and a call without its closing parenthesis stay untouched.
TEST(SqlText, AnyValueIsUnwrappedOnlyWhereItIsAFunctionCall) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"SELECT ANY_VALUE(name) AS n", "SELECT name AS n"},
        {"SELECT any_value ( a + (b) ), x", "SELECT  a + (b) , x"},
        {"SELECT ANY_VALUE(ANY_VALUE(a))", "SELECT a"},
        {"SELECT ANY_VALUE(CONCAT(a, ')'))", "SELECT CONCAT(a, ')')"},
        {"SELECT 'ANY_VALUE(a)', \"ANY_VALUE(b)\", `ANY_VALUE(c)`", "SELECT 'ANY_VALUE(a)', \"ANY_VALUE(b)\", `ANY_VALUE(c)`"},
        {"SELECT 'it\\'s ANY_VALUE(a)'", "SELECT 'it\\'s ANY_VALUE(a)'"},
        {"SELECT a -- ANY_VALUE(x)\n, ANY_VALUE(y)", "SELECT a -- ANY_VALUE(x)\n, y"},
        {"SELECT /* ANY_VALUE(x) */ 1", "SELECT /* ANY_VALUE(x) */ 1"},
        {"SELECT my_any_value(a), ANY_VALUES(b), t.ANY_VALUE(c)", "SELECT my_any_value(a), ANY_VALUES(b), t.ANY_VALUE(c)"},
        {"SELECT ANY_VALUE(a", "SELECT ANY_VALUE(a"},
        {"SELECT ANY_VALUE", "SELECT ANY_VALUE"},
    };
    for (const auto& c : cases) EXPECT_EQ(RewriteAnyValue(c.in), c.out) << c.in;
}

TEST(SqlText, PlaceholdersInsideQuotesStay) {
    // Quoting is passed in as a callback, so the same filler serves each dialect.
    const TextQuoter quote = [](std::string_view t) { return SqliteQuote(t); };
    EXPECT_EQ(FillPlaceholders("a = '?' AND b = ? AND `c?` = ? AND d = \"?\"", Args{1, "x"}, quote, false),
              "a = '?' AND b = 1 AND `c?` = 'x' AND d = \"?\"");
    EXPECT_EQ(FillPlaceholders("a = 'it''s ?' AND b = ?", Args{2.5}, quote, false), "a = 'it''s ?' AND b = 2.5");
    // The last parameter says whether a backslash escapes. Here it does, so \' does not end the
    // literal and the question mark after it is still text.
    EXPECT_EQ(FillPlaceholders("a = 'x\\' ?' AND b = ?", Args{3}, quote, true), "a = 'x\\' ?' AND b = 3");
    // True is written as 1, and a placeholder without an argument stays.
    EXPECT_EQ(FillPlaceholders("a = ? AND b = ?", Args{true}, quote, false), "a = 1 AND b = ?");
}

TEST(SqlText, PlainNumbersAndNames) {
    // Large and small numbers are written without an exponent.
    EXPECT_EQ(FormatFloatPlain(1e21), "1000000000000000000000");
    EXPECT_EQ(FormatFloatPlain(1e-7), "0.0000001");
    EXPECT_EQ(FormatFloatPlain(0.1), "0.1");
    EXPECT_EQ(FormatFloatPlain(-2), "-2");
    EXPECT_TRUE(IsPlainIdentifier("site_id2"));
    EXPECT_FALSE(IsPlainIdentifier("a.b"));
    EXPECT_FALSE(IsPlainIdentifier(""));
    EXPECT_FALSE(IsPlainIdentifier("名字"));
    EXPECT_EQ(QuoteName("id"), "`id`");
    EXPECT_EQ(QuoteName("count(*)"), "count(*)");
    EXPECT_EQ(FirstKeyword("  -- note\n /* x */ pragma journal_mode=wal"), "PRAGMA");
    // The length 7 keeps the trailing zero byte, at which a plain C string would end.
    EXPECT_EQ(MySqlQuoteOffline(std::string("a'b\\c\n\0", 7)), std::string("'a\\'b\\\\c\\n\\0'"));
    EXPECT_EQ(SqliteQuote("a'b"), "'a''b'");
}

}  // namespace
}  // namespace pl::db::sql
