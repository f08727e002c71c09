// The MySQL schema start-up in each role, on a private MariaDB database per test.
#include "providers/mysql.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/authorization/server_id.h"
#include "core/common/json.h"
#include "modules/site_sync.h"
#include "providers/cron.h"
#include "providers/installer.h"
#include "providers/main.h"
#include "public/convert.h"
#include "public/db/mysql.h"
#include "public/scheduler.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace pl::providers {
namespace {

using namespace std::chrono_literals;
using pl::testing::CountOf;
using pl::testing::DebugLog;
using pl::testing::Installer;
using pl::testing::LocalTime;
using pl::testing::LocalUnix;
using pl::testing::ManualClock;
using pl::testing::WaitUntil;

// The tests compare the whole set, so an extra table fails them just as a missing one does. It is
// also the grant list in StandaloneStopsAtAFailingScript: a table added to the standalone schema
// has to be added here too, or the restricted user is refused when creating it.
const std::set<std::string> kStandaloneTables = {
    "plwaf_realtime_history", "plwaf_disk_realtime_history", "cluster_chart_help", "ssl_email",
    "ssl_info", "site_info", "site_check", "site_return_domain_check"};

// The master's tables at start, with the monthly tables of December 2027 and January 2028.
std::set<std::string> MasterTables() {
    // The four names ending in 202712 and 202801 hold just while the clock stands in December
    // 2027, so a test that compares with this set first puts a ManualClock on 10 December 2027.
    // The two _merge names carry no month and do not depend on the clock.
    return {"cluster_rule_hit", "cluster_node_rule_hit", "cluster_sync_time", "cluster_corrupt_transfer_help", "dns_info", "load_balance",
            "cluster_node_qps_per_minutes", "cluster_node_resource_time_per_minutes",
            "cluster_node_website_flow_per_minutes", "cluster_node_errcode_per_minutes",
            "cluster_node_system_per_minutes", "cluster_node_disk_per_minutes", "cluster_nodes", "cluster_link_tokens",
            "site_check",
            "site_info", "ssl_email", "ssl_info", "wait_sync_nodes", "cluster_chart_help", "method", "request_uri",
            "ip", "user_agent", "filter_rule", "incoming_value", "get_http_log", "http_log_path", "block_type",
            "cluster_request_map_area", "cluster_intercept_map_area", "cluster_request_map_ip",
            "cluster_intercept_map_ip", "cluster_request_trend", "cluster_day_counts", "cluster_slow_log",
            "cluster_totla_log_all_merge", "cluster_blocking_ip_all_merge", "cluster_totla_log_all202712",
            "cluster_totla_log_all202801", "cluster_blocking_ip_all202712", "cluster_blocking_ip_all202801",
            "site_return_domain_check"};
}

// Runs the start-up against a private database and looks at the result through admin_, a separate
// connection that does not depend on the configuration under test. A test first writes the role
// and mysql.json, then calls StartUp, and StartAgain where a repeated start matters. Several tests
// also read the debug log, because a failing schema step is logged there and does not stop the
// start-up.
class MySqlSchema : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before anything runs, since tests count success lines in the debug log as well as
        // look for failures.
        logging::SetLevelForTest(logging::kDebug);
        auto env = pl::testing::GetMySqlEnv();
        ASSERT_TRUE(env);
        env_ = *env;
        // The database has to exist before admin_ opens, because that connection is made on its
        // name.
        db_ = std::make_unique<pl::testing::PrivateDatabase>(env_);
        admin_ = pl::testing::OpenMySql(env_, db_->name());
        ASSERT_TRUE(admin_);
        // Installer::MySql later writes the password file into conf.d/waf, which this call creates
        // as the parent of the rule and config folders.
        Installer::EngineFolders();
        Installer::Sqlite();
        // A certificate pair exists, so the start-up's certificate step has nothing to make.
        pl::testing::WriteText(common::AbsPath("./ssl/certificate.pem"), "certificate");
        pl::testing::WriteText(common::AbsPath("./ssl/privateKey.pem"), "key", 0600);
        // The start-up also files the scheduled jobs; this test is about the schema only.
        testing::SetBodyOverride([](const JobRow&) -> JobBody { return [] {}; });
    }
    void TearDown() override {
        // The master test's pusher holds a reference to a counter in the test body. Clearing it
        // here keeps a later start-up from calling into a frame that is gone.
        SetSelfEventPusher(nullptr);
        // A failed assertion in SetUp skips the test body but still leads here, so admin_ may be
        // null.
        if (admin_) admin_->Close();
        // Users belong to the server and not to the private database, so they have to be dropped
        // by name. IF EXISTS covers a name that was noted although its CREATE USER failed.
        for (const auto& u : users_) pl::testing::OpenMySql(env_)->Exec("DROP USER IF EXISTS '" + u + "'@'%'");
        // Released after admin_ has closed, so the fixture's own connection is no longer using the
        // database.
        db_.reset();
    }

    // The program's start-up steps that touch the databases, in their order.
    void StartUp() {
        Init();
        Provide();
    }
    // A later start in the same process: the providers are filed and run again.
    void StartAgain() {
        // Provide empties the lists it runs. Without filing again, the second start would do
        // nothing and the comparisons after it would pass without testing anything.
        RegisterProviders();
        Provide();
    }

    std::set<std::string> Tables() {
        std::set<std::string> out;
        // Asks the server's catalogue and not the program, so a table counts when it really
        // exists. The alias fixes the key under which the row is read below.
        auto rows = admin_->Query("SELECT table_name AS t FROM information_schema.tables WHERE table_schema = ?",
                                  {db_->name()});
        for (const auto& r : *rows) out.insert(r["t"].get<std::string>());
        return out;
    }
    // Every column and index of the database, for comparing two starts.
    std::set<std::string> Schema() {
        // Begins with the table names and adds one string per column and per index part, so that
        // two starts can be compared with a single set equality.
        std::set<std::string> out = Tables();
        // CONCAT_WS leaves out NULL arguments. Without the IFNULL a column with no default would
        // yield a shorter string that says nothing about its default; with it the place holds '-'.
        auto cols = admin_->Query(
            "SELECT CONCAT_WS(' ', table_name, column_name, column_type, is_nullable, IFNULL(column_default, '-'), "
            "column_comment) AS c FROM information_schema.columns WHERE table_schema = ?",
            {db_->name()});
        for (const auto& r : *cols) out.insert(r["c"].get<std::string>());
        // An index over several columns gives one row per column, and seq_in_index puts the column
        // order into the string. For example "site_info idx_createTime 1 1 create_time" is a
        // non-unique index whose first column is create_time.
        auto idx = admin_->Query(
            "SELECT CONCAT_WS(' ', table_name, index_name, non_unique, seq_in_index, column_name) AS c FROM "
            "information_schema.statistics WHERE table_schema = ?",
            {db_->name()});
        for (const auto& r : *idx) out.insert(r["c"].get<std::string>());
        return out;
    }
    int64_t Count(const std::string& table) {
        // A table name cannot be bound as a parameter, so it is put into the text in backticks. A
        // failed query gives -1, which keeps a missing table apart from an empty one, which gives
        // 0.
        auto r = admin_->Query("SELECT COUNT(*) AS n FROM `" + table + "`");
        return r.ok() ? pub::InterfaceToInt64((*r)[0]["n"]) : -1;
    }
    // A user with every right on the listed tables of the test database and none elsewhere.
    std::string RestrictedUser(const std::set<std::string>& tables) {
        const std::string user = pl::testing::UniqueName("pu");
        // Noted before the user is created, so TearDown also cleans up when a later statement here
        // fails.
        users_.push_back(user);
        auto root = pl::testing::OpenMySql(env_);
        EXPECT_TRUE(root->Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'Restricted-1'").ok());
        for (const auto& t : tables) {
            // The server accepts a grant on a table that does not exist yet as long as CREATE is
            // among the rights. That lets the start-up create the listed tables under this user,
            // while creating an unlisted one is refused.
            auto r = root->Exec("GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, INDEX, DROP ON `" + db_->name() +
                                "`.`" + t + "` TO '" + user + "'@'%'");
            EXPECT_TRUE(r.ok()) << t << ": " << r.err().Error();
        }
        root->Close();
        return user;
    }

    // Declared first, so it is built before the other members and destroyed after them; the files
    // the fixture writes live in it for the whole test.
    pl::testing::TempHome home_;
    pl::testing::MySqlEnv env_;
    std::unique_ptr<pl::testing::PrivateDatabase> db_;
    std::shared_ptr<db::MySql> admin_;
    std::vector<std::string> users_;
};

