/*
 * Gathers live traffic figures and serves the log files of sites, both for this console and for
 * the nodes of a site's load-balance group. GetNodeRealTimeData asks the nodes over the cluster
 * bus and caches their answers under NodeRealTimeKey; GetRealTimeData later adds those cached
 * figures to the console's own, so no node is asked during that request. The log routes use
 * LogParams::OnNode to choose between local files and an event sent through AskNode. Names from a
 * request that become part of a local path are checked before the path is built.
 */
#include "modules/wafmastersite_nodes.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <fcntl.h>
#include <unistd.h>

#include "core/cache/cache.h"
#include "core/common/common.h"
#include "core/common/context.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/record.h"
#include "core/tasks.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "modules/site_sync.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db_helpers.h"
#include "public/files.h"
#include "public/load_balance.h"
#include "public/site_access.h"
#include "public/site_log_slice.h"
#include "types/load_balance.h"
#include "types/paths.h"
#include "types/sync_site.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// A node that does not answer within this is left out of this run's figures; the next run
// starts 3 s later anyway.
constexpr std::chrono::seconds kRealTimePushDeadline{2};
// An entry that is not renewed expires, so a node that stops answering drops out of the sums
// instead of being counted at its last figures.
constexpr int64_t kNodeFiguresLifetime = 10;

struct GroupParams {
    int64_t load_group_id = 0;
    PL_RECORD(GroupParams, PL_FIELD(load_group_id, "load_group_id"))
};

struct DelNodeParams {
    int64_t group_id = 0;
    int64_t node_id = 0;
    PL_RECORD(DelNodeParams, PL_FIELD(group_id, "group_id"), PL_FIELD(node_id, "node_id"))
};

// Shared by the four log routes, each reading only the fields it needs. With load_group_id,
// node_id and itself at their defaults, OnNode is false and the local files are used.
struct LogParams {
    std::string site_id;
    std::string types;
    std::string filename;
    // Sent as "delete", a C++ keyword, hence the other name. It and download are switches that
    // count as on only when exactly 1.
    double del = 0;
    double download = 0;
    int64_t load_group_id = 0;
    std::string node_id;
    int64_t itself = 0;
    PL_RECORD(LogParams, PL_FIELD(site_id, "site_id"), PL_FIELD(types, "types"), PL_FIELD(filename, "filename"),
              PL_FIELD(del, "delete"), PL_FIELD(download, "download"), PL_FIELD(load_group_id, "load_group_id"),
              PL_FIELD(node_id, "node_id"), PL_FIELD(itself, "itself"))
    // Asks a node instead of this console's own files.
    bool OnNode() const { return itself == 0 && load_group_id > 0 && !node_id.empty(); }
};

// Any kind other than "error" means the access log: site a1 gives a1.error.log for "error" and
// a1.log for the rest. The site id goes into the path as it is, so callers check it first.
std::string LiveLogPath(const std::string& site_id, const std::string& types) {
    return types::NginxLogDir() + site_id + (types == "error" ? ".error.log" : ".log");
}

// One event to the node; its answer (whatever its status) is handed back here, never through a
// shared place, so two readers at once each get their own.
Result<cluster_core::ClusterMessage> AskNode(const LogParams& p, std::string_view uri, const std::string& file_name = {}) {
    types::SyncSite s;
    s.SiteId = p.site_id;
    s.Types = p.types;
    s.FileName = file_name;
    // Filled by the handler through a reference to this local, so the code relies on the handler
    // having run by the time PushEvents returns.
    std::optional<cluster_core::ClusterMessage> answer;
    auto failed = cluster_core::ClusterUpperSingleton().PushEvents(
        {p.node_id}, uri, ToJson(s), [&answer](const cluster_core::ClusterMessage& m) -> Err {
            answer = m;
            return {};
        });
    logging::Error("同步到被控节点结束:------");
    // Either this node failed or the push as a whole did; the node's own error is reported first.
    if (Err e = failed.Of(p.node_id); e || failed.Whole()) return e ? e : failed.Whole();
    // A push without an error can still bring no answer, and the optional must not be read then.
    if (!answer) return Err("no answer");
    return *answer;
}

