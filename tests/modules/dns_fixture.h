#pragma once
// A console over real HTTPS with the DNS routes, a private MariaDB database with the DNS,
// group, node and site tables, and the two DNS vendor stand-ins on loopback (their endpoints set
// through the settings). Each stand-in knows one key pair and refuses any other signature.
#include <cstdlib>
#include <memory>
#include <string>

#include "core/common/json.h"
#include "modules/console_fixture.h"
#include "modules/dns_vendor.h"
#include "modules/wafmaster.h"
#include "providers/mysql.h"
#include "public/db/db_test_support.h"
#include "support/dns_vendor_standin.h"

namespace pl::testing {

inline constexpr const char* kAliId = "LTAI5tAliyunKeyId01";
inline constexpr const char* kAliSecret = "ali-secret-value";
inline constexpr const char* kTcId = "AKIDtencentKeyId";
inline constexpr const char* kTcSecret = "tc-secret-value";

class DnsTest : public ConsoleTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ConsoleTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(OpenPrivateMySql(db_, conn));
        for (const char* s : {"create_table_cluster_dns_info.sql", "create_table_cluster_load_balance.sql",
                              "create_table_cluster_nodes.sql", "create_table_cluster_site_info.sql",
                              "create_table_cluster_site_check.sql"})
            ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn, s)) << s;
        aliyun = std::make_unique<AliyunDnsStandin>(kAliId, kAliSecret, nullptr);
        tencent = std::make_unique<TencentDnsStandin>(kTcId, kTcSecret, nullptr);
        setenv("PALISOR_ALIYUN_DNS_ENDPOINT", aliyun->Url().c_str(), 1);
        setenv("PALISOR_TENCENT_DNS_ENDPOINT", tencent->Url().c_str(), 1);
        modules::RegisterWafmaster();
        Register();
        Start();
        browser = NewBrowser("127.0.0.1");
        LogIn(*browser);
    }
    void TearDown() override {
        Stop();
        unsetenv("PALISOR_ALIYUN_DNS_ENDPOINT");
        unsetenv("PALISOR_TENCENT_DNS_ENDPOINT");
        ClosePrivateMySql(db_, conn);
    }
    // More routes of a derived fixture.
    virtual void Register() {}

    HttpReply Call(const std::string& module, const std::string& action, const Json& body) {
        return browser->Post("/api/" + module + "/" + action, body);
    }
    HttpReply Dns(const std::string& action, const Json& body) { return Call("wafmaster", action, body); }

    Json Rows(const std::string& sql) {
        auto r = conn->Query(sql);
        EXPECT_TRUE(r.ok()) << r.err().Error();
        return r.ok() ? *r : Json::array();
    }

    // Stores an account through the route (the vendor's key check answers with the handlers set).
    void AddAccount(const std::string& types, const std::string& id, const std::string& secret) {
        auto r = Dns("create_api_key", Json{{"types", types}, {"secret_id", id}, {"secret_key", secret}, {"ps", ""}});
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // Both accounts, the stand-ins answering the key checks.
    void AddBothAccounts() {
        aliyun->SetHandler([](const DnsCall&) { return DnsAnswer::Ok(J(R"({"TotalCount":0,"Domains":{"Domain":[]}})")); });
        tencent->SetHandler([](const DnsCall&) { return DnsAnswer::Ok(Json::object()); });
        ASSERT_NO_FATAL_FAILURE(AddAccount("aliyun", kAliId, kAliSecret));
        ASSERT_NO_FATAL_FAILURE(AddAccount("tencent", kTcId, kTcSecret));
    }

    std::unique_ptr<PrivateDatabase> db_;
    std::shared_ptr<db::MySql> conn;
    std::unique_ptr<AliyunDnsStandin> aliyun;
    std::unique_ptr<TencentDnsStandin> tencent;
    std::unique_ptr<Browser> browser;
};

}  // namespace pl::testing
