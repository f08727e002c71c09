// The nginx/ routes of the file-held sites, called in process on a temporary host tree with the
// engine stand-in, the container stand-in (Debian's nginx -t), a private MariaDB database and
// the SQLite operation log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

#include "core/common/json.h"
#include "core/request.h"
#include "core/response.h"
#include "modules/customize_fixture.h"
#include "modules/nginx.h"
#include "providers/installer.h"
#include "providers/mysql.h"
#include "providers/sqlite.h"
#include "public/database.h"
#include "public/db/db_test_support.h"
#include "public/file_site_fixture.h"
#include "public/resolver.h"
#include "public/site_access.h"
#include "support/openssl_cert.h"
#include "support/recording_process.h"
#include "tools/statseed/engine_stats.h"

namespace pl::modules {
namespace {

namespace fs = std::filesystem;
using pl::testing::ReadText;
using pl::testing::WriteText;

// Unwraps the parse without looking at an error, so it is for literals in this file that are known
// to be valid JSON. The cases use it both for request bodies and for expected replies.
Json J(std::string_view t) { return JsonDecode(t).value(); }

// The defaults mark a call that never produced a response: status 0 and a null res. A real JSON
// reply fills all three fields, and any other response kind is folded into status 200, code 0 and
// the text "download".
struct Reply {
    int status = 0;
    int64_t code = 0;
    Json res;
};

// Each test gets its own host tree and database with the file-held sites a_com and b_com already
// present. MySQL starts with empty tables, so a test that needs site_info rows inserts them
// through conn_.
class NginxRoutes : public pl::testing::FileSiteTest {
protected:
    // The order matters: the base fixture comes first, then the databases, and the sites are
    // seeded last, once the process recorder and the nginx routes are in place. An ASSERT that
    // fails here leaves SetUp early, so later members can still be null when TearDown runs.
    void SetUp() override {
        FileSiteTest::SetUp();
        pl::testing::Installer::Sqlite();
        // The setup calls return an error that is false on success, which is why they are wrapped
        // in ASSERT_FALSE while the environment and the connection use ASSERT_TRUE.
        ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
        auto env = pl::testing::GetMySqlEnv();
        ASSERT_TRUE(env);
        db_ = std::make_unique<pl::testing::PrivateDatabase>(*env);
        // The written settings and conn_ below name the same private database, so rows a test
        // inserts through conn_ are the ones the routes read.
        pl::testing::WriteMySqlJson(*env, db_->name());
        conn_ = pl::testing::OpenMySql(*env, db_->name());
        ASSERT_TRUE(conn_);
        ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, "create_table_cluster_site_info.sql"));
        ASSERT_FALSE(providers::mysqlProvider::createTableSiteReturnDomainCheck(*conn_));
        ASSERT_FALSE(statseed::CreateTables(*conn_));
        process_ = pl::testing::RecordingProcess::Install();
        RegisterNginx();
        SeedSite("a_com", {"a.com"});
        SeedSite("b_com", {"b.com"});
    }
    // The resolver is global to the process, so it is cleared here or one test's fake would answer
    // in the next. The connection is closed before its private database goes, and the null check
    // covers a SetUp that stopped before opening it.
    void TearDown() override {
        pub::SetResolver(nullptr);
        if (conn_) conn_->Close();
        db_.reset();
        FileSiteTest::TearDown();
    }

    // Runs one route in process, without a socket. A failed dispatch is recorded as a test failure
    // with the action's name and returns the default Reply, so the caller's own checks fail too
    // instead of reading a missing response. A refusal by the route is a normal reply with code
    // -1.
    Reply Call(const std::string& action, const Json& body) {
        Reply out;
        auto r = core::CallModuleActionSimulate("nginx", action, body);
        EXPECT_TRUE(r.ok()) << action << ": " << (r.ok() ? "" : r.err().Error());
        if (!r.ok()) return out;
        // The cast tells the two response kinds apart: JSON replies carry status, code and res,
        // while whatever is not a JsonResponse counts as a file download and its bytes are not
        // looked at.
        if (auto j = std::dynamic_pointer_cast<core::JsonResponse>(*r)) {
            out.status = j->StatusCode();
            out.code = j->Code;
            out.res = j->Res();
            JsonToMapOrder(out.res);  // compare content, not key order
        } else {
            out.status = 200;
            out.res = "download";
        }
        return out;
    }
    // Every file under the host tree with its bytes.
    std::map<std::string, std::string> Tree() {
        // Keys are full paths and values whole contents, so comparing two maps finds added,
        // removed and changed files at once. Directories have no entry of their own. The
        // error_code overloads keep a missing root or a failed step from throwing; the walk then
        // just ends.
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(Root("/www"), ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (ec) break;
            if (it->is_regular_file()) out[it->path().string()] = ReadText(it->path().string());
        }
        return out;
    }
    // The count runs from the start of the fixture, seeding included. Tests therefore take a
    // baseline first and compare the difference.
    size_t Notices() { return stand().engine().Actions("http", "/updateinfo").size(); }
    // Ordered by id so that the texts come back in the order the routes wrote them, which lets a
    // test compare the whole list. A failed query gives an empty list, which then fails the
    // caller's comparison.
    std::vector<std::string> OptLogs() {
        auto rows = pub::S("logs").Field({"content"}).Order("id", "asc").Select();
        std::vector<std::string> out;
        if (rows.ok())
            for (const auto& r : *rows) out.push_back(r["content"].get<std::string>());
        return out;
    }

    std::unique_ptr<pl::testing::PrivateDatabase> db_;
    std::shared_ptr<db::MySql> conn_;
    std::shared_ptr<pl::testing::RecordingProcess> process_;
};

