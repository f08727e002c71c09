// A site's own page and port forwarding in Debian's chromium (static/e2e/sites.e2e.mjs), against
// the real console with MariaDB and the stand-ins (nginx -t judges every text); what the browser
// did is checked here where it lands: the site's rows, its rendered nginx text, its certificate
// files and the stream text.
#include <gtest/gtest.h>

#include "core/common/text.h"
#include "frontend/panel_fixture.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/openssl_cert.h"

namespace pl::testing {
namespace {

class BrowserSites : public PanelConsole {};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(BrowserSites, OriginCertificateCustomTextAndForwarding) {
    const std::string domain = "shop.example.com";
    const auto pair = MakeSelfSigned({domain});
    const std::string good = "add_header X-Browser-Site checked;";
    const std::string bad = "this_is_not_a_directive on;";
    const int forward_port = FreeLoopbackPort();

    ASSERT_NO_FATAL_FAILURE(StartConsole());
    std::string output;
    auto status = RunScript("sites.e2e.mjs",
                            {{"SITE_DOMAIN", domain},
                             {"SITE_ORIGIN", "10.0.0.2:8080"},
                             {"NEW_ORIGIN", "10.0.0.3:8081"},
                             {"CERT_PEM", pair.chain},
                             {"KEY_PEM", pair.key},
                             {"BAD_INCLUDE", bad},
                             {"GOOD_INCLUDE", good},
                             {"FORWARD_PORT", std::to_string(forward_port)},
                             {"FORWARD_TARGET_PORT", "3306"}},
                            output);
    ASSERT_TRUE(ExitedWith(status, 0)) << output << "\nconsole:\n" << console_->Err();

    // The stored record: both origins, the certificate on 443, the good text and not the refused one.
    auto rows = conn_->Query("SELECT site_id, server FROM site_info", {});
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    const std::string id = (*rows)[0]["site_id"].get<std::string>();
    auto server = JsonDecode((*rows)[0]["server"].get<std::string>());
    ASSERT_TRUE(server.ok());
    std::vector<std::string> origins;
    for (const auto& o : (*server)["upstream"]["server"]) origins.push_back(o["address"].get<std::string>());
    EXPECT_EQ(origins, (std::vector<std::string>{"10.0.0.2:8080", "10.0.0.3:8081"}));
    EXPECT_EQ((*server)["ssl"]["is_ssl"], 1);
    EXPECT_EQ((*server)["listen_ssl_port"], Json::array({"443"}));
    EXPECT_EQ((*server)["user_include_text"], good);

    // The HTTPS port is claimed for the site's domain.
    auto claims = conn_->Query("SELECT port FROM site_check WHERE site_id = ? AND domain_string = ? ORDER BY port",
                               {Json(id), Json(domain)});
    ASSERT_TRUE(claims.ok());
    std::vector<std::string> ports;
    for (const auto& c : *claims) ports.push_back(c["port"].get<std::string>());
    EXPECT_EQ(ports, (std::vector<std::string>{"443", "80"}));

    // What nginx serves: both origins, the certificate pair, the custom text in its include.
    const std::string confd = "/www/palisor/nginx/conf.d/";
    const std::string vhost = ReadText(common::HostPath(confd + "vhost/" + id + ".conf"));
    EXPECT_TRUE(Contains(vhost, "10.0.0.2:8080")) << vhost;
    EXPECT_TRUE(Contains(vhost, "10.0.0.3:8081")) << vhost;
    EXPECT_TRUE(Contains(vhost, "listen 443 ssl")) << vhost;
    EXPECT_TRUE(Contains(vhost, "/etc/nginx/cert/" + id + "/fullchain.pem")) << vhost;
    // Parameters arrive trimmed, so the pasted pair lands without its last line end.
    EXPECT_EQ(ReadText(common::HostPath(confd + "cert/" + id + "/fullchain.pem")), common::TrimSpace(pair.chain));
    const std::string include = ReadText(common::HostPath(confd + "user/" + id + ".conf"));
    EXPECT_TRUE(Contains(include, good)) << include;
    EXPECT_FALSE(Contains(include, "this_is_not_a_directive")) << include;

    // The forwarding rule is in the stream text nginx reads.
    const std::string stream = ReadText(common::HostPath(confd + "stream/tcp.conf"));
    EXPECT_TRUE(Contains(stream, "listen 0.0.0.0:" + std::to_string(forward_port) + ";")) << stream;
    EXPECT_TRUE(Contains(stream, "server 127.0.0.1:3306 weight=1")) << stream;
    // The edit kept the rule's port and target and took the note.
    auto store = JsonDecode(ReadText(common::HostPath("/www/palisor/vhost/nginx_json/nginx.json")));
    ASSERT_TRUE(store.ok());
    const Json& rule = (*store)["tcp_load_balance"]["0_0_0_0__" + std::to_string(forward_port)];
    EXPECT_EQ(rule["ps"], "database") << JsonDump(*store);
    EXPECT_EQ(rule["listen_port"], std::to_string(forward_port));
    ASSERT_EQ(rule["node_address_map"].size(), 1u);
    EXPECT_EQ(rule["node_address_map"].begin()->at("node_port"), "3306");
}

}  // namespace
}  // namespace pl::testing