// Two starts on one database: the first builds the schema, the second must leave tables, columns,
// indexes and filled rows as they were.
TEST_F(MySqlSchema, StandaloneGetsItsEightTablesOnceAndKeepsThem) {
    Installer::Role(0);
    Installer::MySql(env_, db_->name());
    StartUp();
    EXPECT_EQ(Tables(), kStandaloneTables);
    EXPECT_EQ(Count("cluster_chart_help"), 10080);
    auto col = admin_->Query("SELECT column_type, column_default FROM information_schema.columns WHERE table_schema "
                             "= ? AND table_name = 'site_info' AND column_name = 'is_single_waf'",
                             {db_->name()});
    ASSERT_EQ(col->size(), 1u);
    // The catalogue gives defaults as text, hence the string "0" and not a number.
    EXPECT_EQ((*col)[0]["column_default"], "0");
    const auto first = Schema();
    EXPECT_TRUE(first.count("site_info idx_createTime 1 1 create_time"));  // the site list's order

    StartAgain();
    // Compares columns and indexes too, so a column or index step that adds something again under
    // another name on the second start is caught.
    EXPECT_EQ(Schema(), first);
    EXPECT_EQ(Count("cluster_chart_help"), 10080);
    const std::string log = DebugLog();
    // One success line per start: the second start went through the whole step again and was not
    // skipped.
    EXPECT_EQ(CountOf(log, "Mysql数据库数据初始化成功"), 2u);
    EXPECT_EQ(log.find("初始化集群MySQL数据库数据"), std::string::npos);
    // On the second start the column and the index already exist. Their steps have to notice that
    // and not log a refused ALTER as a failure.
    EXPECT_EQ(log.find("site_info表添加is_single_waf字段失败"), std::string::npos);
    EXPECT_EQ(log.find("site_info表添加create_time索引失败"), std::string::npos);
    // The start-up reads the password from its own file, and no log line may carry it.
    EXPECT_EQ(log.find(env_.password), std::string::npos);
}

