#pragma once
// The process-wide store of short-lived values: flags, counters, cached settings, revoked
// token ids and browser sessions. Every entry has a lifetime in whole unix seconds and is live
// while now < expiry. Keys starting with "PLWAFSESS:_" are browser sessions, also kept in
// ./data/sessions/<id> so that they survive a restart. A background sweeper deletes expired
// entries and runs the callbacks attached to them on a task of their own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::cache {

using Callback = std::function<void()>;

inline constexpr std::string_view kSessionPrefix = "PLWAFSESS:_";

// Start-up: starts reloading the unexpired sessions of ./data/sessions on a thread of its own
// (their files are read, never rewritten; expired and broken ones go) and starts the sweeper.
// A call with a session key waits until that load is over; other keys never wait.
// (Cache calls made before Init start the sweeper themselves.)
void Init();

// Stores value for lifetime seconds (error "timeout can't less then 1" when lifetime < 1).
// With callbacks, they replace the key's callbacks (empty ones left out); without, the key
// keeps those it has. The error of a session file write is returned; the entry is set anyway.
Err Set(std::string_view key, Json value, int64_t lifetime, std::vector<Callback> callbacks = {});

// Set without writing a session key's file: for a session that holds nothing worth keeping
// across a restart (a browser that has not logged in). A later Set of the key writes it.
Err SetUnsaved(std::string_view key, Json value, int64_t lifetime);

// The value of a live entry; nothing (or the default) otherwise.
std::optional<Json> Get(std::string_view key);
Json Get(std::string_view key, Json default_value);

// Whether the key is live. Counts as a wake of the sweeper: one after a quiet gap of 3 s makes
// it sweep (on its own task; the caller does not wait).
bool Has(std::string_view key);

// Changes the value of a live entry in place; its lifetime goes on unchanged. False (and
// change not called) when the key is not live.
bool Update(std::string_view key, const std::function<void(Json&)>& change);

// Deletes a live entry (and its session file) and drops its callbacks without running them.
// A key that is not live is left alone and gives no error.
Err Remove(std::string_view key);
// Remove, when the live value passes the check; checked and removed under the entry's lock, so
// no change of the value comes in between. Errors as Remove's.
Err RemoveIf(std::string_view key, const std::function<bool(const Json&)>& check);

// Adds step to a live integer counter (expiry unchanged) and gives the new value; 0 when the
// live value is not a counter. An absent key becomes a counter holding step for lifetime
// seconds; with lifetime < 1 nothing is stored and 0 is given.
int64_t StepOrSet(std::string_view key, int64_t lifetime, int64_t step);
inline int64_t IncOrSet(std::string_view key, int64_t lifetime) { return StepOrSet(key, lifetime, 1); }
// StepOrSet that also gives a live counter a fresh lifetime (counted from now); lifetime < 1
// stores nothing and gives 0.
int64_t StepAndRenew(std::string_view key, int64_t lifetime, int64_t step);

// File of a session key: ./data/sessions/<id>; empty for other keys and for ids that are not
// one plain path component (those sessions live in memory only).
std::string SessionFilename(std::string_view key);

namespace testing {
// Makes the sweeper look at the clock again now (after a test moved it).
void Wake();
// Returns once the sweeper waits with no wake-up pending and no sweep running.
void WaitIdle();
// Sweeps started since the process began.
uint64_t Sweeps();
}  // namespace testing

}  // namespace pl::cache
