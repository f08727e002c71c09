// The install-report tool as the installer runs it: the real `submit` program against a
// loopback TLS stand-in of the vendor's endpoint.
#include <gtest/gtest.h>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/install_report.h"
#include "startup/console_process.h"
#include "support/temp_home.h"
#include "support/stub_http_server.h"
#include "support/test_cert.h"

namespace pl::testing {
namespace {

std::string SubmitBinary() { return std::string(PALISOR_BINARY_DIR) + "/submit"; }

// The vendor's endpoint over TLS with a certificate the tool is told to trust.
class SubmitTool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(common::WriteFileAtomic(home_.Home("vendor-ca.pem"), cert_.CertPem()));
        setenv("PALISOR_CA_BUNDLE", home_.Home("vendor-ca.pem").c_str(), 1);
        setenv("PALISOR_VENDOR_API", ("127.0.0.1:" + std::to_string(server_.port())).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PALISOR_CA_BUNDLE");
        unsetenv("PALISOR_VENDOR_API");
        SSL_CTX_free(ctx_);
    }
    std::vector<StubRequest> Received() {
        std::lock_guard lk(mu_);
        return received_;
    }
    // Runs the tool to its end; its exit status must be 0 whatever happened.
    std::string Run(const std::vector<std::string>& args) {
        ChildProcess p(SubmitBinary(), args, home_.home(), "submit" + std::to_string(runs_++));
        EXPECT_TRUE(ExitedWith(p.Wait(std::chrono::seconds(90)), 0));
        return p.Out();
    }
    TempHome home_;
    TestCert cert_{TestKey::kEcP256};
    SSL_CTX* ctx_ = cert_.ServerContext();
    std::mutex mu_;
    std::vector<StubRequest> received_;
    StubHttpServer server_{[this](const StubRequest& r) -> std::optional<std::string> {
                               std::lock_guard lk(mu_);
                               received_.push_back(r);
                               return StubReply(500, R"({"status":false})");
                           },
                           ctx_};
    int runs_ = 0;
};

TEST_F(SubmitTool, PostsTheReportAndPrintsTheReply) {
    const std::string err_file = home_.Home("install.err");
    ASSERT_FALSE(common::WriteFileAtomic(err_file, "line 1\n\"quoted\"\n"));
    // An error status is no failure: the body is printed.
    EXPECT_EQ(Run({"SRC-7", err_file, "ignored"}), "{\"status\":false}\n");

    const auto calls = Received();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].target, "/pl_waf/setup_count");
    EXPECT_EQ(calls[0].Header("Content-Type"), "application/json;charset=utf-8");
    EXPECT_EQ(calls[0].body.rfind("{\"arch\":", 0), 0u) << calls[0].body;
    auto body = JsonDecode(calls[0].body);
    ASSERT_TRUE(body.ok()) << calls[0].body;
    EXPECT_EQ((*body)["err_msg"], "line 1\n\"quoted\"\n");
    EXPECT_EQ((*body)["src_code"], "SRC-7");
    EXPECT_EQ((*body)["status"], 0);
    EXPECT_EQ((*body)["system"].get<std::string>().find("__") != std::string::npos, true);

    // What loading the library leaves in the tool's directory.
    EXPECT_EQ(*common::ReadFile(home_.Home("data/.logging-level")), "debug");
    EXPECT_EQ(*common::ReadFile(home_.Home("data/.server-port")), "8379");
    for (const char* f : {"data/.sid", "data/.jwt-secret", "data/.jwt-blacklist", "data/sessions"})
        EXPECT_TRUE(common::PathExists(home_.Home(f))) << f;
}

TEST_F(SubmitTool, NothingIsSentWithoutItsInputs) {
    EXPECT_EQ(Run({}), "Missing parameter\n");
    EXPECT_EQ(Run({"SRC"}), "Missing parameter\n");
    EXPECT_NE(Run({"SRC", home_.Home("no-such-file")}), "");
    EXPECT_TRUE(Received().empty());
}

TEST(InstallReport, HostFactsMissing) {
    EXPECT_EQ(pub::InstallReport("s", "", types::Host{}),
              R"({"arch":"","err_msg":"","src_code":"s","status":0,"system":"______"})");
}

}  // namespace
}  // namespace pl::testing