// Role 2 runs the plain list just as role 0 does, so the tables must equal the standalone set with
// no cluster table among them.
TEST_F(MySqlSchema, ControlledNodeBuildsTheStandaloneSet) {
    Installer::Role(2);
    Installer::MySql(env_, db_->name());
    StartUp();
    EXPECT_EQ(Tables(), kStandaloneTables);
}

// Follows the master from an empty database to its default group and its own node entry, then
// starts again to show that neither is made twice.
TEST_F(MySqlSchema, MasterGetsTheClusterSetAndTheDefaultGroupOnce) {
    ManualClock clk(LocalTime(2027, 12, 10, 12));  // delayed tasks stay asleep: the real clock is earlier
    Installer::Role(1);
    Installer::MySql(env_, db_->name());
    int pushed = 0;
    // Has to be in place before StartUp, which asks it for this machine's details when it adds the
    // master to the group. It answers at once through the callback, and the spaces around
    // server_ip are deliberate: the stored detail is checked without them.
    SetSelfEventPusher([&](std::string_view path, const SelfEventCallback& cb) {
        ++pushed;
        EXPECT_EQ(path, "system/get_system_info");
        return cb(true, Json{{"server_ip", " 10.0.0.9 "}, {"server_ip_location", "本地"}, {"local_ip", "192.168.1.2"}});
    });
    StartUp();
    EXPECT_EQ(Tables(), MasterTables());
    EXPECT_EQ(Count("cluster_chart_help"), 10080);
    EXPECT_TRUE(Schema().count("site_info idx_createTime 1 1 create_time"));

    auto methods = admin_->Query("SELECT id, method FROM method ORDER BY id");
    ASSERT_EQ(methods->size(), 36u);
    EXPECT_EQ((*methods)[0]["method"], "GET");
    EXPECT_EQ((*methods)[16]["method"], "VERSION-CONTROL");
    // Index 35 is the 36th row, and its id is 36 as well. A gap left by a refused or repeated
    // insert would have pushed the last id higher.
    EXPECT_EQ((*methods)[35]["id"], 36);
    EXPECT_EQ((*methods)[35]["method"], "BIND");

    auto group = admin_->Query("SELECT * FROM load_balance");
    ASSERT_EQ(group->size(), 1u);
    EXPECT_EQ((*group)[0]["id"], 1);
    EXPECT_EQ((*group)[0]["load_name"], "默认分组");
    EXPECT_EQ((*group)[0]["ps"], "默认分组");
    // The group keeps its members as JSON text in one column, so the text is decoded before its
    // entries can be checked.
    auto nodes = JsonDecode((*group)[0]["nodes"].get<std::string>());
    ASSERT_TRUE(nodes.ok());
    ASSERT_EQ(nodes->size(), 1u);
    // The member is named by this server's own id. The group's list and the group_id of the row in
    // cluster_nodes describe the same membership and have to agree.
    EXPECT_EQ((*nodes)[0]["id"], authorization::SID());
    EXPECT_EQ((*nodes)[0]["weight"], 1);
    EXPECT_EQ((*nodes)[0]["status"], 1);

    auto self = admin_->Query("SELECT * FROM cluster_nodes");
    ASSERT_EQ(self->size(), 1u);
    EXPECT_EQ((*self)[0]["group_id"], 1);
    EXPECT_EQ((*self)[0]["itself"], 1);
    EXPECT_EQ((*self)[0]["status"], 1);
    EXPECT_EQ((*self)[0]["is_online"], 1);
    EXPECT_EQ((*self)[0]["remark"], "主控节点");
    auto detail = JsonDecode((*self)[0]["detail"].get<std::string>());
    EXPECT_EQ((*detail)["server_ip"], "10.0.0.9");
    const auto first = Schema();

    StartAgain();
    EXPECT_EQ(Schema(), first);
    EXPECT_EQ(Count("method"), 36);
    EXPECT_EQ(Count("load_balance"), 1);
    EXPECT_EQ(Count("cluster_nodes"), 1);
    // Still 1 after the second start: the node is already there, so the machine's details are not
    // asked for again.
    EXPECT_EQ(pushed, 1);
    const std::string log = DebugLog();
    // The schema step succeeds on both starts, while the two lines about the group and its node,
    // checked next, appear for the first start alone.
    EXPECT_EQ(CountOf(log, "初始化集群MySQL数据库数据成功"), 2u);
    EXPECT_EQ(CountOf(log, "创建默认负载均衡分组成功-------"), 1u);
    EXPECT_EQ(CountOf(log, "添加主控节点到默认负载均衡分组成功-------"), 1u);
    EXPECT_EQ(log.find("Mysql数据库数据初始化成功"), std::string::npos);  // never the standalone set
}

