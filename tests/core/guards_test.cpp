// The seven request guards over real HTTPS, in their order, with exact statuses and pages.
#include "core/guards.h"

#include <gtest/gtest.h>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/fsutil.h"
#include "core/registry.h"
#include "core/request.h"
#include "core/response.h"
#include "modules/console_fixture.h"
#include "support/recording_writer.h"

namespace pl::core {
namespace {

using namespace std::chrono_literals;
using pl::testing::Body;
using pl::testing::HttpReply;
using pl::testing::Res;

// The allow-list pages as a browser receives them.
std::string Page(const std::string& title, const std::string& heading, const std::string& label,
                 const std::string& reason) {
    // The tests compare whole bodies with these pages, so the line breaks and indentation inside
    // the literals matter as much as the words. A layout change in the served page has to be made
    // here too.
    return "<!doctype html>\n<html lang=\"zh\">\n    <head>\n        <meta charset=\"utf-8\">\n        <title>" + title +
           "</title>\n    </head>\n    <body>\n        <h1>" + heading + "</h1>\n        <p>" + label +
           "</p>\n        <p>" + reason + "</p>\n    </body>\n</html>";
}
const std::string kIpCn = Page("访问被拒绝", "你的请求已经被拒绝", "拒绝原因：", "没有使用正确的IP访问");
const std::string kIpEn = Page("Access Denied", "Your request has been denied", "Reason:",
                               "Access is not being done using the correct IP");
const std::string kHostCn = Page("访问被拒绝", "你的请求已经被拒绝", "拒绝原因：", "没有使用正确的域名进行访问");
const std::string kHostEn = Page("Access Denied", "Your request has been denied", "Reason:",
                                 "Access is not being done using the correct HOST");

// A handler that can only succeed: a status other than 200 from /api/probe/ping comes from
// something in front of it, not from the action.
struct Probe {
    ResponsePtr Ping(Request&) { return Success("pong"); }
};

// Registers the probe before any server runs but leaves Start() to each test, so that a test can
// first write the configuration or the demo marker it needs. Two tests never call Start() and push
// requests through a Server of their own.
class GuardTest : public pl::testing::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        probe = std::make_shared<Probe>();
        RegisterModule(probe, "Probe", {PL_METHOD(Probe, Ping)});
    }
    std::shared_ptr<Probe> probe;
};

// Sizes count UTF-8 bytes, not characters. The two Chinese pages differ only in "IP" (2 bytes)
// against four characters of 3 bytes each (12), hence 277 and 287; the English ones differ in "IP"
// against "HOST", hence 284 and 286.
TEST(GuardPages, HaveTheirExactSizes) {
    EXPECT_EQ(kIpCn.size(), 277u);
    EXPECT_EQ(kIpEn.size(), 284u);
    EXPECT_EQ(kHostCn.size(), 287u);
    EXPECT_EQ(kHostEn.size(), 286u);
}

// The counter belongs to one address and one path. Calls 1 to 59 pass, and call 60 and those after
// it get 429 until the window ends.
TEST_F(GuardTest, RateLimitRefusesTheSixtiethCallOfAPathFromOneAddress) {
    Start();
    auto b = NewBrowser("10.3.0.1");
    LogIn(*b);
    // ASSERT rather than EXPECT: after one wrong answer the count would no longer mean anything
    // for the calls below.
    for (int i = 1; i <= 59; ++i) ASSERT_EQ(b->Get("/api/probe/ping").status, 200) << "call " << i;
    for (int i = 60; i <= 61; ++i) {
        auto r = b->Get("/api/probe/ping");
        EXPECT_EQ(r.status, 429) << "call " << i;
        // Unlike the other refusals, this one carries neither a JSON message nor a page.
        EXPECT_EQ(r.body, "");
    }
    // Camel case is the same path; other paths and other addresses have counters of their own.
    EXPECT_EQ(b->Get("/api/Probe/Ping").status, 429);
    EXPECT_EQ(b->Post("/api/user/refresh", Json::object()).status, 200);
    auto other = NewBrowser("10.3.0.2");
    LogIn(*other);
    EXPECT_EQ(other->Get("/api/probe/ping").status, 200);
    // The window is 60 s from the first call.
    clk.Advance(59s);
    // At 59 s the window is still shut, and one second later it is open. The refused calls in
    // between, this one included, do not push its end back.
    EXPECT_EQ(b->Get("/api/probe/ping").status, 429);
    clk.Advance(1s);
    // A fresh login makes the last 200 depend on the counter alone, not on whether the earlier
    // token is still good.
    LogIn(*b);
    EXPECT_EQ(b->Get("/api/probe/ping").status, 200);
}

