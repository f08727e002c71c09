#pragma once
// Operators of custom rules: the operator word and the symbol written in rule expressions.
#include <map>
#include <string>

namespace pl::types {

// "regexp"->"regexp", "prefix"->"^=", "suffix"->"$=", "like"->"%=", "eq"->"=", "neq"->"!=",
// "in"->"in", "not_in"->"not in", "gt"->">", "egt"->">=", "lt"->"<", "elt"->"<=". Read-only.
const std::map<std::string, std::string, std::less<>>& OperatorSymbols();

}  // namespace pl::types
