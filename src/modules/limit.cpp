/*
 * Reads and changes the allow and deny lists of IPs, User-Agents and URIs, which are kept in
 * files. An action reads its parameters through ParamReader, picks a ListInfo and hands a lambda
 * to one of the Update helpers; the lambda edits the decoded entries, or returns an Err that comes
 * back in Update and becomes the reply. After a successful change the engine is notified and a row
 * goes to the operation log, so a refused edit does neither. Listings scan the file instead, and
 * on a master replace the counts with sums over the nodes.
 */
#include "modules/limit.h"

#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/memory.h"
#include "core/common/record.h"
#include "core/language/format.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "core/request_streamed.h"
#include "modules/action_params.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/cluster_core/sync_hooks.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/db_helpers.h"
#include "public/ip_forms.h"
#include "public/list_import.h"
#include "public/list_scan.h"
#include "public/rule_hits.h"
#include "public/rule_lists.h"
#include "types/paths.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::modules {
namespace {

namespace lists = pub::lists;
using core::Fail;
using core::ResponsePtr;
using core::Success;
using lists::Family;
using lists::ListInfo;
using lists::Update;

// Length of the random index given to a new entry. The index is how edits, switches, resets and
// deletions find the entry later, so an edit carries it over instead of drawing a new one.
constexpr int kIndexLength = 20;
constexpr const char* kBadArgs = "参数不合法!";
constexpr const char* kWriteFailed = "写入配置失败";
constexpr const char* kBadIndex = "index parameter error";
constexpr const char* kBadNumbers = "times or count parameter error";
// Lines of an import from which the memory it used is given back at once.
constexpr size_t kLargeJob = 10000;

// The named groups that list entries of kind ip_group refer to by name; the import and the export
// read them from here.
std::string GroupFile() { return types::WafRuleDir() + "ip_group.json"; }

// The parameters are read strictly: a value of another JSON type than the action reads (a word
// for a list number, a number for a text) is answered before anything is written.
bool Has(const ParamReader& p, const char* key) { return p.Has(key); }
// Hands out the JSON value as sent, with no conversion, so the caller has to check its kind first,
// as the edits do for times and count.
const Json& Get(const ParamReader& p, const char* key) { return p.Get(key); }
std::string Text(ParamReader& p, const char* key) { return p.Text(key); }
int64_t Int(ParamReader& p, const char* key) { return p.Int(key); }
bool IsText(const ParamReader& p, const char* key) { return p.Get(key).is_string(); }

using Params = ActionParams;
Params Read(core::Request& r) { return ReadActionParams(r); }

// The first parameter of the list that is missing, as its reply; nullptr when all are there.
ResponsePtr Missing(const ParamReader& p, std::initializer_list<std::pair<const char*, const char*>> required) {
    for (const auto& [key, message] : required)
        if (!Has(p, key)) return Fail(message);
    // The order of the pairs decides the reply when several parameters are absent: SetIp without
    // types and start complains about types.
    return nullptr;
}

// The refusal of the first text longer than an entry may hold; nullptr when all fit.
ResponsePtr TooLong(std::initializer_list<std::string_view> texts) {
    for (auto t : texts)
        if (auto e = lists::CheckEntryLength(t)) return Fail(e);
    return nullptr;
}

// An edit's texts against the entry it replaces: a text the entry holds already may keep its
// length (stored before there was a limit, the edit changes only a note or the switch); a new
// text must fit. `kept` are the entry's texts, empty when no entry has the index.
Err ChangedTooLong(std::initializer_list<std::pair<std::string_view, std::string_view>> new_and_kept) {
    // Example: an entry with an overlong UA can get a new note, because the UA equals its kept
    // text and is skipped, while the note differs and is measured. The result is an Err rather
    // than a reply because this runs inside the update lambdas, which return one.
    for (const auto& [now, kept] : new_and_kept)
        if (now != kept)
            if (auto e = lists::CheckEntryLength(now)) return e;
    return {};
}

// What an import says of the lines it skipped as too long (an export of entries stored before
// the limit): the first few line numbers and how many there were; "" when none.
std::string SkippedLines(const std::vector<size_t>& lines) {
    if (lines.empty()) return {};
    constexpr size_t kNamed = 10;
    std::string named;
    for (size_t i = 0; i < lines.size() && i < kNamed; ++i) named += (i ? "、" : "") + std::to_string(lines[i]);
    if (lines.size() > kNamed) named += "等" + std::to_string(lines.size());
    return language::Format("；第%s行内容过长（最多%d字节），已跳过", named, static_cast<int64_t>(lists::kMaxEntryBytes));
}

// A log row that can't be written is reported to the program's own log and doesn't change the
// reply: by then the list has already been changed, and a failure reply would suggest that it had
// not.
void OptLog(core::Request& r, const std::string& text, int64_t log_type) {
    if (auto e = pub::WriteOptLog(text, log_type, pub::GetUid(r))) logging::Error("写入操作日志失败", e);
}

// The reply to a failed read-change-write; the write's own text unless the action names one.
ResponsePtr UpdateFailed(const Update& u, const char* write_failed = nullptr) {
    // The stage tells a failed write from the other failures. A refusal returned by the lambda,
    // such as a duplicate, keeps its own text even when the action names a write failure.
    if (u.stage == Update::kWrite && write_failed) return Fail(write_failed);
    return Fail(u.err);
}

std::string UrlEntryText(const types::URLRule& r) { return lists::UrlKindLabel(r.Type) + "-[" + r.Url + "]"; }

// The v4 entry's start and end as dotted texts, for replies.
void ShowDotted(Json& entry) {
    // The v6 and ip_group kinds hold text and stay as they are; the rest is taken as numbers, so
    // 16909060 becomes 1.2.3.4. Each position is checked against the size, so a short entry is not
    // extended.
    const std::string kind = lists::IpKind(entry);
    if (kind == "v6" || kind == "ip_group") return;
    for (size_t i : {lists::kStart, lists::kEnd})
        if (i < entry.size()) entry[i] = pub::LongToIp(lists::IpNumber(entry, i));
}

// Plain substring search, case-sensitive; an empty keyword is found in every text.
bool Contains(const std::string& text, const std::string& keyword) { return text.find(keyword) != std::string::npos; }

// Listing: the page of the filtered list, and on a master the counts summed over the nodes. The
// file is scanned, not decoded whole: only the entries the page shows, or that a keyword is
// matched against, are decoded (`shown`: an entry's text to its form in the reply).
template <class Shown, class Matches, class IndexOf, class SetCount>
ResponsePtr ListPage(const std::string& path, ParamReader& p, const ListInfo& allow, const ListInfo& deny, Shown shown,
                     Matches matches, IndexOf index_of, SetCount set_count) {
    const std::string keyword = Text(p, "keyword");
    int64_t page_no = Int(p, "p"), size = Int(p, "p_size");
    // Refused before the file is opened. The reader collects bad kinds over several reads, so one
    // check after the last read covers them all.
    if (p.bad()) return p.Refuse();
    // Page numbers start at 1, and lower ones are raised to it, which also keeps `first` from
    // going negative. A negative size becomes 0, which gives an empty page but still the total.
    if (page_no < 1) page_no = 1;
    if (size < 0) size = 0;
    // The page covers the positions from `first` up to, but not including, `last`: p=3 with
    // p_size=10 gives 20 to 29. The product of two 64-bit numbers from the request can exceed 64
    // bits, hence the 128-bit arithmetic.
    const __int128 first = static_cast<__int128>(page_no - 1) * size, last = first + size;
    // Counts the entries that pass the filter. Before it is raised for an entry, it is also that
    // entry's position in the filtered list, which is what the page test compares.
    int64_t total = 0;
    Json items = Json::array();
    // every: a page past the end shows the whole filtered list.
    auto scan = [&](bool every) -> Err {
        // A second scan may follow the first, so the count starts over; otherwise entries would be
        // counted twice.
        total = 0;
        return lists::ForEachStoredEntry(path, [&](std::string_view text) -> Err {
            const bool in_page = every || (total >= first && total < last);
            // Without a keyword an entry off the page needs only counting, so its text is never
            // decoded. This is what keeps a page of a very long list cheap.
            if (keyword.empty() && !in_page) {
                ++total;
                return {};
            }
            // With a keyword every entry is decoded, on the page or not, since the match needs its
            // fields.
            auto e = shown(text);
            if (!e.ok()) return e.err();
            // An entry that doesn't match leaves the count alone, so positions and total refer to
            // the filtered list and not to the file.
            if (!keyword.empty() && !matches(*e, keyword)) return {};
            if (in_page) items.push_back(std::move(*e));
            ++total;
            return {};
        });
    };
    if (scan(false)) return Fail(lists::kReadFailed);
    // Example: 25 matches with p=4 and p_size=10 give first=30, so a second scan collects all 25.
    // An empty result (0 >= 0) also comes here and stays empty. The total is counted afresh by the
    // second scan, so it fits the entries that scan returned.
    if (first >= total) {
        items = Json::array();
        if (scan(true)) return Fail(lists::kReadFailed);
    }
    Json page = Json::object();
    page["list"] = std::move(items);
    page["total"] = total;
    if (cluster_core::ClusterState() == 1) {
        // The sums are asked for just the entries on this page, not for the whole list.
        std::vector<std::string> ids;
        for (const auto& e : page["list"]) ids.push_back(index_of(e));
        // Both hit types of the family are asked for in one call, whichever list is shown; the
        // result is then looked up by entry index alone.
        auto hits = pub::ClusterRuleHits({deny.hit_type, allow.hit_type}, ids);
        if (!hits.ok()) return Fail(pub::kRuleHitsFailed + hits.err().Error());
        for (auto& e : page["list"]) {
            auto it = hits->find(index_of(e));
            // An entry without a record in the sums shows 0, not the count from this node's own
            // file: on a master the column means the whole cluster.
            set_count(e, it == hits->end() ? 0 : pub::InterfaceToInt(it->second["hit"]));
        }
    }
    return Success(page);
}

// An entry of a User-Agent or URI list as the listing shows it.
template <class Record>
Result<Json> ShownRecord(std::string_view text) {
    // The text goes through the record type and back, so the reply has the shape ToJson gives a
    // rule and not the raw stored text. Text that is no valid JSON, or doesn't fit the record, is
    // an error that fails the listing.
    auto j = JsonDecode(text);
    if (!j.ok()) return j.err();
    Record r;
    if (auto e = FromJson(*j, r)) return e;
    return ToJson(r);
}

// A missing field is read as null instead of throwing, and a value that is not text is converted
// before the search.
bool FieldHas(const Json& e, const char* key, const std::string& keyword) {
    return Contains(pub::InterfaceToString(e.value(key, Json())), keyword);
}

// The entry must have an "index" key, because the const operator[] doesn't create a missing one.
// The entries passed here come from ShownRecord.
std::string RecordIndex(const Json& e) { return pub::InterfaceToString(e["index"]); }
void SetRecordCount(Json& e, int64_t n) { e["count"] = n; }

// On a master, a hit reset runs on every online node too, then the sums are gathered again.
void PushReset(std::string_view event, const Json& params, bool log_nodes) {
    // On a node that is not a master nothing is pushed; there the reset of its own file is all
    // there is.
    if (cluster_core::ClusterState() != 1) return;
    // The node itself is left out because Reset has already set the count to zero in its own list
    // file.
    const auto sids = cluster_core::ToolsSingleton().GetSidListWithoutItself();
    if (log_nodes) logging::Debug("获取所有在线的被控节点", Json(sids));
    (void)cluster_core::ClusterUpperSingleton().PushEvents(
        sids, event, params, [log_nodes](const cluster_core::ClusterMessage& m) -> Err {
            // The callback returns no error whatever the node answered, and the results of both
            // calls are dropped: the local reset is done by now, and the reply doesn't depend on
            // the other nodes.
            if (log_nodes && m.Status) logging::Debug("清空被控节点[" + m.Sid + "]IP黑白名单命中次数成功");
            return {};
        });
    (void)cluster_core::ToolsSingleton().SyncAllRuleHit();
}

// The allow/deny list of a family by "types", or the reply to a bad value. The parameters read
// so far must be of their kinds.
const ListInfo* ListOf(Family f, ParamReader& p, ResponsePtr& fail) {
    // "types" picks a list inside the given family here, unlike the list number that ByNumber
    // takes, which runs over all families. Since p.bad() also covers earlier reads, callers may
    // read several parameters and leave the check to this call. A nullptr comes with `fail` set,
    // so callers return it at once.
    const ListInfo* l = lists::OfFamily(f, Int(p, "types"));
    if (p.bad()) fail = p.Refuse();
    else if (!l) fail = Fail(kBadArgs);
    return p.bad() ? nullptr : l;
}

}  // namespace

