#include "modules/exclusive_rules.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "modules/action_params.h"
#include "modules/man_machine.h"
#include "public/convert.h"
#include "public/db_helpers.h"
#include "public/files.h"
#include "public/ip_forms.h"
#include "types/protection.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;
using List = std::vector<types::Exclusive>;

constexpr const char* kNameError = "auth_type parameter error";
constexpr const char* kIndexError = "index parameter error";
constexpr const char* kWriteFailed = "写入专属规则配置失败";
constexpr const char* kNoRule = "规则不存在";

// The three files change together; one request at a time.
std::mutex g_mu;

std::string ShowPath() { return common::AbsPath("./tmp/excl_show.json"); }
std::string MapPath() { return common::AbsPath("./tmp/exclusive.json"); }
std::string BackupPath() { return common::AbsPath("./tmp/excl_backup.json"); }

void Print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Whole-file write; the folder is made first (an installation does not ship it).
Err Write(const std::string& path, std::string_view bytes) {
    if (Err e = common::MkdirAll(common::AbsPath("./tmp"))) return e;
    return common::WriteFileAtomic(path, bytes, 0644);
}

// The names and the note of a rule; another kind than text is refused.
struct RuleTexts {
    std::string site_name, rule_name, ps;
};
RuleTexts TextsOf(ParamReader& in) { return {in.Text("site_name"), in.Text("rule_name"), in.Text("ps")}; }

// Newest first; among rules of one second the one put in front stays in front.
void Sort(List& list) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Timestamp > b.Timestamp; });
}

struct Loaded {
    List list;
    ResponsePtr fail;
};
// The list file decoded; a failed read or decode is the reply.
Loaded ReadList() {
    auto text = pub::ReadFileBytes(ShowPath());
    if (!text.ok()) {
        logging::Error("读文件失败：", text.err());
        return {{}, Fail(text.err())};
    }
    auto j = JsonDecode(*text);
    if (!j.ok()) return {{}, Fail(j.err())};
    List list;
    if (!j->is_null())
        if (Err e = FromJson(*j, list)) return {{}, Fail(e)};
    return {std::move(list), nullptr};
}

Result<std::string> Encode(const List& list) { return JsonEncode(ToJson(list)); }

// Encodes and writes the list; the reply to a failure, nullptr on success.
ResponsePtr WriteList(const List& list, bool log_write_error) {
    auto bytes = Encode(list);
    if (!bytes.ok()) {
        logging::Error("转json失败：", bytes.err());
        return Fail(kWriteFailed);
    }
    if (Err e = Write(ShowPath(), *bytes)) {
        if (log_write_error) logging::Error("写入专属规则配置失败：", e);
        return Fail(kWriteFailed);
    }
    return nullptr;
}

// Rebuilds ./tmp/exclusive.json from the list (the last rule of a site wins), after copying the
// old map aside; a failed write puts the old map back. True when the new map was written.
bool RebuildSiteMap(const List& list) {
    bool backed_up = true;
    if (auto old = pub::ReadFileBytes(MapPath()); !old.ok()) {
        logging::Error("读原始文件失败lua2：", old.err());
    } else if (Write(BackupPath(), *old)) {
        backed_up = false;
    }
    if (backed_up) logging::Info("备份专属规则配置成功");
    else logging::Error("备份专属规则配置失败");

    Json map = Json::object();
    for (const auto& rule : list) map[rule.SiteName] = ToJson(rule);
    auto bytes = JsonEncode(map);
    if (!bytes.ok()) return false;
    Err e = Write(MapPath(), *bytes);
    if (!e) return true;
    Print("Failed to write JSON: " + e.Error() + "\n");
    bool restored = false;
    if (auto saved = pub::ReadFileBytes(BackupPath()); !saved.ok()) {
        logging::Error("读备份文件失败：", saved.err());
    } else if (Err w = Write(MapPath(), *saved)) {
        logging::Error("回退专属规则配置失败：", w);
    } else {
        restored = true;
    }
    if (restored) logging::Info("回退专属规则配置成功");
    else logging::Error("回退专属规则配置失败");
    return false;
}

// A position named by a JSON number (its fraction cut off).
bool IndexOf(const Json& v, int64_t& out) {
    if (!v.is_number()) return false;
    out = pub::InterfaceToInt(v);
    return true;
}

