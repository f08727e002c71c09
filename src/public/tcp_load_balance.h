#pragma once
// TCP/UDP port forwarding: the rule store nginx.json, its stream text conf.d/stream/tcp.conf, the
// connection counts read from each rule's stream log. Store and text change together under their
// locks, as one change of a FileUndo list (recorded by the caller, so a kill is undone at the next
// start); a text that nginx refuses is taken back, so one bad rule never blocks later reloads.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "types/tcp_load_balance.h"

namespace pl::pub {

class FileUndo;

std::string TcpStoreFile();   // /www/palisor/vhost/nginx_json/nginx.json
std::string TcpStreamFile();  // /www/palisor/nginx/conf.d/stream/tcp.conf
// /www/palisor/nginx/logs/tcp_udp_<name>.log (the container's /www/wwwlogs/).
std::string TcpLogFile(const std::string& name);

// "0.0.0.0" and "3306" -> "0_0_0_0__3306"; an IPv6 address in its canonical form with ":" as
// "-": "::1" and "3306" -> "--1__3306".
std::string TcpRuleName(const std::string& address, const std::string& port);
// Checks of the values that reach the stream text: the listen address is an IP address (or
// "localhost"), timeouts and node numbers are whole numbers, the protocol is tcp, udp or tcp/udp.
Err CheckTcpRule(const types::SingleTcpLoadBalance& rule);

// The rules of a store file; a missing file is an empty map.
Result<std::map<std::string, types::SingleTcpLoadBalance>> ReadTcpLoadJsonFile(const std::string& path);
// The upstream blocks, then the server blocks, of all rules.
std::string RenderTcpConf(const std::map<std::string, types::SingleTcpLoadBalance>& rules);
std::string AddTcpJsonToTcpServer(const std::map<std::string, types::SingleTcpLoadBalance>& rules);

// Replaces the store and the stream text, has nginx test it (nginx's refusal takes both back and is
// the error) and reloads. `store_text` is the whole new store. The files are saved into `undo`
// (its record written once, before the first of them changes) and kept by its Forget after the
// reload.
Err CommitTcpStore(FileUndo& undo, const std::string& store_text);

// The start's check that the stream text is what the store gives: where it is not (a hand edit,
// a text set aside by another change's test: "tcp.conf.refused", which stays as it is), it is
// written from the store, tested and reloaded
// as CommitTcpStore does; nginx's refusal puts it back as it was and is the error, which names
// the rules that are not served. Gives whether the text was written.
Result<bool> SyncTcpStreamText(FileUndo& undo);

struct TcpNode {
    std::string address, port, weight, max_fails, fail_timeout, status, ps;
    bool follow = false;
    int64_t add_time = 0;
};
// Adds a rule ("端口不正确", "此端口的端口转发已存在", "监听地址和端口已存在,请勿重复添加",
// "节点地址和端口已存在,请勿重复添加", "写入json配置文件失败", "写入tcp.conf配置文件失败", nginx's
// refusal). The firewall is opened unless the address is loopback (127.0.0.1, localhost, ::1); a
// firewall failure is only logged.
Err AddTcpLoadBalance(FileUndo& undo, const std::string& protocol, const std::string& address, const std::string& port,
                      const std::string& max_timeout, const std::string& not_timeout, const std::string& ps,
                      const std::vector<TcpNode>& nodes);

// Counts each rule's new log lines (field 3 = its port, field 1 = the time) and stores the counts.
Result<std::map<std::string, int64_t>> PortForwardingCount();
struct LineCount {
    int64_t count = 0;
    double last = 0;
};
// Lines whose field `index` equals `value`: those newer than `since` are counted onto `start`;
// `last` is the time of the last matching line.
Result<LineCount> ReadFileLine(const std::string& path, const std::string& value, size_t index, int64_t start,
                               double since);
// The listen ports of all rules.
std::set<std::string> GetTcpAllPorts();

}  // namespace pl::pub
