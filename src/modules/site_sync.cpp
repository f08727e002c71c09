#include "modules/site_sync.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "modules/site_record.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/event_catalogue.h"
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

namespace pl::modules {
namespace {

constexpr const char* kSend = "modify";
constexpr const char* kRemove = "delete";

const char* ActionText(SiteSyncAction a) { return a == SiteSyncAction::kSend ? kSend : kRemove; }

std::string Table(db::MySql& c, const char* name) { return "`" + c.Prefix() + name + "`"; }

// Queues the rows the SELECT gives (node, site, action, time). REPLACE gives a row queued again a
// new id: it moves behind the rows queued since.
Err QueueRows(db::MySql& tx, const std::string& select, const db::Args& args) {
    auto r = tx.Exec("REPLACE INTO " + Table(tx, "wait_sync_nodes") + " (`node_id`, `site_id`, `action`, `create_time`) " +
                         select,
                     false, args);
    if (!r.ok()) {
        logging::Debug("添加同步任务失败：", r.err());
        return r.err();
    }
    return {};
}

}  // namespace

Err QueueSiteSync(db::MySql& tx, int64_t group_id, const std::string& site_id, SiteSyncAction action, int64_t t) {
    const std::string nodes = Table(tx, "cluster_nodes");
    if (action == SiteSyncAction::kSend)
        return QueueRows(tx, "SELECT `sid`, ?, ?, ? FROM " + nodes + " WHERE `group_id` = ? AND `itself` = 0 ORDER BY `id`",
                         {Json(site_id), Json(ActionText(action)), Json(t), Json(group_id)});
    // A node failover holds out of the group still serves the group's sites, and its return
    // sends only the sites the group has then: a removal must reach it now, or never.
    return QueueRows(tx,
                     "SELECT n.`sid`, ?, ?, ? FROM " + nodes + " AS n WHERE n.`itself` = 0 AND (n.`group_id` = ? OR n.`id` IN " +
                         "(SELECT h.`node_id` FROM " + Table(tx, "cluster_corrupt_transfer_help") +
                         " AS h WHERE h.`group_id` = ? AND h.`is_corrupted` = 1)) ORDER BY n.`id`",
                     {Json(site_id), Json(ActionText(action)), Json(t), Json(group_id), Json(group_id)});
}

Err QueueGroupSites(db::MySql& tx, int64_t group_id, SiteSyncAction action, int64_t t, const std::string& sid) {
    const std::string sites = Table(tx, "site_info");
    // One named node is taken as it is: it may be leaving the group in this very transaction.
    if (!sid.empty())
        return QueueRows(tx, "SELECT ?, `site_id`, ?, ? FROM " + sites + " WHERE `load_group_id` = ? ORDER BY `id`",
                         {Json(sid), Json(ActionText(action)), Json(t), Json(group_id)});
    return QueueRows(tx,
                     "SELECT n.`sid`, s.`site_id`, ?, ? FROM " + Table(tx, "cluster_nodes") + " AS n JOIN " + sites +
                         " AS s ON s.`load_group_id` = n.`group_id` WHERE n.`group_id` = ? AND n.`itself` = 0 " +
                         "ORDER BY n.`id`, s.`id`",
                     {Json(ActionText(action)), Json(t), Json(group_id)});
}

Err ConvertSiteSyncQueue(db::MySql& conn) {
    const std::string queue = Table(conn, "wait_sync_nodes");
    auto has = [&](const char* what, const char* name) -> Result<bool> {
        const std::string sql = std::string("SELECT COUNT(*) AS n FROM information_schema.") + what +
                                " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND " +
                                (std::string_view(what) == "COLUMNS" ? "COLUMN_NAME" : "INDEX_NAME") + " = ?";
        auto rows = conn.Query(sql, {Json(conn.Prefix() + "wait_sync_nodes"), Json(name)});
        if (!rows.ok()) return rows.err();
        return !rows->empty() && pub::InterfaceToInt64((*rows)[0]["n"]) > 0;
    };
    auto exec = [&](const std::string& sql) -> Err {
        auto r = conn.Exec(sql);
        return r.ok() ? Err() : r.err();
    };
    auto action = has("COLUMNS", "action");
    if (!action.ok()) return action.err();
    if (!*action) {
        // Rows of the older shape get "" here and are told apart by it below.
        if (Err e = exec("ALTER TABLE " + queue +
                         " ADD COLUMN `action` varchar(16) NOT NULL DEFAULT '' COMMENT "
                         "'modify-发送网站当前配置 delete-从节点删除网站' AFTER `node_id`"))
            return e;
    }
    // A whole-group order becomes one row per site of the node's group; a site id was a deletion.
    // Each step may be repeated after an interruption: the duplicates go before the key is made.
    if (Err e = exec("INSERT INTO " + queue + " (`node_id`, `site_id`, `action`, `create_time`) " +
                     "SELECT w.`node_id`, s.`site_id`, 'modify', w.`create_time` FROM " + queue + " AS w JOIN " +
                     Table(conn, "cluster_nodes") + " AS n ON n.`sid` = w.`node_id` JOIN " + Table(conn, "site_info") +
                     " AS s ON s.`load_group_id` = n.`group_id` WHERE w.`action` = '' AND w.`site_id` = '' " +
                     "ORDER BY w.`id`, s.`id`"))
        return e;
    if (Err e = exec("DELETE FROM " + queue + " WHERE `action` = '' AND `site_id` = ''")) return e;
    if (Err e = exec("UPDATE " + queue + " SET `action` = 'delete' WHERE `action` = ''")) return e;
    auto key = has("STATISTICS", "idx_node_site");
    if (!key.ok()) return key.err();
    if (*key) return {};
    if (Err e = exec("DELETE w1 FROM " + queue + " AS w1 JOIN " + queue +
                     " AS w2 ON w1.`node_id` = w2.`node_id` AND w1.`site_id` = w2.`site_id` AND w1.`id` < w2.`id`"))
        return e;
    return exec("ALTER TABLE " + queue + " ADD UNIQUE KEY `idx_node_site` (`node_id`, `site_id`)");
}

}  // namespace pl::modules

