#pragma once
// Controlled nodes as real console processes (role 2) for the cluster tests, each under
// <home>/nodes/<name> with its own home, root, identity file (./data/.sid), private MySQL
// database and cipher file (the install blob: the node's token, the master's endpoint and the
// pin of the master's certificate), talking to the test's master over loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/cluster_core/cipher.h"
#include "public/db/db_test_support.h"
#include "startup/console_process.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/test_cert.h"

namespace pl::testing {

class NodeProcesses {
public:
    // console_pair: the nodes' own console certificate, so that a node's start-up makes no keys
    // (a 4096-bit key alone can take over ten seconds on a busy host).
    NodeProcesses(const TempHome& home, const TestCert& console_pair) : home_(home), pair_(console_pair) {}

    std::string Dir(const std::string& name) const { return home_.Home("nodes/" + name); }
    std::string Root(const std::string& name) const { return Dir(name) + "/root"; }

    // Starts the node; extra_env replaces or joins the test's environment for it.
    std::unique_ptr<ChildProcess> Start(const std::string& name, const std::string& sid, const std::string& token,
                                        const std::string& url, const std::string& pin,
                                        std::vector<std::pair<std::string, std::string>> extra_env = {}) {
        const std::string dir = Dir(name);
        for (const char* sub : {"home/data", "home/config", "home/ssl", "root"}) EXPECT_FALSE(common::MkdirAll(dir + "/" + sub));
        EXPECT_FALSE(common::WriteFileAtomic(dir + "/home/data/.sid", sid, 0644));
        EXPECT_FALSE(common::WriteFileAtomic(dir + "/home/data/.cluster-state", "2", 0644));
        EXPECT_FALSE(common::WriteFileAtomic(dir + "/home/ssl/certificate.pem", pair_.CertPem()));
        EXPECT_FALSE(common::WriteFileAtomic(dir + "/home/ssl/privateKey.pem", pair_.Pkcs8Pem(), 0600));
        Json sqlite = JsonRecord();
        sqlite["DbFile"] = "data/console.db";
        sqlite["PreFix"] = "pl_";
        EXPECT_FALSE(common::WriteFileAtomic(dir + "/home/config/sqlite.json", JsonEncode(Json{{"default", sqlite}}).value()));
        auto env = GetMySqlEnv();
        databases_.push_back(std::make_unique<PrivateDatabase>(*env));
        Json mysql = JsonRecord();
        mysql["Host"] = env->host;
        mysql["Port"] = env->port;
        mysql["UserName"] = env->user;
        mysql["Password"] = env->password;
        mysql["DbName"] = databases_.back()->name();
        mysql["PreFix"] = "";
        EXPECT_FALSE(
            common::WriteFileAtomic(dir + "/home/config/mysql.json", JsonEncode(Json{{"default", mysql}}).value(), 0600));
        cluster_core::ClusterCipher c;
        c.secret = token;
        c.upperUrl = url;
        c.payloads = Json{{"key", name}, {std::string(cluster_core::kPinPayloadKey), pin}};
        EXPECT_FALSE(common::WriteFileAtomic(dir + "/home/.cluster_lower_cipher", c.String().value(), 0600));
        extra_env.emplace_back("PALISOR_HOME", dir + "/home");
        extra_env.emplace_back("PALISOR_ROOT", dir + "/root");
        return std::make_unique<ChildProcess>(ConsoleBinary(), std::vector<std::string>{}, dir, name, extra_env);
    }

    // The name of the last started node's database.
    std::string LastDatabase() const { return databases_.empty() ? std::string() : databases_.back()->name(); }

    // A node's logs, for the message of a failed wait.
    std::string Log(const std::string& name) const {
        std::string out;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(Dir(name) + "/home/logs", ec))
            if (e.is_regular_file()) out += "== " + e.path().string() + "\n" + ReadText(e.path().string());
        return out;
    }

private:
    const TempHome& home_;
    const TestCert& pair_;
    std::vector<std::unique_ptr<PrivateDatabase>> databases_;
};

}  // namespace pl::testing