// One call of every route that takes a name or a list: a path name that is no plain name, a
// missing parameter, or a value of the wrong kind is refused before anything changes.
TEST_F(NginxRoutes, BadCallsChangeNothing) {
    // The snapshot is taken after seeding and compared once after the whole table. A write by any
    // row shows up at the end, whereas the trace in the loop names the row only for a wrong reply.
    const auto tree = Tree();
    const size_t notices = Notices();
    // Each row breaks one rule. For example get_sites without "search" lacks a parameter,
    // "p":"one" has the wrong kind, and add_domain with a bare string lacks the list. The timeout
    // "60s; include /etc/passwd" would end its directive at the semicolon and start a second one.
    // The download_log rows ask for a delete, so a path let through would show in the tree.
    const struct {
        const char* action;
        const char* body;
    } cases[] = {
        {"create_site", R"({"domain":"c.com","ip_list":["http://10.0.0.3"],"sitename":"c","is_https":0,"fullchain":"",
                           "privkey":"","cdn":0,"polling_algorithm":"round_robin","host":""})"},
        {"create_site", R"({"domain":["c.com"],"ip_list":["http://10.0.0.3"],"sitename":"c"})"},
        {"modify_site", R"({"site_id":"..","sitename":"x","cdn":0,"polling_algorithm":"round_robin","domain":["a.com"],
                           "ip_list":["http://10.0.0.1"],"is_https":0,"privkey":"","fullchain":""})"},
        {"delete_site", R"({"site_id":".."})"},
        {"delete_site", R"({"site_id":"a/b"})"},
        {"delete_site", R"({"site_id":["a_com"]})"},
        {"delete_site", R"({})"},
        {"modify_site_info", R"({"site_id":"a/b","site_name":"x"})"},
        {"get_sites", R"({"p":1,"p_size":10})"},
        {"get_sites", R"({"p":"one","p_size":10,"search":""})"},
        {"get_site_setting", R"({"site_id":".."})"},
        {"get_replace_open", R"({"site_id":"a/b"})"},
        {"get_replace_open", R"({})"},
        {"deploy_cert", R"({"site_id":"a_com","ssl_name":".."})"},
        {"deploy_cert", R"({"site_id":"a_com","ssl_name":""})"},
        {"install_cert", R"({"privkey":"k","fullchain":"c","site_id":"a_com"})"},
        {"install_cert", R"({"privkey":"k","fullchain":"c","site_id":["../a_com"]})"},
        {"remove_site_ssl", R"({"site_id":""})"},
        {"delete_ssl", R"({"ssl_name":".."})"},
        {"delete_ssl", R"({"ssl_name":"a/b"})"},
        {"delete_ssl", R"({"ssl_name":""})"},
        {"download_ssl", R"({"site_id":".."})"},
        {"set_force_https", R"({"site_id":"a/b","force_https":1})"},
        {"set_force_https", R"({"site_id":"a_com","force_https":[1]})"},
        {"get_ssl_info", R"({"site_id":".."})"},
        {"get_ssl_protocols_and_ciphers", R"({"site_id":"a/b"})"},
        {"set_ssl_protocols_or_ciphers", R"({"site_id":"a_com","ssl_protocols":"TLSv1.2","ssl_ciphers":"x"})"},
        {"modify_proxyinfo", R"({"site_id":".."})"},
        {"modify_proxyinfo", R"({"site_id":"a_com","proxy_connect_timeout":"60s; include /etc/passwd"})"},
        {"user_config", R"({"site_id":"..","content":"x"})"},
        {"get_user_config", R"({"site_id":"a/b"})"},
        {"return_source", R"({"site_id":"a_com","polling_algorithm":"","host":""})"},
        {"return_source", R"({"site_id":"a/b","polling_algorithm":"round_robin","host":""})"},
        {"add_domain", R"({"site_id":"a_com","domain":"c.com"})"},
        {"add_domain", R"({"site_id":"..","domain":["c.com"]})"},
        {"del_domain", R"({"site_id":"a_com","domain":{"d":"a.com"}})"},
        {"get_domain", R"({"site_id":".."})"},
        {"modify_resolver", R"({"site_id":"a/b","status":0,"inspection_time":30})"},
        {"modify_resolver", R"({"site_id":"a_com","status":"on","inspection_time":30})"},
        {"get_return_source", R"({"site_id":".."})"},
        {"add_return_source_ip", R"({"site_id":"..","source_ip":"http://10.0.0.9","polling_algorithm":"round_robin",
                                    "host":"","max_fails":"2","fail_timeout":"600","weight":"1","status":1,"ps":""})"},
        {"modify_return_source_ip", R"({"site_id":"a_com","source_id":"x"})"},
        {"del_return_source_ip", R"({"site_id":"a/b","source_id":"x","source_ip":"y"})"},
        {"set_listen_ipv_six_by_site", R"({"site_id":"..","listen_ipv6":1})"},
        {"get_add_domain_info", R"({"domains":"a.com"})"},
        {"get_domain_response_status", R"({"url":"http://127.0.0.1:1","extranet_ip_list":"1.2.3.4",
              "intranet_ip_list":[],"is_force_https":0,"http_protocol":"http","is_ssl":0,"is_ssl_check":0})"},
        {"get_site_log", R"({"site_id":"..","types":"access","clear":1})"},
        {"get_log_list", R"({"site_id":"a_com","types":"../../x"})"},
        {"download_log", R"({"site_id":"a_com","types":"access","filename":"../a_com.json","delete":1,"download":0})"},
        {"download_log", R"({"site_id":"a_com","types":"..","filename":"x","delete":1,"download":0})"},
    };
    // Parameter refusals share one shape: HTTP status 400, code -1 and the same text, whichever
    // route is called. A refusal with a more specific message, as in the later tests, comes from a
    // check behind this one.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.body);
        const Reply r = Call(c.action, J(c.body));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(r.res, "参数错误");
    }
    // Files, engine notices and started processes are the three effects compared, so a route that
    // validates too late is caught even when its reply is right.
    EXPECT_EQ(Tree(), tree);
    EXPECT_EQ(Notices(), notices);
    EXPECT_TRUE(process_->Calls().empty());
}

