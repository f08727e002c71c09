#pragma once
// Event ids of a master: the decimal text of ((unix ms - 1701937674517) << 22) | sequence,
// the sequence counting from 1 within each millisecond. Receivers compare ids only for
// equality; ids of one process are unique and grow with time.
#include <cstdint>
#include <mutex>
#include <string>

namespace pl::cluster_core {

inline constexpr int64_t kEventIdEpochMs = 1701937674517;
inline constexpr int kEventIdSequenceBits = 22;

class EventIdGenerator {
public:
    // An id at the clock's current millisecond.
    std::string Next();
    // An id at the given unix millisecond. A clock that went back counts as still standing at
    // the last millisecond used, and a millisecond whose sequence is used up moves on to the
    // next one, so no id is given twice.
    std::string NextAt(int64_t unix_ms);

private:
    std::mutex mu_;
    int64_t sequence_ = 0;
    int64_t last_ms_ = 0;
};

}  // namespace pl::cluster_core
