#include "public/domain_check.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/common/json.h"
#include "core/common/record.h"
#include "support/loopback.h"
#include "support/stub_http_server.h"
#include "support/test_cert.h"
#include "types/domain_check.h"

namespace pl::pub {
namespace {

using namespace std::chrono_literals;

// A plain HTTP server on 127.0.0.1 that answers every request with one scripted reply and hangs
// up at once on a TLS hello, so the probe's HTTPS check fails fast instead of waiting out its
// deadline.
class PlainServer {
public:
    // The thread starts in the constructor body, not in the initialiser list, because Loop uses
    // the mutex and the request list, which are declared after thread_ and would not exist yet.
    explicit PlainServer(std::string reply) : reply_(std::move(reply)) {
        thread_ = std::thread([this] { Loop(); });
    }
    // The flag has to be set before the join, or Loop would never end and the join would hang.
    ~PlainServer() {
        stop_ = true;
        thread_.join();
    }
    std::string Domain() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
    // Returns a copy taken under the lock, since the server thread may still be appending.
    std::vector<std::string> Requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    void Loop() {
        while (!stop_) {
            pollfd p{listener_.fd(), POLLIN, 0};
            // The 20 ms timeout lets the loop look at stop_ regularly; a plain blocking accept
            // would hold up the destructor.
            if (poll(&p, 1, 20) <= 0) continue;
            const int c = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            char buf[4096];
            // A request may arrive in pieces, so reading goes on until the blank line that ends
            // the headers. It gives up after 2 seconds of silence or when the peer closes.
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                // Only the first byte of a connection is tested. Leaving here keeps head without a
                // blank line, so the code below neither records nor answers, and the connection is
                // closed at once.
                if (head.empty() && buf[0] == 0x16) break;  // a TLS hello
                head.append(buf, static_cast<size_t>(n));
            }
            if (head.find("\r\n\r\n") != std::string::npos) {
                {
                    // The request is recorded before the reply goes out, so a test that has seen
                    // the answer also finds the request. The lock is released before sending.
                    std::lock_guard lk(mu_);
                    requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
                }
                (void)!send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
            // Closing ends the reply, even when its Content-Length promised far more bytes than
            // were sent.
            close(c);
        }
    }

    std::string reply_;
    pl::testing::LoopbackListener listener_{32};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
};

// Builds a reply with a short body. Extra headers are passed as complete lines, each ending in
// \r\n.
std::string Reply(int status, const std::string& headers = "") { return pl::testing::StubReply(status, "ok", headers); }

// A closed port on loopback: connections are refused at once.
// A port closed a moment ago may be handed out again: each domain gets one of its own.
std::string ClosedDomain() {
    // Static, so ports already given stay excluded for the rest of the process. Tests use the
    // domain as a map key, and a repeated port would merge two cases into one.
    static std::set<int> given;
    int port = pl::testing::FreeLoopbackPort();
    while (!given.insert(port).second) port = pl::testing::FreeLoopbackPort();
    return "127.0.0.1:" + std::to_string(port);
}

class DomainProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda keeps a pointer to the fixture, so it must not stay installed once the test
        // is over. Probes may call it at the same time, hence the lock. An unmapped host resolves
        // to an empty list, not to an error.
        SetResolver([this](const std::string& host) {
            std::lock_guard lk(mu_);
            ++lookups_;
            const auto it = names_.find(host);
            return it == names_.end() ? std::vector<std::string>{} : it->second;
        });
    }
    // Passing nullptr drops the resolver that refers to this fixture before the fixture is
    // destroyed.
    void TearDown() override { SetResolver(nullptr); }
    // The key is the host text exactly as the probe hands it to the resolver, port included.
    void MapName(const std::string& host, std::vector<std::string> ips) {
        std::lock_guard lk(mu_);
        names_[host] = std::move(ips);
    }
    // Indexes results by site. Two results for one site would collapse into one, so the size
    // checks in the tests also catch duplicates and gaps.
    static std::map<std::string, types::DomainCheck> BySite(const std::vector<types::DomainCheck>& v) {
        std::map<std::string, types::DomainCheck> m;
        for (const auto& r : v) m[r.Sitename] = r;
        return m;
    }

    std::mutex mu_;
    std::map<std::string, std::vector<std::string>> names_;
    int lookups_ = 0;
};

