#include "core/cache/cache.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "core/cache/session_file.h"
#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/logging/logging.h"
#include "core/tasks.h"

namespace pl::cache {
namespace {

using namespace std::chrono_literals;

constexpr auto kSweepTimer = 60s;     // the sweeper's own wake-up period
constexpr auto kQuietGap = 3s;        // wakes closer together than this do not sweep
constexpr auto kMaxRealWait = 5s;     // re-read the clock at least this often (clock jumps)

struct Entry {
    Json value;
    int64_t expires = 0;
};

// The entries are spread over stripes by key, each with its own reader/writer lock, so that
// requests reading different keys do not all meet one lock.
constexpr size_t kStripes = 16;

struct Stripe {
    std::shared_mutex mu;
    std::unordered_map<std::string, Entry> storage;
};

struct State {
    Stripe stripes[kStripes];

    std::mutex cb_mu;  // callbacks; never taken while holding a stripe lock
    std::unordered_map<std::string, std::vector<Callback>> callbacks;

    // When the sweeper last woke (clock::Now() in nanoseconds since the epoch), by its timer or
    // by a Has: a caller stamps it itself and asks for a sweep only after a quiet gap.
    std::atomic<int64_t> last_wake{0};

    std::mutex ch_mu;
    std::condition_variable sweeper_cv;  // the sweeper waits here
    std::condition_variable caller_cv;   // WaitIdle and Wake callers wait here
    bool parked = false;                 // the sweeper waits at its wait point
    bool sweep_due = false;              // a Has after a quiet gap asked for a sweep
    int waiters = 0;
    uint64_t kick_seq = 0;  // testing::Wake requests
    uint64_t kick_ack = 0;  // requests the sweeper has looked at

    std::once_flag sweeper_started;
    std::once_flag loaded;
    std::atomic<uint64_t> sweeps{0};

    // The sessions kept on disk are read on a thread of their own after Init, so the start does
    // not wait for them; a session key waits until they are in (the other keys never do).
    enum Load { kNotLoading, kLoading, kLoaded };
    std::atomic<int> load{kNotLoading};
    std::mutex load_mu;
    std::condition_variable load_cv;
};

// Never destroyed: the sweeper may still wait on it while the process exits.
State& S() {
    static State* s = new State;
    return *s;
}

Stripe& StripeOf(std::string_view key) { return S().stripes[std::hash<std::string_view>{}(key) % kStripes]; }

bool IsSessionKey(std::string_view key) { return key.substr(0, kSessionPrefix.size()) == kSessionPrefix; }

// A session key is looked at only once the kept sessions are loaded: a login, a lookup or a
// removal before that would race the loader (and a browser would seem logged out).
void AwaitSessions(std::string_view key) {
    State& s = S();
    if (s.load.load(std::memory_order_acquire) != State::kLoading || !IsSessionKey(key)) return;
    std::unique_lock lk(s.load_mu);
    s.load_cv.wait(lk, [&s] { return s.load.load(std::memory_order_acquire) != State::kLoading; });
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::Now().time_since_epoch()).count();
}

int64_t ExpiryAfter(int64_t now, int64_t lifetime) {
    if (lifetime > std::numeric_limits<int64_t>::max() - now) return std::numeric_limits<int64_t>::max();
    return now + lifetime;
}

bool IsCounter(const Json& v) { return v.is_number_integer(); }

int64_t CounterValue(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
    return v.get<int64_t>();
}

std::string SessionDir() { return common::AbsPath("./data/sessions"); }

// The file names are the session cookies: only the owner may list them.
Err EnsureSessionDir() {
    const std::string dir = SessionDir();
    if (auto e = common::MkdirAll(common::DirName(dir), 0755)) return e;
    return common::MkdirAll(dir, 0700);
}

Err WriteSessionFile(const std::string& file, int64_t expires, const Json& value) {
    if (auto e = EnsureSessionDir()) return e;
    return common::WriteFileAtomic(file, EncodeSessionItem(expires, value), 0644);
}

Err RemoveSessionFile(const std::string& file) {
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) return Err::FromErrno("stat " + file);
    if (unlink(file.c_str()) != 0) return Err::FromErrno("remove " + file);
    return {};
}

