// Report: the intercept and block logs with their filters, paging, CSV export and clearing, one
// row's detail and a recorded request body; the registration of every Report route.
#include "modules/report.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/memory.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/common/panic.h"
#include "core/registry.h"
#include "core/tasks.h"
#include "core/request.h"
#include "public/checks.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/convert.h"
#include "public/csv.h"
#include "public/database.h"
#include "public/dates.h"
#include "public/html_unescape.h"
#include "public/params.h"
#include "public/db_helpers.h"
#include "public/shell.h"
#include "types/export_data.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// The engine keeps one file per recorded request body here.
constexpr const char* kBodyFolder = "/www/palisor/nginx/conf.d/waf/logs/";
constexpr int64_t kBatchRows = 2000;

// The two logs the routes serve.
struct LogKind {
    const char* table;
    const char* list_log;    // INFO text of a failed list
    const char* list_fail;   // its reply
    const char* info_log;
    const char* info_fail;
    const char* export_done;
    const char* export_name;
    const char* clear_done;
    bool block;
    // The merged tables of a cluster master: own columns, query_data optional, lists that fail
    // answer an empty page, no operation-log row for an export, no body files to remove (they
    // lie on the nodes).
    bool cluster = false;
};
const LogKind kIntercept{"totla_log",        "获取拦截日志失败：",     "获取拦截日志失败",
                         "获取拦截日志失败：", "获取拦截日志失败",       "拦截日志导出成功",
                         "拦截日志.csv",      "拦截日志清空成功",       false};
const LogKind kBlock{"blocking_ip",        "获取IP封锁记录失败：", "获取IP封锁记录失败", "获取封锁记录失败：",
                     "获取封锁记录失败",     "封锁日志导出成功",     "封锁记录.csv",       "封锁日志清空成功",
                     true};
const LogKind kClusterIntercept{"cluster_totla_log_all_merge", "获取拦截日志失败：", "获取拦截日志失败",
                                "获取拦截日志详情失败：",     "获取拦截日志失败",   "拦截日志导出成功",
                                "拦截日志.csv",                "拦截日志清空成功",   false,
                                true};
const LogKind kClusterBlock{"cluster_blocking_ip_all_merge", "获取IP封锁记录失败：", "获取IP封锁记录失败",
                            "获取封锁日志详情失败：",        "获取封锁日志失败",     "封锁日志导出成功",
                            "封锁记录.csv",                  "封锁日志清空成功",     true,
                            true};

const std::vector<std::string>& ColumnsOf(const LogKind& kind) {
    static const std::vector<std::string> intercept = {"id",          "node_id",  "time",   "ip",          "ip_city",
                                                       "ip_country",  "ip_province", "uri", "action",      "server_name",
                                                       "risk_type",   "method",   "request_uri", "host"};
    static const std::vector<std::string> block = {
        "id",           "node_id",     "time",      "ip",     "ip_city", "ip_country",    "ip_province",
        "uri",          "block_status", "server_name", "blocking_time", "request_uri", "risk_type", "method",
        "host",         "block_type",  "http_log_path", "user_agent"};
    if (kind.cluster) return kind.block ? block : intercept;
    return kind.block ? BlockLogColumns() : InterceptLogColumns();
}

Json EmptyLogPage() {
    Json out = JsonRecord();
    out["total"] = 0;
    out["list"] = Json::array();
    return out;
}

// Whether the switch is the number 1; a value of another kind (null included) is refused, not
// read as 0.
Result<bool> IsNumberOne(const Json& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end()) return false;
    if (!it->is_number()) return Err("参数错误");
    return it->get<double>() == 1;
}

const std::set<std::string> kFilterFields = {"request_uri", "ip", "ip_country", "host", "user_agent"};

