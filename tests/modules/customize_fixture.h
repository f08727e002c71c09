#pragma once
// The custom-rule handler in a test home: the SQLite schema, the engine's folders and route
// token, the engine stand-in that records the control calls, and the routes of Customize called
// in-process as a browser would.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/common/common.h"
#include "core/common/json.h"
#include "core/request.h"
#include "core/response.h"
#include "modules/customize.h"
#include "providers/installer.h"
#include "providers/sqlite.h"
#include "public/database.h"
#include "public/db/sqlite.h"
#include "types/customize.h"
#include "support/files.h"
#include "standins/standins.h"
#include "support/stub_http_server.h"
#include "support/temp_home.h"

namespace pl::testing {

// Stores a deny rule for the sites (global when there are none) as the create route would and
// rebuilds the rule file; gives its id.
inline int64_t SeedCustomRule(const std::string& name, const std::vector<std::string>& sites) {
    types::EntryFromDatabase row;
    row.Name = name;
    for (const auto& s : sites) row.Servers += (row.Servers.empty() ? "" : ",") + s;
    row.IsGlobal = sites.empty() ? 1 : 0;
    row.Status = 1;
    row.ExecutePhase = "access";
    row.Act = R"({"type":"deny"})";
    row.Root = R"({"type":"block","logic":"or","children":[{"type":"block","logic":"and","children":[)"
               R"({"type":"option","option":{"type":"uri","left_factor":"","operator":"eq","right_factor":"/a"},"children":[]}]}]})";
    int64_t id = 0;
    auto r = pub::SqliteWithClose([&](db::Sqlite& conn) -> Result<Json> {
        auto n = modules::InsertCustomizeRule(conn, row);
        if (!n.ok()) return n.err();
        id = *n;
        return Json(nullptr);
    });
    EXPECT_TRUE(r.ok()) << r.err().Error();
    const Err synced = modules::CustomizeInstance().syncConfigFile();
    EXPECT_FALSE(synced) << synced.Error();
    return id;
}

class CustomizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Installer::Role(role);
        Installer::Sqlite();
        ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
        Installer::EngineFolders();
        WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/config/config.json"), R"({"route_token":"tok"})");
        modules::RegisterCustomize();
    }

    // A route of Customize with a JSON body: (code, res).
    std::pair<int64_t, Json> Call(const char* action, const std::string& body) {
        auto r = core::CallModuleActionSimulateAssertJson("Customize", action, JsonDecode(body).value());
        EXPECT_TRUE(r.ok()) << action << ": " << r.err().Error();
        if (!r.ok()) return {-2, Json()};
        return {(*r)->Code, (*r)->Res()};
    }
    // The text reply of a route (its "res" as text).
    std::string Text(const char* action, const std::string& body) {
        auto [code, res] = Call(action, body);
        return res.is_string() ? res.get<std::string>() : JsonDump(res);
    }

    static std::string RuleFile() { return ReadText(common::HostPath("/www/palisor/nginx/conf.d/waf/rule/customize.json")); }
    static Json Rows(const char* table) {
        auto q = pub::S(table);
        if (std::string(table) == "customize_rules") q.Order("id");
        else q.Order("rule_id").Order("server_name");
        return q.Select().value();
    }
    // The engine's control calls: "path?query token=<token>".
    std::vector<std::string> EngineTargets() {
        std::vector<std::string> out;
        for (const auto& a : standins.engine().Actions()) out.push_back(a.target + " token=" + a.token);
        return out;
    }

    int role = 0;  // the console's role, set before SetUp by a derived fixture
    TempHome home;
    standins::Standins standins{home};
};

}  // namespace pl::testing