// With an admin path set, a browser without a session gets the plain 404 page everywhere except on
// that path. Visiting it once creates the session, which then opens the other routes, still
// without a login.
TEST_F(GuardTest, SessionGuardHidesThePanelBehindTheAdminPath) {
    WriteSysConfig(pl::testing::J(R"({"admin_path": "/secret"})"));
    Start();
    auto b = NewBrowser("10.3.0.3");
    auto first = b->Get("/");
    EXPECT_EQ(first.status, 404);
    EXPECT_EQ(first.body, std::string(kNotFoundPage));
    EXPECT_EQ(first.body.size(), 138u);
    EXPECT_EQ(first.Header("Content-Type"), "text/html; charset=utf-8");
    const std::string set = first.Header("Set-Cookie");
    // rfind with position 0 can match only at the start, so this checks that the cookie begins
    // with the session name.
    EXPECT_EQ(set.rfind(authorization::SID() + "=", 0), 0u) << set;
    for (const char* attr : {"; Path=/", "; Expires=", " GMT", "; HttpOnly", "; Secure", "; SameSite=None"})
        EXPECT_NE(set.find(attr), std::string::npos) << attr << " in " << set;
    // The browser holds the cookie as name=value; what follows the first equals sign is the
    // session id, used below to look into the cache.
    const std::string id = b->cookie.substr(b->cookie.find('=') + 1);
    EXPECT_EQ(id.size(), 32u);
    // The refused visitor has been given an id, but nothing is stored under it. Only the admin
    // path turns that same id into a session.
    EXPECT_FALSE(cache::Has(std::string(cache::kSessionPrefix) + id));

    // The API is hidden too, before any token check.
    EXPECT_EQ(b->Post("/api/user/login", Json::object()).status, 404);

    auto entry = b->Get("/secret");
    EXPECT_EQ(entry.status, 200);
    EXPECT_FALSE(entry.HasHeader("Set-Cookie"));  // the same browser keeps its cookie
    // Opening the panel and logging in are separate states: the session exists from here on, with
    // IsLogin false.
    EXPECT_EQ((*cache::Get(std::string(cache::kSessionPrefix) + id))["IsLogin"], false);
    EXPECT_EQ(b->Get("/").status, 200);
    EXPECT_EQ(b->Get("/some/route").status, 200);
    // The slash counts towards the length: 1 + 256 = 257 bytes is refused even with a session,
    // while 1 + 255 = 256 on the next line is the longest path accepted.
    EXPECT_EQ(b->Get("/" + std::string(256, 'a')).status, 404);  // 257 bytes
    EXPECT_EQ(b->Get("/" + std::string(255, 'a')).status, 200);

    // Once the session has lived its day, the admin path is needed again.
    clk.Advance(86400s);
    // Exactly 86400 s after its creation the session is already gone; the end of the day is not
    // part of its life.
    EXPECT_EQ(b->Get("/").status, 404);
    EXPECT_EQ(b->Get("/secret").status, 200);
    EXPECT_EQ(b->Get("/").status, 200);
}

TEST_F(GuardTest, NoAdminPathGivesEveryNewBrowserASession) {
    Start();
    auto b = NewBrowser("10.3.0.4");
    auto r = b->Get("/anything");
    EXPECT_EQ(r.status, 200);
    const std::string id = b->cookie.substr(b->cookie.find('=') + 1);
    EXPECT_EQ((*cache::Get(std::string(cache::kSessionPrefix) + id))["IsLogin"], false);
    // A visitor's session is written to disk only once it logs in.
    EXPECT_FALSE(common::PathExists(home.Home("data/sessions/" + id)));
    LogIn(*b);
    EXPECT_TRUE(common::PathExists(home.Home("data/sessions/" + id)));
}

