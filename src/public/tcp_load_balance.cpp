/*
 * Keeps the port forwarding rules in a JSON store and renders them as the stream text nginx
 * serves. An added rule is checked, merged into the store under its lock and handed as one whole
 * store text to CommitTcpStore, which writes both files, has nginx test them, reloads and then
 * forgets the undo record. SyncTcpStreamText takes the same tested path but starts from the store
 * as it is. PortForwardingCount rewrites only the store, which is enough because the counts never
 * appear in the stream text.
 */
#include "public/tcp_load_balance.h"

#include <arpa/inet.h>

#include <fstream>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "public/checks.h"
#include "public/convert.h"
#include "public/engine_control.h"
#include "public/nginx_set_aside.h"
#include "public/engine_files.h"
#include "public/file_undo.h"
#include "public/files.h"
#include "public/shell.h"

namespace pl::pub {
namespace {

using Rules = std::map<std::string, types::SingleTcpLoadBalance>;

// The nine-digit cap keeps a value at or below 999999999, inside a 32-bit int. "0" and "007" pass;
// "", "-1" and "1.5" do not. A passing value can stand in a directive as it is, with no blank or
// ";" to split it.
bool Digits(const std::string& s) {
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

// Compares the parsed bytes, so "0:0:0:0:0:0:0:1" counts as loopback just like "::1". IPv4 text
// does not parse here and gives false.
bool IsIpv6Loopback(const std::string& address) {
    in6_addr a{};
    return inet_pton(AF_INET6, address.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
}

// An address as nginx wants it before ":port".
std::string HostPart(const std::string& address) { return IsIpv6(address) ? "[" + address + "]" : address; }


Result<std::string> EncodeStore(const Rules& rules) {
    types::TcpLoadBalance store;
    store.TcpLoadBalanceMap = rules;
    return JsonEncode(ToJson(store));
}

}  // namespace

std::string TcpStoreFile() { return common::HostPath("/www/palisor/vhost/nginx_json/nginx.json"); }
std::string TcpStreamFile() { return common::HostPath("/www/palisor/nginx/conf.d/stream/tcp.conf"); }
std::string TcpLogFile(const std::string& name) {
    return common::HostPath("/www/palisor/nginx/logs/tcp_udp_" + name + ".log");
}

// The result is the store key, the upstream name and part of the log file names, so changing this
// form would cut existing rules off from their logs. AddTcpLoadBalance calls it before the address
// is checked, so text that does not parse as IPv6 is kept and only has its characters replaced.
std::string TcpRuleName(const std::string& address, const std::string& port) {
    std::string name = address;
    // An IPv6 address names its rule in its one canonical form, and ":" would make nginx read
    // the name as host and port: "-" stands for it ("." stays "_", so no two addresses meet).
    unsigned char bin[16];
    char text[INET6_ADDRSTRLEN];
    if (address.find(':') != std::string::npos && inet_pton(AF_INET6, address.c_str(), bin) == 1 &&
        inet_ntop(AF_INET6, bin, text, sizeof text))
        name = text;
    for (char& c : name) {
        if (c == '.') c = '_';
        else if (c == ':') c = '-';
    }
    return name + "__" + port;
}

// Stops at the first failing value. The rendering functions paste these values in without
// escaping, so a rule has to pass here before it is stored.
Err CheckTcpRule(const types::SingleTcpLoadBalance& rule) {
    if (rule.Protocol != "tcp" && rule.Protocol != "udp" && rule.Protocol != "tcp/udp") return Err("协议不正确");
    if (!IsIpAddr(rule.ListenAddress) && rule.ListenAddress != "localhost") return Err("监听地址不正确");
    if (!CheckedPort(rule.ListenPort).ok()) return Err("端口不正确");
    if (!Digits(rule.MaxTimeout) || !Digits(rule.NotTimeout)) return Err("超时时间不正确");
    for (const auto& [key, n] : rule.NodeAddressMap) {
        if (!CheckedPort(n.NodePort).ok()) return Err("目标端口不正确");
        // "localhost" is accepted for the listen address only; a node needs a real IP address.
        if (!IsIpAddr(n.NodeAddress)) return Err("目标主机地址不正确");
        if (!Digits(n.Weight) || !Digits(n.MaxFails) || !Digits(n.FailTimeout)) return Err("节点参数不正确");
    }
    return {};
}

Result<Rules> ReadTcpLoadJsonFile(const std::string& path) {
    auto data = ReadFileBytes(path);
    std::string text = "{}";
    if (data.ok()) text = *data;
    // Text that does not decode is an error rather than an empty map, so the callers stop before
    // they write a store back.
    auto j = JsonDecode(text);
    if (!j.ok()) return j.err();
    types::TcpLoadBalance store;
    if (Err e = FromJson(*j, store)) return e;
    return store.TcpLoadBalanceMap;
}

// Rules come out in the map's key order, so the same rules give the same bytes each time;
// SyncTcpStreamText depends on that when it compares texts.
std::string AddTcpJsonToTcpServer(const Rules& rules) {
    std::string out;
    for (const auto& [name, r] : rules) {
        out += "server {\n";
        const std::string listen = "\tlisten " + HostPart(r.ListenAddress) + ":" + r.ListenPort;
        if (r.Protocol == "tcp" || r.Protocol == "tcp/udp") out += listen + ";\n";
        if (r.Protocol == "udp" || r.Protocol == "tcp/udp") out += listen + " udp;\n";
        out += "\tproxy_connect_timeout " + r.MaxTimeout + "s;\n";
        out += "\tproxy_timeout " + r.NotTimeout + "s;\n";
        // Must be the same name RenderTcpConf gives the upstream block.
        out += "\tproxy_pass " + name + ";\n";
        out += "\taccess_log /www/wwwlogs/tcp_udp_" + name + ".log tcp_udp_format;\n";
        out += "\terror_log /www/wwwlogs/tcp_udp_" + name + ".error.log;\n";
        out += "}\n";
    }
    return out;
}

std::string RenderTcpConf(const Rules& rules) {
    std::string out;
    for (const auto& [name, r] : rules) {
        out += "upstream " + name + " {\n";
        for (const auto& [key, n] : r.NodeAddressMap)
            out += "\tserver " + HostPart(n.NodeAddress) + ":" + n.NodePort + " weight=" + n.Weight +
                   " max_fails=" + n.MaxFails + " fail_timeout=" + n.FailTimeout + "s;\n";
        out += "}\n";
    }
    return out + AddTcpJsonToTcpServer(rules);
}

namespace {

// The stream text written and tested with the store (when given) under their locks, every file
// saved into `undo` first; a refusal puts them all back.
Err WriteStreamTested(FileUndo& undo, const Rules& rules, const std::string* store_text) {
    const std::string store = TcpStoreFile(), stream = TcpStreamFile();
    // SyncTcpStreamText arrives here holding both locks and AddTcpLoadBalance holding the store's,
    // so this relies on a holder being able to take them again.
    auto locks = EngineFileLocks::Acquire({store, stream});
    if (!locks.ok()) return locks.err();
    undo.Hold();
    // Both files are saved and the record flushed before either one changes, so a kill between the
    // two writes can still be undone. An error up to here needs no Restore, as nothing has been
    // written.
    for (const auto& path : {store, stream})
        if (Err e = undo.Save(path)) return e;
    if (Err e = undo.Flush()) return e;
    // SyncTcpStreamText passes null, since its store is the source and stays untouched.
    if (store_text && WriteEngineFile(store, *store_text)) {
        undo.Restore();
        return Err("写入json配置文件失败");
    }
    // The store may already hold the new rules at this point, so Restore has to take back both
    // files.
    if (WriteEngineFile(stream, RenderTcpConf(rules))) {
        undo.Restore();
        return Err("写入tcp.conf配置文件失败");
    }
    if (Err e = TestNginxSettingAside(stream)) {
        // A refused text would fail every later reload of every site: take it back.
        undo.Restore();
        return e;
    }
    return {};
}

}  // namespace

Err CommitTcpStore(FileUndo& undo, const std::string& store_text) {
    // The rules are decoded from the very text to be stored, so the store and the stream text
    // cannot come from different rules.
    auto decoded = JsonDecode(store_text);
    if (!decoded.ok()) return decoded.err();
    types::TcpLoadBalance rules;
    if (Err e = FromJson(*decoded, rules)) return e;
    if (Err e = WriteStreamTested(undo, rules.TcpLoadBalanceMap, &store_text)) return e;
    // Forgotten only once nginx has it: a kill before is undone, and nginx reloaded, at the start.
    Err e = ReloadTestedNginx();
    // Runs even when the reload reports an error: the files passed nginx's test and stay, and the
    // caller gets that error.
    undo.Forget();
    return e;
}

Result<bool> SyncTcpStreamText(FileUndo& undo) {
    const std::string store = TcpStoreFile(), stream = TcpStreamFile();
    // Held from the read of the store to the end, so the rules compared are the rules written.
    auto locks = EngineFileLocks::Acquire({store, stream});
    if (!locks.ok()) return locks.err();
    auto rules = ReadTcpLoadJsonFile(store);
    if (!rules.ok()) return rules.err();
    // Compared byte for byte, so even an extra blank in the file leads to a rewrite. With no rules
    // this is "", and a missing stream file then already matches.
    const std::string want = RenderTcpConf(*rules);
    auto now = ReadFileBytes(stream);
    if (!now.ok() && !IsNotExist(now.err())) return now.err();
    // A text set aside by another change's test counts as missing: its rules are not served.
    if (now.ok() ? *now == want : want.empty()) return false;
    if (Err e = WriteStreamTested(undo, *rules, nullptr)) {
        // The old text is back in place by now, so a rule whose upstream line it lacks is one that
        // is not served. With no old file, that is every rule; a rule that is present with other
        // values is not named.
        std::string names;
        for (const auto& [name, r] : *rules)
            if (!now.ok() || now->find("upstream " + name + " {") == std::string::npos) names += (names.empty() ? "" : "、") + name;
        return Err("端口转发配置与列表不一致，按列表重建的tcp.conf被nginx拒绝" +
                   (names.empty() ? std::string() : "，未生效的端口转发：" + names) + "：" + e.Error());
    }
    Err e = ReloadTestedNginx();
    undo.Forget();
    if (e) return e;
    return true;
}

Err AddTcpLoadBalance(FileUndo& undo, const std::string& protocol, const std::string& address, const std::string& port,
                      const std::string& max_timeout, const std::string& not_timeout, const std::string& ps,
                      const std::vector<TcpNode>& nodes) {
    if (!CheckedPort(port).ok()) return Err("端口不正确");
    const std::string name = TcpRuleName(address, port);
    types::SingleTcpLoadBalance rule;
    rule.Protocol = protocol;
    rule.ListenAddress = address;
    rule.ListenPort = port;
    rule.MaxTimeout = max_timeout;
    rule.NotTimeout = not_timeout;
    rule.Ps = ps;
    // Counting starts now. The log is named after the rule, so lines left by an earlier rule of
    // the same name are older and stay uncounted.
    rule.CountTime = static_cast<double>(clock::Unix());
    rule.AddTime = clock::Unix();
    for (size_t i = 0; i < nodes.size(); ++i) {
        const auto& n = nodes[i];
        // Each node is compared with those before it; the same address on another port is a
        // different node.
        for (size_t k = 0; k < i; ++k)
            if (nodes[k].address == n.address && nodes[k].port == n.port) return Err("节点地址和端口已存在,请勿重复添加");
        types::LoadNodeInfo info;
        info.NodeAddress = n.address;
        info.NodePort = n.port;
        info.Status = n.status;
        info.Weight = n.weight;
        info.MaxFails = n.max_fails;
        info.FailTimeout = n.fail_timeout;
        info.NodeAddressFollow = n.follow;
        info.Ps = n.ps;
        info.AddTime = n.add_time;
        rule.NodeAddressMap[RandomStr(20)] = std::move(info);
    }
    // Done before the lock is taken, so a refused rule never touches the store.
    if (Err e = CheckTcpRule(rule)) return e;

    // The store is read and committed under its lock.
    auto lock = EngineFileLock::Acquire(TcpStoreFile());
    if (!lock.ok()) return lock.err();
    auto rules = ReadTcpLoadJsonFile(TcpStoreFile());
    if (!rules.ok()) return rules.err();
    if (rules->count("127_0_0_1__" + port) || rules->count("0_0_0_0__" + port)) return Err("此端口的端口转发已存在");
    if (auto it = rules->find(name); it != rules->end()) {
        // Two spellings of one IPv6 address share a name. With "::1" stored, "0:0:0:0:0:0:0:1"
        // finds the entry but differs as text, and gets the more general message.
        if (it->second.ListenAddress == address && it->second.ListenPort == port)
            return Err("监听地址和端口已存在,请勿重复添加");
        return Err("此端口的端口转发已存在");
    }
    (*rules)[name] = std::move(rule);
    auto text = EncodeStore(*rules);
    if (!text.ok()) return text.err();
    if (Err e = CommitTcpStore(undo, *text)) return e;
    // Assigning an empty lock releases the store before the firewall work, which does not need it.
    lock = EngineFileLock();
    if (address == "127.0.0.1" || address == "localhost" || IsIpv6Loopback(address)) return {};
    if (Err e = AllowPortByProtocol(port, protocol, true)) logging::Debug("放行端口失败:", e);
    return {};
}

// With `index` 3, `value` "3306" and `since` 100, the line "x|100.5|y|3306" adds one and sets
// `last` to 100.5.
Result<LineCount> ReadFileLine(const std::string& path, const std::string& value, size_t index, int64_t start,
                               double since) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Err::FromErrno("open " + path);
    LineCount out{start, 0};
    std::string line;
    while (std::getline(in, line)) {
        // One line over 64 KiB fails the whole read, and the count so far is dropped.
        if (line.size() > 64 * 1024) return Err("bufio.Scanner: token too long");
        const auto fields = common::Split(line, '|');
        if (fields.size() <= index || fields[index] != value || fields.size() < 2) continue;
        char* end = nullptr;
        const double t = std::strtod(fields[1].c_str(), &end);
        // The whole field must be a number; otherwise the line is neither counted nor used for
        // `last`.
        if (fields[1].empty() || end != fields[1].c_str() + fields[1].size()) continue;
        // Strictly newer, so the line that set the stored time is not counted again on the next
        // run.
        if (t > since) ++out.count;
        out.last = t;
    }
    if (in.bad()) return Err("read " + path);
    return out;
}

Result<std::map<std::string, int64_t>> PortForwardingCount() {
    std::map<std::string, int64_t> result;
    // Held until the store is written back, so a rule added meanwhile is not overwritten by the
    // older copy.
    auto lock = EngineFileLock::Acquire(TcpStoreFile());
    if (!lock.ok()) return lock.err();
    auto rules = ReadTcpLoadJsonFile(TcpStoreFile());
    if (!rules.ok()) return rules.err();
    for (auto& [name, r] : *rules) {
        const std::string log = TcpLogFile(name);
        if (!common::PathExists(log)) {
            result[name] = r.Count;
            continue;
        }
        auto counted = ReadFileLine(log, r.ListenPort, 3, r.Count, r.CountTime);
        // An unreadable log leaves the rule out of the result, and its stored count and time stay
        // as they were.
        if (!counted.ok()) continue;
        result[name] = counted->count;
        // With a stored count of 5 at time 100, lines at 90, 110 and 120 give 7 and 120. A log
        // with no matching line gives `last` 0; storing that would make old lines count again
        // later.
        if (counted->count > 0) r.Count = counted->count;
        if (counted->last > 0) r.CountTime = counted->last;
    }
    auto text = EncodeStore(*rules);
    // The counts are handed back together with the error, so a caller can still use them when the
    // store was not updated.
    if (!text.ok()) return Result<std::map<std::string, int64_t>>(result, text.err());
    if (Err e = WriteEngineFile(TcpStoreFile(), *text)) return Result<std::map<std::string, int64_t>>(result, e);
    return result;
}

// Walks the raw JSON instead of decoding rules, so a malformed entry is skipped alone. A store
// that cannot be read gives an empty set, and a port used on two addresses appears once.
std::set<std::string> GetTcpAllPorts() {
    std::set<std::string> ports;
    auto rules = ReadInterfaceFileBytes(TcpStoreFile());
    if (!rules.ok() || !rules->is_object()) return ports;
    auto all = rules->find("tcp_load_balance");
    if (all == rules->end() || !all->is_object()) return ports;
    for (const auto& [_, r] : all->items())
        if (r.is_object())
            if (auto p = r.find("listen_port"); p != r.end() && p->is_string()) ports.insert(p->get<std::string>());
    return ports;
}

}  // namespace pl::pub
