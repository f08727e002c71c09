// The origin check of the add-site dialog against a loopback HTTP stand-in whose answers the
// test scripts by path.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "core/common/json.h"
#include "core/request.h"
#include "core/response.h"
#include "modules/nginx.h"
#include "public/resolver.h"
#include "support/stub_http_server.h"
#include "support/temp_home.h"

namespace pl::modules {
namespace {

using namespace std::chrono_literals;
using pl::testing::StubReply;

// Calls the nginx module's origin check and domain lookup by action name, with a loopback server
// playing the origin. The fixture registers the module and shortens the probe limit before each
// test, and its Check helper turns a URL and some flags into a request and hands back code and
// result. The path in the URL selects the scripted answer, so each case ties one behaviour of the
// origin to one verdict. Closed loopback ports stand for origins that can't be reached.
Json J(std::string_view t) { return JsonDecode(t).value(); }

class OriginProbe : public ::testing::Test {
protected:
    // Registration has to come first, since the tests reach the actions by name. The short limit
    // keeps /hang from holding up the run.
    void SetUp() override {
        RegisterNginx();
        testing::SetOriginProbeLimit(500ms);
    }
    // The limit is not part of the fixture and would outlive it, so later tests get 9000 ms back.
    void TearDown() override { testing::SetOriginProbeLimit(9000ms); }

    // (code, res) of get_domain_response_status for the url with the given flags.
    std::pair<int64_t, Json> Check(const std::string& url, bool lists, bool force_https = false,
                                   const std::string& protocol = "http", bool ssl = false, bool ssl_check = false) {
        Json b = Json::object();
        b["url"] = url;
        // One external address is enough to avoid the wrong-address message; with both lists empty
        // the check reports it. The internal list stays empty either way.
        b["extranet_ip_list"] = lists ? J(R"(["203.0.113.1"])") : Json::array();
        b["intranet_ip_list"] = Json::array();
        b["is_force_https"] = force_https;
        b["http_protocol"] = protocol;
        b["is_ssl"] = ssl;
        b["is_ssl_check"] = ssl_check;
        auto r = core::CallModuleActionSimulateAssertJson("nginx", "get_domain_response_status", b);
        EXPECT_TRUE(r.ok());
        Json res = (*r)->Res();
        JsonToMapOrder(res);  // compare content, not key order
        return {(*r)->Code, res};
    }

