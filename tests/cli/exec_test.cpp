// Command dispatch.
#include "cli/cli_fixture.h"

namespace pl::cli {
namespace {

// An unknown name, hyphens in place of underscores, an empty name and an empty argument list all
// get the same answer, so Exec must cope with having no first argument.
TEST_F(CliTest, UnknownCommandsAreRefused) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"no_such_command"},
                                                 {"create-default-user", "a", "b"}, {""}, {}}) {
        auto r = RunCli(args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "Command not supported\n");
    }
}

}  // namespace
}  // namespace pl::cli
