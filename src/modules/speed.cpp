/*
 * Keeps the cache-acceleration settings of each site and serves the console actions that change,
 * list and clear them. A change loads the list in speed_show.json under its file lock through
 * WithEntries, edits the entries in memory, and has WriteBoth store the list together with
 * speed.json, the map for the engine that BuildMap derives anew from the whole list. Within that
 * path a null reply means success, and the action then notifies the engine. The site listings read
 * the map, while GetRulesInfo reads the list. The clearing actions leave the settings alone: they
 * remove cached data or hit counts from disk and, on a master, send an event to the nodes.
 */
#include "modules/speed.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/http_types.h"
#include "core/language/format.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "public/checks.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/sync_hooks.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db_helpers.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/engine_control.h"
#include "public/rule_hits.h"
#include "public/rule_lists.h"
#include "public/shell.h"
#include "public/site_json.h"
#include "public/speed_files.h"
#include "types/content_rules.h"
#include "types/paths.h"
#include "types/site_id_and_name.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::modules {
namespace {

namespace fs = std::filesystem;
namespace lists = pub::lists;
using core::Fail;
using core::ResponsePtr;
using core::Success;
using Entries = std::vector<types::Speed>;
using Rules = std::vector<types::SpeedRule>;

constexpr int64_t kLogType = 19;
constexpr int kHitType = 10;
constexpr int kIndexLength = 20;
// The engine multiplies both (seconds to its clock, megabytes to bytes): a year and 100 GB keep
// that far inside 64 bits, and nothing cached can be meant to outlive them.
constexpr int64_t kMaxExpireSeconds = 31536000;
constexpr int64_t kMaxSizeMb = 102400;
constexpr const char* kNoSite = "该网站未开启过加速，请先开启加速";

std::string ShowPath() { return pub::SpeedShowPath(); }
std::string MapPath() { return pub::SpeedMapPath(); }
std::string DataDir() { return common::HostPath("/www/palisor/nginx/conf.d/waf/data/"); }

const std::map<std::string, std::string>& FormShow() {
    static const std::map<std::string, std::string> m = {{"white", "不缓存规则"}, {"force", "缓存规则"}};
    return m;
}
const std::map<std::string, std::string>& ObjShow() {
    static const std::map<std::string, std::string> m = {
        {"uri", "URI"},    {"args", "参数"}, {"cookie", "Cookie"}, {"ipv4", "IPV4"},
        {"method", "请求方式"}, {"host", "域名"}, {"ext", "扩展"},    {"type", "响应类型"}};
    return m;
}
// Serves as the check of a rule's type as well as the wording for the log: UpdateRules and
// AddRulesInfo look the type up here, so a new entry is at once accepted as input too.
const std::map<std::string, std::string>& MatchShow() {
    static const std::map<std::string, std::string> m = {
        {"match", "正则匹配"}, {"prefix", "前缀"}, {"suffix", "后缀"}, {"keyword", "关键字"}, {"=", "完全匹配"}};
    return m;
}
// An unknown code gives an empty string rather than an error, so a log line merely lacks that
// word.
std::string Show(const std::map<std::string, std::string>& table, const std::string& code) {
    auto it = table.find(code);
    return it == table.end() ? std::string() : it->second;
}
std::string SwitchWord(bool open) { return open ? "开启" : "关闭"; }

// The random key is what UpdateRules and DelRules later find the rule by, and the time is what
// SortRules orders by.
types::SpeedRule NewRule(std::string obj, std::string type, std::string value, int64_t now) {
    return {std::move(obj), std::move(type), std::move(value), pub::RandomStr(kIndexLength), now};
}

// A new site: switched on, an hour's expiry, 200 MB per response, the default rules.
types::Speed NewEntry(const std::string& name, const std::string& id, int64_t now) {
    types::Speed e;
    e.SiteName = name;
    e.SiteId = id;
    e.Open = true;
    e.EmptyCookie = true;
    e.Expire = 3600;
    e.SingleSize = 200;
    e.Timestamp = now;
    Rules white, force;
    for (const char* v : {"json", "xml", "html"}) white.push_back(NewRule("type", "match", v, now));
    for (const char* v : {"POST", "PUT", "DELETE", "OPTIONS"}) white.push_back(NewRule("method", "=", v, now));
    for (const char* v : {"gif", "jpg", "jpeg", "png", "bmp", "sw", "js", "css"})
        force.push_back(NewRule("ext", "suffix", v, now));
    e.White = std::move(white);
    e.Force = std::move(force);
    return e;
}

// Newest first. The sort is stable, so rules of the same second keep their order: a rule appended
// with time 105 to a list of 100, 100 moves to the front, while one appended with time 100 stays
// last.
void SortRules(Rules& rules) {
    std::stable_sort(rules.begin(), rules.end(),
                     [](const types::SpeedRule& a, const types::SpeedRule& b) { return a.Timestamp > b.Timestamp; });
}

// The engine's map: site id -> the entry with its rule lists grouped by "obj".
Json BuildMap(const Entries& entries) {
    // Turns one flat rule list into an object of lists. Rules with obj ext, uri, ext become
    // {"ext": [first, third], "uri": [second]}, the order inside each group being that of the
    // list. A site whose list is null gets an empty object.
    auto grouped = [](const std::optional<Rules>& rules) {
        Json g = Json::object();
        if (rules)
            for (const auto& r : *rules) {
                // Indexing by a key that is not there yet inserts a null, which the next line
                // turns into an array the first time an obj is met.
                Json& list = g[r.Obj];
                if (list.is_null()) list = Json::array();
                list.push_back(ToJson(r));
            }
        return g;
    };
    Json map = Json::object();
    for (const auto& e : entries) {
        Json site = Json::object();
        site["empty_cookie"] = e.EmptyCookie;
        site["expire"] = e.Expire;
        site["force"] = grouped(e.Force);
        site["open"] = e.Open;
        site["site_id"] = e.SiteId;
        site["site_name"] = e.SiteName;
        site["size"] = e.SingleSize;
        site["timestamp"] = e.Timestamp;
        site["white"] = grouped(e.White);
        // Keyed by site id, so if the list held two entries with one id, the later one would stand
        // in the map.
        map[e.SiteId] = std::move(site);
    }
    return map;
}

Result<Entries> DecodeEntries(std::string_view text) {
    auto j = JsonDecode(text);
    if (!j.ok()) return j.err();
    // A JSON null passes as well as an array, any other kind is refused here with its name in the
    // error.
    if (!j->is_array() && !j->is_null()) return Err(std::string("not a list: ") + JsonKindName(*j));
    Entries out;
    if (auto e = FromJson(*j, out)) return e;
    return out;
}

// speed.json as a map from site id to object; logged failures give an error.
Result<Json> SpeedData() {
    // Reads without taking a file lock, so the result is a snapshot for lookups and listings.
    // Changes must start from the list in WithEntries instead.
    auto text = pub::ReadFileBytes(MapPath());
    if (!text.ok()) {
        logging::Error("读原始文件失败lua1：", text.err());
        return text.err();
    }
    auto j = JsonDecode(*text);
    if (!j.ok() || !j->is_object()) {
        Err e = j.ok() ? Err("not an object") : j.err();
        logging::Error("解析文件失败：", e);
        return e;
    }
    return std::move(*j);
}

// A map that cannot be read gives the same false as a site that is not in it. That is how AddRules
// gets to its first-entry branch when neither file has been written yet.
bool IsExist(const std::string& site) {
    auto m = SpeedData();
    return m.ok() && m->contains(site);
}

// The two writes of every change, speed.json first; each under its own file's lock (the
// caller holds speed_show.json's).
enum class Wrote { kBoth, kMapFailed, kShowFailed };
// The first failure ends the function, so the result names the file that was not written. In the
// default order kShowFailed means the map already holds the new state; with show_first it means
// neither file was changed by this call, and kMapFailed means the list was.
Wrote WriteBoth(const Entries& entries, bool show_first = false) {
    auto write_map = [&]() -> Err {
        auto bytes = JsonEncode(BuildMap(entries));
        if (!bytes.ok()) return bytes.err();
        // Takes the map's lock while the caller holds the list's lock. Any code that needs both
        // has to take them in this order, list before map, or two writers could wait for each
        // other.
        return lists::WithFileLock(MapPath(), [&] { return pub::WriteEngineFile(MapPath(), *bytes); });
    };
    auto write_show = [&]() -> Err {
        auto bytes = JsonEncode(ToJson(entries));
        if (!bytes.ok()) return bytes.err();
        return pub::WriteEngineFile(ShowPath(), *bytes);
    };
    if (show_first) {
        if (auto e = write_show()) {
            logging::Error("写入失败：", e);
            return Wrote::kShowFailed;
        }
    }
    if (auto e = write_map()) {
        logging::Error("map同步失败", e);
        return Wrote::kMapFailed;
    }
    logging::Info("map同步成功");
    if (!show_first) {
        if (auto e = write_show()) {
            logging::Error("写入失败：", e);
            return Wrote::kShowFailed;
        }
    }
    return Wrote::kBoth;
}

// Reads the list under speed_show.json's lock and hands it to fn; an unreadable list is fn's
// to answer (it gets the error).
ResponsePtr WithEntries(const std::function<ResponsePtr(Result<Entries>&, bool exists)>& fn) {
    ResponsePtr reply;
    // The lock is held until fn returns, so reading, editing and the WriteBoth inside fn form one
    // step and two requests cannot overwrite each other's change.
    Err locked = lists::WithFileLock(ShowPath(), [&]() -> Err {
        auto text = pub::ReadFileBytes(ShowPath());
        Result<Entries> entries = text.ok() ? DecodeEntries(*text) : Result<Entries>(text.err());
        if (!text.ok()) logging::Error("读文件失败：", text.err());
        // The flag tells only that the bytes were read, not that they decoded. AddRules needs the
        // difference: no file means a first entry, while a file that does not decode is an error.
        reply = fn(entries, text.ok());
        return {};
    });
    // Must come before the reply is returned: if the lock failed before fn ran, reply is still
    // null, and callers take null for success.
    if (locked) return Fail(locked);
    return reply;
}

void OptLog(core::Request& r, const std::string& text) {
    if (auto e = pub::WriteOptLog(text, kLogType, pub::GetUid(r))) logging::Error("写入操作日志失败", e);
}
void Post(const std::string& path_and_query) { (void)pub::EngineNotify(path_and_query.c_str()); }
std::string Q(const std::string& v) { return core::QueryEscape(v); }

// The first ten characters of the time text; ClearCount uses them as the name of the day's hit
// file.
std::string Today() { return pub::GetNowTimeStr().substr(0, 10); }

// The row shown for a site without an entry in the map. It has the field names ListSites expects
// from a real entry, is switched off, and carries "fake" so that it can be told from a stored one.
// Nothing of it is written to disk.
Json Placeholder(const std::string& name, const std::string& id, int64_t addtime) {
    Json p = Json::object();
    p["site_name"] = name;
    p["site_id"] = id;
    p["open"] = false;
    p["expire"] = 3600;
    p["size"] = 1024;
    p["force"] = Json::array();
    p["white"] = Json::array();
    p["hit"] = pub::SiteSpeedFigures("");
    p["fake"] = true;
    p["addtime"] = addtime;
    return p;
}

// add_time of the file-held site record; 0 without one.
int64_t FileSiteAddTime(const std::string& site) {
    // The id becomes part of a file name below, so anything but a plain path component is answered
    // as having no record.
    if (!common::IsPlainComponent(site)) return 0;
    auto text = pub::ReadFileBytes(types::VhostSiteJsonDir() + site + ".json");
    if (!text.ok()) return 0;
    auto j = JsonDecode(*text);
    if (!j.ok() || !j->is_object()) return 0;
    return pub::InterfaceToInt(j->value("add_time", Json()));
}

struct Site {
    std::string name, id;
    int64_t addtime = 0;
};

// Joins the given sites with the map: a site found there shows its stored entry, any other a
// placeholder. The rows are then sorted, cut to the requested page, and on request given the sums
// of the whole cluster.
ResponsePtr ListSites(core::Request& r, std::vector<Site> sites, bool cluster_sums) {
    Json params = Json::object();
    if (auto p = core::GetParamsFromRequest(r); p.ok()) params = std::move(*p);
    // Both may be left out, but when present they must be JSON numbers: "p": 2 passes and "p": "2"
    // is refused.
    for (const char* k : {"p", "p_size"})
        if (params.contains(k) && !params[k].is_number()) return Fail(std::string(k) + " parameter error");
    auto map = SpeedData();
    Json items = Json::array();
    for (const auto& s : sites) {
        // If the map could not be read at all, every site falls to the placeholder branch and the
        // listing still answers.
        if (map.ok() && map->contains(s.id) && (*map)[s.id].is_object()) {
            Json item = (*map)[s.id];
            // The figures are looked up for each listing; BuildMap does not put them in the map.
            item["hit"] = pub::SiteSpeedFigures(pub::InterfaceToString(item.value("site_id", Json())));
            item["addtime"] = s.addtime;
            items.push_back(std::move(item));
        } else {
            items.push_back(Placeholder(s.name, s.id, s.addtime));
        }
    }
    auto& a = items.get_ref<Json::array_t&>();
    // Newest site first; sites with equal times keep the caller's order, which for GetList is by
    // site name. The comparison reads addtime without a check, so both branches of the loop above
    // must set it as an integer.
    std::stable_sort(a.begin(), a.end(),
                     [](const Json& x, const Json& y) { return x["addtime"].get<int64_t>() > y["addtime"].get<int64_t>(); });
    Json page = pub::PaginateData(items, pub::InterfaceToInt(params.value("p", Json())),
                                  pub::InterfaceToInt(params.value("p_size", Json())));
    // Done after paging, so that sums are asked for only the ids on the page being returned and
    // not for every site.
    if (cluster_sums && cluster_core::ClusterState() == 1) {
        std::vector<std::string> ids;
        for (const auto& item : page["list"]) ids.push_back(pub::InterfaceToString(item.value("site_id", Json())));
        auto hits = pub::ClusterRuleHits({kHitType}, ids);
        if (!hits.ok()) return Fail(pub::kRuleHitsFailed + hits.err().Error());
        // Replaces the local figures of each row on the page. The sums arrive under general column
        // names: ext1 becomes req, ext2 today_hit and ext3 today_req.
        for (auto& item : page["list"]) {
            auto it = hits->find(pub::InterfaceToString(item.value("site_id", Json())));
            Json h = JsonRecord();
            const Json row = it == hits->end() ? Json::object() : it->second;
            h["hit"] = pub::InterfaceToInt(row.value("hit", Json()));
            h["req"] = pub::InterfaceToInt(row.value("ext1", Json()));
            h["today_hit"] = pub::InterfaceToInt(row.value("ext2", Json()));
            h["today_req"] = pub::InterfaceToInt(row.value("ext3", Json()));
            item["hit"] = std::move(h);
        }
    }
    return Success(page);
}

// On a master, the clearing runs on every online node too; the outcome is not looked at.
void PushToNodes(std::string_view event, const Json& data) {
    if (cluster_core::ClusterState() != 1) return;
    (void)cluster_core::ClusterUpperSingleton().PushEvents(cluster_core::ToolsSingleton().GetSidListWithoutItself(),
                                                           event, data,
                                                           [](const cluster_core::ClusterMessage&) { return Err(); });
}

struct SiteSwitch {
    std::string site_name, site_id;
    bool open = false;
    PL_RECORD(SiteSwitch, PL_FIELD(site_name, "site_name"), PL_FIELD(site_id, "site_id"), PL_FIELD(open, "open"))
};
struct RuleInput {
    std::string site_name, site_id, form, key, obj, type, value;
    PL_RECORD(RuleInput, PL_FIELD(site_name, "site_name"), PL_FIELD(site_id, "site_id"), PL_FIELD(form, "form"),
              PL_FIELD(key, "key"), PL_FIELD(obj, "obj"), PL_FIELD(type, "type"), PL_FIELD(value, "value"))
};
// Unlike RuleInput, key is a list here, so one DelRules request can remove several rules of one
// form.
struct RuleKeys {
    std::string site_name, site_id, form;
    std::vector<std::string> key;
    PL_RECORD(RuleKeys, PL_FIELD(site_name, "site_name"), PL_FIELD(site_id, "site_id"), PL_FIELD(form, "form"),
              PL_FIELD(key, "key"))
};
// The expiry is in seconds and the size in megabytes, as the limits in UpdateSite assume.
struct SiteSize {
    std::string site_name, site_id;
    int64_t expire = 0, size = 0;
    PL_RECORD(SiteSize, PL_FIELD(site_name, "site_name"), PL_FIELD(site_id, "site_id"), PL_FIELD(expire, "expire"),
              PL_FIELD(size, "size"))
};
// Shared by ClearCache and ClearCount, which read type differently. For both, "0" is everything
// and "1" one site; "2" is one URI for ClearCache but today's hits for ClearCount, and only
// ClearCount knows "3", the hits of one key.
struct Clearing {
    std::string site_name, site_id, type, uri, key;
    PL_RECORD(Clearing, PL_FIELD(site_name, "site_name"), PL_FIELD(site_id, "site_id"), PL_FIELD(type, "type"),
              PL_FIELD(uri, "uri"), PL_FIELD(key, "key"))
};

// Every form other than "white" yields the force list, so callers check KnownForm first. The
// reference is to the entry's own list, which lets them replace or reset it in place.
std::optional<Rules>& ListOf(types::Speed& e, const std::string& form) { return form == "white" ? e.White : e.Force; }
bool KnownForm(const std::string& form) { return form == "white" || form == "force"; }

}  // namespace

