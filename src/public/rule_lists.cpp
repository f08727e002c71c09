/*
 * Reads, changes and writes the JSON files of the allow and deny lists, and turns their entries to
 * and from plain text lines. File text goes through ReadOrEmpty and a decoder; IP entries stay raw
 * JSON arrays read by position, while UA and URL entries become typed records. A change runs
 * inside UpdateList under the file's lock, and nothing is written unless reading, decoding, the
 * change callback and encoding have all succeeded. The import functions touch only a list in
 * memory, so they can serve as the body of such a callback. No function here calls NotifyEngine
 * for its caller; a change and the notice to the engine are separate steps.
 */
#include "public/rule_lists.h"


#include <algorithm>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/request.h"
#include "core/language/format.h"
#include "public/convert.h"
#include "public/files.h"
#include "public/html_unescape.h"
#include "public/engine_control.h"
#include "public/engine_files.h"
#include "public/ip_forms.h"
#include "public/list_import.h"
#include "types/paths.h"

namespace pl::pub::lists {
namespace {

// Row order matters: ByNumber uses the number as the index, and OfFamily expects each family's two
// rows side by side, allow before deny. The last column follows an order of its own (5, 4, 9, 8,
// 7, 6), so it cannot be derived from the row.
constexpr ListInfo kLists[] = {
    {0, Family::kIp, "IP白名单", "ip_white.json", 12, "写入IP白名单配置失败", "ip_white", 5},
    {1, Family::kIp, "IP黑名单", "ip_black.json", 13, "写入IP黑名单配置失败", "ip_black", 4},
    {2, Family::kUa, "UA白名单", "ua_white.json", 14, "写入UA白名单配置失败", "ua_white", 9},
    {3, Family::kUa, "UA黑名单", "ua_black.json", 15, "写入UA黑名单配置失败", "ua_black", 8},
    {4, Family::kUrl, "URI白名单", "url_white.json", 16, "写入URL白名单配置失败", "url_white", 7},
    {5, Family::kUrl, "URI黑名单", "url_black.json", 17, "写入URL黑名单配置失败", "url_black", 6},
};

// ExportIp writes this in front of a group's name, and an import takes the same block back, so
// changing it makes earlier exports unreadable as groups.
constexpr const char* kGroupLinePrefix = "#ip_group:";

// ---- reading ----

Result<std::string> ReadOrEmpty(const std::string& path, const char* empty) {
    // Only a missing file counts as empty. If a failed read did too, UpdateList would write a
    // nearly empty list over a file that still holds entries. The substitute must be valid JSON,
    // because the decoders reject an empty text.
    auto data = ReadFileBytes(path);
    if (data.ok()) return data;
    if (IsNotExist(data.err())) return std::string(empty);
    return data.err();
}

template <class T>
Result<std::vector<T>> DecodeRecords(std::string_view text) {
    auto j = JsonDecode(text);
    if (!j.ok()) return j.err();
    // Null is let through as an empty list. Any other kind that is not an array stops here with
    // its kind named in the error.
    if (!j->is_array() && !j->is_null()) return Err(std::string("not a list: ") + JsonKindName(*j));
    std::vector<T> out;
    if (auto e = FromJson(*j, out)) return e;
    return out;
}

Err NotAList() { return Err("data参数错误"); }

// Entries with equal times keep their order: times 5, 9, 5 become 9, then the first 5, then the
// second. The comparison must stay a strict ">", since std::stable_sort needs equal elements to
// compare false both ways.
template <class T, class Time>
void SortNewestFirst(std::vector<T>& list, Time time) {
    std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return time(a) > time(b); });
}

}  // namespace

const ListInfo* ByNumber(int64_t number) {
    if (number < 0 || number >= static_cast<int64_t>(std::size(kLists))) return nullptr;
    return &kLists[number];
}

// Computes the row from the family's first row plus types: kUa with 1 gives 2 + 1 = 3, the UA deny
// list. The check on types keeps the index inside the family's own pair.
const ListInfo* OfFamily(Family family, int64_t types) {
    if (types != 0 && types != 1) return nullptr;
    const int base = family == Family::kIp ? 0 : family == Family::kUa ? 2 : 4;
    return &kLists[base + types];
}

std::string PathOf(const ListInfo& list) { return types::WafRuleDir() + list.file; }

void NotifyEngine(int timeout_seconds) { (void)EngineNotify(kUpdateRule, timeout_seconds); }

