#pragma once
// The addresses the engine holds blocked, as a file the seeder and the engine stand-in share in a
// local run: the seeder adds the addresses of the blocks it writes, the stand-in lists them to
// the console and forgets those the console releases. A JSON object of address -> unix second
// the block ends; entries past their end drop out. Both sides change it under one file lock.
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace pl::statseed {

struct Dropped {
    std::string ip{};
    int64_t until = 0;  // unix seconds
};

// Adds (or lengthens) blocks; drops those ended by `now`.
Err AddDropped(const std::string& path, const std::vector<Dropped>& blocks, int64_t now);
// The addresses still blocked at `now`, sorted.
std::vector<std::string> DroppedAt(const std::string& path, int64_t now);
// Forgets one address, or every address when `ip` is empty.
Err ReleaseDropped(const std::string& path, const std::string& ip);

}  // namespace pl::statseed
