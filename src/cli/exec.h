#pragma once
// The maintenance command line: one command per program run.
#include <string>
#include <vector>

namespace pl::cli {

// Runs the command named by args[0] with the rest as its arguments and gives the exit status.
int Exec(const std::vector<std::string>& args);

}  // namespace pl::cli