// The archives of a site and kind, newest first; null when there are none or they cannot be read.
Json LocalArchives(const std::string& site_id, const std::string& types) {
    auto list = pub::GetFilesInDirectory(pub::SiteLogArchiveDir(site_id, types));
    if (!list.ok() || list->empty()) return Json(nullptr);
    return ToJson(*list);
}

}  // namespace

// The writer, GetNodeRealTimeData, and the reader, SiteFiguresWithNodes, must build the same key:
// node n1 and site s2 give realTimeData_n1s2.
std::string NodeRealTimeKey(const std::string& sid, const std::string& site_id) { return "realTimeData_" + sid + site_id; }

ResponsePtr WafmastersiteNodes::SyncTest(core::Request&) {
    // Runs inside the request; the reply says that it ran, not how it went.
    SyncNodeSiteInfo();
    return Success("同步网站配置已执行");
}

namespace {

constexpr std::chrono::seconds kRealTimeWait{3};
constexpr int kRealTimeTasks = 16;

// One site's figures: this console's own, plus the cached ones of each resident node of its group.
Result<pub::SiteRealTimeInfo> SiteFiguresWithNodes(const std::string& site_id, int64_t group) {
    pub::SiteRealTimeInfo info = pub::ToRealTimeInfo(site_id, pub::GetSingleSiteAccess(site_id));
    if (cluster_core::ClusterState() != 1) return info;
    auto text = pub::M("load_balance").Where("id = ?", group).Value("nodes");
    if (!text.ok()) {
        // A group that no longer exists leaves the console's own figures; any other database error
        // fails the site, and with it the whole list.
        if (text.err().Error() == "not found") return info;
        logging::Debug("取节点实时数据失败：", text.err());
        return text.err();
    }
    if (text->is_null()) return info;
    auto nodes = pub::TransformBack(pub::InterfaceToString(*text));
    // A node list that cannot be parsed is treated like an empty one, unlike a failed read above.
    if (!nodes.ok()) {
        logging::Debug("转换数据格式：", nodes.err());
        return info;
    }
    for (const auto& n : *nodes) {
        auto row = pub::M("cluster_nodes").Field({"sid"}).Where("type = ? AND sid = ?", 1, n.Id).Find();
        if (!row.ok()) {
            logging::Debug("取节点实时数据失败：", row.err());
            return row.err();
        }
        // A node listed in the group but without a matching row is passed over.
        if (row->is_null()) continue;
        auto cached = cache::Get(NodeRealTimeKey(pub::InterfaceToString((*row)["sid"]), site_id));
        pub::SiteRealTimeInfo node;
        // FromJson returns an error, so true means unreadable. A missing, expired or unreadable
        // entry adds nothing, and the site is still reported.
        if (!cached || FromJson(*cached, node)) continue;
        // Only these four figures are summed: 5 requests here and 3 and 2 on two nodes give 10.
        // Other members keep the console's own values.
        info.AccessNum += node.AccessNum;
        info.InterceptionNum += node.InterceptionNum;
        info.RealTimeSend += node.RealTimeSend;
        info.RealTimeRecv += node.RealTimeRecv;
    }
    return info;
}

// Every site's figures, gathered a few sites at a time; a failed read of the tables is the error.
Result<Json> GetRealTimeDataResult() {
    auto rows = pub::M("site_info").Field({"site_id", "load_group_id"}).Select();
    if (!rows.ok()) {
        logging::Info("获取所有网站实时信息失败：", rows.err());
        return rows.err();
    }
    Json list = Json::array();
    // list and failed are shared by the tasks through references, so both are touched under
    // LiveFiguresLock and must live until Run returns.
    Err failed;
    core::RecoveryGoroutineGroup tasks(kRealTimeTasks);
    for (const auto& row : *rows) {
        const std::string site_id = pub::InterfaceToString(row["site_id"]);
        const int64_t group = pub::InterfaceToInt64(row["load_group_id"]);
        // The id and the group are captured by value, because the loop's locals end before the
        // task may run.
        tasks.Add([&list, &failed, site_id, group] {
            pub::SiteRealTimeInfo info;
            // Set before the try, so a site whose gathering throws is still listed, with default
            // figures.
            info.SiteId = site_id;
            try {
                auto figures = SiteFiguresWithNodes(site_id, group);
                if (!figures.ok()) {
                    std::unique_lock lk(pub::LiveFiguresLock());
                    // Only the first error is kept, and it replaces the whole list in the end. A
                    // thrown exception is just logged.
                    if (!failed) failed = figures.err();
                    return;
                }
                info = std::move(*figures);
            } catch (...) {
                logging::Error(CurrentPanicTrace());
            }
            std::unique_lock lk(pub::LiveFiguresLock());
            // Sites are appended as they finish, so the order of the list can differ from that of
            // the table.
            list.push_back(ToJson(info));
        });
    }
    tasks.Run();
    // Read without the lock, which relies on Run having waited for the tasks.
    if (failed) return failed;
    return list;
}

}  // namespace

