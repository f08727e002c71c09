#pragma once
// What every fuzz target uses to report a broken promise: abort, which libFuzzer and the
// corpus replay both count as a fault.
#include <cstdlib>

namespace pl::fuzz {

inline void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace pl::fuzz
