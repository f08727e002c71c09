// The HTTPS server end to end: a real listener on 127.0.0.1 with a certificate made here,
// driven with libcurl.
#include "core/server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/authorization/server_id.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/config.h"
#include "core/embed.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "core/response.h"
#include "support/curl_client.h"
#include "support/gunzip.h"
#include "support/recording_writer.h"
#include "support/temp_home.h"
#include "support/test_cert.h"

namespace pl::core {
namespace {

using pl::testing::CurlClient;
using pl::testing::HttpCall;
using pl::testing::HttpReply;

// Handlers of the tests, reachable under /api/probe/...
struct Probe {
    // mu guards open, and cv tells the waiting Hold calls that it changed. The two counters are
    // atomic instead, because tests poll them while handlers run on the server's threads.
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> held{0};
    std::atomic<int> echoes{0};
    // Path that File sends. A test sets it before its request and may rewrite the file between two
    // requests.
    std::string file;

    // Gives back the merged parameters plus the client address and body size as the server saw
    // them. The count goes up first, so a zero proves that no request reached the handler at all,
    // not even one with unreadable parameters.
    ResponsePtr Echo(Request& r) {
        ++echoes;
        auto p = GetParamsFromRequest(r);
        if (!p.ok()) return Fail(p.err());
        Json out = p.value();
        out["_ip"] = GetClientIpFromRequest(r);
        out["_size"] = static_cast<int64_t>(r.body.size());
        return Success(out);
    }
    // The next three are the ways a handler can fail without a reply: a standard exception, a
    // panic and a null pointer.
    ResponsePtr Boom(Request&) { throw std::runtime_error("kaboom"); }
    ResponsePtr Panic(Request&) { ThrowPanic("handler gave up"); }
    ResponsePtr Nothing(Request&) { return nullptr; }
    ResponsePtr Refuse(Request&) { return Fail("参数错误"); }
    // Carries two texts: the short one for ordinary callers and one with the line number for a
    // caller that asks for the full refusal.
    ResponsePtr RefuseLine(Request&) { return Fail("IP格式不正确")->SetFullRefusal("第2行：IP格式不正确"); }
    ResponsePtr Saved(Request&) { return Success("保存成功"); }
    ResponsePtr Page(Request&) { return std::make_shared<HtmlResponse>("<b>page</b>"); }
    ResponsePtr Big(Request&) {
        std::string s;
        for (int i = 0; i < 300000; ++i) s += static_cast<char>('a' + i % 26);
        return Success(s);
    }
    ResponsePtr File(Request&) {
        auto d = DownloadFile(file, "data file.bin");
        if (!d.ok()) return Fail(d.err());
        return d.value();
    }
    // Counts itself before it waits, so a test can tell when its requests have arrived. The wait
    // ends after 90 seconds even without Release, so a failed test does not hang for good.
    ResponsePtr Hold(Request&) {
        ++held;
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(90), [&] { return open; });
        return Success("held");
    }
    // open stays true from here on, so later Hold calls return at once and a second Release from
    // TearDown does no harm.
    void Release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
    // Answers later, through whoever holds the reply.
    std::mutex later_mu;
    // Replies still to be answered, in the order the requests arrived, which need not be the order
    // in which the client sent them. later_mu guards the list while requests come in.
    std::vector<std::shared_ptr<AsyncReply>> later;
    ResponsePtr Later(Request&) {
        auto a = NewAsyncResponse();
        std::lock_guard lk(later_mu);
        // The shared part is kept before the response is returned, so whoever answers does not
        // need the response object itself.
        later.push_back(a->SharedReply());
        return a;
    }
    size_t Waiting() {
        std::lock_guard lk(later_mu);
        return later.size();
    }
};

// Registered under the name whose path the server treats apart: its calls pass neither the guards
// nor the request log.
struct Cluster {
    std::atomic<int> calls{0};
    ResponsePtr Main(Request&) {
        ++calls;
        return Success("cluster");
    }
};

// Gives each test a temporary home, a new certificate and new handler objects, but starts no
// server: a test writes its config or key files first and then calls Start. Start may be called
// again after Stop.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both ends of the connections live in this process, so 500 held connections need over
        // 1000 descriptors. The soft limit is raised to 4096 or to the hard limit, whichever is
        // lower.
        rlimit rl{};
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
            rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        cert_file = home.Home("ssl/certificate.pem");
        key_file = home.Home("ssl/privateKey.pem");
        ASSERT_FALSE(common::MkdirAll(home.Home("ssl")));
        ASSERT_FALSE(common::WriteFileAtomic(cert_file, cert.CertPem()));
        ASSERT_FALSE(common::WriteFileAtomic(key_file, cert.Pkcs8Pem(), 0600));
        // New objects for each test, so the counters start at zero and the gate is closed.
        probe = std::make_shared<Probe>();
        cluster = std::make_shared<Cluster>();
        RegisterModule(probe, "Probe",
                       {PL_METHOD(Probe, Echo), PL_METHOD(Probe, Boom), PL_METHOD(Probe, Panic),
                        PL_METHOD(Probe, Nothing), PL_METHOD(Probe, Refuse), PL_METHOD(Probe, RefuseLine),
                        PL_METHOD(Probe, Saved), PL_METHOD(Probe, Page),
                        PL_METHOD(Probe, Big), PL_METHOD(Probe, File), PL_METHOD(Probe, Hold),
                        PL_METHOD(Probe, Later)});
        RegisterModule(cluster, "Cluster", {PL_METHOD(Cluster, Main)});
    }

    void TearDown() override {
        // The gate opens before the server stops; otherwise a handler still in Hold could keep the
        // shutdown waiting for up to 90 seconds.
        if (probe) probe->Release();
        Stop();
    }

    // Starts a server with the test's certificate on addr; configure adds guards or options.
    ::testing::AssertionResult Start(const std::function<void(Server&)>& configure = {},
                                     const std::string& addr = "127.0.0.1:0") {
        server = std::make_unique<Server>();
        server->Addr = addr;
        server->CertificatePemFile = cert_file;
        server->PrivateKeyPemFile = key_file;
        // Runs after the defaults are set and before Listen, so a test can override the defaults
        // and its guards are in place for the first request.
        if (configure) configure(*server);
        // Listen runs on the calling thread, so a bad key or a taken port is reported as the
        // result of Start, and the port is known before any client needs it. After a failure no
        // runner exists.
        if (auto e = server->Listen()) return ::testing::AssertionFailure() << e.Error();
        runner = std::thread([this] { run_error = server->Run(); });
        const std::string host = addr.front() == '[' ? "[::1]" : "127.0.0.1";
        // With port 0 in the address the system picks a free one, so the real number has to be
        // asked for.
        base = "https://" + host + ":" + std::to_string(server->Port());
        return ::testing::AssertionSuccess();
    }

    void Stop() {
        // A test may have stopped the server itself, and TearDown then calls this again.
        if (!server) return;
        // The order matters: Shutdown lets Run return, the join waits for that, and only then may
        // the object Run was using be destroyed.
        server->Shutdown();
        if (runner.joinable()) runner.join();
        server.reset();
    }

    // The certificate file doubles as the client's trust anchor. One client keeps its connection
    // between calls, so a test that needs a new connection makes a new client.
    CurlClient Client() { return CurlClient(base, cert_file); }

    // The request-log lines written so far.
    std::vector<Json> LogLines() {
        // Lines may still wait in memory, so they are flushed before the file is read.
        logging::FlushAll();
        std::vector<Json> out;
        auto text = common::ReadFile(logging::GenLogFileDaily("request"));
        // No file means that nothing was logged, which gives an empty list, not a failure.
        if (!text.ok()) return out;
        size_t i = 0;
        while (i < text->size()) {
            size_t j = text->find('\n', i);
            // A last line without its newline is still taken.
            if (j == std::string::npos) j = text->size();
            // Text that is not JSON is skipped, so a count of the result counts only readable
            // entries.
            if (auto v = JsonDecode(std::string_view(*text).substr(i, j - i)); v.ok()) out.push_back(v.value());
            i = j + 1;
        }
        return out;
    }

    // GETs the path on statuses.size() connections at once; each status and body by index.
    void MultiGet(const std::string& path, std::vector<long>& statuses, std::vector<std::string>& bodies) {
        // One multi handle drives all transfers from the calling thread, so hundreds of open
        // connections cost the client no threads of their own.
        CURLM* m = curl_multi_init();
        std::vector<CURL*> handles;
        for (size_t i = 0; i < statuses.size(); ++i) {
            CURL* h = curl_easy_init();
            curl_easy_setopt(h, CURLOPT_URL, (base + path).c_str());
            curl_easy_setopt(h, CURLOPT_CAINFO, cert_file.c_str());
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
            // The plus sign turns the lambda into a plain function pointer, which curl needs
            // because the option is passed as a variadic argument.
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
                static_cast<std::string*>(ud)->append(p, s * n);
                return s * n;
            });
            // curl keeps this pointer during the transfer, so bodies must be as long as statuses
            // and must not be resized meanwhile.
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &bodies[i]);
            // The index travels as the pointer value itself, so nothing has to be allocated, and
            // is turned back into a number below.
            curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<intptr_t>(i)));
            curl_multi_add_handle(m, h);
            handles.push_back(h);
        }
        int running = 0;
        // Later than the 120 second limit of a single transfer, so curl's own timeouts normally
        // end the loop first.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
        do {
            curl_multi_perform(m, &running);
            curl_multi_poll(m, nullptr, 0, 100, nullptr);
        } while (running > 0 && std::chrono::steady_clock::now() < deadline);
        for (CURL* h : handles) {
            char* priv = nullptr;
            curl_easy_getinfo(h, CURLINFO_PRIVATE, &priv);
            // curl writes a long here, which is why statuses holds that type. A transfer that got
            // no answer leaves 0.
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &statuses[static_cast<size_t>(reinterpret_cast<intptr_t>(priv))]);
            // A handle has to leave the multi handle before it is cleaned up.
            curl_multi_remove_handle(m, h);
            curl_easy_cleanup(h);
        }
        curl_multi_cleanup(m);
    }

    pl::testing::TempHome home;
    pl::testing::TestCert cert;
    std::string cert_file, key_file, base;
    std::shared_ptr<Probe> probe;
    std::shared_ptr<Cluster> cluster;
    std::unique_ptr<Server> server;
    // Must be joined before the fixture is destroyed, or the thread's destructor ends the process.
    // Stop does that.
    std::thread runner;
    Err run_error;
};

