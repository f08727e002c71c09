#include "core/server_ip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "core/cache/cache.h"
#include "support/stub_http_server.h"
#include "support/temp_home.h"
#include "support/test_cert.h"

namespace pl::core {
namespace {

using pl::testing::StubHttpServer;
using pl::testing::StubReply;
using pl::testing::StubRequest;

class ServerIpTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PALISOR_LOCAL_IP_PROBE", "127.0.0.1:9", 1);
        unsetenv("PALISOR_VENDOR_API");
        (void)cache::Remove(kServerIpCacheKey);
    }
    // The environment belongs to the whole process, so leftovers would steer later tests.
    void TearDown() override {
        unsetenv("PALISOR_VENDOR_API");
        unsetenv("PALISOR_CA_BUNDLE");
        unsetenv("PALISOR_LOCAL_IP_PROBE");
    }
    // A vendor stand-in over TLS whose certificate the client trusts through the CA bundle.
    void TrustVendor(const StubHttpServer& srv) {
        // Call this once the stub listens, since its port goes into the variable. The temporary
        // stream closes at the end of its statement, so the bundle is complete before its path is
        // published.
        const std::string bundle = home.Home("vendor-ca.pem");
        std::ofstream(bundle) << cert.CertPem();
        setenv("PALISOR_CA_BUNDLE", bundle.c_str(), 1);
        setenv("PALISOR_VENDOR_API", ("127.0.0.1:" + std::to_string(srv.port())).c_str(), 1);
    }
    pl::testing::TempHome home;
    pl::testing::TestCert cert;
};

TEST_F(ServerIpTest, WithoutVendorHostFallsBackAtOnceAndCachesNothing) {
    auto [pub_ip, local_ip] = GetServerIp();
    EXPECT_EQ(pub_ip, "127.0.0.1");
    EXPECT_EQ(local_ip, "127.0.0.1");  // the probe address lies on the loopback interface
    EXPECT_FALSE(cache::Has(kServerIpCacheKey));
}

TEST_F(ServerIpTest, PublicAddressFromVendorIsCachedForADay) {
    // Atomic because the stub may answer on another thread.
    std::atomic<int> calls{0};
    // The inner block ends the stub before the context it uses is freed.
    SSL_CTX* ctx = cert.ServerContext();
    {
        StubHttpServer srv(
            [&](const StubRequest& q) -> std::optional<std::string> {
                ++calls;
                if (q.target != "/api/getIpAddress") return StubReply(404, "no");
                // The address comes in square brackets and is expected back without them.
                return StubReply(200, "[203.0.113.5]");
            },
            ctx);
        TrustVendor(srv);
        auto first = GetServerIp();
        EXPECT_EQ(first.first, "203.0.113.5");
        EXPECT_EQ(first.second, "127.0.0.1");
        auto again = GetServerIp();
        EXPECT_EQ(again, first);
        EXPECT_EQ(calls.load(), 1);
        EXPECT_TRUE(cache::Has(kServerIpCacheKey));
    }
    SSL_CTX_free(ctx);
}

TEST_F(ServerIpTest, UnusableVendorRepliesGiveLoopbackAndAreNotCached) {
    SSL_CTX* ctx = cert.ServerContext();
    for (const char* body : {"not an address", "203.0.113.5\n", ""}) {
        StubHttpServer srv([&](const StubRequest&) -> std::optional<std::string> { return StubReply(200, body); }, ctx);
        TrustVendor(srv);
        EXPECT_EQ(GetServerIp().first, "127.0.0.1") << body;
        EXPECT_FALSE(cache::Has(kServerIpCacheKey)) << body;
    }
    SSL_CTX_free(ctx);
}

TEST(LocalAddress, ProbeAddresses) {
    EXPECT_EQ(LocalAddressTowards("127.0.0.1", 9), "127.0.0.1");
    // Text that cannot be parsed gives an empty result, not loopback.
    EXPECT_EQ(LocalAddressTowards("not an address", 9), "");
}

}  // namespace
}  // namespace pl::core
