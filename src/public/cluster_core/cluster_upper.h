#pragma once
// The master's way to reach its nodes: every push to a controlled node goes through the
// process-wide ClusterUpper. Until the event bus is installed (SetClusterUpper at start-up of
// a master) the instance is a RecordingClusterUpper, which sends nothing and records every push.
//
//   auto& bus = pl::cluster_core::ClusterUpperSingleton();
//   auto failed = bus.PushEvents(ToolsSingleton().GetSidListWithoutItself(), "Limit/ClearIp", data,
//                                [&](const ClusterMessage& m) -> Err { ...; return {}; });
//   if (failed) logging::Error("...", failed.Joined());
//
// A multi-node push reports every node on its own: the callback sees each node's message (its
// result, its handler's failure, or a failure message made from the push error), and the
// failures come back by sid. One slow or lost node never makes the others fail.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::cluster_core {

struct ClusterMessage;

// Cache key prefix of a node's presence flag (set for 120 s by its heartbeats and pulls).
inline constexpr std::string_view kLowerExistsPrefix = "CLUSTER_LOWER_EXISTS__";
// Deadline of a push made without one.
inline constexpr std::chrono::seconds kDefaultPushTimeout{60};

// Texts of the push failures.
inline constexpr std::string_view kEmptyTargets = "被控节点不能为空";
inline constexpr std::string_view kQueueTimeout = "Push Cluster Event Timeout";
inline constexpr std::string_view kResultTimeout = "wait cluster event result timeout";
inline constexpr std::string_view kBatchTimeout = "Push Cluster Events Timeout";
// "事件[<uri>]推送失败：节点[<sid>]已离线"
std::string OfflineText(std::string_view uri, std::string_view sid);

// Receives one node's message; its error counts as that node's failure.
using PushCallback = std::function<Err(const ClusterMessage&)>;

// The failures of a push to several nodes: one per failed node, in the order the nodes ended,
// or one error of the whole call (no targets). Converts to true when anything failed.
class PushErrors {
public:
    struct Node {
        std::string sid;
        Err err;
    };

    PushErrors() = default;
    explicit PushErrors(Err whole) : whole_(std::move(whole)) {}

    void Add(std::string sid, Err err) { nodes_.push_back({std::move(sid), std::move(err)}); }

    bool ok() const { return !whole_ && nodes_.empty(); }
    explicit operator bool() const { return !ok(); }
    const Err& Whole() const { return whole_; }
    const std::vector<Node>& Nodes() const { return nodes_; }
    // The node's failure; empty when it did not fail.
    Err Of(std::string_view sid) const;
    // One error: the whole call's, or the lines "[<sid>] <text>" joined by "\n"; empty when ok.
    Err Joined() const;

private:
    Err whole_;
    std::vector<Node> nodes_;
};

class ClusterUpper {
public:
    virtual ~ClusterUpper() = default;

    // One event to one node. Without a deadline the push gets kDefaultPushTimeout. Without a
    // callback it returns once the event is queued (this console's own sid: nothing runs).
    // With one it waits for the node's message and returns what the callback returns; when
    // no result comes in time the callback gets a failure message and the push fails. An
    // offline node or a full queue fails the push without calling the callback.
    Err PushEvent(const std::string& sid, std::string_view uri, const Json& data, const PushCallback& callback = {},
                  std::optional<Context> deadline = std::nullopt);

    // The same data to every listed node (a sid listed twice counts once).
    PushErrors PushEvents(const std::vector<std::string>& sids, std::string_view uri, const Json& data,
                          const PushCallback& callback = {}, std::optional<Context> deadline = std::nullopt);

    // Each node its own data. The nodes are pushed at once, each on a task of its own, under
    // one shared deadline. The callback then runs on the calling thread once per node, one
    // after another, in the order the nodes ended: with the node's message, or with a failure
    // message (status false, err_msg the push error) for a node whose push failed without
    // one. A node fails with its push error, else with its callback's error. No targets:
    // the whole call fails with kEmptyTargets and nothing is pushed.
    PushErrors PushEventsWithData(const std::map<std::string, Json>& targets, std::string_view uri,
                                  const PushCallback& callback = {}, std::optional<Context> deadline = std::nullopt);

    // Whether pushes can reach the node now: this console's own sid, or its presence flag.
    bool LowerExists(std::string_view sid) const;

protected:
    // One push under a deadline that always exists; see PushEvent.
    virtual Err pushEvent(const std::string& sid, const std::string& uri, const Json& data,
                          const PushCallback& callback, const Context& deadline) = 0;
    // The multi-node push over pushEvent; see PushEventsWithData. A node still running a
    // second after the deadline fails with kBatchTimeout.
    virtual PushErrors pushEvents(const std::map<std::string, Json>& targets, const std::string& uri,
                                  const PushCallback& callback, const Context& deadline);
};

// The process-wide bus (a RecordingClusterUpper until one is set).
ClusterUpper& ClusterUpperSingleton();
// Installs the bus (the master's start-up; tests). nullptr puts a fresh recording stand-in
// back. A replaced instance stays alive, so references handed out earlier remain valid.
void SetClusterUpper(std::shared_ptr<ClusterUpper> upper);

}  // namespace pl::cluster_core
