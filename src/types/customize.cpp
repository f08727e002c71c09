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

// The first value of an ip or ip_range condition that valid refuses: its one value, or a piece
// of an in/not_in list.
std::optional<std::string> BadAddress(const Option& o, const std::function<bool(std::string_view)>& valid) {
    if (o.Operator != "in" && o.Operator != "not_in") {
        if (!valid(o.RightFactor)) return o.RightFactor;
        return std::nullopt;
    }
    for (const auto& piece : common::Split(o.RightFactor, ','))
        if (!valid(piece)) return piece;
    return std::nullopt;
}

bool IsOperatorChar(char c) { return std::string_view("=!^$%<>~").find(c) != std::string_view::npos; }

// A value the parser left an operator in front of ("uri == '/a'" gives "= '/a"): the operator as
// written, the condition's own and what the value begins with ("=="), or none.
std::optional<std::string> OperatorInValue(const Option& o, std::string_view value) {
    value = common::TrimSpaceView(value);
    bool found = false;
    for (const auto& [form, _] : OperatorForms())
        found = found || (!(form.front() >= 'a' && form.front() <= 'z') && value.substr(0, form.size()) == form);
    if (!found) return std::nullopt;
    size_t n = 0;
    while (n < value.size() && IsOperatorChar(value[n])) ++n;
    const auto symbol = OperatorSymbols().find(o.Operator);
    return (symbol == OperatorSymbols().end() ? std::string() : symbol->second) + std::string(value.substr(0, n));
}

ConditionFault Fault(const char* part, std::string text, const char* reason, std::string message) {
    return ConditionFault{part, std::move(text), reason, std::move(message)};
}

// Groups and conditions the engine can read: no empty group, and every condition as
// CheckCondition says.
Err CheckNode(const Node& node) {
    if (node.Type == "block") {
        if (!node.Children || node.Children->empty()) return Err("条件组为空：表达式中有无法识别的条件");
        return {};
    }
    if (node.Type != "option") return {};
    if (auto fault = CheckCondition(node.Opt.value_or(Option{}))) return Err(fault->Message);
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

// Known types and operators, no value that still begins with an operator, well-formed addresses.
std::optional<ConditionFault> CheckCondition(const Option& o) {
    if (o.Type.empty()) return Fault("type", "", "unknown_type", kEmptyRule);
    if (o.Operator.empty()) return Fault("operator", "", "unknown_operator", kEmptyRule);
    if (!ConditionTypes().count(o.Type)) return Fault("type", o.Type, "unknown_type", "无法识别的条件类型【" + o.Type + "】");
    if (!OperatorSymbols().count(o.Operator))
        return Fault("operator", o.Operator, "unknown_operator", "无法识别的运算符【" + o.Operator + "】");
    const bool list = o.Operator == "in" || o.Operator == "not_in";
    for (const auto& value : list ? common::Split(o.RightFactor, ',') : std::vector<std::string>{o.RightFactor})
        if (auto written = OperatorInValue(o, value))
            return Fault("operator", *written, "operator_in_value",
                         "无法识别的条件值【" + value + "】：不能以运算符开头");
    if (o.Type == "ip") {
        if (o.RightFactor.empty()) return Fault("value", "", "empty_value", "客户端IP不能为空");
        if (auto bad = BadAddress(o, validate::IsIpText)) return Fault("value", *bad, "not_ip", "客户端IP " + *bad + " 格式错误");
    }
    if (o.Type == "ip_range") {
        if (o.RightFactor.empty()) return Fault("value", "", "empty_value", "IP段不能为空");
        if (auto bad = BadAddress(o, validate::IsCidr))
            return Fault("value", *bad, "not_cidr", "IP段 " + *bad + " 格式错误，必须为CIDR表达式");
    }
    return std::nullopt;
}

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
