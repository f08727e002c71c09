/*
 * Keeps the list of human-verification rules in cc.json, from the conditions in a request to the
 * stored entries and back to a readable list. A changing action checks its parameters, locks
 * cc.json and its backup, decodes the list, alters it in memory, writes it whole and then tells
 * the engine to re-read it. Adding to an existing list, editing and deleting save a backup first
 * and restore it if the write fails, while switches and count resets write without one. Listing
 * takes no lock and reshapes its own copy for display. On a cluster master, count resets are
 * pushed to the other nodes and listed counts come from the gathered hits.
 */
#include "modules/man_machine.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "modules/action_params.h"
#include "public/checks.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/sync_hooks.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/db_helpers.h"
#include "public/engine_control.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/html_unescape.h"
#include "public/ip_forms.h"
#include "public/ip_search.h"
#include "public/rule_hits.h"
#include "public/rule_lists.h"
#include "public/site_json.h"
#include "public/site_names.h"
#include "types/paths.h"
#include "types/protection.h"
#include "types/rule_files.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::modules {
namespace manm {
namespace {

// MergeRules starts each description with this text and cuts it off again by its byte length once
// a site is named, so it has to stay the very first part of the description.
constexpr const char* kAllSites = "【全部网站】";
constexpr const char* kRulesError = "rules parameter error";

// The size test keeps a bare "_r" from counting as a negated match. "ip_group_r" gives the
// negating word, "ip_group" gives nothing.
std::string Negation(const std::string& match) {
    return match.size() > 2 && match.compare(match.size() - 2, 2, "_r") == 0 ? "不" : "";
}

size_t DotParts(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '.')) + 1; }

// An empty result also serves MergeRules as the test for an unknown way of matching. "param" is
// not in the table because MergeRules handles it in a branch of its own.
std::string UrlMatchName(const std::string& match) {
    static const std::map<std::string, std::string> names = {
        {"=", "完全匹配"}, {"keyword", "关键词匹配"}, {"prefix", "前缀匹配"}, {"suffix", "后缀匹配"}, {"match", "正则匹配"}};
    auto it = names.find(match);
    return it == names.end() ? std::string() : it->second;
}

// The engine knows these ways of matching an address and nothing else.
bool IsIpMatch(const std::string& match) {
    return match == "ip" || match == "ip_r" || match == "ip_section" || match == "ip_section_r" || match == "ip_group" ||
           match == "ip_group_r";
}

// Compares the whole text exactly; another spelling of a region is reported by MergeRules as a
// format error.
bool IsRegion(const std::string& v) {
    return v == "中国" || v == "海外" || v == "香港" || v == "台湾" || v == "澳门";
}

// A single-key object {key: value}.
Json One(const char* key, Json value) {
    Json o = Json::object();
    o[key] = std::move(value);
    return o;
}

}  // namespace