std::string TwoDigits(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

std::string LocalTimeText(int64_t t) {
    const auto c = pub::TimeZone::Local().ToCivil(t);
    return std::to_string(c.year) + "-" + TwoDigits(c.month) + "-" + TwoDigits(c.day) + " " + TwoDigits(c.hour) + ":" +
           TwoDigits(c.minute) + ":" + TwoDigits(c.second);
}

// The real path of a host path inside the request-body folder; nothing for any other path
// (links resolved), or for one that does not exist.
std::optional<std::string> InsideBodyFolder(const std::string& engine_path) {
    if (engine_path.empty() || engine_path.front() != '/') return std::nullopt;
    std::error_code ec;
    const auto folder = std::filesystem::canonical(common::HostPath(kBodyFolder), ec);
    if (ec) return std::nullopt;
    const auto real = std::filesystem::canonical(common::HostPath(common::CleanPath(engine_path)), ec);
    if (ec) return std::nullopt;
    const std::string f = folder.string() + "/", p = real.string();
    if (p.size() <= f.size() || p.compare(0, f.size(), f) != 0) return std::nullopt;
    return p;
}

db::Query LogQuery(db::Connection& c, const LogKind& kind, const LogFilter& f) {
    auto q = c.NewQuery().Table(kind.table);
    ApplyLogFilter(q, f);
    return q;
}

// The matching rows of a keyword or filter, counted among the newest kLogScanRows rows of the range
// only (found by the time index) and up to kLogCountBound: (the count, whether it was cut short).
Result<std::pair<int64_t, bool>> CountMatching(db::Connection& c, const LogKind& kind, const LogFilter& f) {
    auto deep = c.NewQuery().Table(kind.table).Field({"time"});
    if (f.range) deep.Where("time >= ?", f.range->first).Where("time <= ?", f.range->second);
    auto cut = deep.Order("time", "desc").Limit({kLogScanRows, 1}).Select();
    if (!cut.ok()) return cut.err();
    auto q = LogQuery(c, kind, f);
    if (!cut->empty()) q.Where("time > ?", pub::InterfaceToInt64((*cut)[0].value("time", Json())));
    // The ids of at most one row past the bound: the scan stops there.
    auto ids = q.Field({"id"}).Limit({kLogCountBound + 1}).Select();
    if (!ids.ok()) return ids.err();
    const auto n = static_cast<int64_t>(ids->size());
    return std::make_pair(std::min(n, kLogCountBound), n > kLogCountBound || !cut->empty());
}

// The page and its total. The engine's tables count from kept figures when only a time range
// selects; a keyword or filter counts with CountMatching, and a count cut short says
// "total_capped": true with a total that is at least the rows up to the page's end (and one more
// when a next page has rows), so the pager can go on.
Result<Json> LogPage(db::MySql& c, const LogKind& kind, const Json& params, const LogFilter& f) {
    const bool selective = !f.keyword.empty() || !f.filters.empty();
    // The merged tables of a master get rows of any hour late: counted exactly.
    if (kind.cluster) {
        auto q = LogQuery(c, kind, f);
        q.Field(ColumnsOf(kind)).Order("time", "desc");
        return pub::SimplePage(q, params);
    }
    auto span = pub::PageOf(params);
    if (!span.ok()) return span.err();
    const int64_t size = span->size, offset = span->offset;
    Json out = Json::object();
    bool capped = false;
    if (!selective) {
        auto total = CountLogRows(c, kind.table, f.range);
        if (!total.ok()) return total.err();
        out["total"] = *total;
    } else {
        auto counted = CountMatching(c, kind, f);
        if (!counted.ok()) return counted.err();
        out["total"] = counted->first;
        if ((capped = counted->second)) out["total_capped"] = true;
    }
    // A capped list reads one row past the page to know whether another page follows.
    const int64_t want = capped && size < INT64_MAX ? size + 1 : size;
    auto q = LogQuery(c, kind, f);
    auto rows = q.Field(ColumnsOf(kind)).Order("time", "desc").Limit({offset, want}).Select();
    if (!rows.ok()) return rows.err();
    if (capped) {
        const int64_t seen = static_cast<int64_t>(rows->size());
        if (seen > 0 && offset <= INT64_MAX - seen && offset + seen > out["total"].get<int64_t>()) out["total"] = offset + seen;
        if (seen > size) rows->erase(rows->begin() + size, rows->end());
    }
    out["list"] = std::move(*rows);
    return out;
}

ResponsePtr ListLog(const LogKind& kind, const Json& params, const LogFilter& f) {
    // A page or size of another kind is refused here, before the database is asked.
    pub::ParamReader in(params);
    (void)in.Int("p");
    (void)in.Int("p_size");
    if (in.bad()) return in.Refuse();
    auto page = pub::MySqlWithClose([&](db::MySql& c) -> Result<Json> {
        auto out = LogPage(c, kind, params, f);
        if (!out.ok()) return out;
        for (auto& row : (*out)["list"]) {
            const Json ip = row.value("ip", Json());
            row["ip_type"] = ip.is_string() && pub::IsIpv4(ip.get<std::string>()) ? 0 : 1;
        }
        return out;
    });
    if (!page.ok()) {
        logging::Info(kind.list_log, page.err());
        if (kind.cluster) return Success(EmptyLogPage());
        return Fail(kind.list_fail);
    }
    return Success(*page);
}

// Reads the matching rows newest first, a batch at a time (memory stays flat), and hands
// each batch to fn; stops at fn's error. The first batch is read before fn is first called.
Err EachBatch(db::Connection& c, const LogKind& kind, const LogFilter& f, const std::vector<std::string>& columns,
              const std::function<Err(const Json&)>& fn) {
    std::optional<std::pair<int64_t, int64_t>> after;  // (time, id) of the last row handed out
    for (;;) {
        auto q = LogQuery(c, kind, f);
        q.Field(columns).Order("time", "desc").Order("id", "desc").Limit({kBatchRows});
        if (after) q.Where("(`time` < ? OR (`time` = ? AND `id` < ?))", after->first, after->first, after->second);
        auto rows = q.Select();
        if (!rows.ok()) return rows.err();
        if (rows->empty()) return {};
        if (auto e = fn(*rows)) return e;
        if (static_cast<int64_t>(rows->size()) < kBatchRows) return {};
        const Json& last = rows->back();
        after = {pub::InterfaceToInt64(last.value("time", Json())), pub::InterfaceToInt64(last.value("id", Json()))};
    }
}

// Creates the export file under the lead's name; a name taken already gets other random letters.
Result<std::pair<std::string, int>> NewExportFile(const std::string& lead) {
    const auto c = pub::TimeZone::Local().ToCivil(clock::Unix());
    const std::string stem = common::HostPath(lead) + std::to_string(c.year) + "_" + std::to_string(c.month) + "_" +
                             std::to_string(c.day);
    (void)common::MkdirAll(common::DirName(stem));
    Err last;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string path = stem + pub::RandomStr(3) + ".csv";
        auto fd = pub::CreateExclusive(path, 0600);
        if (fd.ok()) return std::make_pair(path, *fd);
        last = fd.err();
    }
    return last;
}

