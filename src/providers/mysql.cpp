/*
 * Builds the console's MySQL schema in one of two sequences, each on a connection from
 * MySqlWithClose between Begin and Commit. Embedded scripts run first, then the table steps; a
 * step whose error is tested ends the sequence with a log line and a rollback. MySQL commits
 * implicitly at CREATE TABLE and ALTER TABLE, so tables made before a failure stay, and the next
 * start has to pass over them. On a master the cluster sequence also creates the default
 * load-balance group and registers the console's own node through the pusher, which must be set
 * beforehand.
 */
#include "providers/mysql.h"

#include <mutex>
#include <string>

#include "core/authorization/server_id.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "modules/site_sync.h"
#include "providers/scripts.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db/mysql.h"
#include "public/load_balance.h"
#include "types/cluster_node_detail.h"
#include "types/load_balance.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::providers {
namespace {

// Ends in a slash because paths are appended to it directly.
constexpr std::string_view kFolder = "mysql_scripts/";

std::mutex g_pusher_mu;
SelfEventPusher g_pusher;

// Returns a copy, so the pusher runs with the mutex released; a handler that calls
// SetSelfEventPusher would otherwise lock it twice.
SelfEventPusher Pusher() {
    std::lock_guard lk(g_pusher_mu);
    return g_pusher;
}

// Builds the report line of a failed script, for example
// "mysql_scripts/create_table_cluster_ssl_info.sql <error>" and a newline.
std::string ScriptLine(std::string_view path, const Err& e) {
    return std::string(kFolder) + std::string(path) + " " + e.Error() + "\n";
}

// The node's details as stored: decoded as the facts record, then its stored text.
Result<std::string> NodeDetailText(const Json& data) {
    types::ClusterNodeDetail detail;
    // Data that does not decode into the record ends here, so the detail column takes only text
    // produced from the typed record.
    if (auto e = FromJson(data, detail)) return e;
    return types::NodeDetailText(detail);
}

// Registers the master's own node and adds it to the default group.
Err RegisterMasterNode(bool status, const Json& data) {
    // A failed reply, or details that do not decode, end the registration without an error and
    // without a row.
    if (!status) return {};
    auto detail = NodeDetailText(data);
    if (!detail.ok()) return {};
    Json row = JsonRecord();
    row["status"] = 1;
    row["is_online"] = 1;
    // Marks the console's own row; the lookup below and the test in addDefaultLoadBalance both
    // find it by this flag.
    row["itself"] = 1;
    row["sid"] = authorization::SID();
    row["remark"] = "主控节点";
    // detail and create_time are absent from the Duplicate list below, so a row that already
    // exists keeps its stored values for both.
    row["detail"] = *detail;
    row["create_time"] = clock::Unix();
    (void)pub::M("cluster_nodes")
        .Duplicate({{"status", "VALUES(`status`)"},
                    {"is_online", "VALUES(`is_online`)"},
                    {"itself", "VALUES(`itself`)"},
                    {"remark", "VALUES(`remark`)"}})
        .Insert(row);

    // The id is read back by the itself flag because the insert's result is dropped; this serves a
    // new row and an updated one alike.
    auto self = pub::M("cluster_nodes").Field({"id"}).Where("itself=?", 1).Find();
    if (!self.ok()) {
        logging::Debug("获添加主控节点到默认负载均衡分组失败1：", self.err());
        return self.err();
    }
    // Null means no row carries the flag, so there is no id to put into the group.
    if (self->is_null()) return {};
    // 1 is the group id whose existence addDefaultLoadBalance tests.
    if (auto e = pub::AddNodeToLoadBalance(1, pub::InterfaceToInt64((*self)["id"]))) {
        logging::Debug("添加主控节点到默认负载均衡分组失败2：", e);
        return e;
    }
    logging::Debug("添加主控节点到默认负载均衡分组成功-------");
    return {};
}

}  // namespace

