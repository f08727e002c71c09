/*
 * Handles the TCP/UDP port forwarding rules, supplies the parameter reader and small helpers in
 * nginx_detail, and registers the Nginx routes. A rule change checks its input, takes the site
 * change lock, records the state in a FileUndo and then writes the rule store. Edit, delete and
 * counter reset also hold the store's file lock from read to write, so that none of them
 * overwrites another's result. The operation log is written last, once the change has succeeded.
 */
#include "modules/nginx.h"

#include <cstdio>

#include "modules/nginx_internal.h"
#include "modules/site_change.h"

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "public/checks.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/params.h"
#include "public/db_helpers.h"
#include "public/engine_control.h"
#include "public/engine_files.h"
#include "public/file_undo.h"
#include "public/site_edit.h"
#include "public/site_names.h"
#include "public/waf_config.h"
#include "public/shell.h"
#include "public/tcp_load_balance.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// The log kind under which the forwarding operations are recorded; the helpers in nginx_detail log
// under kSiteLog instead.
constexpr int64_t kForwardLog = 21;
constexpr const char* kBadParams = "参数错误";

// The request's parameters when every name is present; else "参数错误".
Result<Json> ParamsCheck(core::Request& r, std::initializer_list<const char*> names) {
    auto params = core::GetParamsFromRequest(r);
    // A body that could not be read keeps its own error; kBadParams is for a missing name only.
    // Presence is all that is tested, so a null value passes and callers still have to check the
    // content.
    if (!params.ok()) return params.err();
    for (const char* n : names)
        if (!params->contains(n)) return Err(kBadParams);
    return params;
}

std::string Text(const Json& p, const char* key) {
    auto it = p.find(key);
    // A missing key and an empty text look the same to the caller, which is why required names go
    // through ParamsCheck first.
    return it == p.end() ? std::string() : pub::InterfaceToString(*it);
}

// The result is dropped on purpose: the change is already done by then, and a failed log entry
// must not turn the reply into an error.
void OptLog(core::Request& r, const std::string& text) { (void)pub::WriteOptLog(text, kForwardLog, pub::GetUid(r)); }

// A rule name from the request: one plain component naming a stored rule.
bool PlainName(const std::string& name) { return common::IsPlainComponent(name); }

}  // namespace

ResponsePtr Nginx::AddTcpLoadBalance(core::Request& r) {
    auto p = ParamsCheck(r, {"protocol", "listen_address", "listen_port", "max_timeout", "not_timeout", "ps",
                             "node_info"});
    if (!p.ok()) return Fail(p.err());
    const Json& info = (*p)["node_info"];
    if (!info.is_array()) return Fail(kBadParams);
    // All nodes are checked before any lock is taken or file touched, so one bad node rejects the
    // whole request without side effects.
    std::vector<pub::TcpNode> nodes;
    for (const auto& n : info) {
        // List elements that are not objects are passed over, not reported.
        if (!n.is_object()) continue;
        pub::TcpNode node;
        node.port = Text(n, "node_port");
        if (!pub::CheckedPort(node.port).ok()) return Fail("目标端口不正确");
        node.address = Text(n, "node_address");
        if (!pub::IsIpAddr(node.address)) return Fail("目标主机地址不正确");
        node.weight = Text(n, "node_weight");
        node.max_fails = Text(n, "node_max_fails");
        node.fail_timeout = Text(n, "node_fail_timeout");
        node.status = Text(n, "node_status");
        node.ps = Text(n, "ps");
        // Optional, unlike the names given to ParamsCheck: without the key the node does not
        // follow.
        node.follow = n.contains("node_address_follow") && pub::InterfaceToBool(n["node_address_follow"]);
        node.add_time = clock::Unix();
        nodes.push_back(std::move(node));
    }
    const std::string port = Text(*p, "listen_port");
    auto checked = pub::CheckedPort(port);
    if (!checked.ok()) return Fail("waf服务端口不正确");
    // std::stoi throws on text that is no number, so this must come after CheckedPort has accepted
    // the port.
    if (!pub::CheckPort(std::stoi(*checked))) return Fail("waf服务端口已被占用");
    // Declared before undo, so it is destroyed after it: whatever undo does on leaving the
    // function still happens under the lock. The other rule changes keep the same order.
    auto change = LockSiteChanges();
    pub::FileUndo undo;
    // Has to come before the first write, since it records the state that a failed change would go
    // back to.
    if (Err e = RecordSiteChange(undo, kForwardRecord)) return Fail(e);
    if (Err e = pub::AddTcpLoadBalance(undo, Text(*p, "protocol"), Text(*p, "listen_address"), port, Text(*p, "max_timeout"),
                                       Text(*p, "not_timeout"), Text(*p, "ps"), nodes))
        return Fail(e);
    const std::string text = "添加【" + port + "】端口的端口转发成功";
    OptLog(r, text);
    return Success(text);
}