bool InRange(const List& list, int64_t index) { return index >= 0 && index < static_cast<int64_t>(list.size()); }

// The site's name and the verification kind, one of those the engine knows.
bool NamesGiven(const Json& p) { return ParamOf(p, "site_name").is_string() && manm::IsKind(ParamOf(p, "rule_name")); }

// Runs the change on the rule at the request's "index" (names required when asked), under the
// lock; a bad index, missing names, a parameter of another kind, a failed read or a position
// outside the list is the reply. `read` takes the change's parameters before anything is read.
using IndexedChange = std::function<ResponsePtr(List& list, size_t index)>;
ResponsePtr OnIndexedRule(core::Request& r, bool names, const std::function<void(ParamReader&)>& read,
                          const IndexedChange& change) {
    auto a = ReadActionParams(r);
    if (a.fail) return a.fail;
    int64_t index = 0;
    if (!IndexOf(ParamOf(a.p, "index"), index)) return Fail(kIndexError);
    if (names && !NamesGiven(a.p)) return Fail(kNameError);
    ParamReader in(a.p);
    read(in);
    if (in.bad()) return in.Refuse();
    std::lock_guard lk(g_mu);
    auto loaded = ReadList();
    if (loaded.fail) return loaded.fail;
    if (!InRange(loaded.list, index)) return Fail(kNoRule);
    return change(loaded.list, static_cast<size_t>(index));
}

}  // namespace

ResponsePtr Exclusive::AddRules(core::Request& r) {
    auto p = core::GetParamsFromRequest(r);
    if (!p.ok()) return Fail(p.err());
    if (!NamesGiven(*p)) return Fail(kNameError);
    ParamReader in(*p);
    const RuleTexts texts = TextsOf(in);
    if (in.bad()) return in.Refuse();
    types::Exclusive rule;
    rule.SiteName = texts.site_name;
    rule.RuleName = texts.rule_name;
    rule.Ps = texts.ps;
    rule.Timestamp = clock::Unix();
    rule.Status = 1;

    std::lock_guard lk(g_mu);
    if (!common::PathExists(ShowPath())) {
        List list{rule};
        if (!RebuildSiteMap(list)) {
            logging::Error("map同步失败");
            return Fail("写入专属规则配置失败1");
        }
        logging::Info("map同步成功");
        auto bytes = Encode(list);
        if (!bytes.ok() || Write(ShowPath(), *bytes)) return Fail("写入专属规则失败");
        logging::Info("写入专属规则配置成功");
        return Success("添加成功");
    }
    auto loaded = ReadList();
    if (loaded.fail) return loaded.fail;
    loaded.list.insert(loaded.list.begin(), rule);
    Sort(loaded.list);
    auto bytes = Encode(loaded.list);
    if (!bytes.ok()) {
        logging::Error("转json失败：", bytes.err());
        return Fail("写入专属规则失败");
    }
    if (!RebuildSiteMap(loaded.list)) {
        logging::Error("map同步失败");
        return Fail(kWriteFailed);
    }
    logging::Info("map同步成功");
    if (Err e = Write(ShowPath(), *bytes)) {
        logging::Error("写入专属规则失败：", e);
        return Fail("写入专属规则失败");
    }
    return Success("添加成功");
}

ResponsePtr Exclusive::DelRules(core::Request& r) {
    auto p = core::GetParamsFromRequest(r);
    if (!p.ok()) return Fail(p.err());
    const Json& given = ParamOf(*p, "index");
    if (!given.is_array()) return Fail(kIndexError);
    // Positions are numbers or their decimal texts; anything else names no rule and is refused.
    std::set<int64_t> positions;
    for (const auto& v : given) {
        if (v.is_number()) {
            positions.insert(pub::InterfaceToInt(v));
            continue;
        }
        auto n = v.is_string() ? pub::ParseDecimal(v.get<std::string>()) : Result<int64_t>(Err("no number"));
        if (!n.ok()) return Fail(kIndexError);
        positions.insert(*n);
    }
    std::lock_guard lk(g_mu);
    auto loaded = ReadList();
    if (loaded.fail) return loaded.fail;
    // Highest first, so each removal leaves the lower positions where they were.
    for (auto it = positions.rbegin(); it != positions.rend(); ++it)
        if (InRange(loaded.list, *it)) loaded.list.erase(loaded.list.begin() + *it);
    if (auto fail = WriteList(loaded.list, true)) return fail;
    return Success("删除成功");
}

