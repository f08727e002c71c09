// wafmastersite/modify_site on the console with MariaDB and real `nginx -t`: each kind's stored
// change, nginx text and log text; refused values; a refused nginx text leaving rows and files
// as they were; domain, origin and group edits.
#include <gtest/gtest.h>

#include "core/common/text.h"
#include "modules/site_edit_fixture.h"
#include "modules/site_edits.h"
#include "public/convert.h"

namespace pl::modules {
namespace {

using pl::testing::Res;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The tests create a site through the real request, send a change with Modify, and compare what is
// left behind: the stored row, the clash rows, the nginx files and the last log text. Refusal
// tests compare the same things with copies taken before the request.
class ModifySite : public pl::testing::SiteEditTest {
protected:
    // The site's element of each copy of the engine's host map (null where it has none).
    Json HostMap(const std::string& id) {
        // The result has one key per directory even if nothing is found, so a copy that is
        // missing, unreadable or without this site shows up as null, and two results can be
        // compared whole.
        Json out = Json::object();
        for (const char* dir : {"/www/palisor/nginx/conf.d/waf/config/", "/www/palisor/vhost/site_json/"}) {
            out[dir] = nullptr;
            auto list = JsonDecode(Read(Root(std::string(dir) + "domains.json")));
            if (!list.ok() || !list->is_array()) continue;
            for (const auto& e : *list)
                if (e.is_object() && e.value("name", std::string()) == id) out[dir] = e;
        }
        return out;
    }
};

// The cases run in order on one site, and each starts from what the one before left. The added
// node's weight depends on ip_hash set just before, the first node can be deleted because another
// was added, and the log says Shop once updateDomain has renamed the site. A new case must fit the
// state at its place.
TEST_F(ModifySite, EachKindChangesRowTextAndLog) {
    const std::string id = CreateHttp({"shop.example.com"});
    // The id is the first domain with its dots turned into underscores and a _0 at the end. It
    // also names the upstream block, so the nginx texts expected below contain it.
    ASSERT_EQ(id, "shop_example_com_0");
    // Node ids are generated on creation, so this one is read back before the cases that need it
    // are built.
    const std::string first_node = Row(id)["server"]["upstream"]["server"][0]["id"].get<std::string>();
    struct Case {
        const char* types;
        Json body;
        // Gets the row and the vhost text as they are after the change, so a check sees the
        // outcome and not the request.
        std::function<void(const Json& row, const std::string& vhost)> check;
        std::string log;
    };
    const Case cases[] = {
        {"startStopSite", Json{{"status", 0}},
         [](const Json& row, const std::string& vhost) {
             EXPECT_EQ(row["status"], 0);
             // A stopped site has no vhost file at all; "(missing)" is what Read gives for a file
             // that is not there. The next case has to write the file again.
             EXPECT_EQ(vhost, "(missing)");
         },
         "网站【shop.example.com】关闭成功"},
        {"startStopSite", Json{{"status", 1}},
         [](const Json& row, const std::string& vhost) {
             EXPECT_EQ(row["status"], 1);
             EXPECT_TRUE(Has(vhost, "upstream shop_example_com_0 {"));
         },
         "网站【shop.example.com】开启成功"},
        {"modifyCommon",
         Json{{"server", Json{{"proxy_info", Json{{"proxy_connect_timeout", "30s"}, {"proxy_send_timeout", "40s"},
                                                  {"proxy_read_timeout", "50s"}}},
                              {"client", Json{{"max_body_size", "20m"}, {"body_buffer_size", "1m"}}}}}},
         [](const Json& row, const std::string& vhost) {
             EXPECT_EQ(row["server"]["client"]["body_buffer_size"], "");  // not taken
             // The text is compared with its tabs, line breaks and order. The body size follows
             // the three timeouts directly, so a reordering of these directives shows here.
             EXPECT_TRUE(Has(vhost, "\t\tproxy_connect_timeout 30s;\n\t\tproxy_send_timeout 40s;\n\t\tproxy_read_timeout "
                                    "50s;\n\t\tclient_max_body_size 20m;\n"))
                 << vhost;
         },
         "网站【shop.example.com】修改常用参数配置成功"},
        // An empty body size leaves the directive out (nginx keeps its own limit).
        {"modifyCommon",
         Json{{"server", Json{{"proxy_info", Json{{"proxy_connect_timeout", "30s"}, {"proxy_send_timeout", "40s"},
                                                  {"proxy_read_timeout", "50s"}}},
                              {"client", Json{{"max_body_size", ""}}}}}},
         [](const Json&, const std::string& vhost) {
             EXPECT_TRUE(Has(vhost, "\t\tproxy_read_timeout 50s;\n")) << vhost;
             EXPECT_FALSE(Has(vhost, "client_max_body_size")) << vhost;
         },
         "网站【shop.example.com】修改常用参数配置成功"},
        {"modifyCommon", Json::object(),
         [](const Json& row, const std::string& vhost) {
             // A setting left out of the request is removed, not kept: the 50s stored by the case
             // before is gone from the row as well as from the vhost.
             EXPECT_FALSE(row["server"]["proxy_info"].contains("proxy_read_timeout"));
             EXPECT_FALSE(Has(vhost, "proxy_read_timeout"));
         },
         "网站【shop.example.com】修改常用参数配置成功"},
        {"ipv6", Json{{"server", Json{{"listen_ipv6", 1}}}},
         [](const Json&, const std::string& vhost) { EXPECT_TRUE(Has(vhost, "\tlisten 80;\n\tlisten [::]:80;\n")); },
         "网站【shop.example.com】开启监听ipv6成功"},
        {"ipv6", Json{{"server", Json{{"listen_ipv6", 0}}}},
         [](const Json&, const std::string& vhost) { EXPECT_FALSE(Has(vhost, "[::]")); },
         "网站【shop.example.com】关闭监听ipv6成功"},
        {"modifyUserIncludeText", Json{{"server", Json{{"user_include_text", "add_header X-Shop 1;"}}}},
         [this, id](const Json& row, const std::string&) {
             // The text is kept twice, in the row and in the site's own user file, and both must
             // change. The case after this sends an empty text and expects the file to keep the
             // old directive.
             EXPECT_EQ(row["server"]["user_include_text"], "add_header X-Shop 1;");
             EXPECT_EQ(Read(UserConf(id)), "add_header X-Shop 1;");
         },
         "网站【shop.example.com】修改自定义配置成功"},
        {"modifyUserIncludeText", Json{{"server", Json{{"user_include_text", ""}}}},
         [this, id](const Json&, const std::string&) { EXPECT_EQ(Read(UserConf(id)), "add_header X-Shop 1;"); },
         "网站【shop.example.com】修改自定义配置成功"},
        {"modifyUpstream",
         Json{{"server", Json{{"upstream", Json{{"polling_algorithm", "ip_hash"}, {"host", ""}, {"source_protocol", "https"}}}}}},
         [](const Json& row, const std::string& vhost) {
             EXPECT_EQ(row["server"]["upstream"]["host"], "$host_optimize");  // an empty host keeps it
             // The node is stored without a port, so the https source protocol gives it 443. Under
             // ip_hash the line carries no weight, so max_fails follows the address directly.
             EXPECT_TRUE(Has(vhost, "upstream shop_example_com_0 {\n\tip_hash;\n\tserver 10.0.0.2:443 max_fails=2"));
             EXPECT_TRUE(Has(vhost, "proxy_pass https://shop_example_com_0;"));
         },
         "网站【shop.example.com】回源配置负载方式为【ip_hash】 发送域名为【$host_optimize源站协议为【https】成功"},
        {"addUpstreamNode",
         Json{{"server", Json{{"upstream", Json{{"server", Json::array({Json{{"address", " HTTP://10.0.0.5:8080"},
                                                                            {"weight", "5"}, {"max_fails", "3"},
                                                                            {"fail_timeout", "30s"}, {"ps", "b"}}})}}}}}},
         [](const Json& row, const std::string& vhost) {
             const Json& added = row["server"]["upstream"]["server"][1];
             // The row holds the address without the leading blank and the scheme, while the log
             // keeps the scheme as it was typed and drops just the blank.
             EXPECT_EQ(added["address"], "10.0.0.5:8080");
             EXPECT_EQ(added["weight"], "1");  // ip_hash weighs nothing
             // The request sends neither a status nor an id: a new node starts switched on and
             // gets a generated id of ten characters.
             EXPECT_EQ(added["status"], "1");
             EXPECT_EQ(added["id"].get<std::string>().size(), 10u);
             EXPECT_TRUE(Has(vhost, "\tserver 10.0.0.5:8080 max_fails=3 fail_timeout=30s;\n")) << vhost;
         },
         "网站【shop.example.com】添加回源节点【HTTP://10.0.0.5:8080】成功"},
        {"modifyUpstreamNode",
         Json{{"server", Json{{"upstream", Json{{"server", Json::array({Json{{"id", first_node}, {"status", "0"}}})}}}}}},
         [](const Json&, const std::string& vhost) { EXPECT_FALSE(Has(vhost, "10.0.0.2")) << vhost; },
         "网站【shop.example.com】回源配置节点【10.0.0.2】修改节点状态为【关闭】成功"},
        {"delUpstreamNode", Json{{"server", Json{{"upstream", Json{{"server", Json::array({Json{{"id", first_node}}})}}}}}},
         [](const Json& row, const std::string& vhost) {
             // What remains is the node added two cases earlier. Without it this deletion would be
             // refused, as a site must keep at least one node.
             EXPECT_EQ(row["server"]["upstream"]["server"].size(), 1u);
             EXPECT_FALSE(Has(vhost, "10.0.0.2"));
         },
         "网站【shop.example.com】回源配置删除节点【10.0.0.2】成功"},
        {"updateDomain",
         Json{{"site_name", "Shop"},
              {"domain_list", Json::array({"WWW.Shop.Example.com"})},
              {"server", Json{{"listen_port", Json::array({"8080", "80", "80", ""})}, {"listen_ssl_port", Json::array()}}}},
         [this, id](const Json& row, const std::string& vhost) {
             EXPECT_EQ(row["site_name"], "Shop");
             EXPECT_EQ(row["server"]["server_name"], Json::array({"www.shop.example.com"}));
             // Ports are sorted, duplicates merged and empty entries dropped: 8080, 80, 80 and ""
             // become 80 and 8080. The log text below repeats the request untouched, with the
             // double 80 and the capitals of the domain.
             EXPECT_EQ(row["server"]["listen_port"], Json::array({"80", "8080"}));
             // One domain on two ports makes two clash rows. The domain is stored in lower case,
             // so a later site cannot get past the check by writing it differently.
             EXPECT_EQ(Checks(id), (std::vector<std::string>{"www.shop.example.com:80", "www.shop.example.com:8080"}));
             // The site's id stands in server_name ahead of the real domains, so the expected text
             // has one name more than the row.
             EXPECT_TRUE(Has(vhost, "\tserver_name shop_example_com_0 www.shop.example.com;\n"));
         },
         "网站【Shop】更新域名管理信息【防护域名：WWW.Shop.Example.com;HTTP端口:8080,80,80,;HTTPS端口:;网站域名：Shop】成功"},
        // Without a domain list the record stays, but the clash rows are rebuilt from it.
        {"updateDomain", Json::object(),
         [this, id](const Json& row, const std::string&) {
             EXPECT_EQ(row["site_name"], "Shop");
             EXPECT_EQ(Checks(id), (std::vector<std::string>{"www.shop.example.com:80", "www.shop.example.com:8080"}));
         },
         "网站【Shop】更新域名管理信息【防护域名：;HTTP端口:;HTTPS端口:;网站域名：】成功"},
        // Nothing to do: the record is still rendered and saved.
        {"closeForceHttps", Json{{"server", Json{{"ssl", Json{{"force_https", 0}}}}}},
         [](const Json&, const std::string& vhost) { EXPECT_NE(vhost, "(missing)"); }, "网站【Shop】关闭强制https成功"},
        {"closeCert", Json{{"server", Json{{"ssl", Json{{"is_ssl", 0}}}}}},
         [](const Json& row, const std::string&) { EXPECT_EQ(row["server"]["ssl"]["is_ssl"], 0); }, "网站【Shop】关闭证书成功"},
        {"noSuchKind", Json::object(), [](const Json&, const std::string&) {}, "成功"},
    };
    // The last case sends a kind that does not exist. It is accepted like the others, and its log
    // is the bare closing word with no site name.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.types) + " " + JsonDump(c.body));
        auto reply = Modify(id, c.types, c.body);
        // This check is fatal because the later cases build on this one; carrying on after a
        // refusal would only pile up misleading failures.
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(Res(reply), "设置成功！");
        c.check(Row(id), Read(Vhost(id)));
        EXPECT_EQ(LastLog(), c.log);
    }
    // Every accepted text passed nginx's own test; the reloads follow.
    EXPECT_GE(DockerCalls().size(), std::size(cases));
}

// Here the cases do not build on each other. Each must leave the row and the vhost as they were at
// the start, so one copy taken before the loop serves them all.
TEST_F(ModifySite, RefusalsChangeNothing) {
    const std::string id = CreateHttp({"a.example.com"});
    const Json before = Row(id);
    const std::string vhost = Read(Vhost(id));
    // Wraps a single node in the nested shape the upstream kinds expect, where the node list sits
    // under server.upstream.server.
    auto node = [](Json server) { return Json{{"server", Json{{"upstream", Json{{"server", Json::array({server})}}}}}}; };
    struct Case {
        const char* types;
        Json body;
        // The exact refusal text. An empty one means that just the status is checked, because the
        // wording for a value of the wrong type is not pinned down here.
        std::string text;
    };
    // The site has one origin node, 10.0.0.2. Deleting the unknown id x is therefore refused for
    // the number of nodes and not for the id; with two nodes an unknown id is accepted, as the
    // origin test further down shows.
    const Case cases[] = {
        {"openForceHttps", Json{{"server", Json{{"ssl", Json{{"force_https", 1}}}}}}, "请先开启证书"},
        {"closeCert", Json::object(), "参数错误：缺少ssl配置"},
        {"delUpstreamNode", Json::object(), "参数错误：缺少回源节点"},
        {"delUpstreamNode", node(Json{{"id", "x"}}), "删除节点失败，至少保留一个节点"},
        {"modifyUpstreamNode", node(Json{{"id", before["server"]["upstream"]["server"][0]["id"]}, {"status", "0"}}),
         "关闭节点失败，至少需要一个节点处于开启状态"},
        {"addUpstreamNode", node(Json{{"address", "10.0.0.2"}}), "节点【10.0.0.2】重复"},
        {"addUpstreamNode", node(Json{{"address", "unknown.example.com"}}), "域名【unknown.example.com】未解析，请先解析域名！"},
        {"addUpstreamNode", node(Json{{"address", "10.0.0.3"}, {"weight", "1"}, {"max_fails", "2;"}, {"fail_timeout", "1"}}),
         "【upstream.server】不能包含换行、分号、花括号、引号或#：2;"},
        {"addUpstreamNode", node(Json{{"address", "10.0.0.3"}, {"weight", "heavy"}, {"max_fails", "2"}, {"fail_timeout", "1"}}),
         "节点【10.0.0.3】的权重应为数字：heavy"},
        {"modifyCommon", Json{{"server", Json{{"proxy_info", Json{{"proxy_read_timeout", "60s\n\treturn 200"}}}}}},
         "【proxy_read_timeout】不能包含换行、分号、花括号、引号或#：60s\n\treturn 200"},
        {"modifyCommon", Json{{"server", Json{{"proxy_info", Json{{"proxy_read_timeout", "soon"}}}}}},
         "【proxy_read_timeout】不正确，应为时间，例如60s：soon"},
        {"modifyCommon", Json{{"server", Json{{"client", Json{{"max_body_size", "10 m"}}}}}},
         "【max_body_size】不正确，应为大小，例如50m：10 m"},
        {"ipv6", Json{{"server", Json{{"listen_ipv6", 2}}}}, "【listen_ipv6】只能是0或1"},
        // The status column holds 0 or 1; the refusal names it instead of the driver's range error.
        {"startStopSite", Json{{"status", -1}}, "【status】只能是0或1"},
        {"startStopSite", Json{{"status", 2}}, "【status】只能是0或1"},
        {"ipv6", Json{{"server", Json{{"listen_ipv6", "1"}}}}, ""},  // a text where a number belongs
        {"modifyUpstream", Json{{"server", Json{{"upstream", Json{{"polling_algorithm", "random two"}}}}}},
         "【polling_algorithm】只支持round_robin、ip_hash、least_conn、sticky：random two"},
        {"modifyUpstream", Json{{"server", Json{{"upstream", Json{{"host", "$host a"}}}}}}, "【host】不能包含空白：$host a"},
        {"modifyUpstream", Json{{"server", Json{{"upstream", Json{{"source_protocol", "ftp"}}}}}},
         "回源协议【ftp】不正确，只支持http和https"},
        {"updateDomain", Json{{"domain_list", Json::array({"a.example.com:81"})}}, "域名地址【a.example.com:81】不正确,正确填写示例：</br>192.168.10.11"},
        {"updateDomain", Json{{"domain_list", Json::array({"a.example.com"})}}, "HTTP端口不能为空，请输入正确端口，端口范围为1-65535"},
        {"updateDomain", Json{{"domain_list", Json::array({"a.example.com"})}, {"server", Json{{"listen_port", Json::array({"080"})}}}},
         "端口【080】不正确，端口范围为1-65535"},
        {"modifyLoadBalance", Json{{"load_group_id", 42}}, "负载均衡分组不存在"},
    };
    // Several refused values would change the structure of the nginx text if written as they are:
    // "2;" ends the directive early, and the line break in "60s\n\treturn 200" starts a new one.
    // Others, such as "soon", are merely not a time or a size.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.types) + " " + JsonDump(c.body));
        auto reply = Modify(id, c.types, c.body);
        EXPECT_EQ(reply.status, 400) << reply.body;
        if (!c.text.empty()) EXPECT_EQ(Res(reply), c.text);
        EXPECT_EQ(Row(id), before);
        // The file is compared as well as the row, so a refusal that comes after the vhost has
        // been rewritten would be noticed.
        EXPECT_EQ(Read(Vhost(id)), vhost);
    }
    // An id that is not in the table has no site name to show, so the message names the id.
    EXPECT_EQ(Res(Call("modify_site", Json{{"site_id", "nope"}, {"types", "ipv6"}})), "网站【nope】不存在");
    // This fixture is not a master, and neither the creation nor the refused edits may leave
    // anything queued for other nodes.
    EXPECT_TRUE(Rows("SELECT id FROM wait_sync_nodes").empty());
}