// ---- adding ----

ResponsePtr Limit::SetIp(core::Request& r) {
    // Adds one entry. ip_type 0 stores a v4 range as two numbers, 1 a v6 text and 2 the name of a
    // group; the last two have an empty end.
    Params in = Read(r);
    if (in.fail) return in.fail;
    ParamReader p(in.p);
    if (auto m = Missing(p, {{"types", "缺少types参数"}, {"ip_type", "缺少ip_type参数"}, {"start", "起始IP不能为空"}})) return m;
    // Checked apart from the reader, so that a number or a list sent as an address gets the reply
    // for a malformed IP rather than the general one about parameter kinds.
    if (!IsText(p, "start") || (Has(p, "end") && !IsText(p, "end"))) return Fail(pub::kIpMalformed);
    const std::string start = Text(p, "start");
    const std::string end = Text(p, "end");
    const std::string notes = Text(p, "notes");
    const int64_t ip_type = Int(p, "ip_type");
    if (p.bad()) return p.Refuse();
    if (auto f = TooLong({start, notes})) return f;

    // Json values, because the same two positions of an entry hold numbers for v4 and text for the
    // other kinds.
    Json start_v, end_v;
    std::string kind, address = start;
    if (ip_type == 0) {
        auto s = pub::Ipv4Number(start);
        if (!s) return Fail(pub::kIpMalformed);
        uint32_t e = *s;
        if (!end.empty()) {
            auto en = pub::Ipv4Number(end);
            if (!en) return Fail(pub::kIpInvalid);
            if (*en < *s) return Fail("起始IP不能大于结束IP");
            e = *en;
            // `address` serves the log row alone; a range of one address is written there without
            // the dash.
            if (end != start) address = start + "-" + end;
        }
        start_v = static_cast<int64_t>(*s);
        end_v = static_cast<int64_t>(e);
        kind = "v4";
    } else if (ip_type == 1) {
        if (auto e = pub::CheckIpv6Entry(start)) return Fail(e);
        start_v = start;
        end_v = "";
        kind = "v6";
    } else if (ip_type == 2) {
        start_v = start;
        end_v = "";
        kind = "ip_group";
    } else {
        return Fail(kBadArgs);
    }
    ResponsePtr bad;
    const ListInfo* list = ListOf(Family::kIp, p, bad);
    if (!list) return bad;

    // The duplicate check runs inside the update, on the entries just read from the file, so the
    // check and the insertion work on the same list.
    auto u = lists::UpdateIpList(lists::PathOf(*list), [&](Json& entries) -> Err {
        for (const auto& e : entries) {
            // Entries are compared within their own kind, because the stored values of different
            // kinds are not comparable: a number in v4, text in the others.
            if (lists::IpKind(e) != kind) continue;
            if (kind == "v4") {
                if (lists::IpNumber(e, lists::kStart) == start_v.get<int64_t>() &&
                    lists::IpNumber(e, lists::kEnd) == end_v.get<int64_t>())
                    return Err("IP已添加");
            } else if (Contains(lists::IpText(e, lists::kStart), start)) {
                return Err(kind == "v6" ? "IP已添加" : "IP组已添加");
            }
        }
        // The time is the moment of adding, and the fresh random index is what later actions will
        // name the entry by.
        entries.push_back(lists::NewIpEntry(start_v, end_v, notes, clock::Unix(), kind, pub::RandomStr(kIndexLength)));
        // The new entry is appended and then sorted into place, so the list goes back to the file
        // in SortIpList's order. The other families do the same with their own sort.
        lists::SortIpList(entries);
        return {};
    });
    if (!u.ok()) return UpdateFailed(u);
    // Comes after the write has succeeded, so that the engine is told of a list that is already in
    // the file.
    lists::NotifyEngine();
    OptLog(r, language::Format("%s设置【%s】成功", list->name, address), list->log_type);
    return Success(std::string(list->name) + "设置成功");
}