ResponsePtr WafmastersiteNodes::GetRealTimeData(core::Request&) {
    // The hand-over holds one result, so the task never waits once the route has stopped waiting.
    auto handover = std::make_shared<std::promise<Result<Json>>>();
    auto result = handover->get_future();
    // The task holds its own share of the promise, so it can still deliver after the route has
    // returned.
    core::RecoveryGo([handover] { handover->set_value(GetRealTimeDataResult()); });
    // A late result is answered with an empty list and success, and is then dropped. A future
    // taken from a promise does not block when destroyed, unlike one from std::async, so the
    // return is immediate.
    if (result.wait_for(kRealTimeWait) != std::future_status::ready) return Success(Json::array());
    auto list = result.get();
    if (!list.ok()) return Fail("获取所有网站实时信息失败：" + list.err().Error());
    return Success(*list);
}

ResponsePtr WafmastersiteNodes::GetSiteAllNode(core::Request& r) {
    GroupParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    // Only the group's online nodes are listed.
    auto rows = pub::M("cluster_nodes")
                    .Field({"sid", "itself", "remark"})
                    .Where("is_online = ? AND group_id = ?", 1, p.load_group_id)
                    .Select();
    if (!rows.ok()) {
        logging::Debug("获取节点列表失败：", rows.err());
        return Fail(rows.err());
    }
    return Success(*rows);
}

ResponsePtr WafmastersiteNodes::TestDelNodeFromLoadGroup(core::Request& r) {
    // node_id is a number here, while the node_id in LogParams is the string that AskNode uses to
    // address a node.
    DelNodeParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    if (Err e = pub::DeleteNodeFromLoadBalance(p.group_id, p.node_id)) return Fail(e);
    return Success("从负载均衡分组删除节点成功");
}

ResponsePtr WafmastersiteNodes::GetSiteLog(core::Request& r) {
    LogParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    // The id becomes part of a file name, so it must be a single path component. types needs no
    // such check, as LiveLogPath only picks one of two fixed endings by it.
    if (!common::IsPlainComponent(p.site_id)) return Fail("参数错误");
    if (!p.OnNode()) {
        auto text = pub::Tail(LiveLogPath(p.site_id, p.types), 1000);
        // A log that cannot be read gives an empty text, not a failure, and so does a node that
        // does not answer.
        return Success(text.ok() ? *text : std::string());
    }
    auto answer = AskNode(p, cluster_core::events::kSiteSyncGetSiteLog);
    if (!answer.ok()) {
        logging::Debug(p.node_id, "同步网站配置失败：", answer.err());
        return Success(std::string());
    }
    // A node may answer with something other than a string; it is turned into text, so the reply
    // has one type in each case.
    return Success(answer->Data.is_string() ? answer->Data.get<std::string>() : pub::InterfaceToString(answer->Data));
}

