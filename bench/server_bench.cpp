// The console's HTTPS server with one small JSON action.
//
//   bench_server_bench --serve --cert C --key K [--port N] [--io-threads N]
//       serves /api/bench/ping (a small JSON reply) and /api/bench/hold?secs=N (answers after N
//       seconds) until SIGINT or SIGTERM; prints "listening <port>" once ready. bench/server_bench.sh
//       drives it with wrk next to nginx.
//   bench_server_bench [benchmark flags]
//       in-process figures with libcurl: keep-alive requests and requests on new connections.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/registry.h"
#include "core/request.h"
#include "core/response.h"
#include "core/server.h"
#include "support/bench_https_server.h"

namespace {

using namespace pl::core;

// Puts one module, Bench, behind either a standalone HTTPS server or a set of libcurl benchmarks
// in the same process; main picks the mode by whether --serve is present. Both modes call
// RegisterBench before their server starts: Serve does it directly, and the benchmarks do it in
// the InProcess constructor. The benchmarks share the one server that Shared() builds on first
// use, while each run of a benchmark function takes its own curl handle from NewHandle. In serve
// mode a second thread runs the server and the main thread waits for a signal to stop it.
struct Bench {
    ResponsePtr Ping(Request&) {
        pl::Json v = pl::Json::object();
        v["pong"] = true;
        v["service"] = "palisor";
        return Success(v);
    }
    ResponsePtr Hold(Request& r) {
        auto p = GetParamsFromRequest(r);
        int secs = 30;
        // Only a string value is used, so secs=5 sleeps 5 seconds while a JSON number leaves the
        // default of 30. Text that is not a number becomes 0 and is answered at once.
        if (p.ok() && p->contains("secs") && (*p)["secs"].is_string()) secs = std::atoi((*p)["secs"].get<std::string>().c_str());
        std::this_thread::sleep_for(std::chrono::seconds(secs));
        return Success("held");
    }
};

void RegisterBench() {
    // Static, so the pointer handed to RegisterModule stays valid after this function returns.
    static Bench bench;
    RegisterModule(&bench, "Bench", {PL_METHOD(Bench, Ping), PL_METHOD(Bench, Hold)});
}

std::string Arg(int argc, char** argv, const char* name, const char* fallback) {
    // Stopping at i + 1 < argc makes a name given last, with no value after it, yield the
    // fallback.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

bool Flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

int Serve(int argc, char** argv) {
    RegisterBench();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread made from here on leaves them to sigwait

    Server server;
    // Port 0 lets the kernel choose a free port, which is why the ready line prints server.Port()
    // and not the flag.
    server.Addr = "127.0.0.1:" + Arg(argc, argv, "--port", "0");
    server.CertificatePemFile = Arg(argc, argv, "--cert", "");
    server.PrivateKeyPemFile = Arg(argc, argv, "--key", "");
    server.Options.io_threads = std::atoi(Arg(argc, argv, "--io-threads", "0").c_str());
    if (auto e = server.Listen()) {
        std::fprintf(stderr, "listen: %s\n", e.Error().c_str());
        return 1;
    }
    std::thread runner([&] {
        if (auto e = server.Run()) std::fprintf(stderr, "run: %s\n", e.Error().c_str());
    });
    std::printf("listening %d\n", server.Port());
    // Stdout into a pipe is fully buffered, so without the flush a waiting script would not see
    // the ready line.
    std::fflush(stdout);
    int sig = 0;
    // A signal that arrived before this call stays pending because it is blocked, so an early stop
    // is not lost.
    sigwait(&set, &sig);
    server.Shutdown();
    runner.join();
    return 0;
}

// ---- in-process figures ----

struct InProcess {
    pl::bench::BenchHttpsServer https{"palisor-bench"};

    InProcess() {
        RegisterBench();
        https.Start();
    }
    const std::string& base() const { return https.base(); }
};

InProcess& Shared() {
    static InProcess p;
    return p;
}

// Returning fewer bytes than s * n would make libcurl fail the transfer.
size_t Discard(char*, size_t s, size_t n, void*) { return s * n; }

CURL* NewHandle(const std::string& url) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    return h;
}

void BM_PingKeepAlive(benchmark::State& state) {
    CURL* h = NewHandle(Shared().base() + "/api/bench/ping");
    // The handle outlives the loop, so its open connection is reused and the handshake is normally
    // paid once.
    for (auto _ : state) {
        if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
    }
    curl_easy_cleanup(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingKeepAlive)->Threads(1)->Threads(4)->UseRealTime();

void BM_PingNewConnection(benchmark::State& state) {
    CURL* h = NewHandle(Shared().base() + "/api/bench/ping");
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    for (auto _ : state) {
        if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
    }
    curl_easy_cleanup(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingNewConnection)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Tested before benchmark::Initialize, so the library does not see the serve flags.
    if (Flag(argc, argv, "--serve")) return Serve(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    (void)Shared();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