// ---- rules ----

ResponsePtr Speed::AddRules(core::Request& r) {
    // Works in two ways, chosen by whether the map knows the site: a known site only has its
    // switch set, and an unknown one gets a new entry with the default rules.
    SiteSwitch in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.site_name.empty() || in.site_id.empty()) return Fail("网站名称或id不能为空");
    // Checked before the id is stored as a map key and built into the paths that are removed
    // further down.
    if (Err e = pub::CheckStoredSiteId(in.site_id)) return Fail(e);
    const std::string word = SwitchWord(in.open);
    if (IsExist(in.site_id)) {
        auto reply = WithEntries([&](Result<Entries>& entries, bool) -> ResponsePtr {
            if (!entries.ok()) return Fail("操作失败");
            for (auto& e : *entries)
                if (e.SiteId == in.site_id) e.Open = in.open;
            // Null stands for success here and in the other callbacks; a failure of either file
            // gets the same answer.
            return WriteBoth(*entries) == Wrote::kBoth ? nullptr : Fail("操作失败");
        });
        if (reply) {
            OptLog(r, language::Format("网站 [%s] %s加速失败", in.site_name, word));
            return reply;
        }
        OptLog(r, language::Format("网站 [%s] %s加速成功", in.site_name, word));
        // Switching off also discards what was gathered for the site: its cache folder, its
        // statistics and its size count, on disk and through the two posts to the engine. Failures
        // to remove the statistics or the size file are logged but do not undo the switch, which
        // is already written.
        if (!in.open) {
            (void)pub::EmptySiteCacheFolder(in.site_id);
            std::error_code ec;
            const std::string stats = DataDir() + "speed_total/" + in.site_id;
            // The comma expression runs the removal first and then tests ec, so the message is
            // logged only if the folder was there and removing it failed.
            if (common::PathExists(stats) && (fs::remove_all(stats, ec), ec)) logging::Error("清空网站统计失败：", ec.message());
            const std::string size = DataDir() + "speed_cache/" + in.site_id + "/count_size";
            if (common::PathExists(size) && (fs::remove(size, ec), ec)) logging::Error("清空网站总缓存统计失败：", ec.message());
            Post("/clear_speed_hit?flags=1&site=" + Q(in.site_id) + "&info=all");
            Post("/clear_speed_countsize?flags=1&site=" + Q(in.site_id));
        }
        lists::NotifyEngine();
        return Success("操作成功");
    }
    types::Speed entry = NewEntry(in.site_name, in.site_id, clock::Unix());
    bool first = false;
    auto reply = WithEntries([&](Result<Entries>& entries, bool exists) -> ResponsePtr {
        // Must be tested before entries.ok(), because a missing file also arrives as an error and
        // the very first site could otherwise never be added.
        if (!exists) {
            // The system's first entry: the list is written before the map.
            first = true;
            Entries one{entry};
            switch (WriteBoth(one, true)) {
                case Wrote::kShowFailed: return Fail("写入加速配置失败");
                case Wrote::kMapFailed: return Fail("写入配置失败");
                case Wrote::kBoth: logging::Info("写入加速配置成功"); return nullptr;
            }
        }
        // Reached only when the file was read but did not decode; stopping here keeps the existing
        // file from being overwritten by a list of one entry.
        if (!entries.ok()) return Fail(entries.err());
        entries->push_back(entry);
        // Newest first. The rule changes refresh an entry's Timestamp without sorting the list, so
        // this also brings recently changed sites forward.
        std::stable_sort(entries->begin(), entries->end(),
                         [](const types::Speed& a, const types::Speed& b) { return a.Timestamp > b.Timestamp; });
        switch (WriteBoth(*entries)) {
            case Wrote::kMapFailed: return Fail("写入专属规则配置失败");
            case Wrote::kShowFailed: return Fail("添加失败");
            case Wrote::kBoth: return nullptr;
        }
        return nullptr;
    });
    if (reply) return reply;
    OptLog(r, first ? language::Format("网站 [%s] %s加速成功", in.site_name, word)
                    : language::Format("网站[%s]开启加速", in.site_name));
    lists::NotifyEngine();
    return Success(first ? "添加成功" : "新增成功");
}

