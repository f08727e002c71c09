/*
 * Builds each id under a mutex from a millisecond and a sequence, so concurrent callers get
 * different, growing ids.
 */
#include "public/cluster_core/event_id.h"

#include "core/common/clock.h"

namespace pl::cluster_core {

std::string EventIdGenerator::Next() { return NextAt(clock::UnixMilli()); }

std::string EventIdGenerator::NextAt(int64_t unix_ms) {
    constexpr int64_t kMaxSequence = (int64_t{1} << kEventIdSequenceBits) - 1;
    std::lock_guard lk(mu_);
    if (unix_ms < last_ms_) unix_ms = last_ms_;
    if (unix_ms == last_ms_ && sequence_ >= kMaxSequence) ++unix_ms;
    if (unix_ms == last_ms_) {
        ++sequence_;
    } else {
        sequence_ = 1;
        last_ms_ = unix_ms;
    }
    // Two milliseconds past the epoch, sequence 3 gives (2 << 22) | 3 = 8388611.
    return std::to_string(((unix_ms - kEventIdEpochMs) << kEventIdSequenceBits) | sequence_);
}

}  // namespace pl::cluster_core