TEST_F(ServerTest, ApiCallsByNameWithOptionalGzip) {
    ASSERT_TRUE(Start());
    auto c = Client();
    // The first letter of module and action may have either case, but ECHO in capitals is an
    // unknown action and gets 400. That is why the handler has been called twice, not three times,
    // after the loop.
    for (const char* path : {"/api/probe/echo?x=1", "/api/Probe/Echo?x=1", "/api/probe/ECHO?x=1"}) {
        auto r = c.Get(path);
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        // path is a plain pointer, so one side is made a std::string to compare the texts and not
        // the addresses.
        EXPECT_EQ(r.status, path == std::string("/api/probe/ECHO?x=1") ? 400 : 200) << path;
        if (r.status == 200) {
            EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
            auto v = JsonDecode(r.body);
            ASSERT_TRUE(v.ok());
            EXPECT_EQ((*v)["code"], 0);
            EXPECT_EQ((*v)["res"]["x"], "1");
        }
    }
    EXPECT_EQ(probe->echoes.load(), 2);

    // gzip is found although it is not the first coding in the list.
    auto gz = c.Get("/api/probe/echo?x=2", {"Accept-Encoding: br, gzip"});
    EXPECT_EQ(gz.status, 200);
    EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
    auto plain = pl::testing::Gunzip(gz.body);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*JsonDecode(*plain))["res"]["x"], "2");

    auto unknown = c.Get("/api/probe/nowhere", {"Accept-Encoding: gzip"});
    EXPECT_EQ(unknown.status, 400);
    // The dispatcher's own refusal is sent uncompressed even to a client that accepts gzip.
    EXPECT_FALSE(unknown.HasHeader("Content-Encoding"));
    auto v = JsonDecode(unknown.body);
    ASSERT_TRUE(v.ok()) << unknown.body;
    EXPECT_EQ((*v)["code"], -1);
    // Names the call as it stood in the path, which helps to find a misspelt request.
    EXPECT_EQ((*v)["res"], "api不存在：probe/nowhere");

    auto refused = c.Get("/api/probe/refuse");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ((*JsonDecode(refused.body))["res"], "参数错误");

    auto page = c.Get("/api/probe/page");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<b>page</b>");

    // A large reply goes out in pieces, compressed or not.
    auto big = c.Get("/api/probe/big");
    ASSERT_EQ(big.status, 200);
    EXPECT_EQ((*JsonDecode(big.body))["res"].get<std::string>().size(), 300000u);
    auto big_gz = c.Get("/api/probe/big", {"Accept-Encoding: gzip"});
    ASSERT_EQ(big_gz.status, 200);
    EXPECT_EQ((*JsonDecode(*pl::testing::Gunzip(big_gz.body)))["res"].get<std::string>().size(), 300000u);

    // Parameters: JSON body over query, texts trimmed.
    auto params = c.Post("/api/probe/echo?a=1&c=3", R"({"a":2,"b":"  x  "})",
                         {"Content-Type: Application/Json; charset=utf-8"});
    // The body's number 2 wins over the query's text "1", while c comes from the query alone and
    // stays a text. The size 19 is that of the raw body, before the blanks around x are trimmed.
    // The content type is recognised despite its capitals and its charset.
    EXPECT_EQ(JsonDump((*JsonDecode(params.body))["res"]), R"({"_ip":"127.0.0.1","_size":19,"a":2,"b":"x","c":"3"})");
}

