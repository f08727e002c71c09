// The node's side of site synchronisation against the container stand-in, whose real `nginx -t`
// judges every text the master sends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/response.h"
#include "public/cluster_core/modules/node_handlers.h"
#include "public/cluster_core/node_answer.h"
#include "standins/standins.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/test_cert.h"

namespace pl::cluster_core {
namespace {

using testing::Answer;
using testing::Of;

class NodeSiteSync : public ::testing::Test {
protected:
    // The second key is a bystander: deleting s1 has to leave "other" in this file.
    void SetUp() override {
        pl::testing::WriteText(home_.Root("/www/palisor/nginx/conf.d/waf/config/site.json"), R"({"s1":{},"other":{}})");
    }

    // The site's text as a master renders it: plain and TLS ports, the user include.
    static std::string Vhost(const std::string& id, const std::string& extra = "") {
        // The certificate and include paths are the ones nginx sees inside its container; the
        // tests find the same files through Conf() under conf.d on the host. extra lands just
        // before the closing brace, so a bad directive there sits in an otherwise valid server
        // block.
        return "server {\n\tlisten 8080;\n\tlisten 8443 ssl;\n\tserver_name " + id +
               ".example.test;\n\tssl_certificate /etc/nginx/cert/" + id +
               "/fullchain.pem;\n\tssl_certificate_key /etc/nginx/cert/" + id + "/privkey.pem;\n\tinclude /etc/nginx/user/" +
               id + ".conf;\n" + extra + "}\n";
    }
    // A complete "modify" order with a matching certificate and key, so a TLS text can load them.
    // site_id_content is left out on purpose: tests that want other/siteid.json written add it
    // themselves.
    Json Modify(const std::string& id, const std::string& vhost, const std::string& user = "") {
        Json d = Json::object();
        d["site_id"] = id;
        d["types"] = "modify";
        d["domains"] = Json::array({id + ".example.test"});
        d["user_include"] = user;
        d["master_conf"] = vhost;
        d["full_chain"] = cert_.CertPem();
        d["private_key"] = cert_.Pkcs8Pem();
        return d;
    }
    std::string Conf(const std::string& rel) const { return home_.Root("/www/palisor/nginx/conf.d/" + rel); }

    pl::testing::TempHome home_;
    standins::Standins standins_{home_};
    pl::testing::TestCert cert_{pl::testing::TestKey::kEcP256};
    SiteSync handler_;
};

TEST_F(NodeSiteSync, ModifyPutsTheFilesInPlaceAndNginxRefusalKeepsThePreviousOnes) {
    Json first = Modify("s1", Vhost("s1"), "add_header X-Node one;");
    // The registry travels as a string holding JSON, not as a nested object, and is expected on
    // disk character for character.
    first["site_id_content"] = R"({"s1":"s1"})";
    Answer a = Of(handler_.SyncSiteContent(first));
    ASSERT_EQ(a.code, 0) << a.res;
    EXPECT_EQ(a.res, "success");
    EXPECT_EQ(common::ReadFile(Conf("vhost/s1.conf")).value(), Vhost("s1"));
    EXPECT_EQ(common::ReadFile(Conf("user/s1.conf")).value(), "add_header X-Node one;");
    EXPECT_EQ(common::ReadFile(Conf("cert/s1/privkey.pem")).value(), cert_.Pkcs8Pem());
    // The key is readable by its owner alone, and its folder can be entered by its owner alone.
    EXPECT_EQ(pl::testing::FileMode(Conf("cert/s1/privkey.pem")), 0600u);
    EXPECT_EQ(pl::testing::FileMode(Conf("cert/s1")), 0700u);
    EXPECT_EQ(common::ReadFile(Conf("other/siteid.json")).value(), R"({"s1":"s1"})");
    EXPECT_NE(common::ReadFile(Conf("waf/config/domains.json")).value().find("s1.example.test"), std::string::npos);
    // The record keeps growing through the test: two commands after this first push, with the
    // syntax test ahead of the reload. The size is asserted because the next lines index into it.
    const auto calls = standins_.DockerCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "exec palisor_nginx nginx -t");
    EXPECT_EQ(calls[1], "exec palisor_nginx nginx -s reload");

    // A text nginx refuses: the previous files come back, nginx's words are the answer.
    const std::string domains = common::ReadFile(Conf("waf/config/domains.json")).value();
    // The vhost, the user include and the domain list all differ from the first push, so a
    // rollback that restored just the vhost would show up in the checks below.
    Json bad = Modify("s1", Vhost("s1", "\tno_such_directive on;\n"), "add_header X-Node two;");
    bad["domains"] = Json::array({"moved.example.test"});
    a = Of(handler_.SyncSiteContent(bad));
    EXPECT_EQ(a.code, -1);
    EXPECT_NE(a.res.get<std::string>().find("no_such_directive"), std::string::npos) << a.res;
    EXPECT_EQ(common::ReadFile(Conf("vhost/s1.conf")).value(), Vhost("s1"));
    EXPECT_EQ(common::ReadFile(Conf("user/s1.conf")).value(), "add_header X-Node one;");
    EXPECT_EQ(common::ReadFile(Conf("waf/config/domains.json")).value(), domains);
    EXPECT_EQ(standins_.DockerCalls().size(), 3u);  // tested, not reloaded

