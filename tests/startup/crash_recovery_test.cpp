// Kill tests: the console program killed (SIGKILL) at chosen moments of a change, then started
// again; the files it left must agree with the rows, and no temporary of its writes may stay.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "frontend/panel_fixture.h"
#include "support/browser.h"
#include "support/site_request.h"
#include "support/test_cert.h"

namespace pl::testing {
namespace {

using namespace std::chrono_literals;

class KilledConsole : public PanelConsole {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PanelConsole::SetUp());
        WriteText(common::AbsPath("./ssl/certificate.pem"), cert_.CertPem());
        WriteText(common::AbsPath("./ssl/privateKey.pem"), cert_.Pkcs1Pem(), 0600);
        fault_file_ = home_.Home("fault-point");
    }

    // Starts the console (told where the armed moment is written) and logs in.
    void Up() {
        console_ = std::make_unique<ChildProcess>(ConsoleBinary(), std::vector<std::string>{}, home_.home(), "console",
                                                  std::vector<std::pair<std::string, std::string>>{
                                                      {"PALISOR_FAULT_POINT_FILE", fault_file_}});
        const std::string pid = std::to_string(console_->pid());
        ASSERT_TRUE(WaitUntil([&] { return ReadText(common::AbsPath("./data/.pid")) == pid || !console_->Running(); },
                              60s) &&
                    console_->Running())
            << console_->Err() << console_->Out();
        browser_ = std::make_unique<Browser>(Base(), common::AbsPath("./ssl/certificate.pem"), "");
        ASSERT_EQ(browser_->Get(kEntrance).status, 200);
        auto login = browser_->Post("/api/user/login", Json{{"username", kUser}, {"password", kPassword}});
        auto reply = JsonDecode(login.body);
        ASSERT_TRUE(reply.ok() && (*reply)["code"] == 0) << login.body;
        browser_->token = (*reply)["res"]["token"].get<std::string>();
    }

    // Arms the moment, sends the request and sees the console die there.
    void KillAt(const std::string& moment, const std::string& path, const Json& body) {
        WriteText(fault_file_, moment);
        // No answer is expected: the connection goes with the process.
        const auto reply = browser_->Post(path, body);
        const bool killed = KilledBy(console_->Wait(60s), SIGKILL);
        std::filesystem::remove(fault_file_);
        ASSERT_TRUE(killed) << "not killed at " << moment << "; answered " << reply.body;
    }

    Json Api(const std::string& path, const Json& body) {
        auto r = browser_->Post(path, body);
        auto j = JsonDecode(r.body);
        return j.ok() ? *j : Json{{"code", -2}, {"res", r.body}};
    }

    bool RowExists(const std::string& table, const std::string& column, const std::string& value) {
        auto rows = conn_->Query("SELECT COUNT(*) AS n FROM " + table + " WHERE " + column + " = ?", {value});
        EXPECT_TRUE(rows.ok()) << rows.err().Error();
        return rows.ok() && !rows->empty() && (*rows)[0]["n"].get<int64_t>() > 0;
    }

    // Every temporary of an interrupted write below the host root and the home.
    static std::vector<std::string> Temporaries(const std::string& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (common::IsWriteTemporary(it->path().filename().string())) out.push_back(it->path().string());
        return out;
    }

    TestCert cert_;
    std::string fault_file_;
    std::unique_ptr<Browser> browser_;
};

bool DomainsHave(const std::string& file, const std::string& id) {
    auto list = JsonDecode(ReadText(common::HostPath(file)));
    if (!list.ok() || !list->is_array()) return false;
    for (const auto& e : *list)
        if (e.is_object() && e.value("name", std::string()) == id) return true;
    return false;
}

bool SettingsHave(const std::string& file, const std::string& id) {
    auto map = JsonDecode(ReadText(common::HostPath(file)));
    return map.ok() && map->is_object() && map->contains(id);
}

// What a site has outside its rows, each with its name for the message.
std::vector<std::pair<std::string, bool>> SiteFiles(const std::string& id) {
    const std::string confd = "/www/palisor/nginx/conf.d/";
    return {{"vhost", common::PathExists(common::HostPath(confd + "vhost/" + id + ".conf"))},
            {"user include", common::PathExists(common::HostPath(confd + "user/" + id + ".conf"))},
            {"domains.json", DomainsHave(confd + "waf/config/domains.json", id)},
            {"domains.json mirror", DomainsHave("/www/palisor/vhost/site_json/domains.json", id)},
            {"site.json", SettingsHave(confd + "waf/config/site.json", id)},
            {"site.json mirror", SettingsHave("/www/palisor/vhost/site_json/site.json", id)}};
}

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
