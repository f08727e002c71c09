// Kill tests: the console program killed (SIGKILL) at chosen moments of a change, then started
// again; the files it left must agree with the rows, and no temporary of its writes may stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/record.h"
#include "startup/killed_console.h"

namespace pl::testing {
namespace {

using namespace std::chrono_literals;

// A kill at each step of a site's creation: after the restart the site is either whole (its row
// and every file) or gone without a trace, and the next creation is not blocked by it.
TEST_F(KilledConsole, SiteCreationKilledAtEachStepIsFinishedOrUndoneAtTheNextStart) {
    struct Moment {
        std::string event, detail;  // detail "%" stands for the site id
    } moments[] = {
        {"wrote", "site_changes/%.json"},
        {"temp", "vhost/site_json/domains.json"},
        {"wrote", "vhost/site_json/domains.json"},
        {"temp", "waf/config/domains.json"},
        {"wrote", "waf/config/domains.json"},
        {"temp", "waf/config/site.json"},
        {"wrote", "waf/config/site.json"},
        {"temp", "vhost/site_json/site.json"},
        {"temp", "user/%.conf"},
        {"wrote", "user/%.conf"},
        {"temp", "vhost/%.conf"},
        {"wrote", "vhost/%.conf"},
        {"site-change", "commit"},
        {"site-change", "committed"},
    };
    ASSERT_NO_FATAL_FAILURE(Up());
    int apart = 0;
    std::vector<std::string> whole;
    for (size_t i = 0; i < std::size(moments); ++i) {
        const std::string domain = "k" + std::to_string(i) + ".example.com";
        const std::string id = "k" + std::to_string(i) + "_example_com_0";
        std::string detail = moments[i].detail;
        if (auto at = detail.find('%'); at != std::string::npos) detail.replace(at, 1, id);
        const std::string moment = moments[i].event + " " + detail;
        SCOPED_TRACE(moment);
        const Json request = NewSiteRequest({domain});
        ASSERT_NO_FATAL_FAILURE(KillAt(moment, "/api/wafmastersite/create_site", request));
        ASSERT_NO_FATAL_FAILURE(Up());

        const bool row = RowExists("site_info", "site_id", id);
        bool agree = true;
        for (const auto& [what, present] : SiteFiles(id)) {
            EXPECT_EQ(present, row) << what << (row ? " missing for a stored site" : " left without a row");
            agree = agree && present == row;
        }
        EXPECT_EQ(Temporaries(common::HostPath("/www/palisor")), std::vector<std::string>{});
        if (!agree) ++apart;
        if (row) whole.push_back(id);
    }
    std::printf("kills that left rows and files apart: %d of %zu\n", apart, std::size(moments));

    // Nothing a kill left blocks the next change, and what it kept is a site like any other.
    EXPECT_EQ(Api("/api/wafmastersite/create_site", NewSiteRequest({"after.example.com"}))["code"], 0);
    for (const auto& id : whole)
        EXPECT_EQ(Api("/api/wafmastersite/delete_site", Json{{"site_id", id}})["code"], 0) << id;
}

// A kill at each step of a deletion, the nginx test inside its transaction included: after the
// restart the site is whole (row, nginx files, certificate, both copies of its engine entries) or
// gone without a trace, and nothing it left blocks a later change.
TEST_F(KilledConsole, SiteDeletionKilledAtEachStepIsFinishedOrUndoneAtTheNextStart) {
    const char* const moments[] = {
        "wrote site_changes/%.json",
        "wrote waf/config/site.json",
        "wrote vhost/site_json/site.json",
        "wrote vhost/site_json/domains.json",
        "wrote waf/config/domains.json",
        "nginx test",
        "nginx tested",
        "site-change commit",
        "site-change committed",
    };
    ASSERT_NO_FATAL_FAILURE(Up());
    int apart = 0;
    std::vector<std::string> kept;
    for (size_t i = 0; i < std::size(moments); ++i) {
        const std::string domain = "d" + std::to_string(i) + ".example.com";
        const std::string id = "d" + std::to_string(i) + "_example_com_0";
        std::string moment = moments[i];
        if (auto at = moment.find('%'); at != std::string::npos) moment.replace(at, 1, id);
        SCOPED_TRACE(moment);
        ASSERT_EQ(Api("/api/wafmastersite/create_site", TlsSiteRequest(domain))["code"], 0);
        ASSERT_NO_FATAL_FAILURE(KillAt(moment, "/api/wafmastersite/delete_site", Json{{"site_id", id}}));
        ASSERT_NO_FATAL_FAILURE(Up());

        const bool row = RowExists("site_info", "site_id", id);
        auto files = SiteFiles(id);
        files.emplace_back("certificate",
                           common::PathExists(common::HostPath("/www/palisor/nginx/conf.d/cert/" + id + "/fullchain.pem")));
        bool agree = true;
        for (const auto& [what, present] : files) {
            EXPECT_EQ(present, row) << what << (row ? " missing for a stored site" : " left without a row");
            agree = agree && present == row;
        }
        EXPECT_EQ(OpenRecords(), std::vector<std::string>{});
        EXPECT_EQ(Temporaries(common::HostPath("/www/palisor")), std::vector<std::string>{});
        if (!agree) ++apart;
        if (row) kept.push_back(id);
    }
    std::printf("kills that left rows and files apart: %d of %zu\n", apart, std::size(moments));

    EXPECT_EQ(Api("/api/wafmastersite/create_site", NewSiteRequest({"after.example.com"}))["code"], 0);
    for (const auto& id : kept) {
        EXPECT_EQ(Api("/api/wafmastersite/delete_site", Json{{"site_id", id}})["code"], 0) << id;
        for (const auto& [what, present] : SiteFiles(id)) EXPECT_FALSE(present) << id << " " << what;
    }
}

// A kill at each step of a forwarding change: after the restart the stream text is what the
// forward list says, and the next changes go through. A stream text set aside while the console
// was down comes back at the start.
TEST_F(KilledConsole, ForwardChangesKilledAtEachStepLeaveTheStreamTextAsTheListSays) {
    const char* const moments[] = {
        "wrote site_changes/forwards.json",
        "temp nginx_json/nginx.json",
        "wrote nginx_json/nginx.json",
        "temp stream/tcp.conf",
        "wrote stream/tcp.conf",
        "nginx test",
        "nginx tested",
        "nginx reload",
    };
    ASSERT_NO_FATAL_FAILURE(Up());
    const auto add = [](const std::string& port) { return ForwardRequest(port); };
    // The first listed rule, as a change of each kind wants it.
    const auto first = [&]() -> std::pair<std::string, Json> {
        auto rules = pub::ReadTcpLoadJsonFile(pub::TcpStoreFile());
        if (!rules.ok() || rules->empty()) {
            EXPECT_EQ(Api("/api/nginx/add_tcp_load_balance", add(std::to_string(FreeLoopbackPort())))["code"], 0);
            rules = pub::ReadTcpLoadJsonFile(pub::TcpStoreFile());
        }
        EXPECT_TRUE(rules.ok() && !rules->empty());
        if (!rules.ok() || rules->empty()) return {};
        return {rules->begin()->first, ToJson(rules->begin()->second)};
    };
    int apart = 0;
    for (size_t i = 0; i < std::size(moments); ++i) {
        const char* kinds[] = {"add", "modify", "delete"};
        const std::string kind = kinds[i % 3];
        SCOPED_TRACE(std::string(moments[i]) + " in a forward's " + kind);
        if (kind == "add") {
            ASSERT_NO_FATAL_FAILURE(
                KillAt(moments[i], "/api/nginx/add_tcp_load_balance", add(std::to_string(FreeLoopbackPort()))));
        } else {
            auto [name, rule] = first();
            ASSERT_FALSE(name.empty());
            if (kind == "modify") {
                rule["not_timeout"] = "90";
                ASSERT_NO_FATAL_FAILURE(KillAt(moments[i], "/api/nginx/modify_tcp_load_balance",
                                               Json{{"load_balance_name", name}, {"load_info", rule}}));
            } else {
                ASSERT_NO_FATAL_FAILURE(KillAt(moments[i], "/api/nginx/del_tcp_load_balance",
                                               Json{{"load_balance_name", name}, {"is_del_port", false},
                                                    {"port", rule["listen_port"]}}));
            }
        }
        ASSERT_NO_FATAL_FAILURE(Up());
        const bool agrees = StreamAsListed();
        EXPECT_TRUE(agrees) << ReadText(pub::TcpStreamFile()) << "\n" << ReadText(pub::TcpStoreFile());
        EXPECT_EQ(OpenRecords(), std::vector<std::string>{});
        EXPECT_EQ(Temporaries(common::HostPath("/www/palisor")), std::vector<std::string>{});
        if (!agrees) ++apart;
    }
    std::printf("kills that left the stream text and the list apart: %d of %zu\n", apart, std::size(moments));

    auto [name, rule] = first();
    rule["ps"] = "after";
    EXPECT_EQ(Api("/api/nginx/modify_tcp_load_balance", Json{{"load_balance_name", name}, {"load_info", rule}})["code"], 0);
    EXPECT_EQ(Api("/api/nginx/add_tcp_load_balance", add(std::to_string(FreeLoopbackPort())))["code"], 0);
    EXPECT_EQ(Api("/api/nginx/del_tcp_load_balance",
                  Json{{"load_balance_name", name}, {"is_del_port", false}, {"port", rule["listen_port"]}})["code"],
              0);
    ASSERT_TRUE(StreamAsListed());

    console_.reset();
    std::filesystem::rename(pub::TcpStreamFile(), pub::TcpStreamFile() + ".refused");
    ASSERT_NO_FATAL_FAILURE(Up());
    EXPECT_TRUE(common::PathExists(pub::TcpStreamFile()));
    EXPECT_TRUE(StreamAsListed());
}

// A kill inside the start-up re-render, after it wrote a vhost and before nginx has it: the next
// start tests and reloads what stays on disk.
TEST_F(KilledConsole, StartUpRerenderKilledBeforeTheReloadIsTestedAndReloadedAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_EQ(Api("/api/wafmastersite/create_site", NewSiteRequest({"r.example.com"}))["code"], 0);
    const std::string vhost = common::HostPath("/www/palisor/nginx/conf.d/vhost/r_example_com_0.conf");
    for (const char* moment : {"nginx test", "nginx reload"}) {
        SCOPED_TRACE(moment);
        console_.reset();
        // The text nginx has differs from what the row gives, as after an upgrade of the renderer.
        WriteText(vhost, ReadText(vhost) + "# as nginx has it\n");
        ASSERT_NO_FATAL_FAILURE(StartKilledAt(moment));
        const size_t mark = standins_->DockerCalls().size();
        ASSERT_NO_FATAL_FAILURE(Up());
        const auto after = [&] {
            const auto all = standins_->DockerCalls();
            return std::vector<std::string>(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
        };
        // The last test of the tree is followed by a reload.
        const bool reloaded = WaitUntil(
            [&] {
                const auto calls = after();
                const auto test = std::find(calls.rbegin(), calls.rend(), "exec palisor_nginx nginx -t");
                const auto reload = std::find(calls.rbegin(), calls.rend(), "exec palisor_nginx nginx -s reload");
                return test != calls.rend() && reload != calls.rend() && reload < test &&
                       ReadText(vhost).find("# as nginx has it") == std::string::npos && OpenRecords().empty();
            },
            30s);
        EXPECT_TRUE(reloaded) << JsonDump(Json(after())) << ReadText(vhost);
    }
}

// A kill between a custom rule's commit and its rule file: the start writes the file from the
// tables, and the half-written rule file leaves no temporary behind.
TEST_F(KilledConsole, CustomRuleKilledBeforeItsFileIsInTheFileAfterTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(Up());
    const Json rule = JsonDecode(R"({"name":"killed-rule","is_global":1,"servers":[],"status":1,
        "root":{"type":"block","children":[{"type":"option",
        "option":{"type":"uri","operator":"eq","right_factor":"/killed"}}]}})")
                          .value();
    ASSERT_NO_FATAL_FAILURE(KillAt("temp rule/customize.json", "/api/customize/create", rule));
    const std::string file = common::HostPath("/www/palisor/nginx/conf.d/waf/rule/customize.json");
    ASSERT_EQ(Temporaries(common::DirName(file)).size(), 1u);  // the kill's own leftover
    EXPECT_EQ(ReadText(file).find("killed-rule"), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(Up());
    EXPECT_NE(ReadText(file).find("killed-rule"), std::string::npos) << ReadText(file);
    EXPECT_EQ(Temporaries(common::DirName(file)), std::vector<std::string>{});
}

}  // namespace
}  // namespace pl::testing