TEST_F(MySqlSchema, MasterDefaultGroupRefusedWhenItsNameIsTaken) {
    ManualClock clk(LocalTime(2027, 12, 10, 12));
    Installer::Role(1);
    Installer::MySql(env_, db_->name());
    StartUp();
    // With the row moved to id 7 the start-up no longer finds the default group under id 1, yet
    // the name is still taken. The second start therefore tries to create it and is refused, and
    // the count below stays at 1.
    ASSERT_TRUE(admin_->Exec("UPDATE load_balance SET id = 7 WHERE id = 1").ok());
    StartAgain();
    EXPECT_NE(DebugLog().find("创建默认负载均衡分组失败： 集群名称[默认分组已存在"), std::string::npos);
    EXPECT_EQ(Count("load_balance"), 1);
}

TEST_F(MySqlSchema, StandaloneStopsAtAFailingScript) {
    Installer::Role(0);
    std::set<std::string> allowed = kStandaloneTables;
    // Leaves one table in the middle of the sequence without rights, so the tables made before it
    // can be told from those after it.
    allowed.erase("ssl_info");
    const std::string user = RestrictedUser(allowed);
    Installer::MySql(env_, db_->name(), user, "Restricted-1");
    StartUp();
    // The four tables that come before ssl_info exist. site_info, site_check and
    // site_return_domain_check are missing although the user may create them, which shows that the
    // run stopped at the failure.
    EXPECT_EQ(Tables(), (std::set<std::string>{"plwaf_realtime_history", "plwaf_disk_realtime_history",
                                               "cluster_chart_help", "ssl_email"}));
    const std::string log = DebugLog();
    const std::string lead = "创建证书信息表、网站信息表、网站检测表异常： mysql_scripts/create_table_cluster_ssl_info.sql ";
    const auto at = log.find(lead);
    ASSERT_NE(at, std::string::npos) << log;
    // Searched from the position of the lead, so a refusal logged earlier for some other reason
    // does not count.
    EXPECT_NE(log.find("denied", at), std::string::npos);
    EXPECT_EQ(log.find("Mysql数据库数据初始化成功"), std::string::npos);
}

