/*
 * Runs pushes to one or many nodes on top of the virtual pushEvent, and holds the process-wide
 * bus. Each push runs under a context of its own that is cancelled before the call returns.
 * pushEvents starts one task per node; the tasks leave outcomes in a shared Batch while the
 * calling thread waits, fills in the nodes that did not end, and only then runs the callback.
 * Replaced buses are kept, since callers hold plain references.
 */
#include "public/cluster_core/cluster_upper.h"

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/tasks.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/cluster_core/recording_cluster_upper.h"

namespace pl::cluster_core {
namespace {

// How long a multi-node push waits, after its deadline, for nodes that have not ended yet
// (a push ends at its deadline unless it runs a handler in-process).
constexpr std::chrono::seconds kBatchGrace{1};
// A passing deadline does not signal the condition variable, so the waiter wakes at this interval
// to look at it.
constexpr std::chrono::milliseconds kBatchPoll{37};

std::shared_mutex g_mu;
std::shared_ptr<ClusterUpper> g_upper;
// Keeps references from ClusterUpperSingleton, and the raw this held by running tasks, valid after
// a swap; nothing here removes an entry.
std::vector<std::shared_ptr<ClusterUpper>> g_replaced;

// The push's own deadline: a child of the caller's (so ending it leaves the caller's alone), or
// the default one.
Context DeadlineOr(const std::optional<Context>& deadline) {
    return deadline ? Context::WithCancel(*deadline) : Context::WithTimeout(kDefaultPushTimeout);
}

// One node of a multi-node push as it ended.
struct Outcome {
    std::string sid;
    std::optional<ClusterMessage> message;
    Err err;
};

struct Batch {
    std::mutex mu;
    std::condition_variable cv;
    size_t pending = 0;
    std::vector<Outcome> ended;

