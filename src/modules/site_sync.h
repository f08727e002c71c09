#pragma once
// The master's queue of site work for its nodes (table wait_sync_nodes): one row per node and
// site holding that site's latest action. A change of a stored site queues it inside the
// change's own transaction; the queue job delivers every row, oldest first.
#include <cstdint>
#include <string>

#include "core/common/error.h"

namespace pl::db {
class MySql;
}

namespace pl::modules {

enum class SiteSyncAction {
    kSend,    // the site as the master has it when delivered: its text, or its pause or removal
    kRemove,  // the site leaves the node
};

// Queues the site for every node of the group (cluster_nodes.group_id read through the caller's
// transaction, so it sees the caller's own membership changes; the master's own row is left
// out). A removal also goes to the nodes failover holds out of the group. A site already queued
// for a node takes the new action and moves to the end of that node's queue. The first database
// error is returned; the caller rolls back.
Err QueueSiteSync(db::MySql& tx, int64_t group_id, const std::string& site_id, SiteSyncAction action, int64_t t);

// Queues every site of the group for the node with this sid (a node joining or leaving the
// group, whatever its row says yet), or for every node of the group when sid is empty.
Err QueueGroupSites(db::MySql& tx, int64_t group_id, SiteSyncAction action, int64_t t, const std::string& sid = "");

// Runs in which a queued row may find its site unreadable on the master (record or files) before
// the row is dropped with a log line: time for a file to be put back, and no row kept forever.
inline constexpr int kSiteSyncUnreadableRuns = 10;

// One run of the queue job: each online node gets its rows in queue order as
// "SiteSync/SyncSiteContent" events. A send ships the site's vhost text with its certificate,
// a paused site's pause (an empty text), and a site that is gone or no longer in the node's
// group its removal. A delivered row is removed unless it was queued again meanwhile. A row
// whose site cannot be read is passed over (the node's later rows go on) and tried again next
// run, kSiteSyncUnreadableRuns times at most. A node that is offline or whose delivery fails
// keeps the rest of its rows; the other nodes go on.
// The rows of the master's own row and of removed nodes are dropped. Only a run that delivered
// something asks for the full configuration push. Failures are logged.
void SyncNodeSiteInfo();

// Brings a queue table of the older shape (one order per node: an empty site id meaning the
// whole group) to one row per node and site, losing no order; a table already converted is
// left as it is.
Err ConvertSiteSyncQueue(db::MySql& conn);

}  // namespace pl::modules
