/*
 * Converts rule conditions between expression text and a two-level tree: an "or" root, "and"
 * blocks below it and one option per condition. Reading splits the text at "or", then at "and",
 * and finds the operator in each part; ParseExpression builds the tree from those pieces. Printing
 * walks the tree and writes each option through OptionToExpression. Both directions rest on
 * OperatorSymbols, which reading uses inverted through OperatorForms.
 */
#include "types/condition_expression.h"

#include <vector>

#include "core/common/text.h"
#include "types/customize.h"
#include "types/operator_symbols.h"

namespace pl::types {
namespace {

// White space around separators and word operators: the regular-expression class \s.
bool IsSep(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Splits at every "\s+word\s+" (word in any letter case), leftmost first, without overlaps.
std::vector<std::string_view> SplitOnWord(std::string_view s, std::string_view word) {
    std::vector<std::string_view> out;
    size_t start = 0, i = 0;
    // For "a or b" and the word "or", the blank at 1 starts the match, the word lies at 2 to 3 and
    // the next piece starts at 5, giving "a" and "b".
    while (i < s.size()) {
        if (!IsSep(s[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && IsSep(s[j])) ++j;
        const size_t after = j + word.size();
        if (after < s.size() && IsSep(s[after]) && common::EqualFoldAscii(s.substr(j, word.size()), word)) {
            size_t k = after;
            while (k < s.size() && IsSep(s[k])) ++k;
            out.push_back(s.substr(start, i - start));
            // The white space after the word is used up, so it cannot open the next match: "a or
            // or b" gives "a" and "or b".
            start = i = k;
            continue;
        }
        i = j;  // a match cannot start later inside the same run of white space
    }
    // The remainder is added even when empty, so the result has at least one piece.
    out.push_back(s.substr(start));
    return out;
}

std::string_view TrimChars(std::string_view s, std::string_view set) {
    while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

struct FoundOperator {
    size_t pos = 0;
    size_t len = 0;
    // Points into the static table of OperatorForms, so it stays valid after the search.
    const std::string* word = nullptr;
};

// The first position (from the second character) where an operator form stands with at least
// one character after it; the longest form there. Word forms need white space on both sides.
std::optional<FoundOperator> FindOperator(std::string_view part) {
    const auto& forms = OperatorForms();
    for (size_t p = 1; p + 1 < part.size(); ++p) {
        // Setting bit 0x20 folds ASCII letters to lower case. This is a quick filter ahead of the
        // table: a new operator form that begins with another character is not found until that
        // character is added here.
        const char c = static_cast<char>(part[p] | 0x20);
        if (c != 'r' && c != 'i' && c != 'n' && part[p] != '^' && part[p] != '$' && part[p] != '%' &&
            part[p] != '=' && part[p] != '!' && part[p] != '<' && part[p] != '>')
            continue;
        std::optional<FoundOperator> best;
        for (const auto& [form, word] : forms) {
            if (p + form.size() >= part.size()) continue;
            if (!common::EqualFoldAscii(part.substr(p, form.size()), form)) continue;
            const bool is_word = form.front() >= 'a' && form.front() <= 'z';
            if (is_word && !(IsSep(part[p - 1]) && IsSep(part[p + form.size()]))) continue;
            // Taking the longest form keeps "<>" from being read as a shorter form that begins
            // with "<".
            if (!best || form.size() > best->len) best = FoundOperator{p, form.size(), &word};
        }
        if (best) return best;
    }
    return std::nullopt;
}

// Nothing is returned when no operator is found. As an example, "header.Host <> 'a.b'" gives type
// "header", left factor "Host", operator "neq" and right factor "a.b".
std::optional<Option> ReadCondition(std::string_view part) {
    const auto found = FindOperator(part);
    if (!found) return std::nullopt;
    Option o;
    const std::string_view left = common::TrimSpaceView(part.substr(0, found->pos));
    // Only the first dot divides the left side; later dots stay in the left factor.
    const size_t dot = left.find('.');
    if (dot == std::string_view::npos) {
        o.Type = std::string(left);
    } else {
        o.Type = common::TrimSpace(left.substr(0, dot));
        o.LeftFactor = common::TrimSpace(left.substr(dot + 1));
    }
    o.Operator = *found->word;
    const std::string_view right = common::TrimSpaceView(part.substr(found->pos + found->len));
    if (o.Operator == "in" || o.Operator == "not_in") {
        // The list is stored without braces, quotes or outer blanks: "{'a', 'b'}" becomes "a,b",
        // the form that OptionToExpression splits again at the commas.
        const auto items = common::Split(common::TrimSpaceView(TrimChars(right, "{}")), ',');
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) o.RightFactor += ',';
            o.RightFactor += common::TrimSpaceView(TrimChars(common::TrimSpaceView(items[i]), "'\""));
        }
    } else {
        o.RightFactor = std::string(TrimChars(right, "'\""));
    }
    return o;
}

Node Block(const char* logic) {
    Node n;
    n.Type = "block";
    n.Logic = logic;
    // Gives the block an empty child list, so that callers can add to it without a check.
    n.Children.emplace();
    return n;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& OperatorForms() {
    static const std::map<std::string, std::string, std::less<>> table = [] {
        std::map<std::string, std::string, std::less<>> t;
        // emplace keeps the first entry, so if two words share a symbol, the first one met is the
        // one read back.
        for (const auto& [word, symbol] : OperatorSymbols()) t.emplace(symbol, word);
        // A second spelling for reading only; printing takes its symbol from OperatorSymbols.
        t.emplace("<>", "neq");
        return t;
    }();
    return table;
}

std::vector<ExpressionPiece> ExpressionPieces(std::string_view text) {
    std::vector<ExpressionPiece> out;
    size_t group = 0;
    // "(a = '1' and b = '2') or c = '3'" gives three pieces, with groups 0, 0 and 1.
    for (std::string_view piece : SplitOnWord(common::TrimSpaceView(text), "or")) {
        // At most one parenthesis is taken from each end, each independently of the other.
        if (!piece.empty() && piece.front() == '(') piece.remove_prefix(1);
        if (!piece.empty() && piece.back() == ')') piece.remove_suffix(1);
        piece = common::TrimSpaceView(piece);
        // A part without a readable condition is still listed, with its text and an empty option.
        for (std::string_view part : SplitOnWord(piece, "and"))
            out.push_back(ExpressionPiece{std::string(common::TrimSpaceView(part)), group, ReadCondition(part)});
        ++group;
    }
    return out;
}

Node ParseExpression(std::string_view text) {
    Node root = Block("or");
    // Groups arrive in ascending order, so after the blocks are filled up the last one is the
    // piece's own.
    for (auto& piece : ExpressionPieces(text)) {
        while (root.Children->size() <= piece.group) root.Children->push_back(Block("and"));
        // The block was added before this skip, so a group with no readable condition remains as
        // an empty "and" block, which PrintCondition leaves out.
        if (!piece.option) continue;
        Node leaf;
        leaf.Type = "option";
        leaf.Opt = std::move(*piece.option);
        leaf.Children.emplace();
        root.Children->back().Children->push_back(std::move(leaf));
    }
    return root;
}

Result<std::string> OptionToExpression(const Option& option) {
    // Type, left factor and operator are matched and printed in lower case; the right factor keeps
    // its case.
    std::string left = common::AsciiLower(option.Type);
    if (!option.LeftFactor.empty()) left += "." + common::AsciiLower(option.LeftFactor);
    const std::string word = common::AsciiLower(option.Operator);
    const auto& symbols = OperatorSymbols();
    const auto it = symbols.find(word);
    if (it == symbols.end()) return Err("无法将运算符【" + option.Operator + "】转换成表达式形式");
    std::string value;
    if (word == "in" || word == "not_in") {
        value = "{'";
        // Each comma closes one quoted item and opens the next: "a,b" becomes {'a','b'}, and an
        // empty factor becomes {''}.
        for (char c : option.RightFactor) value += c == ',' ? std::string("','") : std::string(1, c);
        value += "'}";
    } else {
        value = "'" + option.RightFactor + "'";
    }
    return left + " " + it->second + " " + value;
}

std::string PrintCondition(const std::optional<Node>& root) {
    if (!root || !root->Children) return {};
    std::string out;
    auto add = [&out](const std::string& piece) {
        if (!out.empty()) out += " or ";
        out += piece;
    };
    // Logic is not consulted: the root's children are joined with "or" and a block's conditions
    // with "and". Blocks nested inside a block are passed over.
    for (const Node& child : *root->Children) {
        const std::string type = common::AsciiLower(child.Type);
        if (type == "block") {
            if (!child.Children) continue;
            std::vector<std::string> conditions;
            for (const Node& leaf : *child.Children) {
                if (leaf.Type == "block" || !leaf.Opt) continue;
                auto text = OptionToExpression(*leaf.Opt);
                // An option whose operator has no symbol is left out of the text, without an
                // error.
                if (text.ok()) conditions.push_back(std::move(*text));
            }
            // Skipping the empty block avoids a bare "()" or a stray " or ".
            if (conditions.empty()) continue;
            // Parentheses are written only around two or more conditions, as in "(x and y) or z".
            if (conditions.size() == 1) {
                add(conditions.front());
                continue;
            }
            std::string group = "(";
            for (size_t i = 0; i < conditions.size(); ++i) group += (i ? " and " : "") + conditions[i];
            add(group + ")");
        } else if (type == "option" && child.Opt) {
            auto text = OptionToExpression(*child.Opt);
            if (text.ok()) add(*text);
        }
    }
    return out;
}

}  // namespace pl::types