// The lock object lives until this function returns, so it covers the whole of fn. A lock failure
// and an error from fn come back the same way; a caller that must tell them apart carries fn's
// result out by itself, as UpdateList does.
Err WithFileLock(const std::string& path, const std::function<Err()>& fn) {
    auto lock = EngineFileLock::Acquire(path);
    if (!lock.ok()) return lock.err();
    return fn();
}

// ---- decoding and encoding ----

Result<Json> DecodeIpList(std::string_view text) {
    auto j = JsonDecode(text);
    if (!j.ok()) return j.err();
    // Null becomes a real array because SortIpList and ImportIpLines take the list by get_ref as
    // an array, which throws on any other kind.
    if (j->is_null()) return Json::array();
    if (!j->is_array()) return Err(std::string("not a list: ") + JsonKindName(*j));
    // Only the outer shape of an entry is checked, not its length or the kinds of its values. That
    // is why the code below reads entries through IpAt, which tolerates short ones.
    for (const auto& e : *j)
        if (!e.is_array()) return Err(std::string("entry not a list: ") + JsonKindName(e));
    return std::move(*j);
}

Result<UaList> DecodeUaList(std::string_view text) { return DecodeRecords<types::UARule>(text); }
Result<UrlList> DecodeUrlList(std::string_view text) { return DecodeRecords<types::URLRule>(text); }

Result<GroupMap> GroupsOf(const Json& value) {
    GroupMap out;
    if (value.is_null()) return out;
    if (!value.is_object()) return Err(std::string("not an object: ") + JsonKindName(value));
    if (auto e = FromJson(value, out)) return e;
    return out;
}

Result<GroupMap> DecodeGroups(std::string_view text) {
    auto j = JsonDecode(text);
    if (!j.ok()) return j.err();
    return GroupsOf(*j);
}

Result<Json> ReadIpList(const std::string& path) {
    auto text = ReadOrEmpty(path, "[]");
    if (!text.ok()) return text.err();
    return DecodeIpList(*text);
}
Result<UaList> ReadUaList(const std::string& path) {
    auto text = ReadOrEmpty(path, "[]");
    if (!text.ok()) return text.err();
    return DecodeUaList(*text);
}
Result<UrlList> ReadUrlList(const std::string& path) {
    auto text = ReadOrEmpty(path, "[]");
    if (!text.ok()) return text.err();
    return DecodeUrlList(*text);
}
Result<GroupMap> ReadGroups(const std::string& path) {
    auto text = ReadOrEmpty(path, "{}");
    if (!text.ok()) return GroupMap();  // unreadable: no groups
    return DecodeGroups(*text);
}

Result<std::string> EncodeIpList(const Json& list) { return JsonEncode(list); }
Result<std::string> EncodeUaList(const UaList& list) { return JsonEncode(ToJson(list)); }
// The form changes only the bytes: both decode to the same list, so a file may switch between them
// from one write to the next.
Result<std::string> EncodeUrlList(const UrlList& list, UrlForm form) {
    JsonWriteOptions o;
    if (form == UrlForm::kPlain) {
        o.escape_html = false;
        o.trailing_newline = true;
    }
    return JsonEncode(ToJson(list), o);
}

// ---- read-change-write ----

namespace {

// Runs the five steps read, decode, change, encode and write under one lock, and notes in out the
// first that fails. out keeps kDone only when all of them succeed. If change fails halfway, its
// edits are lost with the in-memory list and the file stays as it was.
template <class List>
Update UpdateList(const std::string& path, const std::function<Result<List>(std::string_view)>& decode,
                  const std::function<Err(List&)>& change, const std::function<Result<std::string>(const List&)>& encode) {
    Update out;
    Err locked = WithFileLock(path, [&]() -> Err {
        // Read under the lock: what the engine or another writer stored before it is kept.
        auto text = ReadOrEmpty(path, "[]");
        if (!text.ok()) {
            out = {Update::kRead, Err(kReadFailed)};
            return {};
        }
        auto list = decode(*text);
        // A text that does not decode is reported just like a failed read, with the same fixed
        // text; the decoder's own error is dropped.
        if (!list.ok()) {
            out = {Update::kRead, Err(kReadFailed)};
            return {};
        }
        if (auto e = change(*list)) {
            out = {Update::kChange, e};
            return {};
        }
        auto bytes = encode(*list);
        if (!bytes.ok()) {
            out = {Update::kEncode, bytes.err()};
            return {};
        }
        if (auto e = WriteEngineFile(path, *bytes)) out = {Update::kWrite, e};
        return {};
    });
    // The callback returns an empty Err even when a step fails, so an error here can only come
    // from taking the lock. It is reported as kWrite, although nothing was read or written.
    if (locked) out = {Update::kWrite, locked};
    return out;
}

}  // namespace

