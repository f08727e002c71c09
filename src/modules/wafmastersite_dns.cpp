/*
 * Compares the A records a DNS vendor holds for a site's domains with the addresses of the nodes
 * in a load-balance group, and creates or switches on those that are missing. OneKeyParse gathers
 * the group, node addresses, domains and record lists first, then takes each domain with each
 * address and enters the result in a Report. GetSiteDomainParse changes no records: it tries a
 * live look-up, then the vendor's list, and derives a status per site. Both turn the answers of
 * the two vendors into Rec, so one Match serves them. RegisterWafmastersiteDns makes the methods
 * reachable through the module registry.
 */
#include "modules/wafmastersite_dns.h"

#include <exception>
#include <map>
#include <set>
#include <vector>

#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "modules/dns_vendor.h"
#include "public/checks.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/load_balance.h"
#include "public/resolver.h"
#include "public/root_domain.h"
#include "types/dns.h"
#include "types/load_balance.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;
using dns::At;

struct OneKeyParams {
    std::string site_id;
    int64_t load_group_id = 0;
    PL_RECORD(OneKeyParams, PL_FIELD(site_id, "site_id"), PL_FIELD(load_group_id, "load_group_id"))
};

struct DomainParams {
    std::string domain;
    PL_RECORD(DomainParams, PL_FIELD(domain, "domain"))
};

// Rec holds every member as text through this, the record id included, which OneKeyParse parses
// back to a number for Tencent.
std::string Text(const Json& v, const char* key) { return pub::InterfaceToString(At(v, key)); }

// The distinct domains of a site, IPv4 addresses left out.
Result<std::vector<std::string>> SiteDomains(const std::string& site_id) {
    // site_check can hold a domain in more than one row; DISTINCT keeps it from being handled
    // twice.
    auto rows = pub::M("site_check")
                    .Field({"DISTINCT domain_string"})
                    .Where("site_id = ?", site_id)
                    .Order("domain_string", "DESC")
                    .Select();
    if (!rows.ok()) return rows.err();
    std::vector<std::string> out;
    for (const auto& r : *rows) {
        std::string d = Text(r, "domain_string");
        if (!d.empty() && !pub::IsIpv4(d)) out.push_back(d);
    }
    return out;
}

// The records of a root domain's list (Alibaba Cloud body or DNSPod response) as
// {host, type, value, status, id}.
struct Rec {
    // Match tests status against the text "ENABLE"; id is what the modify calls need to name the
    // record.
    std::string host, type, value, status, id;
};
// The caller passes the "body" member for Alibaba Cloud and the response's fields for DNSPod.
// Anything but an array gives an empty list, which OneKeyParse reads as "no such record yet" and
// answers by creating one.
std::vector<Rec> RecordsOf(const Json& fields, bool aliyun) {
    std::vector<Rec> out;
    const Json& list = aliyun ? At(At(fields, "DomainRecords"), "Record") : At(fields, "RecordList");
    if (!list.is_array()) return out;
    for (const auto& r : list)
        out.push_back({Text(r, aliyun ? "RR" : "Name"), Text(r, "Type"), Text(r, "Value"), Text(r, "Status"),
                       Text(r, "RecordId")});
    return out;
}

// The record name of a domain under its root: both vendors name the root's own records "@".
std::string HostOf(const pub::DomainParts& p) { return p.sub.empty() ? "@" : p.sub; }

// Returns the first hit as a pointer into the list, so the list must outlive it and stay
// unchanged. With enabled_only false a switched-off record is found too, which lets the caller
// enable it instead of creating a second one.
const Rec* Match(const std::vector<Rec>& list, const std::string& sub, const std::string& value, bool enabled_only) {
    for (const auto& r : list)
        if (r.host == sub && r.type == "A" && r.value == value && (!enabled_only || r.status == "ENABLE")) return &r;
    return nullptr;
}

