#pragma once
// Shared cluster tools of a master: which nodes can take events now, and the flag that asks
// for the full configuration push.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "types/cluster_nodes.h"
#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::db {
class Query;
}

namespace pl::cluster_core {

// Cache flag that asks the master's sync job for one full configuration push (120 s).
inline constexpr std::string_view kSyncAllConfigFlag = "__SYNC_ALL_CONFIG__";
inline constexpr int64_t kSyncAllConfigLifetime = 120;

class Tools {
public:
    // Sids of the enabled (status 1) cluster_nodes rows that are present now (LowerExists;
    // this console's own sid always is), in row order. withoutItself leaves the master's
    // own row and sid out. A query failure is logged and gives an empty list.
    std::vector<std::string> getSidList(bool withoutItself) const;
    std::vector<std::string> GetSidListAll() const { return getSidList(false); }
    std::vector<std::string> GetSidListWithoutItself() const { return getSidList(true); }

    // Sets kSyncAllConfigFlag; a burst of changes gives one push.
    void SyncAll() const;

    // A chart with one point per minute: every row of the calendar cluster_chart_help whose
    // series column lies in [section[0], section[1]], oldest first, left-joined with the rows
    // of `query` (on the query's connection) whose main column equals that minute; each point
    // holds the minute as the main column and the value expressions `fields` (which turn a
    // missing row into 0). The points are merged into `result` (a list) by position: members
    // the points name are set, others kept, points past its end appended. Errors: the
    // database's, or "incorrect length of timeSection" unless the section has two values.
    Err QueryChartData(db::Query& query, const std::vector<int64_t>& section, Json& result,
                       const std::string& series_column, const std::vector<std::string>& fields,
                       const std::string& main_column) const;

    // Asks every enabled online node and the master's own row for its rule-hit counters
    // ("Synchronous/SummaryHit"), sums them per kind and rule and overwrites cluster_rule_hit.
    // Each answer is kept per node (cluster_node_rule_hit); an enabled node that gives none now
    // (offline, lost, failed) is summed with its last answer. The write error is logged and
    // returned.
    Err SyncAllRuleHit() const;

    // Pushes the master's sixteen rule and configuration files to the nodes as one
    // "Synchronous/SyncAll" (an unreadable file goes as ""; config.json without the master's
    // database and route token). A node's failure reply is logged; delivery errors come back.
    // not_taken, when given, gets every node that did not take the files: refused or not reached.
    Err SyncAllBySidList(const std::vector<std::string>& sids, std::vector<std::string>* not_taken = nullptr) const;
    // The payload SyncAllBySidList sends.
    Json SyncAllPayload() const;

    // Before the master switches its certificate: announces the new one's pin to every
    // enrolled node (the cluster_nodes rows but the master's own) over the link they trust
    // now ("system/set_master_pin"). Gives the nodes that did not confirm it (offline,
    // refused, silent) as "remark(sid)"; they will not reach the master after the switch.
    // A database error: nobody was told, the master must not switch.
    Result<std::vector<std::string>> CarryNextPin(const std::string& pin) const;

    // The cluster_nodes row of the sid; "FindAs(): empty result" when there is none, or the
    // error of decoding its facts.
    Result<types::ClusterNodes> GetClusterNodeBySid(const std::string& sid) const;
    // This machine's live figures: host facts, and the engine's qps, traffic and response time
    // (zero when the engine does not answer within 15 s).
    types::ClusterNodeRealtime RealtimeSelf() const;
};

Tools& ToolsSingleton();

// Nodes owed the full push besides the flag's push to all: a node that came back (its presence
// had lapsed: it missed what changed meanwhile) and a node that did not take its last push. The
// master's sync job pushes to each owed node that is due and online, and to no other: one
// refusing node never makes the healthy ones take the files again.
class OwedPushes {
public:
    // Owed at once (a return): an earlier failure's pause no longer counts.
    void Owe(const std::string& sid);
    // The outcome of a push to the node: taken ends the debt; not taken owes it again after a
    // pause of 3 s that doubles with each failure in a row, up to 48 s.
    void Done(const std::string& sid, bool taken, int64_t now);
    // The owed nodes due at `now`, in sid order.
    std::vector<std::string> Due(int64_t now) const;
    bool Empty() const;
    // Forgets the nodes not listed (offline, disabled or removed: a return owes them again).
    void KeepOnly(const std::vector<std::string>& sids);
    void Clear();

private:
    struct Debt {
        int failures = 0;
        int64_t not_before = 0;
    };
    mutable std::mutex mu_;
    std::map<std::string, Debt> owed_;
};

OwedPushes& OwedFullPushes();

}  // namespace pl::cluster_core