// Checks the request's conditions and turns them into stored entries plus a readable description.
// There are two kinds of failure: a value of the wrong JSON type ends the merge at once with a
// general error and no entries, while a badly formed value is noted and the loop goes on, so that
// the user sees all such problems in one reply. In the second case invalid is true and entries is
// still filled, so a caller must test err before using them.
MergedRules MergeRules(const Json& items) {
    MergedRules m;
    if (!items.is_array()) {
        m.err = Err(kRulesError);
        return m;
    }
    // Sites and regions are collected as object keys, so a repeated one collapses into a single
    // key. Addresses and URLs go into arrays, where duplicates stay.
    Json sites = Json::object(), city = Json::object();
    Json ips = Json::array(), ipv6s = Json::array(), urls = Json::array();
    std::string desc = kAllSites, problems;
    bool named_site = false;
    // Resets the result before handing it back, so that problems noted for earlier items do not
    // show beside the general error.
    auto reject = [&m] {
        m.err = Err(kRulesError);
        m.invalid = false;
        m.entries.clear();
        return m;
    };
    for (const auto& item : items) {
        // An item that is not an object is passed over silently, whereas an object whose "t" is
        // not text rejects the whole request.
        if (!item.is_object()) continue;
        const Json& t = ParamOf(item, "t");
        if (!t.is_string()) return reject();
        const std::string kind = t.get<std::string>();
        const Json& value = ParamOf(item, "value");
        const Json& sub_v = ParamOf(item, "sub_v");
        const Json& match_v = ParamOf(item, "match");
        // A match that is not text becomes empty here so it can be compared below. The branches
        // that need one still test match_v themselves.
        const std::string match = match_v.is_string() ? match_v.get<std::string>() : std::string();
        if (kind == "ip") {
            if (!match_v.is_string()) return reject();
            if (!IsIpMatch(match)) {
                problems += "匹配方式错误: " + match + "\n";
            } else if (match == "ip_group" || match == "ip_group_r") {
                // For a group, value is stored as given under "ip_group" and no address check
                // applies. Such an entry has no start or end, which ToDisplayForm relies on.
                if (!value.is_string()) return reject();
                Json e = Json::object();
                e["type"] = match;
                e["ip_group"] = value;
                ips.push_back(One("ip", std::move(e)));
                desc += "【源ip- " + Negation(match) + "匹配ip组-[" + value.get<std::string>() + "]】";
            } else {
                // An address condition is a range: value is its first address and sub_v its last.
                // A single address is given by using the same text for both.
                if (!value.is_string() || !sub_v.is_string()) return reject();
                const std::string from = value.get<std::string>(), to = sub_v.get<std::string>();
                if (!pub::IsIpv4(from) || !pub::IsIpv4(to)) problems += "IP格式错误: " + from + "\n";
                if (DotParts(from) >= 4 && DotParts(to) >= 4) {
                    const uint32_t start = pub::IpToLong(from).value(), end = pub::IpToLong(to).value();
                    if (end < start) problems += "IP范围错误:起始IP " + from + " > 结束IP " + to + " \n";
                    Json e = Json::object();
                    e["type"] = match;
                    e["start"] = start;
                    e["end"] = end;
                    ips.push_back(One("ip", std::move(e)));
                }
                if (match == "ip" || match == "ip_r")
                    desc += "【源ip- " + Negation(match) + "匹配ip-[" + from + "-" + to + "]】";
                else
                    desc += "【源ip-" + Negation(match) + "匹配ip区间-[" + from + "-" + to + "]】";
            }
        } else if (kind == "url") {
            if (!value.is_string()) return reject();
            const std::string text = pub::InterfaceToString(value);
            if (text.empty()) problems += "url为空: " + text + "\n";
            if (text == "/") problems += "url不能添加: / ";
            // HTML entities are turned back into their characters before the escaping, so that
            // EscapeUrl works on the real URL and not on the text of an entity. The description
            // shows this escaped form too.
            const std::string escaped = pub::lists::EscapeUrl(pub::HtmlUnescape(text), "");
            if (match_v.is_string() && match == "param") {
                // For a parameter match, sub_v carries the parameter text, which is stored in
                // "param" beside the URL.
                if (!sub_v.is_string()) return reject();
                const std::string param = pub::InterfaceToString(sub_v);
                Json e = Json::object();
                e["url"] = escaped;
                e["type"] = "param";
                e["param"] = param;
                urls.push_back(std::move(e));
                desc += "【url[" + escaped + "]-参数匹配-[" + param + "]】";
            } else {
                if (!match_v.is_string()) return reject();
                if (UrlMatchName(match).empty()) problems += "匹配方式错误: " + match + "\n";
                Json e = Json::object();
                e["url"] = escaped;
                e["type"] = match;
                urls.push_back(std::move(e));
                desc += "【url-" + UrlMatchName(match) + "-[" + escaped + "]】";
            }
        } else if (kind == "city") {
            if (!value.is_string()) return reject();
            const std::string region = value.get<std::string>();
            if (!IsRegion(region)) problems += "地区格式错误: " + region + "\n";
            // The regions share one entry: two region items end up as one object with two keys,
            // each set to 1.
            city[region] = 1;
            desc += "【地区-完全匹配-[" + region + "]】";
        } else if (kind == "ipv6") {
            if (!value.is_string()) return reject();
            const std::string data = value.get<std::string>();
            const size_t slash = data.find('/');
            // Without a slash, find gives npos and substr returns the whole text, so a plain
            // address and one with a prefix length go through the same check.
            const std::string address = data.substr(0, slash);
            if (slash != std::string::npos && pub::IsIpv6(address)) {
                // The prefix ends at a further "/", as a split would cut it.
                const std::string rest = data.substr(slash + 1);
                auto prefix = pub::ParseDecimal(rest.substr(0, rest.find('/')));
                // Stays 0 when the prefix is not a number, so such a value is reported twice, once
                // for its format and once for its range. "2001:db8::/32" passes with 32; "/4"
                // falls below the lower limit of 5.
                int64_t length = 0;
                if (!prefix.ok()) problems += "IPV6格式错误: " + data + "\n ";
                else length = *prefix;
                if (length < 5 || length > 128) problems += "子网掩码范围不正确: " + data + "\n ";
            } else if (!pub::IsIpv6(address)) {
                problems += "IPV6格式错误: " + data + "\n ";
            }
            // The text is stored with its prefix as received, for example {"ipv6": {"data":
            // "2001:db8::/32"}}.
            ipv6s.push_back(One("ipv6", One("data", data)));
        } else if (kind == "sites") {
            if (!value.is_string()) return reject();
            const std::string id = value.get<std::string>();
            // The id names files later (the site's own rules go with the site).
            if (!id.empty())
                if (Err e = pub::CheckStoredSiteId(id)) problems += e.Error() + ": " + id + "\n";
            sites[id] = 1;
            desc += "【网站: " + id + "】";
            named_site = !id.empty();
        }
    }
    // The stored order is fixed whatever the order of the request: sites, regions, IPv4, IPv6,
    // URLs. Two addresses, two regions and one site give four entries, since the regions share one
    // and each address has its own.
    if (!sites.empty()) m.entries.push_back(One("sites", std::move(sites)));
    if (!city.empty()) m.entries.push_back(One("city", std::move(city)));
    for (auto* group : {&ips, &ipv6s, &urls})
        for (auto& e : *group) m.entries.push_back(std::move(e));
    if (!problems.empty()) {
        m.err = Err("错误信息:\n" + problems);
        m.invalid = true;
    }
    if (named_site) desc.erase(0, std::string(kAllSites).size());
    m.rule_log = std::move(desc);
    return m;
}