// Stores an entry with an absolute expiry; writes the session file of a session key (unless
// told not to).
Err Store(std::string_view key, Json value, int64_t expires, bool save = true) {
    AwaitSessions(key);
    Stripe& st = StripeOf(key);
    const std::string file = save ? SessionFilename(key) : std::string();
    std::unique_lock lk(st.mu);
    Entry& e = st.storage[std::string(key)];
    e.value = std::move(value);
    e.expires = expires;
    if (file.empty()) return {};
    return WriteSessionFile(file, e.expires, e.value);
}

void ReplaceCallbacks(std::string_view key, std::vector<Callback> callbacks) {
    std::vector<Callback> keep;
    keep.reserve(callbacks.size());
    for (auto& cb : callbacks)
        if (cb) keep.push_back(std::move(cb));
    State& s = S();
    std::lock_guard lk(s.cb_mu);
    if (keep.empty()) s.callbacks.erase(std::string(key));
    else s.callbacks[std::string(key)] = std::move(keep);
}

void RunCallbacks(std::vector<Callback> cbs) {
    core::RecoveryGo([cbs = std::move(cbs)] {
        for (const auto& cb : cbs) {
            try {
                cb();
            } catch (...) {
                // A failing callback stops quietly; the next one still runs.
            }
        }
    });
}

void Sweep() {
    State& s = S();
    s.sweeps.fetch_add(1, std::memory_order_relaxed);
    const int64_t now = clock::Unix();
    std::vector<std::string> deleted;
    for (Stripe& st : s.stripes) {
        std::vector<std::string> expired;
        {
            std::shared_lock lk(st.mu);
            for (const auto& [k, e] : st.storage)
                if (e.expires <= now) expired.push_back(k);
        }
        if (expired.empty()) continue;
        std::unique_lock lk(st.mu);
        for (auto& k : expired) {
            auto it = st.storage.find(k);
            // An entry set again since the listing stays.
            if (it == st.storage.end() || it->second.expires > now) continue;
            st.storage.erase(it);
            deleted.push_back(std::move(k));
        }
    }
    if (deleted.empty()) return;
    std::vector<Callback> due;
    {
        std::lock_guard lk(s.cb_mu);
        for (const auto& k : deleted) {
            auto it = s.callbacks.find(k);
            if (it == s.callbacks.end()) continue;
            for (auto& cb : it->second) due.push_back(std::move(cb));
            s.callbacks.erase(it);
        }
    }
    if (!due.empty()) RunCallbacks(std::move(due));
}

void LogSweeperFault() noexcept {
    try {
        logging::Error("cache sweeper:", CurrentPanicTrace());
    } catch (...) {
    }
}

// The sweeper: wakes on its timer, or when a Has after a quiet gap asks it to sweep. A wake
// sweeps only when the previous wake (of either kind) is at least the quiet gap ago, so a
// steady stream of Has calls postpones sweeping. It must never end.
void SweeperLoop(clock::TimePoint started) {
    State& s = S();
    clock::TimePoint timer_at = started + kSweepTimer;
    for (;;) {
        try {
            bool sweep = false;
            {
                std::unique_lock lk(s.ch_mu);
                for (;;) {
                    if (s.kick_ack != s.kick_seq) {
                        s.kick_ack = s.kick_seq;
                        s.caller_cv.notify_all();
                    }
                    if (s.sweep_due) {
                        s.sweep_due = false;
                        sweep = true;
                        break;
                    }
                    const auto now = clock::Now();
                    if (now >= timer_at) {
                        timer_at += kSweepTimer;
                        if (timer_at <= now) timer_at = now + kSweepTimer;
                        const int64_t ns = NowNs();
                        sweep = ns - s.last_wake.exchange(ns) >=
                                std::chrono::duration_cast<std::chrono::nanoseconds>(kQuietGap).count();
                        break;
                    }
                    const auto wait = std::min<clock::TimePoint::duration>(timer_at - now, kMaxRealWait);
                    s.parked = true;
                    if (s.waiters) s.caller_cv.notify_all();
                    s.sweeper_cv.wait_for(lk, wait);
                    s.parked = false;
                }
            }
            if (sweep) Sweep();
        } catch (...) {
            LogSweeperFault();
            std::this_thread::sleep_for(50ms);  // no busy loop on a lasting fault
        }
    }
}