// A text nginx refuses (here: another site's file is broken) takes every kind back: rows,
// clash rows, nginx files and certificate files are as they were.
TEST_F(ModifySite, RefusedNginxTestTakesEachKindBack) {
    const std::string plain = CreateHttp({"p.example.com"});
    const std::string tls = CreateHttps({"t.example.com"});
    const std::string plain_node = Row(plain)["server"]["upstream"]["server"][0]["id"].get<std::string>();
    // openCert needs a certificate that covers the plain site's domain; otherwise the request
    // could be turned down before nginx is ever asked.
    const auto pair = Cert({"p.example.com"});
    // Tags on two ports, so that delDomain has clash rows to delete (and to get back).
    ASSERT_TRUE(conn->Exec("INSERT INTO site_check (site_id, domain_string, port) VALUES ('" + plain + "', 'p.example.com', '81')").ok());
    // With p.example.com tagged on 80 and 81, delDomain can take the tag on 81 away and still
    // leave the site one, so it gets as far as the nginx test.
    EditServer(plain, [](Json& s) {
        s["listen_port"] = Json::array({"80", "81"});
        s["listen_tag"] = Json::array({"p.example.com:80", "p.example.com:81"});
    });
    // Written after both sites exist and before the first edit. The broken directive belongs to
    // neither site, so nothing in the requests themselves is wrong and the nginx test is the step
    // that fails.
    pl::testing::WriteText(Root("/www/palisor/nginx/conf.d/stream/broken.conf"), "no_such_directive on;\n");
    auto up = [](Json server) { return Json{{"server", Json{{"upstream", Json{{"server", Json::array({server})}}}}}}; };
    auto ssl = [](Json s) { return Json{{"server", Json{{"ssl", s}}}}; };
    struct Case {
        // Points at one of the two id strings above, which outlive the table. The kinds that need
        // a certificate in place use the TLS site.
        const std::string* site;
        const char* types;
        Json body;
    };
    // Each body is one that would be accepted on a working nginx. One refused earlier, for its own
    // values, would never reach the point where written rows and files have to be put back.
    const Case cases[] = {
        {&plain, "startStopSite", Json{{"status", 0}}},
        {&plain, "openCert",
         Json{{"server", Json{{"listen_ssl_port", Json::array({"443"})},
                              {"ssl", Json{{"is_ssl", 1}, {"full_chain", pair.chain}, {"private_key", pair.key}}}}}}},
        {&tls, "closeCert", ssl(Json{{"is_ssl", 0}})},
        {&plain, "modifyCommon", Json{{"server", Json{{"proxy_info", Json{{"proxy_connect_timeout", "5s"}}}}}}},
        {&tls, "modifySsl", ssl(Json{{"ssl_protocols", Json::array({"TLSv1.3"})}, {"ssl_ciphers", Json::array({"HIGH"})}})},
        {&tls, "openForceHttps", ssl(Json{{"force_https", 1}})},
        {&plain, "modifyUpstream", Json{{"server", Json{{"upstream", Json{{"polling_algorithm", "least_conn"}}}}}}},
        {&plain, "addUpstreamNode", up(Json{{"address", "10.0.0.9"}, {"weight", "1"}, {"max_fails", "1"}, {"fail_timeout", "9"}})},
        {&plain, "modifyUpstreamNode", up(Json{{"id", plain_node}, {"address", "10.0.0.8"}})},
        {&plain, "modifyUserIncludeText", Json{{"server", Json{{"user_include_text", "add_header X 1;"}}}}},
        {&plain, "updateDomain",
         Json{{"site_name", "p.example.com"},
              {"domain_list", Json::array({"q.example.com"})},
              {"server", Json{{"listen_port", Json::array({"81"})}}}}},
        {&plain, "delDomain", Json{{"domain_list", Json::array({"p.example.com:81"})}}},
        {&plain, "ipv6", Json{{"server", Json{{"listen_ipv6", 1}}}}},
        {&plain, "other", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.types);
        const std::string& id = *c.site;
        // The copies are taken anew in each round. Since each edit is taken back, the order of the
        // cases does not matter here, unlike in the tests where edits succeed.
        const Json row = Row(id);
        const auto checks = Checks(id);
        const std::string vhost = Read(Vhost(id)), user = Read(UserConf(id));
        const std::string cert_dir = Root("/www/palisor/nginx/conf.d/cert/" + id);
        // The plain site has no certificate file, so this holds the missing-file marker. After the
        // refused openCert it must still be that marker, meaning no half-installed certificate
        // stays on disk.
        const std::string chain = Read(cert_dir + "/fullchain.pem");
        const Json host_map = HostMap(id);
        auto reply = Modify(id, c.types, c.body);
        EXPECT_EQ(reply.status, 400);
        // rfind with position 0 looks at the start of the text alone, so a result of 0 means that
        // the reply begins with this prefix.
        EXPECT_EQ(Res(reply).rfind("编辑网站【" + row["site_name"].get<std::string>() + "】失败： ", 0), 0u) << Res(reply);
        // nginx's own message is passed on in the reply, which tells the user which directive
        // stopped the edit.
        EXPECT_TRUE(Has(Res(reply), "unknown directive \"no_such_directive\"")) << Res(reply);
        EXPECT_EQ(Row(id), row);
        EXPECT_EQ(Checks(id), checks);
        EXPECT_EQ(Read(Vhost(id)), vhost);
        EXPECT_EQ(Read(UserConf(id)), user);
        EXPECT_EQ(Read(cert_dir + "/fullchain.pem"), chain);
        // The engine's host map must also come back in both copies; otherwise the engine would
        // route hosts by a change that was refused.
        EXPECT_EQ(HostMap(id), host_map);
    }
}