ResponsePtr ExportLog(core::Request& r, const Report& rep, const LogKind& kind, const LogFilter& f) {
    std::string path;
    bool any = false;  // a first batch of rows was read
    const int64_t now = clock::Unix();
    const std::vector<std::string> columns = ColumnsOf(kind);
    auto run = pub::MySqlWithClose([&](db::MySql& c) -> Result<Json> {
        std::unique_ptr<pub::CsvWriter> csv;
        Err e = EachBatch(c, kind, f, columns, [&](const Json& rows) -> Err {
            any = true;
            if (!csv) {
                auto file = NewExportFile(kind.block ? rep.fengsuo : rep.lanjie);
                if (!file.ok()) return Err("创建CSV文件失败:" + file.err().Error());
                path = file->first;
                csv = std::make_unique<pub::CsvWriter>(file->second);
                if (auto he = csv->Write(kind.block ? BlockCsvHeader() : InterceptCsvHeader()))
                    return Err("写入CSV表头失败:" + he.Error());
            }
            for (const auto& row : rows)
                if (auto we = csv->Write(kind.block ? BlockCsvLine(row, now) : InterceptCsvLine(row)))
                    return Err("写入CSV数据失败:" + we.Error());
            return {};
        });
        if (csv)
            if (auto ce = csv->Close(); ce && !e) e = Err("写入CSV数据失败:" + ce.Error());
        if (e) return e;
        return Json(nullptr);
    });
    // The batches' memory, kept by the allocator for reuse, goes back after the job.
    common::GiveMemoryBack();
    if (!any) return Fail(kind.cluster ? "无数据" : "无数据可导出");
    if (!run.ok()) {
        logging::Error(run.err());
        if (!kind.block) logging::Info("导出失败：", run.err());
        if (!path.empty()) ::unlink(path.c_str());
        return Fail("导出失败");
    }
    auto dl = core::DownloadFile(path, kind.export_name);
    if (!dl.ok()) return Fail("导出失败");
    if (!kind.cluster) (void)pub::WriteOptLog(kind.export_done, 18, pub::GetUid(r));
    return *dl;
}