ResponsePtr Limit::SetUa(core::Request& r) {
    Params in = Read(r);
    if (in.fail) return in.fail;
    ParamReader p(in.p);
    if (auto m = Missing(p, {{"types", "缺少types参数"}, {"data", "缺少data参数"}})) return m;
    // A value of the wrong kind gets this action's own text, so it is tested before the reader
    // converts it.
    if (!IsText(p, "data")) return Fail("data参数错误");
    const std::string notes = Text(p, "notes");
    ResponsePtr bad;
    const ListInfo* list = ListOf(Family::kUa, p, bad);
    if (!list) return bad;
    const std::string ua = Text(p, "data");
    if (auto f = TooLong({ua, notes})) return f;
    auto u = lists::UpdateUaList(lists::PathOf(*list), [&](lists::UaList& entries) -> Err {
        // The whole text has to be equal, case included. A switched-off entry counts too, so the
        // same UA can't be added a second time; it has to be switched on again.
        for (const auto& e : entries)
            if (e.Ua == ua) return Err("UA已存在");
        types::UARule rule;
        rule.Ua = ua;
        // A new entry is active at once; Switch turns it off and on later.
        rule.Open = 1;
        rule.Time = clock::Unix();
        rule.Notes = notes;
        rule.Index = pub::RandomStr(kIndexLength);
        entries.push_back(std::move(rule));
        lists::SortUaList(entries);
        return {};
    });
    if (!u.ok()) return UpdateFailed(u);
    lists::NotifyEngine();
    OptLog(r, language::Format("%s设置【匹配关键字-[%s]】成功", list->name, ua), list->log_type);
    return Success(std::string(list->name) + "设置成功");
}

ResponsePtr Limit::SetUrl(core::Request& r) {
    Params in = Read(r);
    if (in.fail) return in.fail;
    ParamReader p(in.p);
    if (auto m = Missing(p, {{"types", "缺少types参数"}, {"url", "缺少url参数"}})) return m;
    if (!IsText(p, "url")) return Fail("url参数错误");
    const std::string url = Text(p, "url");
    // An entry for "/" is refused before "type" is even looked for, so the root path gets this
    // reply for whatever kind of match was meant. The comparison is exact: "/a" passes.
    if (url == "/") return Fail("根目录不能添加");
    if (auto m = Missing(p, {{"type", "缺少type参数"}})) return m;
    const std::string type = Text(p, "type");
    const std::string param = Text(p, "param");
    const std::string notes = Text(p, "notes");
    ResponsePtr bad;
    const ListInfo* list = ListOf(Family::kUrl, p, bad);
    if (!list) return bad;
    if (auto f = TooLong({url, type, param, notes})) return f;
    auto u = lists::UpdateUrlList(lists::PathOf(*list), lists::UrlForm::kPlain, [&](lists::UrlList& entries) -> Err {
        // The type belongs to the key, so it is passed along with the URI. The lookup takes the
        // URI as sent; preparing it for storage follows below.
        if (lists::HasUrl(entries, url, type)) return Err("URI已存在");
        types::URLRule rule;
        rule.Url = lists::PrepareUrl(url, type);
        rule.Type = type;
        // `param` is kept for the type "param" alone; sent with another type it is dropped without
        // an error, though its length was checked above.
        if (type == "param") rule.Param = param;
        rule.Open = 1;
        rule.Time = clock::Unix();
        rule.Notes = notes;
        rule.Index = pub::RandomStr(kIndexLength);
        entries.push_back(std::move(rule));
        lists::SortUrlList(entries);
        return {};
    });
    // A list that can't be encoded has its own reply in this family; the other stages answer with
    // the text of the update.
    if (!u.ok()) return u.stage == Update::kEncode ? Fail("JSON编码失败") : UpdateFailed(u);
    lists::NotifyEngine();
    OptLog(r,
           language::Format("%s设置【%s-[%s]】成功", list->name, lists::UrlKindLabel(type), lists::EscapeUrl(url, type)),
           list->log_type);
    return Success(std::string(list->name) + "设置成功");
}