TEST_F(MySqlSchema, MasterGoesOnPastAFailingDictionaryTable) {
    ManualClock clk(LocalTime(2027, 12, 10, 12));
    Installer::Role(1);
    std::set<std::string> allowed = MasterTables();
    // The counterpart of the standalone case: one dictionary table is refused, and the master is
    // expected to log that and carry on with the rest.
    allowed.erase("request_uri");
    const std::string user = RestrictedUser(allowed);
    Installer::MySql(env_, db_->name(), user, "Restricted-1");
    StartUp();
    // The list of granted tables is also the expected result: everything except request_uri was
    // made, including the tables that follow it.
    EXPECT_EQ(Tables(), allowed);
    const std::string log = DebugLog();
    EXPECT_NE(log.find("创建3表失败："), std::string::npos);
    EXPECT_NE(log.find("初始化集群MySQL数据库数据成功"), std::string::npos);
}

TEST_F(MySqlSchema, UnreachableServerIsLoggedAndStartUpGoesOn) {
    Installer::Role(0);
    // Just the copy written to mysql.json gets the dead port. env_ and admin_ keep the real one,
    // so the database can still be inspected afterwards.
    pl::testing::MySqlEnv dead = env_;
    dead.port = 1;  // nothing listens there
    Installer::MySql(dead, db_->name());
    // Set before StartUp opens its connection, so the failing attempt does not hold the test up
    // for long.
    db::SetMySqlTimeouts({2, 2, 2});
    StartUp();
    EXPECT_NE(DebugLog().find("初始化Mysql数据库数据失败："), std::string::npos);
    EXPECT_TRUE(Tables().empty());
}