ResponsePtr Nginx::ModifyTcpLoadBalance(core::Request& r) {
    auto p = ParamsCheck(r, {"load_balance_name", "load_info"});
    if (!p.ok()) return Fail(p.err());
    if (!(*p)["load_info"].is_object()) return Fail(kBadParams);
    types::SingleTcpLoadBalance in;
    if (Err e = ParamsToStruct((*p)["load_info"], in)) return Fail(e);
    const std::string name = Text(*p, "load_balance_name");

    auto change = LockSiteChanges();
    pub::FileUndo undo;
    if (Err e = RecordSiteChange(undo, kForwardRecord)) return Fail(e);
    // Held until the function returns, which covers the read, the edit and the commit. A counter
    // reset in between would otherwise be lost when the older copy is written back.
    auto lock = pub::EngineFileLock::Acquire(pub::TcpStoreFile());
    if (!lock.ok()) return Fail(lock.err());
    auto rules = pub::ReadTcpLoadJsonFile(pub::TcpStoreFile());
    if (!rules.ok()) return Fail(rules.err());
    std::string port;
    if (auto it = rules->find(name); it != rules->end()) {
        auto& stored = it->second;
        // A full copy, because stored is a reference into the map and is overwritten below, while
        // the firewall step needs the former address and protocol.
        const auto old = stored;
        // The listen port is taken from the store and is not editable here; a different port in
        // load_info has no effect.
        port = old.ListenPort;
        stored.ListenAddress = in.ListenAddress;
        stored.Protocol = in.Protocol;
        stored.MaxTimeout = in.MaxTimeout;
        stored.NotTimeout = in.NotTimeout;
        stored.Ps = in.Ps;
        for (const auto& [key, node] : in.NodeAddressMap) {
            auto n = stored.NodeAddressMap.find(key);
            // Only nodes the rule already has are replaced. An unknown key is ignored, and a
            // stored node that the request leaves out stays as it is, so this call neither adds
            // nor removes nodes.
            if (n == stored.NodeAddressMap.end()) continue;
            if (!pub::CheckedPort(node.NodePort).ok()) return Fail("目标端口不正确");
            if (!pub::IsIpAddr(node.NodeAddress)) return Fail("目标主机地址不正确");
            n->second = node;
        }
        // Checks the merged rule as a whole. Up to here only the copy in memory has changed, so a
        // failure leaves store and firewall untouched.
        if (Err e = pub::CheckTcpRule(stored)) return Fail(e);
        // Firewall, for the stored listen port.
        if (old.ListenAddress == stored.ListenAddress) {
            if (old.Protocol != stored.Protocol && stored.ListenAddress == "0.0.0.0") {
                if (Err e = pub::DeletePortByProtocol(port, old.Protocol, true)) {
                    logging::Debug("删除端口失败:", e);
                    return Fail("【" + port + "】端口删除防火墙端口失败");
                }
                if (Err e = pub::AllowPortByProtocol(port, stored.Protocol, true)) {
                    logging::Debug("放行端口失败:", e);
                    return Fail("【" + port + "】端口放行防火墙端口失败");
                }
            }
        } else {
            if (old.Protocol != "udp") {
                if (Err e = pub::DeletePortByProtocol(port, old.Protocol, true)) {
                    logging::Debug("删除端口失败:", e);
                    return Fail("【" + port + "】端口删除防火墙端口失败");
                }
            }
            if (stored.ListenAddress == "0.0.0.0") (void)pub::AllowPortByProtocol(port, stored.Protocol, true);
        }
    }
    types::TcpLoadBalance store;
    store.TcpLoadBalanceMap = *rules;
    auto text = JsonEncode(ToJson(store));
    if (!text.ok()) return Fail(text.err());
    if (Err e = pub::CommitTcpStore(undo, *text)) {
        // Replaces the general write error with one that names the file; other errors go out as
        // they are.
        if (e.Error() == "写入json配置文件失败") return Fail("写入nginx.json配置文件失败");
        return Fail(e);
    }
    const std::string msg = "编辑【" + port + "】端口的端口转发成功";
    OptLog(r, msg);
    return Success(msg);
}