// ---- import, export, emptying ----

ResponsePtr Limit::SetInto(core::Request& r) {
    // The lines are kept as read, never as a decoded list: an import may bring a million.
    lists::ImportLines lines;
    // The lines come out of the request body, so its size is used to reserve room up front instead
    // of growing the buffer again and again.
    lines.Reserve(r.body.size());
    // Each element of "data" goes to the callback while the body is being read, and the other
    // parameters come back in `params`. The empty Err lets the reading go on.
    auto params = core::GetParamsFromRequestStreaming(r, "data", [&](Json& line) {
        lines.Add(line);
        return Err();
    });
    if (!params.ok()) return Fail(params.err());
    ParamReader p(*params);
    if (auto m = Missing(p, {{"types", "缺少参数types"}, {"data", "缺少参数data"}})) return m;
    // This "types" is a number over all lists of all families, because an import has a single
    // entry point. The family then follows from the ListInfo.
    const ListInfo* list = lists::ByNumber(Int(p, "types"));
    // The action changes nothing about the import itself, just the log row and the reply. The
    // short circuit leaves an absent "action" unread.
    const bool blacklisting = Has(p, "action") && Int(p, "action") == 1;
    if (p.bad()) return p.Refuse();
    if (!list) return Fail(kBadArgs);
    // The lines have already been collected by the callback; what is tested here is that "data"
    // was a list at all, before the file is touched.
    if (!Get(p, "data").is_array()) return Fail("data参数错误");
    std::vector<size_t> too_long;
    // The group reader is passed as a function, so the group file is read if and when the import
    // calls it. `too_long` receives the numbers of the skipped lines for the reply.
    auto u = lists::ImportIntoFile(*list, lines, clock::Unix(), [] { return lists::ReadGroups(GroupFile()); }, &too_long);
    // Stands before the check of the result, so a failed import gives its memory back as well.
    // `lines` is not used after this point.
    if (lines.size() >= kLargeJob) {
        // The lines' own buffer is the largest: let it go before the memory is handed back.
        lines = lists::ImportLines();
        common::GiveMemoryBack();
    }
    if (!u.ok()) return list->family == Family::kUrl && u.stage == Update::kEncode ? Fail("JSON编码失败") : UpdateFailed(u);
    lists::NotifyEngine();
    if (blacklisting) {
        OptLog(r, "批量拉黑成功", list->log_type);
        return Success("批量拉黑成功");
    }
    OptLog(r, language::Format("导入%s成功", list->name), list->log_type);
    return Success("导入设置成功" + SkippedLines(too_long));
}

ResponsePtr Limit::SetOut(core::Request& r) {
    // Sends a list as a text download. An empty list is answered with an error instead of an empty
    // file.
    Params in = Read(r);
    if (in.fail) return in.fail;
    ParamReader p(in.p);
    if (auto m = Missing(p, {{"type", "缺少参数type"}})) return m;
    // The list number is read from "type" here and in ClearData, while the import and the deletion
    // read it from "types".
    const ListInfo* list = lists::ByNumber(Int(p, "type"));
    if (p.bad()) return p.Refuse();
    if (!list) return Fail(kBadArgs);
    const std::string path = lists::PathOf(*list);
    std::string text;
    if (list->family == Family::kIp) {
        auto entries = lists::ReadIpList(path);
        if (!entries.ok()) return Fail(lists::kReadFailed);
        if (entries->empty()) return Fail("暂无数据导出");
        // The group file only matters when the list names a group.
        lists::GroupMap groups;
        // Looks for the first entry whose start is text and not v6, which means a named group; v4
        // entries hold numbers there. The loop ends after one read, so the group file is read at
        // most once, and an unreadable group file doesn't stop the export of a list without
        // groups.
        for (const auto& e : *entries) {
            if (!lists::IpAt(e, lists::kStart).is_string() || lists::IpKind(e) == "v6") continue;
            auto read = lists::ReadGroups(GroupFile());
            if (!read.ok()) return Fail(lists::kReadFailed);
            groups = std::move(*read);
            break;
        }
        // `groups` is empty here when no entry names a group.
        text = lists::ExportIp(*entries, groups);
    } else if (list->family == Family::kUa) {
        auto entries = lists::ReadUaList(path);
        if (!entries.ok()) return Fail(lists::kReadFailed);
        if (entries->empty()) return Fail("暂无数据导出");
        text = lists::ExportUa(*entries);
    } else {
        auto entries = lists::ReadUrlList(path);
        if (!entries.ok()) return Fail(entries.err());
        if (entries->empty()) return Fail("暂无数据导出");
        text = lists::ExportUrl(*entries);
    }
    OptLog(r, language::Format("导出%s成功", list->name), list->log_type);
    return core::Download(list->download, std::move(text));
}

ResponsePtr Limit::ClearData(core::Request& r) {
    Params in = Read(r);
    if (in.fail) return in.fail;
    ParamReader p(in.p);
    if (auto m = Missing(p, {{"type", "缺少参数type"}})) return m;
    const ListInfo* list = lists::ByNumber(Int(p, "type"));
    if (p.bad()) return p.Refuse();
    if (!list) return Fail(kBadArgs);
    // Empties the list as a whole, without an edit lambda; the removed entries are not named in
    // the log row, just the list.
    if (auto e = lists::EmptyList(lists::PathOf(*list))) return Fail(e);
    lists::NotifyEngine();
    OptLog(r, language::Format("清空%s成功", list->name), list->log_type);
    return Success("清空成功");
}

// ---- deletion and edits ----

