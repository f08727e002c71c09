#pragma once
// The master's queue of site work for its nodes (table wait_sync_nodes): a change of a stored
// site queues its group inside the change's own transaction; the queue job ships it later.
#include <cstdint>
#include <string>

#include "core/common/error.h"

namespace pl::db {
class MySql;
}

namespace pl::modules {

// For every node of the group (cluster_nodes.group_id, read through the caller's transaction, so
// it sees the caller's own membership changes) sets the node's one pending order: an empty site
// id sends the node every site of its group again, a site id tells it to delete that site. The
// node's existing rows are rewritten, else one row is inserted. The first database error is
// returned; the caller rolls back.
Err AddSiteSyncData(db::MySql& tx, int64_t group_id, const std::string& site_id, int64_t t);

// One run of the queue job: every online node with an order gets it as "SiteSync/SyncSiteContent"
// events (one delete order, or one event per running site of its group), then that order's rows
// are removed and the node's sync time recorded. An offline node keeps its order; a failed send
// ends the run with the order still queued. Failures are logged.
void SyncNodeSiteInfo();

}  // namespace pl::modules
