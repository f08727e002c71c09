/*
 * Relays node events to console actions and checks the JSON on both sides. A row of the table
 * gives module, action and two shape texts; ParseShape and ParseFields turn a text into a Shape
 * tree, which Check walks alongside the value. Forward is the single path an event takes:
 * parameters checked, action called, result checked, reply handed back. RegisterForwards parses
 * the shapes once and keeps them in the handlers, while RunForward and CheckShape parse on each
 * call. The shared state is constant: the table and the map of kind names.
 */
#include "public/cluster_core/modules/forwards.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <map>
#include <vector>

#include "core/common/json.h"
#include "core/common/record.h"
#include "core/request.h"
#include "public/cluster_core/cluster_lower.h"
#include "public/site_access.h"
#include "public/site_json.h"
#include "public/site_list.h"
#include "types/customize.h"
#include "types/domain_check.h"
#include "types/rule_files.h"
#include "types/ssl.h"
#include "types/tcp_load_balance.h"

namespace pl::cluster_core {
namespace {

// The result text of the many rows that answer a plain string. It is notation still to be parsed;
// Kind::kText is what ParseShape makes of it.
constexpr std::string_view kText = "text";

// clang-format off
constexpr ForwardSpec kForwards[] = {
    // Report
    {"Report", "AttackReportLog", "query_data:text keyword:text filters:text clear:number p:number p_size:number", "object"},
    {"Report", "AttackReportIpLog", "query_data:text keyword:text filters:text clear:number p:number p_size:number", "object"},
    {"Report", "AttackReportIpLogInfo", "id:number", "object"},
    {"Report", "AttackReportLogInfo", "id:number", "-"},
    {"Report", "CcList", "keyword:text query_data:text p:int p_size:int clear:int", "object"},
    {"Report", "GetRuleHitList", "keyword:text filter:text p:int p_size:int", "object"},
    {"Report", "DeleteRuleHitList", "-", kText},
    {"Report", "SetHitType", "RuleHitType", kText},
    // Customize
    {"Customize", "Create", "Entry", kText},
    {"Customize", "ParseExpression", "expr:text", "Node"},
    {"Customize", "Update", "Entry", kText},
    {"Customize", "Remove", "ids:list<int>", kText},
    {"Customize", "List", "keyword:text p:int p_size:int type:int", "object"},
    {"Customize", "GetConfigHelp", "type:int", "object"},
    {"Customize", "ToExpression", "id:int", kText},
    {"Customize", "CreateWithBlockLog", "server_name:text uri:text method:text", kText},
    {"Customize", "ExportExample", "site_name:text", "object"},
    // Inset
    {"Inset", "SetIpGroup", "data:list name:text", kText},
    {"Inset", "EditIpGroup", "data:list name:text", kText},
    {"Inset", "DelIpGroup", "data:list name:text", kText},
    {"Inset", "GetByNameIp", "name:text", "list<text>"},
    {"Inset", "IpList", "-", "object<list<text>>"},
    {"Inset", "IpNameList", "-", "list<text>"},
    // Limit
    {"Limit", "SetIp", "start:text end:text types:int ip_type:int notes:text", kText},
    {"Limit", "SetUa", "data:text types:int notes:text", kText},
    {"Limit", "SetUrl", "url:text type:text param:text types:int notes:text", kText},
    {"Limit", "SetInto", "types:int data:list", kText},
    {"Limit", "SetOut", "types:int", "DownloadResponse"},
    {"Limit", "ClearData", "type:int", kText},
    {"Limit", "DelData", "types:int index:list<text>", kText},
    {"Limit", "EditIp", "types:int index:text start:text end:text notes:text open:int ip_type:int count:number times:number", kText},
    {"Limit", "EditUa", "types:int index:text data:text open:number notes:text count:number times:number", kText},
    {"Limit", "EditUrl", "types:int index:text url:text type:text param:text open:number notes:text count:number times:number", kText},
    {"Limit", "GetIp", "types:int p:int p_size:int keyword:text", "object"},
    {"Limit", "GetUa", "types:int p:int p_size:int keyword:text", "object"},
    {"Limit", "GetUrl", "types:int p:int p_size:int keyword:text", "object"},
    {"Limit", "OffIp", "types:int index:text open:number", kText},
    {"Limit", "OffUa", "types:int index:text open:number", kText},
    {"Limit", "OffUrl", "types:int index:text open:number", kText},
    {"Limit", "ClearIp", "types:int index:text", kText},
    {"Limit", "ClearUa", "types:int index:text", kText},
    {"Limit", "ClearUrl", "types:int index:text", kText},
    // Manm
    {"Manm", "AddRules", "open:number auth_type:text rules:list ps:text allsites:number", kText},
    {"Manm", "DelRules", "key:list<text>", kText},
    {"Manm", "GetList", "p:int p_size:int keyword:text", "object"},
    {"Manm", "OffAuthtype", "key:text open:number auth_type:text", kText},
    {"Manm", "ClearCount", "key:text", kText},
    {"Manm", "UpdateRules", "key:text open:number auth_type:text rules:list ps:text allsites:number", kText},
    // Nginx
    {"Nginx", "CreateSite", "privkey:text fullchain:text sitename:text polling_algorithm:text cdn:bool ip_list:list<text> domain:list<text> is_https:bool host:text", kText},
    {"Nginx", "ModifySite", "site_id:text privkey:text fullchain:text sitename:text polling_algorithm:text cdn:bool ip_list:list<text> domain:list<text> is_https:bool", kText},
    {"Nginx", "DeleteSite", "site_id:text", kText},
    {"Nginx", "ModifySiteInfo", "site_id:text site_name:text", kText},
    {"Nginx", "GetSites", "p:int p_size:int search:text", "object"},
    {"Nginx", "DeployCert", "site_id:text ssl_name:text", kText},
    {"Nginx", "DeleteSsl", "ssl_name:text", kText},
    {"Nginx", "InstallCert", "site_id:text privkey:text fullchain:text", kText},
    {"Nginx", "RemoveSiteSsl", "site_id:text", kText},
    {"Nginx", "UserConfig", "site_id:text content:text", kText},
    {"Nginx", "GetUserConfig", "site_id:text", kText},
    {"Nginx", "ReturnSource", "site_id:text polling_algorithm:text host:text", kText},
    {"Nginx", "DownloadSsl", "site_id:text", "DownloadResponse"},
    {"Nginx", "AddDomain", "site_id:text domain:list<text>", kText},
    {"Nginx", "DelDomain", "site_id:text domain:list<text>", kText},
    {"Nginx", "GetDomain", "site_id:text", "list"},
    {"Nginx", "GetSiteLog", "site_id:text types:text", kText},
    {"Nginx", "DeleteAllSite", "-", kText},
    {"Nginx", "GetRealTimeData", "-", "list<SiteRealTimeInfo>"},
    {"Nginx", "SetForceHttps", "site_id:text force_https:bool", kText},
    {"Nginx", "GetSslInfo", "site_id:text", "SslInfo"},
    {"Nginx", "GetSslProtocolsAndCiphers", "site_id:text", "object"},
    {"Nginx", "SetSslProtocolsOrCiphers", "site_id:text ssl_protocols:list<text> ssl_ciphers:text", kText},
    {"Nginx", "GetSiteSetting", "site_id:text", "SiteInfoJson"},
    {"Nginx", "GetReplaceOpen", "site_id:text", "object<bool>"},
    {"Nginx", "GetReturnSource", "site_id:text", "UpstreamJson"},
    {"Nginx", "AddReturnSourceIp", "site_id:text source_ip:text polling_algorithm:text host:text max_fails:text fail_timeout:text weight:text status:int ps:text", kText},
    {"Nginx", "ModifyReturnSourceIp", "site_id:text source_id:text source_ip:text polling_algorithm:text host:text max_fails:text fail_timeout:text weight:text status:int old_status:int ps:text", kText},
    {"Nginx", "DelReturnSourceIp", "site_id:text source_id:text source_ip:text", kText},
    {"Nginx", "GetAddDomainInfo", "domain:list<text>", "list<DomainCheck>"},
    {"Nginx", "GetDomainResponseStatus", "url:text extranet_ip_list:list<text> intranet_ip_list:list<text> is_force_https:bool http_protocol:text is_ssl:bool is_ssl_check:bool", "{status:bool error:text resolver:int status_code:int}"},
    {"Nginx", "SetListenIpvSixBySite", "site_id:text listen_ipv6:bool", kText},
    {"Nginx", "AddTcpLoadBalance", "protocol:text listen_address:text listen_port:text max_timeout:text not_timeout:text ps:text node_info:list<LoadNodeInfo>", kText},
    {"Nginx", "ModifyTcpLoadBalance", "load_balance_name:text load_info:object", kText},
    {"Nginx", "DelTcpLoadBalance", "load_balance_name:text is_del_port:bool port:text", kText},
    {"Nginx", "GetTcpLoadBalance", "-", "object"},
    {"Nginx", "ClearTcpLoadBalanceCount", "load_balance_name:text", kText},
    // Overview
    {"Overview", "Infos", "-", "object"},
    {"Overview", "CountInfo", "sites:text", "object"},
    {"Overview", "Map", "country:number request:number type:number query_data:number", "object"},
    // Replace
    {"Replace", "AddRules", "site_name:text site_id:text open:bool", kText},
    {"Replace", "GetRules", "site_name:text site_id:text", "list"},
    {"Replace", "AddRulesInfo", "site_name:text site_id:text match_type:text match_value:text keyward:text re_value:text", kText},
    {"Replace", "UpdateRules", "site_name:text site_id:text match_type:text key:text match_value:text keyward:text re_value:text", kText},
    {"Replace", "DeleteRules", "site_name:text site_id:text match_type:text key:text match_value:text keyward:text re_value:text", kText},
    {"Replace", "ClearHit", "site_id:text key:text type:text", kText},
    // Speed
    {"Speed", "AddRules", "site_name:text site_id:text open:bool", kText},
    {"Speed", "UpdateRules", "site_name:text site_id:text form:text key:text obj:text type:text value:text", kText},
    {"Speed", "DelRules", "site_name:text site_id:text form:text key:list<text>", kText},
    {"Speed", "GetList", "p:int p_size:int", "object"},
    {"Speed", "OpenRuleStatus", "site_name:text site_id:text open:bool", kText},
    {"Speed", "ClearCache", "-", kText},
    {"Speed", "ClearCount", "-", kText},
    {"Speed", "UpdateSite", "site_name:text site_id:text expire:int size:int", kText},
    {"Speed", "AddRulesInfo", "site_name:text site_id:text form:text obj:text type:text value:text", kText},
    {"Speed", "GetRulesInfo", "site_name:text site_id:text form:text", "list"},
    // Wafrules
    {"Wafrules", "GetRules", "site_id:text", "object"},
    {"Wafrules", "SetSiteRunMode", "site_id:text mode:int", kText},
    {"Wafrules", "SetSmartCcRules", "site_id:text open:bool", kText},
    {"Wafrules", "SetCcRules", "site_id:text status:int cycle:int open:bool limit:int endtime:int cc_type_status:int type:text", kText},
    {"Wafrules", "SetRetryRules", "site_id:text retry_cycle:int retry:int retry_time:int type:text", kText},
    {"Wafrules", "SetCdnHeaders", "site_id:text cdn_header:text type:text", kText},
    {"Wafrules", "SetCdnRules", "site_id:text cdn:bool cdn_baidu:bool type:text", kText},
    {"Wafrules", "SetModeRules", "site_id:text mode:int modename:text type:text", kText},
    {"Wafrules", "SetFileUploadRules", "site_id:text status:int mode:int type:text", kText},
    {"Wafrules", "SetFileScanRules", "mode:int limit:int cycle:int", kText},
    {"Wafrules", "ApplyAll", "type:text", kText},
    {"Wafrules", "GetHttpMethodTypeRules", "-", kText},
    {"Wafrules", "SetHttpMethodTypeRules", "type:text status:bool", kText},
    {"Wafrules", "GetHttpHeaderLenRules", "-", kText},
    {"Wafrules", "AddHttpHeaderLenRules", "type:text length:int", kText},
    {"Wafrules", "ModifyHttpHeaderLenRules", "type:text length:int", kText},
    {"Wafrules", "DelHttpHeaderLenRules", "type:text", kText},
    {"Wafrules", "GetSpiderRules", "spider_type:text", "-"},
    {"Wafrules", "UpdateSpiderRules", "-", kText},
    {"Wafrules", "SimulatedAttack", "-", "list<text>"},
    {"Wafrules", "GetRegionalRestrictions", "type:text", "-"},
    {"Wafrules", "GetRegionalRestrictionsRules", "searchStr:text p:int p_size:int", "object"},
    {"Wafrules", "AddRegionalRestrictionsRules", "site_ids:list<text> type:text region:list<text> add_type:text uri:text", kText},
    {"Wafrules", "SetRegionalRestrictionsRules", "region_id:text status:bool", kText},
    {"Wafrules", "DelRegionalRestrictionsRules", "region_id:list<text>", kText},
    {"Wafrules", "ResetRegionalCountryRules", "region_id:text", kText},
    {"Wafrules", "SetSingleUri", "uri:text cycle:int frequency:int type:text", "bool"},
    {"Wafrules", "ApplyGlobalRulesToSite", "type:text site_id_list:list<text>", kText},
    {"Wafrules", "SetIdcDeny", "site_id:text open:int type:text", kText},
    {"Wafrules", "SetMaliciousIp", "site_id:text open:int type:text", kText},
    {"Wafrules", "SetHvv", "site_id:text open:int type:text", kText},
    {"Wafrules", "RecoverDefaultConfig", "site_id:text type:text", kText},
    {"Wafrules", "SetRewriteUrl", "site_id:text old_url:text rewrite_url:text", kText},
    {"Wafrules", "DelRewriteUrl", "site_id:text old_url:text rewrite_url:text", kText},
    {"Wafrules", "SimulateAttack", "-", "list"},
};
// clang-format on

// ---- shapes ----

enum class Kind {
    // Check handles these itself, the containers by recursion. kFields has no name in NamedKinds:
    // it comes from ParseFields alone, for a parameter list or a text in braces.
    kText, kInt, kNumber, kBool, kList, kObject, kFields,
    // From here on the kinds stand for record types whose own decoder does the check. A new one
    // needs three matching edits: the enumerator, its name in NamedKinds and its case in Check.
    kEntry, kNode, kRuleHitType, kSslInfo, kSiteInfoJson, kUpstreamJson, kDomainCheck, kLoadNodeInfo,
    kSiteRealTimeInfo,
};

// Shape and Field refer to each other. A vector may be declared as a member while its element type
// is still incomplete, so this declaration is enough for Shape.
struct Field;

// One node of a parsed shape text. "list<text>" becomes a kList node whose element is a kText
// node; "p:int p_size:int" becomes a kFields node with two fields.
struct Shape {
    Kind kind = Kind::kObject;
    // Null for a bare "list" or "object", whose contents then go unchecked. A Shape cannot hold
    // itself by value, hence the pointer; copies of a Shape share the element, which is not
    // changed after parsing.
    std::shared_ptr<Shape> element;  // kList, kObject: the kind of every element
    std::vector<Field> fields;       // kFields
};

// Completed after Shape: a pair holding Shape would need it complete inside its own body.
struct Field {
    // The key as the table spells it. CheckFields also reports this spelling in errors, even where
    // the incoming key differs in case.
    std::string name;
    Shape shape;
};

// A zero value of a record type, filled as the record decoder fills it.
template <class T>
Err DecodeAs(const Json& v, std::string_view field) {
    // The decoded record is thrown away; only the error matters. The value that was checked
    // travels on as the original JSON, so keys the record does not know are not lost.
    T out{};
    return FromJson(v, out, field);
}

// Maps the words of the notation to kinds. A row that uses a word not listed here fails to parse.
// "-" is absent on purpose: ParamShape and ResultShape deal with it before any lookup.
const std::map<std::string_view, Kind, std::less<>>& NamedKinds() {
    // Built on the first call and shared afterwards. The keys are views of string literals, so
    // they stay valid for the whole run.
    static const std::map<std::string_view, Kind, std::less<>> kinds = {
        {"text", Kind::kText},           {"int", Kind::kInt},
        {"number", Kind::kNumber},       {"bool", Kind::kBool},
        {"list", Kind::kList},           {"object", Kind::kObject},
        {"Entry", Kind::kEntry},         {"Node", Kind::kNode},
        {"RuleHitType", Kind::kRuleHitType}, {"SslInfo", Kind::kSslInfo},
        {"SiteInfoJson", Kind::kSiteInfoJson}, {"UpstreamJson", Kind::kUpstreamJson},
        {"DomainCheck", Kind::kDomainCheck}, {"LoadNodeInfo", Kind::kLoadNodeInfo},
        {"SiteRealTimeInfo", Kind::kSiteRealTimeInfo},
        // A download reply's record: any object decodes into it.
        {"DownloadResponse", Kind::kObject},
    };
    return kinds;
}

// Declared ahead because the two parsers call each other: a braced text leads from ParseShape to
// ParseFields, and each field's kind leads back.
Result<Shape> ParseFields(std::string_view text);

// Peels one layer per call. "object<list<text>>" matches "object<" and leaves "list<text>", which
// matches "list<" and leaves "text", found in NamedKinds. The result is a kObject node over a
// kList node over a kText node.
Result<Shape> ParseShape(std::string_view text) {
    for (std::string_view outer : {std::string_view("list<"), std::string_view("object<")}) {
        // Both the prefix and the closing bracket must be there. "list<text" fails this test, is
        // not a known name either, and ends as an unknown shape.
        if (text.substr(0, outer.size()) == outer && !text.empty() && text.back() == '>') {
            // Drops the prefix and the last bracket: for "list<text>", 10 characters less 5 less 1
            // leaves the 4 of "text". "list<>" leaves an empty text, which the recursive call
            // rejects.
            auto inner = ParseShape(text.substr(outer.size(), text.size() - outer.size() - 1));
            if (!inner) return inner.err();
            Shape s;
            s.kind = outer == "list<" ? Kind::kList : Kind::kObject;
            s.element = std::make_shared<Shape>(std::move(*inner));
            return s;
        }
    }
    // The first and last characters must differ, so the text has at least two and size() - 2
    // cannot wrap around. "{}" gives a record without fields.
    if (!text.empty() && text.front() == '{' && text.back() == '}') return ParseFields(text.substr(1, text.size() - 2));
    const auto& kinds = NamedKinds();
    auto it = kinds.find(text);
    // The text is quoted so that a typing error in a table row can be found from the message, also
    // when it sat inside a list or a field.
    if (it == kinds.end()) return Err("unknown shape '" + std::string(text) + "'");
    Shape s;
    s.kind = it->second;
    return s;
}

// "key:kind key:kind ..." (kinds hold no blank).
Result<Shape> ParseFields(std::string_view text) {
    // Starts with no fields, and an empty text returns just that: a record that accepts an object
    // with whatever keys, since CheckFields ignores those it does not know.
    Shape s;
    s.kind = Kind::kFields;
    size_t pos = 0;
    while (pos < text.size()) {
        // Blanks are skipped one at a time, so leading, trailing or doubled blanks do no harm.
        if (text[pos] == ' ') {
            ++pos;
            continue;
        }
        // In "site_id:text mode:int" the first item runs from 0 to 12 and the second from 13 to
        // 21, where no further blank is found and the end of the text is used instead.
        size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view item = text.substr(pos, end - pos);
        const size_t colon = item.find(':');
        // A missing colon or an empty key is refused here. An empty kind, as in "mode:", passes
        // this line and is refused by ParseShape.
        if (colon == std::string_view::npos || colon == 0) return Err("field without kind '" + std::string(item) + "'");
        // The split is at the first colon, so a kind may itself hold colons. It cannot hold a
        // blank, because the item was already cut there; a braced record of several fields
        // therefore does not work as a field's kind.
        auto kind = ParseShape(item.substr(colon + 1));
        if (!kind) return kind.err();
        s.fields.push_back(Field{std::string(item.substr(0, colon)), std::move(*kind)});
        // Leaves pos on the blank or at the end of the text; both are handled at the top of the
        // loop.
        pos = end;
    }
    return s;
}

// Declared ahead because CheckFields and Check recurse into each other.
Err Check(const Shape& s, const Json& v, std::string_view field);

Err CheckFields(const Shape& s, const Json& v, std::string_view field) {
    if (!v.is_object()) return Err(detail::KindError(field, "struct", v));
    // The loop runs over the value's keys, not over the shape's fields, so a missing field is no
    // error: {"site_id":"3"} passes "site_id:text mode:int". The action itself has to cope with
    // what is absent.
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
        // An exact name wins over one that differs in case, as the record decoder matches keys.
        const Shape* match = nullptr;
        std::string_view name;
        // The whole field list is searched for an exact name before case is ignored. With fields
        // "Id" and "id", a single pass could bind the key "id" to "Id" and check it against the
        // wrong kind.
        for (const auto& [k, f] : s.fields)
            if (k == key) match = &f, name = k;
        // Among names that differ from the key only in case, the first in table order is taken;
        // the !match test keeps later ones from replacing it.
        if (!match)
            for (const auto& [k, f] : s.fields)
                if (!match && detail::EqualFoldAscii(k, key)) match = &f, name = k;
        // Extra keys are skipped rather than refused, so a sender may add a key without breaking
        // the forward.
        if (!match) continue;
        // Passes the field's name alone, without the path of the enclosing record, so an error
        // inside a nested record names the innermost field.
        if (Err e = Check(*match, value, name)) return e;
    }
    return {};
}

// Walks shape and value together and stops at the first mismatch. Field is the name used in
// errors; it is empty at the top and grows with list indexes and object keys on the way down.
Err Check(const Shape& s, const Json& v, std::string_view field) {
    // Tested before the kind, and so at each depth: a null parameter, list element or object value
    // fits whatever shape is asked for.
    if (v.is_null()) return {};
    switch (s.kind) {
        case Kind::kText: return DecodeAs<std::string>(v, field);
        case Kind::kInt: return DecodeAs<int64_t>(v, field);
        case Kind::kNumber: return DecodeAs<double>(v, field);
        case Kind::kBool: return DecodeAs<bool>(v, field);
        case Kind::kList: {
            if (!v.is_array()) return Err(detail::KindError(field, "slice", v));
            // A bare "list" asks only for an array; its elements may be of mixed kinds.
            if (!s.element) return {};
            size_t i = 0;
            // Indexes count from 0: with "ids:list<int>" and {"ids":[1,2,"x"]} the error is
            // reported for "ids[2]". An empty array passes.
            for (const auto& e : v)
                if (Err err = Check(*s.element, e, std::string(field) + "[" + std::to_string(i++) + "]")) return err;
            return {};
        }
        case Kind::kObject: {
            if (!v.is_object()) return Err(detail::KindError(field, "map", v));
            if (!s.element) return {};
            for (const auto& [k, e] : v.items()) {
                // At the top there is no name to extend, so the key stands alone: a bad value
                // under "a" is reported as "a" there, but as "rules[a]" inside a field named
                // rules.
                const std::string name = field.empty() ? std::string(k) : std::string(field) + "[" + std::string(k) + "]";
                if (Err err = Check(*s.element, e, name)) return err;
            }
            return {};
        }
        case Kind::kFields: return CheckFields(s, v, field);
        case Kind::kEntry: return DecodeAs<types::Entry>(v, field);
        case Kind::kNode: return DecodeAs<types::Node>(v, field);
        case Kind::kRuleHitType: return DecodeAs<types::RuleHitType>(v, field);
        case Kind::kSslInfo: return DecodeAs<types::SslInfo>(v, field);
        case Kind::kSiteInfoJson: return DecodeAs<pub::SiteInfoJson>(v, field);
        case Kind::kUpstreamJson: return DecodeAs<pub::UpstreamJson>(v, field);
        case Kind::kDomainCheck: return DecodeAs<types::DomainCheck>(v, field);
        case Kind::kLoadNodeInfo: return DecodeAs<types::LoadNodeInfo>(v, field);
        case Kind::kSiteRealTimeInfo: return DecodeAs<pub::SiteRealTimeInfo>(v, field);
    }
    // The cases above cover the whole enum. A kind added without a case would end here and let its
    // values through unchecked.
    return {};
}

// A parameter list is a record: its own text is "key:kind ..." or one record type name.
Result<std::optional<Shape>> ParamShape(std::string_view text) {
    // Success with an empty optional: there is nothing to check. Callers must keep this apart from
    // an Err, which means that the text could not be read.
    if (text == "-") return std::optional<Shape>();
    // Without a colon the text is a single name such as "Entry". The empty text is kept out of
    // this branch, since ParseShape would refuse it, and goes to ParseFields as a record without
    // fields.
    if (text.find(':') == std::string_view::npos && !text.empty()) {
        auto s = ParseShape(text);
        if (!s) return s.err();
        return std::optional<Shape>(std::move(*s));
    }
    auto s = ParseFields(text);
    if (!s) return s.err();
    return std::optional<Shape>(std::move(*s));
}

// Unlike a parameter list, a result names its shape outright: a record of fields needs its braces
// here, and an empty text is an error.
Result<std::optional<Shape>> ResultShape(std::string_view text) {
    if (text == "-") return std::optional<Shape>();
    auto s = ParseShape(text);
    if (!s) return s.err();
    return std::optional<Shape>(std::move(*s));
}

// The decoder's message, also as a diagnostic line.
core::ResponsePtr CheckFailed(const Err& e) {
    // The message goes through "%s" because it may contain a key taken from the data, and a
    // percent sign in it must not be read as a format.
    std::fprintf(stdout, "%s\n", e.Error().c_str());
    // Output to a pipe or file is usually held back in a buffer; flushing puts the line out at
    // once.
    std::fflush(stdout);
    return core::Fail(e);
}

// Both RunForward and the registered handlers end here. An empty optional switches off the check
// on its side.
core::ResponsePtr Forward(const ForwardSpec& spec, const std::optional<Shape>& params,
                          const std::optional<Shape>& result, const Json& data) {
    // Must come before the call: data of the wrong shape is answered with a failure and the action
    // does not run.
    if (params)
        if (Err e = Check(*params, data, {})) return CheckFailed(e);
    auto reply = core::CallModuleActionSimulateAssertJson(spec.type, spec.method, data);
    // The call itself gave no reply, so there is no "res" to check; its error becomes the failure
    // reply.
    if (!reply) return core::Fail(reply.err());
    // By now the action has run. A mismatch here replaces the reply with a failure but undoes
    // nothing, so a failed forward does not prove that nothing changed.
    if (result)
        if (Err e = Check(*result, (*reply)->Res(), {})) return CheckFailed(e);
    return *reply;
}

}  // namespace