// Adds up a weight per condition, which BuildRule stores as the rule's Sort. It works on the items
// as sent, before duplicates are merged: one address, one region and one parameter match give 5 +
// 4 + 3 = 12. The list itself is ordered by Timestamp, not by this number.
int64_t RuleWeight(const Json& items) {
    int64_t weight = 0;
    if (!items.is_array()) return 0;
    for (const auto& item : items) {
        const Json& t = ParamOf(item, "t");
        if (!t.is_string()) continue;
        const std::string kind = t.get<std::string>();
        if (kind == "ip" || kind == "ipv6") weight += 5;
        else if (kind == "city") weight += 4;
        else if (kind == "url") weight += ParamOf(item, "match") == Json("param") ? 3 : 2;
        else if (kind == "sites") weight += 1;
    }
    return weight;
}

// The empty result for an unknown kind is what IsKind tests, so a kind added here is accepted by
// the handlers as well.
std::string KindName(std::string_view auth_type) {
    if (auth_type == "js") return "无感验证";
    if (auth_type == "huadong") return "滑动验证";
    if (auth_type == "renji") return "等待5s验证";
    return {};
}

// The type test has to come first, as it keeps get_ref from running on a value that is not text.
bool IsKind(const Json& auth_type) {
    return auth_type.is_string() && !KindName(auth_type.get_ref<const std::string&>()).empty();
}

