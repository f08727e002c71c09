// Deletion, the site list with the move of file-held sites, the origin watch switch and the site
// pickers of /api/wafmastersite/, on the console with MariaDB and the stand-ins.
#include <gtest/gtest.h>

#include "core/common/fsutil.h"
#include "core/common/text.h"
#include "modules/customize_fixture.h"
#include "modules/site_edit_fixture.h"
#include "modules/site_listing.h"
#include "public/site_create.h"
#include "public/site_json.h"

namespace pl::modules {
namespace {

using pl::testing::J;
using pl::testing::ReadText;
using pl::testing::Res;
using pl::testing::WriteText;

// Sends site requests to the console and compares the replies with what they leave in the
// database, the nginx tree and the JSON files the engine reads. A typical test creates sites
// through the fixture, bends a row or a file by hand, calls one action and reads the traces back.
// The refusal test takes a snapshot of one site and expects it unchanged after each failure.
// SiteSitesOnMaster reuses this set-up with the master flag raised, where deletions also leave
// rows in a queue for the nodes.
class SiteSites : public pl::testing::SiteEditTest {
protected:
    std::string Rule(const std::string& name) { return Root("/www/palisor/nginx/conf.d/waf/rule/" + name); }
    // Text that does not decode comes back as a plain string, so a comparison fails with a
    // readable value instead of ending the test run.
    Json File(const std::string& path) {
        auto v = JsonDecode(ReadText(path));
        return v.ok() ? *v : Json("(unreadable)");
    }
    Json Body(const pl::testing::HttpReply& r) { return pl::testing::Body(r); }
};

TEST_F(SiteSites, DeleteRemovesFilesEntriesRulesAndRows) {
    // This token has to be in place before the deletion, because the notice to the engine is
    // checked for it further down.
    WriteText(Root("/www/palisor/nginx/conf.d/waf/config/config.json"), R"({"route_token":"tok"})");
    const std::string x = CreateHttps({"x.example.com"});
    const std::string y = CreateHttp({"y.example.com"});
    // Both files get the same three rules: region 1 names only x, region 2 names x and y, region 3
    // names only y. After the deletion of x only region 3 may be left.
    for (const char* f : {"province.json", "city.json"})
        WriteText(Rule(f), JsonDump(J(R"([{"region_id":"1","site":{")" + x + R"(":"1"},"status":true},
                                          {"region_id":"2","site":{")" + x + R"(":"1",")" + y + R"(":"1"},"status":true},
                                          {"region_id":"3","site":{")" + y + R"(":"1"},"status":true}])")));
    // The logs and the web folder are planted by hand, so that their removal can be seen.
    WriteText(Root("/www/palisor/nginx/logs/" + x + ".log"), "GET /\n");
    WriteText(Root("/www/palisor/nginx/logs/" + x + ".error.log"), "err\n");
    WriteText(Root("/www/palisor/wwwroot/" + x + "/index.html"), "hi");

    auto reply = Call("delete_site", Json{{"site_id", x}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Res(reply), "删除网站【x.example.com】成功");
    EXPECT_EQ(LastLog(), "删除网站【x.example.com】成功");
    EXPECT_TRUE(Row(x).is_null());
    EXPECT_TRUE(Checks(x).empty());
    for (const auto& path : {Vhost(x), UserConf(x), Root("/www/palisor/nginx/logs/" + x + ".log"),
                             Root("/www/palisor/nginx/logs/" + x + ".error.log"), Root("/www/palisor/wwwroot/" + x),
                             Root("/www/palisor/nginx/conf.d/cert/" + x)})
        EXPECT_FALSE(common::PathExists(path)) << path;
    // Both copies of the engine's settings and host map lose the site and keep the other one.
    for (const char* dir : {"/www/palisor/nginx/conf.d/waf/config/", "/www/palisor/vhost/site_json/"}) {
        // The check for y also covers a file that cannot be read: there the lookup of x would be
        // false as well and prove nothing by itself.
        const Json settings = File(Root(std::string(dir) + "site.json"));
        EXPECT_FALSE(settings.contains(x)) << dir;
        EXPECT_TRUE(settings.contains(y)) << dir;
        // Searches the whole text, so the id is found wherever it might be left, as a name or
        // inside another value.
        EXPECT_EQ(JsonDump(File(Root(std::string(dir) + "domains.json"))).find(x), std::string::npos) << dir;
    }
    // A rule for several sites goes as a whole.
    for (const char* f : {"province.json", "city.json"})
        EXPECT_EQ(File(Rule(f)), J(R"([{"region_id":"3","site":{")" + y + R"(":"1"},"status":true}])")) << f;
    // Only the last notice is looked at, since creating the two sites may have sent earlier ones.
    const auto told = standins->engine().Actions("http", "/updateinfo");
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().token, "tok");
    EXPECT_FALSE(Row(y).is_null());
    // Position 0 means that the file of the other site still begins with its upstream block.
    EXPECT_EQ(Read(Vhost(y)).find("upstream " + y), 0u);
    EXPECT_TRUE(Rows("SELECT id FROM wait_sync_nodes").empty());  // no queue outside a master

    // A deleted id is reported as unknown, while an id with a path in it is refused as a bad
    // parameter, even though the site y it ends in exists.
    EXPECT_EQ(Res(Call("delete_site", Json{{"site_id", x}})), "网站【" + x + "】不存在");
    EXPECT_EQ(Res(Call("delete_site", Json{{"site_id", "../" + y}})), "参数错误");
    EXPECT_EQ(Res(Call("delete_site", Json::object())), "参数错误");
}

// A deleted site leaves no custom-rule links: a rule of several sites keeps the others, a rule
// of that site alone keeps no site (it never becomes global), a global rule stays.
TEST_F(SiteSites, DeleteTakesTheSiteOutOfCustomRules) {
    WriteText(Root("/www/palisor/nginx/conf.d/waf/config/config.json"), R"({"route_token":"tok"})");
    const std::string x = CreateHttp({"x.example.com"});
    const std::string y = CreateHttp({"y.example.com"});
    // The rule ids are kept as text because customize.json holds them so, whereas the link table
    // gives rule_id as a number.
    const std::string both = std::to_string(pl::testing::SeedCustomRule("both", {x, y}));
    const std::string only = std::to_string(pl::testing::SeedCustomRule("only", {x}));
    const std::string all = std::to_string(pl::testing::SeedCustomRule("all", {}));
    ASSERT_EQ(Call("delete_site", Json{{"site_id", x}}).status, 200);

    EXPECT_EQ(pub::S("customize_rule_website").Field({"rule_id", "server_name"}).Select().value(),
              J(R"([{"rule_id":)" + both + R"(,"server_name":")" + y + R"("}])"));
    // In order of id these are "both", "only" and "all". The last two now have the same empty
    // servers column, so the table's column alone cannot tell a rule that lost its only site from
    // a global one.
    EXPECT_EQ(pub::S("customize_rules").Field({"servers"}).Order("id").Select().value(),
              J(R"([{"servers":")" + y + R"("},{"servers":""},{"servers":""}])"));
    const Json file = File(Rule("customize.json"));
    EXPECT_FALSE(file.contains(x));
    EXPECT_EQ(file[y], Json::array({both}));
    // Only the global rule may stand here. If the emptied rule were listed too, it would start to
    // apply to sites it was never meant for.
    EXPECT_EQ(file["allsite"], Json::array({all}));
    EXPECT_EQ(file["rules"][both]["servers"], Json::array({y}));
    EXPECT_EQ(file["rules"][only]["servers"], Json::array());
    // This flag keeps the emptied rule apart from a global one, as both have no servers.
    EXPECT_EQ(file["rules"][only]["is_global"], 0);
}

class SiteSitesOnMaster : public SiteSites {
protected:
    void SetUp() override {
        // Raised ahead of the base SetUp, so that the flag already holds while the console is
        // being set up.
        master_ = true;
        SiteSites::SetUp();
    }
};

TEST_F(SiteSitesOnMaster, DeleteQueuesTheRemovalForTheGroupNodes) {
    ASSERT_TRUE(conn->Exec("INSERT INTO load_balance (id, load_name, nodes, dns_name, ps) VALUES (1, 'g', '[{\"id\":\"n1\"}]', '', '')").ok());
    // n2 is in another group and must get no queue row, although it is a known node as well.
    ASSERT_TRUE(conn->Exec("INSERT INTO cluster_nodes (sid, group_id, detail) VALUES ('n1', 1, '{}'), ('n2', 2, '{}')").ok());
    auto body = SiteRequest({"m.example.com"});
    body["load_group_id"] = 1;
    const std::string id = Create(body);
    // The request is built anew, so the group has to be set again; without it the second site
    // would belong to no group.
    body = SiteRequest({"w.example.com"});
    body["load_group_id"] = 1;
    const std::string other = Create(body);
    ASSERT_EQ(Call("delete_site", Json{{"site_id", id}}).status, 200);
    // A second deletion within the same sync period: both stay queued.
    ASSERT_EQ(Call("delete_site", Json{{"site_id", other}}).status, 200);
    // Sorting by id shows the order of the deletions: one row for each site, both for n1.
    EXPECT_EQ(Rows("SELECT node_id, site_id, action FROM wait_sync_nodes ORDER BY id"),
              J(R"([{"node_id":"n1","site_id":"m_example_com_0","action":"delete"},
                   {"node_id":"n1","site_id":"w_example_com_0","action":"delete"}])"));
}

// A deletion that cannot finish (a host map that cannot be read, nginx refusing the tree, the
// database failing in the transaction) leaves the site whole: rows, nginx files, certificate and
// both copies of its engine entries; deleting again once the cause is gone takes it all.
TEST_F(SiteSites, RefusedDeletionLeavesTheSiteWhole) {
    const std::string id = CreateHttps({"d.example.com"});
    const std::string cert = Root("/www/palisor/nginx/conf.d/cert/" + id + "/");
    // The engine's entries are held twice, and a refusal has to leave the site's part in each copy
    // as it was.
    const char* const copies[] = {"/www/palisor/nginx/conf.d/waf/config/", "/www/palisor/vhost/site_json/"};
    // Everything of the site, its entries read out of each copy.
    const auto state = [&] {
        Json out = Json{{"row", Row(id)}, {"checks", Checks(id)}};
        for (const auto& path : {Vhost(id), UserConf(id), cert + "fullchain.pem", cert + "privkey.pem"})
            out[path] = Read(path);
        for (const char* dir : copies) {
            const Json settings = File(Root(std::string(dir) + "site.json"));
            // A missing entry is recorded as null, so a lost one differs from the snapshot.
            out[std::string(dir) + "site.json"] = settings.is_object() && settings.contains(id) ? settings[id] : Json();
            // The host map is a list, so the entry is found by its name. If it is gone, the key is
            // missing from the result and the comparison fails in that way.
            for (const auto& e : File(Root(std::string(dir) + "domains.json")))
                if (e.is_object() && e.value("name", std::string()) == id) out[std::string(dir) + "domains.json"] = e;
        }
        return out;
    };
    const Json whole = state();
    // These two checks make sure that the snapshot holds a real site; otherwise two empty states
    // would compare as equal.
    ASSERT_FALSE(whole["row"].is_null());
    ASSERT_NE(whole[cert + "fullchain.pem"], "(missing)");
    const std::string map = Root("/www/palisor/vhost/site_json/domains.json");
    const std::string broken = Root("/www/palisor/nginx/conf.d/stream/broken.conf");
    // One row for each way a deletion can fail, with a step that causes it and one that takes it
    // away. The good text of the host map is captured when the table is built, before the first
    // cause runs, so the cure does not write back the broken text.
    struct Case {
        const char* what;
        std::function<void()> cause, cure;
        std::string says;  // a part of the refusal
    } cases[] = {
        {"a host map that cannot be read", [&] { WriteText(map, "[not json"); },
         [&, good = ReadText(map)] { WriteText(map, good); }, "domains.json"},
        {"nginx refusing the tree", [&] { WriteText(broken, "no_such_directive on;\n"); },
         [&] { std::remove(broken.c_str()); }, "no_such_directive"},
        {"the database failing in the transaction",
         [&] {
             // The trigger lets the connection and the earlier queries work and fails only when a
             // site_check row is deleted. State 45000 is the general one for errors raised by SQL
             // code, and its message must reach the reply.
             ASSERT_TRUE(conn->Exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON site_check FOR EACH ROW "
                                    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'connection dropped'")
                             .ok());
         },
         [&] { ASSERT_TRUE(conn->Exec("DROP TRIGGER refuse_delete").ok()); }, "connection dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.cause();
        auto reply = Call("delete_site", Json{{"site_id", id}});
        // The cure comes before the checks because state() reads the host map itself: with the
        // broken text still in place the comparison would fail even after a clean refusal.
        c.cure();
        EXPECT_EQ(reply.status, 400);
        // The reply has to begin with this text. A refusal names the site by its id, unlike the
        // success message, which shows its domain.
        EXPECT_EQ(Res(reply).rfind("删除网站【" + id + "】失败： ", 0), 0u) << Res(reply);
        EXPECT_NE(Res(reply).find(c.says), std::string::npos) << Res(reply);
        EXPECT_EQ(state(), whole);
        // A refused deletion must leave no change record behind for this site.
        EXPECT_FALSE(common::PathExists(home.Home("data/site_changes/" + id + ".json")));
    }
    // The same id goes through now, which shows that none of the three failures left something
    // that blocks a later attempt.
    ASSERT_EQ(Call("delete_site", Json{{"site_id", id}}).status, 200);
    EXPECT_TRUE(Row(id).is_null());
    for (const auto& path : {Vhost(id), UserConf(id), cert}) EXPECT_FALSE(common::PathExists(path)) << path;
}

// A server column that does not decode still lets the site go.
TEST_F(SiteSites, DeleteOfADamagedRecord) {
    const std::string id = CreateHttp({"d.example.com"});
    // A single brace is valid text for the column but not valid JSON, so the row can be found
    // while its settings cannot be decoded.
    ASSERT_TRUE(conn->Exec("UPDATE site_info SET server = '{' WHERE site_id = '" + id + "'").ok());
    auto reply = Call("delete_site", Json{{"site_id", id}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The name between the brackets is empty because it comes from the damaged column; the
    // deletion itself does not depend on it.
    EXPECT_EQ(Res(reply), "删除网站【】成功");
    EXPECT_TRUE(Row(id).is_null());
    EXPECT_FALSE(common::PathExists(Vhost(id)));
}

TEST_F(SiteSites, ListAddsLiveFactsAndBracketsTheSearch) {
    // The three sites are chosen for the search: one has alpha in its domain, one has beta, and
    // the third is named "other" but has the domain alpha2.example.com.
    const std::string tls = CreateHttps({"alpha.example.com"});
    const std::string beta = CreateHttp({"beta.example.com"}, {"10.0.0.2", "10.0.0.3"});
    auto other = SiteRequest({"alpha2.example.com"});
    other["site_name"] = "other";
    const std::string other_id = Create(other);
    ASSERT_TRUE(conn->Exec("INSERT INTO site_return_domain_check (site_id, status, inspection_time, parse_info) VALUES ('" +
                           beta + "', 1, 30, '{}')")
                    .ok());
    // One of the two origins is switched off, which is why enable_note is expected to be 1 and not
    // 2.
    EditServer(beta, [](Json& s) {
        s["upstream"]["server"][1]["status"] = "0";
        s["listen_ssl_port"] = Json::array({"443"});  // stored, yet TLS is off
    });
    // The certificate store's row of the TLS site's certificate gives its kind.
    EditServer(tls, [](Json& s) { s["ssl"]["ssl_name"] = "store_cert"; });
    // Two rows share the certificate's name and differ in path. The listed kind must come from the
    // first, so the expected "dns" would turn into "http" if the name alone decided.
    ASSERT_TRUE(conn->Exec("INSERT INTO ssl_info (site_id, ssl_name, ssl_type, ssl_path, domains, apply_type) VALUES "
                           "('', 'store_cert', 'letsencrypt', '/www/palisor/vhost/ssl/', '[]', 'dns'), "
                           "('', 'store_cert', 'other', '/elsewhere/', '[]', 'http')")
                    .ok());
    // The first rule is on and covers all sites; the second names beta but is off, so it must not
    // show up in beta's list.
    WriteText(Rule("province.json"), JsonDump(J(R"([{"region_id":"1","site":{"allsite":"1"},"status":true},
                                                      {"region_id":"2","site":{")" + beta + R"(":"1"},"status":false}])")));
    WriteText(Rule("city.json"), "[]");

    auto list = [&](Json body) {
        auto r = Call("get_site_list", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return Body(r)["res"];
    };
    const Json all = list(Json::object());
    ASSERT_EQ(all["total"], 3);
    ASSERT_EQ(all["list"].size(), 3u);
    // Keyed by id, so that the checks do not depend on the order of the page.
    std::map<std::string, Json> by_id;
    for (const auto& s : all["list"]) by_id[s["site_id"].get<std::string>()] = s;
    const Json& t = by_id[tls];
    // Year 1 is what an unset time looks like, so this shows that an end date was really filled
    // in.
    EXPECT_NE(t["server"]["ssl"]["not_after"], "0001-01-01T00:00:00Z");
    EXPECT_FALSE(t["server"]["ssl"]["full_chain"].get<std::string>().empty());
    EXPECT_EQ(t["server"]["listen_ssl_port"], Json::array({"443"}));
    EXPECT_EQ(t["types"], "");
    EXPECT_TRUE(t["domain_list"].is_null());
    EXPECT_EQ(t["update_time"], 0);
    EXPECT_TRUE(t["waf_info"].is_object() && t["waf_info"].contains("cc")) << t["waf_info"];
    EXPECT_EQ(t["server"]["ssl"]["ssl_type"], "Let's Encrypt");
    EXPECT_EQ(t["server"]["ssl"]["apply_type"], "dns");
    const Json& b = by_id[beta];
    // The port stored above is hidden from the reply as TLS is off for this site, while the TLS
    // site keeps its 443.
    EXPECT_TRUE(b["server"]["listen_ssl_port"].is_null());
    EXPECT_EQ(b["server"]["upstream"]["enable_note"], 1);
    EXPECT_EQ(b["server"]["upstream"]["check_dns"]["status"], 1);
    // Only the rule that is on and covers every site applies.
    EXPECT_EQ(b["regional_restrictions"], J(R"([{"region_id":"1","site":{"allsite":"1"},"status":true}])"));
    EXPECT_EQ(b["overseas"]["status"], false);

    auto ids = [](const Json& page) {
        std::set<std::string> out;
        for (const auto& s : page["list"]) out.insert(s["site_id"].get<std::string>());
        return out;
    };
    // The name, or any domain, matches; a site id filter holds for both.
    EXPECT_EQ(ids(list(Json{{"site_name", "alpha"}})), (std::set<std::string>{tls, other_id}));
    EXPECT_EQ(ids(list(Json{{"site_name", "other"}})), (std::set<std::string>{other_id}));
    // In SQL, AND binds tighter than OR. Without brackets around "name or domain", the id filter
    // would hold for only one of the two, and an alpha site could slip into a search limited to
    // beta.
    const Json none = list(Json{{"site_name", "alpha"}, {"site_id", beta}});
    EXPECT_EQ(none["total"], 0);
    EXPECT_EQ(ids(list(Json{{"site_name", "beta"}, {"site_id", beta}})), (std::set<std::string>{beta}));
    // Three sites at two a page leave one for page 2, while the total still counts all three.
    const Json page2 = list(Json{{"p", 2}, {"p_size", 2}});
    EXPECT_EQ(page2["total"], 3);
    EXPECT_EQ(page2["list"].size(), 1u);
}

TEST_F(SiteSites, FileHeldSitesMoveOnceAndBrokenOnesStay) {
    // A file-held HTTPS site with two names and an older plain origin list, and a broken record.
    const auto pair = Cert({"a.com"});
    // The certificate and the extra nginx text are put where a site's files live, since the move
    // has to pick them up from disk and not from the record.
    WriteText(Root("/www/palisor/nginx/conf.d/cert/a_com/fullchain.pem"), pair.chain);
    WriteText(Root("/www/palisor/nginx/conf.d/cert/a_com/privkey.pem"), pair.key, 0600);
    WriteText(UserConf("a_com"), "add_header X-Old 1;");
    pub::SiteJson file;
    file.SiteId = "a_com";
    file.SiteName = "old a";
    file.IsSsl = true;
    file.IsCdn = true;
    file.AddTime = 1700000000;
    // The record writes the protocol with its separator; the moved row is expected to hold just
    // "http".
    file.SourceProtocol = "http://";
    // The port and its options share one text here. The move splits them up: "80" goes to
    // listen_port, and "443 ssl http2" leaves "443" in listen_ssl_port.
    file.Server.Listen = {{"80"}, {"443 ssl http2"}};
    file.Server.ServerName = {"a.com", "b.com"};
    file.Server.Ssl.SslProtocols = {"TLSv1.2 TLSv1.3"};
    file.Server.Ssl.SslCiphers = {"HIGH:!aNULL"};
    file.Server.Upstream.PollingAlgorithm = "round_robin";
    // The older form is a bare address, without weight, limits or id, so the move has to fill
    // these in.
    file.Server.Upstream.Server = {"http://10.0.0.7"};
    pub::UpstreamSingleInfo node;
    node.Server = "https://10.0.0.8:8443";
    node.Status = 2;
    node.Weight = "3";
    node.MaxFails = "1";
    node.FailTimeout = "10s";
    node.Id = "n2";
    file.Server.Upstream.ServerNew = {node};
    file.Server.Location.Host = "$host";
    file.ProxyTimeout.ProxyReadTimeout = "60s";
    // Three kinds of record follow: a_com has an id and a good file, broken_com an id and a file
    // that does not decode, and gone_com an id with no file at all.
    ASSERT_FALSE(pub::WriteSiteJson(file));
    ASSERT_FALSE(pub::WriteSiteID("a_com", "a_com"));
    ASSERT_FALSE(pub::WriteSiteID("broken_com", "broken_com"));
    ASSERT_FALSE(pub::WriteSiteID("gone_com", "gone_com"));
    WriteText(pub::SiteJsonPath("broken_com"), "{not json");

    // The first call moves the site; the second must find nothing more to move and still list one
    // site, so listing can be repeated without doubling rows.
    for (int call = 0; call < 2; ++call) {
        auto r = Call("get_site_list", Json::object());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(Body(r)["res"]["total"], 1) << call;
    }
    EXPECT_EQ(Rows("SELECT site_id FROM site_info").size(), 1u);
    // The file goes once the row holds the site, while the broken one stays with its text
    // unchanged, so its content is not lost.
    EXPECT_FALSE(common::PathExists(pub::SiteJsonPath("a_com")));
    EXPECT_EQ(ReadText(pub::SiteJsonPath("broken_com")), "{not json");
    // Two names on two ports make four entries, 2 * 2.
    EXPECT_EQ(Checks("a_com"), (std::vector<std::string>{"a.com:443", "a.com:80", "b.com:443", "b.com:80"}));

    const Json row = Row("a_com");
    EXPECT_EQ(row["site_name"], "old a");
    EXPECT_EQ(row["status"], 1);
    EXPECT_EQ(row["is_cdn"], 1);
    const Json& s = row["server"];
    EXPECT_EQ(s["listen_port"], Json::array({"80"}));
    EXPECT_EQ(s["listen_ssl_port"], Json::array({"443"}));
    EXPECT_EQ(s["ssl"]["ssl_protocols"], Json::array({"TLSv1.2 TLSv1.3"}));
    // This is not the path the test wrote the file to: the row keeps the certificate under
    // /etc/nginx/cert/.
    EXPECT_EQ(s["ssl"]["ssl_certificate"], "/etc/nginx/cert/a_com/fullchain.pem");
    EXPECT_EQ(s["user_include"], "/www/palisor/nginx/conf.d/user/a_com.conf");
    EXPECT_EQ(s["user_include_text"], "add_header X-Old 1;");
    EXPECT_EQ(s["upstream"]["source_protocol"], "http");
    EXPECT_EQ(s["upstream"]["host"], "$host");
    EXPECT_EQ(s["proxy_info"]["proxy_read_timeout"], "60s");
    const Json& up = s["upstream"]["server"];
    ASSERT_EQ(up.size(), 2u);
    // The origin in the older form comes first and gets the filled-in values: weight 1, 2
    // failures, a timeout of 600, status on and a new id of 20 characters.
    EXPECT_EQ(up[0]["address"], "10.0.0.7");
    EXPECT_EQ(up[0]["max_fails"], "2");
    EXPECT_EQ(up[0]["fail_timeout"], "600");
    EXPECT_EQ(up[0]["weight"], "1");
    EXPECT_EQ(up[0]["status"], "1");
    EXPECT_EQ(up[0]["id"].get<std::string>().size(), 20u);
    // The number 2 in the record's status becomes the text "2", and the id n2 is kept rather than
    // made anew.
    EXPECT_EQ(up[1], J(R"({"add_time":0,"address":"10.0.0.8:8443","fail_timeout":"10s","id":"n2","max_fails":"1","ps":"","status":"2","weight":"3"})"));
    // The key ends in a space, and the lookup needs it exactly so. The target is the site's id,
    // which names its upstream.
    EXPECT_EQ(s["location_list"]["location "][0]["proxy_pass"], "a_com");

    // The moved site can be edited: it renders and nginx takes its text.
    auto edited = Modify("a_com", "ipv6", Json{{"server", Json{{"listen_ipv6", 1}}}});
    ASSERT_EQ(edited.status, 200) << edited.body;
    const std::string vhost = Read(Vhost("a_com"));
    // Both protocols were stored as one text, and they still have to come out as a single valid
    // directive.
    EXPECT_NE(vhost.find("\tssl_protocols TLSv1.2 TLSv1.3;\n\tssl_ciphers HIGH:!aNULL;\n"), std::string::npos) << vhost;
}

// Only the records left in the record folder are looked at, with one question for which of them
// site_info holds; the database compares ids without regard to case, and so does the list.
TEST_F(SiteSites, OnlyRecordsLeftAreMovedAndAHeldOneNeverTwice) {
    const std::string held = CreateHttp({"held.com"});
    pub::SiteJson file;
    // Differs from the id of the site created above only in case, so a comparison that minds case
    // would take it for a new site and move it.
    file.SiteId = "HELD_com_0";
    file.SiteName = "held again";
    file.Server.Listen = {{"80"}};
    file.Server.ServerName = {"held.com"};
    ASSERT_FALSE(pub::WriteSiteJson(file));
    ASSERT_FALSE(pub::WriteSiteID("HELD_com_0", "HELD_com_0"));
    // Three hundred ids without a file behind them: they must add nothing to the list and must not
    // make the call fail.
    for (int i = 0; i < 300; ++i) ASSERT_FALSE(pub::WriteSiteID("gone" + std::to_string(i), "gone" + std::to_string(i)));
    auto r = Call("get_site_list", Json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r)["res"]["total"], 1);
    EXPECT_EQ(Rows("SELECT site_id FROM site_info").size(), 1u);
    // A record whose id is already taken is neither moved nor removed.
    EXPECT_TRUE(common::PathExists(pub::SiteJsonPath("HELD_com_0")));
    EXPECT_EQ(Body(r)["res"]["list"][0]["site_id"], held);
}

TEST_F(SiteSites, OriginWatchSwitch) {
    const std::string id = CreateHttp({"w.example.com"});
    EditServer(id, [](Json& s) {
        // Two addresses name the same host, one with a port and one with a scheme, and the third
        // is a plain IP. The stored result must hold the host once and leave the IP out.
        s["upstream"]["server"] = J(R"([{"address":"origin.example.com:8080","status":"1"},
                                        {"address":"https://origin.example.com","status":"1"},
                                        {"address":"10.0.0.5","status":"1"}])");
    });
    auto set = [&](Json body) { return Call("modify_resolver", body); };
    auto r = set(Json{{"site_id", id}, {"status", 1}, {"inspection_time", 60}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Res(r), "配置成功");
    EXPECT_EQ(LastLog(), "w.example.com网站-回源域名地址巡检成功");
    auto rows = Rows("SELECT status, inspection_time, parse_info FROM site_return_domain_check");
    // parse_info is JSON kept as text: each host name leads to an object with its resolved
    // addresses as keys.
    EXPECT_EQ(rows, J(R"([{"inspection_time":60,"parse_info":"{\"origin.example.com\":{\"192.0.2.7\":\"1\"}}","status":1}])"));
    // Again, with the numbers as texts: the row is updated, not doubled.
    ASSERT_EQ(set(Json{{"site_id", id}, {"status", "1"}, {"inspection_time", "120"}}).status, 200);
    rows = Rows("SELECT inspection_time FROM site_return_domain_check");
    EXPECT_EQ(rows, J(R"([{"inspection_time":120}])"));
    // Switching off removes the row instead of storing a zero.
    ASSERT_EQ(set(Json{{"site_id", id}, {"status", 0}, {"inspection_time", 1}}).status, 200);
    EXPECT_TRUE(Rows("SELECT id FROM site_return_domain_check").empty());
    // A status other than 1 counts as off, and switching off what is not on still succeeds.
    ASSERT_EQ(set(Json{{"site_id", id}, {"status", 7}, {"inspection_time", 1}}).status, 200);  // off without a row

    struct Case {
        Json body;
        std::string text;
    };
    // A missing time, a status that is no number and a null id are bad parameters, although
    // numbers written as text were accepted above. An id that is well formed but unknown gets its
    // own message.
    const Case cases[] = {
        {Json{{"site_id", id}, {"status", 1}}, "参数错误"},
        {Json{{"site_id", id}, {"status", "on"}, {"inspection_time", 1}}, "参数错误"},
        {Json{{"site_id", nullptr}, {"status", 1}, {"inspection_time", 1}}, "参数错误"},
        {Json{{"site_id", "nope"}, {"status", 1}, {"inspection_time", 1}}, "网站【nope】不存在"},
    };
    for (const auto& c : cases) EXPECT_EQ(Res(set(c.body)), c.text) << JsonDump(c.body);

    // With only an IP left there is no name to watch, so switching on is refused.
    EditServer(id, [](Json& s) { s["upstream"]["server"] = J(R"([{"address":"10.0.0.5","status":"1"}])"); });
    EXPECT_EQ(Res(set(Json{{"site_id", id}, {"status", 1}, {"inspection_time", 1}})),
              "此站点无回源域名，无法开启自动巡检回源域名解析变化");
    EditServer(id, [](Json& s) { s["upstream"]["server"] = J(R"([{"address":"gone.example.com","status":"1"}])"); });
    // A host that does not resolve refuses the switch with the lookup's own message, and the check
    // after it shows that no row was written on the way.
    EXPECT_EQ(Res(set(Json{{"site_id", id}, {"status", 1}, {"inspection_time", 1}})), "lookup gone.example.com: no such host");
    EXPECT_TRUE(Rows("SELECT id FROM site_return_domain_check").empty());
}

TEST_F(SiteSites, Pickers) {
    // The sites are inserted as a, c, b with times 5, 7, 6, so neither the order of insertion nor
    // that of the names gives the expected c, b, a. The domains of a_0 mix a wildcard, a name on
    // two ports and an IP.
    for (const char* sql : {"INSERT INTO site_info (site_id, site_name, server, create_time) VALUES ('a_0', 'a', '{}', 5), "
                            "('c_0', 'c', '{}', 7), ('b_0', 'b', '{}', 6)",
                            "INSERT INTO site_check (site_id, domain_string, port) VALUES ('a_0', '*.a.com', '80'), "
                            "('a_0', 'b.com', '80'), ('a_0', 'b.com', '443'), ('a_0', '10.1.1.1', '80'), ('b_0', 'x.com', '80')"})
        ASSERT_TRUE(conn->Exec(sql).ok()) << sql;
    auto r = Call("get_site_id_and_name", Json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    // Comparing the dumped text also fixes the order of the entries and shows that no further
    // fields are sent.
    EXPECT_EQ(JsonDump(Body(r)["res"]),
              R"({"list":[{"create_time":7,"site_id":"c_0","site_name":"c"},{"create_time":6,"site_id":"b_0","site_name":"b"},)"
              R"({"create_time":5,"site_id":"a_0","site_name":"a"}],"total":3})");
    auto domains = [&](const char* types) {
        // Page 9 would be empty for so short a list, so the full answers below show that this
        // picker does not use the page number.
        return JsonDump(Body(Call("get_siteid_and_domains", Json{{"site_id", "a_0"}, {"types", types}, {"p", 9}}))["res"]);
    };
    // For http the wildcard and the IP are left out, and b.com is listed once although it has two
    // ports.
    EXPECT_EQ(domains("http"), R"({"list":[{"domain_string":"b.com"}],"total":1})");
    // For https the wildcard is allowed as well. It was stored with port 80 only, so the choice
    // does not rest on the port.
    EXPECT_EQ(domains("https"), R"({"list":[{"domain_string":"b.com"},{"domain_string":"*.a.com"}],"total":2})");
}

}  // namespace
}  // namespace pl::modules