namespace {

// A change of the site's entries in the list; the write failures answer as the rule actions do.
// A site without an entry is answered as missing, with nothing written.
ResponsePtr ChangeRules(const std::string& site, const std::function<void(types::Speed&)>& change,
                        const char* map_failed, const char* show_failed, bool* missing = nullptr) {
    // Runs change on the entries in memory under the list's lock; nothing reaches the disk until
    // WriteBoth. The two messages let each action word its own write failures.
    return WithEntries([&](Result<Entries>& entries, bool) -> ResponsePtr {
        if (!entries.ok()) return Fail(entries.err());
        bool found = false;
        // Does not stop at the first match, so change may run more than once if an id occurs
        // twice, and a callback that collects results has to append.
        for (auto& e : *entries)
            if (e.SiteId == site) {
                change(e);
                found = true;
            }
        if (!found) {
            // Lets a caller tell an unknown site from a failed read or write, since both come back
            // as a non-null reply.
            if (missing) *missing = true;
            return Fail(kNoSite);
        }
        switch (WriteBoth(*entries)) {
            case Wrote::kMapFailed: return Fail(map_failed);
            case Wrote::kShowFailed: return Fail(show_failed);
            case Wrote::kBoth: return nullptr;
        }
        return nullptr;
    });
}

}  // namespace

