#pragma once
// The timing both sides of the cluster link keep. Every value is the production one multiplied
// by the setting PALISOR_CLUSTER_TIME_SCALE (a decimal factor, default 1), so tests can run a
// master and its nodes in seconds; cache lifetimes never drop below one second.
#include <chrono>
#include <cstdint>

namespace pl::cluster_core {

struct LinkTiming {
    std::chrono::milliseconds heartbeat_period;  // 30 s, first beat at agent start
    std::chrono::milliseconds pull_hold;         // 30 s, longest hold of a pull on the master
    std::chrono::milliseconds request_timeout;   // 30 s, node's client per request
    // 35 s, node's client for a pull: longer than the master's hold, so an empty pull ends
    // with the master's answer and not with the node giving up a moment before it
    std::chrono::milliseconds pull_timeout;
    std::chrono::milliseconds pull_retry;        // 678 ms after a failed pull
    std::chrono::milliseconds push_deadline;     // 60 s, a push made without one
    std::chrono::milliseconds presence_poll;     // 37 ms, looking for an absent node again
    int64_t presence_seconds;                    // 120, presence after a heartbeat or pull
    int64_t busy_seconds;                        // 30, busy flag of a heartbeat or pull
};

// Read from the setting on every call.
LinkTiming Timing();
// The factor of the setting; 1 when it is unset or not a positive number.
double TimeScale();

inline constexpr int kPayloadBeats = 10;         // heartbeats that carry the cipher's payload
inline constexpr size_t kNodeQueueCapacity = 16;  // queued events per node on the master
inline constexpr size_t kFetchedCapacity = 100;   // fetched events waiting on the node

}  // namespace pl::cluster_core
