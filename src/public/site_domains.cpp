// Domain entries added to and removed from a file-held site: its names, listen entries and
// listen tags, the domains.json element and the nginx text move together.
#include <algorithm>

#include "core/common/json.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "public/domains.h"
#include "public/files.h"
#include "public/site_create.h"
#include "public/site_edit.h"
#include "public/site_internal.h"
#include "public/tcp_load_balance.h"
#include "public/waf_config.h"

namespace pl::pub {
namespace {

using site_detail::Print;

constexpr const char* kAddWayRefused = "暂不支持此添加方式！你可以用此域名创建一个新的网站！";

// Erases in place and searches on from the cut, not from the start. The pattern must not be empty:
// an empty one matches at the same position for ever.
std::string RemoveAll(std::string s, const std::string& what) {
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p)) s.erase(p, what.size());
    return s;
}

// has_colon tells "a.com" from "a.com:", which both leave the port empty; the two edits treat a
// missing port as a case of its own.
struct Entry {
    std::string host, port;
    bool has_colon = false;
};

// Host before the first ":", port between the first and the second.
Entry Split(const std::string& e) {
    Entry out;
    const size_t colon = e.find(':');
    out.host = e.substr(0, colon);
    if (colon == std::string::npos) return out;
    out.has_colon = true;
    const size_t second = e.find(':', colon + 1);
    out.port = e.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
    return out;
}

// Takes the first string of a listen entry up to a colon. Without a colon the string comes back
// whole, options included, and an empty entry gives "".
std::string CutAtColon(const std::vector<std::string>& listen) {
    if (listen.empty()) return {};
    return listen.front().substr(0, listen.front().find(':'));
}

bool TagIs(const std::map<std::string, std::string>& tag, const std::string& host, const std::string& port) {
    auto it = tag.find(host);
    return it != tag.end() && it->second == port;
}

// The files both edits touch and the way back. The engine's domains.json gets its ".bak" copy as
// the model keeps it; the site's element is put back alone, in both copies.
Err BackUp(const std::string& site_id, site_detail::Backups& backups) {
    // Captures the site's domains.json element as it is now, so this has to run before Commit
    // calls WriteDomain; a later capture would put back the new names.
    auto restorer = site_detail::DomainElementRestorer(site_id);
    if (!restorer.ok()) return restorer.err();
    if (Err e = backups.Take({SiteJsonPath(site_id), SiteVhostPath(site_id), DomainsFiles().second})) return e;
    backups.OnRestore(std::move(*restorer));
    return {};
}

// Writes in the order domains.json, record, nginx text. Each failure puts everything back and
// drops the ".bak" copies, so BackUp must have filled the backups first.
Err Commit(const std::string& site_id, SiteJson& site, site_detail::Backups& backups) {
    if (Err e = WriteDomain(site.Server.ServerName, site_id)) {
        Print("写入domain.json失败");
        backups.Restore(true);
        return e;
    }
    // A trial encoding before the record is touched: a value that can't be encoded is reported
    // with its own error, while a failure of the write below gets one fixed text.
    if (auto text = EncodeSiteJson(site); !text.ok()) {
        backups.Restore(true);
        return text.err();
    }
    if (WriteSiteJson(site)) {
        backups.Restore(true);
        return Err("写入json配置文件失败");
    }
    // No Restore is needed around this call, as it puts the backups back itself before it returns
    // an error.
    return site_detail::RenderAndReload(site_id, backups, true);
}

}  // namespace