// Replaces a rule rather than editing it: the old one is erased and a new one with a fresh key and
// time is added. The caller needs the new key for its next change.
ResponsePtr Speed::UpdateRules(core::Request& r) {
    RuleInput in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.site_name.empty() || in.site_id.empty() || in.key.empty() || in.type.empty() || in.value.empty())
        return Fail("数据不能为空");
    if (!KnownForm(in.form)) return Fail("form参数错误");
    if (!MatchShow().count(in.type)) return Fail("type参数错误");
    const int64_t now = clock::Unix();
    auto reply = ChangeRules(
        in.site_id,
        [&](types::Speed& e) {
            auto& list = ListOf(e, in.form);
            if (list) {
                auto it = std::find_if(list->begin(), list->end(), [&](const types::SpeedRule& x) { return x.Key == in.key; });
                if (it != list->end()) {
                    list->erase(it);
                    list->push_back(NewRule(in.obj, in.type, in.value, now));
                    // Brings the replacement to the front: with rules of times 300, 200, 100,
                    // changing the middle one at 400 gives 400, 300, 100. The iterator is not used
                    // after the erase, which invalidates it.
                    SortRules(*list);
                }
            }
            e.Timestamp = now;
        },
        "写入专属规则配置失败", "写入失败");
    if (reply) return reply;
    OptLog(r, language::Format("网站[%s] 加速规则变更  %s 修改: %s %s %s  ", in.site_name, Show(FormShow(), in.form),
                               Show(ObjShow(), in.obj), Show(MatchShow(), in.type), in.value));
    lists::NotifyEngine();
    return Success("修改成功");
}

