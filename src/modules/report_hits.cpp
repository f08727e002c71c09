// Report: the engine's rule-hit log (listing, clearing) and the kinds of hits it records; the
// CC-attack events that the detection job keeps.
#include <algorithm>

#include "core/cache/cache.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/text.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "modules/report.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/dates.h"
#include "public/db_helpers.h"
#include "public/engine_control.h"
#include "public/files.h"
#include "public/node_info.h"
#include "public/rule_hit_log.h"
#include "types/node_info.h"
#include "types/rule_files.h"

namespace pl::modules {
namespace report_detail {
// Declared by hand because no included header carries it, so the signature must stay in step with
// the definition; a different parameter type would compile here and fail at link time.
void PushHitType(const Json& record);  // report_release.cpp
}
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// The paging fields default to 0 when the request leaves them out, and both list methods then fall
// back to page 1 with 20 rows.
struct HitQuery {
    std::string keyword, filter;
    int64_t p = 0, p_size = 0;
    PL_RECORD(HitQuery, PL_FIELD(keyword, "keyword"), PL_FIELD(filter, "filter"), PL_FIELD(p, "p"),
              PL_FIELD(p_size, "p_size"))
};

// query_data stays raw text here and becomes a time range in CcList; clear set to 1 turns the
// request from a listing into a deletion.
struct CcQuery {
    std::string keyword, query_data;
    int64_t p = 0, p_size = 0, clear = 0;
    PL_RECORD(CcQuery, PL_FIELD(keyword, "keyword"), PL_FIELD(query_data, "query_data"), PL_FIELD(p, "p"),
              PL_FIELD(p_size, "p_size"), PL_FIELD(clear, "clear"))
};

// The hit kind as the filter names it, and the keyword in any text member but the time.
bool HitMatches(const Json& row, const HitQuery& in) {
    // A row without a status yields null, which equals no text, so it drops out as soon as a
    // filter is set.
    if (!in.filter.empty() && row.value("status", Json()) != in.filter) return false;
    if (in.keyword.empty()) return true;
    // The match is a case-sensitive substring search, and numeric members such as the node_id
    // added by the cluster list are never searched.
    for (const auto& [k, v] : row.items())
        if (k != "timestimp" && v.is_string() && v.get_ref<const std::string&>().find(in.keyword) != std::string::npos)
            return true;
    return false;
}

// Gives the browser the list and total members even when there is nothing to page.
Json EmptyPage() {
    Json out = JsonRecord();
    out["list"] = Json::array();
    out["total"] = 0;
    return out;
}

}  // namespace

// Filters, sorts and pages in memory over the tail of the log, so the total counts matches within
// that tail and not in the whole log.
ResponsePtr Report::GetRuleHitList(core::Request& r) {
    HitQuery in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    auto text = pub::Tail(pub::RuleHitLogPath(), 2001);
    // A failed read is answered like an empty log, with a successful empty page, so the browser
    // sees no error.
    if (!text.ok() || text->size() < 5) return Success(EmptyPage());
    const std::string body = common::TrimSpace(*text);
    std::vector<Json> rows;
    size_t start = 0;
    // The bound includes body.size() so that a last line without a newline is still taken. With
    // "a\nb" (size 3), start goes 0, 2, then 4, which ends the loop.
    while (start <= body.size()) {
        size_t nl = body.find('\n', start);
        if (nl == std::string::npos) nl = body.size();
        auto row = pub::ParseRuleHitLine(std::string_view(body).substr(start, nl - start));
        start = nl + 1;
        if (!row || !HitMatches(*row, in)) continue;
        rows.push_back(std::move(*row));
    }
    if (rows.empty()) return Success(EmptyPage());
    // Newest first; the stable sort keeps log order among rows of the same second. The comparator
    // reads timestimp unchecked, so each kept row must hold it as a number.
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        return a["timestimp"].get<int64_t>() > b["timestimp"].get<int64_t>();
    });
    Json list = Json::array();
    for (auto& row : rows) list.push_back(std::move(row));
    // The browser always sends a page from 1 and a positive size; others read as page 1 of 20.
    return Success(pub::PaginateData(list, std::max<int64_t>(in.p, 1), in.p_size > 0 ? in.p_size : 20));
}

