/*
 * Drives the HTTP client against local stub servers and checks both ends: the reply the caller
 * gets and the request the server recorded. RequestRaw is tested with its redirect switch, its
 * input checks and its Context, the helpers HttpGet and HttpPostJson for giving the body at error
 * statuses too. A stub handler that returns nullopt sends no reply, which is how the timeout and
 * cancel tests keep a request open. The TLS test sets and clears PALISOR_CA_BUNDLE between
 * requests, so its order matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/common/context.h"
#include "public/http.h"
#include "support/stub_http_server.h"
#include "support/temp_home.h"
#include "support/test_cert.h"

namespace pl::pub {
namespace {

using pl::testing::StubHttpServer;
using pl::testing::StubReply;
using pl::testing::StubRequest;
using namespace std::chrono_literals;


std::optional<std::string> Ok(const StubRequest&) { return StubReply(200, "ok"); }

TEST(HttpRequestRaw, SendsMethodHeadersAndBody) {
    StubHttpServer srv([](const StubRequest&) { return StubReply(201, "made", "X-Reply: yes\r\n"); });
    // The context allows far more time than the 5 given as timeout, so it plays no part here. The
    // true before it asks for redirects to be followed.
    auto r = RequestRaw("PUT", srv.Url("/a/b?c=1"), 5, {{"x-custom-thing", "v1"}, {"content-type", "text/plain"}},
                        "payload", true, Context::WithTimeout(30s));
    ASSERT_TRUE(r.ok()) << r.err().Error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "made");
    EXPECT_EQ(r->Header("x-reply"), "yes");
    EXPECT_EQ(r->Header("X-Reply"), "yes");
    auto got = srv.Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "PUT");
    EXPECT_EQ(got[0].target, "/a/b?c=1");
    EXPECT_EQ(got[0].body, "payload");
    bool canonical = false;
    // The names are compared exactly, because the point is that "x-custom-thing" goes out with
    // capitals.
    for (const auto& [k, v] : got[0].headers) canonical |= k == "X-Custom-Thing" && v == "v1";
    EXPECT_TRUE(canonical);
    EXPECT_EQ(got[0].Header("Content-Type"), "text/plain");
    EXPECT_EQ(got[0].Header("Connection"), "close");  // no keep-alive
    EXPECT_FALSE(got[0].HasHeader("Expect"));
}

TEST(HttpRequestRaw, RedirectsFollowedOrGivenBack) {
    StubHttpServer srv([](const StubRequest& q) -> std::optional<std::string> {
        if (q.target == "/start") return StubReply(302, "", "Location: /next\r\n");
        return StubReply(200, "landed");
    });
    // With false the 302 itself is the result and the target is not fetched: one request.
    auto kept = RequestRaw("GET", srv.Url("/start"), 5, {}, "", false, Context());
    ASSERT_TRUE(kept.ok()) << kept.err().Error();
    EXPECT_EQ(kept->status, 302);
    EXPECT_EQ(kept->Header("Location"), "/next");
    EXPECT_EQ(srv.Received().size(), 1u);

    auto followed = RequestRaw("GET", srv.Url("/start"), 5, {}, "", true, Context());
    ASSERT_TRUE(followed.ok()) << followed.err().Error();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "landed");
    EXPECT_TRUE(followed->Header("Location").empty());  // headers of the last reply only
    // One request from the first call, two from the followed one.
    EXPECT_EQ(srv.Received().size(), 3u);
}

// A blank or line break in the method, or a line break in a header value, would change the lines
// of the request itself, so such input has to fail before anything is sent. The rows share one
// server, and its empty list at the end covers them together.
TEST(HttpRequestRaw, InvalidInputSendsNothing) {
    StubHttpServer srv(Ok);
    struct Case {
        const char* method;
        std::string url;
        HttpHeaders headers;
    } cases[] = {
        {"GE T", srv.Url(), {}},
        {"GET\r\nX: y", srv.Url(), {}},
        {"GET", "ftp://127.0.0.1/", {}},
        {"GET", "file:///etc/passwd", {}},
        {"GET", "http://", {}},
        {"GET", "http://a b/", {}},
        {"GET", "not a url", {}},
        {"GET", srv.Url(), {{"X-Evil", "a\r\nInjected: 1"}}},
        {"GET", srv.Url(), {{"Bad Name", "v"}}},
    };
    for (const auto& c : cases) {
        auto r = RequestRaw(c.method, c.url, 5, c.headers, "", true, Context());
        EXPECT_FALSE(r.ok()) << c.method << " " << c.url;
    }
    EXPECT_TRUE(srv.Received().empty());
}

TEST(HttpRequestRaw, ContextDeadlineAndCancelEndTheRequest) {
    StubHttpServer srv([](const StubRequest&) -> std::optional<std::string> { return std::nullopt; });
    // The timeout of 0 leaves it to the context to end the request, as the error text shows.
    auto r = RequestRaw("GET", srv.Url(), 0, {}, "", true, Context::WithTimeout(200ms));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().Error().find("context deadline exceeded"), std::string::npos) << r.err().Error();

    auto ctx = Context::WithCancel();
    // RequestRaw blocks this thread, so the cancel has to come from another one.
    std::thread t([&] {
        std::this_thread::sleep_for(100ms);
        ctx.Cancel();
    });
    r = RequestRaw("GET", srv.Url(), 0, {}, "", true, ctx);
    // Joined before the assertion: leaving the test with a joinable thread would call
    // std::terminate.
    t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().Error().find("context canceled"), std::string::npos) << r.err().Error();

    // An ended context sends nothing.
    const size_t before = srv.Received().size();
    r = RequestRaw("GET", srv.Url(), 0, {}, "", true, ctx);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(srv.Received().size(), before);
}

TEST(HttpHelpers, PostJsonAndGetGiveTheBodyWhateverTheStatus) {
    // POST is answered with 500 and GET with 404, and both helpers still give the body.
    StubHttpServer srv([](const StubRequest& q) { return StubReply(q.method == "POST" ? 500 : 404, "body-" + q.method); });
    auto p = HttpPostJson(srv.Url("/hook"), R"({"a":1})", 5);
    ASSERT_TRUE(p.ok()) << p.err().Error();
    EXPECT_EQ(*p, "body-POST");
    auto g = HttpGet(srv.Url("/x"), 5);
    ASSERT_TRUE(g.ok()) << g.err().Error();
    EXPECT_EQ(*g, "body-GET");
    auto got = srv.Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].body, R"({"a":1})");
    EXPECT_FALSE(got[1].HasHeader("Content-Type"));
}

TEST(HttpHelpers, TimeoutAndRefusedConnection) {
    StubHttpServer srv([](const StubRequest&) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_FALSE(HttpGet(srv.Url(), 1).ok());
    // The inner block ends the server, which leaves a port number nobody listens on.
    int port;
    {
        StubHttpServer gone(Ok);
        port = gone.port();
    }
    EXPECT_FALSE(HttpGet("http://127.0.0.1:" + std::to_string(port) + "/", 5).ok());
}

TEST(HttpHelpers, ABodyOverTheLimitIsAnError) {
    StubHttpServer srv([](const StubRequest& q) { return StubReply(200, std::string(q.target == "/big" ? 2048 : 1024, 'x')); });
    HttpClient c = GetHttpClient(5);
    // The limit is inclusive: 1024 bytes pass, 2048 are refused.
    c.max_body_bytes = 1024;
    auto fits = c.Do("GET", srv.Url("/fits"));
    ASSERT_TRUE(fits.ok()) << fits.err().Error();
    EXPECT_EQ(fits->body.size(), 1024u);
    auto big = c.Do("GET", srv.Url("/big"));
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.err().Error().find("larger than 1024 bytes"), std::string::npos);
}

TEST(HttpHeaders, CanonicalKey) {
    // The first letter and each letter after a dash become upper case, the rest lower case. A name
    // with a blank is given back unchanged.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"user-agent", "User-Agent"}, {"CONTENT-TYPE", "Content-Type"}, {"x", "X"},
                 {"a-b-c", "A-B-C"},           {"bad name", "bad name"},        {"-x", "-X"}};
    for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(HttpTls, VerifiedClientTrustsTheExtraBundleAndRawRequestsDoNotVerify) {
    pl::testing::TempHome home;
    pl::testing::TestCert cert(pl::testing::TestKey::kEcP256);
    // The test frees this context itself, after the inner block has destroyed the server that uses
    // it.
    SSL_CTX* ctx = cert.ServerContext();
    {
        StubHttpServer srv(Ok, ctx);
        // A bundle set in the surrounding environment could otherwise affect the refusal expected
        // next.
        unsetenv("PALISOR_CA_BUNDLE");
        auto refused = HttpGet(srv.Url(), 5);
        EXPECT_FALSE(refused.ok());  // self-signed: not trusted by the system store

        const std::string bundle = home.Home("extra-ca.pem");
        std::ofstream(bundle) << cert.CertPem();
        // The second HttpGet must see this value although an earlier request ran without it, so
        // the setting cannot be fixed at first use.
        setenv("PALISOR_CA_BUNDLE", bundle.c_str(), 1);
        auto trusted = HttpGet(srv.Url(), 5);
        EXPECT_TRUE(trusted.ok()) << trusted.err().Error();
        // Cleared first, so that the raw request succeeds without the bundle's help.
        unsetenv("PALISOR_CA_BUNDLE");

        auto raw = RequestRaw("GET", srv.Url("/probe"), 5, {}, "", true, Context());
        ASSERT_TRUE(raw.ok()) << raw.err().Error();
        EXPECT_EQ(raw->status, 200);
    }
    SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace pl::pub