// Rewrites one rule in place for the reader: it adds a site name and turns numeric addresses into
// dotted text. It is meant for a copy, because the engine's list keeps addresses as numbers and
// this form must not be written back.
void ToDisplayForm(Json& rule) {
    auto rules = rule.find("rules");
    if (rules == rule.end() || !rules->is_array()) return;
    for (auto& entry : *rules) {
        if (!entry.is_object()) continue;
        if (auto sites = entry.find("sites"); sites != entry.end() && sites->is_object()) {
            std::string name;
            if (sites->contains("allsite")) {
                name = "所有网站";
            } else {
                // Takes the first id only and falls back to the id itself when no name is known.
                // The name is added after the loop, so the object is not changed while it is being
                // walked.
                for (const auto& [id, _] : sites->items()) {
                    if (id == "server_name") continue;
                    name = pub::SiteName(id);
                    if (name.empty()) name = id;
                    break;
                }
            }
            (*sites)["server_name"] = name;
        }
        if (auto ip = entry.find("ip"); ip != entry.end() && ip->is_object()) {
            const Json& type = ParamOf(*ip, "type");
            // Group entries hold no numeric range, so they are left as they are.
            if (type == Json("ip_group") || type == Json("ip_group_r")) continue;
            Json shown = Json::object();
            for (const char* end : {"start", "end"}) {
                const Json& v = ParamOf(*ip, end);
                // A number that is not one stays as it was stored.
                shown[end] = v.is_number() ? Json(pub::LongToIp(static_cast<uint32_t>(pub::InterfaceToInt(v)))) : v;
            }
            // An entry without a type is shown as a range. The type refers into the old object, so
            // it must be copied before that object is replaced on the next line. For 167772161 the
            // reader sees 10.0.0.1.
            shown["type"] = type.is_string() ? type : Json("ip_section");
            *ip = std::move(shown);
        }
    }
}

// Searches text values at any depth, case-sensitively. Object keys and numbers are not searched,
// and plain texts directly inside an array are skipped because only its objects are followed.
bool ContainsKeyword(const Json& value, std::string_view keyword) {
    if (value.is_string()) return value.get_ref<const std::string&>().find(keyword) != std::string::npos;
    if (value.is_array()) {
        for (const auto& e : value)
            if (e.is_object() && ContainsKeyword(e, keyword)) return true;
        return false;
    }
    if (value.is_object()) {
        for (const auto& [_, v] : value.items())
            if (ContainsKeyword(v, keyword)) return true;
    }
    return false;
}

}  // namespace manm

namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;
using Rules = std::vector<types::ManData>;

constexpr int64_t kLogType = 7;
constexpr const char* kKeyError = "key parameter error";
constexpr const char* kEncodeFailed = "JSON编码失败";

std::string RulePath() { return types::WafRuleDir() + "cc.json"; }
// Holds the list as it was before the latest add, edit or delete that took a copy; RestoreRules
// reads it back.
std::string BackupPath() { return types::WafRuleDir() + "cc_backup.json"; }

// The list encoder: "<", ">", "&" as they are and a line end after the closing bracket.
template <class T>
Result<std::string> Unescaped(const T& value) {
    JsonWriteOptions o;
    o.escape_html = false;
    o.trailing_newline = true;
    return JsonEncode(ToJson(value), o);
}
// The plain encoder: escaped, nothing after the bracket.
Result<std::string> Plain(const Rules& rules) { return JsonEncode(ToJson(rules)); }

// The result is dropped on purpose of the flow: the list is already on disk here, so a failed
// notification does not turn the reply into an error.
void Notify() { (void)pub::EngineNotify(pub::kUpdateRule); }

// A failure to record the operation is only logged, since the change itself has already been made.
void OptLog(core::Request& r, const std::string& text) {
    if (auto e = pub::WriteOptLog(text, kLogType, pub::GetUid(r))) logging::Error("写入操作日志失败", e);
}

std::string Described(const types::ManData& rule) { return rule.RuleLog + "【" + manm::KindName(rule.AuthType) + "】"; }

// Newest first; a rule put in front stays ahead of the others of its second.
void Sort(Rules& rules) {
    std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.Timestamp > b.Timestamp; });
}

// A JSON null counts as an empty list. Text that does not parse, or does not fit the rule type,
// comes back as an error, so callers stop before writing anything.
Result<Rules> Decode(std::string_view text) {
    auto j = JsonDecode(text);
    if (!j.ok()) return j.err();
    Rules rules;
    if (!j->is_null())
        if (Err e = FromJson(*j, rules)) return e;
    return rules;
}

