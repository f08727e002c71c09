// Report: lifting the engine's block of one address or of all addresses, and the cluster master's
// pushes of the releases and of the hit-kind choice to its nodes.
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "modules/report.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/cluster_core/tools.h"
#include "public/database.h"
#include "public/db_helpers.h"
#include "public/engine_control.h"
#include "public/http_post_by_token.h"
#include "core/http_types.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// Handed to each engine call below. UnsetIp makes two such calls in a row, so its waiting time can
// add up to twice this value, besides the push to the nodes.
constexpr int kDropTimeout = 2;

// The defaults double as marks of a missing field: an id of 0 or an empty ip is what UnsetIp
// refuses as a bad parameter.
struct UnsetIpIn {
    int64_t id = 0;
    std::string ip;
    PL_RECORD(UnsetIpIn, PL_FIELD(id, "id"), PL_FIELD(ip, "ip"))
};

// On a cluster master: the same action on every online node, waiting for their answers; the
// outcome does not change the master's reply.
void PushToNodes(std::string_view uri, const Json& data,
                 const cluster_core::PushCallback& on_answer = [](const cluster_core::ClusterMessage&) { return Err(); }) {
    // Any state but 1 makes this a no-op, which is why the handlers can call it without asking
    // about the cluster first.
    if (cluster_core::ClusterState() != 1) return;
    const auto sids = cluster_core::ToolsSingleton().GetSidListWithoutItself();
    if (sids.empty()) return;
    auto failed = cluster_core::ClusterUpperSingleton().PushEvents(sids, uri, data, on_answer);
    if (failed) logging::Info("推送[" + std::string(uri) + "]到被控节点失败：", failed.Joined());
}

// The engine's status false (or any status that is not true) is its refusal.
bool Refused(const Json& reply) {
    // A reply without a status counts as accepted: {"msg":"x"} passes, {"status":false} is
    // refused. Both callers make sure the reply is an object before they ask.
    auto it = reply.find("status");
    return it != reply.end() && *it != Json(true);
}

// A string comes back without its JSON quotes, any other kind as its JSON text, and a missing msg
// as empty text, so the result can go straight into a log line or a failure reply.
std::string MsgOf(const Json& reply) {
    auto it = reply.find("msg");
    if (it == reply.end()) return {};
    return it->is_string() ? it->get<std::string>() : JsonDump(*it, false);
}

}  // namespace

// An id of 0 leaves out the Where, so the update reaches every row of blocking_ip. UnsetAllIp
// relies on that; a caller meaning one row must rule out 0 first.
Err Report::updateBlockStatus(int64_t id) {
    auto r = pub::MySqlWithClose([id](db::MySql& c) -> Result<Json> {
        Json row = Json::object();
        row["block_status"] = 0;
        auto q = c.NewQuery().Table("blocking_ip");
        if (id != 0) q.Where("id = ?", id);
        auto n = q.Update(row);
        if (!n.ok()) return n.err();
        return Json(nullptr);
    });
    return r.err();
}

