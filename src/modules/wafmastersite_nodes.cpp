#include "modules/wafmastersite_nodes.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include "core/cache/cache.h"
#include "core/common/common.h"
#include "core/common/context.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "modules/site_sync.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db_helpers.h"
#include "public/files.h"
#include "public/load_balance.h"
#include "types/load_balance.h"
#include "types/paths.h"
#include "types/sync_site.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// A node that does not answer within this is left out of this run's figures; the next run
// starts 3 s later anyway.
constexpr std::chrono::seconds kRealTimePushDeadline{2};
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

struct LogParams {
    std::string site_id;
    std::string types;
    std::string filename;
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

// One site's live figures as a node answers them.
struct SiteFigures {
    std::string site_id;
    int64_t access_num = 0;
    int64_t interception_num = 0;
    int64_t real_time_send = 0;
    int64_t real_time_recv = 0;
    PL_RECORD(SiteFigures, PL_FIELD(site_id, "site_id"), PL_FIELD(access_num, "access_num"),
              PL_FIELD(interception_num, "interception_num"), PL_FIELD(real_time_send, "real_time_send"),
              PL_FIELD(real_time_recv, "real_time_recv"))
};

struct ArchiveEntry {
    std::string name;
    int64_t timestamp = 0;
    int64_t size = 0;
    PL_RECORD(ArchiveEntry, PL_FIELD(name, "name"), PL_FIELD(timestamp, "timestamp"), PL_FIELD(size, "size"))
};

std::string LiveLogPath(const std::string& site_id, const std::string& types) {
    return types::NginxLogDir() + site_id + (types == "error" ? ".error.log" : ".log");
}

std::string ArchiveDir(const std::string& site_id, const std::string& types) {
    return types::HistoryBackupDir() + "logs/" + site_id + "/" + types + "_log";
}

// One event to the node; its answer (whatever its status) is handed back here, never through a
// shared place, so two readers at once each get their own.
Result<cluster_core::ClusterMessage> AskNode(const LogParams& p, const std::string& uri, const std::string& file_name = {}) {
    types::SyncSite s;
    s.SiteId = p.site_id;
    s.Types = p.types;
    s.FileName = file_name;
    std::optional<cluster_core::ClusterMessage> answer;
    auto failed = cluster_core::ClusterUpperSingleton().PushEvents(
        {p.node_id}, uri, ToJson(s), [&answer](const cluster_core::ClusterMessage& m) -> Err {
            answer = m;
            return {};
        });
    logging::Error("同步到被控节点结束:------");
    if (Err e = failed.Of(p.node_id); e || failed.Whole()) return e ? e : failed.Whole();
    if (!answer) return Err("no answer");
    return *answer;
}

Result<Json> LocalArchives(const std::string& dir) {
    std::vector<ArchiveEntry> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return Err(ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return Err(ec.message());
        struct stat st {};
        const std::string path = it->path().string();
        if (::stat(path.c_str(), &st) != 0) return Err::FromErrno("stat " + path);
        if (S_ISDIR(st.st_mode)) continue;
        out.push_back({it->path().filename().string(), static_cast<int64_t>(st.st_mtime), static_cast<int64_t>(st.st_size)});
    }
    if (out.empty()) return Json(nullptr);
    std::sort(out.begin(), out.end(), [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.timestamp > b.timestamp; });
    return ToJson(out);
}

}  // namespace

std::string NodeRealTimeKey(const std::string& sid, const std::string& site_id) { return "realTimeData_" + sid + site_id; }

ResponsePtr WafmastersiteNodes::SyncTest(core::Request&) {
    SyncNodeSiteInfo();
    return Success("同步网站配置已执行");
}

ResponsePtr WafmastersiteNodes::GetSiteAllNode(core::Request& r) {
    GroupParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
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
    DelNodeParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    if (Err e = pub::DeleteNodeFromLoadBalance(p.group_id, p.node_id)) return Fail(e);
    return Success("从负载均衡分组删除节点成功");
}

ResponsePtr WafmastersiteNodes::GetSiteLog(core::Request& r) {
    LogParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    if (!common::IsPlainComponent(p.site_id)) return Fail("参数错误");
    if (!p.OnNode()) {
        auto text = pub::Tail(LiveLogPath(p.site_id, p.types), 1000);
        return Success(text.ok() ? *text : std::string());
    }
    auto answer = AskNode(p, "SiteSync/GetSiteLog");
    if (!answer.ok()) {
        logging::Debug(p.node_id, "同步网站配置失败：", answer.err());
        return Success(std::string());
    }
    return Success(answer->Data.is_string() ? answer->Data.get<std::string>() : pub::InterfaceToString(answer->Data));
}

ResponsePtr WafmastersiteNodes::ClearSiteLog(core::Request& r) {
    LogParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    if (!common::IsPlainComponent(p.site_id)) return Fail("参数错误");
    if (p.OnNode()) {
        if (auto answer = AskNode(p, "SiteSync/ClearSiteLog"); !answer.ok()) {
            logging::Debug(p.node_id, "清空网站日志失败：", answer.err());
            return Fail("清空日志失败");
        }
    } else {
        // Emptied in place: nginx keeps the file open and goes on writing to it.
        const std::string path = LiveLogPath(p.site_id, p.types);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return Fail("清空日志失败");
        ::close(fd);
    }
    (void)pub::WriteOptLog(p.site_id + "网站-清空" + (p.types == "error" ? "错误" : "访问") + "日志成功", 8, pub::GetUid(r));
    return Success("清空日志成功");
}

