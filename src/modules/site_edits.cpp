/*
 * Turns a site record and an edit request into a changed copy of the record, or into an error
 * whose text can be shown to the user. The inputs are const and each edit works on its own copy,
 * so a refusal half way through drops the partial changes with that copy. Domain edits are
 * measured against site_check rows: UpdateDomain looks for rows of other sites, while DelDomain
 * deletes the site's own rows. Origin edits touch only the record, and a group move also queues
 * work for the old group. Where a transaction is passed in, it stays the caller's to commit or
 * roll back.
 */
#include "modules/site_edits.h"

#include <algorithm>
#include <map>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "modules/site_checks.h"
#include "modules/site_record.h"
#include "modules/site_sync.h"
#include "public/checks.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db/mysql.h"
#include "public/db/query.h"
#include "public/load_balance.h"
#include "types/load_balance.h"
#include "types/site.h"

namespace pl::modules {
namespace {

bool Has(const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Keeps the first of each value in its place, so {"8080", "80", "8080"} gives {"8080", "80"}. With
// drop_empty false a blank entry survives for the caller to judge.
std::vector<std::string> Distinct(const std::vector<std::string>& list, bool drop_empty) {
    std::vector<std::string> out;
    for (const auto& v : list) {
        if (drop_empty && v.empty()) continue;
        if (!Has(out, v)) out.push_back(v);
    }
    return out;
}

// Ports are strings here, so the order is by text and not by number: "10000" comes before "443",
// and "443" before "80".
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Whether another site holds a site_check row for the domain (and the port, when given).
Result<bool> OtherSiteHas(const std::string& site_id, const std::string& domain, const std::string* port) {
    // The site's own rows are left out by site_id, so saving a site again with the domains it
    // already has is no conflict. A failed count comes back as an error and is not taken to mean
    // that the domain is free.
    auto q = pub::M("site_check");
    if (port) q.Where("domain_string = ? AND port = ? AND site_id <> ?", domain, *port, site_id);
    else q.Where("domain_string = ? AND site_id <> ?", domain, site_id);
    auto n = q.Count(true);
    if (!n.ok()) return n.err();
    return *n > 0;
}

// Serves the operation log texts; a status other than 0 and 1 gives an empty name and no error.
const char* StatusName(const std::string& status) {
    if (status == "0") return "关闭";
    if (status == "1") return "开启";
    return "";
}

// Only status "1" counts. A backup server (status "2") does not, so switching off the last "1" is
// refused even when a backup remains.
bool AnyOn(const std::vector<types::SiteUpstream>& servers) {
    return std::any_of(servers.begin(), servers.end(), [](const auto& s) { return s.Status == "1"; });
}

constexpr const char* kLastOnText = "关闭节点失败，至少需要一个节点处于开启状态";

}  // namespace

// The set both sorts the names and folds duplicates, so " A.com" and "a.com" end up as one entry.
std::set<std::string> getDomain(const std::vector<std::string>& domains) {
    std::set<std::string> out;
    for (const auto& d : domains) out.insert(common::AsciiLower(pub::ReplaceHttp(common::TrimSpace(d))));
    return out;
}

// Checks that need no database come first, then the site_check lookups, and the copy is changed
// only after its checks have passed. Whether TLS rules apply is read from the stored record, not
// from the request.
Result<types::SiteJson> UpdateDomain(const types::SiteJson& stored, const types::SiteJson& request) {
    const auto& rs = request.Server;
    // Blanks are kept here so that a lone blank HTTPS port can be answered below with its own
    // text. Blank plain ports are simply dropped, because a TLS site may do without any.
    const std::vector<std::string> ssl_ports = Distinct(rs.ListenSslPort, false);
    const std::vector<std::string> plain_ports = Distinct(rs.ListenPort, true);
    const std::vector<std::string> domains = StringToLower(request.DomainList);
    // The wildcard site answers for any name, so its request needs no domains: the domain checks
    // are skipped and the stored ServerName stays.
    const bool wildcard = stored.SiteID == types::kWildcardSiteId;
    const bool ssl = stored.Server.Ssl.IsSsl == 1;

    if (!wildcard) {
        if (domains.empty()) return Err("域名不能为空");
        // The false, false pair means that a domain may not carry a port here and need not resolve
        // yet.
        if (Err e = ReturnDomainPortCheck(domains, false, false)) return e;
    }
    if (!ssl && plain_ports.empty()) return Err("HTTP端口不能为空，请输入正确端口，端口范围为1-65535");
    for (const auto& p : plain_ports)
        if (!IsSitePort(p)) return Err(PortRangeText(p));
    if (ssl) {
        if (ssl_ports.empty() || (ssl_ports.size() == 1 && ssl_ports[0].empty()))
            return Err("HTTPS端口不能为空,如需要关闭SSL证书，请在SSL证书管理中关闭！");
        for (const auto& p : ssl_ports)
            if (!IsSitePort(p)) return Err(PortRangeText(p));
        // One port cannot be both plain and TLS: plain 80, 8080 with TLS 443, 8080 collects "8080"
        // and is refused. ParseRootJson prints the two lists as separate listen lines, so a shared
        // port would appear twice in one server block.
        std::vector<std::string> shared;
        for (const auto& p : ssl_ports)
            if (Has(plain_ports, p)) shared.push_back(p);
        if (!shared.empty()) return Err("http和https不能监听重复端口【" + JoinComma(shared) + "】");
    }

    types::SiteJson site = stored;
    if (!wildcard) {
        const std::set<std::string> names = getDomain(domains);
        // Every name is tried with every port the site will serve, so two names on 80 and 443 cost
        // four queries. The first pair held by another site ends the edit.
        std::vector<std::string> ports = plain_ports;
        if (ssl) ports.insert(ports.end(), ssl_ports.begin(), ssl_ports.end());
        for (const auto& d : names)
            for (const auto& p : ports) {
                auto taken = OtherSiteHas(stored.SiteID, d, &p);
                if (!taken.ok()) return taken.err();
                if (*taken) return Err("域名端口【" + d + "】:【" + p + "】已经添加过");
            }
        // The count is taken after duplicates are folded. With several names the rule is stricter
        // than above: none of them may belong to another site on any port, hence the null port.
        if (names.size() > 1) {
            for (const auto& d : names) {
                auto taken = OtherSiteHas(stored.SiteID, d, nullptr);
                if (!taken.ok()) return taken.err();
                if (*taken) return Err("暂不支持此添加方式！你可以用此域名" + d + "创建一个新的网站！");
                // Several names share one server block only on 80 with 443; the ports the site will
                // serve decide, not the ones it had.
                if (ssl && !plain_ports.empty() &&
                    (plain_ports != std::vector<std::string>{"80"} || ssl_ports != std::vector<std::string>{"443"}))
                    return Err("暂不支持此添加方式！你可以用此域名【" + d + "】创建一个新的网站！");
            }
        }
        site.Server.ServerName.assign(names.begin(), names.end());
    }
    site.Server.ListenPort = Sorted(plain_ports);
    site.Server.ListenSslPort = Sorted(ssl_ports);
    return site;
}

Result<types::SiteJson> DelDomain(db::MySql& tx, const types::SiteJson& stored, const types::SiteJson& request) {
    const auto& s = stored.Server;
    // Tags are "domain:port[:...]" and the site is rebuilt from them, so they must describe it
    // whole; tags that do not (creation and domain edits keep none) are made from its lists.
    std::set<std::string> tags, tag_domains, tag_ports;
    // Cuts out the first two fields: "a.com:80:x" has its colons at 5 and 8 and gives "a.com" and
    // "80". The tag must hold a colon, which take() makes sure of before calling.
    auto split = [](const std::string& tag) {
        const size_t c1 = tag.find(':');
        const size_t c2 = tag.find(':', c1 + 1);
        return std::pair{tag.substr(0, c1), tag.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1)};
    };
    // Loads a tag list into the three sets and tells whether it covers each stored domain and
    // plain port. It may stop half way and leave the sets partly filled, so it clears them at the
    // start of each call.
    auto take = [&](const std::vector<std::string>& list) {
        tags.clear();
        tag_domains.clear();
        tag_ports.clear();
        for (const auto& t : list) {
            if (t.find(':') == std::string::npos) return false;
            tags.insert(t);
            auto [d, p] = split(t);
            tag_domains.insert(d);
            tag_ports.insert(p);
        }
        for (const auto& d : s.ServerName)
            if (!tag_domains.count(d)) return false;
        for (const auto& p : s.ListenPort)
            if (!tag_ports.count(p)) return false;
        return true;
    };
    // The fallback pairs each domain with each plain port: two domains on 80 and 8080 become four
    // tags.
    if (!take(s.ListenTag)) {
        std::vector<std::string> made;
        for (const auto& d : s.ServerName)
            for (const auto& p : s.ListenPort) made.push_back(d + ":" + p);
        take(made);
    }