ResponsePtr ClearLog(core::Request& r, const LogKind& kind, const LogFilter& f) {
    // A body file belongs to the intercept row that names it: block rows may name the same
    // files while intercept rows still show them, so clearing blocks removes rows only.
    const bool with_bodies = !kind.block && !kind.cluster;
    std::vector<std::string> bodies;
    auto done = pub::MySqlWithClose([&](db::MySql& c) -> Result<Json> {
        if (f.range && with_bodies) {
            int64_t after = INT64_MAX;
            for (;;) {
                auto q = LogQuery(c, kind, f);
                auto rows = q.Field({"id", "http_log_path"})
                                .Where("http_log_path <> ''")
                                .Where("id < ?", after)
                                .Order("id", "desc")
                                .Limit({kBatchRows})
                                .Select();
                if (!rows.ok()) return rows.err();
                for (const auto& row : *rows) {
                    const std::string p = pub::InterfaceToString(row.value("http_log_path", Json()));
                    if (!p.empty()) bodies.push_back(p);
                }
                if (static_cast<int64_t>(rows->size()) < kBatchRows) break;
                after = pub::InterfaceToInt64(rows->back().value("id", Json()));
            }
        }
        auto n = LogQuery(c, kind, f).Delete();
        ForgetLogCounts(kind.table);
        if (!kind.cluster) (void)CountLogsInBackground(kind.table);
        if (!n.ok()) return n.err();
        return Json(nullptr);
    });
    if (!done.ok()) return Fail("清空失败");
    if (!with_bodies) {
        // Nothing on this disk goes with these rows.
    } else if (f.range) {
        // Only files inside the request-body folder are removed, whatever a row names.
        for (const auto& p : bodies)
            if (auto real = InsideBodyFolder(p)) {
                std::error_code ec;
                std::filesystem::remove_all(*real, ec);
            }
    } else if (const std::string folder = common::HostPath(kBodyFolder); common::IsDir(folder)) {
        // Emptied and kept: the engine goes on writing into it.
        if (!pub::DeleteFileAll(folder + "*", {folder})) logging::Error("清空post日志失败：", folder);
    }
    (void)pub::WriteOptLog(kind.clear_done, 18, pub::GetUid(r));
    return Success("清空成功");
}

ResponsePtr LogRoute(core::Request& r, const Report& rep, const LogKind& kind) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    if (kind.cluster && !params->contains("query_data")) (*params)["query_data"] = "";
    auto filter = ReadLogFilter(*params);
    if (!filter.ok()) return Fail(filter.err());
    auto exporting = IsNumberOne(*params, "export");
    auto clearing = IsNumberOne(*params, "clear");
    if (!exporting.ok()) return Fail(exporting.err());
    if (!clearing.ok()) return Fail(clearing.err());
    if (*exporting) return ExportLog(r, rep, kind, *filter);
    if (*clearing) return ClearLog(r, kind, *filter);
    return ListLog(kind, *params, *filter);
}

// One merged row with the texts of its dictionary columns (null for an id without a text).
ResponsePtr ClusterRowInfo(core::Request& r, const LogKind& kind) {
    struct In {
        int64_t id = 0;
        PL_RECORD(In, PL_FIELD(id, "id"))
    } in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    auto rows = pub::M(kind.table).Where("id = ?", in.id).Limit({1}).Select();
    if (!rows.ok()) {
        logging::Info(kind.info_log, rows.err());
        return Fail(kind.info_fail);
    }
    if (rows->empty()) return Fail("无数据");
    Json row = (*rows)[0];
    for (const char* column : {"user_agent", "filter_rule", "incoming_value", "get_http_log", "http_log_path"}) {
        if (!row.contains(column)) continue;
        auto text = pub::SelectDataByIdHelp(column, pub::InterfaceToInt64(row[column]));
        row[column] = text ? Json(*text) : Json(nullptr);
    }
    return Success(row);
}

ResponsePtr RowInfo(core::Request& r, const LogKind& kind) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    pub::ParamReader in(*params);
    const int64_t id = in.Int("id");
    if (in.bad()) return in.Refuse();
    auto row = pub::MySqlWithClose(
        [&](db::MySql& c) { return c.NewQuery().Table(kind.table).Where("id = ?", id).Find(); });
    if (!row.ok()) {
        logging::Info(kind.info_log, row.err());
        return Fail(kind.info_fail);
    }
    return Success(*row);
}

}  // namespace

// ---- the log query ----

const std::vector<std::string>& InterceptLogColumns() {
    static const std::vector<std::string> c = {"id",          "time",        "ip",          "ip_city",  "ip_country",
                                               "ip_province", "uri",         "action",      "server_name", "risk_type",
                                               "method",      "request_uri", "host",        "http_log_path", "user_agent"};
    return c;
}

