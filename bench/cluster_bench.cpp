// The master's cost of many connected nodes: 500 simulated nodes each hold a long poll on
// /api/cluster/main (driven from one client thread, so the process's threads are the master's),
// and the figures are printed beside the same master with no node connected:
//  - the process's thread count and resident memory;
//  - the latency of an admin request (median and p99 of 200 sequential calls).
//   make bench   (needs the PALISOR_TEST_MYSQL_* variables of scripts/test-services.sh)
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cache/cache.h"
#include "core/common/context.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/registry.h"
#include "core/server.h"
#include "modules/cluster.h"
#include "providers/mysql.h"
#include "public/cluster_core/event_bus.h"
#include "public/cluster_core/link_tokens.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/database.h"
#include "public/db/connection.h"
#include "public/db/mysql.h"
#include "public/http.h"
#include "support/mysql_env.h"
#include "support/test_cert.h"

namespace {

using namespace pl;
using Clock = std::chrono::steady_clock;

// Runs a real server and its simulated nodes in one process and compares two states of it. main
// sets up a temporary home, a database and a certificate, starts the server on its own thread and
// takes the idle readings. Pollers then opens the pulls, and the same readings are taken again
// once the cache shows them held. The order matters: idle readings come before Pollers::Start, and
// teardown goes from the clients to the server to the database.
constexpr int kNodes = 500;
constexpr int kAdminCalls = 200;

// An endpoint that does no work of its own, so the latency measured through it is that of the
// request path.
struct Ping {
    core::ResponsePtr Now(core::Request&) { return core::Success("pong"); }
};

// Linux keeps one directory per thread under /proc/self/task, so counting the entries counts the
// threads.
long Threads() {
    long n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++n;
    return n;
}

// The offset 6 is the length of "VmRSS:"; atol skips the blanks after it and stops at the unit.
// The result is 0 if the line isn't found.
long RssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Median and p99 of sequential admin calls, in microseconds.
std::pair<double, double> AdminLatency(const std::string& url, const std::string& pin) {
    pub::HttpClient c;
    c.pinned_sha256 = pin;
    std::vector<double> us;
    for (int i = 0; i < kAdminCalls; ++i) {
        const auto t0 = Clock::now();
        // Made anew for each call, so the ten seconds limit one call and not the whole series.
        const Context ctx = Context::WithTimeout(std::chrono::seconds(10));
        auto r = c.Do("POST", url, {{"Content-Type", "application/json"}}, "{}", &ctx);
        if (!r.ok()) std::fprintf(stderr, "admin call: %s\n", r.err().Error().c_str());
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    // With 200 sorted samples the median is index 100 and p99 is index 200 * 99 / 100 = 198, the
    // second largest value.
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// kNodes pulls held open at once from one thread (curl multi); they stay open until Stop.
struct Pollers {
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> easy;
    std::vector<std::string> bodies;
    std::vector<curl_slist*> headers;
    std::atomic<bool> stop{false};
    std::thread driver;

    void Start(const std::string& url, const std::vector<std::string>& tokens) {
        // Sized once before the loop because curl keeps the pointer passed as CURLOPT_POSTFIELDS
        // and doesn't copy the text. The strings must stay in place and unchanged while the
        // transfers run.
        bodies.resize(tokens.size());
        for (size_t i = 0; i < tokens.size(); ++i) {
            cluster_core::ClusterMessage m;
            m.Status = true;
            m.Uri = "Pull";
            char sid[33];
            // Node ids start at 1 and are padded to 32 hex digits: the last node, i = 499, ends in
            // 1f4. The buffer has one more byte for the terminator.
            std::snprintf(sid, sizeof sid, "%032x", static_cast<unsigned>(i + 1));
            m.Sid = sid;
            m.Secret = tokens[i];
            bodies[i] = JsonEncode(ToJson(m)).value();
            CURL* h = curl_easy_init();
            curl_slist* hs = curl_slist_append(nullptr, "Content-Type: application/json;charset=utf-8");
            headers.push_back(hs);
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodies[i].c_str());
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);  // the bench's own certificate
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
            // Drops the reply, which curl would otherwise write to stdout. Returning the full size
            // tells curl that the data was taken; another value would abort the transfer. The plus
            // sign turns the lambda into the plain function pointer that a variadic call needs.
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
            // Longer than the 60 s a pull is held, so the client doesn't give up first.
            curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
            curl_multi_add_handle(multi, h);
            easy.push_back(h);
        }
        driver = std::thread([this] {
            // Starts at 1 so that the loop is entered. It ends on Stop or when no transfer is
            // left; a finished pull isn't sent again.
            int running = 1;
            while (!stop.load() && running > 0) {
                curl_multi_perform(multi, &running);
                // Sleeps until a socket is ready or 50 ms pass, so the thread doesn't spin and
                // still notices the stop flag soon.
                curl_multi_poll(multi, nullptr, 0, 50, nullptr);
            }
        });
    }
    // Joins the driver before touching a handle, because a multi handle must not be used by two
    // threads at once. Each easy handle is detached before its cleanup, and the header lists are
    // freed after the handles that refer to them.
    void Stop() {
        stop.store(true);
        if (driver.joinable()) driver.join();
        for (CURL* h : easy) {
            curl_multi_remove_handle(multi, h);
            curl_easy_cleanup(h);
        }
        for (auto* hs : headers) curl_slist_free_all(hs);
        curl_multi_cleanup(multi);
    }
};

}  // namespace

