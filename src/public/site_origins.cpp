// Origin servers of a file-held site: the view of its group and the edits of its nodes. nginx
// applies one scheme to the whole group, so proxy_pass follows the scheme of the enabled nodes.
#include <algorithm>
#include <set>

#include "core/common/json.h"
#include "core/logging/logging.h"
#include "public/checks.h"
#include "public/convert.h"
#include "public/engine_files.h"
#include "public/site_create.h"
#include "public/site_edit.h"
#include "public/site_internal.h"

namespace pl::pub {
namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// An address without a scheme counts as http.
std::string Scheme(const UpstreamSingleInfo& n) {
    return n.Server.find("https://") != std::string::npos ? "https" : "http";
}

// Schemes of the enabled nodes, leaving out the node with skip_id.
std::set<std::string> EnabledSchemes(const UpstreamJson& up, const std::string& skip_id = {}) {
    // Only Status 1 counts; backup nodes (2) and the older Server entry are left out. An empty set
    // means no such node, one element means they agree on a scheme, and two mean a mixed group: an
    // http and an https node, both with Status 1, give {"http", "https"}.
    std::set<std::string> out;
    for (const auto& n : up.ServerNew)
        if (n.Status == 1 && (skip_id.empty() || n.Id != skip_id)) out.insert(Scheme(n));
    return out;
}

// Nine digits at most keep the number within 32 bits. With unit one trailing "s" is allowed, so
// "600" and "600s" pass while "s" alone does not.
bool Digits(const std::string& s, bool unit = false) {
    std::string v = unit && !s.empty() && s.back() == 's' ? s.substr(0, s.size() - 1) : s;
    return !v.empty() && v.size() <= 9 && std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The node's values reach the upstream text as they are.
Err CheckNode(const OriginNode& n) {
    if (!Digits(n.max_fails) || !Digits(n.weight) || !Digits(n.fail_timeout, true) || n.status < 0 || n.status > 2)
        return Err("参数错误");
    const auto checked = CheckDomainIp({n.address}, false);
    if (checked.code == "0") return Err("端口不正确,端口范围为1-65535");
    if (checked.Failed()) return Err("源站地址不正确，请参考如下正确填写：<br />http://192.168.10.10:8080");
    return {};
}

// Reads the record and backs it up for the edit; the backup copy stays for RestoreSite.
Result<SiteJson> Begin(const std::string& site_id, site_detail::Backups& backups) {
    // The caller must hold the site's lock, since Finish later writes this whole record back and
    // would undo an edit made in between. The record is read before any backup, so an unreadable
    // one ends here with nothing taken.
    auto site = GetSiteJson(site_id);
    if (!site.ok()) return site.err();
    Err e = backups.Take({SiteJsonPath(site_id)});
    if (!e) e = backups.Remember({SiteVhostPath(site_id)});
    if (e) {
        logging::Debug("err3", e);
        return e;
    }
    return site;
}

// Writes the record, renders and reloads; a failure puts the record and the text back.
Err Finish(const std::string& site_id, const SiteJson& site, site_detail::Backups& backups) {
    // Encoding comes before the first write, so a record that cannot be encoded leaves the files
    // as they were.
    auto text = EncodeSiteJson(site);
    if (!text.ok()) {
        logging::Debug("err5", text.err());
        return text.err();
    }
    if (Err e = WriteEngineFile(SiteJsonPath(site_id), *text)) {
        logging::Debug("err6", e);
        backups.Restore(false);
        return e;
    }
    if (Err e = site_detail::RenderAndReload(site_id, backups, false)) {
        logging::Debug("err7", e);
        return e;
    }
    return {};
}

}  // namespace

// Only an existing proxy_pass in Prefix and Named locations is replaced; none is added, and other
// location groups keep theirs. The callers pass scheme plus site id, which is the name of the
// upstream block.
SiteJson SetLocationProxyPass(const std::string& target, SiteJson site) {
    auto& loc = site.Server.Location;
    for (auto* list : {&loc.Prefix, &loc.Named})
        for (auto& location : *list) {
            if (!location.is_array()) continue;
            for (auto& object : location)
                if (object.is_object() && object.contains("proxy_pass")) object["proxy_pass"] = target;
        }
    return site;
}

Result<UpstreamJson> GetReturnSourceInfo(const std::string& site_id) {
    auto site = GetSiteJson(site_id);
    if (!site.ok()) return site.err();
    const auto& up = site->Server.Upstream;
    UpstreamJson view;
    view.Name = up.Name;
    view.PollingAlgorithm = up.PollingAlgorithm;
    view.Host = site->Server.Location.Host;
    view.ServerNew = up.ServerNew;
    // The older single origin is shown as one more node, with the fixed limits that
    // RenderSiteUpstream writes for it. Its id is made anew at each call and not stored, so it
    // cannot name the node in a later edit.
    if (!up.Server.empty()) {
        UpstreamSingleInfo n;
        n.Server = up.Server.front();
        n.MaxFails = "2";
        n.FailTimeout = "600s";
        n.Weight = "1";
        n.Status = 1;
        n.AddTime = site->AddTime;
        n.Id = RandomStr(20);
        view.ServerNew.push_back(std::move(n));
    }
    view.EnableNote = std::count_if(view.ServerNew.begin(), view.ServerNew.end(),
                                    [](const auto& n) { return n.Status == 1; });
    return view;
}

// The bool is true only when Finish failed, that is once the changed record was to be encoded,
// written and loaded; refusals before that give false.
std::pair<bool, Err> AddReturnSourceIp(const std::string& site_id, const std::string& method, const OriginNode& node,
                                       const std::string& host) {
    if (Err e = CheckRegisteredSite(site_id)) return {false, e};
    if (Err e = CheckNode(node)) return {false, e};
    if (!IsNginxValue(method) || !IsNginxValue(host)) return {false, Err("参数错误")};
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return {false, locks.err()};
    auto current = GetSiteJson(site_id);
    if (!current.ok()) return {false, current.err()};
    // The comparison ignores case and runs under the lock, so two requests adding the same node
    // cannot both pass. It comes before Begin, so a duplicate costs no backup.
    const std::string wanted = ReplaceHttp(Lower(node.address));
    for (const auto& n : current->Server.Upstream.ServerNew)
        if (ReplaceHttp(Lower(n.Server)) == wanted) return {false, Err("此节点已经添加过，请勿重复添加！")};

    site_detail::Backups backups;
    auto site = Begin(site_id, backups);
    if (!site.ok()) return {false, site.err()};
    auto& srv = site->Server;
    srv.Upstream = AddUpstreamJson(method, {node.address}, site_id, node.max_fails, srv.Upstream,
                                   node.fail_timeout, node.weight, node.status, node.note);
    srv.Upstream.PollingAlgorithm = method;
    srv.Location.Host = host;
    if (Err e = Finish(site_id, *site, backups)) return {true, e};
    return {false, Err()};
}

Err ModifyReturnSourceIp(const std::string& site_id, const std::string& node_id, const OriginNode& node,
                         int64_t old_status) {
    if (Err e = CheckRegisteredSite(site_id)) return e;
    if (Err e = CheckNode(node)) return e;
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return locks.err();
    site_detail::Backups backups;
    auto site = Begin(site_id, backups);
    if (!site.ok()) return site.err();
    const auto& up = site->Server.Upstream;

    // This counts the nodes enabled before the edit, the older Server entry included, because the
    // rules below ask what the group looks like without this node.
    int64_t count = std::count_if(up.ServerNew.begin(), up.ServerNew.end(), [](const auto& n) { return n.Status == 1; });
    if (!up.Server.empty()) ++count;
    const auto all = EnabledSchemes(up);
    const auto others = EnabledSchemes(up, node_id);
    std::string edited = "https://";
    for (const auto& n : up.ServerNew)
        if (n.Id == node_id && n.Status == 1 && n.Server.find("http://") != std::string::npos) edited = "http://";
    if (count <= 1 && node.status == 0 && old_status != 0) return Err("至少启用一个节点");

    std::string target = "http://" + site_id;
    bool rewrite = false;
    if (up.ServerNew.size() == 1) {
        rewrite = true;
        if (node.address.find("https://") != std::string::npos) target = "https://" + site_id;
    }
    // Turning off one of two leaves the other's scheme. In a mixed pair, removing the http node
    // makes the target https, and removing the https node keeps the initial http. In a pair of one
    // scheme the target keeps that scheme.
    if (count == 2 && node.status == 0) {
        rewrite = true;
        if (all.size() == 2) {
            if (edited == "http://") target = "https://" + site_id;
        } else if (all.size() == 1) {
            target = edited + site_id;
        }
    }
    // This rule comes last and overrides those above: when the other enabled nodes share one
    // scheme, the group takes it if this node is switched off or was the one that differed. With A
    // on http, B and C on https, and A saved with status 1, all holds two schemes and others only
    // https, so the target becomes https.
    if (others.size() == 1 && (node.status == 0 || (node.status == 1 && all.size() == 2))) {
        rewrite = true;
        target = *others.begin() + "://" + site_id;
    }
    if (rewrite) *site = SetLocationProxyPass(target, std::move(*site));
    site->Server.Upstream = ModifyUpstreamJson(node_id, node.address, node.max_fails, node.fail_timeout, node.status,
                                               site->Server.Upstream, node.weight, node.note);
    return Finish(site_id, *site, backups);
}

Err DelReturnSourceIp(const std::string& site_id, const std::string& node_id) {
    if (Err e = CheckRegisteredSite(site_id)) return e;
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return locks.err();
    site_detail::Backups backups;
    auto site = Begin(site_id, backups);
    if (!site.ok()) return site.err();
    const auto others = EnabledSchemes(site->Server.Upstream, node_id);
    // When the remaining enabled nodes are mixed, or there are none, no single scheme can be named
    // and proxy_pass stays as it is.
    if (others.size() == 1) *site = SetLocationProxyPass(*others.begin() + "://" + site_id, std::move(*site));
    std::erase_if(site->Server.Upstream.ServerNew, [&](const auto& n) { return n.Id == node_id; });
    return Finish(site_id, *site, backups);
}

std::pair<bool, Err> SetReturnSource(const std::string& site_id, const std::string& method, const std::string& host) {
    if (Err e = CheckRegisteredSite(site_id)) return {false, e};
    if (!IsNginxValue(method) || !IsNginxValue(host)) return {false, Err("参数错误")};
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return {false, locks.err()};
    site_detail::Backups backups;
    auto site = Begin(site_id, backups);
    if (!site.ok()) return {false, site.err()};
    // The server block is rendered from the Location copy, which GetReturnSourceInfo shows as
    // well, so both are set together.
    site->Server.Upstream.Host = host;
    site->Server.Location.Host = host;
    site->Server.Upstream.PollingAlgorithm = method;
    const std::string target = site->SourceProtocol + site_id;
    *site = SetLocationProxyPass(target, std::move(*site));
    if (Err e = Finish(site_id, *site, backups)) return {true, e};
    return {false, Err()};
}

}  // namespace pl::pub