// cc.json read and decoded; a failed read is logged.
Result<Rules> ReadRules() {
    auto text = pub::ReadFileBytes(RulePath());
    // A missing file is an error here too, so editing, deleting and switching need an existing
    // list. AddRules reads the file itself because it can start a new one.
    if (!text.ok()) {
        logging::Error("读文件失败：", text.err());
        return text.err();
    }
    return Decode(*text);
}

// Must run before the list is altered, as it saves exactly what it is given. True means both the
// encoding and the write succeeded.
bool BackupRules(const Rules& rules) {
    auto bytes = Unescaped(rules);
    return bytes.ok() && !pub::WriteEngineFile(BackupPath(), *bytes);
}

// Puts cc.json back from the copy taken before the change and tells the engine.
bool RestoreRules() {
    auto text = pub::ReadFileBytes(BackupPath());
    if (!text.ok()) {
        logging::Error("读备份文件失败：", text.err());
        return false;
    }
    // The copy is decoded and encoded again instead of being moved over as bytes, so a damaged
    // backup stops here and does not reach cc.json. The caller must already hold the locks on both
    // files.
    auto rules = Decode(*text);
    if (!rules.ok()) return false;
    auto bytes = Unescaped(*rules);
    if (!bytes.ok()) return false;
    if (Err e = pub::WriteEngineFile(RulePath(), *bytes)) {
        logging::Error("回退人机验证配置失败", e);
        return false;
    }
    Notify();
    return true;
}

void LogBackup(bool ok) {
    if (ok) logging::Info("备份人机验证配置成功");
    else logging::Error("备份人机验证配置失败");
}

// Writes the list with the list encoder; a failed write restores the copy. The reply to a
// failure, nullptr on success.
ResponsePtr WriteWithRollback(const Rules& rules, const char* write_failed) {
    auto bytes = Unescaped(rules);
    // Nothing has been written at this point, so there is nothing to restore.
    if (!bytes.ok()) return Fail(kEncodeFailed);
    if (pub::WriteEngineFile(RulePath(), *bytes)) {
        // Even a successful restore ends in a failure reply, because the requested change is not
        // in the list.
        if (RestoreRules()) logging::Info("回退人机验证配置成功");
        else logging::Error("回退人机验证配置失败");
        return Fail(write_failed);
    }
    return nullptr;
}

// Exactly one half is meaningful: when fail is set, rule is only a default value, so callers test
// fail first.
struct Built {
    types::ManData rule;
    ResponsePtr fail;
};
// A new rule from the request's "open", "auth_type", "rules", "ps" and "allsites".
Built BuildRule(const Json& p) {
    const Json& open = ParamOf(p, "open");
    if (!open.is_number()) return {{}, Fail("open parameter error")};
    // The engine knows three kinds of verification page; another text would be stored for it.
    if (!manm::IsKind(ParamOf(p, "auth_type"))) return {{}, Fail("auth_type parameter error")};
    if (!p.contains("rules")) return {{}, Fail("rules parameter error")};
    // The optional values may be left out; a null given is of the wrong kind like any other.
    const Json& all = ParamOf(p, "allsites");
    if (p.contains("allsites") && !all.is_number()) return {{}, Fail("allsites parameter error")};
    if (p.contains("ps") && !ParamOf(p, "ps").is_string()) return {{}, Fail("ps parameter error")};
    auto merged = manm::MergeRules(ParamOf(p, "rules"));
    if (merged.err) return {{}, Fail(merged.err)};
    // Adds {"sites": {"allsite": 1}} as the last entry. This comes before the emptiness check, so
    // an empty "rules" array with "allsites" 1 is a valid rule, while the same array without it is
    // refused.
    if (all.is_number() && all.get<double>() == 1) {
        Json allsite = Json::object();
        allsite["allsite"] = 1;
        Json e = Json::object();
        e["sites"] = std::move(allsite);
        merged.entries.push_back(std::move(e));
    }
    if (merged.entries.empty()) return {{}, Fail("规则不能为空")};
    types::ManData rule;
    rule.Open = open.get<double>();
    // Computed from the request's items, so the entry added for all sites does not count: one
    // address plus "allsites" still weighs 5.
    rule.Sort = manm::RuleWeight(ParamOf(p, "rules"));
    rule.Timestamp = clock::Unix();
    rule.AuthType = ParamOf(p, "auth_type").get<std::string>();
    rule.Rules = std::move(merged.entries);
    rule.Ps = ParamOf(p, "ps").is_string() ? ParamOf(p, "ps").get<std::string>() : std::string();
    rule.RuleLog = merged.rule_log;
    // The key is new on each call. UpdateRules also builds its rule here, so an edited rule gets
    // another key and the old one no longer finds it.
    rule.Key = pub::RandomStr(20);
    return {std::move(rule), nullptr};
}