// The table fixes how a reply is read. Status is true for 200 up to 399 and false for 404 and 500.
// Forced HTTPS follows from 301 or 308, an https Location even with 200, an upgrade header of 1,
// or a Content-Security-Policy that is present but empty. X-Cache and Content-Delivery-Network
// headers set the CDN mark, also on error replies.
TEST_F(DomainProbeTest, PlainHttpReplies) {
    struct Case {
        const char* what;
        std::string reply;
        bool status, force_https, cdn;
    } cases[] = {
        {"plain 200", Reply(200), true, false, false},
        {"301 to a plain http URL", Reply(301, "Location: http://example.test/\r\n"), true, true, false},
        {"308", Reply(308), true, true, false},
        {"200 with a https Location", Reply(200, "Location: https://example.test/\r\n"), true, true, false},
        {"upgrade header 1", Reply(200, "Upgrade-Insecure-Requests: 1\r\n"), true, true, false},
        {"upgrade header 0", Reply(200, "Upgrade-Insecure-Requests: 0\r\n"), true, false, false},
        {"404 with an empty CSP and a cache header", Reply(404, "Content-Security-Policy: \r\nX-Cache: HIT\r\n"), false, true, true},
        {"500 via a delivery network", Reply(500, "Content-Delivery-Network: yes\r\n"), false, false, true},
        {"399", Reply(399), true, false, false},
        // Only the headers are read: a body that never fully arrives does not matter.
        {"huge body cut short", "HTTP/1.1 200 X\r\nContent-Length: 100000000\r\n\r\npartial", true, false, false},
    };
    std::vector<std::unique_ptr<PlainServer>> servers;
    std::vector<std::string> domains;
    for (const auto& c : cases) {
        servers.push_back(std::make_unique<PlainServer>(c.reply));
        domains.push_back(servers.back()->Domain());
    }
    const auto results = BySite(DomainCheck(domains));
    ASSERT_EQ(results.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& r = results.at(domains[i]);
        EXPECT_EQ(r.Status, c.status) << c.what;
        EXPECT_EQ(r.IsForceHttps, c.force_https) << c.what;
        EXPECT_EQ(r.IsCdn, c.cdn) << c.what;
        EXPECT_FALSE(r.IsHttps) << c.what;
        const auto reqs = servers[i]->Requests();
        // TLS attempts are not recorded, so a count of 1 means a single plain GET: no retry and no
        // second request after a redirect.
        ASSERT_EQ(reqs.size(), 1u) << c.what;
        EXPECT_EQ(reqs[0].rfind("GET / HTTP/1.1\r\n", 0), 0u) << reqs[0];
        EXPECT_NE(reqs[0].find("User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                               "Gecko) Chrome/116.0.0.0 Safari/537.36\r\n"),
                  std::string::npos);
    }
}

TEST_F(DomainProbeTest, HttpsReplies) {
    // The probe does not verify the certificate.
    const pl::testing::TestCert cert(pl::testing::TestKey::kEcP256);
    // Both servers use this context, so it is freed only after the inner block has destroyed them.
    SSL_CTX* ctx = cert.ServerContext();
    {
        pl::testing::StubHttpServer ok([](const auto&) { return pl::testing::StubReply(200, "ok"); }, ctx);
        pl::testing::StubHttpServer cdn(
            [](const auto&) { return pl::testing::StubReply(404, "no", "Content-Delivery-Network: 1\r\n"); }, ctx);
        const std::string ok_domain = "127.0.0.1:" + std::to_string(ok.port());
        const std::string cdn_domain = "127.0.0.1:" + std::to_string(cdn.port());
        const auto results = BySite(DomainCheck({ok_domain, cdn_domain}));
        ASSERT_EQ(results.size(), 2u);
        EXPECT_TRUE(results.at(ok_domain).IsHttps);
        EXPECT_FALSE(results.at(ok_domain).Status);  // plain HTTP to a TLS port fails
        EXPECT_FALSE(results.at(ok_domain).IsCdn);
        // A 404 over TLS does not count as working HTTPS, yet its headers are still read for the
        // CDN mark.
        EXPECT_FALSE(results.at(cdn_domain).IsHttps);
        EXPECT_TRUE(results.at(cdn_domain).IsCdn);
    }
    SSL_CTX_free(ctx);
}