// Merges the lists cached per node instead of asking the nodes during the request; a node with no
// cached array is skipped, so the result can cover only some of them.
ResponsePtr Report::ClusterGetRuleHitList(core::Request& r) {
    HitQuery in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    const auto nodes = pub::ReadNodeInfo();
    if (!nodes.ok()) return Fail("获取列表失败：" + nodes.err().Error());
    std::vector<Json> rows;
    for (const auto& n : *nodes) {
        auto cached = cache::Get("cron_sync_get_rule_hit_list_" + std::to_string(n.id));
        if (!cached || !cached->is_array()) continue;
        for (Json row : *cached) {  // copies: the cached list stays as the job wrote it
            if (!row.is_object()) continue;
            row["node_id"] = n.id;
            // Normalised to an integer because the sort below reads it with get<int64_t>, which
            // throws on text or null.
            row["timestimp"] = pub::InterfaceToInt64(row.value("timestimp", Json()));
            rows.push_back(std::move(row));
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        return a["timestimp"].get<int64_t>() > b["timestimp"].get<int64_t>();
    });
    // The cut must follow the sort to keep the newest rows. It comes before the filter, so a
    // keyword searches only the newest 2000 merged rows.
    if (rows.size() > 2000) rows.resize(2000);
    Json list = Json::array();
    for (auto& row : rows)
        if (HitMatches(row, in)) list.push_back(std::move(row));
    if (list.empty()) return Success(EmptyPage());
    return Success(pub::PaginateData(list, std::max<int64_t>(in.p, 1), in.p_size > 0 ? in.p_size : 20));
}

