#pragma once
// The node agent: what a controlled node runs instead of the web server. It beats to its master,
// fetches events by long polling, runs each through its own registry of node handlers (a task
// per event) and posts every result back. On a master the same agent is never run; its registry
// serves the events the master addresses to itself.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/registry.h"
#include "public/cluster_core/models/cluster_message.h"

namespace pl::cluster_core {

inline constexpr std::string_view kEmptyEventUri = "event uri cannot be empty";
inline constexpr std::string_view kInvalidEventUri = "invalid event uri";
inline constexpr std::string_view kNoEventId = "don't send message when evt_id is empty";
inline constexpr std::string_view kAgentInitFailed = "被控程序初始化失败：";
// Events that run at once on a node; the dispatcher waits for a free slot beyond that.
inline constexpr int kEventTaskLimit = 16;

class ClusterLower {
public:
    ClusterLower() = default;
    ClusterLower(const ClusterLower&) = delete;
    ClusterLower& operator=(const ClusterLower&) = delete;

    // Fills what is missing: on a master its own identity and local endpoint, elsewhere the
    // cipher file's secret, endpoint and certificate pin ("被控程序初始化失败：" + cause).
    Err Init();

    // Registers the listed methods of a node handler type under their snake-case keys.
    template <class T>
    void RegisterModule(T* instance, std::string_view type_name, std::initializer_list<core::MethodDef<T>> methods) {
        std::unique_lock lk(registry_mu_);
        registry_.RegisterMethods(instance, type_name, methods);
    }
    // Registers one method given as a function of the event's data (the forwards are a table,
    // not one member function each).
    using NodeMethod = std::function<core::ResponsePtr(const Json&)>;
    void RegisterFunction(std::string_view type_name, std::string_view method, NodeMethod fn);
    // The registered keys (type/method in snake case), sorted.
    std::vector<std::string> Keys() const;

    // The agent's loops: heartbeats and pulls on tasks of their own, the dispatcher on the
    // calling thread until Stop.
    void Run();
    void Stop();
    bool Running() const { return running_.load(); }

    std::string Sid() const;
    std::string Secret() const;
    std::string UpperUrl() const;
    // Stores a new master endpoint in the cipher file, then in the agent; the file's error
    // leaves the agent's address as it was.
    Err SetUpperUrl(const std::string& url);

    // The master announces the pin of the certificate it is about to switch to (64 hex
    // characters): kept in the cipher file and accepted beside the current pin until the
    // master shows it, then it replaces the current one. Refused on a master.
    Err AcceptNextPin(const std::string& pin);
    // The current and the announced pin (tests, views).
    std::pair<std::string, std::string> Pins() const;

    // Runs one event through the registry and builds its "Receive" message. Fails (nothing to
    // send) on an empty or invalid address, and on an empty id after the handler ran.
    Result<ClusterMessage> TriggerEvent(const std::string& id, const std::string& uri, const Json& data);
    // Runs one fetched event and posts its result (when it has an id).
    void HandleEvent(const ClusterEvent& event);
    // Posts one message to the master (empty sid and secret filled in); the master's reply.
    // A master that shows the announced certificate is tried with it, and then pinned to it.
    Result<Json> Request(ClusterMessage message);

    // For tests: the agent's fields without a cipher file.
    void SetLinkForTest(std::string sid, std::string secret, std::string upper_url, std::string pin);

private:
    void HeartBeatLoop();
    void PullLoop();
    Result<Json> Send(const ClusterMessage& message, const std::string& pin) const;
    // The announced pin becomes the only one (cipher file first, the agent in any case).
    void PromotePin(const std::string& pin);

    // The registry has a lock of its own: a handler running under it may change the link
    // (the master's next pin).
    mutable std::shared_mutex registry_mu_;
    core::Registry registry_;
    mutable std::shared_mutex mu_;
    std::string sid_, secret_, upper_url_, pin_, next_pin_;
    std::atomic<bool> running_{false};
    Context stop_ = Context::WithCancel();

    struct Fetched;
    std::shared_ptr<Fetched> fetched_;
};

// The process's agent (made and initialised on first use; a failed Init on a node ends the
// program with "被控程序初始化失败：" + cause).
ClusterLower& ClusterLowerSingleton();

}  // namespace pl::cluster_core