// Addresses are split into private and public ones, and repeats are dropped: the same public
// address twice gives one entry and no CDN mark. Two different public addresses set the mark. One
// public and one private address do not, while one public with two private ones does.
TEST_F(DomainProbeTest, AddressesAndTheCdnMark) {
    struct Case {
        std::vector<std::string> ips;
        std::vector<std::string> intranet, extranet;
        bool cdn;
    } cases[] = {
        {{}, {}, {}, false},
        {{"203.0.113.1", "203.0.113.2"}, {}, {"203.0.113.1", "203.0.113.2"}, true},
        {{"203.0.113.1", "192.168.1.5"}, {"192.168.1.5"}, {"203.0.113.1"}, false},
        {{"203.0.113.1", "203.0.113.1"}, {}, {"203.0.113.1"}, false},
        {{"10.0.0.1", "127.0.0.2", "2001:db8::1"}, {"10.0.0.1", "127.0.0.2"}, {"2001:db8::1"}, true},
    };
    std::vector<std::string> domains;
    for (const auto& c : cases) {
        // With a port that refuses connections, no reply can influence the result, so the CDN mark
        // here comes from the addresses alone.
        domains.push_back(ClosedDomain());
        MapName(domains.back(), c.ips);
    }
    const auto results = BySite(DomainCheck(domains));
    ASSERT_EQ(results.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& r = results.at(domains[i]);
        EXPECT_EQ(r.SourceIpList.IntranetIpList, cases[i].intranet) << i;
        EXPECT_EQ(r.SourceIpList.ExtranetIpList, cases[i].extranet) << i;
        EXPECT_EQ(r.IsCdn, cases[i].cdn) << i;
        EXPECT_FALSE(r.Status || r.IsHttps || r.IsForceHttps) << i;  // nothing answers
    }
    // The record's JSON form.
    EXPECT_EQ(JsonDump(ToJson(results.at(domains[2]))),
              R"({"sitename":")" + domains[2] +
                  R"(","status":false,"source_ip_list":{"intranet_ip_list":["192.168.1.5"],"extranet_ip_list":["203.0.113.1"]},"is_cdn":false,"is_https":false,"is_force_https":false})");
}

TEST_F(DomainProbeTest, TextsThatAreNoHostAreNotProbed) {
    PlainServer srv(Reply(200));
    // Each text except the empty one contains the address of a live server, so a probe that cut
    // off the extra part would show up in Requests. Every input still gets its own result, with
    // nothing set and no lookup made.
    const std::vector<std::string> domains = {srv.Domain() + "/admin", "user@" + srv.Domain(), srv.Domain() + "?x=1",
                                              srv.Domain() + " ", ""};
    const auto results = DomainCheck(domains);
    ASSERT_EQ(results.size(), domains.size());
    for (const auto& r : results) {
        EXPECT_FALSE(r.Status || r.IsHttps || r.IsForceHttps || r.IsCdn) << r.Sitename;
        EXPECT_TRUE(r.SourceIpList.IntranetIpList.empty() && r.SourceIpList.ExtranetIpList.empty());
    }
    EXPECT_TRUE(srv.Requests().empty());
    EXPECT_EQ(lookups_, 0);
    EXPECT_TRUE(DomainCheck({}).empty());
}

// Uses the resolver as a meeting point to measure how many probes overlap. The lambda refers to
// local variables, so no lookup may still be running when DomainCheck returns.
TEST_F(DomainProbeTest, AtMostTenProbesAtOnce) {
    std::mutex mu;
    std::condition_variable cv;
    int active = 0, started = 0, max_active = 0;
    bool released = false;
    // The first lookups wait until ten run together; from then on none waits.
    SetResolver([&](const std::string&) {
        std::unique_lock lk(mu);
        ++active;
        ++started;
        max_active = std::max(max_active, active);
        // Once set, this stays true. Of 15 domains only five remain after the first ten, and they
        // could never gather ten by themselves.
        if (active >= 10) released = true;
        cv.notify_all();
        // The time limit turns too little parallelism into a failed max_active check instead of a
        // test that hangs.
        cv.wait_for(lk, 5s, [&] { return released; });
        --active;
        cv.notify_all();
        return std::vector<std::string>{};
    });
    std::vector<std::string> domains;
    for (int i = 0; i < 15; ++i) domains.push_back(ClosedDomain());
    const auto results = DomainCheck(domains);
    EXPECT_EQ(results.size(), 15u);
    // Exactly ten: a lower value means the probes did not overlap as expected, a higher one that
    // the limit was exceeded. The 15 starts show one lookup per domain.
    EXPECT_EQ(max_active, 10);
    EXPECT_EQ(started, 15);
    std::vector<std::string> sites;
    for (const auto& r : results) sites.push_back(r.Sitename);
    // Both lists are sorted because the order of the results is not part of what is checked; each
    // domain must appear exactly once.
    std::sort(sites.begin(), sites.end());
    std::sort(domains.begin(), domains.end());
    EXPECT_EQ(sites, domains);
}

}  // namespace
}  // namespace pl::pub
