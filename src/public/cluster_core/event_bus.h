#pragma once
// The master's event bus: one queue of events per node (16 at most), the node's pending pull,
// the pushes waiting for results, and the cluster endpoint that nodes post their heartbeats,
// pulls and results to. A pull or a heartbeat that has to wait holds no thread: it answers
// through an async reply, resolved by the push that brings an event, the result that comes in,
// or a timer. Events addressed to this master's own sid run in-process through its node agent.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/http_types.h"
#include "core/response.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/event_id.h"

namespace pl::cluster_core {

inline constexpr std::string_view kHeartbeatingPrefix = "CLUSTER_LOWER_HEARBEATING__";
inline constexpr std::string_view kPullingPrefix = "CLUSTER_LOWER_PULLING__";
inline constexpr std::string_view kUpdatingPrefix = "CLUSTER_LOWER_UPDATING__";
inline constexpr std::string_view kInstallPrefix = "CLUSTER_LOWER_INSTALL__";

class EventBus final : public ClusterUpper, public std::enable_shared_from_this<EventBus> {
public:
    EventBus() = default;

    // The cluster endpoint: checks the message and answers "Heartbeat", "Pull" or "Receive".
    core::ResponsePtr HandleRequest(core::Request& r);
    // Forgets a node's queue and its waiting events; a pending pull is answered empty.
    void RemoveLower(const std::string& sid);
    // Events waiting in the node's queue (tests, views).
    size_t Queued(const std::string& sid) const;

    // A push that holds no thread: done runs once, with the node's message or the push error,
    // on the thread that ends it (the result's request, or a timer at the deadline). The node
    // must be present; the deadline is time from now.
    using Done = std::function<void(Err, std::optional<ClusterMessage>)>;
    void PushAsync(const std::string& sid, const std::string& uri, const Json& data,
                   std::chrono::milliseconds deadline, Done done);

    struct Op;
    struct Node;

protected:
    Err pushEvent(const std::string& sid, const std::string& uri, const Json& data, const PushCallback& callback,
                  const Context& deadline) override;

private:
    std::shared_ptr<Op> NewOp(const std::string& sid, const std::string& uri, const Json& data, bool wants_result);
    // Queues the op's event or parks it until the queue has room.
    void Start(const std::shared_ptr<Op>& op);
    // Ends an op that is still waiting: for room (queue timeout) or for its result (result timeout).
    void Expire(const std::shared_ptr<Op>& op);
    // Under mu_: the node's record, made when missing.
    Node& NodeOf(const std::string& sid);

    core::ResponsePtr heartbeat(const ClusterMessage& m);
    core::ResponsePtr pull(const ClusterMessage& m);
    core::ResponsePtr receive(const ClusterMessage& m);
    void updateLowerExistsState(const std::string& sid);

    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Node>> nodes_;
    std::unordered_map<std::string, std::shared_ptr<Op>> receivers_;
    EventIdGenerator ids_;
    uint64_t pull_serial_ = 0;
};

// Makes the bus and installs it as the process's ClusterUpper (a master's start-up).
std::shared_ptr<EventBus> InstallEventBus();
// The installed bus; null while the process runs on the recording stand-in.
std::shared_ptr<EventBus> InstalledEventBus();

}  // namespace pl::cluster_core
