// The master address of a controlled node from the command line.
#include "cli/cli_fixture.h"
#include "cli/node_agent.h"
#include "core/common/panic.h"

namespace pl::cli {
namespace {

// A stand-in for the node agent: keeps the URL in memory, or fails as told.
class FakeAgent final : public NodeAgent {
public:
    std::string url = "https://10.0.0.1:8381/api/cluster/main";
    Err set_error;
    bool panic = false;
    Result<std::string> UpperUrl() override {
        if (panic) ThrowPanic("被控程序初始化失败：cipher file missing");
        return url;
    }
    // The URL is assigned last, after both failure switches, so a failed change leaves the old
    // address for the tests to find.
    Err SetUpperUrl(const std::string& u) override {
        if (panic) ThrowPanic("被控程序初始化失败：cipher file missing");
        if (set_error) return set_error;
        url = u;
        return {};
    }
};

class CliCluster : public CliTest {
protected:
    // The agent is registered for the whole process. Without this reset the next test would
    // inherit it, and the test that expects no agent would depend on the order of the run.
    void TearDown() override {
        SetNodeAgent(nullptr);
        CliTest::TearDown();
    }
};

struct Case {
    std::vector<std::string> args;
    std::string out;
    bool ok;
};

// Rows run in order against one home and one agent, so a later row sees what an earlier one
// changed. The trace names the arguments of the failing row.
void RunCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(JsonDump(Json(c.args)));
        auto r = RunCli(c.args);
        EXPECT_EQ(r.status == 0, c.ok);
        EXPECT_EQ(r.out, c.out);
    }
}

// With role 0 both commands are refused even though an agent is registered, and the agent's URL
// stays as it was.
TEST_F(CliCluster, StandaloneConsoleHasNoMaster) {
    pl::testing::Installer::Role(0);
    auto agent = std::make_shared<FakeAgent>();
    SetNodeAgent(agent);
    RunCases({
        {{"cluster_get_upper_ip"}, "Command not supported\n", false},
        {{"cluster_set_upper_ip", "10.0.0.5:8379"}, "Command not supported\n", false},
    });
    EXPECT_EQ(agent->url, "https://10.0.0.1:8381/api/cluster/main");
}

TEST_F(CliCluster, ControlledNodeWithoutTheAgentSaysSo) {
    pl::testing::Installer::Role(2);
    RunCases({
        {{"cluster_get_upper_ip"}, "get cluster upper url failed:  node agent is not available\n", false},
        {{"cluster_set_upper_ip", "10.0.0.5:8379"}, "Error Occur: node agent is not available\n", false},
        {{"cluster_set_upper_ip"}, "Missing parameters\n", false},
        {{"cluster_set_upper_ip", "10.0.0.5:83/79"}, "Incorrect upper ip\n", false},
        {{"cluster_set_upper_ip", "https://10.0.0.5"}, "Incorrect upper ip\n", false},
    });
}

TEST_F(CliCluster, ControlledNodeChangesItsMaster) {
    pl::testing::Installer::Role(2);
    auto agent = std::make_shared<FakeAgent>();
    SetNodeAgent(agent);
    RunCases({
        {{"cluster_get_upper_ip"}, "10.0.0.1:8381\n", true},
        {{"CLUSTER_SET_UPPER_IP", "10.0.0.5:8379"}, "Success\n", true},
        {{"cluster_get_upper_ip"}, "10.0.0.5:8379\n", true},
        {{"cluster_set_upper_ip", "master.example.com"}, "Success\n", true},
    });
    EXPECT_EQ(agent->url, "https://master.example.com/api/cluster/main");

    agent->set_error = Err("open cipher file: permission denied");
    RunCases({{{"cluster_set_upper_ip", "10.0.0.6"}, "Error Occur: open cipher file: permission denied\n", false}});
    EXPECT_EQ(agent->url, "https://master.example.com/api/cluster/main");

    // A stored URL that cannot be parsed makes the read fail with the parser's own text after the
    // usual lead.
    agent->url = "://bad";
    RunCases({{{"cluster_get_upper_ip"}, "get cluster upper url failed:  missing protocol scheme\n", false}});
}

// The panic must be caught inside Exec, since an exception leaving RunCli would fail the test. Its
// text is printed alone, without the lead that ordinary agent errors get.
TEST_F(CliCluster, AnAgentThatCannotStartEndsTheCommandWithItsText) {
    pl::testing::Installer::Role(2);
    auto agent = std::make_shared<FakeAgent>();
    agent->panic = true;
    SetNodeAgent(agent);
    RunCases({
        {{"cluster_get_upper_ip"}, "被控程序初始化失败：cipher file missing\n", false},
        {{"cluster_set_upper_ip", "10.0.0.5"}, "被控程序初始化失败：cipher file missing\n", false},
    });
}

}  // namespace
}  // namespace pl::cli