// The panel asks for a refusal's full text with its own header; any other caller gets the reply
// of the panel language's rule ("Fail" for a Chinese text on an English panel).
TEST_F(ServerTest, TheFullRefusalGoesOnlyToTheCallerThatAsks) {
    ASSERT_TRUE(Start());
    auto c = Client();
    // Only the value "full" counts; the case with "yes" is answered as if the header were absent.
    const std::string asks = std::string(kFullRefusalHeader) + ": full";
    struct Case {
        const char* language;
        const char* path;
        std::vector<std::string> headers;
        int status;
        const char* res;
    };
    // The path refuse_line reaches the handler RefuseLine. On a Chinese panel the header still
    // matters there, because the full text holds more than the short one. Where a handler gave no
    // full text, its ordinary text is used before the language's rule is applied.
    const Case cases[] = {
        {"EN", "/api/probe/refuse", {}, 400, "Fail"},
        {"EN", "/api/probe/refuse", {asks}, 400, "参数错误"},
        {"EN", "/api/probe/refuse", {asks, "Accept-Encoding: gzip"}, 400, "参数错误"},
        {"EN", "/api/probe/refuse", {std::string(kFullRefusalHeader) + ": yes"}, 400, "Fail"},
        {"EN", "/api/probe/refuse_line", {}, 400, "Fail"},
        {"EN", "/api/probe/refuse_line", {asks}, 400, "第2行：IP格式不正确"},
        {"CN", "/api/probe/refuse_line", {}, 400, "IP格式不正确"},
        {"CN", "/api/probe/refuse_line", {asks}, 400, "第2行：IP格式不正确"},
        {"CN", "/api/probe/refuse", {asks}, 400, "参数错误"},
        // Successes keep the language's rule: only refusals are given in full.
        {"EN", "/api/probe/saved", {asks}, 200, "Success"},
        {"CN", "/api/probe/saved", {asks}, 200, "保存成功"},
        // A refusal of the dispatcher itself.
        {"EN", "/api/probe/nowhere", {asks}, 400, "api不存在：probe/nowhere"},
    };
    ASSERT_FALSE(common::MkdirAll(common::AbsPath("./config")));
    for (const Case& k : cases) {
        Json cfg = Json::object();
        cfg["language"] = k.language;
        // The server keeps running while the file changes, so the new language has to take effect
        // with the next request.
        ASSERT_FALSE(Wconfigfile("./config/sysconfig.json", cfg));
        auto r = c.Get(k.path, k.headers);
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        // One case asks for gzip, so the body is unpacked only if the reply says that it is
        // compressed.
        const std::string body = r.Header("Content-Encoding") == "gzip" ? *pl::testing::Gunzip(r.body) : r.body;
        auto v = JsonDecode(body);
        ASSERT_TRUE(v.ok()) << body;
        EXPECT_EQ(r.status, k.status) << k.language << " " << k.path;
        EXPECT_EQ((*v)["res"], k.res) << k.language << " " << k.path << " " << (k.headers.empty() ? "" : k.headers[0]);
    }
}

TEST_F(ServerTest, KeepAliveReusesTheConnection) {
    ASSERT_TRUE(Start());
    auto c = Client();
    std::vector<long> connects;
    for (int i = 0; i < 4; ++i) {
        // Large and small replies take turns, since a reply of the wrong length would spoil the
        // next one on the same connection.
        auto r = i % 2 ? c.Get("/api/probe/big") : c.Get("/api/probe/echo");
        ASSERT_EQ(r.status, 200);
        connects.push_back(r.new_connections);
    }
    // One connection is opened by the first call and serves the other three.
    EXPECT_EQ(connects, (std::vector<long>{1, 0, 0, 0}));
    HttpCall head_call;
    // The reply to HEAD announces a body but must not send one. Stray bytes would be taken for the
    // start of the next reply, which the call right after this one would show.
    head_call.method = "HEAD";
    head_call.path = "/api/probe/echo";
    auto head = c.Do(head_call);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(c.Get("/api/probe/echo").new_connections, 0);
    // A reused connection reads a request larger than its first read in pieces.
    auto padded = c.Get("/api/probe/echo?a=1", {"X-Pad: " + std::string(6000, 'p')});
    EXPECT_EQ(padded.status, 200);
    EXPECT_EQ(padded.new_connections, 0);
    EXPECT_EQ((*JsonDecode(padded.body))["res"]["a"], "1");
    // Far larger than one network read, so the body has to be put together from several.
    const std::string text(50000, 't');
    auto posted = c.Post("/api/probe/echo", "{\"t\":\"" + text + "\"}", {"Content-Type: application/json"});
    EXPECT_EQ(posted.new_connections, 0);
    EXPECT_EQ((*JsonDecode(posted.body))["res"]["t"], text);
}