// The span points at a constant array with static storage, so callers may keep it, and references
// to its rows, for the whole run.
std::span<const ForwardSpec> ForwardTable() { return kForwards; }

// The flag picks the notation. "p:int p_size:int" can be read only with record_fields set; without
// it the text is looked up as one name and comes back as an unknown shape.
Err CheckShape(std::string_view shape, const Json& value, bool record_fields) {
    auto s = record_fields ? ParamShape(shape) : ResultShape(shape);
    if (!s) return s.err();
    // The outer Result holds a value, but its optional is empty: the shape was "-", and whatever
    // the value is, it passes.
    if (!*s) return {};
    return Check(**s, value, {});
}

core::ResponsePtr RunForward(const ForwardSpec& spec, const Json& data) {
    auto params = ParamShape(spec.params);
    if (!params) return core::Fail(params.err());
    // Read before the action is called, so a result shape that cannot be parsed stops the forward
    // while nothing has been changed yet.
    auto result = ResultShape(spec.result);
    if (!result) return core::Fail(result.err());
    return Forward(spec, *params, *result, data);
}

// Goes through the whole table and takes the rows of one type, in table order. A type without rows
// registers nothing and is no error.
void RegisterForwards(ClusterLower& agent, std::string_view type) {
    for (const ForwardSpec& spec : kForwards) {
        if (spec.type != type) continue;
        // Parsed once at registration, so an event costs only the walk over its data and not the
        // reading of the notation.
        auto params = ParamShape(spec.params);
        auto result = ResultShape(spec.result);
        if (!params || !result) {
            // Caught by the table's test; a bad row answers its own error rather than vanish.
            agent.RegisterFunction(spec.type, spec.method, [&spec](const Json& data) { return RunForward(spec, data); });
            continue;
        }
        // The parsed shapes move into the handler, which owns them from then on. The row is held
        // by reference, which is sound because the table outlives every agent; a row built on the
        // stack could not be captured this way.
        agent.RegisterFunction(spec.type, spec.method,
                               [&spec, p = std::move(*params), r = std::move(*result)](const Json& data) {
                                   return Forward(spec, p, r, data);
                               });
    }
}

}  // namespace pl::cluster_core
