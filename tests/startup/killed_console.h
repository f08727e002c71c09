#pragma once
// The console program killed (SIGKILL) at chosen moments, for the kill tests and the long kill
// run: it starts with a fault-point file (common::FaultPoint) it reads at each moment, and the
// helpers tell whether what a restart left agrees with the rows.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "frontend/panel_fixture.h"
#include "public/tcp_load_balance.h"
#include "support/browser.h"
#include "support/openssl_cert.h"
#include "support/site_request.h"
#include "support/test_cert.h"

namespace pl::testing {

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
                              std::chrono::seconds(60)) &&
                    console_->Running())
            << console_->Err() << console_->Out();
        browser_ = std::make_unique<Browser>(Base(), common::AbsPath("./ssl/certificate.pem"), "");
        ASSERT_EQ(browser_->Get(kEntrance).status, 200);
        auto login = browser_->Post("/api/user/login", Json{{"username", kUser}, {"password", kPassword}});
        auto reply = JsonDecode(login.body);
        ASSERT_TRUE(reply.ok() && (*reply)["code"] == 0) << login.body;
        browser_->token = (*reply)["res"]["token"].get<std::string>();
    }

    // Starts the console with the moment armed from the first step and sees it die there.
    void StartKilledAt(const std::string& moment) {
        WriteText(fault_file_, moment);
        console_ = std::make_unique<ChildProcess>(ConsoleBinary(), std::vector<std::string>{}, home_.home(), "console",
                                                  std::vector<std::pair<std::string, std::string>>{
                                                      {"PALISOR_FAULT_POINT_FILE", fault_file_}});
        const bool killed = KilledBy(console_->Wait(std::chrono::seconds(60)), SIGKILL);
        std::filesystem::remove(fault_file_);
        ASSERT_TRUE(killed) << "not killed at " << moment << ": " << console_->Err();
    }

    // Starts the console and kills it after the delay, wherever its start is then.
    void StartKilledAfter(std::chrono::microseconds delay) {
        console_ = std::make_unique<ChildProcess>(ConsoleBinary(), std::vector<std::string>{}, home_.home(), "console");
        std::this_thread::sleep_for(delay);
        kill(console_->pid(), SIGKILL);
        EXPECT_TRUE(console_->Wait(std::chrono::seconds(60)).has_value());
    }

    // Sends the request and kills the console (SIGKILL) after the delay, wherever it is then.
    // Gives whether the answer came before the kill.
    bool KillAfter(std::chrono::microseconds delay, const std::string& path, const Json& body) {
        std::string answer;
        std::thread request([&] { answer = browser_->Post(path, body).body; });
        std::this_thread::sleep_for(delay);
        kill(console_->pid(), SIGKILL);
        request.join();
        EXPECT_TRUE(console_->Wait(std::chrono::seconds(60)).has_value());
        auto j = JsonDecode(answer);
        return j.ok() && j->is_object() && j->contains("code");
    }

    // Arms the moment, sends the request and sees the console die there.
    void KillAt(const std::string& moment, const std::string& path, const Json& body) {
        WriteText(fault_file_, moment);
        // No answer is expected: the connection goes with the process.
        const auto reply = browser_->Post(path, body);
        const bool killed = KilledBy(console_->Wait(std::chrono::seconds(60)), SIGKILL);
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

inline bool DomainsHave(const std::string& file, const std::string& id) {
    auto list = JsonDecode(ReadText(common::HostPath(file)));
    if (!list.ok() || !list->is_array()) return false;
    for (const auto& e : *list)
        if (e.is_object() && e.value("name", std::string()) == id) return true;
    return false;
}

inline bool SettingsHave(const std::string& file, const std::string& id) {
    auto map = JsonDecode(ReadText(common::HostPath(file)));
    return map.ok() && map->is_object() && map->contains(id);
}

// What a site has outside its rows, each with its name for the message.
inline std::vector<std::pair<std::string, bool>> SiteFiles(const std::string& id) {
    const std::string confd = "/www/palisor/nginx/conf.d/";
    return {{"vhost", common::PathExists(common::HostPath(confd + "vhost/" + id + ".conf"))},
            {"user include", common::PathExists(common::HostPath(confd + "user/" + id + ".conf"))},
            {"domains.json", DomainsHave(confd + "waf/config/domains.json", id)},
            {"domains.json mirror", DomainsHave("/www/palisor/vhost/site_json/domains.json", id)},
            {"site.json", SettingsHave(confd + "waf/config/site.json", id)},
            {"site.json mirror", SettingsHave("/www/palisor/vhost/site_json/site.json", id)}};
}

// The records of changes a start has not settled.
inline std::vector<std::string> OpenRecords() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(common::AbsPath("./data/site_changes"), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        out.push_back(it->path().filename().string());
    return out;
}

// Whether the forwarding stream text is what the forward list gives (no text for no rule).
inline bool StreamAsListed() {
    auto rules = pub::ReadTcpLoadJsonFile(pub::TcpStoreFile());
    if (!rules.ok()) return false;
    const std::string want = pub::RenderTcpConf(*rules);
    auto now = common::ReadFile(pub::TcpStreamFile());
    return now.ok() ? now.value() == want : want.empty();
}

// A new site's form with a certificate pair for its domain.
inline Json TlsSiteRequest(const std::string& domain) {
    const auto pair = MakeSelfSigned({domain});
    Json request = NewSiteRequest({domain});
    request["server"]["ssl"] = Json{{"is_ssl", 1}, {"force_https", 0}, {"full_chain", pair.chain}, {"private_key", pair.key}};
    return request;
}

// A forward's form: the port on 127.0.0.1 to a database node.
inline Json ForwardRequest(const std::string& port) {
    return Json{{"protocol", "tcp"},  {"listen_address", "127.0.0.1"}, {"listen_port", port}, {"max_timeout", "8"},
                {"not_timeout", "60"}, {"ps", "kill"},
                {"node_info", Json::array({Json{{"node_address", "10.0.0.2"}, {"node_port", "3306"},
                                                {"node_weight", "1"}, {"node_max_fails", "2"},
                                                {"node_fail_timeout", "600"}, {"node_status", "1"}, {"ps", ""}}})}};
}

}  // namespace pl::testing