ResponsePtr Limit::DelData(core::Request& r) {
    Params in = Read(r);
    if (in.fail) return in.fail;
    ParamReader p(in.p);
    if (auto m = Missing(p, {{"types", "缺少参数type"}})) return m;
    if (!Get(p, "index").is_array()) return Fail(kBadIndex);
    const std::vector<std::string> indexes = p.Texts("index");
    // Compares against each requested index in turn, so an index sent twice does no harm: the
    // entry is removed once.
    auto wanted = [&](const std::string& index) {
        for (const auto& i : indexes)
            if (i == index) return true;
        return false;
    };
    const ListInfo* list = lists::ByNumber(Int(p, "types"));
    if (p.bad()) return p.Refuse();
    if (!list) return Fail(kBadArgs);
    const std::string path = lists::PathOf(*list);

    // Walked from the end, so the texts name the removed entries from the file's end to its start.
    std::vector<std::string> removed;
    auto remove_from = [&](auto& entries, auto index_of, auto text_of) {
        // Erasing shifts just the entries behind the erased one, and those have been visited, so
        // the remaining positions stay valid. With A, B, C, D and a request for B and D, D goes at
        // i=3 and B at i=1, and the log reads "D,B". The decrement inside the condition also
        // handles an empty list with an unsigned counter.
        for (size_t i = entries.size(); i-- > 0;) {
            if (!wanted(index_of(entries[i]))) continue;
            // The text has to be taken before the erase, since the entry is gone afterwards.
            removed.push_back(text_of(entries[i]));
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        }
    };
    Update u;
    if (list->family == Family::kIp) {
        u = lists::UpdateIpList(path, [&](Json& entries) -> Err {
            // The Json array is opened as its underlying vector, so the same generic lambda can
            // erase from all three kinds of list.
            remove_from(entries.get_ref<Json::array_t&>(),
                        [](const Json& e) { return lists::IpText(e, lists::kIndex); }, lists::IpEntryText);
            return {};
        });
    } else if (list->family == Family::kUa) {
        u = lists::UpdateUaList(path, [&](lists::UaList& entries) -> Err {
            remove_from(entries, [](const types::UARule& e) { return e.Index; },
                        [](const types::UARule& e) { return e.Ua; });
            return {};
        });
    } else {
        u = lists::UpdateUrlList(path, lists::UrlForm::kEscaped, [&](lists::UrlList& entries) -> Err {
            remove_from(entries, [](const types::URLRule& e) { return e.Index; }, UrlEntryText);
            return {};
        });
    }
    // Each list brings its own text for a failed write of a deletion.
    if (!u.ok()) return UpdateFailed(u, list->delete_write_failed);
    // An index that is not in the list is no error: the reply is still a success, and the log row
    // names just the entries that were found.
    std::string described;
    for (const auto& d : removed) described += (described.empty() ? "" : ",") + d;
    OptLog(r, language::Format("%s删除【%s】", list->name, described), list->log_type);
    lists::NotifyEngine();
    return Success("删除成功");
}

ResponsePtr Limit::EditIp(core::Request& r) {
    Params in = Read(r);
    if (in.fail) return in.fail;
    ParamReader p(in.p);
    if (auto m = Missing(p, {{"types", "缺少参数types"},
                             {"index", "缺少参数index"},
                             {"ip_type", "缺少ip_type参数"},
                             {"count", "count"},
                             {"times", "times"}}))
        return m;
    // `times` goes into the entry exactly as sent, and `count` does when the stored entry has
    // none, so both must be numbers before the file is touched.
    if (!Get(p, "times").is_number() || !Get(p, "count").is_number()) return Fail(kBadNumbers);
    if (!IsText(p, "index")) return Fail(kBadIndex);
    if (!Has(p, "start")) return Fail("起始IP不能为空");
    if (!IsText(p, "start") || (Has(p, "end") && !IsText(p, "end"))) return Fail(pub::kIpMalformed);
    const std::string index = Text(p, "index");
    const std::string start = Text(p, "start");
    // An absent end means a single address, so it takes the value of start. An end that is present
    // is parsed as it stands, even when empty, whereas SetIp treats an empty end like an absent
    // one.
    const bool has_end = Has(p, "end");
    const std::string end = has_end ? Text(p, "end") : start;
    const int64_t ip_type = Int(p, "ip_type");
    const std::string notes = Text(p, "notes");
    // A request without "open" leaves the edited entry switched on.
    const int64_t open = Has(p, "open") ? Int(p, "open") : 1;
    if (p.bad()) return p.Refuse();

    Json start_v, end_v;
    std::string kind;
    if (ip_type == 0) {
        auto s = pub::Ipv4Number(start);
        if (!s) return Fail(pub::kIpMalformed);
        auto e = pub::Ipv4Number(end);
        if (!e) return Fail(pub::kIpInvalid);
        if (*e < *s) return Fail("起始IP不能大于结束IP");
        start_v = static_cast<int64_t>(*s);
        end_v = static_cast<int64_t>(*e);
        kind = "v4";
    } else if (ip_type == 1 || ip_type == 2) {
        if (ip_type == 1)
            if (auto e = pub::CheckIpv6Entry(start)) return Fail(e);
        start_v = start;
        end_v = "";
        kind = ip_type == 1 ? "v6" : "ip_group";
    } else {
        return Fail(kBadArgs);
    }
    ResponsePtr bad;
    const ListInfo* list = ListOf(Family::kIp, p, bad);
    if (!list) return bad;

    // Filled inside the update with the description of the replaced entry; it stays empty when no
    // entry has the index.
    std::string old_text;
    auto u = lists::UpdateIpList(lists::PathOf(*list), [&](Json& entries) -> Err {
        auto& items = entries.get_ref<Json::array_t&>();
        // Starts as the count from the request and is replaced by the stored one below, if the
        // entry has one.
        Json count = Get(p, "count");
        // A first pass looks up the old texts so the length check can finish before anything is
        // removed. They are copies, so the erase below doesn't affect them.
        std::string kept_start, kept_notes;
        for (const auto& e : items)
            if (lists::IpText(e, lists::kIndex) == index) {
                kept_start = lists::IpText(e, lists::kStart);
                kept_notes = lists::IpText(e, lists::kNotes);
                break;
            }
        if (Err e = ChangedTooLong({{start, kept_start}, {notes, kept_notes}})) return e;
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (lists::IpText(*it, lists::kIndex) != index) continue;
            old_text = lists::IpEntryText(*it);
            // The engine counts hits in this file; the count the page showed may be old.
            if (it->size() > lists::kCount) count = (*it)[lists::kCount];
            // The entry is not changed in place but removed and added again, so that sorting puts
            // it where its new address belongs. The erase invalidates the iterator, so the loop
            // has to end here.
            items.erase(it);
            break;
        }
        // The old index is kept, so a page that still shows the entry can go on naming it. With an
        // index that is not in the list, this adds an entry under that index. The time 0 is a
        // filler that the next line replaces.
        Json entry = lists::NewIpEntry(start_v, end_v, notes, 0, kind, index);
        entry[lists::kTime] = Get(p, "times");
        entry[lists::kOpen] = open;
        entry[lists::kCount] = count;
        items.push_back(std::move(entry));
        lists::SortIpList(entries);
        return {};
    });
    if (!u.ok()) return UpdateFailed(u, kWriteFailed);
    lists::NotifyEngine();
    const std::string new_text = ip_type == 0 && end != start ? start + "-" + end : start;
    // The row is about the address alone: an edit that changes just the note, the switch or the
    // time succeeds without one.
    if (old_text != new_text)
        OptLog(r, language::Format("%s【%s】修改为【%s】", list->name, old_text, new_text), list->log_type);
    return Success("编辑成功");
}