ResponsePtr Nginx::DelTcpLoadBalance(core::Request& r) {
    auto p = ParamsCheck(r, {"load_balance_name", "is_del_port", "port"});
    if (!p.ok()) return Fail(p.err());
    const std::string name = Text(*p, "load_balance_name");
    const std::string port = Text(*p, "port");
    // The name becomes part of the log file names removed below, so it must be a single path
    // component.
    if (!PlainName(name)) return Fail(kBadParams);

    auto change = LockSiteChanges();
    pub::FileUndo undo;
    if (Err e = RecordSiteChange(undo, kForwardRecord)) return Fail(e);
    auto lock = pub::EngineFileLock::Acquire(pub::TcpStoreFile());
    if (!lock.ok()) return Fail(lock.err());
    // Read as plain JSON rather than as typed rules, so the other rules are written back from what
    // was read, without passing through the record types.
    auto store = pub::ReadMapStringInterfaceFile(pub::TcpStoreFile());
    if (!store.ok()) return Fail(store.err());
    // Stays false for an unknown name. Such a request still commits the store and reports success,
    // but removes no logs.
    bool existed = false;
    if (auto all = store->find("tcp_load_balance"); all != store->end() && all->is_object()) {
        if (auto it = all->find(name); it != all->end()) {
            // The protocol comes from the stored rule; it is copied out because erase below
            // destroys the entry.
            const std::string protocol = it->is_object() ? Text(*it, "protocol") : std::string();
            // The firewall comes first: if it fails, the rule is still in the store and the
            // deletion can be tried again.
            if (pub::DeletePortByProtocol(port, protocol, true)) return Fail("【" + port + "】端口删除防火墙端口失败");
            all->erase(it);
            existed = true;
        }
    }
    JsonToMapOrder(*store);
    if (Err e = pub::CommitTcpStore(undo, JsonDump(*store))) {
        if (e.Error() == "写入json配置文件失败") return Fail("写入nginx.json配置文件失败");
        return Fail(e);
    }
    // Only the deleted rule's own logs.
    if (existed) {
        // Done only after the commit, so a failed deletion keeps its logs. Results are ignored, as
        // a rule may have no log file yet.
        std::remove(pub::TcpLogFile(name).c_str());
        std::remove(common::HostPath("/www/palisor/nginx/logs/tcp_udp_" + name + ".error.log").c_str());
    }
    const std::string msg = "删除【" + port + "】端口的端口转发成功";
    OptLog(r, msg);
    return Success(msg);
}

ResponsePtr Nginx::GetTcpLoadBalance(core::Request&) {
    // Without a store file there are no rules yet; the reply is then a success with null data, not
    // a read error.
    if (!common::PathExists(pub::TcpStoreFile())) return Success(Json());
    auto store = pub::ReadMapStringInterfaceFile(pub::TcpStoreFile());
    if (!store.ok()) return Fail(store.err());
    (void)pub::PortForwardingCount();  // shown on the next refresh
    return Success(*store);
}

