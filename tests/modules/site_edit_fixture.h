/*
 * Drives the site routes and reads back what they left in the database and on disk. Create and
 * Modify send requests through Call, while Row, Checks and LastLog query the tables directly.
 * EditServer writes the stored record past the routes, for states a request would not produce. A
 * test on a master node has to set master_ before SetUp runs.
 */
#pragma once
// The site-routes console (site_api_fixture.h) with the helpers the edit, deletion and list
// tests share: stored rows and records, the last operation-log text, and the origin-watch table.
#include <functional>
#include <string>
#include <vector>

#include "core/common/json.h"
#include "modules/site_api_fixture.h"
#include "providers/mysql.h"
#include "public/database.h"

namespace pl::testing {

class SiteEditTest : public SiteApiTest {
protected:
    void SetUp() override {
        // The marker is written ahead of the base set-up, so that whatever the base starts already
        // finds it.
        if (master_) WriteText(home.Home("data/.cluster-state"), "1");
        ASSERT_NO_FATAL_FAILURE(SiteApiTest::SetUp());
        ASSERT_FALSE(providers::mysqlProvider::createTableSiteReturnDomainCheck(*conn));
    }

    // Creates a site through the route; gives its id.
    std::string Create(Json body) {
        auto r = Call("create_site", body);
        // A refused creation does not stop the test here; the id given back is then that of the
        // newest earlier site, or empty when there is none.
        EXPECT_EQ(r.status, 200) << r.body;
        auto rows = Rows("SELECT site_id FROM site_info ORDER BY id DESC LIMIT 1");
        return rows.empty() ? std::string() : rows[0]["site_id"].get<std::string>();
    }
    std::string CreateHttp(const std::vector<std::string>& domains, const std::vector<std::string>& origins = {"10.0.0.2"}) {
        return Create(SiteRequest(domains, origins));
    }
    std::string CreateHttps(const std::vector<std::string>& domains) {
        const auto pair = Cert(domains);
        auto body = SiteRequest(domains);
        body["server"]["ssl"] = Json{{"is_ssl", 1}, {"force_https", 0}, {"full_chain", pair.chain}, {"private_key", pair.key}};
        return Create(body);
    }

    HttpReply Modify(const std::string& id, const std::string& types, Json body = Json::object()) {
        // body is the function's own copy, so the caller's object stays as it was; a site_id or
        // types already in it is overwritten.
        body["site_id"] = id;
        body["types"] = types;
        return Call("modify_site", body);
    }

    // The stored row (server decoded in place); null when there is none.
    Json Row(const std::string& id) {
        auto rows = Rows("SELECT site_id, site_name, status, load_group_id, is_cdn, server FROM site_info WHERE site_id = '" + id + "'");
        if (rows.empty()) return Json();
        Json row = rows[0];
        row["server"] = JsonDecode(row["server"].get<std::string>()).value();
        return row;
    }
    // Rewrites the stored server column.
    void EditServer(const std::string& id, const std::function<void(Json&)>& edit) {
        Json row = Row(id);
        Json server = row["server"];
        edit(server);
        Json set = Json::object();
        set["server"] = JsonDump(server);
        // Only the server column changes: no vhost text is rendered and the clash rows stay as
        // they were.
        ASSERT_TRUE(pub::M("site_info").Where("site_id", id).Update(set).ok());
    }
    // "domain:port" of the site's clash rows, sorted.
    std::vector<std::string> Checks(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& r : Rows("SELECT domain_string, port FROM site_check WHERE site_id = '" + id +
                                  "' ORDER BY domain_string, port"))
            out.push_back(r["domain_string"].get<std::string>() + ":" + r["port"].get<std::string>());
        return out;
    }
    std::string LastLog() {
        auto row = pub::S("logs").Field({"content"}).Where("log_type = 8").Order("id", "DESC").Find();
        // A failed read and an empty log both give an empty string.
        return row.ok() && row->is_object() ? (*row)["content"].get<std::string>() : std::string();
    }
    std::string Read(const std::string& path) {
        // The marker text tells an absent file from an empty one.
        return common::PathExists(path) ? ReadText(path) : std::string("(missing)");
    }

    bool master_ = false;
};

}  // namespace pl::testing