    std::set<std::string> left = tags;
    // An entry must equal a tag after trimming; one that matches none is ignored without an error.
    for (const auto& entry : request.DomainList) left.erase(common::TrimSpace(entry));
    // This return comes before any row is deleted. Passing the lists through a set also drops
    // their duplicates.
    if (left == tags) {  // nothing to remove: the lists are only put in order
        types::SiteJson site = stored;
        for (auto* list : {&site.Server.ServerName, &site.Server.ListenPort, &site.Server.ListenTag}) {
            std::set<std::string> sorted(list->begin(), list->end());
            list->assign(sorted.begin(), sorted.end());
        }
        return site;
    }
    std::set<std::string> domains, ports;
    for (const auto& t : left) {
        auto [d, p] = split(t);
        domains.insert(d);
        ports.insert(p);
    }
    if (domains.empty()) return Err("删除域名失败，至少保留一个域名");
    if (ports.empty() && s.Ssl.IsSsl != 1) return Err("HTTP端口不能为空，请输入正确端口，端口范围为1-65535");

    // Only ports that have lost their last tag are cleared, and the next loop does the same for
    // domains. If a later delete fails, the earlier ones are undone only by the caller rolling tx
    // back.
    for (const auto& p : tag_ports) {
        if (ports.count(p)) continue;
        auto r = tx.NewQuery().Table("site_check").Where("site_id = ? AND port = ?", stored.SiteID, p).Delete();
        if (!r.ok()) return r.err();
    }
    for (const auto& d : tag_domains) {
        if (domains.count(d)) continue;
        auto r = tx.NewQuery().Table("site_check").Where("site_id = ? AND domain_string = ?", stored.SiteID, d).Delete();
        if (!r.ok()) return r.err();
    }
    auto text = [](const std::set<std::string>& set) { return JsonDump(ToJson(std::vector<std::string>(set.begin(), set.end()))); };
    logging::Debug("newListenDomainMap:", text(domains));
    logging::Debug("newListenPortMap:", text(ports));
    logging::Debug("listenTagMap:", text(left));
    types::SiteJson site = stored;
    site.Server.ServerName.assign(domains.begin(), domains.end());
    site.Server.ListenPort.assign(ports.begin(), ports.end());
    site.Server.ListenTag.assign(left.begin(), left.end());
    return site;
}

// The request's Types picks the edit, and the second value is the log text. That text is empty
// when the kind writes none, when the kind is not known here, or when no server has the given Id;
// these cases return without an error.
Result<std::pair<types::SiteJson, std::string>> ModifyUpstream(const types::SiteJson& working,
                                                               const types::SiteJson& request) {
    using Out = std::pair<types::SiteJson, std::string>;
    types::SiteJson site = working;
    auto& up = site.Server.Upstream;
    const auto& rup = request.Server.Upstream;
    const std::string& kind = request.Types;
    if (kind == "modifyUpstream") {
        // An empty field means "leave as it is", so a request can change one of the three alone.
        if (!rup.PollingAlgorithm.empty()) up.PollingAlgorithm = rup.PollingAlgorithm;
        if (!rup.Host.empty()) up.Host = rup.Host;
        if (!rup.SourceProtocol.empty()) up.SourceProtocol = rup.SourceProtocol;
        return Out{site, ""};
    }
    if (kind != "addUpstreamNode" && kind != "delUpstreamNode" && kind != "modifyUpstreamNode") return Out{site, ""};
    if (rup.Server.empty()) return Err("参数错误：缺少回源节点");
    // Only the first server of the request is used, however many it lists.
    const auto& r = rup.Server.front();

    if (kind == "addUpstreamNode") {
        const std::string a = pub::ReplaceHttp(common::AsciiLower(common::TrimSpace(r.Address)));
        // A stored address may carry its scheme.
        for (const auto& s : up.Server)
            if (pub::ReplaceHttp(common::AsciiLower(s.Address)) == a) return Err("节点【" + a + "】重复");
        // Runs after the duplicate check because resolve is true here, and a repeated server can
        // then be refused without a name lookup.
        if (Err e = ReturnDomainPortCheck({a}, true, true)) return e;
        types::SiteUpstream n;
        n.AddTime = clock::Unix();
        // This Id is how delUpstreamNode and modifyUpstreamNode find the server later; the address
        // may change, the Id does not.
        n.Id = pub::RandomStr(10);
        n.Status = "1";
        n.Address = a;
        // ParseUpstreamConf prints a weight only for round robin. The "1" keeps the field filled,
        // so a later change to round robin has a value to print.
        n.Weight = up.PollingAlgorithm == "round_robin" ? r.Weight : "1";
        n.MaxFails = r.MaxFails;
        n.FailTimeout = r.FailTimeout;
        n.Ps = r.Ps;
        logging::Debug("addNode:", JsonDump(ToJson(n)));
        up.Server.push_back(std::move(n));
        return Out{site, ""};
    }

    if (kind == "delUpstreamNode") {
        // Looks at the count before the Id, so a site with one server gets this refusal whichever
        // Id was sent.
        if (up.Server.size() == 1) return Err("删除节点失败，至少保留一个节点");
        auto it = std::find_if(up.Server.begin(), up.Server.end(), [&](const auto& s) { return s.Id == r.Id; });
        if (it == up.Server.end()) return Out{site, ""};
        // Built before the erase, which invalidates the iterator.
        std::string text = "删除节点【" + it->Address + "】";
        up.Server.erase(it);
        return Out{site, text};
    }

    // modifyUpstreamNode
    auto it = std::find_if(up.Server.begin(), up.Server.end(), [&](const auto& s) { return s.Id == r.Id; });
    if (it == up.Server.end()) return Out{site, ""};
    auto& s = *it;
    // An empty weight would print "weight=" into the upstream block.
    if (up.PollingAlgorithm == "round_robin" && !r.Weight.empty()) s.Weight = r.Weight;
    // A request with an address is a full edit of the server; one without goes on to the
    // status-only change further down.
    if (!r.Address.empty()) {
        if (Err e = ReturnDomainPortCheck({r.Address}, true, true)) return e;
        // Built before s is changed, so it still shows the old address beside the new one.
        std::string text = "节点【" + s.Address + "】修改节点地址为【" + r.Address + "】负载状态为【" + StatusName(r.Status) +
                           "】连接失败次数为【" + r.MaxFails + "】重连时间为【" + r.FailTimeout + "s】备注为【" + r.Ps + "】";
        if (rup.Server.size() == 1 && r.Address.find("//") != std::string::npos) {
            const size_t p = r.Address.find("://");
            const std::string scheme = p == std::string::npos ? std::string() : r.Address.substr(0, p);
            if (!scheme.empty()) up.SourceProtocol = scheme;
        }
        s.Ps = r.Ps;
        // Schemes are left out of the comparison, so the same host and port under http and https
        // count as one server. The server's own Id is skipped, so it may keep its address.
        const std::string bare = pub::ReplaceHttp(r.Address);
        for (const auto& other : up.Server)
            if (other.Id != s.Id && pub::ReplaceHttp(other.Address) == bare) return Err("节点【" + bare + "】重复");
        s.Address = r.Address;
        if (!r.Status.empty()) {
            s.Status = r.Status;
            // s refers into up.Server, so AnyOn already sees the new status. The error discards
            // the copy, and the stored status is not affected.
            if (r.Status == "0" && !AnyOn(up.Server)) return Err(kLastOnText);
        }
        if (!r.Weight.empty()) s.Weight = r.Weight;
        if (!r.MaxFails.empty()) s.MaxFails = r.MaxFails;
        if (!r.FailTimeout.empty()) s.FailTimeout = r.FailTimeout;
        return Out{site, text};
    }
    if (!r.Status.empty()) {
        std::string text = "节点【" + s.Address + "】修改节点状态为【" + StatusName(r.Status) + "】";
        s.Status = r.Status;
        if (r.Status == "0" && !AnyOn(up.Server)) return Err(kLastOnText);
        return Out{site, text};
    }
    // Reached when neither address nor status was sent; at most the weight has changed, and no log
    // text is given for it.
    return Out{site, ""};
}

// The target group is looked up and must have nodes before anything is queued, so a site is never
// moved to a group that could not serve it.
Result<std::pair<types::SiteJson, std::string>> ModifyLoadBalance(db::MySql& tx, const types::SiteJson& working,
                                                                   const types::SiteJson& request) {
    auto row = tx.NewQuery().Table("load_balance").Field({"id", "load_name", "nodes"}).Where("id = ?", request.LoadGroupId).Find();
    if (!row.ok()) return Err("取负载均衡分组失败：" + row.err().Error());
    if (row->is_null()) return Err("负载均衡分组不存在");
    const std::string name = pub::InterfaceToString((*row)["load_name"]);
    auto nodes = pub::TransformBack(pub::InterfaceToString((*row)["nodes"]));
    if (!nodes.ok()) return Err("负载均衡分组节点格式错误");
    if (nodes->empty()) return Err("负载均衡分组【" + name + "】下没有节点");
    // The old group's nodes drop the site; the new group's are queued with the edit's own row.
    if (Err e = QueueSiteSync(tx, working.LoadGroupId, working.SiteID, SiteSyncAction::kRemove, clock::Unix())) {
        logging::Debug("添加同步任务失败：", e);
        return e;
    }
    types::SiteJson site = working;
    // Set on the copy only after the removal was queued under the old group id, which is still
    // read from working.
    site.LoadGroupId = request.LoadGroupId;
    return std::pair{site, name};
}

}  // namespace pl::modules
