// Custom rules in and out: the export download, the import of such a file, example rules for
// the editor and one-click allow rules made from block-log entries.
#include <cstdio>
#include <set>
#include <tuple>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/http_types.h"
#include "core/logging/logging.h"
#include "core/multipart.h"
#include "core/request.h"
#include "modules/customize.h"
#include "public/database.h"
#include "public/html_unescape.h"
#include "public/dates.h"
#include "public/validate/url.h"
#include "types/customize.h"

namespace pl::modules {
namespace {

struct Example {
    std::string LeftFactor;
    std::string RightFactor;
    PL_RECORD(Example, PL_FIELD(LeftFactor, "left_factor"), PL_FIELD(RightFactor, "right_factor"))
};
struct ExampleOption {
    std::string Type;
    std::string Text;
    std::vector<std::string> Operators;
    // Keyed by operator name. ExportExample looks up each entry of Operators here and skips those
    // without a match.
    std::map<std::string, Example> Examples;
    PL_RECORD(ExampleOption, PL_FIELD(Type, "type"), PL_FIELD(Text, "text"), PL_FIELD(Operators, "operators"),
              PL_FIELD(Examples, "examples"))
};
struct ExampleParams {
    std::vector<ExampleOption> Options;
    PL_RECORD(ExampleParams, PL_FIELD(Options, "options"))
};

// One blocked request: site id, request URI as logged, method.
struct BlockLogEntry {
    std::string ServerName;
    std::string Uri;
    std::string Method;
    PL_RECORD(BlockLogEntry, PL_FIELD(ServerName, "server_name"), PL_FIELD(Uri, "uri"), PL_FIELD(Method, "method"))
};
struct BlockLogParams {
    std::vector<BlockLogEntry> Data;
    PL_RECORD(BlockLogParams, PL_FIELD(Data, "data"))
};

// Built once on the first call and shared afterwards. An operator absent from this table gets an
// empty label in ExportExample instead of failing the request.
const std::map<std::string, std::string, std::less<>>& OperatorLabels() {
    static const std::map<std::string, std::string, std::less<>> labels = {
        {"regexp", "正则表达式"}, {"prefix", "匹配开头"}, {"suffix", "匹配结尾"}, {"like", "模糊匹配"},
        {"eq", "等于/完全匹配"},  {"neq", "不等于"},      {"in", "包含"},         {"not_in", "不包含"},
        {"gt", "大于"},           {"egt", "大于或等于"},  {"lt", "小于"},         {"elt", "小于或等于"},
    };
    return labels;
}

// A leaf of the rule tree. Children is given an empty list rather than left unset, so a leaf still
// carries a child list.
types::Node OptionNode(types::Option o) {
    types::Node n;
    n.Type = "option";
    n.Opt = std::move(o);
    n.Children.emplace();
    return n;
}

types::Node BlockNode(const char* logic, std::vector<types::Node> children) {
    types::Node n;
    n.Type = "block";
    n.Logic = logic;
    n.Children = std::move(children);
    return n;
}

std::string Today() {
    const pub::CivilTime t = pub::TimeZone::Local().ToCivil(clock::Unix());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
    return buf;
}

// Parameter names of a query, decoded, each once, in the order they first appear.
std::vector<std::string> QueryNames(std::string_view raw) {
    // "a=1&b=2&a=3" gives a, b: the set rejects the second a, while the vector keeps the order of
    // first appearance.
    std::vector<std::string> names;
    std::set<std::string> seen;
    while (!raw.empty()) {
        const size_t amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        // After the last pair there is no '&', and raw has to become empty here or the loop would
        // not end.
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        // A pair without '=' counts as a name as a whole, so "flag&x=1" gives flag and x.
        auto name = core::QueryUnescape(pair.substr(0, pair.find('=')));
        // A name that is empty or cannot be decoded is dropped without failing the whole query.
        if (!name.ok() || name->empty()) continue;
        if (seen.insert(*name).second) names.push_back(*name);
    }
    return names;
}

// The one-click allow rule of a blocked request, or the reason there is none.
Result<types::Entry> AllowRuleOf(const BlockLogEntry& b) {
    // Unescaping has to come before parsing. In "/a?x=1&amp;y=2" the split at '&' would otherwise
    // yield the names x and "amp;y" instead of x and y.
    const std::string uri = pub::HtmlUnescape(b.Uri);
    auto parsed = validate::ParseRequestUri(uri);
    if (!parsed.ok()) return Err("加入白名单失败：无法解析URI " + parsed.err().Error());
    std::vector<types::Node> conditions;
    conditions.push_back(OptionNode({"method", "", "eq", common::AsciiUpper(b.Method)}));
    conditions.push_back(OptionNode({"uri", "", "eq", parsed->path}));
    // Only parameter names enter the rule, not their values. A GET of "/a?x=1&y=2&x=3" becomes
    // method eq GET, uri eq /a and param_name in "x,y"; without a query the third condition is
    // left out.
    const auto names = QueryNames(parsed->raw_query);
    if (!names.empty()) {
        std::string joined;
        for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
        conditions.push_back(OptionNode({"param_name", "", "in", joined}));
    }
    types::Entry e;
    e.Name = "URL白名单--" + uri;
    e.Servers = {b.ServerName};
    e.CreateTime = clock::Unix();
    e.Status = 1;
    e.IsGlobal = 0;
    e.Src = 1;
    e.ExecutePhase = "access";
    // Act must hold a value before the lines below can write through it.
    e.Act = types::Action{};
    e.Act->Type = "allow";
    e.Act->Reply = types::Response{};
    // The conditions sit in one "and" block, so all of them must hold; the outer "or" has that
    // block as its single child.
    e.Root = BlockNode("or", {BlockNode("and", std::move(conditions))});
    return e;
}

}  // namespace

// Writes the complete rule list into one JSON file in the form Import reads back, with the local
// date in the file name.
core::ResponsePtr Customize::Export(core::Request& r) {
    auto rules = loadRules();
    if (!rules.ok()) return core::Fail(rules.err());
    // No rules export as null, which import refuses as empty data.
    auto bytes = JsonEncode(rules->empty() ? Json(nullptr) : ToJson(*rules));
    if (!bytes.ok()) return core::Fail(bytes.err());
    return core::Download("自定义规则__" + Today() + ".json", std::move(*bytes));
}

// Works in two passes: decode and check the whole file, then insert. A bad rule anywhere in the
// file therefore stops the import before the database is touched.
core::ResponsePtr Customize::Import(core::Request& r) {
    auto form = core::ParseMultipartForm(r);
    if (!form.ok()) return core::Fail("导入规则失败：文件大小不合法");
    const core::FormFile* file = form->File("customize_rule");
    if (!file) return core::Fail(std::string("导入规则失败：文件读取失败 ") + core::kNoSuchFile);
    const std::string& name = file->Filename;
    // The length test comes first because size() - 5 is unsigned and would wrap for shorter names.
    // The comparison is case-sensitive: "a.json" passes, "a.JSON" does not.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0)
        return core::Fail("导入规则失败：无效的规则文件 - 1");
    if (file->Content.empty()) return core::Fail("不能导入空文件");
    std::vector<types::Entry> rules;
    auto decoded = JsonDecode(file->Content);
    if (!decoded.ok()) return core::Fail("文件格式错误：" + decoded.err().Error());
    if (auto e = FromJson(*decoded, rules)) return core::Fail("文件格式错误：" + e.Error());
    if (rules.empty()) return core::Fail("不能导入空数据");

    // Every rule is checked as a new one would be, before anything is stored.
    std::vector<types::EntryFromDatabase> rows;
    for (size_t i = 0; i < rules.size(); ++i) {
        const auto& rule = rules[i];
        // Positions in messages count from 1, so the rule at index 0 is reported as number 1
        // together with its name.
        const std::string which = "第" + std::to_string(i + 1) + "条规则【" + rule.Name + "】：";
        if (rule.Id == 0) return core::Fail("导入数据失败：" + which + "无效的数据");
        if (auto e = CheckNewCustomizeRule(rule)) return core::Fail("导入数据失败：" + which + e.Error());
        auto row = rule.ToEntryFromDatabase();
        if (!row.ok()) return core::Fail("导入数据失败：" + which + row.err().Error());
        // The suffix goes on the converted row, after the check, so CheckNewCustomizeRule judges
        // the name as it stands in the file.
        row->Name += "__FROM_IMPORT";
        rows.push_back(std::move(*row));
    }
    // The first failed insert ends the loop, and its error is handed back to commitAndSync.
    auto out = commitAndSync([&](db::Sqlite& conn) -> Err {
        for (const auto& row : rows) {
            auto id = InsertCustomizeRule(conn, row);
            if (!id.ok()) return id.err();
        }
        return {};
    });
    // Storing and syncing are reported separately, so a failure to write the configuration file is
    // told apart from a failed insert.
    if (out.stored) return core::Fail("导入数据失败：" + out.stored.Error());
    if (out.synced) return core::Fail("导入数据失败: 同步配置文件失败 " + out.synced.Error());
    return core::Success("导入成功");
}

// Builds sample rules from the options the editor sends and returns them without storing anything.
// There is one rule for each pair of option and operator that has an example.
core::ResponsePtr Customize::ExportExample(core::Request& r) {
    ExampleParams p;
    if (auto e = core::GetParamsFromRequestToStruct(r, p)) return core::Fail(e);
    const int64_t now = clock::Unix();
    types::Action record;
    record.Type = "record";
    Json rules = Json::object();
    Json all = Json::array();
    int64_t number = 0;
    for (const auto& option : p.Options) {
        for (const auto& op : option.Operators) {
            auto ex = option.Examples.find(op);
            if (ex == option.Examples.end()) continue;
            const Example& example = ex->second;
            types::Entry e;
            // The number rises only after the skip above, so ids run from 1 without gaps. With
            // operators eq and in and an example just for in, the in rule gets id 1.
            e.Id = ++number;
            e.Name = option.Text;
            if (!example.LeftFactor.empty()) e.Name += "__" + example.LeftFactor;
            auto label = OperatorLabels().find(op);
            e.Name += "__" + (label == OperatorLabels().end() ? std::string() : label->second);
            // List operators show their right side in braces: text "UA", no left factor, operator
            // in and right factor "a,b" give "UA__包含__{a,b}".
            e.Name += op == "in" || op == "not_in" ? "__{" + example.RightFactor + "}" : "__" + example.RightFactor;
            e.CreateTime = now;
            e.Status = 1;
            e.IsGlobal = 1;
            e.ExecutePhase = "access";
            e.Act = record;
            e.Root = BlockNode("or", {OptionNode({option.Type, example.LeftFactor, op, example.RightFactor})});
            // JSON object keys are strings, so allsite lists the ids as strings too and its
            // entries match the keys of rules.
            rules[std::to_string(e.Id)] = ToJson(e);
            all.push_back(std::to_string(e.Id));
        }
    }
    Json reply = Json::object();
    reply["rules"] = std::move(rules);
    reply["allsite"] = std::move(all);
    return core::Success(reply);
}

// Handles each log entry on its own: a failure is logged and counted, and the loop goes on with
// the next one.
core::ResponsePtr Customize::CreateWithBlockLog(core::Request& r) {
    BlockLogParams p;
    if (auto e = core::GetParamsFromRequestToStruct(r, p)) {
        logging::Error("加入白名单失败：获取请求参数失败", e);
        return core::Fail(e);
    }
    int64_t stored = 0, failed = 0;
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    for (const auto& b : p.Data) {
        const char* missing = b.ServerName.empty() ? "加入白名单失败：网站ID不能为空"
                              : b.Uri.empty()      ? "加入白名单失败：URI不能为空"
                              : b.Method.empty()   ? "加入白名单失败：请求方式不能为空"
                                                   : nullptr;
        if (missing) {
            logging::Error(missing);
            ++failed;
            continue;
        }
        // Repeats count neither as stored nor as failed. This test follows the check for missing
        // fields, so every incomplete entry counts as failed. Two identical entries plus one
        // without a method end as 1 stored, 1 failed.
        if (!seen.emplace(b.ServerName, b.Uri, b.Method).second) continue;
        auto rule = AllowRuleOf(b);
        if (!rule.ok()) {
            logging::Error(rule.err());
            ++failed;
            continue;
        }
        auto row = rule->ToEntryFromDatabase();
        if (!row.ok()) {
            logging::Error("加入白名单失败：转换规则失败", row.err());
            ++failed;
            continue;
        }
        // An entry counts as stored only when both the database write and the configuration sync
        // report no error.
        auto out = storeNew(*row);
        if (out.stored) {
            logging::Error("加入白名单失败：数据库写入失败", out.stored);
            ++failed;
        } else if (out.synced) {
            logging::Error("加入白名单失败：同步配置文件失败", out.synced);
            ++failed;
        } else {
            ++stored;
        }
    }
    const std::string text = "成功将URL白名单加入自定义规则,成功" + std::to_string(stored) + "条,失败" +
                             std::to_string(failed) + "条";
    // One stored rule is enough for a success reply, even if others failed. An empty list stores
    // nothing and so gives a failure with both counts at 0.
    return stored > 0 ? core::Success(text) : core::Fail(text);
}

}  // namespace pl::modules