namespace pl::modules {
namespace {

struct QueuedSite {
    int64_t id = 0;
    std::string node_id;
    std::string site_id;
    std::string action;
    PL_RECORD(QueuedSite, PL_FIELD(id, "id"), PL_FIELD(node_id, "node_id"), PL_FIELD(site_id, "site_id"),
              PL_FIELD(action, "action"))
};

// A row whose site cannot be read on the master now (its record or its files): that row waits
// and the node's later rows go on.
struct NotReady {
    std::string text;
};

// The master's store itself failed: the node's delivery stops here and goes on next run.
struct StoreFailed {
    std::string text;
};

// Runs in which each queued row (by id) was found unreadable; a row queued again has a new id
// and starts over.
struct UnreadableRows {
    std::mutex mu;
    std::map<int64_t, int> runs;
};

UnreadableRows& Unreadable() {
    static UnreadableRows u;
    return u;
}

// Counts one more unreadable run for the row; true once it has had its last chance.
bool GiveUp(int64_t id) {
    auto& u = Unreadable();
    std::lock_guard lock(u.mu);
    if (++u.runs[id] < kSiteSyncUnreadableRuns) return false;
    u.runs.erase(id);
    return true;
}

// Forgets the counts of rows no longer queued.
void KeepOnlyCounts(const std::set<int64_t>& queued) {
    auto& u = Unreadable();
    std::lock_guard lock(u.mu);
    std::erase_if(u.runs, [&](const auto& kv) { return !queued.contains(kv.first); });
}

types::SyncSite Removal(const std::string& site_id) {
    types::SyncSite s;
    s.SiteId = site_id;
    s.Types = "delete";
    return s;
}

// What a send row ships now: the site's text, its pause (no text) or, for a site that is gone or
// no longer in the node's group, its removal.
types::SyncSite Content(const std::string& site_id, int64_t group_id) {
    auto row = pub::M("site_info").Field(SiteInfoColumns()).Where("site_id = ?", site_id).Order("create_time", "desc").Find();
    if (!row.ok()) throw StoreFailed{"获取网站信息失败2：" + row.err().Error()};
    if (row->is_null()) return Removal(site_id);
    auto site = SiteJsonToBack(*row);
    if (!site.ok()) throw NotReady{"获取网站信息失败3：" + site.err().Error()};
    if (site->LoadGroupId != group_id) return Removal(site_id);
    types::SyncSite s;
    s.SiteId = site_id;
    s.Types = "modify";
    s.Domains = site->Server.ServerName;
    s.UserInclude = site->Server.UserIncludeText;
    if (site->Status == 0) return s;  // paused: no serving text
    if (!common::IsPlainComponent(site_id)) throw NotReady{"取主配置文件内容：invalid site id " + site_id};
    auto conf = pub::ReadFileBytes(types::NginxVhostDir() + site_id + ".conf");
    if (!conf.ok()) throw NotReady{"取主配置文件内容：" + conf.err().Error()};
    s.MasterConf = *conf;
    if (site->Server.Ssl.IsSsl == 1) {
        const std::string dir = types::NginxCertDir() + site_id + "/";
        auto chain = pub::ReadFileBytes(dir + "fullchain.pem");
        if (!chain.ok()) throw NotReady{"取证书文件内容1：" + chain.err().Error()};
        auto key = pub::ReadFileBytes(dir + "privkey.pem");
        if (!key.ok()) throw NotReady{"取证书文件内容2：" + key.err().Error()};
        s.FullChain = *chain;
        s.PrivateKey = *key;
    }
    return s;
}

Err PushSite(const std::string& sid, const types::SyncSite& site) {
    auto failed = cluster_core::ClusterUpperSingleton().PushEvents(
        {sid}, cluster_core::events::kSiteSyncSyncSiteContent, ToJson(site),
        [](const cluster_core::ClusterMessage& m) -> Err {
            logging::Debug("callback: ", ToJson(m));
            return {};
        });
    return failed.Joined();
}

// Drops the rows of a node that has nothing to receive.
void Drop(const std::string& sid) {
    auto r = pub::M("wait_sync_nodes").Where("node_id = ?", sid).Delete();
    if (!r.ok()) logging::Debug("删除待同步节点失败：", r.err());
}

// Delivers one node's rows in order; the number delivered.
int DeliverNode(const std::string& sid, const std::vector<QueuedSite>& rows, int64_t run_time) {
    auto node = pub::M("cluster_nodes").Field({"id", "itself", "group_id"}).Where("sid = ?", sid).Find();
    if (!node.ok()) {
        logging::Debug("获取节点列表失败：", node.err());
        return 0;
    }
    if (node->is_null()) {
        logging::Debug("获取节点列表失败：节点已删除 ", sid);
        Drop(sid);
        return 0;
    }
    if (pub::InterfaceToInt64((*node)["itself"]) == 1) {
        logging::Debug("当前节点为主控自身，跳过------");
        Drop(sid);
        return 0;
    }
    if (!cluster_core::ClusterUpperSingleton().LowerExists(sid)) {
        logging::Debug("节点已经离线------", sid);
        return 0;
    }
    const int64_t group_id = pub::InterfaceToInt64((*node)["group_id"]);
    std::vector<std::string> site_ids;
    if (Err e = pub::M("site_info").Where("load_group_id = ?", group_id).ColumnAs("site_id", site_ids)) {
        logging::Debug("获取网站列表失败1：", e);
        return 0;
    }
    Json id_map = Json::object();
    for (const auto& id : site_ids) id_map[id] = id;
    auto id_content = JsonEncode(id_map);
    if (!id_content.ok()) {
        logging::Debug("转成string失败：", id_content.err());
        return 0;
    }
    int delivered = 0;
    bool registry_sent = false;
    for (const auto& row : rows) {
        types::SyncSite site;
        try {
            site = row.action == kRemove ? Removal(row.site_id) : Content(row.site_id, group_id);
        } catch (const StoreFailed& e) {
            logging::Debug(sid, "同步网站配置失败：", e.text);
            break;
        } catch (const NotReady& e) {
            if (!GiveUp(row.id)) {
                logging::Debug(sid, "同步网站配置失败，下次再试：", e.text);
                continue;
            }
            logging::Error(sid, "同步网站配置失败，已放弃网站 ", row.site_id, "：", e.text);
            if (auto r = pub::M("wait_sync_nodes").Where("id = ?", row.id).Delete(); !r.ok())
                logging::Debug("删除待同步节点失败：", r.err());
            continue;
        }
        // The group's id registry rides on the first text the node gets in a run.
        if (!registry_sent && !site.MasterConf.empty()) {
            site.SiteIdContent = *id_content;
            registry_sent = true;
        }
        if (Err e = PushSite(sid, site)) {
            logging::Debug(sid, "同步网站配置失败：", e);
            break;
        }
        logging::Debug("同步到被控节点结束:------");
        ++delivered;
        // By id: a row queued again meanwhile has a new one and stays for the next run.
        if (auto r = pub::M("wait_sync_nodes").Where("id = ?", row.id).Delete(); !r.ok()) {
            logging::Debug("删除待同步节点失败：", r.err());
            break;
        }
    }
    if (delivered == 0) return 0;
    logging::Debug(sid, "同步网站配置成功");
    auto stamped = pub::M("cluster_sync_time")
                       .Duplicate({{"last_sync_time", "values(`last_sync_time`)"}})
                       .Insert(Json{{"node_id", pub::InterfaceToInt64((*node)["id"])}, {"type", 2}, {"last_sync_time", run_time}});
    if (!stamped.ok())
        logging::Debug("更新节点同步状态失败：", stamped.err());
    else
        logging::Debug("更新节点同步状态成功");
    return delivered;
}

}  // namespace

void SyncNodeSiteInfo() {
    logging::Debug("开始执行网站配置同步至节点任务-----------");
    const int64_t run_time = clock::Unix();
    std::vector<QueuedSite> rows;
    if (Err e = pub::M("wait_sync_nodes").Field({"id", "node_id", "site_id", "action"}).Order("id", "asc").SelectAs(rows)) {
        logging::Debug("获取待同步节点失败：", e);
        return;
    }
    std::set<int64_t> queued;
    for (const auto& row : rows) queued.insert(row.id);
    KeepOnlyCounts(queued);
    // Each node's rows in queue order; the nodes in the order of their oldest row.
    std::vector<std::string> order;
    std::map<std::string, std::vector<QueuedSite>> by_node;
    for (auto& row : rows) {
        auto& list = by_node[row.node_id];
        if (list.empty()) order.push_back(row.node_id);
        list.push_back(std::move(row));
    }
    int delivered = 0;
    for (const auto& sid : order) delivered += DeliverNode(sid, by_node[sid], run_time);
    // A node's new sites need their settings (site.json) too; an idle queue asks for nothing.
    if (delivered > 0) cluster_core::ToolsSingleton().SyncAll();
    logging::Debug("同步网站配置成功");
}

}  // namespace pl::modules