    pl::testing::TempHome home_;
    // /200, /404, /hang never answers, /to-301 and /to-200 redirect to /301 and /200 (/301 itself
    // redirects back to /200), /to-nowhere to a closed port.
    pl::testing::StubHttpServer server_{[this](const pl::testing::StubRequest& req) -> std::optional<std::string> {
        if (req.target == "/hang") return std::nullopt;
        if (req.target == "/404") return StubReply(404, "");
        // The handler reads server_ through this when a request arrives, by which time the member
        // is fully built and knows its port.
        if (req.target == "/to-301") return StubReply(302, "", "Location: " + server_.Url("/301") + "\r\n");
        if (req.target == "/to-200") return StubReply(302, "", "Location: " + server_.Url("/200") + "\r\n");
        if (req.target == "/to-nowhere") return StubReply(301, "", "Location: http://127.0.0.1:1/\r\n");
        if (req.target == "/to-file") return StubReply(302, "", "Location: file:///etc/passwd\r\n");
        if (req.target == "/301") return StubReply(301, "", "Location: " + server_.Url("/200") + "\r\n");
        // Every other path, /200 included, gets a plain 200.
        return StubReply(200, "ok");
    }};
};

// One redirect is accepted, a second is not: /301 alone leads to /200 and passes, but /to-301
// leads to /301, which redirects again. In that case status_code keeps the first answer, 302,
// while resolver becomes 301.
TEST_F(OriginProbe, VerdictOfTheOriginsAnswer) {
    const std::string none = "该源站地址可能不是防护域名所在的IP地址，请检查源站地址是否填写正确";
    const struct {
        std::string path;
        bool lists;
        int64_t code;
        const char* res;
    } cases[] = {
        {"/200", true, 0, R"({"status":true,"error":"","resolver":200,"status_code":200})"},
        {"/200", false, -1, nullptr},  // the address lists are empty: below
        {"/404", true, -1, R"({"status":false,"error":"；源站首页访问404","resolver":200,"status_code":404})"},
        {"/hang", true, -1, R"({"status":false,"error":"；该源站地址无法访问","resolver":200,"status_code":0})"},
        {"/to-200", true, 0, R"({"status":true,"error":"","resolver":200,"status_code":302})"},
        {"/to-301", true, -1, R"({"status":false,"error":"；301重定向次数过多","resolver":301,"status_code":302})"},
        {"/301", true, 0, R"({"status":true,"error":"","resolver":200,"status_code":301})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto [code, res] = Check(server_.Url(c.path), c.lists);
        EXPECT_EQ(code, c.code);
        // A null res marks the case whose full result is compared after the loop.
        if (c.res) EXPECT_EQ(res, J(c.res));
    }
    auto [code, res] = Check(server_.Url("/200"), false);
    EXPECT_EQ(res, (Json{{"status", false}, {"error", none}, {"resolver", 200}, {"status_code", 200}}));
    std::tie(code, res) = Check("http://127.0.0.1:1/", false);
    // Findings are joined in one string, the address message first. The fetch messages carry their
    // leading "；" even when they stand alone, as the table shows.
    EXPECT_EQ(res["error"], none + "；该源站地址无法访问");
    EXPECT_EQ(res["status_code"], 0);

    // A dead redirect target is told apart from a dead origin: the message names the target and
    // resolver is 301, not 200.
    std::tie(code, res) = Check(server_.Url("/to-nowhere"), true);
    EXPECT_EQ(res["error"], "；http://127.0.0.1:1/ 重定向域名无法访问");
    EXPECT_EQ(res["resolver"], 301);
    // Only http and https are fetched, also where a redirect points.
    std::tie(code, res) = Check(server_.Url("/to-file"), true);
    EXPECT_EQ(res["error"], "；file:///etc/passwd 重定向域名无法访问");
    std::tie(code, res) = Check("file:///etc/passwd", true);
    EXPECT_EQ(res["error"], "；该源站地址无法访问");
}

// Nothing answers on port 1, so a fetch would end in the unreachable message with status_code 0.
// The 200 in the first two results therefore comes from the settings alone.
TEST_F(OriginProbe, HttpsSettingsDecideBeforeAnyFetch) {
    // The last three arguments are protocol, ssl and ssl_check. With the TLS check on and ssl off,
    // the verdict is 404 even though the protocol is already https.
    auto [code, res] = Check("http://127.0.0.1:1/", true, true, "https", false, true);
    EXPECT_EQ(res, J(R"({"status":false,"error":"源站有开启强制https，WAF站建议开启SSL，否则会导致访问404",
                         "resolver":404,"status_code":200})"));
    // Here the TLS check is off, and plain http towards an origin that forces HTTPS gives the 301
    // verdict.
    std::tie(code, res) = Check("http://127.0.0.1:1/", true, true, "http");
    EXPECT_EQ(res, J(R"({"status":false,"error":"源站有开启强制https，回源协议建议设置为https，否则会导致301重定向过多",
                         "resolver":301,"status_code":200})"));
    // Forced HTTPS with https towards the origin and no TLS check goes on to fetch.
    std::tie(code, res) = Check(server_.Url("/200"), true, true, "https");
    EXPECT_EQ(code, 0);
}

TEST_F(OriginProbe, DomainLinesAreCleanedBeforeTheyAreProbed) {
    // Every lookup fails, so the result doesn't depend on the DNS of the machine running the test.
    pub::SetResolver([](const std::string&) -> Result<std::vector<std::string>> { return Err("no such host"); });
    Json b = Json::object();
    b["domains"] = J(R"(["https://127.0.0.2:1 ", "", "http://127.0.0.3:1"])");
    auto r = core::CallModuleActionSimulateAssertJson("nginx", "get_add_domain_info", b);
    ASSERT_TRUE(r.ok());
    Json res = (*r)->Res();
    ASSERT_EQ(res.size(), 2u);
    // Keyed by name, so the test doesn't rely on the order of the entries.
    std::map<std::string, Json> by_name;
    for (const auto& d : res) by_name[d["sitename"].get<std::string>()] = d;
    ASSERT_EQ(by_name.count("127.0.0.2:1"), 1u);
    ASSERT_EQ(by_name.count("127.0.0.3:1"), 1u);
    // A domain that can't be probed still gets its entry, with status false and an empty address
    // array.
    EXPECT_EQ(by_name["127.0.0.3:1"]["status"], false);
    EXPECT_EQ(by_name["127.0.0.3:1"]["source_ip_list"]["extranet_ip_list"], Json::array());
    // The replacement is not tied to the fixture, so it is taken out here for the tests that
    // follow.
    pub::SetResolver(nullptr);
}

}  // namespace
}  // namespace pl::modules