ResponsePtr WafmastersiteNodes::GetLogList(core::Request& r) {
    LogParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    if (!common::IsPlainComponent(p.site_id) || !common::IsPlainComponent(p.types)) return Fail("参数错误");
    if (p.OnNode()) {
        auto answer = AskNode(p, "SiteSync/GetFilesInDirectory");
        if (!answer.ok()) {
            logging::Debug(p.node_id, "同步网站配置失败：", answer.err());
            return Success(Json(nullptr));
        }
        return Success(answer->Data);
    }
    auto list = LocalArchives(ArchiveDir(p.site_id, p.types));
    return Success(list.ok() ? *list : Json(nullptr));
}

ResponsePtr WafmastersiteNodes::DownloadLog(core::Request& r) {
    LogParams p;
    if (Err e = core::GetParamsFromRequestToStruct(r, p)) return Fail(e);
    if (!common::IsPlainComponent(p.site_id) || !common::IsPlainComponent(p.types) ||
        !common::IsPlainComponent(p.filename))
        return Fail("参数错误");
    const std::string file = ArchiveDir(p.site_id, p.types) + "/" + p.filename;
    if (p.download == 1) {
        auto d = core::DownloadFile(file, p.filename);
        if (!d.ok()) return Fail(d.err());
        return *d;
    }
    if (p.del != 1) return Success("操作成功");
    if (p.OnNode()) {
        auto answer = AskNode(p, "SiteSync/ClearHistorySiteLog", p.filename);
        if (!answer.ok()) return Fail(answer.err());
        return Success("删除成功");
    }
    if (::unlink(file.c_str()) != 0) return Fail(Err::FromErrno("remove " + file));
    return Success("删除成功");
}

void GetNodeRealTimeData() {
    // A hung node must not pile runs up: a run that finds one going leaves the work to it.
    static std::atomic<bool> running{false};
    if (running.exchange(true)) return;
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
        auto site = pub::M("site_info").Field({"site_id", "load_group_id"}).Where("site_id = ?", site_id).Order("create_time", "desc").Find();
        if (!site.ok() || site->is_null()) {
            if (!site.ok()) logging::Debug("获取网站信息失败2：", site.err());
            continue;
        }
        const int64_t group = pub::InterfaceToInt64((*site)["load_group_id"]);
        if (group == 0) continue;
        auto nodes_text = pub::M("load_balance").Where("id = ?", group).Value("nodes");
        if (!nodes_text.ok() || nodes_text->is_null()) continue;
        auto nodes = pub::TransformBack(pub::InterfaceToString(*nodes_text));
        if (!nodes.ok()) {
            logging::Debug("转换数据格式：", nodes.err());
            continue;
        }
        for (const auto& n : *nodes) {
            if (!bus.LowerExists(n.Id)) continue;
            auto row = pub::M("cluster_nodes").Field({"sid", "itself"}).Where("type = ? AND sid = ?", 1, n.Id).Find();
            if (!row.ok() || row->is_null()) {
                logging::Debug("获取节点列表失败：", row.ok() ? Err() : row.err());
                continue;
            }
            if (pub::InterfaceToInt64((*row)["itself"]) == 1) continue;
            const std::string sid = pub::InterfaceToString((*row)["sid"]);
            if (!bus.LowerExists(sid)) continue;
            auto failed = bus.PushEvents(
                {sid}, "SiteSync/GetRealTimeData", Json::array({site_id}),
                [&sid, &site_id](const cluster_core::ClusterMessage& m) -> Err {
                    if (!m.Status || !m.Data.is_object() || !m.Data.contains(site_id)) return {};
                    SiteFigures info;
                    if (FromJson(m.Data[site_id], info)) return {};
                    (void)cache::Set(NodeRealTimeKey(sid, site_id), ToJson(info), kNodeFiguresLifetime);
                    return {};
                },
                Context::WithTimeout(kRealTimePushDeadline));
            if (failed) logging::Debug(n.Ip, "取实时流量失败：", failed.Joined());
        }
    }
}

void RegisterWafmastersiteNodes() {
    static WafmastersiteNodes instance;
    core::RegisterModule(&instance, "Wafmastersite",
                         {PL_METHOD(WafmastersiteNodes, SyncTest), PL_METHOD(WafmastersiteNodes, GetSiteAllNode),
                          PL_METHOD(WafmastersiteNodes, TestDelNodeFromLoadGroup),
                          PL_METHOD(WafmastersiteNodes, GetSiteLog), PL_METHOD(WafmastersiteNodes, ClearSiteLog),
                          PL_METHOD(WafmastersiteNodes, GetLogList), PL_METHOD(WafmastersiteNodes, DownloadLog)});
}

}  // namespace pl::modules
