// The rule-editor help: the vocabulary the front end builds its custom-rule pages from (actions
// and their response variants, condition types with their operators and input widgets, operator
// labels, site names, IP groups), in the panel's language. The two languages differ in content
// too: only the Chinese help has the redirect kind, only the English one the region condition.
#include <map>
#include <string>
#include <vector>

#include "core/common/json.h"
#include "core/common/record.h"
#include "core/request.h"
#include "modules/customize.h"
#include "public/db_helpers.h"
#include "public/files.h"
#include "public/public.h"
#include "types/rule_files.h"

namespace pl::modules {
namespace {

// The editor page the help is for. BuildHelp derives it from the request's type, and it decides
// the actions, the condition types and some of the labels.
enum class Kind { kOrdinary, kCc, kRedirect };

// The member is read from "type": 2 is the CC page, 3 the redirect page in Chinese, and any other
// value the ordinary page.
struct HelpParams {
    int64_t Types = 0;
    PL_RECORD(HelpParams, PL_FIELD(Types, "type"))
};

// A text in both languages.
struct Text {
    // A null cn marks a text as not given. Callers must test for that, or stay away from the text
    // in Chinese, because building a std::string from a null pointer is undefined.
    const char* cn;
    const char* en;
    const char* Get(bool en_help) const { return en_help ? en : cn; }
};

// Example host and home page shown in the hints of the header and referer conditions.
constexpr const char* kExampleHost = "www.example.com";
constexpr const char* kExampleHome = "https://www.example.com/";

// Describes one input field. For a text field value is the starting text, for a select it is the
// list of choices.
Json Widget(const char* type, Json value, const std::string& placeholder, const std::string& hint) {
    Json w = JsonRecord();
    w["type"] = type;
    w["value"] = std::move(value);
    w["placeholder"] = placeholder;
    w["hint"] = hint;
    return w;
}
Json TextWidget(const std::string& placeholder, const std::string& hint) { return Widget("text", "", placeholder, hint); }

// A list of two-member objects, such as {"key", "label"} choices.
Json Pairs(const char* first, const char* second, const std::vector<std::pair<std::string, std::string>>& items) {
    Json list = Json::array();
    for (const auto& [a, b] : items) {
        Json c = JsonRecord();
        c[first] = a;
        c[second] = b;
        list.push_back(std::move(c));
    }
    return list;
}
Json Choices(const std::vector<std::pair<std::string, std::string>>& items) { return Pairs("key", "label", items); }

Json Strings(std::initializer_list<const char*> items) {
    Json list = Json::array();
    for (const char* s : items) list.push_back(s);
    return list;
}

// The IP groups of ip_group.json (group name -> members), then the shared malicious-IP
// library. A file that is missing or not in that form offers no group of its own.
Json IpGroupChoices(bool en) {
    std::vector<std::pair<std::string, std::string>> items;
    auto bytes = pub::ReadFileBytes(pub::Paths().ip_group_rule);
    if (bytes.ok()) {
        std::map<std::string, std::vector<types::Group>> groups;
        auto j = JsonDecode(*bytes);
        // FromJson gives an error that is true on failure, hence the negation. Groups are offered
        // only when the whole file converts, so one malformed group leaves out all of them.
        if (j.ok() && j->is_object() && !FromJson(*j, groups))
            for (const auto& [name, members] : groups) items.emplace_back(name, name);
    }
    // Added whatever became of the file, so the select always has at least this choice, and always
    // as the last one.
    items.emplace_back("malicious_ip", en ? "Shared malicious IP library" : "Palisor恶意IP库");
    return Choices(items);
}

// The first of each pair is the code stored as type, the second the label shown for it.
Json ResponseVariants(const std::vector<std::pair<std::string, std::string>>& items) {
    return Pairs("type", "text", items);
}

Json Action(const char* type, const char* text, Json variants) {
    Json a = JsonRecord();
    a["type"] = type;
    a["text"] = text;
    // Has to come before the next line: once variants is moved from, it can no longer tell whether
    // there were any.
    a["has_response"] = !variants.empty();
    a["response"] = std::move(variants);
    return a;
}

// Builds the list in the order the page shows it. The deny action is prepared once, because the
// ordinary page and the CC page share it; the captcha action is built only where a page asks for
// it.
Json Actions(bool en, Kind kind) {
    Json list = Json::array();
    auto validate = [&] {
        return Action("validate", en ? "Captcha" : "人机验证",
                      ResponseVariants({{"validate_silence", en ? "Silence" : "无感验证"},
                                        {"validate_waiting", en ? "Wait 5s" : "5秒验证"},
                                        {"validate_slide", en ? "Swipe" : "滑动验证"}}));
    };
    const std::string block_page = en ? (kind == Kind::kCc ? "Default blocking page" : "Default block page") : "默认拦截页";
    Json deny = Action("deny", en ? "Block" : "拦截",
                       ResponseVariants({{"black_page", block_page}, {"no_response", en ? "Response 444" : "444响应"}}));
    switch (kind) {
        case Kind::kOrdinary:
            list.push_back(Action("allow", en ? "Allow" : "放行", Json::array()));
            list.push_back(std::move(deny));
            list.push_back(validate());
            list.push_back(Action("record", en ? "Record only" : "仅记录", Json::array()));
            break;
        case Kind::kCc: {
            Json cc = JsonRecord();
            cc["interval"] = 60;
            cc["threshold"] = 120;
            // The CC page's deny carries these extra members. They must be set before deny is
            // moved into the list, after which the local object is empty.
            deny["cc"] = std::move(cc);
            deny["block_time"] = 300;
            list.push_back(std::move(deny));
            // The English CC page offers blocking only; the Chinese one adds the captcha.
            if (!en) list.push_back(validate());
            break;
        }
        case Kind::kRedirect:
            // Has Chinese labels only, since BuildHelp never selects this kind for the English
            // help.
            list.push_back(Action("redirect", "url重定向", ResponseVariants({{"301", "永久重定向"}, {"302", "临时重定向"}})));
            break;
    }
    return list;
}

// One condition type of the editor.
struct OptionDef {
    // The key by which OptionTypes picks the entry. The two lists have to agree: a type named
    // there without an entry here is silently missing from the page.
    const char* type;
    Text text;
    Text cc_text;  // the label on the CC page where it differs, else {nullptr, nullptr}
    // Each name needs a row in Operators, where the page finds its label and data type.
    std::vector<const char*> operators;
    bool left;  // takes a left factor (parameter or header name)
    // Read only when left is true, so the entries without a left factor can leave both empty.
    Text left_placeholder, left_hint;
    const char* right_kind;  // "text", "select" or "area_select"
    Text right_placeholder, right_hint;
    // Replaces right_hint on the CC page; a null cn means there is no replacement, as with
    // cc_text.
    Text cc_right_hint;
};

// Built on the first call and shared by all requests, so it must stay unchanged. The four strings
// come before the table and are static as well, because the table keeps only pointers into them.
const std::vector<OptionDef>& OptionDefs() {
    static const std::string header_hint_cn = std::string("示例：") + kExampleHost;
    static const std::string header_hint_en = std::string("e.g. ") + kExampleHost;
    static const std::string referer_hint_cn = std::string("示例：") + kExampleHome;
    static const std::string referer_hint_en = std::string("e.g. ") + kExampleHome;
    static const std::vector<OptionDef> defs = {
        {"ip", {"客户端IP", "Client IP"}, {}, {"eq", "neq"}, false, {}, {}, "text",
         {"请输入客户端IP", "Please enter client IP"}, {"示例：192.168.1.1", "e.g. 192.168.1.1"}, {}},
        {"ip_range", {"IP段", "IP range"}, {}, {"in", "not_in"}, false, {}, {}, "text",
         {"请输入CIDR表达式", "Please enter a CIDR expression"}, {"示例：192.168.1.0/24", "e.g. 192.168.1.0/24"}, {}},
        {"ip_group", {"IP组", "IP Group"}, {"IP组", "IP group"}, {"in", "not_in"}, false, {}, {}, "select",
         {"请选择IP组", "Please select an IP group"}, {"", ""}, {}},
        {"ip_belongs", {nullptr, "IP location"}, {}, {"in", "not_in"}, false, {}, {}, "area_select",
         {nullptr, "please select the region"}, {nullptr, ""}, {}},
        {"method", {"请求方式", "Method"}, {}, {"eq", "neq", "in", "not_in"}, false, {}, {}, "select",
         {"请选择请求方式", "Please select request method"}, {"", ""}, {}},
        {"uri", {"URI(不带参数)", "URI path"}, {"URI(不带参数)", "URI Path"},
         {"eq", "neq", "prefix", "suffix", "like", "regexp", "in", "not_in"}, false, {}, {}, "text",
         {"请输入URI", "Please enter URI"}, {"示例：/index.php", "e.g. /index.php"}, {}},
        {"uri_with_param", {"URI(带参数)", "URI"}, {}, {"eq", "neq", "prefix", "suffix", "like", "regexp", "in", "not_in"},
         false, {}, {}, "text", {"请输入URI", "Please enter URI"},
         {"示例：/index.php?username=xiaoming", "e.g. /index.php?username=xiaoming"}, {}},
        {"param_name", {"URI参数名称", "URI param name"}, {}, {"in", "not_in"}, false, {}, {}, "text",
         {"请输入参数名称", "Please enter parameter name"}, {"示例：username", "e.g. username"}, {}},
        {"param", {"URI请求参数", "URI param"}, {"URI参数", "URI Query string"},
         {"eq", "neq", "prefix", "suffix", "like", "regexp"}, true, {"请输入参数名称", "Please enter parameter name"},
         {"示例：username", "e.g. username"}, "text", {"请输入参数值", "Please enter parameter value"},
         {"示例：xiaoming", "e.g. Jack"}, {"示例：id=1", "e.g. id=1"}},
        {"request_header", {"请求头", "Header"}, {}, {"eq", "neq", "prefix", "suffix", "like", "regexp"}, true,
         {"请输入请求头名称", "Please enter the request header name"}, {"示例：Host", "e.g. Host"}, "text",
         {"请输入匹配值", "Please enter matching value"}, {header_hint_cn.c_str(), header_hint_en.c_str()}, {}},
        {"user-agent", {"User Agent", "User Agent"}, {}, {"eq", "neq", "like"}, false, {}, {}, "text",
         {"请输入匹配值", "Please enter matching value"},
         {"示例：Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6)...",
          "e.g. Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6)..."},
         {}},
        {"referer", {"引用方/referer", "Referer"}, {}, {"eq", "neq", "in", "not_in", "prefix", "suffix", "regexp"}, false,
         {}, {}, "text", {"请输入匹配值", "Please enter matching value"},
         {referer_hint_cn.c_str(), referer_hint_en.c_str()}, {}},
        {"request_header_name", {"请求头名称", "Request header name"}, {}, {"in", "not_in"}, false, {}, {}, "text",
         {"请输入请求头名称", "Please enter the request header name"}, {"示例：Host", "e.g. Host"}, {}},
    };
    return defs;
}

// Which condition types each page lists, in order.
std::vector<std::string> OptionTypes(bool en, Kind kind) {
    // The CC page gets a short list of its own. The redirect page uses the same list as the
    // ordinary one.
    if (kind == Kind::kCc) {
        if (en) return {"ip", "ip_group", "ip_belongs", "uri", "uri_with_param", "param"};
        return {"ip", "ip_group", "uri", "uri_with_param", "param"};
    }
    std::vector<std::string> types = {"ip",    "ip_range",       "ip_group", "method",         "uri",
                                      "uri_with_param", "param_name", "param", "request_header", "user-agent",
                                      "referer",        "request_header_name"};
    // Position 3 is right after ip, ip_range and ip_group, so the region condition comes before
    // method. It must stay out of the Chinese list, as its Chinese texts are null.
    if (en) types.insert(types.begin() + 3, "ip_belongs");
    return types;
}

// Turns a table entry into what the editor reads for one condition type, in one language and for
// one page.
Json OptionEntry(const OptionDef& d, bool en, Kind kind, const Json& ip_groups) {
    const bool cc = kind == Kind::kCc;
    Json o = JsonRecord();
    o["type"] = d.type;
    // The presence of a CC label is judged by cn even for the English help, so an override has to
    // be given in both languages. On the English CC page param reads "URI Query string", elsewhere
    // "URI param".
    o["text"] = cc && d.cc_text.cn ? d.cc_text.Get(en) : d.text.Get(en);
    Json ops = Json::array();
    for (const char* op : d.operators) ops.push_back(op);
    o["operators"] = std::move(ops);
    o["left_factor_enabled"] = d.left;
    o["right_factor_enabled"] = true;
    const std::string type = d.type;
    // The left widget has three forms: a text field for types with a left factor, null for
    // ip_group and an empty object for the others.
    if (d.left) o["left_widget"] = TextWidget(d.left_placeholder.Get(en), d.left_hint.Get(en));
    else if (type == "ip_group") o["left_widget"] = nullptr;
    else o["left_widget"] = Json::object();
    // Stays an empty text except for the two selects, ip_group and method, which need their
    // choices here.
    Json value = "";
    if (type == "ip_group") value = ip_groups;
    else if (type == "method")
        value = Choices({{"GET", "GET"}, {"POST", "POST"}, {"PUT", "PUT"}, {"DELETE", "DELETE"}, {"PATCH", "PATCH"},
                         {"TRACE", "TRACE"}, {"HEAD", "HEAD"}, {"OPTIONS", "OPTIONS"}, {"CONNECT", "CONNECT"}});
    // On the English CC page param is hinted with "e.g. id=1", on the ordinary page with "e.g.
    // Jack".
    const std::string hint = cc && d.cc_right_hint.cn ? d.cc_right_hint.Get(en) : d.right_hint.Get(en);
    o["right_widget"] = Widget(d.right_kind, std::move(value), d.right_placeholder.Get(en), hint);
    return o;
}

// Gives the complete set on every page, keyed by operator name; only the labels depend on language
// and page.
Json Operators(bool en, Kind kind) {
    struct Row {
        const char* key;
        const char* data_type;
        const char* cn;
        const char* en_cc;
        const char* en;
    };
    static const Row rows[] = {
        {"regexp", "string", "正则表达式", "Regex", "Regex"},
        {"prefix", "string", "匹配开头", "Prefix", "Prefix"},
        {"suffix", "string", "匹配结尾", "Suffix", "Suffix"},
        {"like", "string", "模糊匹配", "Like", "Like"},
        {"eq", "string", "等于/完全匹配", "Equal", "eq"},
        {"neq", "string", "不等于", "Not equal", "neq"},
        {"in", "set", "包含以下各项", "Incloud", "in"},
        {"not_in", "set", "不包含以下各项", "Notincloud", "not in"},
        {"gt", "number", "大于", "gt", "gt"},
        {"egt", "number", "大于或等于", "egt", "egt"},
        {"lt", "number", "小于", "lt", "lt"},
        {"elt", "number", "小于或等于", "elt", "elt"},
    };
    Json out = Json::object();
    for (const auto& r : rows) {
        Json label = JsonRecord();
        // Chinese has one label per operator. English has two sets: eq reads "Equal" on the CC
        // page and "eq" on the ordinary one.
        label["text"] = !en ? r.cn : kind == Kind::kCc ? r.en_cc : r.en;
        label["data_type"] = r.data_type;
        out[r.key] = std::move(label);
    }
    return out;
}

// Site id -> site name; empty when the site list cannot be read.
Json SiteMap() {
    Json map = Json::object();
    auto sites = pub::GetAllDomain();
    if (!sites.ok()) return map;
    for (const auto& site : *sites) {
        auto name = site.find("name"), domain = site.find("domain");
        // The site's "name" is the key and its "domain" the text shown. An entry lacking either is
        // skipped, and of two with the same name the later one stays.
        if (name != site.end() && domain != site.end()) map[name->second] = domain->second;
    }
    return map;
}

// Settles the kind first, since the actions, conditions and operator labels all depend on it, then
// puts the parts together under the names the editor reads.
core::ResponsePtr BuildHelp(core::Request& r, bool en) {
    HelpParams p;
    if (auto e = core::GetParamsFromRequestToStruct(r, p)) return core::Fail(e);
    // Type 3 in English falls through to the ordinary page, because the redirect texts exist only
    // in Chinese. Unknown types end up there too.
    const Kind kind = p.Types == 2 ? Kind::kCc : (p.Types == 3 && !en ? Kind::kRedirect : Kind::kOrdinary);
    // Read once per request and passed on, so a group added to the file shows up the next time the
    // help is fetched.
    const Json ip_groups = IpGroupChoices(en);
    // The outer loop runs over the page's own list, so that list sets the order shown and the
    // order of the table does not matter.
    Json options = Json::array();
    for (const auto& type : OptionTypes(en, kind))
        for (const auto& d : OptionDefs())
            if (type == d.type) options.push_back(OptionEntry(d, en, kind, ip_groups));
    Json help = Json::object();
    help["action"] = Actions(en, kind);
    help["options"] = std::move(options);
    help["operators"] = Operators(en, kind);
    help["sitemap"] = SiteMap();
    // Only the CC page gets this member; the others leave it out instead of sending an empty list.
    if (kind == Kind::kCc) help["status_code"] = Strings({"444"});
    return core::Success(help);
}

}  // namespace

// Both variants share BuildHelp and differ only in the flag, which selects the texts and also
// which pages and conditions exist.
core::ResponsePtr Customize::getConfigHelpCN(core::Request& r) { return BuildHelp(r, false); }
core::ResponsePtr Customize::getConfigHelpEN(core::Request& r) { return BuildHelp(r, true); }

}  // namespace pl::modules