    // A new site nginx refuses leaves nothing behind.
    a = Of(handler_.SyncSiteContent(Modify("s2", Vhost("s2", "\tbroken;\n"))));
    // s2 had no earlier files to bring back, so undoing its push means removing what was written,
    // the certificate folder included.
    EXPECT_EQ(a.code, -1);
    EXPECT_FALSE(common::PathExists(Conf("vhost/s2.conf")));
    EXPECT_FALSE(common::PathExists(Conf("cert/s2")));
}

TEST_F(NodeSiteSync, EmptyCertificateAndDomainsAndOtherKinds) {
    // This push puts a certificate and a domain entry in place, so that the next one has something
    // to empty.
    ASSERT_EQ(Of(handler_.SyncSiteContent(Modify("s1", Vhost("s1")))).code, 0);
    // No certificate: empty files; no domains: the entry goes; the registry stays as it was.
    Json plain = Modify("s1", "server {\n\tlisten 8080;\n\tserver_name s1.example.test;\n}\n");
    // The text has no ssl listener and names no certificate, which is why nginx accepts it beside
    // two empty PEM files. The Vhost() text would be refused here, as nginx can't load an empty
    // certificate.
    plain["full_chain"] = "";
    plain["private_key"] = "";
    plain["domains"] = Json::array();
    ASSERT_EQ(Of(handler_.SyncSiteContent(plain)).code, 0);
    EXPECT_EQ(common::ReadFile(Conf("cert/s1/fullchain.pem")).value(), "");
    EXPECT_EQ(common::ReadFile(Conf("cert/s1/privkey.pem")).value(), "");
    // Searching for the bare id catches both a leftover key "s1" and a leftover "s1.example.test".
    EXPECT_EQ(common::ReadFile(Conf("waf/config/domains.json")).value().find("s1"), std::string::npos);
    // Neither push carried site_id_content, so the file was not even created.
    EXPECT_FALSE(common::PathExists(Conf("other/siteid.json")));

    // Another kind changes nothing and succeeds.
    const size_t calls = standins_.DockerCalls().size();
    // An unknown kind needs none of the other fields, and the unchanged call count shows that
    // nginx was neither tested nor reloaded.
    Answer a = Of(handler_.SyncSiteContent(Json{{"site_id", "s1"}, {"types", "rename"}}));
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(standins_.DockerCalls().size(), calls);
}

TEST_F(NodeSiteSync, DeleteRemovesTheSiteAndItsEntries) {
    Json first = Modify("s1", Vhost("s1"));
    // Two entries, so the delete can be seen to take out one key and keep the other.
    first["site_id_content"] = R"({"s1":"s1","other":"other"})";
    ASSERT_EQ(Of(handler_.SyncSiteContent(first)).code, 0);
    pl::testing::WriteText(home_.Root("/www/palisor/nginx/logs/s1.log"), "line\n");
    pl::testing::WriteText(home_.Root("/www/palisor/nginx/logs/s1.slow.log"), "slow\n");
    pl::testing::WriteText(home_.Root("/www/palisor/wwwroot/s1/index.html"), "x");

    Answer a = Of(handler_.SyncSiteContent(Json{{"site_id", "s1"}, {"types", "delete"}}));
    ASSERT_EQ(a.code, 0) << a.res;
    for (const char* gone : {"vhost/s1.conf", "user/s1.conf", "cert/s1"}) EXPECT_FALSE(common::PathExists(Conf(gone))) << gone;
    EXPECT_FALSE(common::PathExists(home_.Root("/www/palisor/nginx/logs/s1.log")));
    EXPECT_FALSE(common::PathExists(home_.Root("/www/palisor/wwwroot/s1")));
    // The slow log outlives the site; the access log and the web root don't.
    EXPECT_TRUE(common::PathExists(home_.Root("/www/palisor/nginx/logs/s1.slow.log")));
    EXPECT_EQ(common::ReadFile(Conf("other/siteid.json")).value(), R"({"other":"other"})");
    EXPECT_EQ(common::ReadFile(Conf("waf/config/site.json")).value(), R"({"other":{}})");
}

TEST_F(NodeSiteSync, PathPartsMustBePlainComponents) {
    pl::testing::WriteText(home_.Root("/www/palisor/nginx/logs/x.log"), "keep");
    // An id becomes a file or folder name, so an empty one, a dot name or one with a slash could
    // point at another directory.
    for (const char* id : {"..", ".", "", "a/b", "../vhost"}) {
        SCOPED_TRACE(id);
        for (const char* kind : {"modify", "delete"}) {
            // The vhost text itself is well formed; what is wrong with this order is the id.
            Json d = Modify(id, Vhost("x"));
            d["types"] = kind;
            EXPECT_EQ(Of(handler_.SyncSiteContent(d)).code, -1);
        }
        EXPECT_EQ(Of(handler_.GetSiteLog(Json{{"site_id", id}, {"types", "access"}})).code, -1);
        EXPECT_EQ(Of(handler_.ClearSiteLog(Json{{"site_id", id}, {"types", "access"}})).code, -1);
        EXPECT_EQ(Of(handler_.GetFilesInDirectory(Json{{"site_id", id}, {"types", "access"}})).code, -1);
        // The site is a plain name in these two calls, while the bad part moves to file_name and
        // then to types, which also end up in a path.
        EXPECT_EQ(Of(handler_.ClearHistorySiteLog(Json{{"site_id", "x"}, {"types", "access"}, {"file_name", id}})).code, -1);
        EXPECT_EQ(Of(handler_.ClearHistorySiteLog(Json{{"site_id", "x"}, {"types", id}, {"file_name", "f"}})).code, -1);
    }
    // No docker call at all: the orders were turned down before nginx was asked to test anything.
    EXPECT_TRUE(standins_.DockerCalls().empty());
    EXPECT_EQ(common::ReadFile(home_.Root("/www/palisor/nginx/logs/x.log")).value(), "keep");
}

TEST_F(NodeSiteSync, SiteLogsAndHistory) {
    const std::string logs = home_.Root("/www/palisor/nginx/logs/");
    pl::testing::WriteText(logs + "s1.log", "a1\na2\n");
    pl::testing::WriteText(logs + "s1.error.log", "e1\n");
    EXPECT_EQ(Of(handler_.GetSiteLog(Json{{"site_id", "s1"}, {"types", "error"}})).res, "e1\n");
    // "slow" is answered from s1.log, the access log, whose name carries no kind; "error" has a
    // file of its own.
    EXPECT_EQ(Of(handler_.GetSiteLog(Json{{"site_id", "s1"}, {"types", "slow"}})).res, "a1\na2\n");
    Answer missing = Of(handler_.GetSiteLog(Json{{"site_id", "s9"}, {"types", "access"}}));
    EXPECT_EQ(missing.code, -1);
    EXPECT_EQ(missing.res, "");

    EXPECT_EQ(Of(handler_.ClearSiteLog(Json{{"site_id", "s1"}, {"types", "access"}})).res, "操作成功");
    // Clearing empties the file and leaves it in place. For a log that doesn't exist yet, the next
    // call succeeds too and creates an empty one.
    EXPECT_EQ(common::ReadFile(logs + "s1.log").value(), "");
    EXPECT_EQ(Of(handler_.ClearSiteLog(Json{{"site_id", "s9"}, {"types", "error"}})).res, "操作成功");
    EXPECT_TRUE(common::PathExists(logs + "s9.error.log"));

    // Rotated logs live in another tree, one folder per site and kind, with "access" giving
    // access_log. The folder doesn't exist yet, so the first listing fails instead of answering an
    // empty list.
    const std::string dir = home_.Root("/www/palisor/vhost/history_backups/logs/s1/access_log/");
    EXPECT_EQ(Of(handler_.GetFilesInDirectory(Json{{"site_id", "s1"}, {"types", "access"}})).code, -1);
    pl::testing::WriteText(dir + "old.log", "12");
    pl::testing::WriteText(dir + "new.log", "1234");
    // MkdirAll returns an error value, false on success. The subfolder must not be listed, which
    // the count of two below checks.
    ASSERT_FALSE(common::MkdirAll(dir + "sub"));
    // The pair is access time and modification time. Second 1000 makes old.log older than the file
    // just written and gives its timestamp a known value.
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "old.log").c_str(), times, 0), 0);
    Answer list = Of(handler_.GetFilesInDirectory(Json{{"site_id", "s1"}, {"types", "access"}}));
    ASSERT_EQ(list.code, 0);
    ASSERT_EQ(list.res.size(), 2u);
    // Newest first: new.log keeps its current time and its four bytes, old.log follows with 1000.
    EXPECT_EQ(list.res[0]["name"], "new.log");
    EXPECT_EQ(list.res[0]["size"], 4);
    EXPECT_EQ(list.res[1]["name"], "old.log");
    EXPECT_EQ(list.res[1]["timestamp"], 1000);

    EXPECT_EQ(Of(handler_.ClearHistorySiteLog(Json{{"site_id", "s1"}, {"types", "access"}, {"file_name", "old.log"}})).res,
              "操作成功");
    EXPECT_FALSE(common::PathExists(dir + "old.log"));
    // The same order again: the file is already gone, and that is reported as a failed deletion.
    EXPECT_EQ(Of(handler_.ClearHistorySiteLog(Json{{"site_id", "s1"}, {"types", "access"}, {"file_name", "old.log"}})).res,
              "删除失败");
}

}  // namespace
}  // namespace pl::cluster_core