Update UpdateIpList(const std::string& path, const std::function<Err(Json&)>& change) {
    return UpdateList<Json>(path, DecodeIpList, change, EncodeIpList);
}
Update UpdateUaList(const std::string& path, const std::function<Err(UaList&)>& change) {
    return UpdateList<UaList>(path, DecodeUaList, change, EncodeUaList);
}
Update UpdateUrlList(const std::string& path, UrlForm form, const std::function<Err(UrlList&)>& change) {
    // The encode callback takes just the list, so the form travels in the capture.
    return UpdateList<UrlList>(path, DecodeUrlList, change,
                               [form](const UrlList& l) { return EncodeUrlList(l, form); });
}

Err EmptyList(const std::string& path) {
    return WriteEngineFile(path, "[]");
}

// ---- entries ----

const Json& IpAt(const Json& entry, size_t pos) {
    static const Json null;
    return entry.is_array() && pos < entry.size() ? entry[pos] : null;
}
std::string IpText(const Json& entry, size_t pos) {
    const Json& v = IpAt(entry, pos);
    return v.is_string() ? v.get<std::string>() : InterfaceToString(v);
}
uint32_t IpNumber(const Json& entry, size_t pos) { return static_cast<uint32_t>(InterfaceToInt(IpAt(entry, pos))); }
// A missing or non-string kind gives "", which matches neither "v4" nor "v6"; ExportIp then
// decides by the kind of the start value.
std::string IpKind(const Json& entry) {
    const Json& v = IpAt(entry, kKind);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// The pushes must follow the order of IpPos, since readers find values by position alone. The
// fixed 1 lands on kOpen (4) and the 0 on kCount (5).
Json NewIpEntry(Json start, Json end, std::string notes, int64_t time, std::string kind, std::string index) {
    Json e = Json::array();
    auto& a = e.get_ref<Json::array_t&>();
    a.reserve(kIpEntrySize);
    a.push_back(std::move(start));
    a.push_back(std::move(end));
    a.push_back(std::move(notes));
    a.push_back(time);
    a.push_back(1);
    a.push_back(0);
    a.push_back(std::move(kind));
    a.push_back(std::move(index));
    return e;
}

void SortIpList(Json& list) {
    auto& items = list.get_ref<Json::array_t&>();
    std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
        return InterfaceToInt(IpAt(a, kTime)) > InterfaceToInt(IpAt(b, kTime));
    });
}
void SortUaList(UaList& list) { SortNewestFirst(list, [](const types::UARule& r) { return r.Time; }); }
void SortUrlList(UrlList& list) { SortNewestFirst(list, [](const types::URLRule& r) { return r.Time; }); }

std::string IpEntryText(const Json& entry) {
    if (IpKind(entry) == "v4") {
        const uint32_t s = IpNumber(entry, kStart), e = IpNumber(entry, kEnd);
        return s == e ? LongToIp(s) : LongToIp(s) + "-" + LongToIp(e);
    }
    return IpText(entry, kStart);
}

std::string UrlKindLabel(std::string_view type) {
    // std::less<> lets find take the string_view directly, without building a std::string for each
    // lookup.
    static const std::map<std::string, std::string, std::less<>> labels = {
        {"=", "完全相等"},        {"param", "匹配参数"},  {"keyword", "关键字"},
        {"prefix", "匹配开头"}, {"suffix", "匹配结尾"}, {"match", "正则匹配"},
    };
    auto it = labels.find(type);
    return it == labels.end() ? std::string() : it->second;
}

// "/a?x=1&y=2" becomes "/a\?x=1\&y=2". The check looks at the byte before in the input, so a text
// that is already escaped passes unchanged and a second call adds nothing.
std::string EscapeUrl(std::string_view url, std::string_view type) {
    if (type == "=") return std::string(url);
    std::string out;
    out.reserve(url.size() + 4);
    for (size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        if ((c == '?' || c == '&') && i > 0 && url[i - 1] != '\\') out += '\\';
        out += c;
    }
    return out;
}

// Escaping comes first, and the order shows in the result: for a type other than "=", "/a&lt;b"
// becomes "/a\<b", while decoding first would give "/a<b". Changing it would make HasUrl miss
// entries stored earlier.
std::string PrepareUrl(std::string_view url, std::string_view type) { return HtmlUnescape(EscapeUrl(url, type)); }