ResponsePtr Speed::DelRules(core::Request& r) {
    RuleKeys in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.site_name.empty() || in.site_id.empty() || in.form.empty() || in.key.empty()) return Fail("数据不能为空");
    if (!KnownForm(in.form)) return Fail("form参数错误");
    // A set makes the test of each rule a lookup, and a key sent twice counts once.
    const std::set<std::string> keys(in.key.begin(), in.key.end());
    const int64_t now = clock::Unix();
    std::vector<std::string> removed;
    bool missing = false;
    auto reply = ChangeRules(
        in.site_id,
        [&](types::Speed& e) {
            auto& list = ListOf(e, in.form);
            // Starts as null and becomes a list only when the first rule is kept, so a list that
            // loses all its rules is stored as null and not as an empty array. AddRulesInfo
            // creates the list again when needed.
            std::optional<Rules> kept;
            if (list)
                for (auto& rule : *list) {
                    if (keys.count(rule.Key)) {
                        // The wording is taken here because the rule is gone once the list is
                        // replaced, and the log line is written only after the files are.
                        removed.push_back(Show(ObjShow(), rule.Obj) + " " + Show(MatchShow(), rule.Type) + " " + rule.Value);
                        continue;
                    }
                    if (!kept) kept.emplace();
                    // Moving out of the old list is fine, as it is replaced as a whole right after
                    // the loop.
                    kept->push_back(std::move(rule));
                }
            list = std::move(kept);  // none kept: null
            e.Timestamp = now;
        },
        "删除失败", "删除失败", &missing);
    // Only the answer for an unknown site is passed on as it is; read, lock and write failures all
    // become one message.
    if (reply) return missing ? reply : Fail("删除失败");
    std::string described = "[";
    // Joins with single spaces: the two texts "URI 前缀 /a" and "扩展 后缀 gif" give "[URI 前缀 /a 扩展 后缀
    // gif]", and no removed rule gives "[]".
    for (size_t i = 0; i < removed.size(); ++i) described += (i ? " " : "") + removed[i];
    described += "]";
    OptLog(r, language::Format("删除网站[%s] %s 规则:  %s", in.site_name, Show(FormShow(), in.form), described));
    lists::NotifyEngine();
    return Success("删除成功");
}