    // Must run once per target. The outcome and the count change under one lock, so pending 0
    // means every outcome is in ended; a further call would wrap the unsigned count.
    void End(Outcome o) {
        {
            std::lock_guard lk(mu);
            ended.push_back(std::move(o));
            --pending;
        }
        cv.notify_all();
    }
};

}  // namespace

std::string OfflineText(std::string_view uri, std::string_view sid) {
    return "事件[" + std::string(uri) + "]推送失败：节点[" + std::string(sid) + "]已离线";
}

// Looks only at the per-node entries, so a whole-call error such as kEmptyTargets gives an empty
// result here.
Err PushErrors::Of(std::string_view sid) const {
    for (const auto& n : nodes_)
        if (n.sid == sid) return n.err;
    return {};
}

Err PushErrors::Joined() const {
    if (whole_) return whole_;
    if (nodes_.empty()) return {};
    std::string text;
    for (const auto& n : nodes_) {
        if (!text.empty()) text += "\n";
        text += "[" + n.sid + "] " + n.err.Error();
    }
    return Err(std::move(text));
}

Err ClusterUpper::PushEvent(const std::string& sid, std::string_view uri, const Json& data,
                            const PushCallback& callback, std::optional<Context> deadline) {
    const Context ctx = DeadlineOr(deadline);
    Err e = pushEvent(sid, std::string(uri), data, callback, ctx);
    ctx.Cancel();
    return e;
}

PushErrors ClusterUpper::PushEvents(const std::vector<std::string>& sids, std::string_view uri, const Json& data,
                                    const PushCallback& callback, std::optional<Context> deadline) {
    std::map<std::string, Json> targets;
    // emplace keeps the first entry, so the list a, b, a gives two targets.
    for (const auto& sid : sids) targets.emplace(sid, data);
    return PushEventsWithData(targets, uri, callback, std::move(deadline));
}

PushErrors ClusterUpper::PushEventsWithData(const std::map<std::string, Json>& targets, std::string_view uri,
                                            const PushCallback& callback, std::optional<Context> deadline) {
    if (targets.empty()) return PushErrors(Err(std::string(kEmptyTargets)));
    const Context ctx = DeadlineOr(deadline);
    PushErrors errors = pushEvents(targets, std::string(uri), callback, ctx);
    ctx.Cancel();  // ends pushes still running past the grace
    return errors;
}

bool ClusterUpper::LowerExists(std::string_view sid) const {
    if (sid == authorization::SID()) return true;
    return cache::Has(std::string(kLowerExistsPrefix) + std::string(sid));
}

PushErrors ClusterUpper::pushEvents(const std::map<std::string, Json>& targets, const std::string& uri,
                                    const PushCallback& callback, const Context& deadline) {
    // Shared with the tasks, because one that outlasts the grace still calls End after this
    // function has returned.
    auto batch = std::make_shared<Batch>();
    batch->pending = targets.size();
    for (const auto& [sid, data] : targets) {
        auto ended = std::make_shared<bool>(false);
        core::RecoveryGoroutine([this, batch, ended, sid, data, uri, want = static_cast<bool>(callback), deadline] {
            const Context child = Context::WithCancel(deadline);
            std::optional<ClusterMessage> got;
            PushCallback collect;
            // The caller's callback is not run on the task; a copy of the message is kept for the
            // last loop instead. Without a callback collect stays empty, so pushEvent need not
            // wait for a result.
            if (want)
                collect = [&got](const ClusterMessage& m) -> Err {
                    got = m;
                    return {};
                };
            Err e = pushEvent(sid, uri, data, collect, child);
            child.Cancel();
            *ended = true;
            batch->End({sid, std::move(got), std::move(e)});
        })
            .Defer([batch, ended, sid] {
                // Covers a body that stopped before setting the flag; without this the node would
                // stay pending until the grace ran out.
                if (!*ended) batch->End({sid, std::nullopt, Err("event push ended by a fault")});
            })
            .Run();
    }

    std::vector<Outcome> outcomes;
    {
        std::unique_lock lk(batch->mu);
        std::optional<Context::Clock::time_point> give_up;
        while (batch->pending > 0) {
            if (deadline.Done()) {
                const auto now = Context::Clock::now();
                // The grace counts from the first pass that sees the deadline done, so a 60 s push
                // gives up after about 61 s.
                if (!give_up) give_up = now + kBatchGrace;
                else if (now >= *give_up) break;
            }
            batch->cv.wait_for(lk, kBatchPoll);
        }
        // Copied under the lock, as late tasks may still append to ended; what they add no longer
        // changes the result.
        outcomes = batch->ended;
    }
    // With three targets and two outcomes, the third gets kBatchTimeout, placed after those that
    // ended.
    if (outcomes.size() < targets.size()) {
        for (const auto& [sid, data] : targets) {
            bool seen = false;
            for (const auto& o : outcomes) seen = seen || o.sid == sid;
            if (!seen) outcomes.push_back({sid, std::nullopt, Err(std::string(kBatchTimeout))});
        }
    }

    PushErrors errors;
    for (auto& o : outcomes) {
        Err failure = o.err;
        if (callback) {
            const ClusterMessage m = o.message ? *o.message : FailureMessage(uri, o.sid, "", o.err.Error());
            Err from_callback = callback(m);
            // The push error wins; the callback runs in both cases, but its error counts only when
            // the push succeeded.
            if (!failure) failure = std::move(from_callback);
        }
        if (failure) errors.Add(o.sid, std::move(failure));
    }
    return errors;
}

ClusterUpper& ClusterUpperSingleton() {
    {
        std::shared_lock lk(g_mu);
        if (g_upper) return *g_upper;
    }
    std::unique_lock lk(g_mu);
    // Checked again, as another thread may have set the bus between the two locks.
    if (!g_upper) g_upper = std::make_shared<RecordingClusterUpper>();
    return *g_upper;
}

void SetClusterUpper(std::shared_ptr<ClusterUpper> upper) {
    if (!upper) upper = std::make_shared<RecordingClusterUpper>();
    std::unique_lock lk(g_mu);
    if (g_upper) g_replaced.push_back(std::move(g_upper));
    g_upper = std::move(upper);
}

}  // namespace pl::cluster_core
