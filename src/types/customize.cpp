#include "types/customize.h"

#include <functional>

#include "core/common/json.h"
#include "core/common/text.h"
#include "public/validate/validate.h"
#include "types/condition_expression.h"

namespace pl::types {
namespace {

constexpr const char* kEmptyRule = "不能添加空规则";

template <class T>
Err DecodeInto(const std::string& text, T& out) {
    auto j = JsonDecode(text);
    if (!j.ok()) return j.err();
    return FromJson(*j, out);
}

// The addresses of an ip or ip_range condition: one value, or each piece of an in/not_in list.
Err CheckAddresses(const Option& o, const std::function<bool(std::string_view)>& valid, const std::string& what,
                   const char* suffix) {
    auto check = [&](const std::string& v) -> Err {
        if (!valid(v)) return Err(what + " " + v + " " + suffix);
        return {};
    };
    if (o.Operator != "in" && o.Operator != "not_in") return check(o.RightFactor);
    for (const auto& piece : common::Split(o.RightFactor, ','))
        if (auto e = check(piece)) return e;
    return {};
}

Err CheckOption(const Node& node) {
    if (node.Type != "option") return {};
    const Option o = node.Opt.value_or(Option{});
    if (o.Type.empty() || o.Operator.empty()) return Err(kEmptyRule);
    if (o.Type == "ip") {
        if (o.RightFactor.empty()) return Err("客户端IP不能为空");
        return CheckAddresses(o, validate::IsIpText, "客户端IP", "格式错误");
    }
    if (o.Type == "ip_range") {
        if (o.RightFactor.empty()) return Err("IP段不能为空");
        return CheckAddresses(o, validate::IsCidr, "IP段", "格式错误，必须为CIDR表达式");
    }
    return {};
}

// The fields the tree and the row forms hold alike.
template <class From, class To>
void CopyPlainFields(const From& from, To& to) {
    to.Id = from.Id;
    to.Name = from.Name;
    to.CreateTime = from.CreateTime;
    to.Priority = from.Priority;
    to.Status = from.Status;
    to.IsGlobal = from.IsGlobal;
    to.Src = from.Src;
    to.ExecutePhase = from.ExecutePhase;
}

// Visits the node and then its descendants depth-first in pre-order until visit gives an error.
// Kept iterative: a stored tree of any depth must not exhaust the stack.
Err Walk(const Node& root, const std::function<Err(const Node&)>& visit) {
    std::vector<const Node*> stack{&root};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        if (auto e = visit(*n)) return e;
        if (n->Children)
            for (auto it = n->Children->rbegin(); it != n->Children->rend(); ++it) stack.push_back(&*it);
    }
    return {};
}

}  // namespace

Result<EntryFromDatabase> Entry::ToEntryFromDatabase() const {
    EntryFromDatabase row;
    auto action = JsonEncode(ToJson(Act));
    if (!action.ok()) return action.err();
    auto root = JsonEncode(ToJson(Root));
    if (!root.ok()) return root.err();
    row.Act = std::move(*action);
    row.Root = std::move(*root);
    for (size_t i = 0; i < Servers.size(); ++i) row.Servers += (i ? "," : "") + Servers[i];
    CopyPlainFields(*this, row);
    row.ExecutePhase = ExecutePhase.empty() ? "access" : ExecutePhase;
    return row;
}

Result<Entry> EntryFromDatabase::ToEntry() const {
    Entry e;
    Action action;
    if (auto err = DecodeInto(Act, action)) return err;
    Node root;
    if (auto err = DecodeInto(Root, root)) return err;
    e.Act = std::move(action);
    e.Root = std::move(root);
    if (!Servers.empty()) e.Servers = common::Split(Servers, ',');
    CopyPlainFields(*this, e);
    return e;
}

std::string Entry::ToExpression() const { return PrintCondition(Root); }

Err Entry::Validate() const {
    if (!Root || !Root->Children || Root->Children->empty()) return Err(kEmptyRule);
    return Walk(*Root, CheckOption);
}

}  // namespace pl::types
