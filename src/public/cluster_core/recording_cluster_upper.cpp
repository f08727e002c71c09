/*
 * Records the pushes meant for nodes and answers them from a replaceable responder or a fixed
 * default. pushEvent stores the push and copies the responder under mu_, then obtains the answer
 * with the lock released and turns it into an error, a callback message or a plain success. Pushes
 * and Clear work on the same record under the same lock.
 */
#include "public/cluster_core/recording_cluster_upper.h"

#include "core/authorization/server_id.h"
#include "core/common/common.h"

namespace pl::cluster_core {
namespace {

// Bounds the record when the stand-in serves a running master.
constexpr size_t kKeep = 10000;

}  // namespace

Answer Answer::Ok(Json data) {
    Answer a;
    a.data = std::move(data);
    return a;
}

Answer Answer::Failed(std::string err_msg) {
    Answer a;
    a.status = false;
    a.err_msg = std::move(err_msg);
    return a;
}

Answer Answer::Offline() {
    Answer a;
    a.kind = Kind::Offline;
    return a;
}

Answer Answer::NoResult() {
    Answer a;
    a.kind = Kind::NoResult;
    return a;
}

Answer Answer::Lost() {
    Answer a;
    a.kind = Kind::Lost;
    return a;
}

// Used while no responder is set: only this server's own sid counts as connected, other nodes are
// offline.
Answer RecordingClusterUpper::DefaultAnswer(const RecordedPush& push) {
    // What a node agent without a handler for the address answers.
    if (push.sid == authorization::SID()) return Answer::Failed("api不存在：" + common::SnakeCase(push.uri));
    return Answer::Offline();
}

void RecordingClusterUpper::SetResponder(Responder responder) {
    std::lock_guard lk(mu_);
    responder_ = std::move(responder);
}

std::vector<RecordedPush> RecordingClusterUpper::Pushes() const {
    std::lock_guard lk(mu_);
    return pushes_;
}

std::vector<RecordedPush> RecordingClusterUpper::Pushes(const std::string& uri) const {
    std::vector<RecordedPush> out;
    std::lock_guard lk(mu_);
    for (const auto& p : pushes_)
        if (p.uri == uri) out.push_back(p);
    return out;
}

void RecordingClusterUpper::Clear() {
    std::lock_guard lk(mu_);
    pushes_.clear();
}

Err RecordingClusterUpper::pushEvent(const std::string& sid, const std::string& uri, const Json& data,
                                     const PushCallback& callback, const Context& deadline) {
    RecordedPush rec{sid, uri, data, static_cast<bool>(callback)};
    Responder responder;
    {
        std::lock_guard lk(mu_);
        // Push number 10001 drops the oldest one; the record stays in order of arrival.
        if (pushes_.size() >= kKeep) pushes_.erase(pushes_.begin());
        pushes_.push_back(rec);
        responder = responder_;
    }
    // Runs without the lock, so a responder may itself call Pushes or SetResponder without
    // deadlocking.
    const Answer a = responder ? responder(rec) : DefaultAnswer(rec);

    switch (a.kind) {
        case Answer::Kind::Offline:
            return Err(OfflineText(uri, sid));
        case Answer::Kind::Lost:
            if (!callback) return {};  // queued; nobody waits for it
            // Holds the caller until the deadline reports its end, then gives the same timeout
            // message that NoResult gives at once.
            while (!deadline.WaitFor(std::chrono::hours(1))) {
            }
            [[fallthrough]];
        case Answer::Kind::NoResult:
            if (!callback) return {};
            (void)callback(FailureMessage(uri, sid, "", std::string(kResultTimeout)));
            return Err(std::string(kResultTimeout));
        case Answer::Kind::Reply:
            break;
    }
    // Without a callback even a failed answer counts as success, since the caller asked for no
    // reply.
    if (!callback) return {};
    ClusterMessage m;
    m.Status = a.status;
    m.Uri = "Receive";
    m.Sid = sid;
    if (a.status) m.Data = a.data;
    else m.ErrMsg = a.err_msg;
    return callback(m);
}

// The installed object is also returned, so the caller can set its responder and inspect its
// record.
std::shared_ptr<RecordingClusterUpper> UseRecordingClusterUpper() {
    auto bus = std::make_shared<RecordingClusterUpper>();
    SetClusterUpper(bus);
    return bus;
}

}  // namespace pl::cluster_core
