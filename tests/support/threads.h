#pragma once
// Threads of the test process now, from /proc/self/status; -1 when unreadable.
#include <fstream>
#include <string>

namespace pl::testing {

inline int ThreadCount() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

}  // namespace pl::testing