TEST_F(MySqlSchema, ScriptsRunTwiceWithoutChangeAndKeepTheirDefaults) {
    // Calls the script runner directly on admin_, without role or configuration, and puts both
    // script sets into the same database to show that they do not clash.
    ASSERT_FALSE(mysqlProvider::runScripts(*admin_, ""));
    ASSERT_FALSE(mysqlProvider::runScripts(*admin_, "single"));
    const auto first = Schema();
    ASSERT_FALSE(mysqlProvider::runScripts(*admin_, ""));
    ASSERT_FALSE(mysqlProvider::runScripts(*admin_, "single"));
    EXPECT_EQ(Schema(), first);

    ASSERT_TRUE(admin_->Exec("INSERT INTO dns_info (api_key, domains, ps) VALUES ('', '', '')").ok());
    EXPECT_EQ((*admin_->Query("SELECT dns_name FROM dns_info"))[0]["dns_name"], "0");
    ASSERT_TRUE(admin_->Exec("INSERT INTO cluster_nodes (sid) VALUES ('a')").ok());
    // A second node with the same sid is refused, so sid is unique.
    EXPECT_FALSE(admin_->Exec("INSERT INTO cluster_nodes (sid) VALUES ('a')").ok());
    // An insert without values fills the row from the column defaults. Its sid becomes the empty
    // string, which differs from 'a' and so passes the unique key; detail has no default and stays
    // NULL.
    ASSERT_TRUE(admin_->Exec("INSERT INTO cluster_nodes () VALUES ()").ok());
    auto node = (*admin_->Query("SELECT * FROM cluster_nodes WHERE sid = ''"))[0];
    EXPECT_EQ(node["status"], 0);
    EXPECT_EQ(node["type"], 1);
    EXPECT_EQ(node["group_id"], 0);
    EXPECT_TRUE(node["detail"].is_null());
    // The same site_id goes in twice: site_info has no unique key on it, so code that reads the
    // table cannot count on one row per site.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(admin_->Exec("INSERT INTO site_info (site_id, server) VALUES ('s', '{}')").ok());
    // The key covers node, mount point and time together. '/' and '/data' at time 60 are two rows,
    // while a second '/' at 60 is refused below.
    ASSERT_TRUE(admin_->Exec("INSERT INTO cluster_node_disk_per_minutes (node_id, mountpoint, create_time) VALUES "
                             "(1, '/', 60), (1, '/data', 60)")
                    .ok());
    EXPECT_FALSE(
        admin_->Exec("INSERT INTO cluster_node_disk_per_minutes (node_id, mountpoint, create_time) VALUES (1, '/', 60)").ok());
    // Site ids reach 255 characters.
    const std::string long_id(255, 's');
    ASSERT_TRUE(admin_->Exec("INSERT INTO wait_sync_nodes (site_id, node_id) VALUES (?, 'n')", false, {long_id}).ok());
    // Read back in full, because a narrower column could also have cut the value short without an
    // error.
    EXPECT_EQ((*admin_->Query("SELECT site_id FROM wait_sync_nodes"))[0]["site_id"], long_id);
}

// A queue of an older release (one order per node, narrow site ids) becomes one row per node and
// site at start: a whole-group order turns into its group's sites, a site id into its removal.
TEST_F(MySqlSchema, OlderQueueIsConvertedWithoutLosingAnOrder) {
    // The conversion looks up a node's group and that group's sites, so these two tables have to
    // exist first. The queue itself is created by hand below in its old form, with no action
    // column and no unique key.
    for (const char* script : {"create_table_cluster_nodes.sql", "create_table_cluster_site_info.sql"})
        ASSERT_FALSE(mysqlProvider::executeScript(*admin_, script));
    ASSERT_TRUE(admin_->Exec("CREATE TABLE wait_sync_nodes (id int unsigned NOT NULL AUTO_INCREMENT, site_id "
                             "varchar(32) NOT NULL DEFAULT '', node_id varchar(32) NOT NULL DEFAULT '', create_time int "
                             "unsigned NOT NULL DEFAULT 0, PRIMARY KEY (id), KEY idx_sid (node_id)) CHARSET=utf8mb4")
                    .ok());
    // Both nodes are in group 7, and so are sites a and b. Site x is in group 8 and must not show
    // up in the converted queue.
    ASSERT_TRUE(admin_->Exec("INSERT INTO cluster_nodes (sid, group_id) VALUES ('n1', 7), ('n2', 7)").ok());
    ASSERT_TRUE(admin_->Exec("INSERT INTO site_info (site_id, server, load_group_id) VALUES "
                             "('a', '{}', 7), ('b', '{}', 7), ('x', '{}', 8)")
                    .ok());
    // The repeated whole-group order for n1 collapses into one row each for a and b, with time 5
    // kept. 'gone' becomes a delete for n2 with time 6. 'ghost' has no row in cluster_nodes, hence
    // no group to expand, and its order disappears.
    ASSERT_TRUE(admin_->Exec("INSERT INTO wait_sync_nodes (site_id, node_id, create_time) VALUES "
                             "('', 'n1', 5), ('', 'n1', 5), ('gone', 'n2', 6), ('', 'ghost', 7)")
                    .ok());
    // Listed by id: the order for 'gone' comes before the rows for a and b. The dump puts keys in
    // alphabetical order, whatever the order in the SELECT.
    const std::string want =
        R"([{"action":"delete","create_time":6,"node_id":"n2","site_id":"gone"},)"
        R"({"action":"modify","create_time":5,"node_id":"n1","site_id":"a"},)"
        R"({"action":"modify","create_time":5,"node_id":"n1","site_id":"b"}])";
    // The second pass meets rows that are already converted. The 'modify' rows now carry a site id
    // and must not be mistaken for old removal orders.
    for (int run = 0; run < 2; ++run) {  // as every start does
        SCOPED_TRACE(run);
        ASSERT_FALSE(mysqlProvider::executeScript(*admin_, "create_table_cluster_wait_sync_nodes.sql"));
        ASSERT_FALSE(modules::ConvertSiteSyncQueue(*admin_));
        EXPECT_EQ(JsonDump(*admin_->Query("SELECT node_id, site_id, action, create_time FROM wait_sync_nodes ORDER BY id")),
                  want);
    }
    auto col = admin_->Query("SELECT column_type FROM information_schema.columns WHERE table_schema = ? AND "
                             "table_name = 'wait_sync_nodes' AND column_name = 'site_id'",
                             {db_->name()});
    // The existing table was widened from varchar(32) in place.
    EXPECT_EQ((*col)[0]["column_type"], "varchar(255)");
    // One row per node and site from now on.
    EXPECT_FALSE(admin_->Exec("INSERT INTO wait_sync_nodes (node_id, site_id, action) VALUES ('n1', 'a', 'delete')").ok());
}