// Every request from a new browser makes a session: a flood of them keeps the newest
// visitors' sessions only, and never a logged-in one. Driven directly, as a flood is many.
TEST_F(GuardTest, FloodOfNewBrowsersKeepsTheVisitorSessionsBounded) {
    // Setting an admin path makes /secret the request that creates a session, so each visit below
    // does so on purpose.
    WriteSysConfig(pl::testing::J(R"({"admin_path": "/secret"})"));
    Server s;
    registerMiddlewares(s);
    // One page view without a socket. An empty argument stands for a new browser with no cookie; a
    // given id becomes the key of the session, so the test can look it up by name afterwards.
    auto visit = [&](const std::string& cookie) {
        Request r;
        r.method = "GET";
        EXPECT_FALSE(r.SetTarget("/secret"));
        r.remote_ip = "10.3.9.9";
        if (!cookie.empty()) r.headers.Set("Cookie", authorization::SID() + "=" + cookie);
        pl::testing::RecordingWriter w;
        s.ServeHTTP(w, r);
        EXPECT_EQ(w.status, 200);
    };
    auto live = [](const std::string& id) { return cache::Has(std::string(cache::kSessionPrefix) + id); };
    visit("first-visitor");
    visit("logs-in");
    // The session functions return an error object that is true on failure, so ASSERT_FALSE means
    // the call succeeded.
    ASSERT_FALSE(SetSessionWithKey("logs-in", "IsLogin", true));
    // Together with first-visitor this makes kVisitorSessions + 1 visitors, one over the bound, so
    // the oldest has to go. The equally old logs-in session stays because it is logged in.
    for (size_t i = 0; i < kVisitorSessions; ++i) visit("");
    EXPECT_FALSE(live("first-visitor"));
    EXPECT_TRUE(live("logs-in"));
    // A full store still admits a newcomer: it gives up an older visitor instead of refusing the
    // new one.
    visit("late-visitor");
    EXPECT_TRUE(live("late-visitor"));
}

// "../" cannot travel in a clean path over the wire (the listener redirects it first), so the
// pipeline is driven directly.
TEST_F(GuardTest, DotDotPathIsNotFoundEvenWithASession) {
    Server s;
    registerMiddlewares(s);
    // A logged-in session rules out the other cause of a 404, the missing session, so the answer
    // can only be due to the path.
    ASSERT_FALSE(SetSessionWithKey("sess", "IsLogin", true));
    Request r;
    r.method = "GET";
    // SetTarget must accept the target with its dots for the guards to see them.
    ASSERT_FALSE(r.SetTarget("/static/../x.js"));
    r.remote_ip = "127.0.0.1";
    r.headers.Set("Cookie", authorization::SID() + "=sess");
    pl::testing::RecordingWriter w;
    s.ServeHTTP(w, r);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, std::string(kNotFoundPage));
}

// Demo refusals are JSON with status 400 and code -1, and both spellings of an action, set_port
// and SetPort, are caught.
TEST_F(GuardTest, DemoModeRefusesChangesButNotReads) {
    ASSERT_FALSE(common::WriteFileAtomic(home.Home("data/.demo"), ""));
    Start();
    auto b = NewBrowser("10.3.0.5");
    auto set = b->Post("/api/config/set_port", Json::object());
    EXPECT_EQ(set.status, 400);
    EXPECT_EQ(Body(set)["code"], -1);
    EXPECT_EQ(Res(set), "演示版本不支持此功能");
    EXPECT_EQ(Res(b->Post("/api/Config/SetPort", Json::object())), "演示版本不支持此功能");
    // An allowed read goes on to the token check.
    auto read = b->Get("/api/config/get_config");
    // A 401 is the proof wanted here: the request got past the demo guard and was stopped later
    // for lack of a token.
    EXPECT_EQ(read.status, 401);
    EXPECT_EQ(Res(read), "Token not provide");
    LogIn(*b);  // the login itself is allowed
    // The language is switched while the server runs, and the next refusal already uses it.
    WriteSysConfig(pl::testing::J(R"({"language": "EN"})"));
    EXPECT_EQ(Res(b->Post("/api/config/set_port", Json::object())), "Demo not supported this feature");
}

