#pragma once
// The stand-in for the master's event bus: it sends nothing, records every push (one record
// per node) and answers each from a responder. Tests read what was pushed:
//
//   auto bus = pl::cluster_core::UseRecordingClusterUpper();
//   bus->SetResponder([](const RecordedPush& p) { return p.sid == "b" ? Answer::Lost() : Answer::Ok(1); });
//   ... code under test pushes ...
//   auto pushes = bus->Pushes();   // {sid, uri, data, wants_result} in push order
//
// The default responder knows no nodes: a push to another sid fails as offline at once, and
// this console's own sid answers as a node that has no handler for the event.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/models/cluster_message.h"

namespace pl::cluster_core {

struct RecordedPush {
    std::string sid;
    std::string uri;
    Json data;
    bool wants_result = false;  // the push had a callback
};

// How the stand-in answers one push.
struct Answer {
    enum class Kind { Reply, Offline, NoResult, Lost };
    Kind kind = Kind::Reply;
    bool status = true;  // Reply: the node's handler succeeded
    Json data;           // Reply with status true
    std::string err_msg; // Reply with status false

    // The node's handler succeeded with data.
    static Answer Ok(Json data = nullptr);
    // The node's handler failed with the text (a message with status false; no push error).
    static Answer Failed(std::string err_msg);
    // The node is offline: the push fails at once, the callback is not called.
    static Answer Offline();
    // The node took the event but no result comes: the callback gets the failure message and
    // the push fails with kResultTimeout, at once.
    static Answer NoResult();
    // As NoResult, but only when the push's deadline has passed (a hung node).
    static Answer Lost();
};

class RecordingClusterUpper final : public ClusterUpper {
public:
    using Responder = std::function<Answer(const RecordedPush&)>;

    // Replaces the responder; nullptr restores the default one.
    void SetResponder(Responder responder);
    // The pushes so far, oldest first (the newest 10000 are kept).
    std::vector<RecordedPush> Pushes() const;
    // The pushes of one event address.
    std::vector<RecordedPush> Pushes(const std::string& uri) const;
    void Clear();

    // The default answers: see the top of this file.
    static Answer DefaultAnswer(const RecordedPush& push);

protected:
    Err pushEvent(const std::string& sid, const std::string& uri, const Json& data, const PushCallback& callback,
                  const Context& deadline) override;

private:
    mutable std::mutex mu_;
    Responder responder_;
    std::vector<RecordedPush> pushes_;
};

// Installs a fresh stand-in as the process-wide bus and gives it back.
std::shared_ptr<RecordingClusterUpper> UseRecordingClusterUpper();

}  // namespace pl::cluster_core