ResponsePtr Report::CcList(core::Request& r) {
    CcQuery in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    std::optional<std::pair<int64_t, int64_t>> range;
    if (!in.query_data.empty()) range = pub::GetQueryTimestamp(in.query_data);

    // Clearing ignores the keyword and time range: both tables are emptied and the method returns
    // without listing.
    if (in.clear == 1) {
        // The events' addresses go with them.
        auto cleared = pub::SqliteWithClose([](db::Sqlite& c) -> Result<Json> {
            // One transaction covers both deletes, so a failure in the second does not leave
            // addresses whose events are gone.
            if (auto e = c.Begin()) return e;
            auto a = c.NewQuery().Table("cc_log").Where("id > ?", 0).Delete();
            // If the first delete failed, b takes over its result and the second is not attempted.
            auto b = a.ok() ? c.NewQuery().Table("cc_ip_log").Where("id > ?", 0).Delete() : a;
            if (!a.ok() || !b.ok()) {
                (void)c.Rollback();
                return a.ok() ? b.err() : a.err();
            }
            if (auto e = c.Commit()) return e;
            return Json(nullptr);
        });
        if (!cleared.ok()) return Fail("清空失败");
        (void)pub::WriteOptLog("CC事件清空成功", 18, pub::GetUid(r));
        return Success("清空成功");
    }

    auto page = pub::SqliteWithClose([&](db::Sqlite& c) -> Result<Json> {
        // Addresses live in cc_ip_log, so events matching the keyword by address are found first
        // and join the main query by id. An event with several matching addresses appears here
        // repeatedly, which does not alter an IN condition.
        Json ids = Json::array();
        if (!in.keyword.empty()) {
            auto q = c.NewQuery().Table("cc_ip_log").Field({"cc_id", "ip"}).Where("ip LIKE ?", "%" + in.keyword + "%");
            if (range) q.Where("create_time >= ?", range->first).Where("create_time <= ?", range->second);
            auto rows = q.Select();
            if (!rows.ok()) return rows.err();
            for (const auto& row : *rows) ids.push_back(pub::InterfaceToString(row.value("cc_id", Json())));
        }
        auto q = c.NewQuery().Table("cc_log");
        if (range) q.Where("create_time >= ?", range->first).Where("create_time <= ?", range->second);
        q.Order("create_time", "desc");
        if (!in.keyword.empty()) {
            const std::string like = "%" + in.keyword + "%";
            q.Where("servername LIKE ? OR uri LIKE ? OR host LIKE ?", like, like, like);
        }
        if (!ids.empty()) q.WhereInOr("id", ids);
        auto out = pub::SimplePage(q, in);
        if (!out.ok()) return out;
        // The addresses of the whole page are fetched with one query and grouped by event, instead
        // of one query per event.
        Json page_ids = Json::array();
        for (const auto& ev : (*out)["list"]) page_ids.push_back(ev.value("id", Json()));
        Json by_event = Json::object();
        if (!page_ids.empty()) {
            auto addrs = c.NewQuery().Table("cc_ip_log").WhereIn("cc_id", page_ids).Select();
            if (!addrs.ok()) return addrs.err();
            for (auto& a : *addrs) {
                // Both ids are turned into text, since JSON object keys are strings and the two
                // sides must compare alike. The key is taken before the row is moved.
                const std::string key = pub::InterfaceToString(a.value("cc_id", Json()));
                if (!by_event.contains(key)) by_event[key] = Json::array();
                by_event[key].push_back(std::move(a));
            }
        }
        for (auto& ev : (*out)["list"]) {
            const std::string key = pub::InterfaceToString(ev.value("id", Json()));
            // An event without addresses gets an empty array, so ip_list is present on every
            // event.
            ev["ip_list"] = by_event.contains(key) ? by_event[key] : Json::array();
        }
        return out;
    });
    if (!page.ok()) return Fail(page.err());
    return Success(*page);
}

ResponsePtr Report::DeleteRuleHitList(core::Request& r) {
    auto removed = pub::ClearRuleHitLog();
    if (!removed.ok()) {
        logging::Error("删除规则命中日志文件失败：", removed.err());
        return Fail("清空失败");
    }
    // The operation log gets an entry only when the call reports that something was removed;
    // otherwise the reply is still a success.
    if (*removed) (void)pub::WriteOptLog("清空规则命中日志成功", 7, pub::GetUid(r));
    return Success("清空成功");
}

ResponsePtr Report::GetRuleHitTypeList(core::Request& r) {
    const std::string path = common::HostPath(hit_type_path);
    types::RuleHitType t;
    // Only a failed read leads to the defaults. A file that reads but does not decode returns an
    // error and is left untouched, so saved settings are not overwritten.
    if (auto text = common::ReadFile(path); text.ok()) {
        auto doc = JsonDecode(*text);
        if (!doc.ok()) return Fail(doc.err());
        if (auto e = FromJson(*doc, t)) return Fail(e);
        return Success(t);
    }
    // The write's result is ignored: the reply carries the defaults even if they could not be
    // stored, and the next request tries again.
    t = pub::DefaultRuleHitType();
    (void)pub::WriteRuleHitType(path, t);
    return Success(t);
}

ResponsePtr Report::SetHitType(core::Request& r) {
    types::RuleHitType t;
    if (auto e = core::GetParamsFromRequestToStruct(r, t)) return Fail(e);
    // The file is written before the engine is notified and the kinds are pushed; a failed write
    // returns here, so neither is told of settings that were not stored.
    if (pub::WriteRuleHitType(common::HostPath(hit_type_path), t)) return Fail("设置失败");
    (void)pub::EngineNotify(pub::kUpdateRule);
    report_detail::PushHitType(ToJson(t));
    return Success("设置成功");
}

}  // namespace pl::modules