// One certificate's life on one site, in order: opened, its protocols and ciphers set, https
// forced and released, then closed. The later steps need the certificate opened here.
TEST_F(ModifySite, CertificateKinds) {
    const std::string id = CreateHttp({"a.example.com", "b.example.com"});
    const auto pair = Cert({"a.example.com", "b.example.com"});
    // No plain ports are sent, so the stored port 80 has to survive. Two hosts on 80, 443 and 8443
    // make the six clash rows expected below, sorted as text, which puts 443 before 80.
    Json open{{"server", Json{{"listen_ssl_port", Json::array({"443", "8443"})},
                              {"ssl", Json{{"is_ssl", 1}, {"full_chain", pair.chain}, {"private_key", pair.key}}}}}};
    ASSERT_EQ(Modify(id, "openCert", open).status, 200);
    EXPECT_EQ(LastLog(), "网站【a.example.com】开启证书成功");
    EXPECT_EQ(Checks(id), (std::vector<std::string>{"a.example.com:443", "a.example.com:80", "a.example.com:8443",
                                                    "b.example.com:443", "b.example.com:80", "b.example.com:8443"}));
    EXPECT_TRUE(Has(Read(Vhost(id)), "\tlisten 443 ssl http2;\n\tlisten 8443 ssl http2;\n"));

    auto ssl = [](Json s) { return Json{{"server", Json{{"ssl", s}}}}; };
    ASSERT_EQ(Modify(id, "modifySsl", ssl(Json{{"ssl_protocols", Json::array({"TLSv1.3", "TLSv1.2"})},
                                               {"ssl_ciphers", Json::array({"ECDHE+AESGCM:!aNULL"})}}))
                  .status,
              200);
    // The protocols are sent as 1.3, 1.2 and come out as 1.2, 1.3, joined with a comma in the log
    // and with a blank in the vhost.
    EXPECT_EQ(LastLog(), "网站【a.example.com】修改ssl安全配置加密套件为【ECDHE+AESGCM:!aNULL】安全协议为【TLSv1.2,TLSv1.3】成功");
    EXPECT_TRUE(Has(Read(Vhost(id)), "\tssl_protocols TLSv1.2 TLSv1.3;\n\tssl_ciphers ECDHE+AESGCM:!aNULL;\n"));
    // The cipher list in this request is acceptable, so the refusal is about the protocol alone,
    // and it names the one that is not supported.
    EXPECT_EQ(Res(Modify(id, "modifySsl", ssl(Json{{"ssl_protocols", Json::array({"SSLv3"})}, {"ssl_ciphers", Json::array({"HIGH"})}}))),
              "【ssl_protocols】只支持TLSv1、TLSv1.1、TLSv1.2、TLSv1.3：SSLv3");

    ASSERT_EQ(Modify(id, "openForceHttps", ssl(Json{{"force_https", 1}})).status, 200);
    EXPECT_EQ(LastLog(), "网站【a.example.com】开启强制https成功");
    EXPECT_TRUE(Has(Read(Vhost(id)), "rewrite \"^(/.*)$\" https://$host$1 permanent;"));
    ASSERT_EQ(Modify(id, "closeForceHttps", ssl(Json{{"force_https", 0}})).status, 200);
    EXPECT_FALSE(Has(Read(Vhost(id)), "permanent;"));

    // With ssl_protocols in the request closeCert changes nothing.
    ASSERT_EQ(Modify(id, "closeCert", ssl(Json{{"is_ssl", 0}, {"ssl_protocols", Json::array({"TLSv1.3"})}})).status, 200);
    // The request above is answered with 200 all the same, so the row must be read to see that the
    // certificate is still on.
    EXPECT_EQ(Row(id)["server"]["ssl"]["is_ssl"], 1);
    ASSERT_EQ(Modify(id, "closeCert", ssl(Json{{"is_ssl", 0}})).status, 200);
    EXPECT_EQ(LastLog(), "网站【a.example.com】关闭证书成功");
    EXPECT_EQ(Row(id)["server"]["ssl"]["is_ssl"], 0);
    EXPECT_FALSE(Has(Read(Vhost(id)), "ssl http2"));
    // Closing also removes the private key from disk, not just the listeners from the vhost and
    // the flag from the row.
    EXPECT_FALSE(common::PathExists(Root("/www/palisor/nginx/conf.d/cert/" + id + "/privkey.pem")));
    // The search text starts with the colon, so ":8443" does not match it. What becomes of the
    // other TLS port is covered by the next test.
    for (const auto& c : Checks(id)) EXPECT_FALSE(Has(c, ":443")) << c;
}