TEST_F(ServerTest, FrontEndPagesAndNotFound) {
    ASSERT_TRUE(Start());
    auto c = Client();
    const auto index = embed::Find("static/index.html");
    const auto login = embed::Find("static/login.html");
    ASSERT_TRUE(index && login);

    // An API call has exactly a module and an action after /api/. With one part less or one more
    // the path counts as a page of the front end, which does its own routing, so the index is
    // sent.
    for (const char* path : {"/", "/sites/list", "/api/probe", "/api/probe/echo/extra", "/static/index.html"}) {
        auto r = c.Get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, index->data) << path;
        EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << path;
        // A browser must not be told to keep the index, because it names the script files of the
        // current build.
        EXPECT_FALSE(r.HasHeader("Cache-Control")) << path;
    }
    EXPECT_EQ(c.Get("/static/login.html").body, login->data);
    // The icon browsers ask for at the root of every site.
    auto icon = c.Get("/favicon.ico");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.Header("Content-Type"), "image/x-icon");
    EXPECT_EQ(icon.Header("Cache-Control"), "public,max-age=86400");
    EXPECT_EQ(icon.body, embed::Find("static/favicon.ico")->data);

    // None of these falls back to the index: an unknown icon, and pages asked for with a method
    // other than GET.
    for (auto [method, path] : {std::pair{"GET", "/other.ico"}, std::pair{"POST", "/static/index.html"},
                                std::pair{"PUT", "/sites"}}) {
        HttpCall call;
        call.method = method;
        call.path = path;
        call.send_body = std::string(method) != "GET";
        auto r = c.Do(call);
        EXPECT_EQ(r.status, 404) << method << " " << path;
        EXPECT_EQ(r.body, kNotFoundPage);
        // Pins the length of the page too, so a change to the shared constant does not go
        // unnoticed.
        EXPECT_EQ(r.body.size(), 138u);
        EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    }
    // A missing file under /static/ gets a plain text line instead of the HTML page.
    auto missing = c.Get("/static/js/none.js");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST_F(ServerTest, ScriptBundleFromItsGzipTwinAndDiskFilesFirst) {
    ASSERT_TRUE(Start());
    auto c = Client();
    // A script bundle of the front end's build (content-hashed name) that has a gzip twin.
    std::string bundle;
    // Embedded names have no leading slash, such as static/assets/..., while request paths do. The
    // slash is added here and taken off again by substr(1) for the lookups below.
    for (std::string_view name : embed::List("static/assets/"))
        if (bundle.empty() && name.ends_with(".js") && embed::Find(std::string(name) + ".gz")) bundle = "/" + std::string(name);
    ASSERT_FALSE(bundle.empty());
    const auto js = embed::Find(bundle.substr(1));
    const auto twin = embed::Find(bundle.substr(1) + ".gz");
    // Both must exist before they are dereferenced in the checks below.
    ASSERT_TRUE(js && twin);

    auto zipped = c.Get(bundle, {"Accept-Encoding: deflate, gzip;q=1.0, br"});
    EXPECT_EQ(zipped.status, 200);
    EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(zipped.Header("Content-Type"), "text/javascript; charset=utf-8");
    // The name contains a hash of the content, so a changed script gets a new name and the old one
    // can be kept for a year.
    EXPECT_EQ(zipped.Header("Cache-Control"), "public,max-age=31536000,immutable");
    // The stored twin goes out byte for byte and nothing is compressed for the request. The next
    // check makes sure that the twin really belongs to the script.
    EXPECT_EQ(zipped.body, twin->data);
    EXPECT_EQ(pl::testing::Gunzip(zipped.body), std::string(js->data));

    auto plain = c.Get(bundle, {"Accept-Encoding: deflate"});
    EXPECT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.HasHeader("Content-Encoding"));
    EXPECT_EQ(plain.body, js->data);
    EXPECT_EQ(plain.Header("Accept-Ranges"), "bytes");

    // A standard file server's answers: one byte range, and not-modified.
    auto part = c.Get(bundle, {"Range: bytes=3-9"});
    EXPECT_EQ(part.status, 206);
    // Both ends are included, so 3-9 is seven bytes.
    EXPECT_EQ(part.body, js->data.substr(3, 7));
    // Sends back the date the server gave before, as a browser does with its cached copy.
    auto unmodified = c.Get(bundle, {"If-Modified-Since: " + plain.Header("Last-Modified")});
    EXPECT_EQ(unmodified.status, 304);
    EXPECT_EQ(unmodified.body, "");
    // Starts 10 bytes past the end, so there is nothing to send and the reply gives the real size
    // instead.
    auto beyond = c.Get(bundle, {"Range: bytes=" + std::to_string(js->data.size() + 10) + "-"});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.Header("Content-Range"), "bytes */" + std::to_string(js->data.size()));

    // Files on disk under ./static win over the compiled-in ones.
    ASSERT_FALSE(common::MkdirAll(home.Home("static/assets")));
    // Written while the server runs, so the disk has to be looked at again for later requests. The
    // embedded gzip twin must not be used now, as it would bring back the old script.
    ASSERT_FALSE(common::WriteFileAtomic(home.Home(bundle.substr(1)), "disk();"));
    ASSERT_FALSE(common::WriteFileAtomic(home.Home("static/index.html"), "<p>disk index</p>"));
    EXPECT_EQ(c.Get(bundle, {"Accept-Encoding: gzip"}).body, "disk();");
    EXPECT_EQ(c.Get("/anything").body, "<p>disk index</p>");
}

TEST_F(ServerTest, AdminPathShowsTheLoginPageUntilLoggedIn) {
    Json cfg = Json::object();
    // The blanks around the path must be trimmed, as the requests below use it without them.
    cfg["admin_path"] = " /entrance ";
    ASSERT_FALSE(common::MkdirAll(home.Home("config")));
    ASSERT_FALSE(Wconfigfile("./config/sysconfig.json", cfg));
    ASSERT_TRUE(Start());
    auto c = Client();
    const auto login = embed::Find("static/login.html");
    const auto index = embed::Find("static/index.html");
    // Without a cookie there is no session, which counts as not logged in.
    EXPECT_EQ(c.Get("/entrance").body, login->data);
    // The cookie's value is the session key, so the test can change the session directly under
    // "browser1".
    const std::string cookie = "Cookie: " + authorization::SID() + "=browser1";
    // A session alone is not enough: its IsLogin has to be true, and the flag is looked at again
    // for the next request.
    ASSERT_FALSE(SetSessionWithKey("browser1", "IsLogin", false));
    EXPECT_EQ(c.Get("/entrance", {cookie}).body, login->data);
    ASSERT_FALSE(SetSessionWithKey("browser1", "IsLogin", true));
    EXPECT_EQ(c.Get("/entrance", {cookie}).body, index->data);
}

TEST_F(ServerTest, UncleanPathsAreRedirected) {
    ASSERT_TRUE(Start());
    auto c = Client();
    // The expected locations keep the query and a trailing slash, drop empty and dot segments and
    // also resolve %2e%2e as "..". The doubled slash at the front must become one, because a
    // browser reads a Location that starts with two as another host.
    struct Case {
        const char* path;
        const char* location;
    } cases[] = {
        {"/static/../api//probe/echo?a=1", "/api/probe/echo?a=1"},
        {"/a/./b/", "/a/b/"},
        {"//evil.example", "/evil.example"},
        {"/x/%2e%2e/y", "/y"},
    };
    for (const auto& cs : cases) {
        HttpCall call;
        call.path = cs.path;
        // curl would otherwise resolve the dots itself and the server would see the clean path.
        call.path_as_is = true;
        auto r = c.Do(call);
        EXPECT_EQ(r.status, 301) << cs.path;
        EXPECT_EQ(r.Header("Location"), cs.location) << cs.path;
    }
    // The redirect comes before the dispatch, so the uncleaned path that names echo does not run
    // it.
    EXPECT_EQ(probe->echoes.load(), 0);
}

