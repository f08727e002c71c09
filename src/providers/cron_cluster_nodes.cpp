// A master's picture of its nodes: which are online, what each is doing now (live figures in
// the cache, folded into the minute tables) and what each recorded minute by minute.
#include <map>
#include <set>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "providers/cron.h"
#include "providers/cron_internal.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/database.h"
#include "types/cluster_nodes.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::providers {
namespace {

using namespace std::chrono_literals;

// Brings the master's node tables up to date through three jobs that run apart. One sets the
// stored online flag. One asks the listed nodes for live figures, merges each reply into the
// node's cached record and folds the result into the current minute's rows. One asks each node for
// the minutes it recorded since its own watermark in cluster_sync_time. Both pulls write through
// UpsertRows, partly to the same tables: live figures are averaged into a stored minute, while
// history replaces it. History watermarks are saved last, from the replies that came in.
constexpr const char* kRealtimePrefix = "CLUSTER_LOWER_REALTIME__";
constexpr int64_t kRealtimeLifetime = 120;
// The statistics pull keeps its watermarks in the same table under kind 2, so the kinds must
// differ or one pull would move the other's start.
constexpr int64_t kHistoryWatermarkType = 1;

// Builds the SQL for a row that already exists: the bare column is the stored figure, values() the
// one being inserted. A stored 40 and a new 60 give 50; a further 80 then gives 65, not the plain
// mean 60, so later samples weigh more.
std::string Halve(const std::string& column) {
    const std::string c = "`" + column + "`";
    return "(" + c + " + values(" + c + ")) / 2";
}

std::map<std::string, std::string> HalveAll(std::initializer_list<const char*> columns) {
    std::map<std::string, std::string> m;
    for (const char* c : columns) m[c] = Halve(c);
    return m;
}

// Rows {id, sid} of the listed sids.
Result<std::vector<types::NodeInfo>> NodesOf(const std::vector<std::string>& sids) {
    std::vector<types::NodeInfo> rows;
    // A sid without a row in the table drops out here, so the result may be shorter than the list.
    // Callers go on with these rows rather than with the sids they passed in.
    if (auto e = pub::M("cluster_nodes").Field({"id", "sid"}).WhereIn("sid", sids).SelectAs(rows)) return e;
    return rows;
}

Json Row(std::initializer_list<std::pair<const char*, Json>> members) {
    Json r = JsonRecord();
    for (const auto& [k, v] : members) r[k] = v;
    return r;
}

}  // namespace

// Declared outside the unnamed namespace because the statistics jobs write through it too. No rows
// means no query. A failed write is logged and not returned, so the caller carries on with its
// next table.
void UpsertRows(const std::string& table, const Json& rows, const std::map<std::string, std::string>& update,
                const std::string& failed) {
    if (rows.empty()) return;
    auto r = pub::M(table).Duplicate(update).InsertAll(rows);
    if (!r.ok()) logging::Error(failed, r.err());
}

// Compares each stored flag with the state found now and collects only the rows that differ, so a
// run where nothing changed writes nothing.
void cronProvider::UpdateClusterLowerStatus() {
    struct Row {
        std::string sid;
        int64_t is_online = 0, itself = 0, last_heartbeat_time = 0;
        PL_RECORD(Row, PL_FIELD(sid, "sid"), PL_FIELD(is_online, "is_online"), PL_FIELD(itself, "itself"),
                  PL_FIELD(last_heartbeat_time, "last_heartbeat_time"))
    };
    std::vector<Row> rows;
    if (auto e = pub::M("cluster_nodes").Field({"sid", "is_online", "itself", "last_heartbeat_time"}).SelectAs(rows)) {
        logging::Error("更新被控在线状态失败：", e);
        return;
    }
    const std::string self = authorization::SID();
    const int64_t now = clock::Unix();
    std::vector<std::string> online, offline;
    for (const auto& r : rows) {
        // One sign of life is enough: being this master itself, a live cache entry, or a heartbeat
        // under 120 seconds old. With now at 1000, a heartbeat at 881 still counts and one at 880
        // does not.
        const bool up = r.sid == self || cache::Has(std::string(cluster_core::kLowerExistsPrefix) + r.sid) ||
                        r.last_heartbeat_time + 120 > now;
        // A value other than 0 or 1 is rewritten too.
        if (up && r.is_online != 1) online.push_back(r.sid);
        if (!up && r.is_online != 0) offline.push_back(r.sid);
    }
    // The results are dropped because a flag that was not written still differs from the state
    // found, and the next call collects it again.
    if (!offline.empty()) (void)pub::M("cluster_nodes").WhereIn("sid", offline).Update(Json{{"is_online", 0}});
    if (!online.empty()) (void)pub::M("cluster_nodes").WhereIn("sid", online).Update(Json{{"is_online", 1}});
}