ResponsePtr Limit::EditUa(core::Request& r) {
    Params in = Read(r);
    if (in.fail) return in.fail;
    ParamReader p(in.p);
    if (auto m = Missing(p, {{"index", "缺少index参数"},
                             {"data", "缺少data参数"},
                             {"open", "缺少open参数"},
                             {"notes", "缺少notes参数"},
                             {"count", "缺少count参数"},
                             {"times", "times"}}))
        return m;
    if (!Get(p, "times").is_number() || !Get(p, "count").is_number()) return Fail(kBadNumbers);
    if (!IsText(p, "index")) return Fail(kBadIndex);
    const std::string index = Text(p, "index");
    const std::string ua = Text(p, "data");
    const std::string notes = Text(p, "notes");
    const int64_t open = Int(p, "open");
    ResponsePtr bad;
    const ListInfo* list = ListOf(Family::kUa, p, bad);
    if (!list) return bad;
    std::string old_text;
    auto u = lists::UpdateUaList(lists::PathOf(*list), [&](lists::UaList& entries) -> Err {
        // The count from the request is the fallback for an entry that is not found; otherwise the
        // stored one wins, because hits may have been counted since the page was loaded.
        int64_t count = pub::InterfaceToInt(Get(p, "count"));
        bool found = false;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->Index != index) continue;
            // Has to run before the erase, as it compares with the texts of the entry `it` points
            // to.
            if (Err e = ChangedTooLong({{ua, it->Ua}, {notes, it->Notes}})) return e;
            found = true;
            old_text = it->Ua;
            count = it->Count;
            entries.erase(it);
            break;
        }
        // Without an old entry there is no text to excuse, so both new texts are held to the
        // limit.
        if (!found)
            if (Err e = ChangedTooLong({{ua, {}}, {notes, {}}})) return e;
        // Runs after the old entry has been removed, so saving an entry with its UA unchanged
        // doesn't collide with itself; a match here is another entry.
        for (const auto& e : entries)
            if (e.Ua == ua) return Err("UA已存在");
        types::UARule rule;
        rule.Ua = ua;
        rule.Open = static_cast<double>(open);
        rule.Time = pub::InterfaceToInt(Get(p, "times"));
        rule.Notes = notes;
        rule.Count = count;
        rule.Index = index;
        entries.push_back(std::move(rule));
        lists::SortUaList(entries);
        return {};
    });
    if (!u.ok()) return UpdateFailed(u, kWriteFailed);
    lists::NotifyEngine();
    // Written for every successful edit, also when the UA stays the same, unlike in EditIp and
    // EditUrl.
    OptLog(r, language::Format("%s【%s】修改为【%s】", list->name, old_text, ua), list->log_type);
    return Success("编辑成功");
}

ResponsePtr Limit::EditUrl(core::Request& r) {
    Params in = Read(r);
    if (in.fail) return in.fail;
    ParamReader p(in.p);
    if (auto m = Missing(p, {{"types", "缺少参数types"},
                             {"url", "缺少url参数"},
                             {"type", "缺少type参数"},
                             {"open", "缺少open参数"},
                             {"notes", "缺少notes参数"},
                             {"index", "缺少index参数"},
                             {"count", "缺少count参数"}}))
        return m;
    if (!Get(p, "count").is_number()) return Fail(kBadNumbers);
    if (auto m = Missing(p, {{"times", "times"}})) return m;
    if (!Get(p, "times").is_number()) return Fail(kBadNumbers);
    if (!IsText(p, "index")) return Fail(kBadIndex);
    const std::string url = Text(p, "url");
    // Checked this early so that a URI of the wrong kind is refused as such and never compared
    // with the root path.
    if (p.bad()) return p.Refuse();
    if (url == "/") return Fail("URI不能为/");
    const std::string index = Text(p, "index");
    const std::string type = Text(p, "type");
    const std::string param = Text(p, "param");
    const std::string notes = Text(p, "notes");
    const int64_t open = Int(p, "open");
    ResponsePtr bad;
    const ListInfo* list = ListOf(Family::kUrl, p, bad);
    if (!list) return bad;
    std::string old_text;
    auto u = lists::UpdateUrlList(lists::PathOf(*list), lists::UrlForm::kPlain, [&](lists::UrlList& entries) -> Err {
        int64_t count = pub::InterfaceToInt(Get(p, "count"));
        bool found = false;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->Index != index) continue;
            // The listing shows the stored form of the URI; either form names the text kept.
            const std::string_view kept_url = url == it->Url || lists::PrepareUrl(url, type) == it->Url ? url : it->Url;
            // `kept_url` equals `url` when the request repeats the stored URI in either form, and
            // the check then skips it; a really new URI is compared with the stored one, differs
            // and is measured. The view may point into the entry, so this comes before the erase.
            if (Err e = ChangedTooLong({{url, kept_url}, {type, it->Type}, {param, it->Param}, {notes, it->Notes}}))
                return e;
            found = true;
            old_text = UrlEntryText(*it);
            count = it->Count;
            entries.erase(it);
            break;
        }
        if (!found)
            if (Err e = ChangedTooLong({{url, {}}, {type, {}}, {param, {}}, {notes, {}}})) return e;
        // The edited entry is out of the list by now, so its own URI and type don't count as a
        // duplicate.
        if (lists::HasUrl(entries, url, type)) return Err("URI已存在");
        types::URLRule rule;
        rule.Url = lists::PrepareUrl(url, type);
        rule.Type = type;
        // Changing the type from "param" to another one therefore also loses the stored parameter.
        if (type == "param") rule.Param = param;
        rule.Open = static_cast<double>(open);
        rule.Time = pub::InterfaceToInt(Get(p, "times"));
        rule.Notes = notes;
        rule.Count = count;
        rule.Index = index;
        entries.push_back(std::move(rule));
        lists::SortUrlList(entries);
        return {};
    });
    // Three kinds of failure: encoding has its own text, a failed write names the allow or the
    // deny list, and the rest, such as a duplicate, keeps the text of the update. Number 4 is the
    // URI allow list.
    if (!u.ok()) {
        if (u.stage == Update::kEncode) return Fail("JSON编码失败");
        return UpdateFailed(u, list->number == 4 ? "写入URI白名单配置失败" : "写入URL黑名单配置失败");
    }
    lists::NotifyEngine();
    // Built like UrlEntryText, label first and then the URI in brackets, so that the comparison
    // with the old text finds a change of URI or type and nothing else.
    const std::string new_text = lists::UrlKindLabel(type) + "-[" + lists::EscapeUrl(url, type) + "]";
    if (old_text != new_text)
        OptLog(r, language::Format("%s【%s】修改为【%s】", list->name, old_text, new_text), list->log_type);
    return Success("编辑成功");
}