// Only sets the switch of an entry that exists. Unlike AddRules it creates none, and switching off
// here leaves the cache and the statistics in place.
ResponsePtr Speed::OpenRuleStatus(core::Request& r) {
    SiteSwitch in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.site_name.empty() || in.site_id.empty()) return Fail("网站名称或id不能为空");
    const int64_t now = clock::Unix();
    auto reply = ChangeRules(
        in.site_id,
        [&](types::Speed& e) {
            e.Open = in.open;
            e.Timestamp = now;
        },
        "写入配置失败", "写入配置失败");
    if (reply) return reply;
    lists::NotifyEngine();
    return Success("修改成功");
}

ResponsePtr Speed::UpdateSite(core::Request& r) {
    SiteSize in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.site_name.empty() || in.site_id.empty()) return Fail("网站名称或id不能为空");
    // Both ends are allowed: 1 and 31536000 pass, 0 and 31536001 are refused. The check comes
    // before the lock, so a refused request touches no file.
    if (in.expire < 1 || in.expire > kMaxExpireSeconds)
        return Fail(language::Format("过期时间应为1到%d秒", kMaxExpireSeconds));
    if (in.size < 1 || in.size > kMaxSizeMb) return Fail(language::Format("单条缓存大小应为1到%dMB", kMaxSizeMb));
    auto reply = ChangeRules(
        in.site_id,
        [&](types::Speed& e) {
            // The entry's Timestamp stays as it was, so a change of the limits does not affect the
            // order in which AddRules sorts the sites.
            e.Expire = in.expire;
            e.SingleSize = in.size;
        },
        "写入配置失败", "写入配置失败");
    if (reply) return reply;
    OptLog(r, language::Format("修改网站[%s] 加速配置过期时间为%d 秒, 单条缓存大小为 %d MB ", in.site_name, in.expire,
                               in.size));
    lists::NotifyEngine();
    return Success("修改成功");
}