// The front end sends the plain ports with every certificate switch: after each one the site's
// clash rows are its vhost's (host, port) pairs, plain and TLS, so no second site can claim them.
TEST_F(ModifySite, CertificateSwitchesKeepOneClashRowPerListenedPort) {
    const std::string id = CreateHttp({"a.example.com", "b.example.com"});
    const auto pair = Cert({"a.example.com", "b.example.com"});
    // Sends the plain and the TLS ports together. That matters for the clash rows, which have to
    // cover both lists after each switch.
    auto open = [&](std::vector<std::string> plain, std::vector<std::string> tls) {
        return Json{{"server", Json{{"listen_port", plain},
                                    {"listen_ssl_port", tls},
                                    {"ssl", Json{{"is_ssl", 1}, {"full_chain", pair.chain}, {"private_key", pair.key}}}}}};
    };
    // Closing sends no ports, so the ports that remain have to come from the stored record.
    const Json close{{"server", Json{{"ssl", Json{{"is_ssl", 0}}}}}};
    // Builds the expected rows as hosts times ports, two hosts on {"443", "80"} giving four. The
    // ports must be passed in text order, since the result is compared with a sorted list.
    auto rows = [](std::vector<std::string> ports) {
        std::vector<std::string> out;
        for (const char* host : {"a.example.com", "b.example.com"})
            for (const auto& p : ports) out.push_back(host + (":" + p));
        return out;
    };
    struct Step {
        const char* types;
        Json body;
        std::vector<std::string> rows;  // sorted as Checks gives them
    };
    // The steps build on each other. The second closing starts from plain 80 with TLS on 8443 and
    // 443; the last step then names 8443 as a plain port and brings back 443, so two hosts on
    // three ports give six rows.
    const Step steps[] = {
        {"openCert", open({"80"}, {"443"}), rows({"443", "80"})},
        {"closeCert", close, rows({"80"})},
        {"openCert", open({"80"}, {"8443", "443"}), rows({"443", "80", "8443"})},
        // 8443 stays as a plain port, 443 goes.
        {"closeCert", close, rows({"80", "8443"})},
        {"openCert", open({"80", "8443"}, {"443"}), rows({"443", "80", "8443"})},
    };
    for (const auto& step : steps) {
        // The closing steps have no listen_ssl_port, so value() falls back to null in the trace
        // instead of throwing.
        SCOPED_TRACE(std::string(step.types) + " " + JsonDump(step.body["server"].value("listen_ssl_port", Json())));
        auto reply = Modify(id, step.types, step.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(Checks(id), step.rows);
    }
    // Another site on a port the first one serves is refused, plain or TLS.
    EXPECT_EQ(Res(Call("create_site", SiteRequest({"a.example.com"}))), "域名端口【a.example.com】:【80】已经添加过");
    auto tls = SiteRequest({"b.example.com"});
    // 8443 began as a TLS port of the first site and is now one of its plain ports. The clash must
    // be found although the new site asks for it as plain http, and for the second host just as
    // for the first.
    tls["server"]["listen_port"] = Json::array({"8443"});
    EXPECT_EQ(Res(Call("create_site", tls)), "域名端口【b.example.com】:【8443】已经添加过");
}

TEST_F(ModifySite, DomainAndPortRules) {
    // This site is here to hold taken.example.com on port 80, so that another site asking for the
    // same pair is refused.
    const std::string other = CreateHttp({"taken.example.com"});
    // This one holds port.example.com on 8080 and not on 80, which separates a clash of name and
    // port from a mere reuse of the name.
    Create([&] {
        auto b = SiteRequest({"port.example.com"});
        b["server"]["listen_port"] = Json::array({"8080"});
        return b;
    }());
    const std::string plain = CreateHttp({"plain.example.com"});
    const std::string tls = CreateHttps({"tls.example.com"});
    // The site name is the same in all of these requests, so what decides each outcome is the
    // domains and the two port lists.
    auto domains = [](std::vector<std::string> d, std::vector<std::string> http, std::vector<std::string> https) {
        return Json{{"site_name", "n"}, {"domain_list", d}, {"server", Json{{"listen_port", http}, {"listen_ssl_port", https}}}};
    };
    struct Case {
        const std::string* site;
        Json body;
        std::string refusal;  // "" accepted
        // The ports expected in the row after an accepted edit. Refused cases leave both out, and
        // they are then empty and not looked at.
        std::vector<std::string> http, https;
    };
    // The accepted cases change what the later ones start from: tls2.example.com is already on the
    // TLS site when the move to 8080 is refused. For TLS ports, a list holding just "" counts as
    // no port at all, while "" beside 443 is refused as a bad port.
    const Case cases[] = {
        {&plain, domains({"plain.example.com"}, {"80"}, {"abc"}), "", {"80"}, {"abc"}},  // TLS off: not checked
        {&tls, domains({"tls.example.com"}, {"80"}, {"8443", "443", "443"}), "", {"80"}, {"443", "8443"}},
        {&tls, domains({"tls.example.com"}, {"80"}, {"80"}), "http和https不能监听重复端口【80】"},
        {&tls, domains({"tls.example.com"}, {"80"}, {""}), "HTTPS端口不能为空,如需要关闭SSL证书，请在SSL证书管理中关闭！"},
        {&tls, domains({"tls.example.com"}, {"80"}, {"443", ""}), "端口【】不正确，端口范围为1-65535"},
        {&tls, domains({"tls.example.com", "tls2.example.com"}, {"80"}, {"443"}), "", {"80"}, {"443"}},
        {&tls, domains({"tls.example.com", "tls2.example.com"}, {"8080"}, {"443"}),
         "暂不支持此添加方式！你可以用此域名【tls.example.com】创建一个新的网站！"},
        {&plain, domains({"plain.example.com", "plain2.example.com"}, {"8081"}, {}), "", {"8081"}, {}},
        {&plain, domains({"taken.example.com"}, {"80"}, {}), "域名端口【taken.example.com】:【80】已经添加过"},
        // Another site's name on another port: one name is fine, among several it is not.
        {&plain, domains({"port.example.com"}, {"80"}, {}), "", {"80"}, {}},
        {&plain, domains({"port.example.com", "x.example.com"}, {"80"}, {}),
         "暂不支持此添加方式！你可以用此域名port.example.com创建一个新的网站！"},
        {&plain, domains({}, {"80"}, {}), "域名不能为空"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(JsonDump(c.body));
        // Read again for each case, because an accepted case before it may have changed the row.
        const Json before = Row(*c.site);
        auto reply = Modify(*c.site, "updateDomain", c.body);
        if (!c.refusal.empty()) {
            EXPECT_EQ(Res(reply), c.refusal);
            EXPECT_EQ(Row(*c.site), before);
            continue;
        }
        ASSERT_EQ(reply.status, 200) << reply.body;
        const Json row = Row(*c.site);
        EXPECT_EQ(row["server"]["listen_port"], Json(c.http));
        // When the request has no TLS ports, the row is expected to hold null and not an empty
        // list.
        EXPECT_EQ(row["server"]["listen_ssl_port"], c.https.empty() ? Json() : Json(c.https));
    }
    (void)other;
}

TEST_F(ModifySite, WildcardSiteKeepsItsNames) {
    // The name "*" gives a fixed id instead of one made from the domain, so the rule that builds
    // the other ids does not apply here.
    const std::string id = CreateHttp({"*"});
    ASSERT_EQ(id, "default_wildcard_domain_server");
    const Json names = Row(id)["server"]["server_name"];
    ASSERT_EQ(Modify(id, "updateDomain", Json{{"domain_list", Json::array({"x.example.com"})},
                                              {"server", Json{{"listen_port", Json::array({"81"})}}}})
                  .status,
              200);
    // The edit is accepted and its port is taken, but x.example.com is left out without a refusal;
    // the names the wildcard site got on creation stay.
    EXPECT_EQ(Row(id)["server"]["server_name"], names);
    EXPECT_EQ(Row(id)["server"]["listen_port"], Json::array({"81"}));
}

// The engine maps hosts to sites by its host map: a domain edit changes both copies in the same
// change as the record and the nginx text.
TEST_F(ModifySite, DomainEditsCarryTheEngineHostMap) {
    // The site starts with a.com and b.com. The first edit replaces b.com with c.com, and the
    // second deletes the c.com that the first one added, so their order must stay.
    const std::string id = CreateHttp({"a.com", "b.com"});
    struct Case {
        const char* types;
        Json body;
        // Names as stored, in lower case and sorted: c.com and A.com come back as a.com, c.com.
        std::vector<std::string> names;
    } cases[] = {
        {"updateDomain",
         Json{{"site_name", "a.com"},
              {"domain_list", Json::array({"c.com", "A.com"})},
              {"server", Json{{"listen_port", Json::array({"80"})}}}},
         {"a.com", "c.com"}},
        {"delDomain", Json{{"domain_list", Json::array({"c.com:80"})}}, {"a.com"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.types);
        auto reply = Modify(id, c.types, c.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        // The row is checked first and fatally, so that a difference in the host map below points
        // at the map and not at the record.
        ASSERT_EQ(Row(id)["server"]["server_name"], Json(c.names));
        const Json element = Json{{"name", id}, {"domains", c.names}};
        // The whole element is compared in both directories. A name left over from before the
        // edit, such as b.com, would fail it as surely as a missing one.
        EXPECT_EQ(HostMap(id), (Json{{"/www/palisor/nginx/conf.d/waf/config/", element},
                                     {"/www/palisor/vhost/site_json/", element}}));
    }
}

TEST_F(ModifySite, DelDomainRemovesTagsAndTheirRows) {
    const std::string id = CreateHttp({"a.com", "b.com"});
    ASSERT_TRUE(conn->Exec("INSERT INTO site_check (site_id, domain_string, port) VALUES ('" + id + "', 'a.com', '8080')").ok());
    // The tags say which host listens on which port: a.com on both, b.com on 80 alone. The row
    // inserted above gives a.com:8080 its clash row, so tags and rows agree before the first
    // deletion.
    EditServer(id, [](Json& s) {
        s["listen_port"] = Json::array({"80", "8080"});
        s["listen_tag"] = Json::array({"a.com:80", "a.com:8080", "b.com:80"});
    });
    // A request entry that matches no tag changes no row.
    ASSERT_EQ(Modify(id, "delDomain", Json{{"domain_list", Json::array({"c.com:80"})}}).status, 200);
    EXPECT_EQ(Checks(id), (std::vector<std::string>{"a.com:80", "a.com:8080", "b.com:80"}));

    // The blanks around the entry are dropped before it is matched with the tags, and the log
    // shows it without them.
    ASSERT_EQ(Modify(id, "delDomain", Json{{"domain_list", Json::array({" a.com:8080 "})}}).status, 200);
    EXPECT_EQ(LastLog(), "网站【a.com】删除域名【a.com:8080】成功");
    const Json s = Row(id)["server"];
    // Names and ports follow from the tags that are left. a.com keeps its name because a.com:80 is
    // still there, while 8080 goes because no tag uses it any more.
    EXPECT_EQ(s["server_name"], Json::array({"a.com", "b.com"}));
    EXPECT_EQ(s["listen_port"], Json::array({"80"}));
    EXPECT_EQ(s["listen_tag"], Json::array({"a.com:80", "b.com:80"}));
    EXPECT_EQ(Checks(id), (std::vector<std::string>{"a.com:80", "b.com:80"}));

    // Tags that do not describe the whole site are made again from its names and ports.
    EditServer(id, [](Json& srv) { srv["listen_tag"] = Json::array({"a.com:80"}); });
    // The stored tags now list a.com:80 alone, although the site also serves b.com. Taken as they
    // are, this deletion would leave no tag and be refused; made again first, they are a.com:80
    // and b.com:80, and b.com remains.
    ASSERT_EQ(Modify(id, "delDomain", Json{{"domain_list", Json::array({"a.com:80"})}}).status, 200);
    EXPECT_EQ(Row(id)["server"]["server_name"], Json::array({"b.com"}));
    EXPECT_EQ(Row(id)["server"]["listen_tag"], Json::array({"b.com:80"}));
    // The last domain cannot be deleted. The message still says a.com, since that is the site's
    // name, which deleting the domain did not change.
    EXPECT_EQ(Res(Modify(id, "delDomain", Json{{"domain_list", Json::array({"b.com:80"})}})),
              "编辑网站【a.com】失败： 删除域名失败，至少保留一个域名");
    EXPECT_EQ(Checks(id), (std::vector<std::string>{"b.com:80"}));
}

TEST_F(ModifySite, OriginSchemeAndStatusRules) {
    // Two nodes are needed, because switching one off is refused when no other is on. One is given
    // with a port and one without, so both forms of address are covered.
    const std::string id = CreateHttp({"o.example.com"}, {"10.0.0.1:80", "10.0.0.3"});
    const Json servers = Row(id)["server"]["upstream"]["server"];
    const std::string a = servers[0]["id"].get<std::string>(), b = servers[1]["id"].get<std::string>();
    auto node = [](Json server) { return Json{{"server", Json{{"upstream", Json{{"server", Json::array({server})}}}}}}; };

    ASSERT_EQ(Modify(id, "modifyUpstreamNode", node(Json{{"id", a}, {"status", "0"}})).status, 200);
    // With just a status in the request the log names that change alone; the address in it is the
    // node's stored one, with its port.
    EXPECT_EQ(LastLog(), "网站【o.example.com】回源配置节点【10.0.0.1:80】修改节点状态为【关闭】成功");
    // The scheme of a single changed address becomes the group's, and the address keeps it.
    ASSERT_EQ(Modify(id, "modifyUpstreamNode", node(Json{{"id", b}, {"address", "https://10.0.0.2"}, {"ps", "new"}})).status, 200);
    const Json up = Row(id)["server"]["upstream"];
    EXPECT_EQ(up["source_protocol"], "https");
    EXPECT_EQ(up["server"][1]["address"], "https://10.0.0.2");
    // The log prints the fields of the request, so those not sent appear blank, and the reconnect
    // time is left with just its unit.
    EXPECT_EQ(LastLog(), "网站【o.example.com】回源配置节点【10.0.0.3】修改节点地址为【https://10.0.0.2】负载状态为【】连接失败次数为【】"
                         "重连时间为【s】备注为【new】成功");
    // The port 443 comes from the https scheme. max_fails and fail_timeout were not in the
    // request, yet they stand in the line, so fields that are left out do not wipe a node's
    // settings.
    EXPECT_TRUE(Has(Read(Vhost(id)), "\tserver 10.0.0.2:443 max_fails=2 fail_timeout=600s weight=1;\n"));
    EXPECT_EQ(Res(Modify(id, "modifyUpstreamNode", node(Json{{"id", a}, {"address", "10.0.0.2"}}))), "节点【10.0.0.2】重复");
    // An unknown id is no failure and changes nothing.
    ASSERT_EQ(Modify(id, "delUpstreamNode", node(Json{{"id", "none"}})).status, 200);
    // No node was touched, so the log has the general text without an address.
    EXPECT_EQ(LastLog(), "网站【o.example.com】回源配置成功");
}

// The same kind of site tests, but with the console acting as a master, where edits also leave
// entries in wait_sync_nodes for the nodes of the site's group.
class ModifySiteOnMaster : public pl::testing::SiteEditTest {
protected:
    void SetUp() override {
        // Set before the base class runs its SetUp, so that the console is prepared as a master
        // from the start.
        master_ = true;
        SiteEditTest::SetUp();
    }
    void Node(const std::string& sid, int64_t group) {
        ASSERT_TRUE(conn->Exec("INSERT INTO cluster_nodes (sid, group_id, detail) VALUES ('" + sid + "', " +
                               std::to_string(group) + ", '{}')")
                        .ok());
    }
    // Sorted by node, so the result can be compared with a fixed array whatever the order of
    // insertion.
    Json Queue() { return Rows("SELECT node_id, site_id, action FROM wait_sync_nodes ORDER BY node_id"); }
};

TEST_F(ModifySiteOnMaster, GroupMoveQueuesWithTheMoveOnly) {
    // Group 1 is where the site starts and group 2 where it goes. The other two are targets that
    // must be refused for different reasons: group 3 has an empty node list, and the nodes of
    // group 4 are not JSON.
    ASSERT_TRUE(conn->Exec("INSERT INTO load_balance (id, load_name, nodes, dns_name, ps) VALUES "
                           "(1, 'old', '[{\"id\":\"n1\"}]', '', ''), (2, 'new', '[{\"id\":\"n2\"}]', '', ''), "
                           "(3, 'empty', '[]', '', ''), (4, 'bad', 'nope', '', '')")
                    .ok());
    Node("n1", 1);
    Node("n2", 2);
    auto body = SiteRequest({"g.example.com"});
    body["load_group_id"] = 1;
    const std::string id = Create(body);
    // Clears the queue after the creation, so the entries seen below come from the edits alone.
    ASSERT_TRUE(conn->Exec("DELETE FROM wait_sync_nodes").ok());

    EXPECT_EQ(Res(Modify(id, "modifyLoadBalance", Json{{"load_group_id", 3}})), "负载均衡分组【empty】下没有节点");
    EXPECT_EQ(Res(Modify(id, "modifyLoadBalance", Json{{"load_group_id", 4}})), "负载均衡分组节点格式错误");
    // A move whose text nginx refuses leaves no queue entries behind.
    pl::testing::WriteText(Root("/www/palisor/nginx/conf.d/stream/broken.conf"), "no_such_directive on;\n");
    EXPECT_EQ(Modify(id, "modifyLoadBalance", Json{{"load_group_id", 2}}).status, 400);
    // The queue is checked together with the row: an entry left by a refused move would tell the
    // nodes to drop or fetch a site that is still in group 1.
    EXPECT_TRUE(Queue().empty());
    EXPECT_EQ(Row(id)["load_group_id"], 1);
    // The broken file has to go before the next request, which would otherwise be refused by the
    // same nginx test.
    std::remove(Root("/www/palisor/nginx/conf.d/stream/broken.conf").c_str());

    ASSERT_EQ(Modify(id, "modifyLoadBalance", Json{{"load_group_id", 2}}).status, 200);
    EXPECT_EQ(LastLog(), "网站【g.example.com】修改负载均衡分组为【2--new】成功");
    EXPECT_EQ(Row(id)["load_group_id"], 2);
    // A move concerns both groups: the old group's node is told to delete the site, and the new
    // group's node to take it.
    EXPECT_EQ(Queue(), pl::testing::J(R"([{"node_id":"n1","site_id":"g_example_com_0","action":"delete"},
                                          {"node_id":"n2","site_id":"g_example_com_0","action":"modify"}])"));

    // Any edit on a master queues the site for its group's nodes; so does a pause.
    for (const auto& [types, body] : {std::pair{"ipv6", Json{{"server", Json{{"listen_ipv6", 1}}}}},
                                      std::pair{"startStopSite", Json{{"status", 0}}}}) {
        SCOPED_TRACE(types);
        // Emptied in each round, so the entry from the move or from the round before cannot pass
        // for a new one.
        ASSERT_TRUE(conn->Exec("DELETE FROM wait_sync_nodes").ok());
        ASSERT_EQ(Modify(id, types, body).status, 200);
        // The site is in group 2 by now, so n2 alone is told. A pause is sent as a modify too, not
        // as a delete.
        EXPECT_EQ(Queue(), pl::testing::J(R"([{"node_id":"n2","site_id":"g_example_com_0","action":"modify"}])"));
    }
}

}  // namespace
}  // namespace pl::modules