TEST_F(MySqlSchema, DictionaryAggregateAndOriginCheckTables) {
    // Each step runs three times in a row on the same connection, so the second and third runs
    // meet a table that already exists and must still succeed.
    for (auto* step : {&mysqlProvider::createTableMethod, &mysqlProvider::createTableInterceptMapArea,
                       &mysqlProvider::createTableRequestMapArea, &mysqlProvider::createTableIncomingValue,
                       &mysqlProvider::createTableGetHttpLog, &mysqlProvider::createTableSiteReturnDomainCheck})
        for (int i = 0; i < 3; ++i) ASSERT_FALSE(step(*admin_));
    EXPECT_EQ(Count("method"), 36);
    const std::string row = "(timestamp_day, ip_country, ip_province, ip_city, node_id) VALUES (1, 'CN', 'GD', ";
    ASSERT_TRUE(admin_->Exec("INSERT INTO cluster_intercept_map_area " + row + "'SZ', 1)").ok());
    // The two rows differ in the city alone. The intercept table refuses the second, so its unique
    // key leaves the city out; the request table below takes both.
    EXPECT_FALSE(admin_->Exec("INSERT INTO cluster_intercept_map_area " + row + "'GZ', 1)").ok());
    ASSERT_TRUE(admin_->Exec("INSERT INTO cluster_request_map_area " + row + "'SZ', 1)").ok());
    EXPECT_TRUE(admin_->Exec("INSERT INTO cluster_request_map_area " + row + "'GZ', 1)").ok());
    ASSERT_TRUE(admin_->Exec("INSERT INTO site_return_domain_check (site_id, parse_info) VALUES ('s', '{}')").ok());
    auto check = (*admin_->Query("SELECT status, inspection_time FROM site_return_domain_check"))[0];
    EXPECT_EQ(check["status"], 1);
    EXPECT_EQ(check["inspection_time"], 30);
    const std::string log = DebugLog();
    // One line per run: finding the index already there counts as success too.
    EXPECT_EQ(CountOf(log, "创建11索引成功"), 3u);
    EXPECT_EQ(CountOf(log, "创建12索引成功"), 3u);
    EXPECT_EQ(CountOf(log, "正在创建2表..."), 3u);
}