ResponsePtr WafmastersiteNodes::ClearSiteLog(core::Request& r) {
    LogParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    if (!common::IsPlainComponent(p.site_id)) return Fail("参数错误");
    if (p.OnNode()) {
        // The node's error goes to the log only; the caller gets the same refusal as for a local
        // failure.
        if (auto answer = AskNode(p, cluster_core::events::kSiteSyncClearSiteLog); !answer.ok()) {
            logging::Debug(p.node_id, "清空网站日志失败：", answer.err());
            return Fail("清空日志失败");
        }
    } else {
        // Emptied in place: nginx keeps the file open and goes on writing to it.
        const std::string path = LiveLogPath(p.site_id, p.types);
        // O_CREAT makes a missing log count as cleared, with mode 0644 used only for a new file;
        // O_NOFOLLOW makes the open fail if the log's name is a symbolic link.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return Fail("清空日志失败");
        ::close(fd);
    }
    (void)pub::WriteOptLog(p.site_id + "网站-清空" + (p.types == "error" ? "错误" : "访问") + "日志成功", 8, pub::GetUid(r));
    return Success("清空日志成功");
}

ResponsePtr WafmastersiteNodes::GetLogList(core::Request& r) {
    LogParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    // Here types names a part of the archive directory, so it is checked as well as the id.
    if (!common::IsPlainComponent(p.site_id) || !common::IsPlainComponent(p.types)) return Fail("参数错误");
    if (p.OnNode()) {
        auto answer = AskNode(p, cluster_core::events::kSiteSyncGetFilesInDirectory);
        if (!answer.ok()) {
            logging::Debug(p.node_id, "同步网站配置失败：", answer.err());
            // The same null that LocalArchives gives, so the caller sees no archives whether there
            // are none or the node failed.
            return Success(Json(nullptr));
        }
        return Success(answer->Data);
    }
    return Success(LocalArchives(p.site_id, p.types));
}

ResponsePtr WafmastersiteNodes::DownloadLog(core::Request& r) {
    LogParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    // All three values are joined into one path below, so each must be a single component.
    if (!common::IsPlainComponent(p.site_id) || !common::IsPlainComponent(p.types) ||
        !common::IsPlainComponent(p.filename))
        return Fail("参数错误");
    const std::string file = pub::SiteLogArchiveDir(p.site_id, p.types) + "/" + p.filename;
    // Tested before the delete switch: a request with both set downloads the archive and deletes
    // nothing.
    if (p.download == 1) {
        auto fd = pub::OpenSiteLogArchive(p.site_id, p.types, p.filename);
        if (!fd.ok()) return Fail(fd.err());
        auto d = core::DownloadOpenFile(*fd, p.filename);
        if (!d.ok()) return Fail(d.err());
        return *d;
    }
    // With neither switch on, the reply is a success and nothing has been done.
    if (p.del != 1) return Success("操作成功");
    if (p.OnNode()) {
        auto answer = AskNode(p, cluster_core::events::kSiteSyncClearHistorySiteLog, p.filename);
        if (!answer.ok()) return Fail(answer.err());
        return Success("删除成功");
    }
    // A file that is already gone is an error too, so a repeated delete fails the second time.
    if (::unlink(file.c_str()) != 0) return Fail(Err::FromErrno("remove " + file));
    return Success("删除成功");
}