// ---- listing ----

namespace {

// The listing's parameters and list, or the reply to their failure.
const ListInfo* ListingOf(Family f, ParamReader& p, ResponsePtr& fail) {
    // The assignment in the condition is meant: a missing parameter sets `fail` and ends the call.
    // "p" and "p_size" are just tested for presence here; ListPage reads them and refuses wrong
    // kinds.
    if ((fail = Missing(p, {{"types", "缺少参数types"}, {"p", "缺少参数p"}, {"p_size", "缺少参数p_size"}}))) return nullptr;
    return ListOf(f, p, fail);
}

}  // namespace

ResponsePtr Limit::GetIp(core::Request& r) {
    Params in = Read(r);
    if (in.fail) return in.fail;
    ParamReader p(in.p);
    // `in.fail` is null at this point and is reused as the place for the reply of ListingOf.
    ResponsePtr& fail = in.fail;
    const ListInfo* list = ListingOf(Family::kIp, p, fail);
    if (!list) return fail;
    return ListPage(
        lists::PathOf(*list), p, *lists::OfFamily(Family::kIp, 0), *lists::OfFamily(Family::kIp, 1),
        [](std::string_view text) -> Result<Json> {
            // The numbers of a v4 entry become dotted text before the keyword is matched, so a
            // search for "192.168" finds addresses that the file stores as numbers.
            auto e = JsonDecode(text);
            if (!e.ok()) return e.err();
            // The fields of an IP entry are found by position, so anything but an array can't be
            // shown.
            if (!e->is_array()) return Err("entry not a list");
            ShowDotted(*e);
            return e;
        },
        [](const Json& e, const std::string& k) {
            // Searches the start, the end and the note. For a group entry the start is the name of
            // the group.
            return Contains(lists::IpText(e, lists::kStart), k) || Contains(lists::IpText(e, lists::kEnd), k) ||
                   Contains(lists::IpText(e, lists::kNotes), k);
        },
        [](const Json& e) { return lists::IpText(e, lists::kIndex); },
        [](Json& e, int64_t n) {
            // An entry too short to have a count stays that way: writing past the end of a Json
            // array would fill the gap with nulls.
            if (e.size() > lists::kCount) e[lists::kCount] = n;
        });
}

ResponsePtr Limit::GetUa(core::Request& r) {
    Params in = Read(r);
    if (in.fail) return in.fail;
    ParamReader p(in.p);
    ResponsePtr& fail = in.fail;
    const ListInfo* list = ListingOf(Family::kUa, p, fail);
    if (!list) return fail;
    return ListPage(
        lists::PathOf(*list), p, *lists::OfFamily(Family::kUa, 0), *lists::OfFamily(Family::kUa, 1),
        ShownRecord<types::UARule>,
        [](const Json& e, const std::string& k) {
            // Unlike for IPs, the index is searched as well, so a single entry can be found by it.
            return FieldHas(e, "ua", k) || FieldHas(e, "notes", k) || FieldHas(e, "index", k);
        },
        RecordIndex, SetRecordCount);
}

ResponsePtr Limit::GetUrl(core::Request& r) {
    Params in = Read(r);
    if (in.fail) return in.fail;
    ParamReader p(in.p);
    ResponsePtr& fail = in.fail;
    const ListInfo* list = ListingOf(Family::kUrl, p, fail);
    if (!list) return fail;
    // The keyword is matched against the URI as the record holds it, which is also what the
    // listing shows.
    return ListPage(
        lists::PathOf(*list), p, *lists::OfFamily(Family::kUrl, 0), *lists::OfFamily(Family::kUrl, 1),
        ShownRecord<types::URLRule>,
        [](const Json& e, const std::string& k) {
            return FieldHas(e, "url", k) || FieldHas(e, "notes", k) || FieldHas(e, "index", k);
        },
        RecordIndex, SetRecordCount);
}

// ---- switches and hit resets ----