void cronProvider::UpdateClusterLowerRealtime() {
    // Shared by every call of this method. A call that finds another one still running returns at
    // once, so two runs never average their samples into the same rows side by side.
    static std::atomic<bool> busy{false};
    SingleRun run(busy);
    if (!run.held()) return;
    logging::Debug("正在更新被控实时数据");
    const auto sids = cluster_core::ToolsSingleton().GetSidListAll();
    if (sids.empty()) {
        logging::Debug("正在更新被控实时数据 >> 结束：无在线主机");
        return;
    }
    auto nodes = NodesOf(sids);
    if (!nodes.ok()) {
        logging::Error("更新被控实时数据失败：", nodes.err());
        return;
    }
    if (nodes->empty()) return;
    std::vector<std::string> targets;
    for (const auto& n : *nodes) targets.push_back(n.sid);
    const int64_t now = clock::Unix();
    // Start of the current minute: 1000 becomes 960. Samples taken within one minute carry the
    // same create_time and so meet in one row.
    const int64_t minute = now - now % 60;

    // Filled by the reply callback and written once the push has returned. The callback appends
    // without a lock, so it counts on replies being handled one at a time.
    Json system = Json::array(), disk = Json::array(), qps = Json::array(), resource = Json::array(),
         flow = Json::array();
    // Each node on its own: a node that does not answer leaves only its own figures unwritten.
    (void)cluster_core::ClusterUpperSingleton().PushEvents(
        targets, cluster_core::events::kSystemRealtime, nullptr,
        [&](const cluster_core::ClusterMessage& m) -> Err {
            if (!m.Status) {
                logging::Error("获取节点[" + m.Sid + "]实时数据失败：" + m.ErrMsg);
                return {};
            }
            const auto id = NodeIdOf(*nodes, m.Sid);
            if (!id) return {};
            const std::string key = kRealtimePrefix + m.Sid;
            types::ClusterNodeRealtime rec;
            // The previous record is loaded first and the reply is read into the same object, so a
            // field the reply leaves untouched keeps its last value.
            if (auto cached = cache::Get(key)) (void)FromJson(*cached, rec);
            if (auto e = FromJson(m.Data, rec)) logging::Error("获取节点[" + m.Sid + "]实时数据失败：", e);
            (void)cache::Set(key, ToJson(rec), kRealtimeLifetime);
            const types::NetIO net = rec.NetIOSummary();
            system.push_back(Row({{"node_id", *id},
                                  {"cpu", rec.Cpu.Percent},
                                  {"mem", rec.Mem.UsedPercent},
                                  {"upload", net.SentPerSecond},
                                  {"download", net.RecvPerSecond},
                                  {"create_time", minute}}));
            // One row for each mount point, so a node can have several disk rows in a minute, or
            // none when its list is empty.
            for (const auto& d : rec.DiskList)
                disk.push_back(Row({{"node_id", *id},
                                    {"mountpoint", d.Mountpoint},
                                    {"read", d.ReadBytesPerSecond},
                                    {"write", d.WriteBytesPerSecond},
                                    {"used", d.Used},
                                    {"create_time", minute}}));
            qps.push_back(Row({{"node_id", *id}, {"qps", rec.Qps}, {"create_time", minute}}));
            resource.push_back(Row({{"node_id", *id}, {"resource_time", rec.ResourceTime}, {"create_time", minute}}));
            flow.push_back(Row(
                {{"node_id", *id}, {"upload", rec.Upload}, {"download", rec.Download}, {"create_time", minute}}));
            return {};
        },
        Context::WithTimeout(10s));
    // The first sample of a minute is inserted as it is; a later one is halved into it. History
    // for the same minute overwrites the average afterwards.
    UpsertRows("cluster_node_system_per_minutes", system, HalveAll({"cpu", "mem", "upload", "download"}),
           "更新主机资源历史记录失败：");
    UpsertRows("cluster_node_disk_per_minutes", disk, HalveAll({"read", "write", "used"}), "更新主机磁盘资源历史记录失败：");
    UpsertRows("cluster_node_qps_per_minutes", qps, HalveAll({"qps"}), "更新主机qps历史记录失败：");
    UpsertRows("cluster_node_resource_time_per_minutes", resource, HalveAll({"resource_time"}),
           "更新主机网站回源时间历史记录失败：");
    UpsertRows("cluster_node_website_flow_per_minutes", flow, HalveAll({"upload", "download"}),
           "更新主机网站流量历史记录失败：");
    logging::Debug("更新被控实时数据 >> 完成");
}

