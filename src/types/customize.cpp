#include "types/customize.h"

#include <functional>

#include "core/common/json.h"
#include "core/common/text.h"
#include "public/validate/validate.h"
#include "types/condition_expression.h"
#include "types/operator_symbols.h"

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

// A value the parser left an operator in front of ("uri == '/a'" gives "= '/a").
bool StartsWithOperator(std::string_view value) {
    value = common::TrimSpaceView(value);
    for (const auto& [form, _] : OperatorForms())
        if (!(form.front() >= 'a' && form.front() <= 'z') && value.substr(0, form.size()) == form) return true;
    return false;
}

Err CheckValue(const Option& o) {
    auto check = [](std::string_view v) -> Err {
        if (!StartsWithOperator(v)) return {};
        return Err("无法识别的条件值【" + std::string(v) + "】：不能以运算符开头");
    };
    if (o.Operator != "in" && o.Operator != "not_in") return check(o.RightFactor);
    for (const auto& piece : common::Split(o.RightFactor, ','))
        if (auto e = check(piece)) return e;
    return {};
}

// Groups and conditions the engine can read: no empty group, known types and operators, and
// no value that still begins with an operator.
Err CheckNode(const Node& node) {
    if (node.Type == "block") {
        if (!node.Children || node.Children->empty()) return Err("条件组为空：表达式中有无法识别的条件");
        return {};
    }
    if (node.Type != "option") return {};
    const Option o = node.Opt.value_or(Option{});
    if (o.Type.empty() || o.Operator.empty()) return Err(kEmptyRule);
    if (!ConditionTypes().count(o.Type)) return Err("无法识别的条件类型【" + o.Type + "】");
    if (!OperatorSymbols().count(o.Operator)) return Err("无法识别的运算符【" + o.Operator + "】");
    if (auto e = CheckValue(o)) return e;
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

const std::set<std::string, std::less<>>& ConditionTypes() {
    static const std::set<std::string, std::less<>> types = {
        "ip",    "ip_range", "ip_group",       "ip_belongs", "method",     "uri",
        "uri_with_param", "param_name", "param", "request_header", "user-agent", "referer", "request_header_name"};
    return types;
}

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
    return Walk(*Root, CheckNode);
}

}  // namespace pl::types