// An empty list lets everyone in, whereas a missing key or a value that is not a list refuses
// everyone. The file is rewritten under a running server, so the guard has to follow it without a
// restart.
TEST_F(GuardTest, AddressAllowList) {
    Start();
    struct Case {
        const char* config;
        const char* ip;
        int status;
        // The exact page expected with a refusal, or nullptr where the request gets through and
        // the body is not compared.
        const std::string* page;
    } cases[] = {
        {R"({"accept_ip": []})", "10.3.1.1", 200, nullptr},
        {R"({"accept_ip": ["10.3.1.2"]})", "10.3.1.2", 200, nullptr},
        {R"({"accept_ip": ["10.3.1.2"]})", "10.3.1.3", 403, &kIpCn},
        {R"({"accept_ip": ["10.3.1.2"], "language": "EN"})", "10.3.1.3", 403, &kIpEn},
        {R"({"accept_ip": "10.3.1.2"})", "10.3.1.2", 403, &kIpCn},  // not a list
    };
    for (const auto& c : cases) {
        WriteSysConfig(pl::testing::J(c.config));
        auto b = NewBrowser(c.ip);
        auto r = b->Get("/");
        EXPECT_EQ(r.status, c.status) << c.config << " " << c.ip;
        if (c.page) {
            EXPECT_EQ(r.body, *c.page);
            EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
        }
    }
    // Without the key every client is refused.
    Json cfg = *Rconfigfile("./config/sysconfig.json");
    // The file WriteSysConfig leaves has an accept_ip key even when the given JSON names none, as
    // the 200 cases of HostAllowList show. The key therefore has to be taken out of the stored
    // file itself.
    cfg.erase("accept_ip");
    ASSERT_FALSE(Wconfigfile("./config/sysconfig.json", cfg));
    EXPECT_EQ(NewBrowser("10.3.1.4")->Get("/").status, 403);
}

// A blank setting means no restriction, spaces around the name are ignored, and the port in the
// Host header plays no part in the comparison.
TEST_F(GuardTest, HostAllowList) {
    Start();
    const std::string port = std::to_string(server->Port());
    struct Case {
        const char* config;
        std::string host;
        int status;
        const std::string* page;
    } cases[] = {
        {R"({"accept_domain": "  "})", "127.0.0.1:" + port, 200, nullptr},
        {R"({"accept_domain": " console.example.com "})", "console.example.com:" + port, 200, nullptr},
        {R"({"accept_domain": "console.example.com"})", "127.0.0.1:" + port, 403, &kHostCn},
        {R"({"accept_domain": "console.example.com", "language": "EN"})", "other.example.com", 403, &kHostEn},
    };
    for (const auto& c : cases) {
        WriteSysConfig(pl::testing::J(c.config));
        auto b = NewBrowser("10.3.2.1");
        // Only the header changes; the connection still goes to the local test server, whatever
        // name is claimed.
        auto r = b->Get("/", {"Host: " + c.host});
        EXPECT_EQ(r.status, c.status) << c.config << " " << c.host;
        if (c.page) {
            EXPECT_EQ(r.body, *c.page);
        }
    }
}

// This browser never logs in. The 401 rows are the guard's own texts: a wrong prefix fails before
// the structure is looked at, and "pl abc.def" has the right prefix but one dot where a token has
// two. The 400 rows with a text are answers of the actions, which shows that those paths need no
// token.
TEST_F(GuardTest, TokenCheckTexts) {
    Start();
    auto b = NewBrowser("10.3.3.1");
    struct Case {
        const char* path;
        const char* authorization;
        int status;
        const char* res;
    } cases[] = {
        {"/api/probe/ping", nullptr, 401, "Token not provide"},
        {"/api/probe/ping", "Authorization: Bearer abc.def.ghi", 401, "Invalid Token"},
        {"/api/probe/ping", "Authorization: pl abc.def", 401, "Invalid token structure"},
        {"/api/user/get_validate_code", nullptr, 200, nullptr},
        {"/api/User/GetValidateCode", nullptr, 200, nullptr},
        {"/api/user/check_two_auth", nullptr, 400, "动态口令错误!"},
        {"/api/config/title", nullptr, 400, nullptr},  // passes the guards; no such action here
        {"/api/user/login", nullptr, 400, "请输入用户名"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> headers;
        if (c.authorization) headers.push_back(c.authorization);
        // All rows send the same body. It has a code for check_two_auth to reject but no user
        // name, which is what login then asks for.
        auto r = b->Call("POST", c.path, R"({"code":"1"})", headers);
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.res) {
            EXPECT_EQ(Res(r), c.res) << c.path;
        }
        if (c.status == 401) {
            EXPECT_EQ(Body(r)["code"], -1);
        }
    }
}