// Both rule files locked for the whole action, so the engine's counts and other edits that
// land before the read are kept and nothing interleaves.
Result<pub::EngineFileLocks> LockRules() { return pub::EngineFileLocks::Acquire({RulePath(), BackupPath()}); }

ActionParams Read(core::Request& r) { return ReadActionParams(r); }

// Runs the change on cc.json as read under the rule files' locks; the reply to a failed lock or
// read otherwise.
ResponsePtr WithRules(const std::function<ResponsePtr(Rules&)>& change) {
    auto locks = LockRules();
    if (!locks.ok()) return Fail(locks.err());
    auto rules = ReadRules();
    if (!rules.ok()) return Fail(rules.err());
    return change(*rules);
}

// Writes the list in the plain form (switches and resets); the reply to a failure, nullptr on success.
ResponsePtr WritePlain(const Rules& rules) {
    auto bytes = Plain(rules);
    if (!bytes.ok()) {
        logging::Error("转json失败：", bytes.err());
        return Fail(kEncodeFailed);
    }
    if (pub::WriteEngineFile(RulePath(), *bytes)) return Fail("写入人机验证配置失败");
    return nullptr;
}

// The request's "key" as text, or the reply to its absence.
ResponsePtr KeyOf(const Json& p, std::string& key) {
    const Json& k = ParamOf(p, "key");
    if (!k.is_string()) return Fail(kKeyError);
    key = k.get<std::string>();
    return nullptr;
}

}  // namespace

// The rule is built before the locks are taken, so a bad request neither waits for nor touches the
// files.
ResponsePtr Manm::AddRules(core::Request& r) {
    auto read = Read(r);
    if (read.fail) return read.fail;
    const Json& p = read.p;
    auto built = BuildRule(p);
    if (built.fail) return built.fail;
    auto locks = LockRules();
    if (!locks.ok()) return Fail(locks.err());

    auto text = pub::ReadFileBytes(RulePath());
    if (!text.ok()) {
        // Only a missing file starts a fresh list; one that exists but cannot be read is kept.
        if (!pub::IsNotExist(text.err())) return Fail(text.err());
        // The single rule is encoded and wrapped in brackets by hand. The encoder's line end falls
        // before the closing bracket, where JSON allows white space.
        auto one = Unescaped(built.rule);
        if (!one.ok()) return Fail(kEncodeFailed);
        if (pub::WriteEngineFile(RulePath(), "[" + *one + "]")) return Fail("写入人机验证配置失败2");
        logging::Info("写入人机验证配置成功");
        Notify();
        return Success("添加成功");
    }
    auto rules = Decode(*text);
    if (!rules.ok()) return Fail(rules.err());
    // The copy has to be taken before the insert, otherwise a rollback would restore the list with
    // the new rule in it.
    LogBackup(BackupRules(*rules));
    rules->insert(rules->begin(), built.rule);
    Sort(*rules);
    if (auto failed = WriteWithRollback(*rules, "写入人机验证配置失败")) return failed;
    Notify();
    OptLog(r, "添加人机验证规则成功: " + Described(built.rule) + " 备注: " + built.rule.Ps);
    return Success("添加成功");
}

