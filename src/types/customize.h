#pragma once
// Custom rules: the tree form (Entry) that the API, the engine's rule file and the export file
// carry, the row form (EntryFromDatabase) of pl_customize_rules, and the conversions between
// them. Pure computation: no files, no database, no locks.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/record.h"

namespace pl::types {

// The rate limit of a CC rule.
struct CustomizeCc {
    int64_t Interval = 0;
    int64_t Threshold = 0;
    PL_RECORD(CustomizeCc, PL_FIELD(Interval, "interval"), PL_FIELD(Threshold, "threshold"))
};

// The reply the engine sends on a match (not the handler reply of the web framework).
struct Response {
    std::string Type;
    int64_t ResponseId = 0;
    int64_t Status = 0;
    std::optional<std::map<std::string, std::string>> Headers;  // null when absent
    std::string Body;  // for a redirect rule, the target URL
    PL_RECORD(Response, PL_FIELD(Type, "type"), PL_FIELD(ResponseId, "response_id"), PL_FIELD(Status, "status"),
              PL_FIELD(Headers, "headers"), PL_FIELD(Body, "body"))
};

struct Action {
    std::string Type;
    std::optional<types::Response> Reply;
    std::optional<CustomizeCc> Cc;
    int64_t BlockTime = 0;
    PL_RECORD(Action, PL_FIELD(Type, "type"), PL_FIELD(Reply, "response"), PL_FIELD(Cc, "cc"),
              PL_FIELD(BlockTime, "block_time"))
};

// One condition: request attribute (type), its sub-key (left_factor), operator word, value
// (for in and not_in several values joined by ",").
struct Option {
    std::string Type;
    std::string LeftFactor;
    std::string Operator;
    std::string RightFactor;
    PL_RECORD(Option, PL_FIELD(Type, "type"), PL_FIELD(LeftFactor, "left_factor"), PL_FIELD(Operator, "operator"),
              PL_FIELD(RightFactor, "right_factor"))
};

// A node of the condition tree: "block" (a group) or "option" (one condition).
struct Node {
    std::string Type;
    std::string Logic;
    std::optional<types::Option> Opt;
    std::optional<std::vector<Node>> Children;  // null when absent, [] when empty
    PL_RECORD(Node, PL_FIELD(Type, "type"), PL_FIELD(Logic, "logic"), PL_FIELD(Opt, "option"),
              PL_FIELD(Children, "children"))
};

struct EntryFromDatabase;

// What the check of a stored rule finds wrong with one condition: the part ("type", "operator"
// or "value"), that part's text as written, the kind of fault ("unknown_type",
// "unknown_operator", "operator_in_value", "empty_value", "not_ip", "not_cidr") and the check's
// own message.
struct ConditionFault {
    std::string Part;
    std::string Text;
    std::string Reason;
    std::string Message;
    PL_RECORD(ConditionFault, PL_FIELD(Part, "part"), PL_FIELD(Text, "text"), PL_FIELD(Reason, "reason"),
              PL_FIELD(Message, "message"))
};
std::optional<ConditionFault> CheckCondition(const Option& o);

// The condition types a rule may test: those the rule editor offers, in any language and kind.
const std::set<std::string, std::less<>>& ConditionTypes();

// One custom rule, tree form.
struct Entry {
    int64_t Id = 0;
    std::string Name;
    std::vector<std::string> Servers;
    int64_t CreateTime = 0;
    int64_t Priority = 0;
    int64_t Status = 0;
    int64_t IsGlobal = 0;
    int64_t Src = 0;  // 0 administrator, 1 one-click allow from the block log, 2 CC, 3 redirect
    std::string ExecutePhase;
    std::optional<types::Action> Act;
    std::optional<types::Node> Root;
    PL_RECORD(Entry, PL_FIELD(Id, "id"), PL_FIELD(Name, "name"), PL_FIELD(Servers, "servers"),
              PL_FIELD(CreateTime, "create_time"), PL_FIELD(Priority, "priority"), PL_FIELD(Status, "status"),
              PL_FIELD(IsGlobal, "is_global"), PL_FIELD(Src, "src"), PL_FIELD(ExecutePhase, "execute_phase"),
              PL_FIELD(Act, "action"), PL_FIELD(Root, "root"))

    // Row form: action and root as JSON text, servers joined by ",", an empty phase "access".
    Result<EntryFromDatabase> ToEntryFromDatabase() const;
    // The condition as expression text; conditions that cannot be printed are left out.
    std::string ToExpression() const;
    // The check every rule passes before it is stored or imported: no empty group, known
    // condition types and operators, no value that begins with an operator, well-formed
    // addresses; the message, the administrator's, names what was not understood.
    Err Validate() const;
};

// One row of pl_customize_rules (the JSON keys are the column names).
struct EntryFromDatabase {
    int64_t Id = 0;
    std::string Name;
    std::string Servers;
    int64_t CreateTime = 0;
    int64_t Priority = 0;
    int64_t Status = 0;
    int64_t IsGlobal = 0;
    int64_t Src = 0;
    std::string ExecutePhase;
    std::string Act;
    std::string Root;
    PL_RECORD(EntryFromDatabase, PL_FIELD(Id, "id"), PL_FIELD(Name, "name"), PL_FIELD(Servers, "servers"),
              PL_FIELD(CreateTime, "create_time"), PL_FIELD(Priority, "priority"), PL_FIELD(Status, "status"),
              PL_FIELD(IsGlobal, "is_global"), PL_FIELD(Src, "src"), PL_FIELD(ExecutePhase, "execute_phase"),
              PL_FIELD(Act, "action"), PL_FIELD(Root, "root"))

    // Tree form of a stored row: "null" or "{}" give an action and a root with every field empty.
    Result<Entry> ToEntry() const;
};

// A row of pl_customize_rule_website: one site of a rule that is not global.
struct WebsiteRuleLink {
    int64_t RuleId = 0;
    std::string ServerName;
    PL_RECORD(WebsiteRuleLink, PL_FIELD(RuleId, "rule_id"), PL_FIELD(ServerName, "server_name"))
};

}  // namespace pl::types