TEST_F(ServerTest, HandlerFailuresBecome500AndTheServerGoesOn) {
    int hooks = 0;
    // The hook has to run even though the action throws, exactly once for the one call to boom.
    AfterModuleActionCall("Probe", "Boom", [&] { ++hooks; });
    ASSERT_TRUE(Start());
    auto c = Client();
    for (const char* path : {"/api/probe/boom", "/api/probe/panic", "/api/probe/nothing"}) {
        auto r = c.Get(path, {"Accept-Encoding: gzip"});
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.status, 500) << path;
        // The reply holds none of the error's text; details are shown in debug mode only.
        EXPECT_EQ(r.body, "Internal Server Error\n") << path;
        EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(r.HasHeader("Content-Encoding"));
        // Asks for a normal reply after each kind of failure, on the same client.
        EXPECT_EQ(c.Get("/api/probe/echo").status, 200);
    }
    EXPECT_EQ(hooks, 1);
    // No request-log line for a failed request.
    for (const auto& line : LogLines()) EXPECT_NE(line[3], "/api/probe/boom");
}

TEST_F(ServerTest, DebugModeShowsTheTrace) {
    ASSERT_FALSE(common::MkdirAll(home.Home("data")));
    // The file has to exist before the mode is first asked for, because the answer is then kept
    // for the whole process. Run after other tests, this one may therefore be skipped.
    ASSERT_FALSE(common::WriteFileAtomic(home.Home("data/.debug"), ""));
    if (!IsDebug()) GTEST_SKIP() << "debug mode was fixed earlier in this process";
    ASSERT_TRUE(Start());
    auto r = Client().Get("/api/probe/panic");
    EXPECT_EQ(r.status, 500);
    // Searching backwards from position 0 can match only at the start, so this checks a prefix
    // without scanning the body. The trace follows the message.
    EXPECT_EQ(r.body.rfind("handler gave up\n", 0), 0u) << r.body;
}

TEST_F(ServerTest, DownloadsWithRanges) {
    std::string content;
    for (int i = 0; i < 1000; ++i) content += static_cast<char>('A' + i % 26);
    probe->file = home.Home("data.bin");
    ASSERT_FALSE(common::WriteFileAtomic(probe->file, content));
    ASSERT_TRUE(Start());
    auto c = Client();
    // The same ranges as in the tests of the reply itself, now through the real server, where its
    // own headers and the gzip choice could interfere.
    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::string body;
    } cases[] = {
        {"", 200, "", content},
        {"bytes=0-499", 206, "bytes 0-499/1000", content.substr(0, 500)},
        {"bytes=500-", 206, "bytes 500-999/1000", content.substr(500)},
        {"bytes=-100", 206, "bytes 0-100/1000", content.substr(0, 101)},
        {"bytes=600-100", 416, "bytes */1000", ""},
        {"bytes=1000-", 416, "bytes */1000", ""},
    };
    for (const auto& cs : cases) {
        std::vector<std::string> h = {"Accept-Encoding: gzip"};  // downloads are never compressed
        if (!cs.range.empty()) h.push_back("Range: " + cs.range);
        auto r = c.Get("/api/probe/file", h);
        EXPECT_EQ(r.status, cs.status) << cs.range;
        EXPECT_EQ(r.Header("Content-Range"), cs.content_range) << cs.range;
        EXPECT_EQ(r.body, cs.body) << cs.range;
        EXPECT_FALSE(r.HasHeader("Content-Encoding"));
        EXPECT_EQ(r.Header("Content-Disposition"), "attachment;filename=data+file.bin");
    }

    // A file larger than the reply buffer streams with its declared length.
    std::string big;
    // The pattern runs through all 256 byte values, zero bytes and newlines included, so a path
    // that treats the file as text would be noticed.
    for (int i = 0; i < 5 * 1024 * 1024 + 3; ++i) big += static_cast<char>(i * 7 % 256);
    ASSERT_FALSE(common::WriteFileAtomic(probe->file, big));
    auto r = c.Get("/api/probe/file");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(big.size()));
    // Compared as a plain condition, so a failure does not print several megabytes.
    EXPECT_TRUE(r.body == big);
    EXPECT_EQ(c.Get("/api/probe/echo").new_connections, 0);  // the connection stays usable
}

TEST_F(ServerTest, OversizedBodiesGet413BeforeTheyAreRead) {
    // The limit is read while the server starts, so the variable can be removed right after Start
    // and does not reach other tests.
    setenv("PALISOR_MAX_REQUEST_BODY", "1048576", 1);
    ASSERT_TRUE(Start());
    unsetenv("PALISOR_MAX_REQUEST_BODY");
    const std::string body(2 * 1024 * 1024, 'x');
    // With the first header the client waits for permission before it sends the body. An empty
    // "Expect:" makes curl drop the header and send at once, so the refusal meets a body already
    // on its way.
    for (const char* expect : {"Expect: 100-continue", "Expect:"}) {
        auto c = Client();
        auto r = c.Post("/api/probe/echo", body, {expect, "Content-Type: application/octet-stream"});
        EXPECT_EQ(r.status, 413) << expect << " " << r.error;
    }
    {
        auto c = Client();
        // A chunked request declares no length, so the limit can only be noticed by counting what
        // arrives.
        auto r = c.Post("/api/probe/echo", body, {"Transfer-Encoding: chunked", "Expect:"});
        EXPECT_EQ(r.status, 413) << r.error;
    }
    EXPECT_EQ(probe->echoes.load(), 0);
    auto c = Client();
    // Half the limit passes, and the handler sees the whole body.
    auto ok = c.Post("/api/probe/echo", std::string(512 * 1024, 'y'), {"Content-Type: text/plain"});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ((*JsonDecode(ok.body))["res"]["_size"], 512 * 1024);
}