// What one pass did, record by record.
struct Report {
    // Each domain and address pair that is tried ends in one of these: created new, switched on,
    // already enabled, or refused with the reason.
    Json created = Json::array(), enabled = Json::array(), present = Json::array(), failed = Json::array();
    // The list passed in is one of the report's own members; "error" is written only when there is
    // a text for it.
    void Add(Json& list, const std::string& domain, const std::string& address, const std::string& error = {}) {
        Json e = JsonRecord();
        e["domain"] = domain;
        e["value"] = address;
        if (!error.empty()) e["error"] = error;
        list.push_back(e);
    }
    // The same shape serves the success and the failure reply, so a partial failure still shows
    // what was done.
    Json ToJson(const std::string& message) const {
        Json out = JsonRecord();
        out["message"] = message;
        out["created"] = created;
        out["enabled"] = enabled;
        out["present"] = present;
        out["failed"] = failed;
        return out;
    }
};

// The registry's look-up by sid when it has no such row.
constexpr std::string_view kNoNodeRow = "FindAs(): empty result";

}  // namespace

Result<std::optional<std::string>> ResidentNodeAddress(const std::string& sid) {
    auto node = cluster_core::ToolsSingleton().GetClusterNodeBySid(sid);
    if (!node.ok()) {
        // A missing row is told from a failed read by the error's exact text. Should that wording
        // change, an unknown node would become an error and end both callers instead of being
        // passed over.
        if (node.err().Error() == kNoNodeRow) return std::optional<std::string>();
        return node.err();
    }
    if (node->Type != 1) return std::optional<std::string>();
    // The address is handed on as stored; OneKeyParse tests it with IsIpv4 before use.
    return std::optional<std::string>(node->Detail.ServerIp);
}

// A failed look-up counts as "does not point here", not as an error. Since the comparison is
// textual, two spellings of one IPv6 address, such as ::1 and 0:0:0:0:0:0:0:1, do not match.
bool CheckDomainParseByAddress(const std::string& host, const std::string& address) {
    auto addrs = pub::LookupHost(host);
    if (!addrs.ok()) {
        logging::Debug("无法获取解析记录:", addrs.err().Error());
        return false;
    }
    for (const auto& a : *addrs) {
        if (a == address) return true;
        logging::Debug("解析记录:", a);
    }
    return false;
}