ResponsePtr Speed::AddRulesInfo(core::Request& r) {
    RuleInput in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.site_name.empty() || in.site_id.empty() || in.type.empty() || in.value.empty()) return Fail("数据不能为空");
    if (!KnownForm(in.form)) return Fail("form参数错误");
    if (!MatchShow().count(in.type) && !pub::IsIpv4(in.type)) return Fail("type参数错误");
    const int64_t now = clock::Unix();
    auto reply = ChangeRules(
        in.site_id,
        [&](types::Speed& e) {
            auto& list = ListOf(e, in.form);
            // The list is null after DelRules removed its last rule, and dereferencing an empty
            // optional is undefined, so it is created first.
            if (!list) list.emplace();
            list->push_back(NewRule(in.obj, in.type, in.value, now));
            SortRules(*list);
            e.Timestamp = now;
        },
        "写入专属规则配置失败", "写入失败");
    if (reply) return reply;
    OptLog(r, language::Format("添加网站[%s] %s 规则:  %s %s %s", in.site_name, Show(FormShow(), in.form),
                               Show(ObjShow(), in.obj), Show(MatchShow(), in.type), in.value));
    lists::NotifyEngine();
    return Success("修改成功");
}

// Reads the list as plain JSON and without the lock, since it writes nothing. A file that is
// missing or does not decode is logged and answered as success with an empty array, the same as
// for a site without an entry.
ResponsePtr Speed::GetRulesInfo(core::Request& r) {
    RuleInput in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.site_name.empty() || in.site_id.empty()) return Fail("网站名称或id不能为空");
    Json out = Json::array();
    auto text = pub::ReadFileBytes(ShowPath());
    if (!text.ok()) {
        logging::Error("读文件失败：", text.err());
        return Success(out);
    }
    auto list = JsonDecode(*text);
    if (!list.ok() || !list->is_array()) {
        logging::Error("解析文件失败：", list.ok() ? Err("not a list") : list.err());
        return Success(out);
    }
    for (const auto& e : *list) {
        if (!e.is_object()) continue;
        auto id = e.find("site_id");
        if (id == e.end() || !id->is_string() || id->get_ref<const std::string&>() != in.site_id) continue;
        // The site's whole rule list becomes the single element of the answer: two rules give
        // [[rule, rule]], a null list gives [null], and any other form leaves [].
        if (in.form == "force" || in.form == "white") out.push_back(e.value(in.form, Json()));
        break;
    }
    return Success(out);
}

// ---- figures and clearing ----

ResponsePtr Speed::GetList(core::Request& r) {
    // The sites come from the database, but the time they are sorted by comes from each site's
    // record file, and is 0 where that file cannot be read.
    std::vector<Site> sites;
    auto rows = pub::M("site_info").Field({"site_id", "site_name", "create_time"}).Order("site_name").Select();
    if (!rows.ok()) return Fail("获取网站列表失败：" + rows.err().Error());
    for (const auto& row : *rows) {
        const std::string id = pub::InterfaceToString(row.value("site_id", Json()));
        sites.push_back({pub::InterfaceToString(row.value("site_name", Json())), id, FileSiteAddTime(id)});
    }
    return ListSites(r, std::move(sites), true);
}

// Lists the master's sites with the creation time from the same rows. The last argument is false,
// so the figures stay those of this machine and no cluster sums are fetched.
ResponsePtr Speed::ClusterGetList(core::Request& r) {
    std::vector<Site> sites;
    auto rows = pub::GetMasterSiteIdAndName();
    if (!rows.ok()) return Fail("获取网站列表失败：" + rows.err().Error());
    for (const auto& row : *rows) sites.push_back({row.SiteName, row.SiteId, row.CreateTime});
    return ListSites(r, std::move(sites), false);
}

ResponsePtr Speed::ClearCache(core::Request& r) {
    Clearing in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.type != "0" && (in.site_name.empty() || in.site_id.empty())) return Fail("网站名称或id不能为空");
    if (in.type == "2" && in.uri.empty()) return Fail("uri不能为空");
    // The id is joined to the cache path below, so a value with separators could lead the removal
    // outside the site's own folder.
    if (in.type == "1" && !common::IsPlainComponent(in.site_id)) return Fail("文件路径错误");
    // Nothing on this console can find the pages of one URI; say so rather than claim success.
    if (in.type == "2") return Fail("暂不支持按URI清空缓存");
    if (in.type != "0" && in.type != "1") return Fail("type参数错误");
    std::string text;
    if (in.type == "0") {
        const std::string dir = DataDir() + "speed_cache";
        // A folder that is not there means nothing is cached, which counts as success.
        if (!common::PathExists(dir)) return Success("清空成功");
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) {
            logging::Error("清空缓存失败：", ec.message());
            return Fail("清空缓存失败");
        }
        text = "清空全部缓存成功";
    } else {
        std::error_code ec;
        // Removing a file that does not exist sets no error, so a site without a size count passes
        // quietly. The message below appears only for a real failure or when the site has no cache
        // folder at all.
        fs::remove(DataDir() + "speed_cache/" + in.site_id + "/count_size", ec);
        if (ec || !common::PathExists(DataDir() + "speed_cache/" + in.site_id))
            logging::Error("清空缓存总统计失败：", ec ? ec.message() : "not found");
        // For one site a failed removal is only logged and the action goes on, whereas clearing
        // everything stops with an error to the user.
        if (!pub::EmptySiteCacheFolder(in.site_id)) logging::Error("清空缓存失败：", in.site_id);
        Post("/clear_speed_countsize?flags=1&site=" + Q(in.site_id));
        text = language::Format("清空网站[%s]缓存成功", in.site_name);
    }
    OptLog(r, text);
    Json data = JsonRecord();
    data["site_name"] = in.site_name;
    data["site_id"] = in.site_id;
    data["type"] = in.type;
    data["uri"] = in.uri;
    PushToNodes(cluster_core::events::kSpeedClearCache, data);
    return Success("清空成功");
}