// The type is part of the match, so the same URL under another type is not a duplicate.
bool HasUrl(const UrlList& list, std::string_view url, std::string_view type) {
    const std::string stored = PrepareUrl(url, type);
    for (const auto& r : list)
        if (r.Type == type && (r.Url == url || r.Url == stored)) return true;
    return false;
}

// ---- import ----

namespace {

// The order of steps carries the import's promise: AddLines takes in the lines and can fail before
// the list is touched, see then shows the batch what the list holds, and each hands out the
// entries to add. With see after each, existing entries would be added again.
template <class See, class Each>
Err ImportInMemory(Family family, const Json& lines, int64_t now, const GroupMap* groups, See see, Each each) {
    if (!lines.is_array()) return NotAList();
    ImportLines in;
    for (Json l : lines) in.Add(core::FilterParamsSimple(l));  // trimmed as the request reader does
    // A null groups pointer, as the UA and URL imports pass, means an empty map.
    ImportBatch batch(family, now, [groups] { return Result<GroupMap>(groups ? *groups : GroupMap()); });
    if (auto e = batch.AddLines(in)) return e;
    see(batch);
    return each(batch);
}

}  // namespace

Err ImportIpLines(Json& list, const Json& lines, const GroupMap& groups, int64_t now) {
    auto& target = list.get_ref<Json::array_t&>();
    // The first callback has finished walking target before the second appends to it, so no loop
    // runs over a growing array. The comma expression appends the entry and then yields an empty
    // Err as success.
    Err e = ImportInMemory(
        Family::kIp, lines, now, &groups,
        [&](ImportBatch& b) {
            for (const auto& entry : target) b.SeeIp(entry);
        },
        [&](ImportBatch& b) { return b.EachIp([&](Json&& entry) { return target.push_back(std::move(entry)), Err(); }); });
    if (e) return e;
    // The sort is stable, so imported entries that share one time keep the order in which they
    // were appended.
    SortIpList(list);
    return {};
}

Err ImportUaLines(UaList& list, const Json& lines, int64_t now) {
    Err e = ImportInMemory(
        Family::kUa, lines, now, nullptr,
        [&](ImportBatch& b) {
            for (const auto& r : list) b.SeeUa(r);
        },
        [&](ImportBatch& b) { return b.EachUa([&](types::UARule&& r) { return list.push_back(std::move(r)), Err(); }); });
    if (e) return e;
    SortUaList(list);
    return {};
}

Err ImportUrlLines(UrlList& list, const Json& lines, int64_t now) {
    Err e = ImportInMemory(
        Family::kUrl, lines, now, nullptr,
        [&](ImportBatch& b) {
            for (const auto& r : list) b.SeeUrl(r);
        },
        [&](ImportBatch& b) { return b.EachUrl([&](types::URLRule&& r) { return list.push_back(std::move(r)), Err(); }); });
    if (e) return e;
    SortUrlList(list);
    return {};
}

// ---- export ----

std::string ExportIp(const Json& list, const GroupMap& groups) {
    std::string out;
    // A flag is used instead of out.empty() because a first line may itself be empty text, and the
    // next line still needs its separator.
    bool first = true;
    auto line = [&](std::string_view text) {
        if (!first) out += '\n';
        first = false;
        out += text;
    };
    for (const auto& e : list) {
        const Json& start = IpAt(e, kStart);
        const std::string kind = IpKind(e);
        // "v6" must be tested before the kind of the start value: a v6 start is text and would
        // otherwise be looked up as a group name and dropped.
        if (kind == "v6") {
            line(IpText(e, kStart));
        } else if (start.is_number()) {
            const uint32_t s = IpNumber(e, kStart), en = IpNumber(e, kEnd);
            line(s == en ? LongToIp(s) : LongToIp(s) + "-" + LongToIp(en));
        } else if (start.is_string()) {
            auto g = groups.find(start.get<std::string>());
            if (g == groups.end()) continue;
            line("\n" + std::string(kGroupLinePrefix) + g->first);
            for (const auto& m : g->second) line(m.Ip);
        }
    }
    return out;
}

std::string ExportUa(const UaList& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += '\n';
        out += list[i].Ua;
    }
    return out;
}

std::string ExportUrl(const UrlList& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += '\n';
        out += list[i].Url + "||" + list[i].Type;
        // The third field is left out when empty, which gives the two-field form "url||type" that
        // the import also takes.
        if (!list[i].Param.empty()) out += "||" + list[i].Param;
    }
    return out;
}

}  // namespace pl::pub::lists