namespace {

// What a switch or a reset found: the entry's texts and, for a switch, the word of the change.
struct Touched {
    // An IP or a UA fills `text`, a URI fills `label` and `url`, and `word` is set by Switch
    // alone. All of them stay empty when no entry has the index.
    std::string word, text, label, url;
};

// Finds the entry by index and lets `apply` change it; writes the list in the escaped form.
template <class Apply>
Update TouchEntry(Family f, const ListInfo& list, const std::string& index, Touched& t, Apply apply) {
    // Shared by Switch and Reset, which differ in `apply` alone. It gets the switch and the count
    // of the entry as Json values it may change, and `t` for what the log needs. An unknown index
    // is not reported as an error.
    const std::string path = lists::PathOf(list);
    if (f == Family::kIp) {
        return lists::UpdateIpList(path, [&](Json& entries) -> Err {
            for (auto& e : entries) {
                if (lists::IpText(e, lists::kIndex) != index) continue;
                t.text = lists::IpEntryText(e);
                // `apply` works directly on the entry's positions here. An entry too short to have
                // a count is named in `t` but not changed.
                if (e.size() > lists::kCount) apply(e[lists::kOpen], e[lists::kCount], t);
                break;
            }
            return {};
        });
    }
    // Serves the UA and URI records alike, since both have Index, Open and Count; `on_found` notes
    // the texts, which differ between the two.
    auto touch = [&](auto& entries, auto on_found) -> Err {
        for (auto& e : entries) {
            if (e.Index != index) continue;
            on_found(e);
            // The typed fields are copied into Json values so that the same `apply` fits records
            // and IP entries, and are then converted back into the record.
            Json open = e.Open, count = e.Count;
            apply(open, count, t);
            e.Open = pub::InterfaceToFloat64(open);
            e.Count = pub::InterfaceToInt(count);
            break;
        }
        return {};
    };
    if (f == Family::kUa)
        return lists::UpdateUaList(path, [&](lists::UaList& entries) {
            return touch(entries, [&](const types::UARule& e) { t.text = e.Ua; });
        });
    return lists::UpdateUrlList(path, lists::UrlForm::kEscaped, [&](lists::UrlList& entries) {
        return touch(entries, [&](const types::URLRule& e) {
            t.label = lists::UrlKindLabel(e.Type);
            t.url = e.Url;
        });
    });
}

ResponsePtr Switch(core::Request& r, Family f) {
    Params in = Read(r);
    if (in.fail) return in.fail;
    ParamReader p(in.p);
    ResponsePtr& fail = in.fail;
    if (auto m = Missing(p, {{"index", "缺少参数index"}, {"types", "缺少参数types"}, {"open", "缺少open参数"}})) return m;
    if (!IsText(p, "index")) return Fail(kBadIndex);
    const Json& open = Get(p, "open");
    // Marking the value makes p.bad() true, so the ListOf call below refuses the request before
    // the file is opened. The lambda can then rely on open.get<double>().
    if (!open.is_number()) p.Mark("open", "float", open);
    const ListInfo* list = ListOf(f, p, fail);
    if (!list) return fail;
    Touched t;
    // The old state is compared with the wanted one before it is overwritten. An entry at 1 with
    // open=0 gives "禁用规则", one at 0 with open=1 gives "启用规则". If nothing changes the word is empty
    // and the reply is just "成功".
    auto u = TouchEntry(f, *list, Text(p, "index"), t, [&](Json& entry_open, Json&, Touched& found) {
        const double now_open = pub::InterfaceToFloat64(entry_open), want = open.get<double>();
        found.word = now_open == want ? "" : want == 0 ? "禁用规则" : "启用规则";
        entry_open = open;
    });
    if (!u.ok()) return UpdateFailed(u, kWriteFailed);
    lists::NotifyEngine();
    // The URI row names the kind of match as well as the URI; the other families have a single
    // text.
    const std::string row = f == Family::kUrl ? language::Format("%s-%s【%s-[%s]】成功", list->name, t.word, t.label, t.url)
                                              : language::Format("%s-%s【%s】成功", list->name, t.word, t.text);
    OptLog(r, row, list->log_type);
    return Success(t.word + "成功");
}

ResponsePtr Reset(core::Request& r, Family f, std::string_view event) {
    Params in = Read(r);
    if (in.fail) return in.fail;
    ParamReader p(in.p);
    ResponsePtr& fail = in.fail;
    if (auto m = Missing(p, {{"index", "缺少参数index"}, {"types", "缺少参数types"}})) return m;
    if (!IsText(p, "index")) return Fail(kBadIndex);
    const ListInfo* list = ListOf(f, p, fail);
    if (!list) return fail;
    Touched t;
    // Just the count is set to zero; the switch is passed along and left as it was.
    auto u = TouchEntry(f, *list, Text(p, "index"), t, [](Json&, Json& count, Touched&) { count = 0; });
    if (!u.ok()) return UpdateFailed(u, kWriteFailed);
    lists::NotifyEngine();
    const std::string row = f == Family::kUrl
                                ? language::Format("%s-%s【%s-[%s]】清空命中次数成功", list->name, "", t.label, t.url)
                                : language::Format("%s-%s【%s】清空命中次数成功", list->name, "", t.text);
    OptLog(r, row, list->log_type);
    // Comes after the local reset has been written, so a failed write pushes nothing to the nodes.
    // They get the request's parameters unchanged, and with them the same index and list. For IPs
    // alone the push is also traced in the debug log.
    PushReset(event, p.Raw(), f == Family::kIp);
    return Success("清空命中次数成功");
}

}  // namespace

ResponsePtr Limit::OffIp(core::Request& r) { return Switch(r, Family::kIp); }
ResponsePtr Limit::OffUa(core::Request& r) { return Switch(r, Family::kUa); }
ResponsePtr Limit::OffUrl(core::Request& r) { return Switch(r, Family::kUrl); }
// The event tells the nodes which family's reset to run, so it has to match the family passed
// beside it.
ResponsePtr Limit::ClearIp(core::Request& r) { return Reset(r, Family::kIp, cluster_core::events::kLimitClearIp); }
ResponsePtr Limit::ClearUa(core::Request& r) { return Reset(r, Family::kUa, cluster_core::events::kLimitClearUa); }
ResponsePtr Limit::ClearUrl(core::Request& r) { return Reset(r, Family::kUrl, cluster_core::events::kLimitClearUrl); }

void RegisterLimit() {
    // Static, because the registry is given its address and the object must outlive this function.
    static Limit instance;
    core::RegisterModule(&instance, "Limit",
                         {PL_METHOD(Limit, SetIp),    PL_METHOD(Limit, SetUa),   PL_METHOD(Limit, SetUrl),
                          PL_METHOD(Limit, SetInto),  PL_METHOD(Limit, SetOut),  PL_METHOD(Limit, ClearData),
                          PL_METHOD(Limit, DelData),  PL_METHOD(Limit, EditIp),  PL_METHOD(Limit, EditUa),
                          PL_METHOD(Limit, EditUrl),  PL_METHOD(Limit, GetIp),   PL_METHOD(Limit, GetUa),
                          PL_METHOD(Limit, GetUrl),   PL_METHOD(Limit, OffIp),   PL_METHOD(Limit, OffUa),
                          PL_METHOD(Limit, OffUrl),   PL_METHOD(Limit, ClearIp), PL_METHOD(Limit, ClearUa),
                          PL_METHOD(Limit, ClearUrl)});
    // Names the actions that write a list file, apart from the three Clear actions for hit counts,
    // which reach the nodes through PushReset. A new action that changes a list has to be added
    // here to be covered by the hook as well.
    cluster_core::AddSyncAllHooks("Limit", {"SetIp", "EditIp", "OffIp", "SetUa", "EditUa", "OffUa", "SetUrl", "EditUrl",
                                            "OffUrl", "DelData", "ClearData", "SetInto"});
}

}  // namespace pl::modules
