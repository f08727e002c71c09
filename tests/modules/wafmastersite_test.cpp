// Site creation through /api/wafmastersite/create_site on a console with MariaDB, a private host
// root and the stand-ins; nginx really tests every text the console writes.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/common/record.h"
#include "core/common/text.h"
#include "modules/site_api_fixture.h"
#include "public/convert.h"
#include "public/scheduler.h"

namespace pl::modules {
namespace {

using pl::testing::ReadText;
using pl::testing::Res;

// The path starts from the source directory fixed at build time, so the golden files are found
// whatever directory the tests run in. The trailing slash matters because file names are appended
// directly.
const std::string kGoldenDir = std::string(PALISOR_SOURCE_DIR) + "/tests/fixtures/sites/";

// Adds to the shared API fixture two readers for the JSON files a creation leaves on disk.
// Requests, table queries and path mapping come from the base class.
class CreateSite : public pl::testing::SiteApiTest {
protected:
    // Text that does not decode yields a null value instead of failing the test here, so it is the
    // caller's own expectation that reports the problem.
    Json SiteJsonFile(const char* copy) {
        auto v = JsonDecode(ReadText(Root(std::string(copy))));
        return v.ok() ? *v : Json();
    }
    // Looks in the mirror first, then in the engine's copy, and stops at the first entry whose
    // name is the site id. A "(none)" result therefore means neither file lists the site. That
    // marker is a string, so it can never equal the array of domains a listed site has.
    Json DomainsEntry(const std::string& id) {
        for (const char* copy : {"/www/palisor/vhost/site_json/domains.json", "/www/palisor/nginx/conf.d/waf/config/domains.json"}) {
            auto list = SiteJsonFile(copy);
            for (const auto& e : list)
                if (e.value("name", "") == id) return e["domains"];
        }
        return Json("(none)");
    }
};

// Follows one plain HTTP creation through everything it leaves behind: the reply, the two tables,
// the vhost text, the nginx commands, the engine's JSON files and the log entry.
TEST_F(CreateSite, StoresRendersTestsAndRegisters) {
    auto reply = Call("create_site", SiteRequest({"shop.example.com"}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Res(reply), "新建网站【shop.example.com】成功");

    auto rows = Rows("SELECT site_id, site_name, status, load_group_id, server FROM site_info");
    ASSERT_EQ(rows.size(), 1u);
    // The id is the first domain with its dots turned into underscores, plus a number:
    // shop.example.com gives shop_example_com_0. A second site on the same host gets _1, as
    // ClashesAndRefusals checks.
    EXPECT_EQ(rows[0]["site_id"], "shop_example_com_0");
    EXPECT_EQ(rows[0]["status"], 1);
    // The server column holds JSON as text, so it has to be decoded once more before its fields
    // can be compared.
    auto server = JsonDecode(rows[0]["server"].get<std::string>());
    ASSERT_TRUE(server.ok());
    EXPECT_EQ((*server)["server_name"], Json::array({"shop.example.com"}));
    EXPECT_EQ(Rows("SELECT site_id, domain_string, port FROM site_check"),
              pl::testing::J(R"([{"domain_string":"shop.example.com","port":"80","site_id":"shop_example_com_0"}])"));

    // The vhost text is the worked example, byte for byte, and nginx took it.
    EXPECT_EQ(ReadText(Vhost("shop_example_com_0")), ReadText(kGoldenDir + "shop_http.conf"));
    EXPECT_EQ(ReadText(UserConf("shop_example_com_0")), "");
    // Only the configuration test has run when the reply arrives; the reload comes later. This
    // exact list must be compared before the clock is moved below.
    EXPECT_EQ(DockerCalls(), (std::vector<std::string>{"exec palisor_nginx nginx -t"}));
    // Moving the test clock two seconds on and waking the scheduler makes the postponed reload due
    // without a real wait.
    clk.Advance(std::chrono::seconds(2));
    pub::testing::Wake();
    EXPECT_EQ(DockerCalls(2).back(), "exec palisor_nginx nginx -s reload");

    // The engine's host map holds the site's names; its settings entry is a fresh one.
    EXPECT_EQ(DomainsEntry("shop_example_com_0"), Json::array({"shop.example.com"}));
    auto settings = SiteJsonFile("/www/palisor/nginx/conf.d/waf/config/site.json");
    EXPECT_EQ(settings["shop_example_com_0"]["cdn"], false);
    EXPECT_EQ(settings["shop_example_com_0"]["cc"]["is_cc_url"], true);
    EXPECT_EQ(SiteJsonFile("/www/palisor/vhost/site_json/site.json"), settings);

    // The filter on log_type keeps entries of other kinds out of the exact comparison. The logged
    // text is the same sentence the caller received.
    auto log = pub::S("logs").Field({"content", "log_type"}).Where("log_type = 8").Select();
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(JsonDump(*log), R"([{"content":"新建网站【shop.example.com】成功","log_type":8}])");
}

// What a creation writes that grows with the number of sites or costs a sync each: its undo
// record once (not once per file it saves), and each shared engine file once, the mirror being
// the same file under a second name.
TEST_F(CreateSite, WritesItsRecordOnceAndEachSharedFileOnce) {
    const std::string records = home.Home("data/site_changes");
    // inotify can only watch a directory that exists, so it is made here rather than left to the
    // creation.
    ASSERT_FALSE(common::MkdirAll(records));
    // Non-blocking mode is what ends the read loop below: once the queue is empty, read returns -1
    // instead of waiting for another event.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Each rename's own "from" event between the "to" events keeps the kernel from merging them.
    ASSERT_GE(inotify_add_watch(watch, records.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
    // The watch has to be in place before this call, since inotify reports nothing that happened
    // earlier. The kernel queues the events meanwhile, so they can be read after the reply.
    ASSERT_EQ(Res(Call("create_site", SiteRequest({"shop.example.com"}))), "新建网站【shop.example.com】成功");
    // Counts how often the record is renamed into place under its final name. Two saves of the
    // record would leave the same end state on disk, so only the events can tell them apart.
    int written = 0;
    // One read can return several events packed together, and the buffer is cast to the event
    // type, so it needs that type's alignment.
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;)
        for (char* at = buf; at < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(at);
            // The length is checked first because an event without a name carries no name bytes to
            // read.
            if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && std::string(ev->name) == "shop_example_com_0.json") ++written;
            // Events vary in size: len counts the name with its zero padding. For
            // shop_example_com_0.json, 23 characters and a terminator are padded to 32, so with
            // the 16-byte header the next event starts 48 bytes on.
            at += sizeof(inotify_event) + ev->len;
        }
    close(watch);
    EXPECT_EQ(written, 1);
    // The undo record exists only while the change is under way; a finished creation removes it.
    EXPECT_FALSE(common::PathExists(records + "/shop_example_com_0.json"));

    for (const char* name : {"site.json", "domains.json"}) {
        SCOPED_TRACE(name);
        struct stat mirror {}, engine {};
        ASSERT_EQ(stat(Root(std::string("/www/palisor/vhost/site_json/") + name).c_str(), &mirror), 0);
        ASSERT_EQ(stat(Root(std::string("/www/palisor/nginx/conf.d/waf/config/") + name).c_str(), &engine), 0);
        // Equal contents would not show that the file was written once. An equal inode number
        // does, since both paths then lead to one file.
        EXPECT_EQ(mirror.st_ino, engine.st_ino);
    }
}

// The site created first stays for the whole test, and the clash cases in the table depend on its
// holding shop.example.com on port 80.
TEST_F(CreateSite, ClashesAndRefusals) {
    ASSERT_EQ(Call("create_site", SiteRequest({"shop.example.com"})).status, 200);

    struct Case {
        const char* what;
        Json body;
        const char* text;
    };
    // Takes the body by value and returns the changed copy, so each case can adjust a fresh
    // request inside the table. It replaces both port lists and the SSL switch together.
    auto on_ports = [](Json body, std::vector<std::string> plain, int is_ssl, std::vector<std::string> ssl) {
        body["server"]["listen_port"] = plain;
        body["server"]["listen_ssl_port"] = ssl;
        body["server"]["ssl"]["is_ssl"] = is_ssl;
        return body;
    };
    // A clash depends on more than the port. Asking for a.example.com and shop.example.com
    // together on 81 is refused although the existing site listens on 80, while shop.example.com
    // alone on 8080 is accepted further down.
    const Case cases[] = {
        {"same host and port", SiteRequest({"shop.example.com"}), "域名端口【shop.example.com】:【80】已经添加过"},
        {"a name of another site among several", on_ports(SiteRequest({"a.example.com", "shop.example.com"}), {"81"}, 0, {}),
         "域名【shop.example.com】已经添加过"},
        {"several names on two plain ports", on_ports(SiteRequest({"a.example.com", "b.example.com"}), {"80", "8080"}, 0, {}),
         "暂不支持此添加方式！你可以用此域名创建一个新的网站！"},
        {"domain with a port", SiteRequest({"a.example.com:8080"}), "域名地址【a.example.com:8080】不正确,正确填写示例：</br>192.168.10.11"},
        {"origin port", SiteRequest({"a.example.com"}, {"10.0.0.2:99999"}), "域名端口【99999】不正确,端口范围为1-65535"},
        {"origin host", SiteRequest({"a.example.com"}, {"no-such-name.invalid"}), "域名【no-such-name.invalid】未解析，请先解析域名！"},
        {"no origin", SiteRequest({"a.example.com"}, {}), "源站地址不能为空"},
        {"a directive in the Host value",
         [] {
             // A semicolon and a line break would end the Host directive and begin another one in
             // the nginx text. The refusal quotes the value exactly as sent.
             auto b = SiteRequest({"a.example.com"});
             b["server"]["upstream"]["host"] = "$host;\n\treturn 200";
             return b;
         }(),
         "【host】不能包含换行、分号、花括号、引号或#：$host;\n\treturn 200"},
        // Numbers the table cannot hold are named, not left to the database driver.
        {"a negative status",
         [] {
             auto b = SiteRequest({"a.example.com"});
             b["status"] = -1;
             return b;
         }(),
         "【status】只能是0或1"},
        {"a CDN switch of 2",
         [] {
             auto b = SiteRequest({"a.example.com"});
             b["is_cdn"] = 2;
             return b;
         }(),
         "【is_cdn】只能是0或1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = Call("create_site", c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(Res(reply), c.text);
    }
    // No refused case may leave a row, so the first site is still the only one after the whole
    // table.
    EXPECT_EQ(Rows("SELECT site_id FROM site_info").size(), 1u);

    // The same host on another port is another site.
    auto other_port = on_ports(SiteRequest({"shop.example.com"}), {"8080"}, 0, {});
    ASSERT_EQ(Call("create_site", other_port).status, 200);
    EXPECT_EQ(Rows("SELECT site_id FROM site_info WHERE site_id = 'shop_example_com_1'").size(), 1u);

    // The catch-all site exists once.
    ASSERT_EQ(Call("create_site", SiteRequest({"*"})).status, 200);
    EXPECT_EQ(Res(Call("create_site", SiteRequest({"*"}))), "通配所有域名网站已经添加过");
}

TEST_F(CreateSite, FailedNginxTestLeavesNothing) {
    // Another file of the tree that nginx refuses.
    pl::testing::WriteText(Root("/www/palisor/nginx/conf.d/stream/broken.conf"), "no_such_directive on;\n");
    // The name of the broken file matters: a refusal in stream/broken.conf makes the creation fail
    // here, while a refused stream/tcp.conf is set aside in the test after this one.
    auto reply = Call("create_site", SiteRequest({"a.example.com"}));
    EXPECT_EQ(reply.status, 400);
    // The reply carries nginx's own words.
    EXPECT_EQ(Res(reply).rfind("新建网站【a.example.com】失败： ", 0), 0u) << Res(reply);
    EXPECT_NE(Res(reply).find("[emerg]"), std::string::npos) << Res(reply);
    EXPECT_NE(Res(reply).find("unknown directive \"no_such_directive\" in /etc/nginx/stream/broken.conf"), std::string::npos);
    // From here on, each place the successful creation fills is checked for leftovers: both
    // tables, the vhost, the user include, the host map and the engine settings.
    EXPECT_TRUE(Rows("SELECT id FROM site_info").empty());
    EXPECT_TRUE(Rows("SELECT id FROM site_check").empty());
    EXPECT_FALSE(common::PathExists(Vhost("a_example_com_0")));
    EXPECT_FALSE(common::PathExists(UserConf("a_example_com_0")));
    EXPECT_EQ(DomainsEntry("a_example_com_0"), Json("(none)"));
    EXPECT_FALSE(SiteJsonFile("/www/palisor/nginx/conf.d/waf/config/site.json").contains("a_example_com_0"));
    // nginx is tested again over the restored tree.
    EXPECT_EQ(DockerCalls().size(), 2u);
}

// Files of another site that nginx refuses (a hand edit, an older program's interrupted write)
// are moved out of nginx's way, so they never block the next site's change; the changed site's
// own refusal, or one its text brings about only together with another site, refuses the change.
TEST_F(CreateSite, AnotherSitesRefusedFilesAreSetAsideAndNeverBlockAChange) {
    // Writes a complete server block for a site the console did not create. The extra text goes in
    // just before the closing brace, so it must bring its own tab and line break. Names under
    // example.net cannot collide with the example.com sites created below.
    const auto vhost = [&](const std::string& id, const std::string& extra) {
        pl::testing::WriteText(Vhost(id), "server {\n\tlisten 80;\n\tserver_name " + id + ".example.net;\n" + extra + "}\n");
    };
    struct Case {
        const char* what;
        // Runs inside the loop, after the directories are emptied; writing the files while the
        // table is built would mix all cases together and then delete them.
        std::function<void()> leave;  // what was on disk before the change
        const char* domain;
        std::string include;                // the new site's own user include
        bool created;
        std::vector<std::string> set_aside;  // the vhosts renamed to <id>.conf.refused ("stream/<name>": a forwarding file)
    } cases[] = {
        {"a vhost nginx refuses", [&] { vhost("zz_bad", "\tno_such_directive on;\n"); }, "a.example.com", "", true, {"zz_bad"}},
        {"a vhost whose include is missing", [&] { vhost("half", "\tinclude /etc/nginx/user/half.conf;\n"); },
         "b.example.com", "", true, {"half"}},
        {"a user include nginx refuses, and one more broken vhost",
         [&] {
             // The fault sits in the include, yet the vhost is what gets renamed, since it is the
             // file that pulls the include in. With zz_bad broken as well, one test is not enough:
             // nginx stops at the first [emerg], so the second file shows up only after the first
             // is out of the way.
             vhost("inc", "\tinclude /etc/nginx/user/inc.conf;\n");
             pl::testing::WriteText(UserConf("inc"), "no_such_directive on;\n");
             vhost("zz_bad", "\tno_such_directive on;\n");
         },
         "c.example.com", "", true, {"inc", "zz_bad"}},
        {"a forwarding file nginx refuses",
         [&] { pl::testing::WriteText(Root("/www/palisor/nginx/conf.d/stream/tcp.conf"), "no_such_directive on;\n"); },
         "f.example.com", "", true, {"stream/tcp"}},
        {"the new site's own text", [] {}, "d.example.com", "no_such_directive on;", false, {}},
        // Refused in the other site's file, but only together with the new site's listen.
        {"a clash with a sound site", [&] { vhost("zz_sound", "\tlisten 8081 backlog=10;\n"); }, "e.example.com",
         "listen 8081 backlog=20;", false, {}},
        // nginx warns about the new site's file, then refuses the other's: only the refusal counts.
        {"a warning about the new site's file",
         [&] {
             vhost("zz_bad", "\tno_such_directive on;\n");
             // The warning names the new site's vhost, so taking the first path in nginx's output
             // would blame the wrong file. This case comes last in the table, and the warning file
             // is removed after the loop.
             standins->DockerWarn("test", "nginx: [warn] an old form in /etc/nginx/vhost/g_example_com_0.conf:2\n");
         },
         "g.example.com", "", true, {"zz_bad"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties both directories before each case, including vhosts and .refused files left by
        // the previous one; otherwise the set-aside list would grow from case to case. The
        // database rows stay, which is why each case uses its own domain.
        for (const char* dir : {"vhost/", "stream/"}) {
            ASSERT_FALSE(common::MkdirAll(Root("/www/palisor/nginx/conf.d/") + dir));
            for (const auto& e : std::filesystem::directory_iterator(Root("/www/palisor/nginx/conf.d/") + dir))
                std::filesystem::remove(e.path());
        }
        c.leave();
        auto body = SiteRequest({c.domain});
        // This is how a case puts text of its own into the new site. For e.example.com it is a
        // listen on 8081 with backlog=20, against backlog=10 in zz_sound: nginx takes either file
        // alone but refuses socket options given twice for one address.
        body["server"]["user_include_text"] = c.include;
        auto reply = Call("create_site", body);
        EXPECT_EQ(reply.status, c.created ? 200 : 400) << reply.body;
        // Rebuilds the expected id: a.example.com becomes a.example.com_0, then a_example_com_0.
        // The number is 0 because no two cases share a domain.
        std::string id = std::string(c.domain) + "_0";
        std::replace(id.begin(), id.end(), '.', '_');
        EXPECT_EQ(common::PathExists(Vhost(id)), c.created);
        // Collects the set-aside files by site name. Each stem() drops one extension:
        // zz_bad.conf.refused becomes zz_bad.conf, then zz_bad.
        std::vector<std::string> aside;
        for (const auto& e : std::filesystem::directory_iterator(Root("/www/palisor/nginx/conf.d/vhost/")))
            if (e.path().extension() == ".refused") aside.push_back(e.path().stem().stem().string());
        for (const auto& e : std::filesystem::directory_iterator(Root("/www/palisor/nginx/conf.d/stream/")))
            if (e.path().extension() == ".refused") aside.push_back("stream/" + e.path().stem().stem().string());
        // Directory order is unspecified, so the names are sorted; the set_aside lists in the
        // table must be written in sorted order too.
        std::sort(aside.begin(), aside.end());
        EXPECT_EQ(aside, c.set_aside);
        // The [emerg] mark shows that nginx refused the change, not the console's own checks on
        // the request.
        if (!c.created) EXPECT_NE(Res(reply).find("[emerg]"), std::string::npos) << Res(reply);
    }
    std::filesystem::remove(Root("/.standins/docker/test.warn"));
    // A site deleted takes its set-aside vhost with it.
    pl::testing::WriteText(Vhost("zz_bad") + ".refused", "no_such_directive on;\n");
    // The row is inserted directly because zz_bad was never created through the API, and
    // delete_site is given its site_id.
    ASSERT_TRUE(conn->Exec("INSERT INTO site_info (site_id, site_name, server) VALUES ('zz_bad', 'zz', '{}')").ok());
    EXPECT_EQ(Call("delete_site", Json{{"site_id", "zz_bad"}}).status, 200);
    EXPECT_FALSE(common::PathExists(Vhost("zz_bad") + ".refused"));
}

// nginx out of file descriptors (each site keeps two log files open): the refusal says which
// limit ran out and how to raise it, then gives nginx's own words.
TEST_F(CreateSite, RunningOutOfFileDescriptorsIsSaidPlainly) {
    // Forty vhosts with two log files each need 80 descriptors, well above the limit of 48 set
    // below.
    for (int i = 0; i < 40; ++i) {
        const std::string n = "many" + std::to_string(i);
        pl::testing::WriteText(Vhost(n), "server {\n\tlisten 80;\n\tserver_name " + n + ".example.com;\n\taccess_log /www/wwwlogs/" +
                                             n + ".log;\n\terror_log /www/wwwlogs/" + n + ".error.log;\n}\n");
    }
    const std::string few_files = Root("/docker-with-few-files");
    // The limit set by ulimit survives exec, so it holds for the docker command and what it starts
    // but not for the test process. The arguments are passed on unchanged, and the file mode must
    // allow execution.
    pl::testing::WriteText(few_files, "#!/bin/bash\nulimit -n 48\nexec '" + standins::DockerStandinPath() + "' \"$@\"\n", 0755);
    setenv("PALISOR_DOCKER", few_files.c_str(), 1);
    auto reply = Call("create_site", SiteRequest({"a.example.com"}));
    EXPECT_EQ(reply.status, 400);
    for (const char* part : {"文件数", "nofile", "worker_rlimit_nofile", "(24: Too many open files)"})
        EXPECT_NE(Res(reply).find(part), std::string::npos) << part << ": " << Res(reply);
    EXPECT_TRUE(Rows("SELECT id FROM site_info").empty());
}

TEST_F(CreateSite, PausedSitesAndGroupsOutsideAMaster) {
    auto body = SiteRequest({"a.example.com"});
    // A request without a status gives a paused site: the row is stored with 0 and no vhost is
    // written, yet nginx is still tested. The group 7 asked for is stored as 0.
    body.erase("status");
    body["load_group_id"] = 7;
    ASSERT_EQ(Call("create_site", body).status, 200);
    auto rows = Rows("SELECT status, load_group_id FROM site_info");
    EXPECT_EQ(JsonDump(rows), R"([{"load_group_id":0,"status":0}])");
    EXPECT_FALSE(common::PathExists(Vhost("a_example_com_0")));
    EXPECT_EQ(DockerCalls(), (std::vector<std::string>{"exec palisor_nginx nginx -t"}));
}

TEST_F(CreateSite, HttpsSiteWithItsCertificate) {
    const auto pair = Cert({"*.secure.example.com", "secure.example.com"});
    auto body = SiteRequest({"secure.example.com"});
    body["server"]["ssl"] = Json{{"is_ssl", 1}, {"force_https", 1}, {"full_chain", pair.chain}, {"private_key", pair.key}};

    // The request body names no SSL port itself, so a plain listener on 443 is enough to clash
    // with the one HTTPS uses.
    auto same_port = body;
    same_port["server"]["listen_port"] = Json::array({"443"});
    EXPECT_EQ(Res(Call("create_site", same_port)), "http和https不能监听重复端口【443】");
    auto wrong_key = body;
    // The key is well formed but belongs to another certificate, so this checks that the two
    // match, not merely that each can be parsed. Nothing may reach the certificate store by then.
    wrong_key["server"]["ssl"]["private_key"] = Cert({"other.example.com"}).key;
    EXPECT_EQ(Res(Call("create_site", wrong_key)), "开启ssl证书失败，检测到错误的证书或密钥格式，请检查！");
    EXPECT_FALSE(common::PathExists(Root("/www/palisor/vhost/ssl/secure.example.com")));

    auto reply = Call("create_site", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string vhost = ReadText(Vhost("secure_example_com_0"));
    // Forcing HTTPS does not drop the plain listener; port 80 stays beside 443.
    EXPECT_NE(vhost.find("\tlisten 80;\n\tlisten 443 ssl http2;\n"), std::string::npos) << vhost;
    EXPECT_NE(vhost.find("\tssl_certificate /etc/nginx/cert/secure_example_com_0/fullchain.pem;\n"), std::string::npos);
    // The pair sits in the store under the certificate's name and in the site's directory.
    for (const auto& dir : {Root("/www/palisor/vhost/ssl/secure.example.com"),
                            Root("/www/palisor/nginx/conf.d/cert/secure_example_com_0")}) {
        // The directory is open to its owner only, and the private key is readable and writable by
        // its owner only, in both places.
        EXPECT_EQ(pl::testing::FileMode(dir), 0700u);
        // Request texts arrive trimmed.
        EXPECT_EQ(ReadText(dir + "/fullchain.pem"), common::TrimSpace(pair.chain));
        EXPECT_EQ(ReadText(dir + "/privkey.pem"), common::TrimSpace(pair.key));
        EXPECT_EQ(pl::testing::FileMode(dir + "/privkey.pem"), 0600u);
    }
    // An HTTPS site has one site_check row per port. The ports are text, so 443 sorts before 80.
    EXPECT_EQ(Rows("SELECT port FROM site_check ORDER BY port"), pl::testing::J(R"([{"port":"443"},{"port":"80"}])"));
    auto server = JsonDecode(Rows("SELECT server FROM site_info")[0]["server"].get<std::string>());
    EXPECT_EQ((*server)["ssl"]["ssl_name"], "secure.example.com");
    EXPECT_EQ((*server)["ssl"]["Domains"], Json::array({"*.secure.example.com", "secure.example.com"}));
}

// Uses the same broken stream file as the plain HTTP failure, this time to check that both copies
// of the certificate, in the store and in the site's directory, are gone after the refusal.
TEST_F(CreateSite, FailedHttpsCreationTakesItsCertificateBack) {
    const auto pair = Cert({"b.example.com"});
    auto body = SiteRequest({"b.example.com"});
    body["server"]["ssl"] = Json{{"is_ssl", 1}, {"full_chain", pair.chain}, {"private_key", pair.key}};
    pl::testing::WriteText(Root("/www/palisor/nginx/conf.d/stream/broken.conf"), "no_such_directive on;\n");
    EXPECT_EQ(Call("create_site", body).status, 400);
    EXPECT_FALSE(common::PathExists(Root("/www/palisor/vhost/ssl/b.example.com")));
    EXPECT_FALSE(common::PathExists(Root("/www/palisor/nginx/conf.d/cert/b_example_com_0")));
    EXPECT_TRUE(Rows("SELECT id FROM site_info").empty());
}

TEST_F(CreateSite, FirewallTaskOpensThePortsOfAllSites) {
    ASSERT_EQ(Call("create_site", SiteRequest({"a.example.com"})).status, 200);
    // This row has no matching site in site_info, so port 8443 can only reach the firewall if the
    // task reads site_check.
    ASSERT_TRUE(conn->Exec("INSERT INTO site_check (site_id, domain_string, port) VALUES ('x', 'x.com', '8443')").ok());
    // ufw stands in on PATH and counts as installed.
    pl::testing::WriteText(Root("/usr/sbin/ufw"), "");
    const std::string bin = home.Root("/bin");
    pl::testing::WriteText(bin + "/ufw", "#!/bin/sh\necho \"ufw $*\" >> " + bin + "/calls\n", 0755);
    // The script's directory goes in front so that its ufw is found before a real one; the rest of
    // PATH stays for other commands.
    setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
    AllowPortBySite();
    // The whole call log is compared, so the order counts: one allow for each port, then a single
    // reload at the end.
    EXPECT_EQ(ReadText(bin + "/calls"), "ufw allow 80\nufw allow 8443\nufw reload\n");
}

}  // namespace
}  // namespace pl::modules