TEST_F(NginxRoutes, SiteRoutes) {
    // z_com exists only as a MySQL row and has no record file. It separates the two sources:
    // get_all_domain lists it and nothing else, while the get_sites total further down does not
    // count it.
    ASSERT_TRUE(conn_->NewQuery().Table("site_info").Insert(J(R"({"site_id":"z_com","site_name":"z.com",
        "server":"{}","create_time":7})")).ok());
    // Only a JSON true means open. The text "yes" for b_com reads as false, and so does c_com,
    // which has no entry at all.
    WriteText(Root("/www/palisor/nginx/conf.d/waf/rule/replacement.json"),
              R"({"a_com":{"open":true},"b_com":{"open":"yes"}})");
    // The rows are steps on one shared state and must keep their order. The first creates c_com,
    // the third is refused because c.com is already taken, modify_site then edits c_com, and the
    // last row deletes the d_com made by the second.
    const struct {
        const char* action;
        const char* body;
        int64_t code;
        const char* res;  // JSON of the reply's res; nullptr: not compared
    } cases[] = {
        {"create_site", R"({"domain":["c.com"],"ip_list":["http://10.0.0.3"],"sitename":"c.com:8443","is_https":0,
                           "fullchain":"","privkey":"","cdn":0,"polling_algorithm":"round_robin","host":""})",
         0, R"("网站创建成功")"},
        {"create_site", R"({"domain":["d.com"],"ip_list":["http://10.0.0.3"],"sitename":"d.com:abc","is_https":0,
                           "fullchain":"","privkey":"","cdn":0,"polling_algorithm":"round_robin","host":""})",
         0, R"("网站创建成功")"},
        {"create_site", R"({"domain":["c.com"],"ip_list":["http://10.0.0.3"],"sitename":"again","is_https":0,
                           "fullchain":"","privkey":"","cdn":0,"polling_algorithm":"round_robin","host":""})",
         -1, nullptr},
        {"get_sites", R"({"p":1,"p_size":2,"search":""})", 0, nullptr},
        {"get_sites", R"({"p":1,"p_size":10,"search":"c.com"})", 0, nullptr},
        {"modify_site_info", R"({"site_id":"b_com","site_name":"Bee"})", 0, R"("操作成功")"},
        {"get_site_setting", R"({"site_id":"a_com"})", 0, nullptr},
        {"get_site_setting", R"({"site_id":"nope"})", -1, nullptr},
        {"get_replace_open", R"({"site_id":"a_com"})", 0, R"({"replace_open":true})"},
        {"get_replace_open", R"({"site_id":"b_com"})", 0, R"({"replace_open":false})"},
        {"get_replace_open", R"({"site_id":"c_com"})", 0, R"({"replace_open":false})"},
        {"get_all_domain", "{}", 0, R"([{"create_time":"7","domain":"z.com","name":"z_com"}])"},
        {"get_all_ssl", "{}", 0, "[]"},
        {"modify_site", R"({"site_id":"c_com","sitename":"c2","cdn":1,"polling_algorithm":"round_robin",
                           "domain":["c.com"],"ip_list":["http://10.0.0.4"],"is_https":0,"privkey":"","fullchain":""})",
         0, R"("编辑网站成功")"},
        {"delete_site", R"({"site_id":"d_com"})", 0, R"("删除成功")"},
    };
    // Rows with a null res check the code alone; their content is either looked at after the loop
    // or not compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.body);
        const Reply r = Call(c.action, J(c.body));
        EXPECT_EQ(r.code, c.code) << r.res;
        if (c.res) EXPECT_EQ(r.res, J(c.res));
    }
    // Only a port after ":" opens the firewall.
    EXPECT_EQ(process_->Calls(), std::vector<std::string>{"allow 8443"});
    EXPECT_TRUE(Exists("/www/palisor/nginx/conf.d/vhost/c_com.conf"));
    EXPECT_NE(Read("/www/palisor/nginx/conf.d/vhost/c_com.conf").find("10.0.0.4"), std::string::npos);
    EXPECT_FALSE(Exists("/www/palisor/vhost/site_json/d_com.json"));
    EXPECT_EQ(Record("b_com").SiteName, "Bee");
    EXPECT_TRUE(Exists("/www/palisor/vhost/history_backups/config/site.json"));

    // Two seeded sites plus c_com and d_com, less the deleted d_com, make 3. With a page size of
    // 2, page 1 holds two sites and page 2 the one that is left; total counts all pages.
    const Reply page = Call("get_sites", J(R"({"p":2,"p_size":2,"search":""})"));
    EXPECT_EQ(page.res["total"], 3);
    EXPECT_EQ(page.res["list"].size(), 1u);
    const Reply setting = Call("get_site_setting", J(R"({"site_id":"a_com"})"));
    // A site without rewrite rules gives an empty object here, not null or a list.
    EXPECT_EQ(setting.res["waf_info"]["rewrite_url"], Json::object());

    // The list is compared whole, so it also shows that the refused create logged nothing.
    // Creating, editing and deleting log the site's name, while renaming logs the site id b_com
    // next to the new name.
    EXPECT_EQ(OptLogs(), (std::vector<std::string>{"添加c.com:8443网站成功", "添加d.com:abc网站成功",
                                                   "修改网站名称b_com为Bee成功", "编辑c2网站成功",
                                                   "删除d.com:abc网站成功"}));

    // Live figures: the engine stand-in's numbers for every registered site.
    const Reply live = Call("get_real_time_data", Json::object());
    ASSERT_EQ(live.code, 0);
    ASSERT_EQ(live.res.size(), 3u);
    // Three rows for a_com, b_com and c_com: the MySQL-only z_com is not a registered site and
    // gets none.
    for (const auto& row : live.res) {
        EXPECT_EQ(row["access_num"], 40);
        EXPECT_EQ(row["real_time_send"], 1024);
    }

    // Deleting all sites leaves the id file as an empty object, and the live data route then
    // replies null, not an empty list.
    EXPECT_EQ(Call("delete_all_site", Json::object()).res, "删除成功");
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/other/siteid.json"), "{}");
    EXPECT_TRUE(Call("get_real_time_data", Json::object()).res.is_null());
    // With an id file that cannot be parsed, the route must report a failure and not claim a
    // success for sites it could not list.
    WriteText(Root("/www/palisor/nginx/conf.d/other/siteid.json"), "{broken");
    const Reply broken = Call("delete_all_site", Json::object());
    EXPECT_EQ(broken.code, -1);
}