// The order matters: until the last loop a failure ends the call before any record is created or
// modified, while inside that loop it is entered in the report and the other pairs go on. A
// repeated call finds the enabled records and lists them as present.
ResponsePtr WafmastersiteDns::OneKeyParse(core::Request& r) {
    OneKeyParams in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    auto group = pub::M("load_balance").Field({"id", "load_name", "dns_name", "nodes"}).Where("id = ?", in.load_group_id).Find();
    if (!group.ok()) return Fail("获取列表失败：" + group.err().Error());
    if (group->is_null()) return Fail("负载均衡分组不存在");
    const std::string vendor = Text(*group, "dns_name");
    if (vendor.empty()) return Fail("将【DNS API】接入到负载均衡分组【" + Text(*group, "load_name") + "】后此功能才能使用！");
    // Only a row that says "off" stops here; a vendor without a dns_info row passes this test.
    auto off = pub::M("dns_info").Where("dns_name = ? AND status = 0", vendor).Count(true);
    if (!off.ok()) return Fail(off.err());
    if (*off > 0) return Fail(dns::DisplayName(vendor) + "接管未开启，请先开启!");
    auto nodes = pub::TransformBack(Text(*group, "nodes"));
    if (!nodes.ok()) return Fail("获取列表失败：" + nodes.err().Error());
    auto domains = SiteDomains(in.site_id);
    if (!domains.ok()) return Fail("获取列表失败：" + domains.err().Error());

    // Every address is known and checked before anything reaches the vendor.
    std::vector<std::string> addresses;
    for (const auto& n : *nodes) {
        auto addr = ResidentNodeAddress(n.Id);
        if (!addr.ok()) return Fail("获取节点列表失败：" + addr.err().Error());
        // A node that is not resident is passed over without an error. If none is left, the loops
        // below have nothing to do and the call succeeds with four empty lists.
        if (!*addr) continue;
        if (!pub::IsIpv4(**addr)) return Fail("节点【" + n.Id + "】的IP地址【" + **addr + "】不正确，无法添加解析记录");
        addresses.push_back(**addr);
    }
    std::map<std::string, pub::DomainParts> parts;
    // A set, so the vendor is asked once per root: a.example.com and b.example.com share the one
    // read for example.com.
    std::set<std::string> roots;
    for (const auto& d : *domains) {
        auto p = pub::SplitDomain(d);
        if (p.root.empty()) {
            logging::Debug("域名", d, "没有主域名，跳过");
            continue;
        }
        roots.insert(p.root);
        parts[d] = p;
    }
    auto key = dns::GetApiKey(vendor);
    if (!key.ok()) return Fail(key.err());

    const bool aliyun = vendor == "aliyun";
    std::map<std::string, std::vector<Rec>> lists;
    std::map<std::string, std::string> unread;  // root -> the vendor's text
    std::map<std::string, bool> takeover;
    // With no root to check, the takeover map is not fetched and its failure cannot end the call.
    if (vendor == "tencent" && !roots.empty()) {
        auto m = dns::GetTencentTakeoverMap();
        if (!m.ok()) return Fail(m.err());
        takeover = *m;
    }
    for (const auto& root : roots) {
        if (aliyun) {
            auto list = dns::GetAliyunDnsRecord(root);
            if (!list.ok()) {
                logging::Debug("获取", root, "解析记录失败：", list.err().Error());
                // An unread Alibaba Cloud list costs only the domains under this root, reported as
                // failed below; on the Tencent branch the same failure ends the call.
                unread[root] = list.err().Error();
                continue;
            }
            if (!dns::GetAliyunDomainDns(*key, root)) return Fail("主域名【" + root + "】NS记录不正确，请检查！");
            lists[root] = RecordsOf(At(*list, "body"), true);
        } else if (vendor == "tencent") {
            auto list = dns::GetTencentDnsRecord(root);
            if (!list.ok()) {
                // This one cause is recognised by the vendor's wording and gets the takeover
                // message; other errors go back as they came.
                if (list.err.Error().find("当前域名未添加解析") != std::string::npos)
                    return Fail("主域名【" + root + "】未被接管，请检查！");
                return Fail(list.err);
            }
            auto it = takeover.find(root);
            // A root absent from the map is not taken over; one present with false is known but
            // has wrong NS records, hence two messages.
            if (it == takeover.end()) return Fail("主域名【" + root + "】未被接管，请检查！");
            if (!it->second) return Fail("主域名【" + root + "】NS记录不正确，请检查！");
            lists[root] = RecordsOf(list.Fields(), false);
        }
    }

    Report report;
    // Every domain meets every address: two domains and three addresses make six attempts, each
    // with its own report entry.
    for (const auto& [domain, p] : parts) {
        // Without the root's records nothing can be compared: the domain's records failed.
        if (auto failed = unread.find(p.root); failed != unread.end()) {
            for (const auto& address : addresses)
                report.Add(report.failed, domain, address, "获取解析记录失败：" + failed->second);
            continue;
        }
        auto held = lists.find(p.root);
        // Neither a list nor a read failure means the vendor is not one of the two handled above,
        // so nothing is tried.
        if (held == lists.end()) continue;
        const std::string host = HostOf(p);
        for (const auto& address : addresses) {
            types::DnsRecord rec;
            rec.Domain = p.root;
            rec.SubDomain = host;
            rec.TTL = "600";
            rec.RecordType = "A";
            rec.Value = address;
            rec.RecordLine = aliyun ? "default" : "默认";
            // Disabled records are wanted here as well, since they are enabled further down.
            const Rec* found = Match(held->second, host, address, false);
            Err e;
            if (found && found->status == "ENABLE") {
                report.Add(report.present, domain, address);
                continue;
            }
            if (found) {
                rec.Status = "ENABLE";
                // Alibaba Cloud takes two calls, and the status call alone decides between enabled
                // and failed; an error of the first is only logged. Tencent takes the status
                // inside the record, so one call does both.
                if (aliyun) {
                    if (Err m = dns::ModifyAliyunRecord(found->id, rec)) logging::Debug("修改解析失败：", m.Error());
                    e = dns::ModifyAliyunRecordStatus(*key, found->id, "Enable");
                } else {
                    int64_t id = 0;
                    (void)common::ParseInt64(found->id, id);
                    rec.RecordId = static_cast<uint64_t>(id);
                    e = dns::ModifyTencentRecord(rec);
                }
                if (e) report.Add(report.failed, domain, address, e.Error());
                else report.Add(report.enabled, domain, address);
                continue;
            }
            try {
                e = aliyun ? dns::CreateAliyunRecord(*key, rec) : dns::CreateTencentRecord(rec);
            } catch (const std::exception& fault) {
                // An answer that cannot be read is this record's failure, not the whole pass's.
                e = Err(fault.what());
            }
            if (e) report.Add(report.failed, domain, address, e.Error());
            else report.Add(report.created, domain, address);
        }
    }
    for (const auto& f : report.failed) logging::Debug("解析失败：", JsonDump(f));
    // A single failed pair makes the whole reply a failure, though records already created or
    // enabled stay in place and are listed in it.
    if (!report.failed.empty()) return Fail(report.ToJson("部分解析记录添加失败"));
    return Success(report.ToJson("操作已执行"));
}