void EnsureSweeper() {
    State& s = S();
    // The start time is taken here, not on the new thread, so the timer counts from this call.
    std::call_once(s.sweeper_started, [&s] {
        const auto now = clock::Now();
        s.last_wake.store(NowNs());
        core::StartThread(SweeperLoop, now).detach();
    });
}

// A Has wakes the sweeper: it stamps the wake itself and hands the sweeper a sweep only after a
// quiet gap, so the usual call costs one atomic exchange and meets no lock.
void Touch() {
    EnsureSweeper();
    State& s = S();
    const int64_t now = NowNs();
    const int64_t prev = s.last_wake.exchange(now);
    if (now - prev < std::chrono::duration_cast<std::chrono::nanoseconds>(kQuietGap).count()) return;
    std::lock_guard lk(s.ch_mu);
    s.sweep_due = true;
    s.sweeper_cv.notify_one();
}

// A kept session as its file holds it; the file stays as it is (same bytes, same expiry), and
// an entry set meanwhile is never replaced.
void RestoreKeptSession(const std::string& key, Json value, int64_t expires) {
    Stripe& st = StripeOf(key);
    std::unique_lock lk(st.mu);
    st.storage.try_emplace(key, Entry{std::move(value), expires});
}

void LoadSessions() {
    const std::string dir = SessionDir();
    if (EnsureSessionDir()) return;
    const int64_t now = clock::Unix();
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    for (;;) {
        dirent* ent = readdir(d);
        if (!ent) break;  // the end, or an error of the walk: both end it
        const std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        if (!common::IsRegularFile(path)) continue;
        if (common::IsWriteTemporary(name)) {
            unlink(path.c_str());
            continue;
        }
        if (!common::IsPlainComponent(name)) continue;
        auto data = common::ReadFile(path);
        int64_t expires = 0;
        Json value;
        if (!data.ok() || DecodeSessionItem(data.value(), expires, value) || now >= expires) {
            unlink(path.c_str());
            continue;
        }
        RestoreKeptSession(std::string(kSessionPrefix) + name, std::move(value), expires);
    }
    closedir(d);
}

void LoadSessionsThenRelease() {
    State& s = S();
    try {
        LoadSessions();
    } catch (...) {
        try {
            logging::Error("读取会话文件失败：", CurrentPanicTrace());
        } catch (...) {
        }
    }
    {
        std::lock_guard lk(s.load_mu);
        s.load.store(State::kLoaded, std::memory_order_release);
    }
    s.load_cv.notify_all();
}

void StartLoadingSessions() {
    State& s = S();
    s.load.store(State::kLoading, std::memory_order_release);
    try {
        core::StartThread(LoadSessionsThenRelease).detach();
    } catch (...) {  // no thread to be had: loaded here
        LoadSessionsThenRelease();
    }
}

}  // namespace

std::string SessionFilename(std::string_view key) {
    if (key.substr(0, kSessionPrefix.size()) != kSessionPrefix) return {};
    const std::string_view id = key.substr(kSessionPrefix.size());
    if (!common::IsPlainComponent(id)) return {};
    return SessionDir() + "/" + std::string(id);
}

void Init() {
    State& s = S();
    std::call_once(s.loaded, StartLoadingSessions);
    EnsureSweeper();
}

Err Set(std::string_view key, Json value, int64_t lifetime, std::vector<Callback> callbacks) {
    if (lifetime <= 0) return Err("timeout can't less then 1");
    Err err = Store(key, std::move(value), ExpiryAfter(clock::Unix(), lifetime));
    if (!callbacks.empty()) ReplaceCallbacks(key, std::move(callbacks));
    return err;
}

Err SetUnsaved(std::string_view key, Json value, int64_t lifetime) {
    if (lifetime <= 0) return Err("timeout can't less then 1");
    return Store(key, std::move(value), ExpiryAfter(clock::Unix(), lifetime), false);
}

std::optional<Json> Get(std::string_view key) {
    Touch();
    AwaitSessions(key);
    Stripe& st = StripeOf(key);
    const int64_t now = clock::Unix();
    std::shared_lock lk(st.mu);
    auto it = st.storage.find(std::string(key));
    if (it == st.storage.end() || now >= it->second.expires) return std::nullopt;
    return it->second.value;
}

