#include "modules/site_sync.h"

#include <set>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "modules/site_record.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db/mysql.h"
#include "public/db/query.h"
#include "public/files.h"
#include "types/paths.h"
#include "types/site.h"
#include "types/sync_site.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::modules {

Err AddSiteSyncData(db::MySql& tx, int64_t group_id, const std::string& site_id, int64_t t) {
    auto nodes = tx.NewQuery().Table("cluster_nodes").Field({"sid"}).Where("group_id = ?", group_id).Select();
    if (!nodes.ok()) {
        logging::Debug("取负载均衡分组节点失败1：", nodes.err());
        return nodes.err();
    }
    logging::Debug("clusterNodes:", *nodes);
    for (const auto& node : *nodes) {
        logging::Debug("node:", node);
        const std::string sid = pub::InterfaceToString(node["sid"]);
        auto queued = tx.NewQuery().Table("wait_sync_nodes").Where("node_id", sid).Count(true);
        if (!queued.ok()) return queued.err();
        Json row = Json::object();
        row["node_id"] = sid;
        row["site_id"] = site_id;
        row["create_time"] = t;
        if (*queued > 0) {
            logging::Debug("更新节点：", sid);
            if (auto r = tx.NewQuery().Table("wait_sync_nodes").Where("node_id", sid).Update(row); !r.ok()) return r.err();
        } else {
            logging::Debug("新增节点：", sid);
            if (auto r = tx.NewQuery().Table("wait_sync_nodes").Insert(row); !r.ok()) return r.err();
        }
    }
    logging::Debug("添加同步任务成功---222");
    return {};
}

}  // namespace pl::modules