// Asks each node for its own range, stores the rows reply by reply, and saves the new watermarks
// in one write at the end.
void cronProvider::UpdateClusterLowerHistory() {
    static std::atomic<bool> busy{false};
    SingleRun run(busy);
    if (!run.held()) return;
    logging::Debug("正在更新被控历史记录");
    const auto sids = cluster_core::ToolsSingleton().GetSidListAll();
    if (sids.empty()) {
        logging::Debug("正在更新被控历史记录 >> 结束：无在线主机");
        return;
    }
    const int64_t now = clock::Unix();
    auto nodes = NodesOf(sids);
    if (!nodes.ok()) {
        logging::Error("更新被控历史数据失败：", nodes.err());
        return;
    }
    if (nodes->empty()) return;
    std::vector<int64_t> ids;
    for (const auto& n : *nodes) ids.push_back(n.id);
    std::map<std::string, Json> marks;  // node_id (as text) -> {node_id, max_time}
    if (auto e = pub::M("cluster_sync_time")
                     .Field({"node_id", "max_time"})
                     .Where("type", kHistoryWatermarkType)
                     .WhereIn("node_id", ids)
                     .DictAs("node_id", marks)) {
        // Going on without the marks would make every node look new and ask it for its whole
        // history from 0.
        logging::Error("查询节点历史数据上一次同步时间失败：", e);
        return;
    }
    // Each node is asked from its own watermark and moves it by what it sent.
    std::map<std::string, Json> targets;
    std::map<int64_t, int64_t> latest;  // node id -> its newest minute
    for (const auto& n : *nodes) {
        const auto it = marks.find(std::to_string(n.id));
        const int64_t begin = it == marks.end() ? 0 : pub::InterfaceToInt64(it->second.value("max_time", Json(0)));
        // Seeded with the old mark, so a reply without rows writes the same mark back instead of
        // 0.
        latest[n.id] = begin;
        targets[n.sid] = Json{{"begin_time", begin}, {"end_time", now - 1}};
    }
    std::vector<int64_t> answered;
    (void)cluster_core::ClusterUpperSingleton().PushEventsWithData(
        targets, cluster_core::events::kSystemHistory,
        [&](const cluster_core::ClusterMessage& m) -> Err {
            if (!m.Status) return {};
            const auto id = NodeIdOf(*nodes, m.Sid);
            if (!id) return {};
            // Noted before the data is looked at: a node that answered with nothing new still gets
            // its last_sync_time renewed, with max_time unchanged.
            answered.push_back(*id);
            if (!m.Data.is_array() && !m.Data.is_null()) {
                logging::Error("获取节点[" + m.Sid + "]历史数据失败：", std::string("not a list: ") + m.Data.type_name());
                return {};
            }
            Json qps = Json::array(), resource = Json::array(), flow = Json::array(), errcode = Json::array();
            // Null stands for a node with nothing to report and is treated as an empty list.
            const Json items = m.Data.is_array() ? m.Data : Json::array();
            for (const auto& it : items) {
                if (!it.is_object()) continue;
                auto num = [&](const char* k) { return pub::InterfaceToInt64(it.contains(k) ? it[k] : Json()); };
                const int64_t t = num("create_time");
                qps.push_back(Row({{"node_id", *id}, {"qps", num("qps")}, {"create_time", t}}));
                resource.push_back(Row({{"node_id", *id}, {"resource_time", num("resource_time")}, {"create_time", t}}));
                flow.push_back(Row(
                    {{"node_id", *id}, {"upload", num("upload")}, {"download", num("download")}, {"create_time", t}}));
                // Error counts reach the master through history only; the live pull has no rows
                // for this table.
                errcode.push_back(Row({{"node_id", *id},
                                       {"err_40x", num("err_40x")},
                                       {"err_499", num("err_499")},
                                       {"err_500", num("err_500")},
                                       {"err_502", num("err_502")},
                                       {"err_503", num("err_503")},
                                       {"err_504", num("err_504")},
                                       {"total_request", num("total_request")},
                                       {"create_time", t}}));
                // The rows may come in any order and the mark never moves back: from 600, rows at
                // 660 and 540 leave it at 660.
                latest[*id] = std::max(latest[*id], t);
            }
            // Replaced rather than averaged, so a minute pulled twice ends with the same figures.
            UpsertRows("cluster_node_qps_per_minutes", qps, ReplaceAll({"qps"}), "更新节点[" + m.Sid + "]QPS历史数据失败：");
            UpsertRows("cluster_node_resource_time_per_minutes", resource, ReplaceAll({"resource_time"}),
                   "更新节点[" + m.Sid + "]回源时间历史数据失败：");
            UpsertRows("cluster_node_website_flow_per_minutes", flow, ReplaceAll({"upload", "download"}),
                   "更新节点[" + m.Sid + "]网站流量历史数据失败：");
            UpsertRows("cluster_node_errcode_per_minutes", errcode,
                   ReplaceAll({"err_40x", "err_499", "err_500", "err_502", "err_503", "err_504", "total_request"}),
                   "更新节点[" + m.Sid + "]响应错误码历史数据失败：");
            return {};
        },
        Context::WithTimeout(50s));
    // A node that gave no usable reply is not in this list. Its stored mark stays as it was, and
    // the next run asks it again from the same start.
    if (!answered.empty()) {
        Json rows = Json::array();
        for (int64_t id : answered)
            rows.push_back(Row({{"node_id", id},
                                {"type", kHistoryWatermarkType},
                                {"last_sync_time", now},
                                {"max_time", latest[id]}}));
        auto r = pub::M("cluster_sync_time")
                     .Duplicate(ReplaceAll({"last_sync_time", "max_time"}))
                     .InsertAll(rows);
        if (!r.ok()) logging::Error("更新节点历史数据同步时间失败：", r.err());
    }
    logging::Debug("更新被控历史记录 >> 完成");
}

}  // namespace pl::providers
