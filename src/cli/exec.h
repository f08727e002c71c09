#pragma once
// The maintenance command line: one command per process, run instead of the service when the
// program gets arguments. The result goes to standard output; the exit status is 0 when the
// command did what it was asked and 1 otherwise (unknown command, missing or bad arguments, a
// failed read, write or query).
#include <iosfwd>
#include <string>
#include <vector>

namespace pl::cli {

// args[0] is the command name (any case), the rest its arguments. Gives the exit status.
int Exec(const std::vector<std::string>& args);
// The same, printing to `out`.
int Exec(const std::vector<std::string>& args, std::ostream& out);

}  // namespace pl::cli