TEST_F(NginxRoutes, EditRoutes) {
    const size_t notices = Notices();
    // Rows run in order on the same sites and build on each other. A null Json in the last place
    // means that only the code is compared. The user_config row with an unknown directive is
    // refused by the nginx check, and the get_user_config row after it shows that "# mine" is
    // still the stored text.
    const auto cases = std::vector<std::tuple<const char*, std::string, int64_t, Json>>{
        {"user_config", R"({"site_id":"a_com","content":"# mine"})", 0, "配置成功"},
        {"get_user_config", R"({"site_id":"a_com"})", 0, "# mine"},
        {"user_config", R"({"site_id":"a_com","content":"no_such_directive on;"})", -1, Json()},
        {"get_user_config", R"({"site_id":"a_com"})", 0, "# mine"},
        {"return_source", R"({"site_id":"a_com","polling_algorithm":"ip_hash","host":"$host"})", 0, "配置成功"},
        {"add_domain", R"({"site_id":"a_com","domain":["www.a.com"]})", 0, "配置成功"},
        {"add_domain", R"({"site_id":"default_wildcard_domain_server","domain":["x.com"]})", -1,
         "通配所有域名站点不支持添加域名，如需添加域名请新建站点"},
        {"del_domain", R"({"site_id":"default_wildcard_domain_server","domain":["x.com"]})", -1,
         "通配所有域名站点不支持删除域名，如需删除域名请删除此站点"},
        {"del_domain", R"({"site_id":"a_com","domain":["www.a.com"]})", 0, "配置成功"},
        {"add_return_source_ip", R"({"site_id":"a_com","source_ip":"http://10.0.0.9:8080","polling_algorithm":"ip_hash",
            "host":"$host","max_fails":"2","fail_timeout":"600","weight":"1","status":1,"ps":"n"})", 0, "添加成功"},
        {"modify_proxyinfo", R"({"site_id":"a_com","proxy_connect_timeout":"60s","proxy_send_timeout":"60s",
            "proxy_read_timeout":"60s","client_max_body_size":"50m","client_body_buffer_size":"512k"})", 0,
         "网站a_com修改常用参数配置成功"},
        {"set_listen_ipv_six_by_site", R"({"site_id":"a_com","listen_ipv6":"1"})", 0, "设置监听IPv6成功"},
        {"set_force_https", R"({"site_id":"a_com","force_https":"0"})", 0, "设置成功"},
        {"modify_resolver", R"({"site_id":"a_com","status":0,"inspection_time":30})", 0, "配置成功"},
    };
    for (const auto& [action, body, code, res] : cases) {
        SCOPED_TRACE(std::string(action) + " " + body);
        const Reply r = Call(action, J(body));
        EXPECT_EQ(r.code, code) << r.res;
        if (!res.is_null()) EXPECT_EQ(r.res, res);
    }
    EXPECT_EQ(Call("get_domain", J(R"({"site_id":"a_com"})")).res, J(R"([{"domain":"a.com","port":"80"}])"));
    // An empty Host value is stored and nginx keeps its default Host header.
    EXPECT_EQ(Call("return_source", J(R"({"site_id":"b_com","polling_algorithm":"round_robin","host":""})")).res,
              "配置成功");
    EXPECT_EQ(Record("b_com").Server.Location.Host, "");
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/vhost/b_com.conf").find("proxy_set_header Host"), std::string::npos);
    // Read once after all the edits, so it also shows that later edits kept earlier ones: the
    // added origin, the IPv6 listen line and the ip_hash choice must all still be in the
    // regenerated file.
    const std::string vhost = Read("/www/palisor/nginx/conf.d/vhost/a_com.conf");
    EXPECT_NE(vhost.find("10.0.0.9:8080"), std::string::npos);
    EXPECT_NE(vhost.find("listen [::]:80"), std::string::npos);
    EXPECT_NE(vhost.find("ip_hash"), std::string::npos);
    // The record must hold the same values as the vhost, because it is what later edits start
    // from.
    const pub::SiteJson a = Record("a_com");
    EXPECT_EQ(a.ProxyTimeout.ProxyConnectTimeout, "60s");
    EXPECT_EQ(a.Client.MaxBodySize, "50m");
    EXPECT_TRUE(a.Server.ListenIpv6);
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/user/a_com.conf"), "# mine");

    // Origin node edits by id.
    const Reply view = Call("get_return_source", J(R"({"site_id":"a_com"})"));
    ASSERT_EQ(view.code, 0);
    // The node's id is made by the route that added it, so the test has to look it up by address.
    // The ASSERT stops the test here if the node is absent, as the two edits below would otherwise
    // send an empty id.
    std::string node_id;
    for (const auto& n : view.res["server_new"])
        if (n["server"] == "http://10.0.0.9:8080") node_id = n["id"].get<std::string>();
    ASSERT_FALSE(node_id.empty());
    Json modify = J(R"({"site_id":"a_com","source_ip":"http://10.0.0.10:8080","polling_algorithm":"ip_hash","host":"$host",
        "max_fails":"2","fail_timeout":"600","weight":"1","status":1,"old_status":1,"ps":""})");
    modify["source_id"] = node_id;
    EXPECT_EQ(Call("modify_return_source_ip", modify).res, "编辑成功");
    Json del = J(R"({"site_id":"a_com","source_ip":"http://10.0.0.10:8080"})");
    del["source_id"] = node_id;
    EXPECT_EQ(Call("del_return_source_ip", del).res, "删除成功");
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/vhost/a_com.conf").find("10.0.0.10"), std::string::npos);

    // Engine told by the routes that say so: user_config, return_source (twice), add_domain,
    // del_domain, modify_proxyinfo (config then rule each).
    EXPECT_EQ(Notices() - notices, 12u);
    // Only chosen entries are looked up, so the test does not depend on how many lines the other
    // edits log. The second text says closed because force_https was sent as "0".
    const auto logs = OptLogs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "网站a_com设置监听IPv6监听状态为开启"), logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "a_com网站-关闭强制https成功"), logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "添加a_com网站回源节点http://10.0.0.9:8080成功"), logs.end());
}

