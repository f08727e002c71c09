#pragma once
// The two records of the master–node link. Nodes and masters of other versions read these
// JSON shapes: keys, their order and the capital "URI" stay as they are.
#include <string>

#include "core/common/json.h"
#include "core/common/record_fields.h"

namespace pl::cluster_core {

// A node's message to its master, and what a push hands to its callback: the node's result
// (status true, data) or its failure (status false, err_msg).
struct ClusterMessage {
    bool Status = false;
    std::string Uri;
    std::string Sid;
    std::string Secret;
    std::string EvtId;
    std::string ErrMsg;
    Json Data;
    PL_RECORD(ClusterMessage, PL_FIELD(Status, "status"), PL_FIELD(Uri, "uri"), PL_FIELD(Sid, "sid"),
              PL_FIELD(Secret, "secret"), PL_FIELD(EvtId, "evt_id"), PL_FIELD(ErrMsg, "err_msg"),
              PL_FIELD(Data, "data"))
};

// One unit of work for one node; an empty id asks for no result.
struct ClusterEvent {
    std::string Id;
    std::string Uri;
    Json Data;
    PL_RECORD(ClusterEvent, PL_FIELD(Id, "id"), PL_FIELD(Uri, "URI"), PL_FIELD(Data, "data"))
};

// The message a push's callback receives when the node gave no result (timeout, offline).
inline ClusterMessage FailureMessage(std::string uri, std::string sid, std::string evt_id, std::string err_msg) {
    ClusterMessage m;
    m.Uri = std::move(uri);
    m.Sid = std::move(sid);
    m.EvtId = std::move(evt_id);
    m.ErrMsg = std::move(err_msg);
    return m;
}

}  // namespace pl::cluster_core