// Builds an object keyed by site id, holding the nodes per domain and a parse_status. Database and
// node errors end the whole call, whereas a vendor list that cannot be read only lowers what can
// be confirmed for that site.
ResponsePtr WafmastersiteDns::GetSiteDomainParse(core::Request&) {
    auto sites = pub::M("site_info").Field({"site_id", "load_group_id"}).Order("site_name", "DESC").Select();
    if (!sites.ok()) return Fail("获取列表失败：" + sites.err().Error());
    Json out = Json::object();
    for (const auto& site : *sites) {
        const std::string site_id = Text(site, "site_id");
        if (site_id == "default_wildcard_domain_server") continue;
        auto group = pub::M("load_balance").Field({"dns_name", "nodes"}).Where("id = ?", pub::InterfaceToInt64(At(site, "load_group_id"))).Find();
        if (!group.ok()) return Fail("获取列表失败：" + group.err().Error());
        if (group->is_null() || Text(*group, "nodes").empty()) continue;
        auto decoded = JsonDecode(Text(*group, "nodes"));
        // A stored JSON null means no nodes, the same as an empty text; text that does not decode
        // is left to TransformBack.
        if (decoded.ok() && decoded->is_null()) continue;
        auto nodes = pub::TransformBack(Text(*group, "nodes"));
        if (!nodes.ok()) return Fail("获取列表失败：" + nodes.err().Error());
        for (auto& n : *nodes) {
            auto addr = ResidentNodeAddress(n.Id);
            if (!addr.ok()) return Fail("获取节点列表失败：" + addr.err().Error());
            // Nodes that are not resident keep the address stored with the group.
            if (*addr) n.Ip = **addr;
        }
        auto domains = SiteDomains(site_id);
        if (!domains.ok()) return Fail("获取列表失败：" + domains.err().Error());
        const std::vector<std::string>& list = *domains;
        std::map<std::string, pub::DomainParts> parts;
        std::set<std::string> roots;
        for (const auto& d : list) {
            auto p = pub::SplitDomain(d);
            // Unlike in OneKeyParse, a domain without a root is kept: the live look-up below still
            // applies to it.
            parts[d] = p;
            if (!p.root.empty()) roots.insert(p.root);
        }
        const std::string vendor = Text(*group, "dns_name");
        std::map<std::string, std::vector<Rec>> lists;
        // Counts the roots whose NS records are found right; compared with roots.size() when the
        // status is chosen.
        size_t root_count = 0;
        if (vendor == "aliyun") {
            auto key = dns::GetApiKey("aliyun");
            for (const auto& root : roots) {
                // Without a key no root is counted, which makes the status 0.
                if (!key.ok()) break;
                const bool ns = dns::GetAliyunDomainDns(*key, root);
                if (auto l = dns::GetAliyunDnsRecord(root); l.ok()) lists[root] = RecordsOf(At(*l, "body"), true);
                // The count does not depend on the list: a root with right NS records counts even
                // when its records could not be read.
                if (ns) ++root_count;
            }
        } else if (vendor == "tencent") {
            auto takeover = dns::GetTencentTakeoverMap();
            for (const auto& root : roots) {
                auto l = dns::GetTencentDnsRecord(root);
                // Here an unread list leaves the root uncounted too, unlike the branch above.
                if (!l.ok()) continue;
                lists[root] = RecordsOf(l.Fields(), false);
                auto it = takeover->find(root);
                if (it != takeover->end() && it->second) ++root_count;
            }
        }
        // Both flags span all domains of the site: resolved once any pair is confirmed, looked_up
        // once any pair failed the live look-up and the vendor's list was consulted, whatever that
        // list said.
        bool resolved = false, looked_up = false;
        Json info = Json::object();
        for (const auto& d : list) {
            const auto& p = parts[d];
            std::set<std::string> seen;
            Json copy = Json::array();
            // Taken by value, so the IsParse set for one domain does not carry over to the next.
            for (auto n : *nodes) {
                // Nodes sharing an address appear once per domain and cost one look-up.
                if (!seen.insert(n.Ip).second) continue;
                n.IsParse = CheckDomainParseByAddress(d, n.Ip);
                if (n.IsParse) resolved = true;
                else if (auto l = lists.find(p.root); l != lists.end()) {
                    // Only an enabled record counts, as a disabled one does not answer queries.
                    if (Match(l->second, HostOf(p), n.Ip, true)) {
                        n.IsParse = true;
                        resolved = true;
                    }
                    looked_up = true;
                }
                copy.push_back(ToJson(n));
            }
            info[d] = copy;
        }
        // 0 when there is no root, none is counted or no pair is confirmed; 2 when a vendor's list
        // had to be consulted or some root is uncounted; 1 otherwise. With three roots and every
        // live look-up matching, two counted give 2 and three give 1.
        int status = 0;
        if (roots.empty() || root_count == 0 || !resolved) status = 0;
        else if (looked_up) status = 2;
        else status = root_count == roots.size() ? 1 : 2;
        Json entry = JsonRecord();
        entry["domain_info"] = info;
        entry["parse_status"] = status;
        out[site_id] = entry;
    }
    return Success(out);
}

// Tells only whether the name can be looked up: the addresses go to the debug log and the reply
// carries none.
ResponsePtr WafmastersiteDns::GetParseRecordByDomain(core::Request& r) {
    DomainParams in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    auto addrs = pub::LookupHost(in.domain);
    if (!addrs.ok()) {
        logging::Debug("无法获取解析记录:", addrs.err().Error());
        return Fail("无法获取解析记录");
    }
    for (const auto& a : *addrs) logging::Debug("解析记录:", a);
    return Success("同步网站配置已执行");
}

void RegisterWafmastersiteDns() {
    // Static because the registry is given its address, which must stay valid after this function
    // returns.
    static WafmastersiteDns instance;
    core::RegisterModule(&instance, "Wafmastersite",
                         {PL_METHOD(WafmastersiteDns, OneKeyParse), PL_METHOD(WafmastersiteDns, GetSiteDomainParse),
                          PL_METHOD(WafmastersiteDns, GetParseRecordByDomain)});
}

}  // namespace pl::modules