// Every route that takes a site's host names checks each one as one host name, the same way:
// a trailing backslash would turn the next directive into more names.
TEST_F(NginxRoutes, HostNamesAreCheckedAsHostNamesEverywhere) {
    // Taken before the refusals and compared after each one, so a refused name must leave the file
    // byte for byte as it was.
    const std::string vhost = Read("/www/palisor/nginx/conf.d/vhost/a_com.conf");
    // The argument is spliced in as raw JSON and must be a complete array. In the raw literals
    // below the two backslashes are a JSON escape, so the route receives a host name ending in one
    // backslash.
    auto modify = [](const std::string& domains) {
        return J(R"({"site_id":"a_com","sitename":"a","cdn":0,"polling_algorithm":"round_robin","domain":)" + domains +
                 R"(,"ip_list":["http://10.0.0.1"],"is_https":0,"privkey":"","fullchain":""})");
    };
    auto create = [](const std::string& domains) {
        return J(R"({"domain":)" + domains + R"(,"ip_list":["http://10.0.0.3"],"sitename":"c","is_https":0,"fullchain":"",
                     "privkey":"","cdn":0,"polling_algorithm":"round_robin","host":""})");
    };
    // modify_site quotes the offending name in its refusal, while add_domain and create_site use a
    // fixed text. The names fail for different reasons: a trailing backslash, a space that makes
    // two names of one, a port, and a name without a dot.
    const struct {
        const char* action;
        Json body;
        const char* refusal;
    } cases[] = {
        {"modify_site", modify(R"(["x.a1.example.com\\"])"), "防护域名【x.a1.example.com\\】不正确，请填写域名或IP地址，例如：www.example.com"},
        {"modify_site", modify(R"(["a.com b.com"])"), "防护域名【a.com b.com】不正确，请填写域名或IP地址，例如：www.example.com"},
        {"modify_site", modify(R"(["a.com:8080"])"), "防护域名【a.com:8080】不正确，请填写域名或IP地址，例如：www.example.com"},
        {"modify_site", modify(R"(["localhost"])"), "防护域名【localhost】不正确，请填写域名或IP地址，例如：www.example.com"},
        {"add_domain", J(R"({"site_id":"a_com","domain":["x.a1.example.com\\"]})"),
         "域名地址不正确，请参考如下正确填写：<br />192.168.10.10:8080"},
        {"create_site", create(R"(["x.a1.example.com\\"])"),
         "防护域名地址不正确，请参考如下正确填写：<br />192.168.10.10:8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + JsonDump(c.body));
        const Reply r = Call(c.action, c.body);
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(r.res, c.refusal);
        EXPECT_EQ(Read("/www/palisor/nginx/conf.d/vhost/a_com.conf"), vhost);
    }
    // This is the id the refused name would have been given, with its dots turned into underscores
    // and the backslash left out.
    EXPECT_FALSE(Exists("/www/palisor/vhost/site_json/x_a1_example_com.json"));
    // Names nginx reads as names pass.
    ASSERT_EQ(Call("modify_site", modify(R"(["*.a.com","A.com","10.0.0.7"])")).res, "编辑网站成功");
    // The site id leads the server_name line, followed by the names in the order sent. Wildcards
    // and IP addresses are accepted, and modify_site keeps the letter case of A.com.
    EXPECT_NE(Read("/www/palisor/nginx/conf.d/vhost/a_com.conf").find("server_name a_com *.a.com A.com 10.0.0.7;"),
              std::string::npos);
}

// The scheme of a domain goes before the site id is made, whatever its letter case.
TEST_F(NginxRoutes, UpperCaseSchemeInADomain) {
    const Reply r = Call("create_site", J(R"({"domain":["HTTPS://Shop2.example.com"],"ip_list":["http://10.0.0.3"],
        "sitename":"shop","is_https":0,"fullchain":"","privkey":"","cdn":0,"polling_algorithm":"round_robin","host":""})"));
    ASSERT_EQ(r.res, "网站创建成功");
    EXPECT_TRUE(ReadJson("/www/palisor/nginx/conf.d/other/siteid.json").contains("shop2_example_com"));
    EXPECT_EQ(Record("shop2_example_com").Server.ServerName, std::vector<std::string>{"shop2.example.com"});
}

// An empty body size is no size: the directive stays out and nginx keeps its own limit.
TEST_F(NginxRoutes, EmptyBodySizeLeavesTheDirectiveOut) {
    const Reply r = Call("modify_proxyinfo", J(R"({"site_id":"a_com","proxy_connect_timeout":"60s",
        "proxy_send_timeout":"60s","proxy_read_timeout":"60s","client_max_body_size":"","client_body_buffer_size":""})"));
    ASSERT_EQ(r.res, "网站a_com修改常用参数配置成功");
    const std::string vhost = Read("/www/palisor/nginx/conf.d/vhost/a_com.conf");
    // The whole line with its indent and line end is matched, which shows the rest of the proxy
    // settings are still written properly when the sizes are left out.
    EXPECT_NE(vhost.find("\t\tproxy_read_timeout 60s;\n"), std::string::npos) << vhost;
    EXPECT_EQ(vhost.find("client_max_body_size"), std::string::npos) << vhost;
}

// A certificate edit that nginx refuses leaves no folder it made for the pair.
TEST_F(NginxRoutes, RefusedCertificateEditsLeaveNoFolders) {
    const pl::testing::PemPair pair = pl::testing::MakeSelfSigned({"a.com"});
    // The PEM texts are set as values and not spliced into a literal, because their line breaks
    // would have to be escaped there. install_cert takes a list of sites, modify_site a single id.
    Json install = Json::object();
    install["privkey"] = pair.key;
    install["fullchain"] = pair.chain;
    install["site_id"] = Json::array({"a_com"});
    Json modify = J(R"({"site_id":"a_com","sitename":"a","cdn":0,"polling_algorithm":"round_robin","domain":["a.com"],
                        "ip_list":["http://10.0.0.1"],"is_https":1})");
    modify["privkey"] = pair.key;
    modify["fullchain"] = pair.chain;
    // Makes the nginx check fail with exit code 1 for both calls below, so each route has already
    // placed its files when the refusal comes and has to take them back.
    stand().DockerComplain("test", "nginx: [emerg] cannot load certificate\n", 1);
    for (const auto& [action, body] : {std::pair{"install_cert", install}, std::pair{"modify_site", modify}}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(Call(action, body).code, -1);
        // Two places are checked: the certificate store, whose folder is named after the
        // certificate's domain a.com, and the folder nginx reads, named after the site id a_com.
        // The record must not say that the site has a certificate either.
        EXPECT_FALSE(Exists("/www/palisor/vhost/ssl/a.com"));
        EXPECT_FALSE(Exists("/www/palisor/nginx/conf.d/cert/a_com"));
        EXPECT_FALSE(Record("a_com").IsSsl);
    }
}