// An empty function is accepted and counts as no bus: addDefaultLoadBalance then only logs.
void SetSelfEventPusher(SelfEventPusher pusher) {
    std::lock_guard lk(g_pusher_mu);
    g_pusher = std::move(pusher);
}

Err mysqlProvider::executeScript(db::MySql& conn, std::string_view path) {
    return ExecEmbeddedScript(conn, std::string(kFolder) + std::string(path));
}

// executeScript adds kFolder itself, so it gets the path below that folder. With "single", lead is
// "single/", the folder listed is "mysql_scripts/single/" and a file a.sql is passed on as
// "single/a.sql"; with an empty sub-folder, lead stays empty.
Err mysqlProvider::runScripts(db::MySql& conn, std::string_view sub_folder) {
    const std::string lead = sub_folder.empty() ? std::string() : std::string(sub_folder) + "/";
    return RunEmbeddedFolder(std::string(kFolder) + lead,
                             [&](std::string_view file) { return executeScript(conn, lead + std::string(file)); });
}

Err mysqlProvider::addFieldToSiteInfo(db::MySql& conn) {
    auto r = conn.Exec(
        "ALTER TABLE `site_info` ADD COLUMN `is_single_waf` INT DEFAULT 0 COMMENT '是否单机版 0-集群版主控 "
        "1-集群版被控 2-单机版'");
    // The ALTER is sent at every start, and the server's duplicate-column message is what tells
    // that the column is there. The column name is part of the matched text, so renaming the
    // column means changing both places.
    if (r.ok() || r.err().Error().find("Duplicate column name 'is_single_waf'") != std::string::npos) return {};
    logging::Error("site_info表添加is_single_waf字段失败：", r.err());
    return r.err();
}

Err mysqlProvider::addCreateTimeIndexToSiteInfo(db::MySql& conn) {
    // Without it a page of the site list sorts the whole table.
    auto r = conn.Exec("ALTER TABLE `site_info` ADD INDEX `idx_createTime` (`create_time`)");
    // Same rule as for the column: the index name in the ALTER and in the matched message must
    // stay equal.
    if (r.ok() || r.err().Error().find("Duplicate key name 'idx_createTime'") != std::string::npos) return {};
    logging::Error("site_info表添加create_time索引失败：", r.err());
    return r.err();
}

Err mysqlProvider::CreateDatabases() {
    auto r = pub::MySqlWithClose([](db::MySql& conn) -> Result<Json> {
        logging::Debug("正在初始化Mysql数据库数据");
        if (auto e = conn.Begin()) {
            logging::Debug("初始化Mysql数据库数据失败：", e);
            return e;
        }
        // Logs, rolls back and hands the same error on, so a step can end the sequence in one
        // return.
        auto fail = [&](const char* text, const Err& e) -> Result<Json> {
            logging::Error(text, e);
            (void)conn.Rollback();
            return e;
        };
        if (auto e = runScripts(conn, "single")) return fail("初始化MySQL数据库失败：", e);
        if (auto e = CreateChartHelpTable(conn)) return fail("创建图表统计辅助表失败：", e);
        // These four lie at the top of the script folder, outside "single", so this sequence names
        // them one by one. The cluster sequence reaches them by running the whole top folder.
        for (const char* script : {"create_table_cluster_ssl_email.sql", "create_table_cluster_ssl_info.sql",
                                   "create_table_cluster_site_info.sql", "create_table_cluster_site_check.sql"}) {
            if (auto e = executeScript(conn, script)) {
                const std::string line = ScriptLine(script, e);
                logging::Debug("创建证书信息表、网站信息表、网站检测表异常：", line);
                (void)conn.Rollback();
                // Carries the script's path with the error, so the caller can tell which of the
                // four failed.
                return Err(line);
            }
        }
        // The next two steps alter site_info, which has to exist by now, so they stay behind the
        // scripts.
        if (auto e = addFieldToSiteInfo(conn)) return fail("网站列表增加字段异常：", e);
        if (auto e = addCreateTimeIndexToSiteInfo(conn)) return fail("网站列表增加索引异常：", e);
        if (auto e = createTableSiteReturnDomainCheck(conn)) return fail("回源域名检测表初始化异常：", e);
        logging::Debug("Mysql数据库数据初始化成功");
        if (auto e = conn.Commit()) return e;
        return Json(nullptr);
    });
    return r.err();
}

