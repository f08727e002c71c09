/*
 * Keeps one process-wide table that turns operator words into expression symbols.
 */
#include "types/operator_symbols.h"

namespace pl::types {

const std::map<std::string, std::string, std::less<>>& OperatorSymbols() {
    // Built once, on the first call; std::less<> lets callers look up a string_view without making
    // a temporary std::string.
    static const std::map<std::string, std::string, std::less<>> table = {
        {"regexp", "regexp"}, {"prefix", "^="}, {"suffix", "$="}, {"like", "%="},
        {"eq", "="},          {"neq", "!="},    {"in", "in"},     {"not_in", "not in"},
        {"gt", ">"},          {"egt", ">="},    {"lt", "<"},      {"elt", "<="},
    };
    return table;
}

}  // namespace pl::types
