#pragma once
// The node handlers: types registered in the node agent's registry, run by the events a master
// pushes. Registered at start in cluster roles 1 and 2 only: on a node they serve what it pulls,
// on a master what the master addresses to itself. Thirteen types, in this order: Report,
// Customize, Inset, Limit, Manm, Nginx, Overview, Replace, SiteSync, Speed, Synchronous, System,
// Wafrules. Most of their methods are forwards (forwards.h); the rest have logic of their own.
#include <cstdint>
#include <string>

#include "core/common/json_fwd.h"
#include "core/response.h"
#include "types/cluster_node_detail.h"

namespace pl::cluster_core {

class ClusterLower;

// This machine's facts: public and local address, the region of the public address ("city
// province"), host, processor and memory; bandwidth stays zero.
types::ClusterNodeDetail SelfNodeDetail();

// "YYYY-MM-DD hh:mm:ss" of a unix time in the local zone.
std::string LocalDateTime(int64_t unix_seconds);

// Node handler System.
struct System {
    // The machine's facts (SelfNodeDetail); the master stores them in the node's row.
    core::ResponsePtr GetSystemInfo(const Json& data);
    // This machine's live figures (Tools::RealtimeSelf).
    core::ResponsePtr Realtime(const Json& data);
    // {begin_time, end_time}: the per-minute sums of request_total in that window, oldest first.
    core::ResponsePtr History(const Json& data);
    // "WAF is running" when the engine's global status says so.
    core::ResponsePtr IsRunning(const Json& data);
    // The console's own update and repair actions; refused on a master.
    core::ResponsePtr Update(const Json& data);
    core::ResponsePtr Repair(const Json& data);
    // {cert_sha256}: the pin of the certificate the master switches to next
    // (ClusterLower::AcceptNextPin of this process's agent).
    core::ResponsePtr SetMasterPin(const Json& data);
};

// Node handler Report: releases of blocked addresses, saved request bodies, the rule-hit log.
struct Report {
    // {ip} (an id is ignored): the engine's block of the address and this node's own blocking_ip
    // rows of it still blocked; the master's rows ids mean nothing here.
    core::ResponsePtr UnsetIp(const Json& data);
    core::ResponsePtr UnsetAllIp(const Json& data);
    // {path}: {post_http_log} of a file inside the engine's request-body folder, else "".
    core::ResponsePtr GetFileContent(const Json& data);
    // The newest rule hits of the engine's log (its last 1,000 lines), newest first.
    core::ResponsePtr SyncGetRuleHitList(const Json& data);
};

// Node handler Overview: this node's statistics for the master's collection jobs.
struct Overview {
    // {start, end}: {map, request, slow, intercept, block, total} of that window.
    core::ResponsePtr GetAllData(const Json& data);
    // Today's {request_total, malicious_total, ips_total}.
    core::ResponsePtr GetTodayCountData(const Json& data);
    // Interface rates and the engine's live figures.
    core::ResponsePtr GetRealTimeNetinfo(const Json& data);
};

// Node handler SiteSync: the site files the master renders, and the node's site logs and figures.
struct SiteSync {
    core::ResponsePtr SyncSiteContent(const Json& data);
    core::ResponsePtr GetRealTimeData(const Json& data);
    core::ResponsePtr GetSiteLog(const Json& data);
    core::ResponsePtr GetFilesInDirectory(const Json& data);
    core::ResponsePtr ClearSiteLog(const Json& data);
    core::ResponsePtr ClearHistorySiteLog(const Json& data);
};

// The own methods of each type (the forwards register from their table).
void RegisterSystemHandlers(ClusterLower& agent);
void RegisterReportHandlers(ClusterLower& agent);
void RegisterOverviewHandlers(ClusterLower& agent);
void RegisterSiteSyncHandlers(ClusterLower& agent);

// Registers every node handler type in the agent.
void RegisterNodeHandlers(ClusterLower& agent);
// On a master or a node: RegisterNodeHandlers on the process's agent. Elsewhere nothing.
void RegisterNodeHandlers();

}  // namespace pl::cluster_core
