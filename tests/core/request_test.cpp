/*
 * Tests how a request is taken apart and what is built on that: target and host, parameters,
 * client address, sessions, and actions called without a network connection. Many cases are table
 * rows that fill a Request by hand, run one function and compare the result. Parameters are
 * compared as dumped JSON, which covers order, types and trimming at once. Tests that reach
 * sessions, the host fallback or simulated calls first create a TempHome, which must live until
 * they end. One test uses a second thread to race a login against the removal of the same session.
 */
#include "core/request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/registry.h"
#include "core/server_ip.h"
#include "types/session.h"
#include "support/temp_home.h"

namespace pl::core {
namespace {

Request Make(const std::string& method, const std::string& target, const std::string& content_type = "",
             const std::string& body = "") {
    Request r;
    r.method = method;
    // SetTarget returns an error that is false on success. EXPECT is used because ASSERT can't be
    // used in a function that returns a value.
    EXPECT_FALSE(r.SetTarget(target));
    if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
    r.body = body;
    return r;
}

TEST(RequestTarget, PathQueryAndHost) {
    Request r;
    // The path is decoded while raw_query keeps its escapes: "%20" becomes a space, "%41" stays as
    // it is.
    ASSERT_FALSE(r.SetTarget("/api/a%20b/c?x=%41&y"));
    EXPECT_EQ(r.path, "/api/a b/c");
    EXPECT_EQ(r.raw_query, "x=%41&y");
    ASSERT_FALSE(r.SetTarget("https://panel.example.com:8379/static/x.js?v=1"));
    EXPECT_EQ(r.url_host, "panel.example.com:8379");
    EXPECT_EQ(r.path, "/static/x.js");
    // Refused are a broken percent escape and a target that is neither a path nor a full URL.
    EXPECT_TRUE(r.SetTarget("/bad%zz"));
    EXPECT_TRUE(r.SetTarget("nonsense"));

    // Cookies are gathered from both headers, whatever the case of the header name. The first sid
    // wins and loses its quotes, and a semicolon without a space after it still separates.
    r.headers.Add("Cookie", "a=1; sid=\"quoted\"");
    r.headers.Add("cookie", "b=2;sid=second");
    EXPECT_EQ(r.Cookie("sid").value_or("-"), "quoted");
    EXPECT_EQ(r.Cookie("b").value_or("-"), "2");
    EXPECT_FALSE(r.Cookie("c"));
}

TEST(RequestTarget, HostPortSplitting) {
    // An empty optional means the text can't be split. A port separator is required, though the
    // host or the port may be empty, and brackets are taken off the host.
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::string>> want;
    } cases[] = {
        {"waf.example.com:8379", std::pair{"waf.example.com", "8379"}},
        {":8379", std::pair{"", "8379"}},
        {"[::1]:0", std::pair{"::1", "0"}},
        {"host:", std::pair{"host", ""}},
        {"host", std::nullopt},
        {"::1:80", std::nullopt},       // an IPv6 address needs brackets
        {"[::1]", std::nullopt},        // no port
        {"[::1]x:80", std::nullopt},
        {"[::1:80", std::nullopt},
        {"a]:80", std::nullopt},
        {"[a]:8]0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitHostPort(c.text), c.want) << c.text;
}

TEST(RequestParams, SourcesPrecedenceAndTrimming) {
    // In the first row the body's a=2 replaces the query's "1", while c keeps its query value as
    // the text "3". Trimming reaches into nested arrays and objects.
    struct Case {
        const char* name;
        Request req;
        std::string want;  // the map as JSON
    } cases[] = {
        {"json over query, mixed-case type with charset",
         Make("POST", "/x?a=1&c=3", "Application/JSON; charset=utf-8", R"({"a":2,"b":"  x  ","n":[" y ",{"z":" w "}]})"),
         R"({"a":2,"b":"x","c":"3","n":["y",{"z":"w"}]})"},
        {"first query value", Make("GET", "/x?a=1&a=2&e=&f"), R"({"a":"1","e":"","f":""})"},
        {"form body over query", Make("POST", "/x?a=1&q=%20k%20", "application/x-www-form-urlencoded", "a=3&b=x+y"),
         R"({"a":"3","b":"x y","q":"k"})"},
        {"form body only for POST, PUT, PATCH",
         Make("DELETE", "/x?a=1", "application/x-www-form-urlencoded", "a=3"), R"({"a":"1"})"},
        {"multipart body is not read", Make("POST", "/x?a=1", "multipart/form-data; boundary=zz", "--zz\r\n"),
         R"({"a":"1"})"},
        {"a bad query drops query and form", Make("POST", "/x?a=%zz&b=2", "application/x-www-form-urlencoded", "c=1"),
         R"({})"},
        {"semicolons are refused", Make("GET", "/x?a=1;b=2"), R"({})"},
    };
    for (auto& c : cases) {
        // A malformed query is not an error for the caller: the result is ok and the map is empty.
        auto p = GetParamsFromRequest(c.req);
        ASSERT_TRUE(p.ok()) << c.name << ": " << p.err().Error();
        EXPECT_EQ(JsonDump(p.value()), c.want) << c.name;
    }
}

TEST(RequestParams, JsonBodyErrors) {
    // Each body is sent with the query a=1, which doesn't rescue the request: a body that fails to
    // parse as an object fails the whole call. The 200000 nested brackets must end in an error and
    // not in exhausted stack.
    struct Case {
        std::string body;
        std::string prefix;
    } cases[] = {
        {"", "解析请求参数JSON失败：EOF"},
        {"[1,2]", "解析请求参数JSON失败：json: cannot unmarshal array"},
        // Null is no object either: not a request without parameters.
        {"null", "解析请求参数JSON失败：json: cannot unmarshal null"},
        {" null ", "解析请求参数JSON失败：json: cannot unmarshal null"},
        {"{\"a\":", "解析请求参数JSON失败："},
        // Deep nesting inside a field (a body any visitor of the login route can send).
        {"{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}", "解析请求参数JSON失败：json: nesting"},
    };
    for (const auto& c : cases) {
        auto p = GetParamsFromRequest(Make("POST", "/x?a=1", "application/json", c.body));
        ASSERT_FALSE(p.ok()) << c.body;
        // rfind from position 0 returns 0 exactly when the message starts with the prefix, so the
        // parser's further detail may vary.
        EXPECT_EQ(p.err().Error().rfind(c.prefix, 0), 0u) << p.err().Error();
    }
}

struct Form {
    int64_t page = 0;
    std::string name;
    PL_RECORD(Form, PL_FIELD(page, "page"), PL_FIELD(name, "name"))
};

TEST(RequestParams, IntoRecord) {
    Form f;
    // The key PAGE matches the field page without regard to case, 2.7 is cut to 2, and the name
    // arrives trimmed.
    ASSERT_FALSE(GetParamsFromRequestToStruct(Make("POST", "/x", "application/json", R"({"PAGE":2.7,"name":" a "})"), f));
    EXPECT_EQ(f.page, 2);
    EXPECT_EQ(f.name, "a");
    // Query values are texts: a text for a number field is an error.
    EXPECT_TRUE(GetParamsFromRequestToStruct(Make("GET", "/x?page=5"), f));
    EXPECT_TRUE(GetParamsFromRequestToStruct(Make("POST", "/x", "application/json", "nope"), f));
    // A null is refused as a value of the wrong kind, never read as the field's zero.
    EXPECT_EQ(GetParamsFromRequestToStruct(Make("POST", "/x", "application/json", R"({"page":null})"), f).Error(),
              "'page' expected type 'int', got unconvertible type 'null'");
    // The page read by the first call is still there: none of the failed calls changed it.
    EXPECT_EQ(f.page, 2);
}

TEST(ClientAddress, PeerAndForwardingHeaders) {
    struct Case {
        const char* name;
        std::string peer;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string want;
    } cases[] = {
        {"remote peer ignores forwarding", "203.0.113.9", {{"X-Forwarded-For", "1.2.3.4"}}, "203.0.113.9"},
        {"loopback proxy", "127.0.0.1", {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
        {"loopback proxy over IPv6", "::1", {{"X-Forwarded-For", " 2001:db8::7 , 9.9.9.9"}}, "2001:db8::7"},
        {"first item that is an address", "127.0.0.2", {{"X-Forwarded-For", "unknown, 5.6.7.8"}}, "5.6.7.8"},
        {"client-ip when no forwarded address", "127.0.0.1",
         {{"X-Forwarded-For", "unknown"}, {"X-Real-Ip", "4.4.4.4"}, {"Client-Ip", "8.8.4.4"}}, "8.8.4.4"},
        {"real-ip when forwarded-for empty", "127.0.0.1", {{"X-Real-Ip", " 4.4.4.4 "}}, "4.4.4.4"},
        {"nothing usable behind the proxy", "127.0.0.1", {{"X-Forwarded-For", "garbage"}}, "127.0.0.1"},
        {"no peer", "", {}, "0.0.0.0"},
        {"peer that is no address", "not-an-ip", {}, "0.0.0.0"},
        {"IPv6 peer", "2001:db8::1", {}, "2001:db8::1"},
    };
    for (const auto& c : cases) {
        Request r;
        r.remote_ip = c.peer;
        for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
        EXPECT_EQ(GetClientIpFromRequest(r), c.want) << c.name;
    }
    Request r;
    EXPECT_EQ(GetClientPortFromRequest(r), 0);
    r.remote_port = 54321;
    EXPECT_EQ(GetClientPortFromRequest(r), 54321);
    // A port above 65535 is reported as 0, just like one that was never set.
    r.remote_port = 70000;
    EXPECT_EQ(GetClientPortFromRequest(r), 0);
}

TEST(HostName, HostHeaderTargetAndFallback) {
    pl::testing::TempHome home;
    unsetenv("PALISOR_VENDOR_API");
    setenv("PALISOR_LOCAL_IP_PROBE", "127.0.0.1:9", 1);
    struct Case {
        std::string host_header, target;
        std::string want;
    } cases[] = {
        {"waf.example.com:8379", "/", "waf.example.com"},
        {"waf.example.com", "/", "waf.example.com"},
        {"10.1.2.3:8379", "/", "10.1.2.3"},
        {"intranet:8379", "/", "127.0.0.1"},  // single label: the server's own address
        {"", "https://panel.example.org:9/x", "panel.example.org"},
    };
    for (const auto& c : cases) {
        Request r;
        ASSERT_FALSE(r.SetTarget(c.target));
        // An empty entry means no Host header at all, so the last row has to take its name from
        // the target.
        if (!c.host_header.empty()) r.headers.Set("Host", c.host_header);
        EXPECT_EQ(GetHostFromRequest(r), c.want) << c.host_header << " " << c.target;
    }
}

TEST(Sessions, SetGetAndErrors) {
    pl::testing::TempHome home;
    Request r;
    // Without the session cookie there is no key, so reading and writing fail alike; a key of
    // blanks counts as none.
    auto none = GetSession(r);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.err().Error(), "session not setting");
    EXPECT_EQ(SetSession(r, "IsLogin", true).Error(), "session not setting");
    EXPECT_EQ(SetSessionWithKey("   ", "IsLogin", true).Error(), "session not setting");

    r.headers.Add("Cookie", authorization::SID() + "=abcDEF123");
    EXPECT_EQ(GetSessionKey(r), "abcDEF123");
    // Now there is a key but nothing stored under it, which is a different error from having no
    // key.
    auto expired = GetSession(r);
    ASSERT_FALSE(expired.ok());
    EXPECT_EQ(expired.err().Error(), "session is expired");

    // Writing a field creates the session if there is none, so the expired id becomes usable.
    ASSERT_FALSE(SetSession(r, "islogin", true));  // field names match without regard to case
    auto s = GetSession(r);
    ASSERT_TRUE(s.ok()) << s.err().Error();
    EXPECT_TRUE(s->IsLogin);
    auto stored = cache::Get("PLWAFSESS:_abcDEF123");
    ASSERT_TRUE(stored);
    // The field is stored under the record's own spelling, IsLogin, although it was set as
    // "islogin".
    EXPECT_EQ(JsonDump(*stored), R"({"IsLogin":true})");
    // This id can serve as a file name, so the session is also written to disk under the home
    // directory.
    EXPECT_TRUE(common::IsRegularFile(home.Home("data/sessions/abcDEF123")));

    // The text "yes" is not converted to a bool; the earlier true must survive the failed write.
    EXPECT_TRUE(SetSession(r, "IsLogin", Json("yes")));  // wrong kind: nothing stored
    EXPECT_TRUE(GetSession(r)->IsLogin);

    // A stored null is found but is no session object, so the error differs from the one for an
    // expired session.
    ASSERT_FALSE(cache::Set("PLWAFSESS:_abcDEF123", Json(nullptr), 60));
    EXPECT_EQ(GetSession(r).err().Error(), "invalid session");
}

// A visitor who logs in just as a flood of new browsers drops that visitor's session keeps it.
// Each round the flood's next visit (which drops the visitor) starts a little later against the
// login, so some round lands the login between the flood's look at the session and its removal.
TEST(Sessions, LoginRacingTheVisitorDropKeepsTheSession) {
    pl::testing::TempHome home;
    // Ids that are no file name keep the sessions in memory: a round costs no file write.
    auto visitor = [](int i) { return "visitor/" + std::to_string(i); };
    // Fills the visitor list to its limit, so that each further new visitor pushes an old one out.
    // Round i can drop visitor(i) only while kRounds is not above kVisitorSessions.
    for (size_t i = 0; i < kVisitorSessions; ++i) ASSERT_FALSE(NewVisitorSession(visitor(static_cast<int>(i))));
    constexpr int kRounds = 2000;
    // Each holds the last round that reached that stage, and -1 lets round 0 wait like the others.
    // The login thread reports ready, the main thread answers with go, both act, and done closes
    // the round before the next one begins.
    std::atomic<int> ready{-1}, go{-1}, done{-1};
    std::thread login([&] {
        for (int i = 0; i < kRounds; ++i) {
            ready.store(i);
            // Spins at first so that the login starts within a very short time of go; after about
            // 1000 tries it yields, so the main thread can run even on a single core.
            for (int spins = 0; go.load() < i; ++spins)
                if (spins > 1000) std::this_thread::yield();
            (void)SetSessionWithKey(visitor(i), "IsLogin", true);
            done.store(i);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        while (ready.load() < i) std::this_thread::yield();
        go.store(i);
        // The delay grows by 100 ns a round, from 0 to 39.9 µs, and starts again every 400 rounds:
        // round 401 waits 100 ns. The loop below is a busy wait because a sleep is too coarse for
        // such steps.
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds((i % 400) * 100);
        while (std::chrono::steady_clock::now() < until) {
        }
        (void)NewVisitorSession("flood-" + std::to_string(i));  // drops visitor(i)
        while (done.load() < i) std::this_thread::yield();
    }
    // After the join no login is still running, so the count below sees the final state.
    login.join();
    int lost = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto s = cache::Get(std::string(cache::kSessionPrefix) + visitor(i));
        // A session counts as lost if it is gone, is no object, or lacks a true IsLogin, as when
        // it was made anew without the login.
        if (!s || !s->is_object() || !s->value("IsLogin", false)) ++lost;
    }
    EXPECT_EQ(lost, 0);
}

// One action for each kind of answer: JSON that repeats what the request carried, a download, and
// no reply at all.
struct Remote {
    ResponsePtr Echo(Request& r) {
        auto p = GetParamsFromRequest(r);
        if (!p.ok()) return Fail(p.err());
        Json out = p.value();
        out["_ip"] = GetClientIpFromRequest(r);
        out["_method"] = r.method;
        out["_type"] = r.headers.Get("Content-Type");
        return Success(out);
    }
    ResponsePtr File(Request&) { return Download("a.txt", "abc"); }
    ResponsePtr Nothing(Request&) { return nullptr; }
};

TEST(SimulatedCalls, RunActionsInProcess) {
    pl::testing::TempHome home;
    // Static because the process-wide registry keeps using this address after the test has ended.
    static Remote remote;
    RegisterModule(&remote, "Remote", {PL_METHOD(Remote, Echo), PL_METHOD(Remote, File), PL_METHOD(Remote, Nothing)});
    int hooks = 0;
    AfterModuleActionCall("Remote", "Echo", [&] { ++hooks; });

    Json data = Json::object();
    data["site"] = " a.com ";
    auto reply = CallModuleActionSimulateAssertJson("Remote", "Echo", data);
    ASSERT_TRUE(reply.ok()) << reply.err().Error();
    // The simulated request has no peer, hence 0.0.0.0. The site arrives trimmed because Echo
    // reads it through GetParamsFromRequest.
    EXPECT_EQ(JsonDump(reply.value()->Res()),
              R"({"_ip":"0.0.0.0","_method":"POST","_type":"application/json;charset=utf-8","site":"a.com"})");
    // A simulated call goes through the registry, so the hooks of the action run as well.
    EXPECT_EQ(hooks, 1);
    // An event pushed without data is a call without parameters, not a body of null.
    auto bare = CallModuleActionSimulateAssertJson("Remote", "Echo", Json());
    ASSERT_TRUE(bare.ok()) << bare.err().Error();
    EXPECT_EQ(bare.value()->Code, 0) << JsonDump(bare.value()->Res());
    hooks = 1;

    auto file = CallModuleActionSimulateAssertJson("Remote", "File", data);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.err().Error(), "API模块没有正确响应JSON");
    // The download is a proper reply; only the variant that insists on JSON turns it into an
    // error.
    EXPECT_TRUE(CallModuleActionSimulate("Remote", "File", data).ok());

    // A null reply becomes an error, so a caller with an ok result has a reply to work with.
    auto nothing = CallModuleActionSimulate("Remote", "Nothing", data);
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.err().Error(), "API模块没有正确响应");

    auto missing = CallModuleActionSimulate("Remote", "Gone", data);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.err().Error(), "api不存在：remote/gone");

    auto req = NewRequestWithJson(data);
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->target, "");
    // The spaces are still in the body: trimming happens when parameters are read, not when the
    // request is built.
    EXPECT_EQ(req->body, R"({"site":" a.com "})");
    // JSON has no way to write NaN, so building the request fails instead of sending some other
    // value.
    EXPECT_FALSE(NewRequestWithJson(Json(std::nan(""))).ok());
}

}  // namespace
}  // namespace pl::core
