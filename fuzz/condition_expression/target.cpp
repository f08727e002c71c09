// The condition language of custom rules over any text: the parser and the printer never crash,
// loop or recurse without bound; every tree the parser builds has the fixed two-level shape; and
// where the subjects are plain names (as every real one is) and no value begins or ends with a
// quote, the printed text reads back as the same conditions. (A subject such as "(a" does not:
// the reader takes one parenthesis off a piece.) An input that is a JSON tree goes
// through the printer, the pre-store check and the row conversion as a stored rule would.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../check.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "types/condition_expression.h"
#include "types/customize.h"

using pl::fuzz::Check;

namespace {

using pl::types::Node;
using pl::types::Option;

bool PlainName(std::string_view s, bool dots) {
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              (dots && c == '.')))
            return false;
    return true;
}

// No value (no item of a list) begins or ends with a quote, which the reader would take off.
bool Unquoted(const Option& o) {
    auto ok = [](std::string_view v) {
        return v.empty() || (v.front() != '\'' && v.front() != '"' && v.back() != '\'' && v.back() != '"');
    };
    if (o.Operator != "in" && o.Operator != "not_in") return ok(o.RightFactor);
    for (const auto& item : pl::common::Split(o.RightFactor, ','))
        if (!ok(item)) return false;
    return true;
}

// The parser's shape: root {block, or} of groups {block, and} of option leaves with a known word.
bool Conditions(const Node& root, bool& plain) {
    if (root.Type != "block" || root.Logic != "or" || root.Opt || !root.Children) return false;
    plain = true;
    for (const Node& group : *root.Children) {
        if (group.Type != "block" || group.Logic != "and" || group.Opt || !group.Children) return false;
        for (const Node& leaf : *group.Children) {
            if (leaf.Type != "option" || !leaf.Logic.empty() || !leaf.Opt || !leaf.Children || !leaf.Children->empty())
                return false;
            const Option& o = *leaf.Opt;
            if (!pl::types::OptionToExpression(o).ok()) return false;
            plain = plain && !o.Type.empty() && PlainName(o.Type, false) && PlainName(o.LeftFactor, true) &&
                    Unquoted(o);
        }
    }
    return true;
}

// Same conditions, type and left factor compared in lower case, groups without conditions left out.
bool SameConditions(const Node& a, const Node& b) {
    auto groups = [](const Node& root) {
        std::vector<const Node*> out;
        for (const Node& g : *root.Children)
            if (!g.Children->empty()) out.push_back(&g);
        return out;
    };
    const auto ga = groups(a), gb = groups(b);
    if (ga.size() != gb.size()) return false;
    for (size_t i = 0; i < ga.size(); ++i) {
        const auto& la = *ga[i]->Children;
        const auto& lb = *gb[i]->Children;
        if (la.size() != lb.size()) return false;
        for (size_t k = 0; k < la.size(); ++k) {
            const Option &x = *la[k].Opt, &y = *lb[k].Opt;
            if (pl::common::AsciiLower(x.Type) != y.Type || pl::common::AsciiLower(x.LeftFactor) != y.LeftFactor ||
                x.Operator != y.Operator || x.RightFactor != y.RightFactor)
                return false;
        }
    }
    return true;
}

void AsStoredRule(std::string_view text) {
    auto j = pl::JsonDecode(text);
    if (!j.ok()) return;
    Node root;
    if (pl::FromJson(*j, root)) return;
    pl::types::Entry e;
    e.Root = root;
    (void)e.Validate();
    (void)e.ToExpression();
    auto row = e.ToEntryFromDatabase();
    Check(row.ok());
    auto back = row->ToEntry();
    Check(back.ok() && back->ToExpression() == e.ToExpression());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) AsStoredRule(text);

    const Node first = pl::types::ParseExpression(text);
    bool plain = false;
    Check(Conditions(first, plain));
    const std::string printed = pl::types::PrintCondition(first);
    const Node second = pl::types::ParseExpression(printed);
    bool plain_again = false;
    Check(Conditions(second, plain_again));
    if (plain) {
        Check(SameConditions(first, second));
        Check(pl::types::PrintCondition(second) == printed);
    }
    return 0;
}