// Checks the entries without locks first, then tests for clashes under the locks, changes the
// record in memory and leaves the writing to Commit. A refusal before that point leaves the disk
// as it was.
Err AddDomain(const std::vector<std::string>& entries, const std::string& site_id) {
    if (Err e = CheckRegisteredSite(site_id)) return e;
    // With ssl false an entry without port counts as port 80, the same default that CheckDomain,
    // DomainIsAdd and the listen tags below use. Code "3" (a host name) is no failure and passes.
    const auto checked = CheckDomainIp(entries, false);
    if (checked.code == "0") return Err("端口不正确,端口范围为1-65535");
    if (checked.code == "1" || checked.code == "2")
        return Err("域名地址不正确，请参考如下正确填写：<br />192.168.10.10:8080");
    // Ports taken by TCP forwarding are refused too; the clash test below looks at the file-held
    // sites alone.
    const auto forwarded = GetTcpAllPorts();
    for (const auto& p : checked.ports)
        if (forwarded.count(p)) return Err(p + "端口已经被占用！请更换端口");

    // Taken before the file locks and held to the end, so no other site can claim the same host
    // and port between the clash test and the write.
    std::lock_guard set_guard(site_detail::SiteSetMutex());
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return locks.err();
    if (auto [clash, free] = CheckDomain(entries, "80"); !free)
        return Err(" 此域名已经在配置文件中监听该端口，请勿重复添加！</br>" + clash);
    auto site = GetSiteJson(site_id);
    if (!site.ok()) return site.err();
    auto& srv = site->Server;

    // CheckDomain compared host with port; this asks about the names alone, because the same name
    // on another port is allowed in some cases and not in others.
    const auto use = DomainIsAdd(entries, "80", site_id);
    // Gives the first name requested with more than one port, such as a.com for "a.com:81" and
    // "a.com:82", or "" if there is none.
    auto several_ports = [&]() -> std::string {
        for (const auto& [name, ports] : use.ports)
            if (ports.size() > 1) return name;
        return {};
    };
    // Keeps a site either at one name with several ports or at several names. With a.com on 80,
    // adding "a.com:8080" is the own case and passes; after that b.com is new to all sites but
    // refused, since the site has one name and two listen entries.
    if (use.clashes.empty()) {
        if (auto name = several_ports(); !name.empty()) return Err(name + kAddWayRefused);
        if (srv.ServerName.size() == 1 && srv.Listen.size() > 1) return Err(kAddWayRefused);
    } else if (use.own) {
        if (use.names.size() > 1 || srv.ServerName.size() > 1) return Err(kAddWayRefused);
    } else if (auto name = several_ports(); !name.empty()) {
        return Err(name + kAddWayRefused);
    }

    for (const auto& raw : entries) {
        std::string e = common::TrimSpace(raw);
        if (e.empty()) continue;
        e = RemoveAll(RemoveAll(e, "https://"), "http://");
        std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const Entry parts = Split(e);
        if (!parts.has_colon) {
            srv.ListenTag.push_back({{e, "80"}});
        } else if (!parts.port.empty()) {
            // A port that already has a listen entry is shared by the new name; a second entry
            // would repeat the same listen line.
            const bool listened = std::any_of(srv.Listen.begin(), srv.Listen.end(), [&](const auto& l) {
                return !l.empty() && l.front() == parts.port;
            });
            if (!listened) srv.Listen.push_back({parts.port});
            srv.ListenTag.push_back({{parts.host, parts.port}});
        }
        if (std::find(srv.ServerName.begin(), srv.ServerName.end(), parts.host) == srv.ServerName.end())
            srv.ServerName.push_back(parts.host);
    }

    site_detail::Backups backups;
    if (Err e = BackUp(site_id, backups)) return e;
    return Commit(site_id, *site, backups);
}

Err DelDomain(const std::vector<std::string>& entries, const std::string& site_id) {
    if (Err e = CheckRegisteredSite(site_id)) return e;
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return locks.err();
    auto data = ReadFileBytes(SiteJsonPath(site_id));
    if (!data.ok()) return data.err();
    auto decoded = JsonDecode(*data);
    if (!decoded.ok()) return decoded.err();
    SiteJson site;
    if (Err e = FromJson(*decoded, site)) return e;
    auto& srv = site.Server;

    // The branch is chosen anew for each entry, as earlier ones may have shortened the lists. With
    // one name and one listen entry left neither branch applies, so the last domain stays.
    for (const auto& raw : entries) {
        Entry e = Split(raw);
        if (srv.ServerName.size() == 1 && srv.Listen.size() > 1) {
            if (!e.has_colon) return Err("删除失败，网站只有一个域名，且监听端口大于1时，域名必须带端口");
            // Here the port goes and the name stays: with a.com on 80 and 8080, "a.com:8080"
            // removes listen entry "8080" and its tag.
            std::erase_if(srv.Listen, [&](const auto& l) { return CutAtColon(l) == e.port; });
            std::erase_if(srv.ListenTag, [&](const auto& t) { return TagIs(t, e.host, e.port); });
            logging::Debug("删除域名", raw, "的监听端口", e.port);
        } else if (srv.ServerName.size() > 1) {
            // An entry without port names the port an addition without port tagged.
            if (!e.has_colon) e.port = "80";
            // The tag goes first, because the tags left over decide the rest. With tags {a.com:
            // 80}, {b.com: 80} and {b.com: 8080}, removing "b.com:8080" keeps b.com, still tagged
            // with 80, but drops listen entry "8080", which no tag uses any more.
            std::erase_if(srv.ListenTag, [&](const auto& t) { return TagIs(t, e.host, e.port); });
            const bool host_tagged = std::any_of(srv.ListenTag.begin(), srv.ListenTag.end(),
                                                 [&](const auto& t) { return t.count(e.host) > 0; });
            if (!host_tagged) std::erase(srv.ServerName, e.host);
            const bool port_tagged = std::any_of(srv.ListenTag.begin(), srv.ListenTag.end(), [&](const auto& t) {
                return std::any_of(t.begin(), t.end(), [&](const auto& kv) { return kv.second == e.port; });
            });
            if (!port_tagged) std::erase_if(srv.Listen, [&](const auto& l) { return CutAtColon(l) == e.port; });
            logging::Debug("删除域名", raw);
        }
    }

    site_detail::Backups backups;
    if (Err e = BackUp(site_id, backups)) return e;
    return Commit(site_id, site, backups);
}

}  // namespace pl::pub
