// Stand-in until the command table is merged: every command is unknown.
#include "cli/exec.h"

#include <cstdio>

namespace pl::cli {

int Exec(const std::vector<std::string>& args) {
    const std::string name = args.empty() ? std::string() : args.front();
    std::printf("unknown command: %s\n", name.c_str());
    std::fflush(stdout);
    return 1;
}

}  // namespace pl::cli
