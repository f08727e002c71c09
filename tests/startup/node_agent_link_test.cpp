// The master-address commands of a controlled node over the real node agent and its cipher file.
#include "startup/node_agent_link.h"

#include "cli/cli_fixture.h"
#include "public/cluster_core/cipher.h"
#include "public/cluster_core/cluster_lower.h"

namespace pl::startup {
namespace {

constexpr const char* kOldUrl = "https://10.0.0.1:8381/api/cluster/main";
// 64 characters, the length of a SHA-256 digest in hexadecimal.
const std::string kPin(64, 'a');

class NodeAgentCommands : public cli::CliTest {
protected:
    void SetUp() override {
        cli::CliTest::SetUp();
        // Set after the base set-up, so the tests start as a controlled node. The last test
        // switches to role 1 itself.
        pl::testing::Installer::Role(2);
    }
    void TearDown() override {
        // The agent a test installed works on a local of its body, which is gone by now, so it is
        // taken out before the base tears down.
        cli::SetNodeAgent(nullptr);
        cli::CliTest::TearDown();
    }
    // Writes the file with the same secret, address and pin that the tests give to the agent in
    // memory. Save returns an error, so false means it was written.
    static void SaveCipher() {
        cluster_core::ClusterCipher c;
        c.secret = "node-token";
        c.upperUrl = kOldUrl;
        c.payloads = Json{{std::string(cluster_core::kPinPayloadKey), kPin}};
        ASSERT_FALSE(c.Save());
    }
};

TEST_F(NodeAgentCommands, ChangeGoesToTheCipherFileAndTheAgent) {
    SaveCipher();
    cluster_core::ClusterLower agent;
    // The link in memory starts out equal to the file, so a later difference can only come from
    // the command.
    agent.SetLinkForTest("sid-1", "node-token", kOldUrl, kPin);
    cli::SetNodeAgent(NodeAgentOver(agent));

    EXPECT_EQ(cli::RunCli({"cluster_get_upper_ip"}).out, "10.0.0.1:8381\n");
    auto set = cli::RunCli({"cluster_set_upper_ip", "10.0.0.7:8379"});
    EXPECT_EQ(set.out, "Success\n");
    EXPECT_EQ(set.status, 0);
    // The command puts the scheme and path back around the given host and port.
    EXPECT_EQ(agent.UpperUrl(), "https://10.0.0.7:8379/api/cluster/main");
    EXPECT_EQ(cli::RunCli({"cluster_get_upper_ip"}).out, "10.0.0.7:8379\n");

    // The secret and the pin survive the change of address.
    auto stored = cluster_core::parseCipher();
    ASSERT_TRUE(stored.ok()) << stored.err().Error();
    EXPECT_EQ(stored->upperUrl, "https://10.0.0.7:8379/api/cluster/main");
    EXPECT_EQ(stored->secret, "node-token");
    EXPECT_EQ(stored->PinnedSha256(), kPin);
}

TEST_F(NodeAgentCommands, UnreadableCipherFileLeavesTheAddress) {
    // SaveCipher is deliberately not called, so the command has no cipher file to parse. It must
    // fail before it touches the address in memory.
    cluster_core::ClusterLower agent;
    agent.SetLinkForTest("sid-1", "node-token", kOldUrl, kPin);
    cli::SetNodeAgent(NodeAgentOver(agent));

    auto set = cli::RunCli({"cluster_set_upper_ip", "10.0.0.7"});
    EXPECT_NE(set.status, 0);
    // rfind with position 0 tests for a prefix, so more text may follow the message.
    EXPECT_EQ(set.out.rfind("Error Occur: " + std::string(cluster_core::kCipherParseFailed), 0), 0u) << set.out;
    EXPECT_EQ(agent.UpperUrl(), kOldUrl);
    EXPECT_EQ(cli::RunCli({"cluster_get_upper_ip"}).out, "10.0.0.1:8381\n");
}

// What main does at start: the process's own agent, read from the cipher file, serves the commands.
TEST_F(NodeAgentCommands, StartUpInstallsTheProcessAgentOnANode) {
    // The file must be there first, because the installed agent takes its address from it.
    SaveCipher();
    InstallNodeAgentForCommands();
    EXPECT_EQ(cli::RunCli({"cluster_get_upper_ip"}).out, "10.0.0.1:8381\n");
    // An address without a port gives a URL without one.
    EXPECT_EQ(cli::RunCli({"cluster_set_upper_ip", "master.example.com"}).out, "Success\n");
    EXPECT_EQ(cluster_core::ClusterLowerSingleton().UpperUrl(), "https://master.example.com/api/cluster/main");
}

TEST_F(NodeAgentCommands, OtherRolesKeepTheUnavailableDefault) {
    // Replaces the role from SetUp before the install, which then leaves the default agent in
    // place; that one answers with an error.
    pl::testing::Installer::Role(1);
    InstallNodeAgentForCommands();
    EXPECT_EQ(cli::CurrentNodeAgent()->UpperUrl().err().Error(), cli::kNodeAgentUnavailable);
}

}  // namespace
}  // namespace pl::startup
