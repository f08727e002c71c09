#pragma once
// A console over real HTTPS with the site routes, a private MariaDB database with the site,
// certificate, group and node tables, the engine and container stand-ins (the container one runs
// real `nginx -t` over what the console wrote) and an administrator logged in.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/json.h"
#include "modules/console_fixture.h"
#include "modules/wafmastersite.h"
#include "providers/mysql.h"
#include "public/db/db_test_support.h"
#include "public/resolver.h"
#include "public/waf_config.h"
#include "standins/standins.h"
#include "support/files.h"
#include "support/openssl_cert.h"
#include "support/site_request.h"

namespace pl::testing {

class SiteApiTest : public ConsoleTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ConsoleTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(OpenPrivateMySql(db_, conn));
        for (const char* s : {"create_table_cluster_site_info.sql", "create_table_cluster_site_check.sql",
                              "create_table_cluster_load_balance.sql", "create_table_cluster_nodes.sql",
                              "create_table_cluster_wait_sync_nodes.sql", "create_table_cluster_ssl_info.sql",
                              "create_table_cluster_corrupt_transfer.sql"})
            ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn, s)) << s;
        standins = std::make_unique<standins::Standins>(home);
        // Origin names: only this one resolves.
        pub::SetResolver([](const std::string& host) -> Result<std::vector<std::string>> {
            if (host == "origin.example.com") return std::vector<std::string>{"192.0.2.7"};
            return Err("lookup " + host + ": no such host");
        });
        pub::InitEngineFiles();
        WriteText(home.Home("config/waf_site.json"), R"({"cc":{"open":true,"is_cc_url":false},"cdn":false,"open":true})");
        modules::RegisterWafmastersite();
        Start();
        browser = NewBrowser("127.0.0.1");
        LogIn(*browser);
    }
    void TearDown() override {
        Stop();
        pub::SetResolver(nullptr);
        ClosePrivateMySql(db_, conn);
        standins.reset();
    }

    // The new-site form of the front end for these domains and origins.
    static Json SiteRequest(const std::vector<std::string>& domains, const std::vector<std::string>& origins = {"10.0.0.2"}) {
        return NewSiteRequest(domains, origins);
    }

    HttpReply Call(const std::string& action, const Json& body) { return browser->Post("/api/wafmastersite/" + action, body); }

    Json Rows(const std::string& sql) {
        auto r = conn->Query(sql);
        EXPECT_TRUE(r.ok()) << r.err().Error();
        return r.ok() ? *r : Json::array();
    }

    // A pair made now; the program clock moves past its start of validity.
    PemPair Cert(const std::vector<std::string>& names) {
        auto p = MakeSelfSigned(names);
        clk.Advance(std::chrono::minutes(1));
        return p;
    }

    std::string Root(const std::string& abs) const { return home.Root(abs); }
    std::string Vhost(const std::string& id) const { return Root("/www/palisor/nginx/conf.d/vhost/" + id + ".conf"); }
    std::string UserConf(const std::string& id) const { return Root("/www/palisor/nginx/conf.d/user/" + id + ".conf"); }

    // The container calls, after waiting up to two seconds for at least n of them.
    std::vector<std::string> DockerCalls(size_t n = 0) {
        for (int i = 0; i < 40 && standins->DockerCalls().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return standins->DockerCalls();
    }

    std::unique_ptr<PrivateDatabase> db_;
    std::shared_ptr<db::MySql> conn;
    std::unique_ptr<standins::Standins> standins;
    std::unique_ptr<Browser> browser;
};

}  // namespace pl::testing
