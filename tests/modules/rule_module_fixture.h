#pragma once
// A console home for the tests of the rule and list modules: the SQLite schema (operation log),
// the engine's folders with its route token, a stand-in engine that records every control call,
// and actions called by name as the browser would (no login: user id 0). A master test adds a
// private MariaDB database with the cluster tables and the role file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/common/common.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "core/response.h"
#include "providers/installer.h"
#include "providers/mysql.h"
#include "providers/sqlite.h"
#include "public/database.h"
#include "public/db/db_test_support.h"
#include "public/db/sqlite.h"
#include "support/files.h"
#include "support/recording_writer.h"
#include "support/stub_http_server.h"
#include "support/temp_home.h"

namespace pl::testing {

class RuleModuleTest : public ::testing::Test {
protected:
    static constexpr const char* kRouteToken = "engine-token";

    // The console's role, fixed before anything reads it (a master test gives 1).
    virtual int Role() const { return 0; }

    void SetUp() override {
        logging::SetLevelForTest(logging::kDebug);
        Installer::Role(Role());
        Installer::Sqlite();
        Installer::EngineFolders();
        ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
        WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/config/config.json"),
                  std::string(R"({"route_token":")") + kRouteToken + "\"}");
        setenv("PALISOR_ENGINE_URL", engine_.Url("").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PALISOR_ENGINE_URL");
        ClosePrivateMySql(db_, conn_);
    }

    // A private database holding cluster_rule_hit, cluster_nodes and site_info, as a master has.
    void UseClusterDatabase() {
        ASSERT_NO_FATAL_FAILURE(OpenPrivateMySql(db_, conn_));
        for (const char* s : {"create_cluster_rule_hit.sql", "create_table_cluster_nodes.sql", "create_table_cluster_site_info.sql"})
            ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, s)) << s;
    }
    void Hit(int type, const std::string& rule_id, int64_t hit, int64_t ext1 = 0, int64_t ext2 = 0, int64_t ext3 = 0) {
        ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_rule_hit (type, rule_id, hit, ext1, ext2, ext3) VALUES (?,?,?,?,?,?)",
                                false, {Json(type), Json(rule_id), Json(hit), Json(ext1), Json(ext2), Json(ext3)})
                        .ok());
    }

    // The JSON reply {"code", "res", "nonce"} of an action called with the body.
    Json Call(const std::string& module, const std::string& action, const Json& body) {
        auto r = core::CallModuleActionSimulateAssertJson(module, action, body);
        EXPECT_TRUE(r.ok()) << module << "/" << action << ": " << (r.ok() ? "" : r.err().Error());
        return r.ok() ? (*r)->ToJson() : Json();
    }
    // The reply's "res" when it is a text, for success and failure alike.
    std::string Res(const std::string& module, const std::string& action, const Json& body) {
        Json j = Call(module, action, body);
        return j.is_object() && j["res"].is_string() ? j["res"].get<std::string>() : JsonDump(j);
    }
    // The bytes of a download reply, or the JSON reply's text when the action answered JSON.
    std::string Download(const std::string& module, const std::string& action, const Json& body,
                         std::string* filename = nullptr) {
        auto r = core::CallModuleActionSimulate(module, action, body);
        if (!r.ok()) return r.err().Error();
        RecordingWriter w;
        EXPECT_FALSE((*r)->WriteResponse(w, 200));
        if (auto d = std::dynamic_pointer_cast<core::DownloadResponse>(*r); d && filename) *filename = d->Filename;
        return w.body;
    }

    std::string RulePath(const std::string& file) const {
        return common::HostPath("/www/palisor/nginx/conf.d/waf/rule/" + file);
    }
    std::string ReadRule(const std::string& file) { return ReadText(RulePath(file)); }
    void WriteRule(const std::string& file, const std::string& text) { WriteText(RulePath(file), text); }
    Json RuleJson(const std::string& file) { return JsonDecode(ReadRule(file)).value(); }

    // Rows of the operation log: [log_type, content] in insertion order.
    Json OptLogs() {
        auto [file, prefix] = pub::GetSqliteConfig();
        auto r = (*db::NewSqlite(file, prefix))->Query("SELECT log_type, content FROM pl_logs ORDER BY id");
        Json out = Json::array();
        if (r.ok())
            for (const auto& row : *r) out.push_back(Json::array({row["log_type"], row["content"]}));
        return out;
    }
    // Targets of the engine control calls that carried the route token, in order.
    std::vector<std::string> EngineCalls() {
        std::vector<std::string> out;
        for (const auto& r : engine_.Received())
            if (r.method == "POST" && r.body == std::string("token=") + kRouteToken) out.push_back(r.target);
        return out;
    }

    TempHome home_;
    StubHttpServer engine_{[](const StubRequest&) { return std::optional<std::string>(StubReply(200, "ok")); }};
    std::unique_ptr<PrivateDatabase> db_;
    std::shared_ptr<db::MySql> conn_;
};

}  // namespace pl::testing
