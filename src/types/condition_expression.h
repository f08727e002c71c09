#pragma once
// The one-line condition language of custom rules, both directions:
//
//   ip = '10.0.0.1' or (uri ^= '/admin' and method = 'POST')
//
// A disjunction (" or ") of conjunctions (" and "), each optionally in one pair of parentheses,
// of conditions "type[.left_factor] operator value". Separators are the words or/and in any
// letter case with white space on both sides; word operators (regexp, in, not in) need white
// space on both sides too. The parser never fails: what does not read as a condition is left
// out. The printer writes what the parser reads.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "types/customize.h"

namespace pl::types {

// Operator as written in expression text (lower case) -> operator word. The inverse of
// OperatorSymbols() plus "<>" as a second form of neq. Read-only.
const std::map<std::string, std::string, std::less<>>& OperatorForms();

// Text -> tree: a root {block, or} with one {block, and} group per or-piece, each holding one
// {option} node per condition read.
Node ParseExpression(std::string_view text);

// One piece of the text as ParseExpression cuts it (at " or ", then " and "): its text, the
// or-piece it stands in (from 0) and the condition read from it, none where it was left out.
struct ExpressionPiece {
    std::string text;
    size_t group = 0;
    std::optional<Option> option;
};
std::vector<ExpressionPiece> ExpressionPieces(std::string_view text);

// One condition as text, or "无法将运算符【<operator>】转换成表达式形式" when the operator has no symbol.
Result<std::string> OptionToExpression(const Option& option);

// Tree -> text: the root's groups and single options joined by " or ", a group of several
// conditions in parentheses. Nested groups and conditions that cannot be printed are left out.
std::string PrintCondition(const std::optional<Node>& root);

}  // namespace pl::types