// A deleted file-held site leaves no custom-rule links either.
TEST_F(NginxRoutes, DeleteTakesTheSiteOutOfCustomRules) {
    ASSERT_EQ(Call("create_site", J(R"({"domain":["c.com"],"ip_list":["http://10.0.0.3"],"sitename":"c","is_https":0,
        "fullchain":"","privkey":"","cdn":0,"polling_algorithm":"round_robin","host":""})")).res, "网站创建成功");
    // The rule is linked to both sites, so deleting c_com must remove one link and keep the rule.
    // The id is held as text because it is spliced into the expected JSON and also used as a key
    // in the rule file.
    const std::string both = std::to_string(pl::testing::SeedCustomRule("both", {"c_com", "b_com"}));
    ASSERT_EQ(Call("delete_site", J(R"({"site_id":"c_com"})")).res, "删除成功");
    EXPECT_EQ(pub::S("customize_rule_website").Field({"rule_id", "server_name"}).Select().value(),
              J(R"([{"rule_id":)" + both + R"(,"server_name":"b_com"}])"));
    // The links live in two places, the SQLite table and this file, and both must drop c_com. The
    // rule itself stays with b_com as its only server.
    const Json file = ReadJson("/www/palisor/nginx/conf.d/waf/rule/customize.json");
    EXPECT_FALSE(file.contains("c_com"));
    EXPECT_EQ(file["rules"][both]["servers"], J(R"(["b_com"])"));
}

// A warning of nginx (here the one newer versions print for "listen ... http2") is no refusal:
// the edit stays and the warning is in the log.
TEST_F(NginxRoutes, NginxWarningsKeepTheEdit) {
    const std::string warning =
        "nginx: [warn] the \"listen ... http2\" directive is deprecated, use the \"http2\" directive instead\n";
    // Warnings must pass the log level, or the search of the log at the end would find nothing.
    logging::SetLevelForTest(logging::kWarn);
    // Both steps of an edit print the warning, the check and the reload, so neither may take
    // output alone as a failure.
    stand().DockerWarn("test", warning);
    stand().DockerWarn("reload", warning);
    const Reply r = Call("modify_proxyinfo", J(R"({"site_id":"a_com","proxy_connect_timeout":"30s",
        "proxy_send_timeout":"30s","proxy_read_timeout":"30s","client_max_body_size":"10m","client_body_buffer_size":""})"));
    EXPECT_EQ(r.res, "网站a_com修改常用参数配置成功");
    EXPECT_EQ(Record("a_com").Client.MaxBodySize, "10m");
    EXPECT_NE(Read("/www/palisor/nginx/conf.d/vhost/a_com.conf").find("client_max_body_size 10m;"), std::string::npos);
    EXPECT_NE(pl::testing::DebugLog().find(warning), std::string::npos);
}

TEST_F(NginxRoutes, ResolverSwitch) {
    // Answers for one name only and fails for the rest, so the test needs no real DNS. TearDown
    // removes it again.
    pub::SetResolver([](const std::string& host) -> Result<std::vector<std::string>> {
        if (host == "origin.example") return std::vector<std::string>{"192.0.2.1"};
        return Err("no such host");
    });
    // Inserts a site_info row directly, with the server column as JSON text, so the object is
    // encoded before it is stored. The lambda returns nothing because ASSERT_TRUE can only be used
    // in a void function.
    const auto row = [&](const std::string& id, const std::string& origin) {
        Json server = J(R"({"upstream":{"server":[{"address":""}]}})");
        server["upstream"]["server"][0]["address"] = origin;
        Json r = Json::object();
        r["site_id"] = id;
        r["site_name"] = id;
        r["server"] = JsonDump(server);
        ASSERT_TRUE(conn_->NewQuery().Table("site_info").Insert(r).ok());
    };
    // Three kinds of origin: a host name with a port, a plain IP address, and a host name whose
    // site has a database row but no record file.
    row("a_com", "http://origin.example:8080");
    row("b_com", "http://10.0.0.1");
    row("only_db", "http://origin.example");
    // Gives the watch row of a site as an object, or null when there is none; the checks below
    // rely on that difference.
    const auto watched = [&](const std::string& id) {
        return conn_->NewQuery().Table("site_return_domain_check").Where("site_id=?", id).Find().value();
    };
    Reply r = Call("modify_resolver", J(R"({"site_id":"a_com","status":1,"inspection_time":60})"));
    EXPECT_EQ(r.res, "配置成功");
    EXPECT_EQ(JsonDecode(watched("a_com")["parse_info"].get<std::string>()).value(),
              J(R"({"origin.example":{"192.0.2.1":"1"}})"));
    EXPECT_EQ(watched("a_com")["inspection_time"], 60);
    // An address has nothing to resolve, so the switch is refused with its own message and not
    // stored as a watch without hosts.
    r = Call("modify_resolver", J(R"({"site_id":"b_com","status":1,"inspection_time":60})"));
    EXPECT_EQ(r.res, "此站点无回源域名，无法开启自动巡检回源域名解析变化");
    r = Call("modify_resolver", J(R"({"site_id":"only_db","status":1,"inspection_time":60})"));
    EXPECT_EQ(r.code, -1);  // no record file, but the row stays
    EXPECT_TRUE(watched("only_db").is_object());
    // Without a site_info row there is no origin to read, so the reply differs from that for
    // only_db, which gets as far as storing its watch.
    r = Call("modify_resolver", J(R"({"site_id":"nowhere","status":1,"inspection_time":60})"));
    EXPECT_EQ(r.res, "网站配置不存在");
    // Switching off removes the row; it is not kept with a status of 0.
    r = Call("modify_resolver", J(R"({"site_id":"a_com","status":0,"inspection_time":60})"));
    EXPECT_EQ(r.res, "配置成功");
    EXPECT_TRUE(watched("a_com").is_null());
}

TEST_F(NginxRoutes, CertificateRoutes) {
    const pl::testing::PemPair a = pl::testing::MakeSelfSigned({"a.com"});
    // Fills the certificate store by hand. The folder name a.com is what the routes take as
    // ssl_name, and the site id a_com is a separate key.
    WriteText(Root("/www/palisor/vhost/ssl/a.com/fullchain.pem"), a.chain);
    WriteText(Root("/www/palisor/vhost/ssl/a.com/privkey.pem"), a.key, 0600);
    const size_t notices = Notices();

    Reply r = Call("deploy_cert", J(R"({"site_id":"a_com","ssl_name":"a.com"})"));
    EXPECT_EQ(r.res, "部署成功");
    // Deploying copies the stored pair into the site's own folder, so the content is compared
    // there and not in the store.
    EXPECT_EQ(Read("/www/palisor/nginx/conf.d/cert/a_com/fullchain.pem"), a.chain);
    EXPECT_EQ(Call("get_all_ssl", Json::object()).res.size(), 1u);
    r = Call("get_ssl_info", J(R"({"site_id":"a_com"})"));
    EXPECT_EQ(r.res["Domains"], J(R"(["a.com"])"));
    // A certificate that exists comes back as a file response, which Call reports as "download".
    // b_com has none yet and gets a JSON refusal.
    EXPECT_EQ(Call("download_ssl", J(R"({"site_id":"a_com"})")).res, "download");
    EXPECT_EQ(Call("download_ssl", J(R"({"site_id":"b_com"})")).code, -1);

    // An unknown site is no error here: the route replies with the default protocols and ciphers.
    r = Call("get_ssl_protocols_and_ciphers", J(R"({"site_id":"nope"})"));
    EXPECT_EQ(r.res["ssl_protocols"], J(R"(["TLSv1","TLSv1.1","TLSv1.2","TLSv1.3"])"));
    EXPECT_EQ(r.res["ssl_ciphers"].size(), 18u);
    EXPECT_EQ(r.res["ssl_ciphers"][0], "EECDH+AESGC");
    // Protocols are sent as a list but ciphers as one string, although the get route returns both
    // as lists.
    r = Call("set_ssl_protocols_or_ciphers",
             J(R"({"site_id":"a_com","ssl_protocols":["TLSv1.2","TLSv1.3"],"ssl_ciphers":"EECDH+AES128"})"));
    EXPECT_EQ(r.res, "设置成功");
    EXPECT_NE(Read("/www/palisor/nginx/conf.d/vhost/a_com.conf").find("EECDH+AES128"), std::string::npos);

    // One pasted pair for several sites: one success and one failure give a success naming both.
    const pl::testing::PemPair b = pl::testing::MakeSelfSigned({"b.com"});
    Json install = Json::object();
    install["privkey"] = b.key;
    install["fullchain"] = b.chain;
    // "gone" is a plain name, so it passes the parameter check and fails only during its own
    // install. The results are joined with a </br> tag, and the one success is enough for code 0.
    install["site_id"] = J(R"(["b_com","gone"])");
    r = Call("install_cert", install);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.res, "安装ssl证书到b_com站点成功</br>安装ssl证书到站点失败");
    // An empty id anywhere in the list refuses the whole call, even though b_com is valid. An
    // empty list passes that check instead and gives code -1 with an empty text, since no site
    // added a result.
    install["site_id"] = J(R"(["b_com",""])");
    EXPECT_EQ(Call("install_cert", install).res, "参数错误");
    install["site_id"] = Json::array();
    r = Call("install_cert", install);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.res, "");

    // The site stops using the certificate before the stored pair is deleted. Deleting a name that
    // was never stored also replies with success.
    EXPECT_EQ(Call("remove_site_ssl", J(R"({"site_id":"a_com"})")).res, "关闭成功");
    EXPECT_EQ(Call("delete_ssl", J(R"({"ssl_name":"a.com"})")).res, "删除成功");
    EXPECT_FALSE(Exists("/www/palisor/vhost/ssl/a.com"));
    EXPECT_EQ(Call("delete_ssl", J(R"({"ssl_name":"never"})")).res, "删除成功");
    // deploy, install twice (the empty list too), remove, delete twice told the engine.
    EXPECT_EQ(Notices() - notices, 12u);
}