ResponsePtr Exclusive::GetList(core::Request& r) {
    auto p = core::GetParamsFromRequest(r);
    if (!p.ok()) return Fail(p.err());
    const Json& page = ParamOf(*p, "p");
    const Json& size = ParamOf(*p, "p_size");
    if (p->contains("p") && !page.is_number()) return Fail("p parameter error");
    if (p->contains("p_size") && !size.is_number()) return Fail("p_size parameter error");
    ParamReader in(*p);
    const std::string keyword = in.Text("keyword");
    if (in.bad()) return in.Refuse();

    Json entries = Json::array();
    {
        std::lock_guard lk(g_mu);
        if (auto text = pub::ReadFileBytes(ShowPath()); text.ok()) {
            auto j = JsonDecode(*text);
            if (!j.ok()) return Fail(j.err());
            if (j->is_array()) entries = std::move(*j);
            else if (!j->is_null()) return Fail(std::string("json: cannot decode a ") + JsonKindName(*j) + " into a list");
        }
    }
    Json kept = Json::array();
    for (auto& e : entries) {
        if (!keyword.empty()) {
            if (!e.is_object()) continue;
            bool hit = false;
            for (const char* key : {"site_name", "rule_name", "ps"}) {
                auto it = e.find(key);
                if (it != e.end() && it->is_string() && it->get_ref<const std::string&>().find(keyword) != std::string::npos)
                    hit = true;
            }
            if (!hit) continue;
        }
        JsonToMapOrder(e);
        kept.push_back(std::move(e));
    }
    return Success(pub::PaginateData(kept, pub::InterfaceToInt(page), pub::InterfaceToInt(size)));
}

ResponsePtr Exclusive::RuleStatus(core::Request& r) {
    std::optional<double> want;  // no status: the rule is written back as it was
    auto read = [&](ParamReader& in) {
        if (!in.Has("status")) return;
        const Json& status = in.Get("status");
        if (status.is_number()) want = status.get<double>();
        else in.Mark("status", "float", status);
    };
    return OnIndexedRule(r, false, read, [&](List& list, size_t i) -> ResponsePtr {
        std::string change;
        if (want) {
            auto& rule = list[i];
            if (rule.Status != *want) change = *want == 0 ? "禁用规则" : "启用规则";
            rule.Status = *want;
            rule.Timestamp = clock::Unix();
        }
        if (auto fail = WriteList(list, false)) return fail;
        Print("log: " + change);
        return Success("修改成功");
    });
}

ResponsePtr Exclusive::ClearCount(core::Request& r) {
    return OnIndexedRule(r, false, [](ParamReader&) {}, [](List& list, size_t i) -> ResponsePtr {
        list[i].Count = 0;
        if (auto fail = WriteList(list, false)) return fail;
        return Success("清空成功");
    });
}

ResponsePtr Exclusive::UpdateRules(core::Request& r) {
    RuleTexts texts;
    return OnIndexedRule(r, true, [&](ParamReader& in) { texts = TextsOf(in); }, [&](List& list, size_t i) -> ResponsePtr {
        // The edited rule goes in front, so it heads the list also among rules of the same second.
        std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i),
                    list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        auto& rule = list.front();
        rule.Timestamp = clock::Unix();
        rule.RuleName = texts.rule_name;
        rule.SiteName = texts.site_name;
        rule.Ps = texts.ps;
        Sort(list);
        if (auto fail = WriteList(list, true)) return fail;
        return Success("修改成功");
    });
}

void RegisterExclusive() {
    static Exclusive instance;
    core::RegisterModule(&instance, "Exclusive",
                         {PL_METHOD(Exclusive, AddRules), PL_METHOD(Exclusive, DelRules), PL_METHOD(Exclusive, GetList),
                          PL_METHOD(Exclusive, RuleStatus), PL_METHOD(Exclusive, ClearCount),
                          PL_METHOD(Exclusive, UpdateRules)});
}

}  // namespace pl::modules
