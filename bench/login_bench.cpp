// Logins per second end to end: HTTPS on 127.0.0.1, the seven guards, the password check on
// SQLite, the token, the operation-log row and the session.
//
//   bench_login_bench [benchmark flags]
//
// Every request comes from another client address (X-Forwarded-For through the loopback
// peer), so the rate limit of 59 calls per minute and address does not cut the run short.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/config.h"
#include "core/guards.h"
#include "core/jwt/jwt.h"
#include "core/server.h"
#include "modules/multi.h"
#include "modules/user.h"
#include "providers/sqlite.h"
#include "public/access/access.h"
#include "public/code.h"
#include "public/convert.h"
#include "public/database.h"
#include "support/bench_https_server.h"

namespace {

using namespace pl;

// The server object exists before the constructor body runs, but it is started in the last step,
// when the config files, the database, the user row and the routes are in place. A request can
// therefore never meet a half-built console.
struct Console {
    bench::BenchHttpsServer https{"palisor-login-bench"};

    Console() {
        bench::CheckSetup(common::MkdirAll(common::AbsPath("./config")));
        bench::CheckSetup(common::MkdirAll(common::AbsPath("./data")));
        bench::CheckSetup(common::WriteFileAtomic(common::AbsPath("./config/sqlite.json"),
                                                  R"({"default": {"DbFile": "data/console.db", "PreFix": "pl_"}})", 0644));
        bench::CheckSetup(core::Wconfigfile(
            "./config/sysconfig.json",
            JsonDecode(R"({"accept_ip": [], "accept_domain": "", "admin_path": "", "language": "CN"})").value()));
        bench::CheckSetup(providers::sqliteProvider::CreateDatabases());
        access::Init();
        bench::CheckSetup(jwt::Init());
        pub::SetCaptchaSettingsForTest(pub::DefaultCaptchaConfig());
        Json user = Json::object();
        user["username"] = "admin";
        user["salt"] = "bench";
        // The hash has to come from the same password that Login sends and the same salt that is
        // stored one line above. If one of them changes alone, the right-password run gets
        // refused.
        user["md5_passwd"] = pub::StringMd5WithSalt("Admin#123", "bench");
        if (!pub::S("users").Insert(user).ok()) bench::SetupFailed("insert user");
        modules::RegisterUser();
        modules::RegisterMulti();
        https.Start([](core::Server& s) { core::registerMiddlewares(s); });
    }
    const std::string& base() const { return https.base(); }
};

// main calls this once before the benchmarks start, so the setup is neither timed nor raced for by
// the benchmark threads.
Console& Shared() {
    static Console c;
    return c;
}

// libcurl may deliver one reply in several pieces, so each is appended. Returning any number other
// than the size received would make libcurl abort the transfer.
size_t Keep(char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
}

// Shared by the benchmark threads. The atomic step gives each request its own number, even with
// four threads drawing at once.
std::atomic<uint32_t> g_next_ip{1};

// A fresh client address for each request: 10.x.y.z.
std::string NextIp() {
    const uint32_t n = g_next_ip.fetch_add(1);
    return "10." + std::to_string((n >> 16) & 0xff) + "." + std::to_string((n >> 8) & 0xff) + "." +
           std::to_string(n & 0xff);
}

void Login(benchmark::State& state, bool right_password) {
    // Each benchmark thread runs this function with a handle of its own, since a curl handle must
    // not be used by two threads at once.
    CURL* h = curl_easy_init();
    const std::string url = Shared().base() + "/api/user/login";
    const std::string body = right_password ? R"({"username":"admin","password":"Admin#123"})"
                                            : R"({"username":"admin","password":"wrong"})";
    std::string reply;
    for (auto _ : state) {
        // A reset clears the options but keeps the open connection, which is what makes this a
        // keep-alive measurement. It is also why the options are set again in each pass.
        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // Makes the request a POST. libcurl keeps the pointer without copying the text, so body
        // has to outlive the transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Keep);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, ("X-Forwarded-For: " + NextIp()).c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        reply.clear();
        const CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // The list must live until the transfer is over. Freeing it before the check below means
        // the break leaves nothing behind.
        curl_slist_free_all(headers);
        // A wrong password is expected to answer 400, so in that run a 200 is the failure. Without
        // any response the status stays 0.
        if (rc != CURLE_OK || status != (right_password ? 200 : 400)) {
            state.SkipWithError(("login failed: " + std::to_string(status) + " " + reply).c_str());
            break;
        }
    }
    curl_easy_cleanup(h);
    state.SetItemsProcessed(state.iterations());
}

void BM_LoginKeepAlive(benchmark::State& state) { Login(state, true); }
BENCHMARK(BM_LoginKeepAlive)->Threads(1)->Threads(4)->UseRealTime();

void BM_WrongPasswordKeepAlive(benchmark::State& state) { Login(state, false); }
BENCHMARK(BM_WrongPasswordKeepAlive)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Global curl setup comes first, before the server or the benchmark starts further threads.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    (void)Shared();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("items_per_second above = logins per second over HTTPS (guards, SQLite, token, log row)\n");
    return 0;
}