Err mysqlProvider::CreateDatabasesForCluster() {
    auto r = pub::MySqlWithClose([](db::MySql& conn) -> Result<Json> {
        logging::Debug("正在初始化集群MySQL数据库数据...");
        if (auto e = conn.Begin()) {
            logging::Debug("初始化集群MySQL数据库数据失败：", e);
            return e;
        }
        auto fail = [&](const char* text, const Err& e) -> Result<Json> {
            logging::Error(text, e);
            (void)conn.Rollback();
            return e;
        };
        // An empty sub-folder means the files directly in the script folder; those in "single" are
        // skipped.
        if (auto e = runScripts(conn, "")) return fail("初始化集群MySQL数据库失败：", e);
        if (auto e = modules::ConvertSiteSyncQueue(conn)) return fail("转换待同步节点队列失败：", e);
        if (auto e = CreateChartHelpTable(conn)) return fail("创建图表统计辅助表失败：", e);

        // Each of these logs its own failure; one failing table does not keep the others.
        for (auto* step : {&createTableMethod, &createTableRequestUri, &createTableIP, &createTableUA,
                           &createTableFilterRule, &createTableIncomingValue, &createTableGetHttpLog,
                           &createTableHttpLogPath, &createTableBlockType, &createTableRequestMapArea,
                           &createTableInterceptMapArea, &createTableRequestMapIP, &createTableInterceptMapIP,
                           &createTableRequestTrend, &createTableDayCounts, &createTableSlowLog,
                           &createTableTotalLogAllMerge, &createTableBlockingIpAllmerge, &createTableTotalLogAll_2,
                           &createTableBlockingIpAll_2})
            (void)step(conn);
        (void)addDefaultLoadBalance();

        if (auto e = addFieldToSiteInfo(conn)) return fail("主控汇总数据表初始化异常：", e);
        if (auto e = addCreateTimeIndexToSiteInfo(conn)) return fail("主控汇总数据表初始化异常：", e);
        if (auto e = createTableSiteReturnDomainCheck(conn)) return fail("回源域名检测表初始化异常：", e);
        logging::Debug("初始化集群MySQL数据库数据成功");
        if (auto e = conn.Commit()) return e;
        return Json(nullptr);
    });
    return r.err();
}

Err mysqlProvider::addDefaultLoadBalance() {
    if (cluster_core::ClusterState() != 1) return {};
    // Makes the step a one-time one: the node registration below is reached only in a run that has
    // just created the group.
    if (pub::M("load_balance").Where("id=?", 1).Exists()) return {};

    types::MasterLoadBalanceAll group;
    group.Name = std::string(pub::kDefaultLoadGroupName);
    group.Ps = std::string(pub::kDefaultLoadGroupName);
    group.CreateTime = clock::Unix();
    if (auto e = pub::CreateLoadBalanceByPublic(group)) {
        logging::Debug("创建默认负载均衡分组失败：", e);
        return e;
    }
    logging::Debug("创建默认负载均衡分组成功-------");

    // Looks for a row with both this console's sid and the itself flag; only without one are the
    // node's details requested.
    if (!pub::M("cluster_nodes").Where("sid", authorization::SID()).Where("itself=?", 1).Exists()) {
        // The bus calls RegisterMasterNode before push returns, so the registration has ended by
        // the next line.
        if (auto push = Pusher()) {
            (void)push(cluster_core::events::kSystemGetSystemInfo, RegisterMasterNode);
        } else {
            logging::Debug("获添加主控节点到默认负载均衡分组失败1：", "cluster event bus is not running");
        }
    }
    // Only a failure to create the group is returned; the outcome of the registration does not
    // change the result.
    return {};
}

}  // namespace pl::providers