// An edit is a replacement: the old rule is removed and a new one built from the request, so
// fields must be sent in full and nothing of the old rule is carried over.
ResponsePtr Manm::UpdateRules(core::Request& r) {
    auto read = Read(r);
    if (read.fail) return read.fail;
    const Json& p = read.p;
    std::string key;
    if (auto bad = KeyOf(p, key)) return bad;
    return WithRules([&](Rules& rules) -> ResponsePtr {
        LogBackup(BackupRules(rules));
        std::string old_text;
        for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
            if (it->Key != key) continue;
            old_text = Described(*it);
            // A reverse iterator's base is one place further on, so the next one's base is the
            // element itself: for the last of 3 rules, it.base() is the end and this gives index
            // 2. The loop must stop after the erase, which invalidates its iterators.
            rules.erase(std::next(it).base());
            break;
        }
        auto built = BuildRule(p);
        // The old rule is gone from memory only, so leaving here keeps the stored list unchanged.
        if (built.fail) return built.fail;
        rules.insert(rules.begin(), built.rule);
        Sort(rules);
        if (auto failed = WriteWithRollback(rules, "写入人机验证配置失败2")) return failed;
        Notify();
        OptLog(r, "编辑人机验证规则成功: " + old_text + " 修改为 " + Described(built.rule));
        return Success("修改成功");
    });
}