TEST_F(NginxRoutes, LogRoutes) {
    WriteText(Root("/www/palisor/nginx/logs/a_com.log"), "one\ntwo\n");
    WriteText(Root("/www/palisor/nginx/logs/a_com.error.log"), "bad\n");
    // With clear 0 the route returns the text, with clear 1 it empties the file and returns a
    // message. Clearing the error log must leave the access log of the same site alone.
    EXPECT_EQ(Call("get_site_log", J(R"({"site_id":"a_com","types":"access","clear":0})")).res, "one\ntwo\n");
    EXPECT_EQ(Call("get_site_log", J(R"({"site_id":"a_com","types":"error","clear":1})")).res, "清空成功");
    EXPECT_EQ(Read("/www/palisor/nginx/logs/a_com.error.log"), "");
    EXPECT_EQ(Read("/www/palisor/nginx/logs/a_com.log"), "one\ntwo\n");

    // No archive folder exists yet, and the reply is null, not an empty list.
    EXPECT_TRUE(Call("get_log_list", J(R"({"site_id":"a_com","types":"access"})")).res.is_null());
    const std::string dir = "/www/palisor/vhost/history_backups/logs/a_com/access_log/";
    // The contents differ in length, one byte against two, so the size check below also shows that
    // the right file was measured.
    WriteText(Root(dir + "old.zip"), "o");
    WriteText(Root(dir + "new.zip"), "nn");
    // Both files are written within moments of each other, so one is dated 48 hours back to make
    // the newest-first order certain. The folder made next must not be listed, which keeps the
    // count at 2.
    fs::last_write_time(Root(dir + "old.zip"), fs::file_time_type::clock::now() - std::chrono::hours(48));
    ASSERT_FALSE(common::MkdirAll(Root(dir + "folder")));
    const Reply list = Call("get_log_list", J(R"({"site_id":"a_com","types":"access"})"));
    ASSERT_EQ(list.res.size(), 2u);
    EXPECT_EQ(list.res[0]["name"], "new.zip");
    EXPECT_EQ(list.res[0]["size"], 2);
    EXPECT_EQ(list.res[1]["name"], "old.zip");

    // The two flags choose the action: download 1 returns the file, delete 1 removes it, and with
    // both at 0 nothing happens but the reply is still a success.
    const auto download = [&](const char* name, int del, int dl) {
        Json b = J(R"({"site_id":"a_com","types":"access"})");
        b["filename"] = name;
        b["delete"] = del;
        b["download"] = dl;
        return Call("download_log", b);
    };
    EXPECT_EQ(download("new.zip", 0, 1).res, "download");
    EXPECT_EQ(download("new.zip", 0, 0).res, "操作成功");
    // This delete works only because the two calls before it left the file in place. Repeating it
    // gives code -1, unlike delete_ssl, which replies with success for a missing name.
    EXPECT_EQ(download("new.zip", 1, 0).res, "删除成功");
    EXPECT_FALSE(Exists(dir + "new.zip"));
    EXPECT_EQ(download("new.zip", 1, 0).code, -1);
}

}  // namespace
}  // namespace pl::modules