const std::vector<std::string>& BlockLogColumns() {
    static const std::vector<std::string> c = {
        "id",          "time",          "ip",          "ip_city", "ip_country", "ip_province",   "uri",       "block_status",
        "server_name", "blocking_time", "request_uri", "risk_type", "method",   "host",          "block_type", "http_log_path",
        "user_agent"};
    return c;
}

Result<LogFilter> ReadLogFilter(const Json& params) {
    LogFilter f;
    auto qd = params.find("query_data");
    if (qd == params.end() || !qd->is_string()) return Err("query_data parameter error");
    if (!qd->get<std::string>().empty()) f.range = pub::GetQueryTimestamp(qd->get<std::string>());
    if (auto kw = params.find("keyword"); kw != params.end()) {
        if (!kw->is_string()) return Err("参数错误");
        f.keyword = kw->get<std::string>();
    }
    auto filters = params.find("filters");
    if (filters == params.end()) return f;
    if (!filters->is_array()) return Err("参数错误");
    for (const auto& item : *filters) {
        if (!item.is_object()) return Err("参数错误");
        const Json field = item.value("field", Json()), operand = item.value("operand", Json());
        if (!field.is_string() || !kFilterFields.count(field.get<std::string>())) return Err("参数错误");
        if (!operand.is_string() || (operand != "=" && operand != "!=")) return Err("参数错误");
        const Json values = item.value("values", Json());
        if (values.is_structured()) return Err("参数错误");
        const std::string text = values.is_string() ? values.get<std::string>() : pub::InterfaceToString(values);
        f.filters.push_back({field.get<std::string>(), {operand.get<std::string>(), pub::HtmlUnescape(common::TrimSpace(text))}});
    }
    return f;
}

void ApplyLogFilter(db::Query& q, const LogFilter& f) {
    if (f.range) q.Where("time >= ?", f.range->first).Where("time <= ?", f.range->second);
    // Field and operand come from fixed sets only. Before the keyword: an equality is cheaper
    // than seven LIKEs, and rows it refuses skip them.
    for (const auto& [field, op] : f.filters) q.Where("`" + field + "` " + op.first + " ?", op.second);
    if (!f.keyword.empty()) {
        // Not escaped: "%" and "_" in the keyword act as wildcards.
        const std::string like = "%" + f.keyword + "%";
        q.Where("server_name LIKE ? OR uri LIKE ? OR ip LIKE ? OR ip_country LIKE ? OR ip_city LIKE ? OR "
                "request_uri LIKE ? OR host LIKE ?",
                like, like, like, like, like, like, like);
    }
}

// ---- CSV lines ----

const std::vector<std::string>& InterceptCsvHeader() {
    static const std::vector<std::string> h = {"访问时间", "状态", "域名", "url", "攻击ip", "地区", "攻击类型"};
    return h;
}

const std::vector<std::string>& BlockCsvHeader() {
    static const std::vector<std::string> h = {"封锁时间", "封锁状态", "封锁时长", "攻击ip",
                                               "地区",     "域名",     "url",      "攻击类型"};
    return h;
}

std::vector<std::string> InterceptCsvLine(const Json& row) {
    types::ExportData1 d;
    (void)MapToStruct(row, d);
    const char* action = d.Action == 1 ? "观察" : (d.Action == 2 || d.Action == 3) ? "拦截" : "未知";
    return {LocalTimeText(d.Time), action, d.ServerName, d.Uri, d.Ip, d.IpCountry, d.RiskType};
}

std::vector<std::string> BlockCsvLine(const Json& row, int64_t now) {
    types::ExportData2 d;
    (void)MapToStruct(row, d);
    const char* status = "未知";
    if (d.BlockStatus == 0) status = "已解封";
    else if (d.BlockStatus == 1) status = d.Time + d.BlockingTime < now ? "已解封" : "封锁中";
    return {LocalTimeText(d.Time), status,      std::to_string(d.BlockingTime) + "s", d.Ip, d.IpCountry,
            d.ServerName,          d.Uri,       d.RiskType};
}

// ---- routes ----

ResponsePtr Report::AttackReportLog(core::Request& r) { return LogRoute(r, *this, kIntercept); }
ResponsePtr Report::AttackReportIpLog(core::Request& r) { return LogRoute(r, *this, kBlock); }
ResponsePtr Report::AttackReportLogInfo(core::Request& r) { return RowInfo(r, kIntercept); }
ResponsePtr Report::AttackReportIpLogInfo(core::Request& r) { return RowInfo(r, kBlock); }