ResponsePtr Manm::DelRules(core::Request& r) {
    auto read = Read(r);
    if (read.fail) return read.fail;
    const Json& p = read.p;
    if (!p.contains("key")) return Fail("参数错误");
    const Json& given = ParamOf(p, "key");
    if (!given.is_array()) return Fail(kKeyError);
    // The whole key array is checked before a lock is taken: one element that is not text refuses
    // the request, and repeated keys collapse in the set.
    std::set<std::string> keys;
    for (const auto& k : given) {
        if (!k.is_string()) return Fail(kKeyError);
        keys.insert(k.get<std::string>());
    }

    return WithRules([&](Rules& rules) -> ResponsePtr {
        LogBackup(BackupRules(rules));
        std::string removed;
        // Walks from the back so an erase does not shift rules still to be visited. With 3 rules,
        // i takes 2, 1, 0; with none, the test fails at once and the unsigned index is never used.
        for (size_t i = rules.size(); i-- > 0;) {
            if (!keys.count(rules[i].Key)) continue;
            removed += Described(rules[i]);
            rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (auto failed = WriteWithRollback(rules, "写入人机验证配置失败2")) return failed;
        Notify();
        OptLog(r, "删除人机验证规则成功: " + removed);
        return Success("删除成功");
    });
}

ResponsePtr Manm::OffAuthtype(core::Request& r) {
    auto read = Read(r);
    if (read.fail) return read.fail;
    const Json& p = read.p;
    std::string key;
    if (auto bad = KeyOf(p, key)) return bad;
    // A value left out stays as stored; one of another kind (null included) is refused.
    if (p.contains("open") && !ParamOf(p, "open").is_number()) return Fail("open parameter error");
    if (p.contains("auth_type") && !manm::IsKind(ParamOf(p, "auth_type"))) return Fail("auth_type parameter error");
    return WithRules([&](Rules& rules) -> ResponsePtr {
        std::string change, description;
        for (auto& rule : rules) {
            if (rule.Key != key) continue;
            // A value the request leaves out stays as stored.
            if (const Json& open = ParamOf(p, "open"); open.is_number() && open.get<double>() != rule.Open) {
                // The log text treats 0 as disabled and any other number as enabled, while the
                // number itself is stored as given.
                rule.Open = open.get<double>();
                change = rule.Open == 0 ? "禁用规则" : "启用规则";
            }
            if (const Json& kind = ParamOf(p, "auth_type"); kind.is_string() && kind.get<std::string>() != rule.AuthType) {
                rule.AuthType = kind.get<std::string>();
                change = "修改验证方式为 " + manm::KindName(rule.AuthType);
            }
            // The time is renewed but the list is not sorted here, so the rule moves to its new
            // place at the next add or edit.
            rule.Timestamp = clock::Unix();
            description = rule.RuleLog;
            break;
        }
        if (auto failed = WritePlain(rules)) return failed;
        Notify();
        OptLog(r, change + "  " + description + " 成功");
        return Success("修改成功");
    });
}

ResponsePtr Manm::ClearCount(core::Request& r) {
    auto read = Read(r);
    if (read.fail) return read.fail;
    const Json& p = read.p;
    std::string key;
    if (auto bad = KeyOf(p, key)) return bad;
    // Here nullptr from the change means success and lets the function go on. The locks are
    // released when WithRules returns, so the cluster calls below do not hold them.
    auto reset = WithRules([&](Rules& rules) -> ResponsePtr {
        std::string description;
        for (auto& rule : rules) {
            if (rule.Key != key) continue;
            rule.Count = 0;
            description = rule.RuleLog;
            break;
        }
        if (auto failed = WritePlain(rules)) return failed;
        Notify();
        OptLog(r, "清空人机验证命中次数成功: " + description);
        return nullptr;
    });
    if (reset) return reset;
    // On a master every online node resets its own copy; then the sums are gathered again.
    if (cluster_core::ClusterState() == 1) {
        (void)cluster_core::ClusterUpperSingleton().PushEvents(
            cluster_core::ToolsSingleton().GetSidListWithoutItself(),
            cluster_core::events::kManmClearCount, p,
            [](const cluster_core::ClusterMessage&) -> Err { return {}; });
        (void)cluster_core::ToolsSingleton().SyncAllRuleHit();
    }
    // The results of the cluster calls are dropped, so this reply vouches only for the reset of
    // the local list.
    return Success("清空成功");
}

ResponsePtr Manm::GetList(core::Request& r) {
    auto read = Read(r);
    if (read.fail) return read.fail;
    const Json& p = read.p;
    auto text = pub::ReadFileBytes(RulePath());
    // A file that cannot be read is shown as an empty list, but one that reads and does not parse
    // is reported.
    auto decoded = JsonDecode(text.ok() ? *text : std::string("[]"));
    if (!decoded.ok()) return Fail(decoded.err());
    std::vector<types::RecaptchaRuleItem> items;
    if (!decoded->is_null())
        if (Err e = FromJson(*decoded, items)) return Fail(e);

    const Json& kw = ParamOf(p, "keyword");
    if (p.contains("keyword") && !kw.is_string()) return Fail("keyword parameter error");
    const std::string keyword = kw.is_string() ? kw.get<std::string>() : std::string();
    Json shown = Json::array();
    for (const auto& item : items) {
        Json rule = ToJson(item);
        // The display form is made before the search, so a keyword such as "10.0.0" finds a rule
        // stored with the number 167772161, and a site can be found by its name.
        manm::ToDisplayForm(rule);
        if (!keyword.empty() && !manm::ContainsKeyword(rule, keyword)) continue;
        shown.push_back(std::move(rule));
    }
    if (p.contains("p") && !ParamOf(p, "p").is_number()) return Fail("p parameter error");
    if (p.contains("p_size") && !ParamOf(p, "p_size").is_number()) return Fail("p_size parameter error");
    // Paging follows the filter, so the pages are made up of matching rules only.
    Json page = pub::PaginateData(shown, pub::InterfaceToInt(ParamOf(p, "p")), pub::InterfaceToInt(ParamOf(p, "p_size")));
    if (cluster_core::ClusterState() == 1) {
        // Hits are fetched just for the rules on this page. They replace the count from the local
        // file, and a rule without gathered hits shows 0.
        std::vector<std::string> keys;
        for (const auto& rule : page["list"]) keys.push_back(pub::InterfaceToString(rule["key"]));
        auto hits = pub::ClusterRuleHits({1}, keys);
        if (!hits.ok()) return Fail(std::string(pub::kRuleHitsFailed) + hits.err().Error());
        for (auto& rule : page["list"]) {
            auto it = hits->find(pub::InterfaceToString(rule["key"]));
            rule["count"] = it == hits->end() ? 0 : pub::InterfaceToInt(it->second["hit"]);
        }
    }
    return Success(page);
}

void RegisterManm() {
    // Static because the registry is given its address, so the object has to outlive this
    // function.
    static Manm instance;
    core::RegisterModule(&instance, "Manm",
                         {PL_METHOD(Manm, AddRules), PL_METHOD(Manm, UpdateRules), PL_METHOD(Manm, DelRules),
                          PL_METHOD(Manm, OffAuthtype), PL_METHOD(Manm, ClearCount), PL_METHOD(Manm, GetList)});
    // ClearCount is not in this list because it pushes its own event to the nodes, and GetList
    // changes nothing.
    cluster_core::AddSyncAllHooks("Manm", {"AddRules", "DelRules", "OffAuthtype", "UpdateRules"});
}

}  // namespace pl::modules