TEST_F(MySqlSchema, MonthlyTablesNowAndThirtySixMonthsLater) {
    ManualClock clk(LocalTime(2027, 12, 10, 12));
    ASSERT_FALSE(mysqlProvider::createTableTotalLogAllMerge(*admin_));
    ASSERT_FALSE(mysqlProvider::createTableBlockingIpAllmerge(*admin_));
    ASSERT_FALSE(mysqlProvider::createTableTotalLogAll_2(*admin_));
    ASSERT_FALSE(mysqlProvider::createTableBlockingIpAll_2(*admin_));
    auto monthly = [&] {
        std::set<std::string> out;
        for (const auto& t : Tables())
            if (t.find("_all2") != std::string::npos) out.insert(t);
        return out;
    };
    EXPECT_EQ(monthly(), (std::set<std::string>{"cluster_totla_log_all202712", "cluster_totla_log_all202801",
                                                "cluster_blocking_ip_all202712", "cluster_blocking_ip_all202801"}));

    pl::testing::WriteMySqlJson(env_, db_->name());  // the delayed task opens its own connection
    clk.Advance(600s);
    // Called after the clock has moved, so the scheduler looks at the new time and finds the
    // delayed task due.
    pub::testing::Wake();
    // Two kinds of table times 36 months make 72. Counting December 2027 as month 0, month 35 is
    // November 2030, so 203011 is the last suffix and 203012 must be absent.
    ASSERT_TRUE(WaitUntil([&] { return monthly().size() == 72u; }, 120s));
    EXPECT_TRUE(monthly().count("cluster_totla_log_all203011"));
    EXPECT_TRUE(monthly().count("cluster_blocking_ip_all203011"));
    EXPECT_FALSE(monthly().count("cluster_totla_log_all203012"));
    // The success lines may be written after the last table appears, so they get a wait of their
    // own.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = DebugLog();
        return log.find("生成后几个月的拦截表 >> 成功") != std::string::npos &&
               log.find("生成后几个月的封锁表 >> 成功") != std::string::npos;
    }));

    // One record per time, node, address, site, host and country, whatever its path.
    const std::string cols = "(server_name, ip, method, request_uri, uri, host, risk_type, time, node_id, ip_country, "
                             "ip_longitude, ip_latitude, block_type) VALUES ";
    ASSERT_TRUE(admin_->Exec("INSERT INTO cluster_blocking_ip_all_merge " + cols +
                             "('s', '1.1.1.1', 'GET', '/a', '/a', 'h', 'r', 5, 1, 'CN', '', '', '3')")
                    .ok());
    EXPECT_FALSE(admin_->Exec("INSERT INTO cluster_blocking_ip_all_merge " + cols +
                              "('s', '1.1.1.1', 'GET', '/b', '/b', 'h', 'r', 5, 1, 'CN', '', '', '3')")
                     .ok());
    // The catalogue has one row per index column, so DISTINCT is needed to count a multi-column
    // index once.
    auto idx = admin_->Query("SELECT COUNT(DISTINCT index_name) AS n FROM information_schema.statistics WHERE "
                             "table_schema = ? AND table_name = 'cluster_totla_log_all202801'",
                             {db_->name()});
    EXPECT_EQ((*idx)[0]["n"], 13);  // primary, idx_column, ten single-column indexes, idx_unigues
}

TEST(MonthlyTableNames, MonthsCarryIntoTheNextYear) {
    const int64_t dec = LocalUnix(2026, 12, 17, 12);
    EXPECT_EQ(MonthlyTableName("cluster_totla_log_all", dec, 0), "cluster_totla_log_all202612");
    EXPECT_EQ(MonthlyTableName("cluster_totla_log_all", dec, 1), "cluster_totla_log_all202701");
    // December is month 11 counted from 0, and 11 + 35 = 46 is 3 years and 10 months, which gives
    // November 2029.
    EXPECT_EQ(MonthlyTableName("cluster_blocking_ip_all", dec, 35), "cluster_blocking_ip_all202911");
    const int64_t may = LocalUnix(2027, 5, 3, 12);
    // A month below ten keeps its leading zero, so the names have a fixed length.
    EXPECT_EQ(MonthlyTableName("x", may, 0), "x202705");
}

}  // namespace
}  // namespace pl::providers