ResponsePtr Nginx::ClearTcpLoadBalanceCount(core::Request& r) {
    auto p = ParamsCheck(r, {"load_balance_name"});
    if (!p.ok()) return Fail(p.err());
    const std::string name = Text(*p, "load_balance_name");
    {
        // The inner block ends the lock before the log entry and the cluster push, so other users
        // of the store do not wait for those. Only counters change here, so the file is written
        // directly, without the site change lock or an undo record.
        auto lock = pub::EngineFileLock::Acquire(pub::TcpStoreFile());
        if (!lock.ok()) return Fail(lock.err());
        auto rules = pub::ReadTcpLoadJsonFile(pub::TcpStoreFile());
        if (!rules.ok()) return Fail(rules.err());
        if (auto it = rules->find(name); it != rules->end()) {
            it->second.Count = 0;
            // Marks the moment from which the new count runs, in Unix seconds.
            it->second.CountTime = static_cast<double>(clock::Unix());
        }
        types::TcpLoadBalance store;
        store.TcpLoadBalanceMap = *rules;
        auto text = JsonEncode(ToJson(store));
        if (!text.ok()) return Fail(text.err());
        if (pub::WriteEngineFile(pub::TcpStoreFile(), *text)) return Fail("写入nginx.json配置文件失败");
    }
    OptLog(r, "端口转发清空" + name + "统计成功");
    // State 1 is the master: it passes the same parameters on to the other nodes. The result is
    // ignored, so a failed push does not undo or fail the local reset.
    if (cluster_core::ClusterState() == 1) {
        (void)cluster_core::ClusterUpperSingleton().PushEvents(
            cluster_core::ToolsSingleton().GetSidListWithoutItself(),
            cluster_core::events::kNginxClearTcpLoadBalanceCount, *p);
    }
    return Success("清空成功");
}

namespace nginx_detail {

// Errors are collected rather than returned: the constructor and the readers below only set a
// flag, so a handler can read all its values first and test once before it uses them.
Params::Params(core::Request& r, std::initializer_list<const char*> required) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) {
        // Keeps the reply of the failed read, which Bad prefers over the general parameter error.
        fail_ = Fail(params.err());
        return;
    }
    p_ = std::move(*params);
    // Lets the readers look up keys without a type test. A body that is a list or a number then
    // simply counts as lacking every required name.
    if (!p_.is_object()) p_ = Json::object();
    for (const char* n : required)
        if (!p_.contains(n)) bad_ = true;
}

core::ResponsePtr Params::Bad() const { return fail_ ? fail_ : Fail(kParamError); }

std::string Params::Text(const char* key) {
    auto it = p_.find(key);
    // A missing key is not an error here, which makes a parameter optional unless the constructor
    // was given its name. A value that is present but null, a list or an object is one.
    if (it == p_.end()) return {};
    if (it->is_null() || it->is_array() || it->is_object()) {
        bad_ = true;
        return {};
    }
    return pub::InterfaceToString(*it);
}

int64_t Params::Int(const char* key) {
    auto it = p_.find(key);
    if (it == p_.end()) return 0;
    if (it->is_string()) {
        // Checks the text before conversion: spaces around it and one leading sign are allowed,
        // then digits only. " -12 " passes, while "12a", "1.5", "-" and an empty text set the flag
        // and give 0. The view serves only for the check; the original value is converted.
        std::string_view t = common::TrimSpaceView(it->get_ref<const std::string&>());
        if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
        if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) {
            bad_ = true;
            return 0;
        }
    } else if (!it->is_number() && !it->is_boolean()) {
        bad_ = true;
        return 0;
    }
    return pub::InterfaceToInt(*it);
}

bool Params::Flag(const char* key) {
    // true/false, a number or a boolean word; another text is no flag, not "off".
    pub::ParamReader in(p_);
    const bool on = in.Bool(key);
    // The reader keeps its own error state, so it has to be carried over or a bad value would pass
    // as off.
    if (in.bad()) bad_ = true;
    return on;
}

std::vector<std::string> Params::List(const char* key) {
    auto it = p_.find(key);
    // Unlike Text and Int, a missing key is an error here, so an absent list is not mistaken for
    // an empty one.
    if (it == p_.end() || !it->is_array()) {
        bad_ = true;
        return {};
    }
    std::vector<std::string> out;
    for (const auto& e : *it) {
        // One nested element rejects the whole list; the texts gathered so far are dropped, so
        // callers do not act on part of it.
        if (e.is_array() || e.is_object()) {
            bad_ = true;
            return {};
        }
        out.push_back(pub::InterfaceToString(e));
    }
    return out;
}

std::string Params::Name(const char* key) {
    std::string v = Text(key);
    // The text is returned even when it is rejected, so it must not be used in a path before the
    // flag has been tested.
    if (!common::IsPlainComponent(v)) bad_ = true;
    return v;
}

// Returns null when the id is usable and the finished error reply otherwise. site_id is filled in
// both cases, so the result has to be tested first.
core::ResponsePtr OneSite(core::Request& r, std::string& site_id) {
    Params in(r, {"site_id"});
    site_id = in.Name("site_id");
    return in.bad() ? in.Bad() : nullptr;
}

