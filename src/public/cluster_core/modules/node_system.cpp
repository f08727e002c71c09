// Node handler System: the machine's facts and live figures, its per-minute history, whether its
// engine runs, and the master's update and repair commands.
#include <cstdio>

#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "public/cluster_core/cluster_lower.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/models/cluster_node_history.h"
#include "public/cluster_core/modules/node_handlers.h"
#include "public/cluster_core/tools.h"
#include "public/database.h"
#include "public/dates.h"
#include "public/engine_control.h"

namespace pl::cluster_core {
namespace {

// Both ends are Unix seconds and default to 0. History uses that default to notice an end_time
// that was left out, while a begin_time of 0 is accepted and opens the range at the epoch.
struct HistoryIn {
    int64_t begin_time = 0;
    int64_t end_time = 0;
    PL_RECORD(HistoryIn, PL_FIELD(begin_time, "begin_time"), PL_FIELD(end_time, "end_time"))
};

struct RunningState {
    bool status = false;
    PL_RECORD(RunningState, PL_FIELD(status, "status"))
};

// Sums come back from the database as numbers of any kind.
int64_t Int(const Json& row, const char* key) {
    auto it = row.find(key);
    // A missing key, a null sum or a number sent as text counts as 0, so one odd column does not
    // fail the whole history.
    if (it == row.end() || !it->is_number()) return 0;
    // Fractions are cut off, not rounded: a sum of 12.9 becomes 12.
    return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

core::ResponsePtr ForwardCommand(const Json& data, const char* action, const char* refusal) {
    // Checked before the call, so on a node in state 1, the master according to the refusal texts,
    // the User action never starts. Otherwise the data goes on unchanged and the action's own
    // reply is returned.
    if (ClusterState() == 1) return core::Fail(refusal);
    auto reply = core::CallModuleActionSimulateAssertJson("User", action, data);
    if (!reply) return core::Fail(reply.err());
    return *reply;
}

}  // namespace

// Zero-padded local time of fixed width, so comparing two such texts compares the times, and the
// first ten characters are the date. Five past nine ends in "09:05:00".
std::string LocalDateTime(int64_t unix_seconds) {
    const pub::CivilTime c = pub::TimeZone::Local().ToCivil(unix_seconds);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    return buf;
}

core::ResponsePtr System::Realtime(const Json&) { return core::Success(ToJson(ToolsSingleton().RealtimeSelf())); }

// Turns the range into local-time text, lets the database add up the request_total rows that share
// a minute, then maps each summed row to a ClusterNodeHistory stamped with that minute.
core::ResponsePtr System::History(const Json& data) {
    HistoryIn in;
    if (Err e = MapToStruct(data, in)) return core::Fail(e);
    if (in.end_time == 0) return core::Fail("参数 end_time 不能为空");
    if (in.end_time < in.begin_time) return core::Fail("参数 end_time 小于 参数 begin_time");
    const std::string begin = LocalDateTime(in.begin_time), end = LocalDateTime(in.end_time);
    // Builds the layout of LocalDateTime from the date, hour and minute columns. The padding
    // matters because the comparison is textual: without it "9:05" would sort after "10:05".
    const std::string minute =
        "CONCAT(`date`, ' ', LPAD(`hour`, 2, '0'), ':', LPAD(`minute`, 2, '0'), ':00')";
    // The date condition works on the bare column, and the minute condition then trims the first
    // and last day. For a range from 10:05:30 to 10:07:30 the minutes 10:06 and 10:07 remain,
    // since 10:05:00 lies before the begin.
    auto rows = pub::M("request_total")
                    .ForceIndex("date_hour_minute")
                    .Field({"SUM(`request`) AS total_request", "SUM(`sec_request`) AS qps",
                            "SUM(`avg_proxy_time`) AS resource_time", "SUM(`sec_send_bytes`) AS upload",
                            "SUM(`sec_receive_bytes`) AS download", "SUM(`err_40x`) AS err_40x",
                            "SUM(`err_499`) AS err_499", "SUM(`err_500`) AS err_500", "SUM(`err_502`) AS err_502",
                            "SUM(`err_503`) AS err_503", "SUM(`err_504`) AS err_504",
                            minute + " AS date_truncate_minute"})
                    .Where("`date` >= ? AND `date` <= ?", begin.substr(0, 10), end.substr(0, 10))
                    .Where(minute + " >= ? AND " + minute + " <= ?", begin, end)
                    .Group("`date`, `hour`, `minute`")
                    .Order("`date`", "asc")
                    .Order("`hour`", "asc")
                    .Order("`minute`", "asc")
                    .Select();
    if (!rows) return core::Fail(rows.err());
    // An explicit array makes a range without rows answer with an empty list instead of null.
    Json list = Json::array();
    for (const Json& row : *rows) {
        const Json& text = row["date_truncate_minute"];
        auto t = pub::ParseDateStr("%Y-%m-%d %H:%M:%S", text.is_string() ? text.get<std::string>() : std::string());
        // A minute that cannot be parsed is logged and left out; the other minutes still reach the
        // caller.
        if (!t) {
            logging::Error("获取节点历史数据--将日期字符串转为Unix时间戳失败：", t.err().Error());
            continue;
        }
        ClusterNodeHistory h;
        h.TotalRequest = Int(row, "total_request");
        h.Qps = static_cast<uint64_t>(Int(row, "qps"));
        h.ResourceTime = static_cast<uint64_t>(Int(row, "resource_time"));
        h.Upload = static_cast<uint64_t>(Int(row, "upload"));
        h.Download = static_cast<uint64_t>(Int(row, "download"));
        h.Err40x = Int(row, "err_40x");
        h.Err499 = Int(row, "err_499");
        h.Err500 = Int(row, "err_500");
        h.Err502 = Int(row, "err_502");
        h.Err503 = Int(row, "err_503");
        h.Err504 = Int(row, "err_504");
        h.CreateTime = *t;
        list.push_back(ToJson(h));
    }
    return core::Success(list);
}

// The state is told by success or failure of the response, not by a data field: a failed request,
// an undecodable body and a false status each come back as Fail.
core::ResponsePtr System::IsRunning(const Json&) {
    auto body = pub::EngineGlobalStatusBody();
    if (!body) return core::Fail(body.err());
    auto reply = JsonDecode(*body);
    if (!reply) return core::Fail(reply.err());
    RunningState state;
    if (Err e = MapToStruct(*reply, state)) return core::Fail(e);
    if (!state.status) return core::Fail("get WAF running state failed");
    return core::Success("WAF is running");
}

core::ResponsePtr System::Update(const Json& data) {
    return ForwardCommand(data, "Update", "主控程序不能通过推送的方式更新版本");
}

core::ResponsePtr System::Repair(const Json& data) {
    return ForwardCommand(data, "Repair", "主控程序不能通过推送的方式修复版本");
}

core::ResponsePtr System::SetMasterPin(const Json& data) {
    struct In {
        std::string cert_sha256;
        PL_RECORD(In, PL_FIELD(cert_sha256, "cert_sha256"))
    } in;
    if (Err e = MapToStruct(data, in)) return core::Fail(e);
    if (Err e = ClusterLowerSingleton().AcceptNextPin(in.cert_sha256)) return core::Fail(e);
    return core::Success("ok");
}

void RegisterSystemHandlers(ClusterLower& agent) {
    // Static, so the address handed to the agent stays valid after this function returns.
    static System system;
    agent.RegisterModule(&system, "System",
                         {PL_METHOD(System, GetSystemInfo), PL_METHOD(System, Realtime), PL_METHOD(System, History),
                          PL_METHOD(System, IsRunning), PL_METHOD(System, Update), PL_METHOD(System, Repair),
                          PL_METHOD(System, SetMasterPin)});
}

}  // namespace pl::cluster_core
