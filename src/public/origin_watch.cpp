/*
 * Compares the stored addresses of origin host names with fresh look-ups and reloads nginx when
 * they changed. SiteSourceAddressAutoCheck passes each row of site_return_domain_check to
 * CheckRow, which decodes the stored answer, collects the site's names, resolves them and repeats
 * the look-up to see whether the answer holds still. An answer that differs from the stored one is
 * written back, and the row asks for a reload. The reload itself waits until all rows are done, so
 * several changed sites share one.
 */
#include "public/origin_watch.h"

#include <mutex>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "public/checks.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db/query.h"
#include "public/engine_control.h"
#include "public/resolver.h"
#include "types/site.h"

namespace pl::pub {
namespace {

// Look-ups after the first one, so a row resolves its names up to five times in a run.
constexpr int kRepeats = 4;

// Turns the stored text into the map form that EncodeHostAnswer writes. A JSON null gives an empty
// answer, which CheckRow skips; a value that is neither object nor null, at the top or under a
// host, is an error.
Result<HostAnswer> DecodeAnswer(const Json& text) {
    auto v = JsonDecode(InterfaceToString(text));
    if (!v.ok()) return v.err();
    HostAnswer out;
    if (v->is_null()) return out;
    if (!v->is_object()) return Err("parse_info is no JSON object");
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it->is_object() && !it->is_null()) return Err("parse_info of " + it.key() + " is no JSON object");
        // The entry is made before the null test, so a host stored as null still counts as a host,
        // with no addresses.
        auto& addrs = out[it.key()];
        if (it->is_null()) continue;
        for (auto a = it->begin(); a != it->end(); ++a) addrs[a.key()] = InterfaceToString(*a);
    }
    return out;
}

// A further answer that disagrees with the first: other hosts, address counts or addresses.
bool Agrees(const HostAnswer& first, const HostAnswer& again) {
    if (again.size() != first.size()) {
        logging::Error("执行回源巡检任务---------12：", "");
        return false;
    }
    // A wrong count or address only clears the flag, so the remaining hosts are still compared and
    // logged; an unknown host ends the comparison at once.
    bool same = true;
    for (const auto& [host, addrs] : again) {
        auto f = first.find(host);
        if (f == first.end()) {
            logging::Debug("多次新解析中域名不一致时，不更新旧解析");
            return false;
        }
        if (addrs.size() != f->second.size()) {
            logging::Debug("多次新解析中的ip数量不一致时，不更新旧解析");
            same = false;
        }
        for (const auto& [addr, one] : addrs) {
            if (!f->second.count(addr)) {
                logging::Debug("多次新解析中的ip不一致时，不更新旧解析", addr);
                same = false;
                break;
            }
        }
    }
    return same;
}

// Uses the same set comparison as Agrees, but true means a change here. Only host names and
// addresses count, not the "1" values.
bool Differs(const HostAnswer& stored, const HostAnswer& fresh) {
    if (stored.size() != fresh.size()) return true;
    bool differs = false;
    for (const auto& [host, addrs] : fresh) {
        auto s = stored.find(host);
        if (s == stored.end()) {
            logging::Error("检测到回源域名在旧配置中不存在:", host);
            return true;
        }
        if (addrs.size() != s->second.size()) {
            logging::Error("检测到回源域名解析ip数量变化");
            differs = true;
        }
        for (const auto& [addr, one] : addrs) {
            if (!s->second.count(addr)) {
                logging::Error("检测到回源域名解析ip变化:", addr);
                differs = true;
                break;
            }
        }
    }
    return differs;
}

// Looks at one row; true when the run is to reload nginx.
bool CheckRow(const Json& row) {
    const std::string site_id = InterfaceToString(row.value("site_id", Json("")));
    auto stored = DecodeAnswer(row.value("parse_info", Json("")));
    if (!stored.ok()) {
        logging::Error("执行回源巡检任务---------1：", stored.err());
        return false;
    }
    // A row without a stored answer has nothing to compare with: it is left as it is and causes no
    // reload.
    if (stored->empty()) {
        logging::Error("执行回源巡检任务---------2：", "");
        return false;
    }
    auto hosts = GetSiteReturnDomain(site_id);
    if (!hosts.ok()) {
        logging::Error("执行回源巡检任务---------3：", hosts.err());
        return false;
    }
    auto first = GetDomainParse(*hosts);
    if (!first.ok()) {
        logging::Error("执行回源巡检任务---------4：", first.err());
        return false;
    }
    if (first->empty()) {
        logging::Error("执行回源巡检任务---------5：", "");
        return false;
    }
    // A repeat that fails is logged and skipped. One that succeeds but disagrees with the first
    // ends the row, so names whose addresses rotate between look-ups do not trigger a reload on
    // each run.
    for (int i = 0; i < kRepeats; ++i) {
        auto again = GetDomainParse(*hosts);
        if (!again.ok()) {
            logging::Error("执行回源巡检任务---------11：", again.err());
            continue;
        }
        if (!Agrees(*first, *again)) {
            logging::Debug("检测到回源域名多次解析不一致，不更新旧解析");
            return false;
        }
    }
    if (!Differs(*stored, *first)) return false;
    auto text = EncodeHostAnswer(*first);
    if (!text.ok()) {
        logging::Error("转换回源域名解析信息失败:", text.err());
        // The addresses did change, so nginx is reloaded even when the new answer cannot be
        // encoded or stored. The row then keeps its old text, and a later run sees the difference
        // again.
        return true;
    }
    Json change = Json::object();
    change["parse_info"] = *text;
    change["last_exec_time"] = clock::Unix();
    auto updated = M("site_return_domain_check").Where("site_id=?", site_id).Update(change);
    if (!updated.ok())
        logging::Error("更新回源域名解析信息失败:", updated.err());
    else
        logging::Debug("更新回源域名解析信息成功");
    return true;
}

}  // namespace