// A right is found through three tables: user_role ties the user to a role, role_node ties the
// role to a node, and the node covers an action. The clerk starts with no role, so a covered
// action is refused while an uncovered one stays open.
TEST_F(GuardTest, MenuRightRefusalIsA403WithText) {
    Start();
    const int64_t uid = AddUser("clerk", "Clerk#1234", "s9");
    auto b = NewBrowser("10.3.4.1");
    LogIn(*b, "clerk", "Clerk#1234");
    auto r = b->Get("/api/report/unset_ip");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Body(r)["code"], -1);
    EXPECT_EQ(Res(r), "没有权限执行此操作");
    EXPECT_EQ(b->Get("/api/Report/UnsetIp").status, 403);
    // Paths no node covers stay open.
    EXPECT_EQ(b->Get("/api/probe/ping").status, 200);

    ASSERT_TRUE(pub::S("role").Insert(pl::testing::J(R"({"id": 3, "name": "clerks"})")).ok());
    ASSERT_TRUE(pub::S("role_node").Insert(pl::testing::J(R"({"role_id": 3, "node_id": 3})")).ok());
    // Built by hand because the user id is known only at run time.
    Json link = Json::object();
    link["uid"] = uid;
    link["role_id"] = 3;
    ASSERT_TRUE(pub::S("user_role").Insert(link).ok());
    // The grant works on the next request, with the same login.
    auto granted = b->Get("/api/report/unset_ip");
    EXPECT_EQ(granted.status, 400);  // past the guards: the dispatcher has no such action here
    EXPECT_EQ(Res(granted), "api不存在：report/unset_ip");

    WriteSysConfig(pl::testing::J(R"({"language": "EN"})"));
    // Node 3 opened unset_ip only; its neighbour is still refused, now in English.
    EXPECT_EQ(Res(b->Get("/api/report/unset_all_ip")), "Permission denied");
}

// Which guard answers when several would refuse.
TEST_F(GuardTest, GuardsAnswerInTheirOrder) {
    ASSERT_FALSE(common::WriteFileAtomic(home.Home("data/.demo"), ""));
    Start();
    struct Case {
        const char* config;
        const char* path;
        int status;
    } cases[] = {
        // demo (3) before the allow-lists (4, 5) and the token (6)
        {R"({"accept_ip": ["10.9.9.9"], "accept_domain": "x.example.com"})", "/api/config/set_port", 400},
        // address list (4) before host list (5) and token (6)
        {R"({"accept_ip": ["10.9.9.9"], "accept_domain": "x.example.com"})", "/api/overview/count", 403},
        // host list (5) before token (6)
        {R"({"accept_domain": "x.example.com"})", "/api/overview/count", 403},
        // token (6) before menu right (7)
        {R"({})", "/api/report/attack_report_log", 401},
    };
    for (const auto& c : cases) {
        WriteSysConfig(pl::testing::J(c.config));
        auto b = NewBrowser("10.3.5.1");
        auto r = b->Post(c.path, Json::object());
        EXPECT_EQ(r.status, c.status) << c.config << " " << c.path;
    }
    WriteSysConfig(pl::testing::J(R"({"accept_ip": ["10.9.9.9"]})"));
    // Both allow-lists answer 403, so only the page tells them apart.
    EXPECT_EQ(NewBrowser("10.3.5.2")->Get("/api/overview/count").body, kIpCn);
    WriteSysConfig(pl::testing::J(R"({"accept_domain": "x.example.com"})"));
    EXPECT_EQ(NewBrowser("10.3.5.2")->Get("/api/overview/count").body, kHostCn);

    // The rate limit (1) comes before everything: the 60th refused call is a 429.
    WriteSysConfig(pl::testing::J(R"({"accept_ip": ["10.9.9.9"]})"));
    // A new address starts with an empty counter; the ones used above have already spent calls on
    // this path.
    auto b = NewBrowser("10.3.5.3");
    // Calls refused by a later guard count as well, because the counter runs before it.
    for (int i = 1; i <= 59; ++i) ASSERT_EQ(b->Get("/api/overview/count").status, 403) << "call " << i;
    EXPECT_EQ(b->Get("/api/overview/count").status, 429);
}

// The request comes from an address off the list, without a token and without having visited the
// admin path, and still reaches the handler.
TEST_F(GuardTest, ClusterEndpointSkipsEveryGuard) {
    struct Cluster {
        ResponsePtr Main(Request&) { return Success("cluster"); }
    };
    auto cluster = std::make_shared<Cluster>();
    // The names give the route: module Cluster and method Main are reached as /api/cluster/main.
    RegisterModule(cluster, "Cluster", {PL_METHOD(Cluster, Main)});
    WriteSysConfig(pl::testing::J(R"({"accept_ip": ["10.9.9.9"], "admin_path": "/secret"})"));
    Start();
    auto r = NewBrowser("10.3.6.1")->Post("/api/cluster/main", Json::object());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Res(r), "cluster");
}

}  // namespace
}  // namespace pl::core