TEST_F(ServerTest, GuardsRunInOrderAndTheLogLineIsWritten) {
    std::vector<std::string> order;
    std::mutex mu;
    // Guards run on the server's threads, so both lock mu before they touch order. The first lets
    // everything pass; the second stops one path by returning false after it has written the reply
    // itself.
    ASSERT_TRUE(Start([&](Server& s) {
        s.Before([&](ResponseWriter& w, Request& r) {
            std::lock_guard lk(mu);
            order.push_back("first " + r.path);
            // A guard gets the writer that counts for the log, so what a guard sends is logged
            // like a handler's reply.
            EXPECT_NE(dynamic_cast<LoggingResponseWriter*>(&w), nullptr);
            return true;
        });
        s.Before([&](ResponseWriter& w, Request& r) {
            std::lock_guard lk(mu);
            order.push_back("second " + r.path);
            if (r.path != "/api/probe/refuse") return true;
            (void)Html(w, "blocked", 403);
            return false;
        });
    }));
    auto c = Client();
    auto blocked = c.Get("/api/probe/refuse", {"User-Agent: tester/1.0"});
    EXPECT_EQ(blocked.status, 403);
    EXPECT_EQ(blocked.body, "blocked");
    // The request comes from loopback, so the forwarded header is believed. "unknown" is no
    // address and is passed over for the next entry.
    auto ok = c.Post("/api/probe/echo", "abc", {"User-Agent: tester/1.0", "X-Forwarded-For: unknown, 198.51.100.7"});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ((*JsonDecode(ok.body))["res"]["_ip"], "198.51.100.7");  // through a loopback proxy

    // The cluster endpoint skips the guards and the log.
    auto cl = c.Post("/api/cluster/main", "{}", {"Content-Type: application/json"});
    EXPECT_EQ(cl.status, 200);
    EXPECT_EQ(cluster->calls.load(), 1);
    {
        std::lock_guard lk(mu);
        // The first guard also saw the request that the second one stopped, and neither saw the
        // cluster call.
        EXPECT_EQ(order, (std::vector<std::string>{"first /api/probe/refuse", "second /api/probe/refuse",
                                                   "first /api/probe/echo", "second /api/probe/echo"}));
    }

    auto lines = LogLines();
    // The blocked request is logged as well; the cluster call is not.
    ASSERT_EQ(lines.size(), 2u);
    const Json& b = lines[0];
    ASSERT_EQ(b.size(), 9u);
    EXPECT_TRUE(b[0].is_string());
    EXPECT_EQ(b[0].get<std::string>().size(), 19u);  // yyyy-mm-dd hh:mm:ss
    EXPECT_EQ(b[1], "GET");
    EXPECT_EQ(b[2], 403);
    EXPECT_EQ(b[3], "/api/probe/refuse");
    // The client's port changes from run to run, so only the address and the colon are compared.
    EXPECT_EQ(b[4].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    EXPECT_GE(b[5].get<int64_t>(), 0);
    // The sizes follow: no request body here, then 7 bytes of reply for "blocked". The POST below
    // sent "abc" and so has 3.
    EXPECT_EQ(b[6], 0);
    EXPECT_EQ(b[7], 7);
    EXPECT_EQ(b[8], "tester/1.0");
    const Json& e = lines[1];
    EXPECT_EQ(e[1], "POST");
    EXPECT_EQ(e[2], 200);
    // The log uses the forwarded address, not that of the proxy.
    EXPECT_EQ(e[4].get<std::string>().rfind("198.51.100.7:", 0), 0u);
    EXPECT_EQ(e[6], 3);
    EXPECT_EQ(e[7].get<int64_t>(), static_cast<int64_t>(ok.body.size()));
}

TEST_F(ServerTest, IPv6ClientIsLoggedWithoutBrackets) {
    if (!Start({}, "[::1]:0")) GTEST_SKIP() << "no IPv6 loopback here";
    auto r = Client().Get("/api/probe/echo");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ((*JsonDecode(r.body))["res"]["_ip"], "::1");
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    // The entry has the form "::1:" and then the port. The port starts at position 4, and stoi
    // throws if there is no number.
    const std::string who = lines[0][4].get<std::string>();
    EXPECT_EQ(who.rfind("::1:", 0), 0u) << who;
    EXPECT_GT(std::stoi(who.substr(4)), 0);
}

TEST_F(ServerTest, TlsVersionAndKeyForms) {
    // PKCS #1 content under the "PRIVATE KEY" label is recognised by its content.
    ASSERT_FALSE(common::WriteFileAtomic(key_file, cert.Pkcs1UnderPkcs8LabelPem(), 0600));
    ASSERT_TRUE(Start());
    auto c = Client();
    EXPECT_EQ(c.Get("/api/probe/echo").status, 200);
    // A client held to TLS 1.2 fails in the handshake, so there is no HTTP status and it stays 0.
    HttpCall old;
    old.path = "/api/probe/echo";
    old.tls12_only = true;
    auto refused = c.Do(old);
    EXPECT_NE(refused.code, CURLE_OK);  // TLS 1.3 at least
    EXPECT_EQ(refused.status, 0);

    // The port is taken: a second server cannot start.
    Server second;
    second.Addr = "127.0.0.1:" + std::to_string(server->Port());
    second.CertificatePemFile = cert_file;
    second.PrivateKeyPemFile = key_file;
    EXPECT_TRUE(second.Listen());
    // Needed before the next Start: assigning to a runner that has not been joined would end the
    // process.
    Stop();

    ASSERT_FALSE(common::WriteFileAtomic(key_file, cert.Pkcs1Pem(), 0600));
    ASSERT_TRUE(Start());
    EXPECT_EQ(Client().Get("/api/probe/echo").status, 200);
    Stop();

    // A well-formed key that does not belong to the certificate has to be found at the start, not
    // at the first handshake.
    pl::testing::TestCert other;
    ASSERT_FALSE(common::WriteFileAtomic(key_file, other.Pkcs8Pem(), 0600));
    EXPECT_FALSE(Start());  // key of another certificate
    // Listen failed before a runner was started, so there is no thread to join.
    server.reset();
    ASSERT_FALSE(common::WriteFileAtomic(key_file, "not a key", 0600));
    EXPECT_FALSE(Start());
    server.reset();
}

TEST_F(ServerTest, AdminRequestsAnswerWhile500ConnectionsAreHeld) {
    ASSERT_TRUE(Start());
    constexpr int kHeld = 500;
    // Sized before the thread starts and filled by it alone; this thread reads them only after the
    // join.
    std::vector<long> statuses(kHeld, 0);
    std::vector<std::string> bodies(kHeld);
    std::thread holders([&] { MultiGet("/api/probe/hold", statuses, bodies); });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Waits until the handlers are really inside Hold, since open connections alone would not show
    // that the server is busy.
    while (probe->held.load() < kHeld && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(probe->held.load(), kHeld);

    // Every held handler is still waiting; admin requests, several at once, are answered all
    // the same.
    std::atomic<int> answered{0};
    std::vector<std::thread> admins;
    // Eight clients with five calls each give the 40 answers expected below.
    for (int t = 0; t < 8; ++t) {
        admins.emplace_back([&, t] {
            auto c = Client();
            for (int i = 0; i < 5; ++i) {
                HttpCall call;
                // The number differs for all 40 calls, such as 74 for the last client's last one,
                // so a reply that went to the wrong caller is not counted.
                call.path = "/api/probe/echo?i=" + std::to_string(t * 10 + i);
                // Far shorter than the 90 seconds of Hold, so an answer that came only after the
                // held requests gave up would count as a failure.
                call.timeout_seconds = 20;
                auto r = c.Do(call);
                if (r.status == 200 && (*JsonDecode(r.body))["res"]["i"] == std::to_string(t * 10 + i)) ++answered;
            }
        });
    }
    for (auto& a : admins) a.join();
    EXPECT_EQ(answered.load(), 40);
    EXPECT_EQ(probe->held.load(), kHeld);

    probe->Release();
    holders.join();
    int ok = 0;
    // The body is decoded only if the status is 200, as a failed transfer may have left it empty.
    for (int i = 0; i < kHeld; ++i) ok += statuses[i] == 200 && (*JsonDecode(bodies[i]))["res"] == "held";
    EXPECT_EQ(ok, kHeld);
}

// Reads the kernel's count from the line "Threads:", whose label is eight characters long; stoi
// skips the blanks after it. Gives -1 if there is no such line.
int ThreadsOfThisProcess() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Requests that wait for an event hold no thread: 300 of them wait while the thread count stays
// within the bounded pool, ordinary requests are answered meanwhile, and each gets its answer
// (with the answer's own status) once it comes. An in-process call waits for the answer instead.
TEST_F(ServerTest, AsyncRepliesWaitWithoutAThread) {
    ASSERT_TRUE(Start());
    // One request first, so threads that start with the first use are already part of the count.
    ASSERT_EQ(Client().Get("/api/probe/echo").status, 200);
    const int before = ThreadsOfThisProcess();
    constexpr size_t kWaiting = 300;
    std::vector<long> statuses(kWaiting, 0);
    std::vector<std::string> bodies(kWaiting);
    std::thread waiting([&] { MultiGet("/api/probe/later", statuses, bodies); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (probe->Waiting() < kWaiting && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(probe->Waiting(), kWaiting);
    EXPECT_LT(ThreadsOfThisProcess(), before + 70);  // the client's thread and at most the pool
    EXPECT_EQ(Client().Get("/api/probe/echo?x=1").status, 200);

    // No lock is needed here, as the requests have all arrived and nothing adds to the list. Even
    // entries get their index with 200, odd ones a refusal with 400, 150 of each.
    for (size_t i = 0; i < kWaiting; ++i)
        probe->later[i]->Resolve(i % 2 ? ResponsePtr(Fail("later no")) : ResponsePtr(Success(Json(static_cast<int64_t>(i)))));
    // An answer can be given once; the second try is turned down and the first one stands.
    EXPECT_FALSE(probe->later[0]->Resolve(Success("twice")));
    waiting.join();
    // The index in later is the order of arrival, so a number cannot be matched to a client's
    // position. A set of 150 different numbers still proves that none was lost or delivered twice.
    std::set<int64_t> answered;
    size_t refused = 0;
    for (size_t i = 0; i < kWaiting; ++i) {
        auto v = JsonDecode(bodies[i]);
        ASSERT_TRUE(v.ok()) << bodies[i];
        if (statuses[i] == 400 && (*v)["res"] == "later no") ++refused;
        else if (statuses[i] == 200 && (*v)["res"].is_number_integer()) answered.insert((*v)["res"].get<int64_t>());
    }
    EXPECT_EQ(refused, kWaiting / 2);
    EXPECT_EQ(answered.size(), kWaiting / 2);
    // Each was logged once its answer went out.
    size_t logged = 0;
    for (const auto& line : LogLines()) logged += line[3] == "/api/probe/later";
    EXPECT_EQ(logged, kWaiting);

    // The call adds one more entry to later, which is why the answer goes to the last one.
    auto r = CallModuleActionSimulate("Probe", "Later", Json::object());
    ASSERT_TRUE(r.ok());
    // Answered from another thread, because WriteResponse below blocks this one until the answer
    // is there.
    std::thread answer([&] { probe->later.back()->Resolve(Fail("in process")); });
    pl::testing::RecordingWriter w;
    EXPECT_FALSE((*r)->WriteResponse(w, 200));
    answer.join();
    // The caller passed 200, but the status of the answer itself is written.
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ((*JsonDecode(w.body))["res"], "in process");
}

// A TLS client on a plain blocking socket, to play a slow or silent browser.
class RawTlsClient {
public:
    // A failed connect or handshake leaves ok() false and may leave no TLS object at all, so
    // callers check ok() before they send or read.
    explicit RawTlsClient(int port) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{20, 0};  // no read waits longer than this
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        ok_ = SSL_connect(ssl_) == 1;
    }
    ~RawTlsClient() {
        // The TLS object does not own the descriptor given to it by SSL_set_fd, so the socket is
        // closed separately.
        if (ssl_) SSL_free(ssl_);
        close(fd_);
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    // Whether all of s went out.
    bool Send(const std::string& s) { return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size()); }
    // One read: the content of at most one TLS record.
    std::string ReadRecord() {
        // Larger than the 16,384 bytes a TLS record can carry, so one read never cuts a record
        // short.
        std::string buf(1 << 16, '\0');
        const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
        // An error or a closed connection gives an empty text.
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    // Reads until the server closes the connection (true) or a read times out (false).
    bool ReadUntilClosed(std::string* got = nullptr) {
        char buf[4096];
        for (;;) {
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                if (got) got->append(buf, static_cast<size_t>(n));
                continue;
            }
            // Must follow the read directly, because the result depends on the state that the last
            // call left behind.
            int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_ZERO_RETURN) return true;
            if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            return true;  // reset or truncated: closed all the same
        }
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
};

TEST_F(ServerTest, SlowAndIdleClientsAreCutButSlowHandlersAreNot) {
    ASSERT_TRUE(Start([](Server& s) {
        // Short limits keep the test quick: one for a header that is not finished, one for a
        // connection with no request on it.
        s.Options.header_timeout = std::chrono::seconds(1);
        s.Options.idle_timeout = std::chrono::seconds(1);
    }));
    {
        RawTlsClient slow(server->Port());
        ASSERT_TRUE(slow.ok());
        slow.Send("GET /api/probe/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finishes its header
        EXPECT_TRUE(slow.ReadUntilClosed());
    }
    {
        RawTlsClient idle(server->Port());
        ASSERT_TRUE(idle.ok());
        // Does not ask for the connection to be closed, so it stays open after the reply until the
        // idle limit ends it.
        idle.Send("GET /api/probe/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::string got;
        EXPECT_TRUE(idle.ReadUntilClosed(&got));  // answered, then closed once idle
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    }
    // A handler may take longer than any of the limits.
    std::thread opener([&] {
        // 2.5 seconds is past both limits of one second, so a limit wrongly applied to a running
        // handler would cut the reply off.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        probe->Release();
    });
    auto r = Client().Get("/api/probe/hold");
    opener.join();
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ((*JsonDecode(r.body))["res"], "held");
}

// A client that sends its whole body before it reads (as many do) still gets the 413 reply in
// the usual JSON form: the rest of the body is read and dropped, not cut off by a reset.
// A reply's head goes out in the record that starts its body, and a large body fills whole
// records: one encryption and one send fewer per reply.
TEST_F(ServerTest, TheHeadSharesTheFirstRecordWithTheBody) {
    ASSERT_TRUE(Start());
    std::string bundle;
    // Over 40,000 bytes means more than two full records, so the body cannot fit into the first
    // one together with the head.
    for (std::string_view name : embed::List("static/assets/"))
        if (bundle.empty() && name.ends_with(".js") && embed::Find(name)->data.size() > 40000) bundle = std::string(name);
    ASSERT_FALSE(bundle.empty());
    const std::string_view js = embed::Find(bundle)->data;
    const struct {
        const char* name;
        std::string path;
        std::string_view body;  // empty: a small JSON body, looked at as it comes
    } cases[] = {{"static file", "/" + bundle, js}, {"JSON", "/api/probe/echo", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawTlsClient tls(server->Port());
        ASSERT_TRUE(tls.ok());
        // Asks the server to close after the reply, so the end of the body is the end of the
        // connection.
        ASSERT_TRUE(tls.Send("GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        const std::string first = tls.ReadRecord();
        const size_t head_end = first.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << first;
        EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
        // The four characters are the blank line that ends the head; anything beyond them is body.
        EXPECT_GT(first.size(), head_end + 4) << "the head came alone";
        std::string rest;
        EXPECT_TRUE(tls.ReadUntilClosed(&rest));
        const std::string body = first.substr(head_end + 4) + rest;
        if (!c.body.empty()) {
            // 16,384 bytes is the most a TLS record may carry, so the head and the first part of
            // the script filled it completely.
            EXPECT_EQ(first.size(), 16384u);
            EXPECT_TRUE(body == c.body) << body.size() << " bytes instead of " << c.body.size();
        } else {
            // A small reply fits into one record, head and body together.
            EXPECT_TRUE(rest.empty());
            EXPECT_TRUE(JsonDecode(body).ok()) << body;
        }
    }
}

TEST_F(ServerTest, AnOversizedBodySentWholeGetsItsAnswer) {
    std::signal(SIGPIPE, SIG_IGN);  // a reset connection fails the write instead of ending the test
    setenv("PALISOR_MAX_REQUEST_BODY", "1048576", 1);
    ASSERT_TRUE(Start());
    unsetenv("PALISOR_MAX_REQUEST_BODY");
    RawTlsClient c(server->Port());
    ASSERT_TRUE(c.ok());
    // Far more than the socket buffers can be expected to hold, so the send completes only if the
    // server goes on reading after it has decided to refuse.
    const std::string body(32 * 1024 * 1024, 'x');
    EXPECT_TRUE(c.Send("POST /api/probe/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    std::string got;
    EXPECT_TRUE(c.ReadUntilClosed(&got));
    // The reply must be a proper 413 from its first byte, even though the client began to read
    // only after its last byte was sent.
    ASSERT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find("Content-Type: application/json"), std::string::npos) << got;
    auto reply = JsonDecode(got.substr(got.find("\r\n\r\n") + 4));
    ASSERT_TRUE(reply.ok()) << got;
    EXPECT_EQ((*reply)["code"], -1);
    // The limit of 1,048,576 bytes is shown to the user as 1 MB.
    EXPECT_EQ((*reply)["res"], "请求内容超过大小上限（1 MB）");
    EXPECT_EQ(probe->echoes.load(), 0);
}

TEST(ServerErrorLog, HandshakeNoiseIsDropped) {
    ::testing::internal::CaptureStdout();
    // Three kinds of failed handshake, one with a newline at its end, must print nothing. Only the
    // fourth message is kept, with its blanks trimmed and one newline added.
    ServerErrorLog("http: TLS handshake error from 1.2.3.4:5: EOF");
    ServerErrorLog("http: TLS handshake error from 1.2.3.4:5: first record does not look like a TLS handshake\n");
    ServerErrorLog("http: TLS handshake error from 1.2.3.4:5: remote error: tls: unknown certificate");
    ServerErrorLog("  http: Accept error: too many open files  ");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The 20 characters before the message are the timestamp and a blank. Its digits vary, so only
    // the length and the slash after the year are checked.
    ASSERT_EQ(out.size(), 20u + std::string("http: Accept error: too many open files\n").size()) << out;
    EXPECT_EQ(out.substr(20), "http: Accept error: too many open files\n");
    EXPECT_EQ(out[4], '/');
}

TEST(StaticPaths, WhichFileARequestStandsFor) {
    pl::testing::TempHome home;
    // The test creates none of these files, so the result says which file a path stands for, not
    // that it exists. Paths without a known suffix lead to the index, and methods other than GET
    // find nothing.
    struct Case {
        const char* method;
        const char* path;
        std::string file;  // "" when nothing is found
    } cases[] = {
        {"GET", "/", "static/index.html"},
        {"GET", "/sites/edit", "static/index.html"},
        {"GET", "/static/js/app.js", "static/js/app.js"},
        {"GET", "/static/css/a.css", "static/css/a.css"},
        {"GET", "/favicon.ico", "static/favicon.ico"},  // browsers ask for it at the root
        {"GET", "/js/app.JS", "static/index.html"},  // suffixes are case-sensitive
        {"POST", "/static/index.html", ""},
        {"HEAD", "/", ""},
    };
    for (const auto& c : cases) {
        Request r;
        r.method = c.method;
        // Set through the request's own parser, so the path has the form it has in a real request.
        ASSERT_FALSE(r.SetTarget(c.path));
        auto [file, found] = ParseStaticResourcePath(r);
        EXPECT_EQ(found, !c.file.empty()) << c.method << " " << c.path;
        if (found) {
            // The result is an absolute path below the current home.
            EXPECT_EQ(file, common::AbsPath("./" + c.file)) << c.path;
        }
    }
}

}  // namespace
}  // namespace pl::core