Result<HostSet> GetSiteReturnDomain(const std::string& site_id) {
    auto row = M("site_info")
                   .Field({"id", "site_id", "site_name", "server", "is_cdn", "load_group_id", "status", "create_time",
                           "update_time"})
                   .Where("site_id=?", site_id)
                   .Find();
    if (!row.ok()) return row.err();
    if (!row->is_object()) {
        logging::Error("网站【" + site_id + "】配置不存在不存在");
        return Err("网站配置不存在");
    }
    types::ServerJson server;
    auto decoded = JsonDecode(InterfaceToString(row->value("server", Json(""))));
    Err e = decoded.ok() ? FromJson(*decoded, server) : decoded.err();
    if (e) {
        logging::Error("网站【" + site_id + "】配置转换失败");
        return e;
    }
    HostSet hosts;
    for (const auto& origin : server.Upstream.Server) {
        // Reduces the address to a bare host: "[2001:db8::1]:8080" has its ']' at 12, so 11
        // characters from position 1 give "2001:db8::1", while "example.com:8080" is cut at the
        // colon to "example.com".
        std::string host = ReplaceHttp(origin.Address);
        // An IPv6 origin ("2001:db8::1", "[2001:db8::1]:8080") is an address, not a name.
        if (!host.empty() && host.front() == '[')
            host = host.substr(1, host.find(']') - 1);
        else if (!IsIpv6(host))
            host = host.substr(0, host.find(':'));
        // Literal addresses need no look-up and are left out. A name used by several origins
        // becomes one key and is resolved once.
        if (!IsIpv4(host) && !IsIpv6(host)) hosts[host] = "1";
    }
    return hosts;
}

Result<std::string> EncodeHostAnswer(const HostAnswer& answer) {
    Json parse = Json::object();
    for (const auto& [host, addrs] : answer) {
        Json a = Json::object();
        for (const auto& [addr, one] : addrs) a[addr] = one;
        parse[host] = std::move(a);
    }
    return JsonEncode(parse);
}

Result<HostAnswer> GetDomainParse(const HostSet& hosts) {
    HostAnswer out;
    for (const auto& [host, one] : hosts) {
        auto addrs = LookupHost(host);
        if (!addrs.ok()) {
            logging::Debug("无法获取解析记录:", addrs.err());
            // The error travels with the hosts resolved so far, so callers must test ok() before
            // treating the answer as complete.
            return Result<HostAnswer>(std::move(out), addrs.err());
        }
        // Creates the host's entry even if the address list is empty, which keeps host counts
        // comparable; repeated addresses merge into one key.
        auto& set = out[host];
        for (const auto& a : *addrs) set[a] = "1";
    }
    return out;
}

void SiteSourceAddressAutoCheck() {
    static std::mutex running;
    // Held until the function returns, reload included, so two runs cannot update rows or reload
    // nginx at the same time.
    std::unique_lock lock(running, std::try_to_lock);
    if (!lock.owns_lock()) return;
    logging::Debug("开始执行回源巡检任务---------");
    auto rows = M("site_return_domain_check").Select();
    if (!rows.ok()) {
        logging::Error("取回源域名解析信息失败:", rows.err());
        return;
    }
    // The flag is not part of the loop's condition, so rows after the first changed one are still
    // checked and stored.
    bool reload = false;
    for (const auto& row : *rows)
        if (row.is_object() && CheckRow(row)) reload = true;
    if (reload) {
        if (Err e = ReloadNginx())
            logging::Error("回源域名解析ip变化---重载nginx失败:", e);
        else
            logging::Debug("回源域名解析ip变化---重载nginx成功");
    }
    logging::Debug("已执行回源巡检任务---------");
}

}  // namespace pl::pub