namespace pl::modules {
namespace {

struct QueuedOrder {
    std::string node_id;
    std::string site_id;
    int64_t create_time = 0;
    PL_RECORD(QueuedOrder, PL_FIELD(node_id, "node_id"), PL_FIELD(site_id, "site_id"),
              PL_FIELD(create_time, "create_time"))
};

// Ends the run: the order and every later one stay queued.
struct RunEnds {
    std::string text;
};

Err PushSite(const std::string& sid, const types::SyncSite& site) {
    auto failed = cluster_core::ClusterUpperSingleton().PushEvents(
        {sid}, cluster_core::events::kSiteSyncSyncSiteContent, ToJson(site),
        [](const cluster_core::ClusterMessage& m) -> Err {
            logging::Debug("callback: ", ToJson(m));
            return {};
        });
    return failed.Joined();
}

// The modify events of every running site of the group, the first carrying the site id list.
// A paused site has no vhost text and is left out; the others still go.
Err SendGroup(const std::string& sid, const std::vector<std::string>& site_ids, const std::string& id_content) {
    bool first = true;
    for (const auto& site_id : site_ids) {
        auto row = pub::M("site_info").Field(SiteInfoColumns()).Where("site_id = ?", site_id).Order("create_time", "desc").Find();
        if (!row.ok()) throw RunEnds{"获取网站信息失败2：" + row.err().Error()};
        if (row->is_null()) continue;  // deleted meanwhile: its own delete order follows
        auto site = SiteJsonToBack(*row);
        if (!site.ok()) throw RunEnds{"获取网站信息失败3：" + site.err().Error()};
        if (site->Status == 0) {
            logging::Debug("网站已暂停，跳过：", site_id);
            continue;
        }
        if (!common::IsPlainComponent(site_id)) throw RunEnds{"取主配置文件内容：invalid site id " + site_id};
        auto conf = pub::ReadFileBytes(types::NginxVhostDir() + site_id + ".conf");
        if (!conf.ok()) throw RunEnds{"取主配置文件内容：" + conf.err().Error()};
        types::SyncSite s;
        s.SiteId = site_id;
        s.Types = "modify";
        s.Domains = site->Server.ServerName;
        s.UserInclude = site->Server.UserIncludeText;
        s.MasterConf = *conf;
        if (site->Server.Ssl.IsSsl == 1) {
            const std::string dir = types::NginxCertDir() + site_id + "/";
            auto chain = pub::ReadFileBytes(dir + "fullchain.pem");
            if (!chain.ok()) throw RunEnds{"取证书文件内容1：" + chain.err().Error()};
            auto key = pub::ReadFileBytes(dir + "privkey.pem");
            if (!key.ok()) throw RunEnds{"取证书文件内容2：" + key.err().Error()};
            s.FullChain = *chain;
            s.PrivateKey = *key;
        }
        if (first) s.SiteIdContent = id_content;
        first = false;
        if (Err e = PushSite(sid, s)) return e;
        logging::Debug("同步到被控节点结束:------");
    }
    return {};
}

// One node's order; false when the run must end.
bool RunOrder(const QueuedOrder& order, int64_t run_time) {
    const std::string& sid = order.node_id;
    auto node = pub::M("cluster_nodes").Field({"id", "itself"}).Where("sid = ?", sid).Find();
    if (!node.ok() || node->is_null()) {
        logging::Debug("获取节点列表失败：", node.ok() ? Err() : node.err());
        return true;
    }
    if (pub::InterfaceToInt64((*node)["itself"]) == 1) {
        logging::Debug("当前节点为主控自身，跳过------");
        return true;
    }
    const int64_t node_id = pub::InterfaceToInt64((*node)["id"]);
    if (!cluster_core::ClusterUpperSingleton().LowerExists(sid)) {
        logging::Debug("节点已经离线------", sid);
        return true;
    }
    auto group = pub::M("cluster_nodes").Field({"group_id"}).Where("sid = ? AND is_online = ?", sid, 1).Find();
    if (!group.ok()) {
        logging::Debug("获取节点负载均衡组失败1：", group.err());
        return false;
    }
    if (group->is_null()) {
        logging::Debug("获取节点负载均衡组失败2：");
        return true;
    }
    std::vector<std::string> site_ids;
    if (Err e = pub::M("site_info").Where("load_group_id = ?", pub::InterfaceToInt64((*group)["group_id"])).ColumnAs("site_id", site_ids)) {
        logging::Debug("获取网站列表失败1：", e);
        return false;
    }
    Json id_map = Json::object();
    for (const auto& id : site_ids) id_map[id] = id;
    auto id_content = JsonEncode(id_map);
    if (!id_content.ok()) {
        logging::Debug("转成string失败：", id_content.err());
        return false;
    }
    try {
        if (!order.site_id.empty()) {
            types::SyncSite del;
            del.SiteId = order.site_id;
            del.Types = "delete";
            if (Err e = PushSite(sid, del)) {
                logging::Debug(sid, "同步网站配置失败：", e);
                return true;
            }
        } else if (Err e = SendGroup(sid, site_ids, *id_content)) {
            logging::Debug(sid, "同步网站配置失败：", e);
            return false;
        }
    } catch (const RunEnds& end) {
        logging::Debug(end.text);
        return false;
    }
    // Only the order that was sent: one queued meanwhile (rewritten in place) stays for the next run.
    auto removed = pub::M("wait_sync_nodes")
                       .Where("node_id = ? AND site_id = ? AND create_time = ?", sid, order.site_id, order.create_time)
                       .Delete();
    if (!removed.ok()) {
        logging::Debug("删除待同步节点失败：", removed.err());
        return false;
    }
    logging::Debug(sid, "同步网站配置成功");
    auto stamped = pub::M("cluster_sync_time")
                       .Duplicate({{"last_sync_time", "values(`last_sync_time`)"}})
                       .Insert(Json{{"node_id", node_id}, {"type", 2}, {"last_sync_time", run_time}});
    if (!stamped.ok()) {
        logging::Debug("更新节点同步状态失败：", stamped.err());
        return false;
    }
    logging::Debug("更新节点同步状态成功");
    return true;
}

}  // namespace

void SyncNodeSiteInfo() {
    logging::Debug("开始执行网站配置同步至节点任务-----------");
    const int64_t run_time = clock::Unix();
    std::vector<QueuedOrder> orders;
    if (Err e = pub::M("wait_sync_nodes").Field({"node_id", "site_id", "create_time"}).Order("id", "asc").SelectAs(orders)) {
        logging::Debug("获取待同步节点失败：", e);
        return;
    }
    std::set<std::string> done;
    for (const auto& order : orders) {
        cluster_core::ToolsSingleton().SyncAll();
        if (!done.insert(order.node_id).second) continue;  // a node's rows all carry one order
        if (!RunOrder(order, run_time)) return;
    }
    logging::Debug("同步网站配置成功");
}

}  // namespace pl::modules