void GetNodeRealTimeData() {
    // A hung node must not pile runs up: a run that finds one going leaves the work to it.
    static std::atomic<bool> running{false};
    // exchange returns the old value. This return comes before Done is built, so a run that gives
    // way does not clear the flag of the one still going.
    if (running.exchange(true)) return;
    // Clears the flag on every way out, including the early returns below and an exception;
    // otherwise no later run could start.
    struct Done {
        ~Done() { running.store(false); }
    } done;

    std::vector<std::string> site_ids;
    if (Err e = pub::M("site_info").ColumnAs("site_id", site_ids)) {
        logging::Debug("获取网站列表失败1：", e);
        return;
    }
    auto& bus = cluster_core::ClusterUpperSingleton();
    for (const auto& site_id : site_ids) {
        // Read again for each site, as a run can be long and the site may have been deleted or
        // moved to another group since the list was taken.
        auto site = pub::M("site_info").Field({"site_id", "load_group_id"}).Where("site_id = ?", site_id).Order("create_time", "desc").Find();
        if (!site.ok() || site->is_null()) {
            if (!site.ok()) logging::Debug("获取网站信息失败2：", site.err());
            continue;
        }
        const int64_t group = pub::InterfaceToInt64((*site)["load_group_id"]);
        // A site with group 0 has no nodes to ask.
        if (group == 0) continue;
        auto nodes_text = pub::M("load_balance").Where("id = ?", group).Value("nodes");
        if (!nodes_text.ok() || nodes_text->is_null()) continue;
        auto nodes = pub::TransformBack(pub::InterfaceToString(*nodes_text));
        if (!nodes.ok()) {
            logging::Debug("转换数据格式：", nodes.err());
            continue;
        }
        for (const auto& n : *nodes) {
            // Tested before the row is read, which saves a query for a node that is not connected.
            if (!bus.LowerExists(n.Id)) continue;
            auto row = pub::M("cluster_nodes").Field({"sid", "itself"}).Where("type = ? AND sid = ?", 1, n.Id).Find();
            if (!row.ok() || row->is_null()) {
                logging::Debug("获取节点列表失败：", row.ok() ? Err() : row.err());
                continue;
            }
            // The console's own figures are already the starting value in SiteFiguresWithNodes;
            // caching them as a node's would count them twice.
            if (pub::InterfaceToInt64((*row)["itself"]) == 1) continue;
            const std::string sid = pub::InterfaceToString((*row)["sid"]);
            if (!bus.LowerExists(sid)) continue;
            // One push per site and node, one after another, each with its own deadline: 3 sites
            // on 2 silent nodes can take 6 times 2 s, or 12 s, which is longer than the gap
            // between runs.
            auto failed = bus.PushEvents(
                {sid}, cluster_core::events::kSiteSyncGetRealTimeData, Json::array({site_id}),
                [&sid, &site_id](const cluster_core::ClusterMessage& m) -> Err {
                    // The answer must be an object keyed by the site's id. Anything else is
                    // ignored without an error, and the earlier cache entry is left to expire.
                    if (!m.Status || !m.Data.is_object() || !m.Data.contains(site_id)) return {};
                    pub::SiteRealTimeInfo info;
                    // True means the figures could not be read, so nothing is cached.
                    if (FromJson(m.Data[site_id], info)) return {};
                    (void)cache::Set(NodeRealTimeKey(sid, site_id), ToJson(info), kNodeFiguresLifetime);
                    return {};
                },
                Context::WithTimeout(kRealTimePushDeadline));
            // A node that fails is only logged, and the loop goes on to the next one.
            if (failed) logging::Debug(n.Ip, "取实时流量失败：", failed.Joined());
        }
    }
}

void RegisterWafmastersiteNodes() {
    // Static because the registry is given its address, which must stay valid after this function
    // returns.
    static WafmastersiteNodes instance;
    // The routes are registered under the name Wafmastersite, not under the name of their own
    // class.
    core::RegisterModule(&instance, "Wafmastersite",
                         {PL_METHOD(WafmastersiteNodes, SyncTest), PL_METHOD(WafmastersiteNodes, GetRealTimeData),
                          PL_METHOD(WafmastersiteNodes, GetSiteAllNode),
                          PL_METHOD(WafmastersiteNodes, TestDelNodeFromLoadGroup),
                          PL_METHOD(WafmastersiteNodes, GetSiteLog), PL_METHOD(WafmastersiteNodes, ClearSiteLog),
                          PL_METHOD(WafmastersiteNodes, GetLogList), PL_METHOD(WafmastersiteNodes, DownloadLog)});
}

}  // namespace pl::modules