ResponsePtr Speed::ClearCount(core::Request& r) {
    Clearing in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.type != "0" && (in.site_name.empty() || in.site_id.empty())) return Fail("网站名称或id不能为空");
    if (in.type == "3" && in.key.empty()) return Fail("key不能为空");
    // Both values become parts of the path removed below, the id as a folder and, for type "3",
    // the key as a file name, so each must be a plain component.
    if ((in.type == "1" || in.type == "2" || in.type == "3") &&
        (!common::IsPlainComponent(in.site_id) || (in.type == "3" && !common::IsPlainComponent(in.key))))
        return Fail("文件路径错误");
    if (in.type != "0" && in.type != "1" && in.type != "2" && in.type != "3") return Fail("type参数错误");
    Json data = JsonRecord();
    data["site_name"] = in.site_name;
    data["site_id"] = in.site_id;
    data["type"] = in.type;
    data["key"] = in.key;
    // Sent before the local files are looked at: the branches below return early when this machine
    // has nothing to clear, while a node may still hold hits of its own.
    PushToNodes(cluster_core::events::kSpeedClearCount, data);

    std::error_code ec;
    std::string text;
    const std::string total = DataDir() + "speed_total";
    if (in.type == "0") {
        if (!common::PathExists(total)) return Success("清空成功");
        fs::remove_all(total, ec);
        if (ec) logging::Error("清空缓存失败：", ec.message());
        Post("/clear_speed_hit?flags=0&site=all&info=all");
        text = "清空全部命中成功";
    } else if (in.type == "1") {
        const std::string dir = total + "/" + in.site_id + "/";
        if (!common::PathExists(dir)) return Success("清空全部缓存成功");
        fs::remove_all(dir, ec);
        if (ec) logging::Error("清空缓存失败：", ec.message());
        Post("/clear_speed_hit?flags=1&site=" + Q(in.site_id) + "&info=all");
        text = language::Format("清空网站[%s]命中成功", in.site_name);
    } else {
        // Types "2" and "3" share one path pattern, speed_total/<site>/hit/<name>.json: the name
        // is the current date for today's hits and the key for the hits of one rule.
        const std::string name = in.type == "2" ? Today() : in.key;
        const fs::path file = total + "/" + in.site_id + "/hit/" + name + ".json";
        // Looks at the entry itself without following a link, so a link whose target is gone still
        // counts as present and gets removed.
        const auto st = fs::symlink_status(file, ec);
        // Has to come before the test of ec, because the library may set ec for a missing path
        // too, and that case is a success here.
        if (st.type() == fs::file_type::not_found) return Success(in.type == "2" ? "清空成功" : "清空命中成功");
        if (ec) return Fail("清空命中失败");
        fs::remove_all(file, ec);
        // The flag passed to the engine is the type itself, "2" or "3", and info names the same
        // date or key as the removed file.
        Post("/clear_speed_hit?flags=" + in.type + "&site=" + Q(in.site_id) + "&info=" + Q(name));
        text = language::Format(in.type == "2" ? "清空网站[%s] 今日命中成功" : "清空网站[%s] 规则命中成功", in.site_name);
    }
    OptLog(r, text);
    if (cluster_core::ClusterState() == 1) {
        PushToNodes(cluster_core::events::kSpeedClearCount, data);
        (void)cluster_core::ToolsSingleton().SyncAllRuleHit();
    }
    return Success("清空命中成功");
}

void RegisterSpeed() {
    // Static because the registry is given its address, so the object has to live on after this
    // function returns.
    static Speed instance;
    core::RegisterModule(&instance, "Speed",
                         {PL_METHOD(Speed, AddRules), PL_METHOD(Speed, UpdateRules), PL_METHOD(Speed, DelRules),
                          PL_METHOD(Speed, OpenRuleStatus), PL_METHOD(Speed, UpdateSite),
                          PL_METHOD(Speed, AddRulesInfo), PL_METHOD(Speed, GetRulesInfo), PL_METHOD(Speed, GetList),
                          PL_METHOD(Speed, ClusterGetList), PL_METHOD(Speed, ClearCache),
                          PL_METHOD(Speed, ClearCount)});
    // Lists the actions that change the stored settings. The clearing actions are left out because
    // they send their own events through PushToNodes, and the listings because they change
    // nothing. The names are plain strings, so renaming a method means changing it here as well.
    cluster_core::AddSyncAllHooks("Speed",
                                  {"AddRules", "UpdateRules", "DelRules", "OpenRuleStatus", "UpdateSite", "AddRulesInfo"});
}

}  // namespace pl::modules
