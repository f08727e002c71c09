// The install-report tool: `submit <source code> <error file>`. The installer reads nothing
// from it but its output; it always ends with status 0.
#include <iostream>
#include <string>
#include <vector>

#include "public/install_report.h"

int main(int argc, char** argv) {
    pl::pub::InitSubmitLibrary();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    pl::pub::RunSubmit(args, std::cout);
    std::cout.flush();
    return 0;
}
