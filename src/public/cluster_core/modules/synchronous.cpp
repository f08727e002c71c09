/*
 * Receives rule and configuration texts from the master, writes them into the engine's waf folder
 * and reports the node's hit counts back. A handler takes its text out of the request with
 * TextMember, hands it to a receiver, and notifies the engine only after the receivers succeeded.
 * Lists with hit counters go through MergeUnderLock, which puts the node's counts into the pushed
 * list; the other files are replaced, with GlobalRule also keeping two members of the node.
 * SummaryHitResult reads the same counters, so both directions must agree on what identifies a
 * rule.
 */
#include "public/cluster_core/modules/synchronous.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "public/cluster_core/cluster_lower.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/speed_files.h"
#include "public/http_post_by_token.h"

namespace pl::cluster_core {

// SyncAll takes only the keys from this table; the receivers spell out their paths themselves, so
// moving a file means changing both places. The uri_black and uri_white members live in files
// named url_black and url_white.
const SyncAllMember kSyncAllMembers[16] = {
    {"global_rule", "config/config.json"},      {"site_rule", "config/site.json"},
    {"recaptcha", "rule/cc.json"},              {"location_cn", "rule/city.json"},
    {"location_without_cn", "rule/province.json"}, {"customize", "rule/customize.json"},
    {"ip_black", "rule/ip_black.json"},         {"ip_white", "rule/ip_white.json"},
    {"uri_black", "rule/url_black.json"},       {"uri_white", "rule/url_white.json"},
    {"ua_black", "rule/ua_black.json"},         {"ua_white", "rule/ua_white.json"},
    {"malicious_ip", "rule/malicious_ip.json"}, {"ip_group", "rule/ip_group.json"},
    {"speed", "rule/speed.json"},               {"replacement", "rule/replacement.json"},
};

namespace {

constexpr int kEngineNoticeTimeout = 2;

std::string WafPath(const std::string& rel) { return common::HostPath("/www/palisor/nginx/conf.d/waf/" + rel); }

Err Prefixed(const std::string& prefix, const Err& e) { return Err(prefix + e.Error()); }

// Whole-file write (under the file's lock); a node set up without the folder gets it.
Err Write(const std::string& path, std::string_view bytes) {
    if (Err e = common::MkdirAll(path.substr(0, path.rfind('/')), 0755)) return e;
    return pub::WriteEngineFile(path, bytes);
}

// An integer of a JSON number (fractions cut off); nothing for any other kind.
std::optional<int64_t> IntOf(const Json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
    if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
    return std::nullopt;
}

// Identifiers may be text or numbers. Both become text, so a node entry with index 12 still
// matches a pushed entry with index "12".
std::string KeyText(const Json& v) { return v.is_string() ? v.get<std::string>() : JsonDump(v); }

Result<Json> DecodeList(std::string_view text) {
    auto v = JsonDecode(text);
    if (!v.ok()) return v.err();
    // A pushed or stored null is taken as an empty list; an object or a scalar is refused, because
    // the merge walks list entries.
    if (v->is_null()) return Json::array();
    if (!v->is_array()) return Err(std::string("json: cannot unmarshal ") + JsonKindName(*v) + " into a list");
    return std::move(*v);
}

// The file's name in a failure text: the engine's path, as an administrator finds it on the node.
std::string Named(const std::string& rel, const Err& e) {
    return "/www/palisor/nginx/conf.d/waf/" + rel + "：" + e.Error();
}

// Read-merge-write of one list file under its lock: the node's file gives the counts, the
// pushed list everything else. The engine's own writes of the counts wait for the lock. A node
// without the file gets it as pushed: the master's list is the truth, there are no counts yet.
Err MergeUnderLock(const std::string& rel, const std::string& text, const std::string& fail_prefix,
                   const std::function<Err(const Json& node, Json& pushed)>& merge) {
    // Decoded before the lock is taken, so a malformed push fails without making the engine wait
    // and without touching the file.
    auto pushed = DecodeList(text);
    if (!pushed.ok()) return Err(Named(rel, pushed.err()));
    const std::string path = WafPath(rel);
    // Held until the function returns, so a count the engine adds cannot fall between the read and
    // the write and be lost.
    auto lock = pub::EngineFileLock::Acquire(path);
    if (!lock.ok()) return Err(Named(rel, lock.err()));
    Json node = Json::array();
    if (common::PathExists(path)) {
        auto bytes = pub::ReadFileBytes(path);
        // A file that exists but cannot be read or decoded aborts the push. Going on with an empty
        // list would write zeros over the node's counts.
        if (!bytes.ok()) return Err(Named(rel, bytes.err()));
        auto own = DecodeList(*bytes);
        if (!own.ok()) return Err(Named(rel, own.err()));
        node = std::move(*own);
    }
    if (Err e = merge(node, *pushed)) return e;
    auto out = pub::EncodeJsonFile(*pushed);
    // The prefix marks only encoding and writing failures; the earlier ones name the file instead.
    if (!out.ok()) return Prefixed(fail_prefix, out.err());
    if (Err e = Write(path, *out)) return Prefixed(fail_prefix, e);
    return {};
}

// The result is ignored: the files are already written by then, so an engine that does not answer
// does not turn the sync into a failure.
void EngineNotice() { (void)pub::HttpPostByToken(pub::EngineControlUrl("/updateinfo?types=rule"), kEngineNoticeTimeout); }

// {"txt": text}; a missing or null member is the empty text.
Result<std::string> TextMember(const Json& data, const char* key) {
    // A request without data counts as one without the member. A wrong type is an error, so that
    // it is not mistaken for an empty text.
    if (data.is_null()) return std::string();
    if (!data.is_object()) return Err(std::string("json: cannot unmarshal ") + JsonKindName(data) + " into an object");
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Err(std::string("json: cannot unmarshal ") + JsonKindName(*it) + " into field " + key);
    return it->get<std::string>();
}

// Shared path of the handlers that take one text. A receiver returns an empty Err on success; a
// failure returns before the notice, so the engine is not told of a push that did not go through.
core::ResponsePtr Single(const Json& data, const std::function<Err(const std::string&)>& receiver) {
    auto text = TextMember(data, "txt");
    if (!text.ok()) return core::Fail(text.err().Error());
    if (Err e = receiver(*text)) return core::Fail(e.Error());
    EngineNotice();
    return core::Success("ok");
}

}  // namespace

namespace receivers {

Err GlobalRule(const std::string& text) {
    constexpr const char* kParse = "解析全局规则配置文件失败：";
    constexpr const char* kWrite = "写入全局规则配置文件失败：";
    auto pushed = JsonDecode(text);
    if (!pushed.ok()) return Prefixed(kParse, pushed.err());
    if (!pushed->is_object()) return Err(std::string(kParse) + "json: cannot unmarshal " + JsonKindName(*pushed) + " into an object");
    const std::string path = WafPath("config/config.json");
    // The lock spans reading the node's own file and writing the new one, so another holder of
    // this lock cannot change database or route_token in between and have the change overwritten.
    auto lock = pub::EngineFileLock::Acquire(path);
    if (!lock.ok()) return Prefixed(kWrite, lock.err());
    // Host-local members never come from the master: the node's own database and route token stay.
    if (auto bytes = pub::ReadFileBytes(path); bytes.ok()) {
        if (auto own = JsonDecode(*bytes); own.ok() && own->is_object()) {
            for (const char* key : {"database", "route_token"}) {
                // Only these two members are carried over; other settings found just on the node
                // are gone after the push.
                if (auto it = own->find(key); it != own->end()) (*pushed)[key] = *it;
            }
        }
    }
    auto out = pub::EncodeJsonFile(*pushed);
    if (!out.ok()) return Prefixed(kParse, out.err());
    if (Err e = Write(path, *out)) return Prefixed(kWrite, e);
    return {};
}

// The text is not decoded and encoded again here, so member order and spacing stay as the master
// sent them.
Err AsPushed(const std::string& rel, const std::string& text, const std::string& fail_prefix) {
    if (Err e = Write(WafPath(rel), text)) return Prefixed(fail_prefix, e);
    return {};
}

// The match argument names the member that identifies a rule. If the node holds rule a with count
// 7 and the push brings a with count 3 and b with count 5, the file gets a with 7 and b with 0. A
// rule absent from the push disappears together with its count.
Err ListMerge(const std::string& rel, const std::string& text, const std::string& match,
              const std::string& fail_prefix) {
    return MergeUnderLock(rel, text, fail_prefix, [&match](const Json& node, Json& pushed) -> Err {
        std::map<std::string, int64_t> counts;
        for (const auto& e : node) {
            if (!e.is_object()) continue;
            auto k = e.find(match);
            if (k == e.end()) continue;
            auto c = e.find("count");
            // If the node lists an identifier twice, the count of the last entry is kept; a count
            // that is not a number becomes 0.
            counts[KeyText(*k)] = c == e.end() ? 0 : IntOf(*c).value_or(0);
        }
        for (auto& e : pushed) {
            if (!e.is_object()) continue;
            auto k = e.find(match);
            auto it = k == e.end() ? counts.end() : counts.find(KeyText(*k));
            // Set even when no node entry matches, so the master's own figure for the rule does
            // not land in the node's file.
            e["count"] = it == counts.end() ? 0 : it->second;
        }
        return {};
    });
}

Err IpList(const std::string& kind, const std::string& text) {
    // The kind becomes part of the file name, so anything but the two known lists is refused
    // before a path is built.
    if (kind != "black" && kind != "white") return Err("无效的参数typ：" + kind);
    // Entries are arrays here. One that is too short or has no text at position 7 is skipped on
    // both sides, and in the pushed list it stays unchanged.
    auto indexed = [](const Json& e) { return e.is_array() && e.size() >= 8 && e[7].is_string(); };
    return MergeUnderLock("rule/ip_" + kind + ".json", text, "写入IP黑白名单配置文件失败：",
                          [&indexed](const Json& node, Json& pushed) -> Err {
                              std::map<std::string, int64_t> counts;
                              for (const auto& e : node) {
                                  if (!indexed(e)) continue;
                                  // A stored count that is not a number is not recorded, which
                                  // makes the loop below write 0 for that index.
                                  if (auto c = IntOf(e[5])) counts[e[7].get<std::string>()] = *c;
                              }
                              for (auto& e : pushed) {
                                  if (!indexed(e)) continue;
                                  auto it = counts.find(e[7].get<std::string>());
                                  e[5] = it == counts.end() ? 0 : it->second;
                              }
                              return {};
                          });
}

}  // namespace receivers

namespace {

// The match member differs by file: key here, region_id for the regions, index for the URI and UA
// lists. SummaryHitResult has to use the same names, or it would report counts under other
// identifiers than the merge keeps.
Err Recaptcha(const std::string& t) { return receivers::ListMerge("rule/cc.json", t, "key", "写入人机验证配置文件失败："); }
Err Region(const std::string& rel, const std::string& t) {
    return receivers::ListMerge(rel, t, "region_id", "写入地区限制规则配置文件失败：");
}
Err Uri(const std::string& kind, const std::string& t) {
    return receivers::ListMerge("rule/url_" + kind + ".json", t, "index", "写入URI黑白名单配置文件失败：");
}
Err Ua(const std::string& kind, const std::string& t) {
    return receivers::ListMerge("rule/ua_" + kind + ".json", t, "index", "写入UA黑白名单配置文件失败：");
}
Err SiteRule(const std::string& t) { return receivers::AsPushed("config/site.json", t, "写入站点规则配置文件失败："); }
Err Customize(const std::string& t) {
    return receivers::AsPushed("rule/customize.json", t, "写入自定义规则配置文件失败：");
}
Err IpGroup(const std::string& t) { return receivers::AsPushed("rule/ip_group.json", t, "写入IP分组配置文件失败："); }
Err MaliciousIp(const std::string& t) {
    return receivers::AsPushed("rule/malicious_ip.json", t, "写入Palisor恶意IP库失败：");
}
Err Speed(const std::string& t) { return receivers::AsPushed("rule/speed.json", t, "写入网站加速配置文件失败："); }
Err Replacement(const std::string& t) {
    return receivers::AsPushed("rule/replacement.json", t, "写入内容替换配置文件失败：");
}

// Whole-number text of a counter file (white space around allowed); 0 when missing or not a number.
std::optional<int64_t> CounterFile(const std::string& path) {
    // A missing, blank or non-numeric file gives nothing rather than 0, and SummaryHitResult then
    // leaves that counter out.
    auto bytes = pub::ReadFileBytes(path);
    if (!bytes.ok()) return std::nullopt;
    std::string s = *bytes;
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return std::nullopt;
    // For " 42\n" the first kept character is at 1 and the last at 2, so a length of 2 leaves
    // "42".
    s = s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
    try {
        size_t used = 0;
        const long long v = std::stoll(s, &used, 10);
        // stoll stops at the first character that is not a digit, so "12ab" would pass as 12;
        // comparing the 2 characters used with the length 4 rejects it. Overflow arrives as an
        // exception and also gives nothing.
        if (used != s.size()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

Json ListCounts(std::initializer_list<const char*> rels, const char* match) {
    Json out = Json::object();
    for (const char* rel : rels) {
        auto bytes = pub::ReadFileBytes(WafPath(rel));
        // An unreadable file is passed over, so the other file of a pair is still counted.
        if (!bytes.ok()) continue;
        auto list = DecodeList(*bytes);
        if (!list.ok()) continue;
        for (const auto& e : *list) {
            if (!e.is_object()) continue;
            auto k = e.find(match);
            if (k == e.end()) continue;
            auto c = e.find("count");
            const int64_t n = c == e.end() ? 0 : IntOf(*c).value_or(0);
            const std::string key = KeyText(*k);
            // Adds instead of overwriting, so a region with 3 hits in city.json and 4 in
            // province.json is reported as 7.
            out[key] = (out.contains(key) ? out[key].get<int64_t>() : 0) + n;
        }
    }
    return out;
}

Json IpCounts(const char* rel) {
    Json out = Json::object();
    auto bytes = pub::ReadFileBytes(WafPath(rel));
    if (!bytes.ok()) return out;
    auto list = DecodeList(*bytes);
    if (!list.ok()) return out;
    for (const auto& e : *list) {
        if (!e.is_array() || e.size() < 8 || !e[7].is_string()) continue;
        // Keyed by the text at position 7, the same index IpList merges on; an entry without a
        // numeric count is left out.
        if (auto c = IntOf(e[5])) out[e[7].get<std::string>()] = *c;
    }
    return out;
}

std::vector<std::string> DirNames(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception, and an error halfway ends the walk with the names read so far.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

}  // namespace

// Each member is set even when its source is absent, so the master gets an empty object and not a
// missing member.
Json SummaryHitResult() {
    Json r = Json::object();
    r["recaptcha"] = ListCounts({"rule/cc.json"}, "key");
    r["location"] = ListCounts({"rule/city.json", "rule/province.json"}, "region_id");
    r["customize"] = Json::object();
    // The customize counts have a file of their own, so replacing customize.json on a push leaves
    // them untouched. The object is passed on as it stands.
    if (auto bytes = pub::ReadFileBytes(WafPath("rule/customize_count.json")); bytes.ok()) {
        if (auto v = JsonDecode(*bytes); v.ok() && v->is_object()) r["customize"] = std::move(*v);
    }
    r["ip_black"] = IpCounts("rule/ip_black.json");
    r["ip_white"] = IpCounts("rule/ip_white.json");
    r["uri_black"] = ListCounts({"rule/url_black.json"}, "index");
    r["uri_white"] = ListCounts({"rule/url_white.json"}, "index");
    r["ua_black"] = ListCounts({"rule/ua_black.json"}, "index");
    r["ua_white"] = ListCounts({"rule/ua_white.json"}, "index");

    Json speed = Json::object();
    for (const auto& name : DirNames(pub::SpeedTotalDir())) speed[name] = pub::SiteSpeedFigures(name);
    r["speed"] = std::move(speed);

    Json replacement = Json::object();
    const std::string replace_dir = WafPath("data/replace_total/");
    // Each site has a folder with one file per counter under count/; the result is keyed by the
    // name of that file.
    for (const auto& site : DirNames(replace_dir)) {
        const std::string d = replace_dir + site + "/count/";
        for (const auto& name : DirNames(d)) {
            if (auto n = CounterFile(d + name)) replacement[name] = *n;
        }
    }
    r["replacement"] = std::move(replacement);
    return r;
}

core::ResponsePtr Synchronous::SyncAll(const Json& data) {
    std::map<std::string, std::string> m;
    // The whole request is read before the first write, so a member of the wrong type fails the
    // push with no file changed.
    for (const auto& member : kSyncAllMembers) {
        auto text = TextMember(data, member.key);
        if (!text.ok()) return core::Fail(text.err().Error());
        m[member.key] = std::move(*text);
    }
    using Step = std::pair<const char*, std::function<Err(const std::string&)>>;
    // Steps run in the listed order and the first failure ends the push: files written earlier
    // stay, later ones keep their old content, and the engine is not notified.
    const Step before_region[] = {{"global_rule", receivers::GlobalRule},
                                  {"site_rule", SiteRule},
                                  {"customize", Customize},
                                  {"recaptcha", Recaptcha}};
    const Step after_region[] = {{"ip_group", IpGroup},
                                 {"malicious_ip", MaliciousIp},
                                 {"ip_black", [](const std::string& t) { return receivers::IpList("black", t); }},
                                 {"ip_white", [](const std::string& t) { return receivers::IpList("white", t); }},
                                 {"uri_black", [](const std::string& t) { return Uri("black", t); }},
                                 {"uri_white", [](const std::string& t) { return Uri("white", t); }},
                                 {"ua_black", [](const std::string& t) { return Ua("black", t); }},
                                 {"ua_white", [](const std::string& t) { return Ua("white", t); }},
                                 {"speed", Speed},
                                 {"replacement", Replacement}};
    for (const auto& [key, run] : before_region) {
        // Missing, null and empty members are skipped, so a partial push leaves alone the files it
        // does not mention.
        if (m[key].empty()) continue;
        if (Err e = run(m[key])) return core::Fail(e.Error());
    }
    // The region pair travels together: one side alone writes neither file.
    if (!m["location_cn"].empty() && !m["location_without_cn"].empty()) {
        if (Err e = Region("rule/city.json", m["location_cn"])) return core::Fail(e.Error());
        if (Err e = Region("rule/province.json", m["location_without_cn"])) return core::Fail(e.Error());
    }
    for (const auto& [key, run] : after_region) {
        if (m[key].empty()) continue;
        if (Err e = run(m[key])) return core::Fail(e.Error());
    }
    EngineNotice();
    return core::Success("ok");
}

core::ResponsePtr Synchronous::SummaryHit(const Json&) { return core::Success(SummaryHitResult()); }

core::ResponsePtr Synchronous::SyncGlobalRule(const Json& data) {
    return Single(data, [](const std::string& t) -> Err {
        if (Err e = receivers::GlobalRule(t)) return Prefixed("写入全局规则配置文件失败：", e);
        return {};
    });
}
core::ResponsePtr Synchronous::SyncSiteRule(const Json& data) { return Single(data, SiteRule); }
core::ResponsePtr Synchronous::SyncCustomize(const Json& data) { return Single(data, Customize); }
core::ResponsePtr Synchronous::SyncRecaptcha(const Json& data) { return Single(data, Recaptcha); }
core::ResponsePtr Synchronous::SyncLocation(const Json& data) {
    // Both texts are read before the first file is written, and the engine is notified once, after
    // the second file.
    auto cn = TextMember(data, "txt_cn");
    if (!cn.ok()) return core::Fail(cn.err().Error());
    auto other = TextMember(data, "txt_without_cn");
    if (!other.ok()) return core::Fail(other.err().Error());
    if (Err e = Region("rule/city.json", *cn)) return core::Fail(e.Error());
    if (Err e = Region("rule/province.json", *other)) return core::Fail(e.Error());
    EngineNotice();
    return core::Success("ok");
}
core::ResponsePtr Synchronous::SyncIpGroup(const Json& data) { return Single(data, IpGroup); }
core::ResponsePtr Synchronous::SyncMaliciousIp(const Json& data) { return Single(data, MaliciousIp); }
core::ResponsePtr Synchronous::SyncIpBlack(const Json& data) {
    return Single(data, [](const std::string& t) { return receivers::IpList("black", t); });
}
core::ResponsePtr Synchronous::SyncIpWhite(const Json& data) {
    return Single(data, [](const std::string& t) { return receivers::IpList("white", t); });
}
core::ResponsePtr Synchronous::SyncURIBlack(const Json& data) {
    return Single(data, [](const std::string& t) { return Uri("black", t); });
}
core::ResponsePtr Synchronous::SyncURIWhite(const Json& data) {
    return Single(data, [](const std::string& t) { return Uri("white", t); });
}
core::ResponsePtr Synchronous::SyncUABlack(const Json& data) {
    return Single(data, [](const std::string& t) { return Ua("black", t); });
}
core::ResponsePtr Synchronous::SyncUAWhite(const Json& data) {
    return Single(data, [](const std::string& t) { return Ua("white", t); });
}
core::ResponsePtr Synchronous::SyncSpeed(const Json& data) { return Single(data, Speed); }
core::ResponsePtr Synchronous::SyncReplacement(const Json& data) { return Single(data, Replacement); }

void RegisterSynchronous(ClusterLower& agent) {
    // Static, so the pointer given to the agent stays valid after registration returns.
    static Synchronous instance;
    agent.RegisterModule(
        &instance, "Synchronous",
        {PL_METHOD(Synchronous, SyncAll), PL_METHOD(Synchronous, SummaryHit), PL_METHOD(Synchronous, SyncGlobalRule),
         PL_METHOD(Synchronous, SyncSiteRule), PL_METHOD(Synchronous, SyncCustomize),
         PL_METHOD(Synchronous, SyncRecaptcha), PL_METHOD(Synchronous, SyncLocation),
         PL_METHOD(Synchronous, SyncIpGroup), PL_METHOD(Synchronous, SyncMaliciousIp),
         PL_METHOD(Synchronous, SyncIpBlack), PL_METHOD(Synchronous, SyncIpWhite),
         PL_METHOD(Synchronous, SyncURIBlack), PL_METHOD(Synchronous, SyncURIWhite),
         PL_METHOD(Synchronous, SyncUABlack), PL_METHOD(Synchronous, SyncUAWhite), PL_METHOD(Synchronous, SyncSpeed),
         PL_METHOD(Synchronous, SyncReplacement)});
}

}  // namespace pl::cluster_core