ResponsePtr Report::GetFileContent(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    const Json path = params->value("path", Json());
    if (!path.is_string() || path.get<std::string>().empty()) return Fail("缺少参数：path");
    std::string text;
    if (auto real = InsideBodyFolder(path.get<std::string>()))
        if (common::IsRegularFile(*real))
            if (auto content = common::ReadFile(*real); content.ok()) text = std::move(*content);
    Json out = JsonRecord();
    out["post_http_log"] = std::move(text);
    return Success(out);
}

ResponsePtr Report::ClusterAttackReportLog(core::Request& r) { return LogRoute(r, *this, kClusterIntercept); }
ResponsePtr Report::ClusterAttackReportIpLog(core::Request& r) { return LogRoute(r, *this, kClusterBlock); }
ResponsePtr Report::ClusterAttackReportLogInfo(core::Request& r) { return ClusterRowInfo(r, kClusterIntercept); }
ResponsePtr Report::ClusterAttackReportIpLogInfo(core::Request& r) { return ClusterRowInfo(r, kClusterBlock); }

ResponsePtr Report::ClusterGetFileContent(core::Request& r) {
    struct In {
        int64_t node_id = 0;
        std::string path;
        PL_RECORD(In, PL_FIELD(node_id, "node_id"), PL_FIELD(path, "path"))
    } in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.node_id == 0 || in.path.empty()) return Fail("参数错误");
    Json empty = JsonRecord();
    empty["post_http_log"] = "";
    // The file lies on the node, so only the path's text is judged here; the node checks the
    // real path again before it reads anything.
    const std::string clean = common::CleanPath(in.path);
    const std::string folder = kBodyFolder;
    if (in.path.front() != '/' || clean.size() <= folder.size() || clean.compare(0, folder.size(), folder) != 0)
        return Success(empty);
    auto sid = pub::M("cluster_nodes")
                   .Where("id = ?", in.node_id)
                   .Where("status = ?", 1)
                   .Where("is_online = ?", 1)
                   .Value("sid");
    if (!sid.ok()) return Fail(sid.err());
    // The node may take up to a minute: the request waits without holding a worker.
    auto async = core::NewAsyncResponse();
    auto reply = async->SharedReply();
    const std::string node = pub::InterfaceToString(*sid);
    core::RecoveryGo([reply, node, clean, empty] {
        Json out = empty;
        Json data = JsonRecord();
        data["path"] = clean;
        try {
            (void)cluster_core::ClusterUpperSingleton().PushEvent(
                node, cluster_core::events::kReportGetFileContent, data,
                [&out](const cluster_core::ClusterMessage& m) -> Err {
                    if (m.Status) out = m.Data;
                    return {};
                });
        } catch (...) {
            logging::Error("获取节点请求日志失败：", CurrentPanicTrace());
        }
        reply->Resolve(Success(out));
    });
    return async;
}

Report& ReportInstance() {
    static Report instance;
    return instance;
}

void RegisterReport() {
    core::RegisterModule(&ReportInstance(), "Report",
                         {PL_METHOD(Report, AttackReportLog), PL_METHOD(Report, AttackReportIpLog),
                          PL_METHOD(Report, AttackReportLogInfo), PL_METHOD(Report, AttackReportIpLogInfo),
                          PL_METHOD(Report, GetFileContent), PL_METHOD(Report, AttackReportCount),
                          PL_METHOD(Report, AttackReportUri), PL_METHOD(Report, UnsetIp),
                          PL_METHOD(Report, UnsetAllIp), PL_METHOD(Report, CcList), PL_METHOD(Report, GetRuleHitList),
                          PL_METHOD(Report, DeleteRuleHitList), PL_METHOD(Report, GetRuleHitTypeList),
                          PL_METHOD(Report, SetHitType), PL_METHOD(Report, ClusterAttackReportLog),
                          PL_METHOD(Report, ClusterAttackReportIpLog), PL_METHOD(Report, ClusterAttackReportLogInfo),
                          PL_METHOD(Report, ClusterAttackReportIpLogInfo), PL_METHOD(Report, ClusterGetFileContent),
                          PL_METHOD(Report, ClusterGetRuleHitList)});
}

}  // namespace pl::modules