int main() {
    auto env = testing::ReadMySqlEnv();
    if (!env) {
        std::fprintf(stderr, "%s\n", testing::kMySqlEnvMissing);
        return 1;
    }
    char tmpl[] = "/tmp/palisor-bench.XXXXXX";
    // mkdtemp writes the chosen name into its argument, hence the writable array.
    const std::string dir = mkdtemp(tmpl);
    setenv("PALISOR_HOME", (dir + "/home").c_str(), 1);
    setenv("PALISOR_ROOT", (dir + "/root").c_str(), 1);
    setenv("PALISOR_CLUSTER_TIME_SCALE", "2", 1);  // pulls held 60 s: all of them wait while we measure
    (void)common::MkdirAll(dir + "/home/config");
    (void)common::MkdirAll(dir + "/home/ssl");

    const std::string db = "bench_cluster_" + std::to_string(getpid());
    {
        // Connects to the database from the environment, as the benchmark's own doesn't exist yet;
        // the drop at the end goes the same way.
        auto admin = db::NewMySql(env->host, env->port, env->user, env->password, env->db, "").value();
        (void)admin->Exec("CREATE DATABASE `" + db + "` CHARACTER SET utf8mb4");
        admin->Close();
    }
    Json entry = JsonRecord();
    entry["Host"] = env->host;
    entry["Port"] = env->port;
    entry["UserName"] = env->user;
    entry["Password"] = env->password;
    entry["DbName"] = db;
    entry["PreFix"] = "";
    (void)common::WriteFileAtomic(dir + "/home/config/mysql.json", JsonEncode(Json{{"default", entry}}).value(), 0600);
    {
        auto conn = db::NewMySql(env->host, env->port, env->user, env->password, db, "").value();
        for (const char* s : {"create_table_cluster_nodes.sql", "create_table_cluster_link_tokens.sql"})
            (void)providers::mysqlProvider::executeScript(*conn, s);
        conn->Close();
    }

    testing::TestCert cert(testing::TestKey::kEcP256);
    const std::string cert_file = dir + "/home/ssl/certificate.pem";
    (void)common::WriteFileAtomic(cert_file, cert.CertPem());
    (void)common::WriteFileAtomic(dir + "/home/ssl/privateKey.pem", cert.Pkcs8Pem(), 0600);
    const std::string pin = pub::CertificateFileSha256(cert_file).value();

    cluster_core::InstallEventBus();
    modules::RegisterClusterRoute();
    // Registration takes a pointer, so the object is static and outlives the server.
    static Ping ping;
    core::RegisterModule(&ping, "Ping", {PL_METHOD(Ping, Now)});
    core::Server server;
    // Port 0 lets the system pick a free port. The real one comes from server.Port(), which is
    // read after Listen.
    server.Addr = "127.0.0.1:0";
    server.CertificatePemFile = cert_file;
    server.PrivateKeyPemFile = dir + "/home/ssl/privateKey.pem";
    if (auto e = server.Listen()) {
        std::fprintf(stderr, "listen: %s\n", e.Error().c_str());
        return 1;
    }
    std::thread runner([&] { (void)server.Run(); });
    const std::string base = "https://127.0.0.1:" + std::to_string(server.Port());

    std::vector<std::string> tokens;
    // Issued ahead of the idle readings, so the tokens' memory is in both figures and doesn't
    // count as a cost of the connected nodes.
    for (int i = 0; i < kNodes; ++i) tokens.push_back(cluster_core::IssueNodeToken().value());

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long threads_idle = Threads();
    const long rss_idle = RssKiB();
    const auto [med_idle, p99_idle] = AdminLatency(base + "/api/ping/now", pin);

    Pollers pollers;
    pollers.Start(base + "/api/cluster/main", tokens);
    // Every node pulling: each pull is held on the master, waiting for an event.
    auto held = [] {
        int n = 0;
        for (int i = 0; i < kNodes; ++i) {
            char sid[33];
            // Must give the same id as Pollers::Start, or the cache lookup would find no pull.
            std::snprintf(sid, sizeof sid, "%032x", i + 1);
            n += cache::Has(std::string(cluster_core::kPullingPrefix) + sid) ? 1 : 0;
        }
        return n;
    };
    // Waits for at most 600 * 50 ms = 30 s plus the lookups, then goes on with however many pulls
    // are held; the next line prints that number.
    for (int i = 0; i < 600 && held() < kNodes; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("pulls held on the master: %d\n", held());
    const long threads_held = Threads();
    const long rss_held = RssKiB();
    const auto [med_held, p99_held] = AdminLatency(base + "/api/ping/now", pin);

    std::printf("master with %d nodes long-polling vs none:\n", kNodes);
    std::printf("  threads            %6ld vs %6ld  (client side adds 1 thread)\n", threads_held, threads_idle);
    // The clients live in this process too, so their curl handles and bodies are part of the
    // growth. A growth of 50,000 KiB would print as 100.0 KiB per node.
    std::printf("  resident KiB       %6ld vs %6ld  (%.1f KiB per node)\n", rss_held, rss_idle,
                double(rss_held - rss_idle) / kNodes);
    std::printf("  admin median us    %8.0f vs %8.0f\n", med_held, med_idle);
    std::printf("  admin p99 us       %8.0f vs %8.0f\n", p99_held, p99_idle);

    pollers.Stop();
    server.Shutdown();
    runner.join();
    {
        auto admin = db::NewMySql(env->host, env->port, env->user, env->password, env->db, "").value();
        (void)admin->Exec("DROP DATABASE IF EXISTS `" + db + "`");
        admin->Close();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