std::string SiteName(const std::string& site_id) {
    // An id that is not a single path component gives an empty name without a lookup.
    return common::IsPlainComponent(site_id) ? pub::FileSiteName(site_id) : std::string();
}

// Sends both notices, configuration first and then rules. Failures are ignored, so the caller does
// not learn whether the engine was reached.
void TellEngine() {
    (void)pub::EngineNotify(pub::kUpdateConfig);
    (void)pub::EngineNotify(pub::kUpdateRule);
}

// Takes the files as they are at the moment of the call for the last good copies, so it belongs
// after a change has succeeded, not before. A failed copy is not reported.
void RefreshCopies() {
    (void)pub::BackupFile({pub::DomainsFiles().second, pub::SiteConfigFiles().second, pub::GlobalConfigFiles().second},
                          pub::LastGoodConfigDir(), "src");
}

core::ResponsePtr FailRestoring(const std::string& site_id, bool restore, const Err& err, const std::string& note) {
    // Pass false while the site's files are still unchanged. The reply carries the original error
    // either way; the outcome of the restore is dropped and the note goes to the debug log only.
    if (restore) {
        (void)pub::RestoreSite(site_id);
        logging::Debug(note);
    }
    return Fail(err);
}

void OptLog(core::Request& r, const std::string& text) {
    // A failed entry is put in the error log, and the request goes on as a success.
    if (Err e = pub::WriteOptLog(text, kSiteLog, pub::GetUid(r))) logging::Error("写入操作日志失败", e);
}

}  // namespace nginx_detail

void RegisterNginx() {
    // Static, since the registry keeps using its address for later requests. A new handler can be
    // reached only once it is added to this list.
    static Nginx instance;
    core::RegisterModule(
        &instance, "Nginx",
        {PL_METHOD(Nginx, CreateSite), PL_METHOD(Nginx, ModifySite), PL_METHOD(Nginx, DeleteSite),
         PL_METHOD(Nginx, ModifySiteInfo), PL_METHOD(Nginx, GetSites), PL_METHOD(Nginx, DeleteAllSite),
         PL_METHOD(Nginx, GetAllSsl), PL_METHOD(Nginx, GetAllDomain), PL_METHOD(Nginx, GetRealTimeData),
         PL_METHOD(Nginx, GetSiteSetting), PL_METHOD(Nginx, GetReplaceOpen), PL_METHOD(Nginx, DeployCert),
         PL_METHOD(Nginx, DeleteSsl), PL_METHOD(Nginx, InstallCert), PL_METHOD(Nginx, RemoveSiteSsl),
         PL_METHOD(Nginx, DownloadSsl), PL_METHOD(Nginx, SetForceHttps), PL_METHOD(Nginx, GetSslInfo),
         PL_METHOD(Nginx, GetSslProtocolsAndCiphers), PL_METHOD(Nginx, SetSslProtocolsOrCiphers),
         PL_METHOD(Nginx, ModifyProxyinfo), PL_METHOD(Nginx, UserConfig), PL_METHOD(Nginx, GetUserConfig),
         PL_METHOD(Nginx, ReturnSource), PL_METHOD(Nginx, AddDomain), PL_METHOD(Nginx, DelDomain),
         PL_METHOD(Nginx, GetDomain), PL_METHOD(Nginx, ModifyResolver), PL_METHOD(Nginx, GetReturnSource),
         PL_METHOD(Nginx, AddReturnSourceIp), PL_METHOD(Nginx, ModifyReturnSourceIp),
         PL_METHOD(Nginx, DelReturnSourceIp), PL_METHOD(Nginx, SetListenIpvSixBySite),
         PL_METHOD(Nginx, GetAddDomainInfo), PL_METHOD(Nginx, GetDomainResponseStatus),
         PL_METHOD(Nginx, AddTcpLoadBalance), PL_METHOD(Nginx, ModifyTcpLoadBalance),
         PL_METHOD(Nginx, DelTcpLoadBalance), PL_METHOD(Nginx, GetTcpLoadBalance),
         PL_METHOD(Nginx, ClearTcpLoadBalanceCount), PL_METHOD(Nginx, GetSiteLog), PL_METHOD(Nginx, GetLogList),
         PL_METHOD(Nginx, DownloadLog)});
}

}  // namespace pl::modules