// Works from the outside in: nodes, engine list, engine removal, IP filter, and the database row
// last. Nothing is rolled back when a step fails, so the row is marked released only after the
// engine and the filter have let the address go.
ResponsePtr Report::UnsetIp(core::Request& r) {
    UnsetIpIn in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    // The id test guards more than the input: passed on to updateBlockStatus, a 0 would release
    // all rows instead of one.
    if (in.ip.empty() || in.id == 0) return Fail("参数错误");
    const int64_t uid = pub::GetUid(r);
    const std::string failed_row = "解封IP【" + in.ip + "】失败";
    // A node releases the address by its own rows: the id is this master's row, not the node's.
    PushToNodes(cluster_core::events::kReportUnsetIp, Json{{"ip", in.ip}});

    auto list_body = pub::HttpPostByToken(pub::EngineControlUrl("/get_plwaf_drop_ip"), kDropTimeout);
    if (!list_body.ok()) {
        logging::Info("获取封锁列表数据失败：", list_body.err());
        return Fail("解封失败");
    }
    bool listed = false;
    // The text "{}" stands for an empty list here. Decoded, it would be an object and fail the
    // array test below, so it is let through with listed still false and ends in the "not in the
    // list" reply.
    if (const std::string text = common::TrimSpace(*list_body); text != "{}") {
        auto list = JsonDecode(text);
        if (!list.ok()) return Fail(list.err());
        if (!list->is_array()) return Fail("json: cannot unmarshal " + std::string(JsonKindName(*list)) + " into []string");
        for (const auto& v : *list) listed |= v.is_string() && v.get<std::string>() == in.ip;
    }
    if (!listed) return Fail("该ip不在封锁列表中");

    // Escaped because the address becomes part of a query string.
    auto removed = pub::HttpPostByToken(pub::EngineControlUrl("/remove_plwaf_drop_ip?ip=" + core::QueryEscape(in.ip)), kDropTimeout);
    if (!removed.ok()) {
        (void)pub::WriteOptLog(failed_row, 18, uid);
        logging::Info("解封失败：", removed.err());
        return Fail("解封失败");
    }
    // A bare "{}" means done and is not decoded. Otherwise only an object whose status refuses
    // stops the release.
    if (const std::string text = common::TrimSpace(*removed); text != "{}") {
        auto reply = JsonDecode(text);
        if (!reply.ok()) return Fail(reply.err());
        if (reply->is_object() && Refused(*reply)) {
            (void)pub::WriteOptLog(failed_row, 18, uid);
            logging::Info("解封失败：", MsgOf(*reply));
            return Fail(MsgOf(*reply));
        }
    }
    // From here on the engine no longer blocks the address: a later failure says so.
    if (!pub::DelFilter(in.ip)) {
        (void)pub::WriteOptLog(failed_row, 18, uid);
        return Fail("解封失败：已从WAF封锁列表移除，但从IP过滤器移除失败");
    }
    if (auto e = updateBlockStatus(in.id)) {
        (void)pub::WriteOptLog(failed_row, 6, uid);
        return Fail("解封失败：已从WAF封锁列表和IP过滤器移除，但更新封锁记录失败：" + e.Error());
    }
    (void)pub::WriteOptLog("解封IP【" + in.ip + "】成功", 18, uid);
    return Success("解封成功");
}

// Follows the order of UnsetIp without the list lookup: the engine is cleared first, then the
// filters, then the rows, and each failure text names what was already cleared.
ResponsePtr Report::UnsetAllIp(core::Request& r) {
    const int64_t uid = pub::GetUid(r);
    PushToNodes(cluster_core::events::kReportUnsetAllIp, nullptr);
    auto body = pub::HttpPostByToken(pub::EngineControlUrl("/clean_plwaf_drop_ip"), kDropTimeout);
    if (!body.ok()) {
        (void)pub::WriteOptLog("解封所有IP失败", 18, uid);
        logging::Info("解封失败：", body.err());
        return Fail("解封失败");
    }
    // Needs no special case for "{}": it decodes to an object without a status, which Refused lets
    // pass.
    auto reply = JsonDecode(*body);
    if (!reply.ok()) return Fail(reply.err());
    if (!reply->is_object()) return Fail("json: cannot unmarshal " + std::string(JsonKindName(*reply)) + " into object");
    if (Refused(*reply)) {
        (void)pub::WriteOptLog("解封所有IP失败", 18, uid);
        logging::Info("解封失败：", MsgOf(*reply));
        return Fail(MsgOf(*reply));
    }
    // Both results are taken before the test, so a failure on the IPv4 side does not keep the IPv6
    // side from being cleared.
    const bool v4 = pub::DelFilterallV4();
    const bool v6 = pub::DelFilterallV6();
    if (!v4 && !v6) {
        (void)pub::WriteOptLog("解封所有IP失败", 18, uid);
        return Fail("解封失败：已清空WAF封锁列表，但清空IP过滤器失败");
    }
    // 0 selects every row, not a row with that id.
    if (auto e = updateBlockStatus(0)) {
        (void)pub::WriteOptLog("解封所有IP失败", 6, uid);
        return Fail("解封失败：已清空WAF封锁列表和IP过滤器，但更新封锁记录失败：" + e.Error());
    }
    (void)pub::WriteOptLog("解封所有IP成功", 18, uid);
    // The engine's own msg is handed on in whatever JSON kind it has; without one the reply
    // carries a null.
    auto msg = reply->find("msg");
    return Success(msg == reply->end() ? Json() : *msg);
}

namespace report_detail {
// Gives the record to PushToNodes unchanged, so it does nothing except on a master with other
// nodes online.
void PushHitType(const Json& record) {
    PushToNodes(cluster_core::events::kReportSetHitType, record,
                [](const cluster_core::ClusterMessage& m) {
                    // Only a positive answer is logged here; the empty Err returned either way
                    // reports no error to the push.
                    if (m.Status) logging::Info("通知被控设置命中记录类型成功");
                    return Err();
                });
}
}  // namespace report_detail

}  // namespace pl::modules