Json Get(std::string_view key, Json default_value) {
    auto v = Get(key);
    return v ? std::move(*v) : std::move(default_value);
}

bool Has(std::string_view key) {
    Touch();
    AwaitSessions(key);
    Stripe& st = StripeOf(key);
    const int64_t now = clock::Unix();
    std::shared_lock lk(st.mu);
    auto it = st.storage.find(std::string(key));
    return it != st.storage.end() && now < it->second.expires;
}

bool Update(std::string_view key, const std::function<void(Json&)>& change) {
    Touch();
    AwaitSessions(key);
    Stripe& st = StripeOf(key);
    const std::string file = SessionFilename(key);
    const int64_t now = clock::Unix();
    std::unique_lock lk(st.mu);
    auto it = st.storage.find(std::string(key));
    if (it == st.storage.end() || now >= it->second.expires) return false;
    change(it->second.value);
    if (!file.empty()) (void)WriteSessionFile(file, it->second.expires, it->second.value);
    return true;
}

namespace {

// Removes the live entry when check passes (no check: always).
Err RemoveChecked(std::string_view key, const std::function<bool(const Json&)>& check) {
    Touch();
    AwaitSessions(key);
    State& s = S();
    const std::string k(key);
    const std::string file = SessionFilename(key);
    Err err;
    {
        const int64_t now = clock::Unix();
        Stripe& st = StripeOf(key);
        std::unique_lock lk(st.mu);
        auto it = st.storage.find(k);
        if (it == st.storage.end() || now >= it->second.expires) return {};
        if (check && !check(it->second.value)) return {};
        st.storage.erase(it);
        if (!file.empty()) err = RemoveSessionFile(file);
    }
    {
        std::lock_guard lk(s.cb_mu);
        s.callbacks.erase(k);
    }
    return err;
}

}  // namespace

Err Remove(std::string_view key) { return RemoveChecked(key, nullptr); }

Err RemoveIf(std::string_view key, const std::function<bool(const Json&)>& check) {
    return RemoveChecked(key, check);
}

namespace {

int64_t Step(std::string_view key, int64_t lifetime, int64_t step, bool renew) {
    Touch();
    AwaitSessions(key);
    Stripe& st = StripeOf(key);
    const std::string file = SessionFilename(key);
    const int64_t now = clock::Unix();
    if (renew && lifetime < 1) return 0;
    std::unique_lock lk(st.mu);
    auto it = st.storage.find(std::string(key));
    if (it != st.storage.end() && now < it->second.expires) {
        Entry& e = it->second;
        if (!IsCounter(e.value)) return 0;
        const int64_t next = static_cast<int64_t>(static_cast<uint64_t>(CounterValue(e.value)) + static_cast<uint64_t>(step));
        e.value = next;
        if (renew) e.expires = ExpiryAfter(now, lifetime);
        if (!file.empty()) (void)WriteSessionFile(file, e.expires, e.value);
        return next;
    }
    if (lifetime < 1) return 0;
    Entry& e = st.storage[std::string(key)];
    e.value = step;
    e.expires = ExpiryAfter(now, lifetime);
    if (!file.empty()) (void)WriteSessionFile(file, e.expires, e.value);
    return step;
}

}  // namespace

int64_t StepOrSet(std::string_view key, int64_t lifetime, int64_t step) { return Step(key, lifetime, step, false); }

int64_t StepAndRenew(std::string_view key, int64_t lifetime, int64_t step) { return Step(key, lifetime, step, true); }

namespace testing {

void Wake() {
    EnsureSweeper();
    State& s = S();
    std::unique_lock lk(s.ch_mu);
    const uint64_t ticket = ++s.kick_seq;
    s.sweeper_cv.notify_one();
    s.caller_cv.wait(lk, [&] { return s.kick_ack >= ticket; });
}

void WaitIdle() {
    EnsureSweeper();
    State& s = S();
    std::unique_lock lk(s.ch_mu);
    ++s.waiters;
    s.caller_cv.wait(lk, [&] { return s.parked && !s.sweep_due; });
    --s.waiters;
}

uint64_t Sweeps() { return S().sweeps.load(std::memory_order_relaxed); }

}  // namespace testing

}  // namespace pl::cache
