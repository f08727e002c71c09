/*
 * Creates a site record from a request and takes it through checks, certificate files, database
 * rows, engine entries and nginx text. CreateSite parses the body and takes the site lock;
 * CreateSiteFromRequest then refuses bad input before it touches a file, fills the record, and
 * looks for clashes with stored sites. A FileUndo collects the old state of files ahead of their
 * change, first for the certificate and then for the transaction run by RunSiteChange, so a late
 * refusal can put them back. Once the change has succeeded, the firewall job is handed to the
 * scheduler. The rest serves display names and registers the handler, its re-render hooks and its
 * folders at start.
 */
#include "modules/wafmastersite.h"

#include <chrono>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "core/tasks.h"
#include "modules/certificates.h"
#include "modules/site_change.h"
#include "modules/site_checks.h"
#include "modules/site_nginx.h"
#include "modules/site_record.h"
#include "modules/site_rerender.h"
#include "modules/site_sync.h"
#include "modules/wafmasterload.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db_helpers.h"
#include "public/domains.h"
#include "public/file_undo.h"
#include "public/scheduler.h"
#include "public/shell.h"
#include "public/site_render.h"
#include "public/waf_config.h"
#include "types/load_balance.h"
#include "types/site.h"
#include "types/ssl.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

using HostPort = std::pair<std::string, std::string>;

// Whether a row matches; a failed query is an error, never "no".
Result<bool> HasRow(db::Query q) {
    auto n = q.Count(true);
    if (!n.ok()) return n.err();
    return *n > 0;
}

// The member is looked up under "server", not at the top level. A missing or non-object "server"
// gives false, and so does a member that is null, a string or an array.
bool HasObject(const Json& params, const char* member) {
    auto s = params.find("server");
    if (s == params.end() || !s->is_object()) return false;
    auto m = s->find(member);
    return m != s->end() && m->is_object();
}

// Group of a new site: none unless this console is a cluster master; a master checks the group.
Err CheckLoadGroup(types::SiteJson& site) {
    // A group id sent to a console that is not a master is cleared without an error, so the stored
    // record never carries a group that was not checked.
    if (cluster_core::ClusterState() != 1) {
        site.LoadGroupId = 0;
        return {};
    }
    if (site.LoadGroupId == 0) return {};
    auto row = pub::M("load_balance").Where("id = ?", site.LoadGroupId).Find();
    if (!row.ok()) {
        logging::Error("取负载均衡分组失败1：", row.err());
        return Err("取负载均衡分组失败：" + row.err().Error());
    }
    if (row->is_null()) return Err("负载均衡分组不存在");
    // The group must hold at least one node: a list that cannot be converted and an empty list are
    // refused with different texts, before the site is written.
    auto nodes = TransformBack(pub::InterfaceToString((*row)["nodes"]));
    if (!nodes.ok()) return Err("负载均衡分组节点格式错误");
    if (nodes->empty()) return Err("负载均衡分组【" + pub::InterfaceToString((*row)["load_name"]) + "】下没有节点");
    return {};
}

// At most one wildcard site can exist, found by its fixed site id. For the others the clash is on
// host and port together: with a.com on 80 stored, a.com on 8080 passes here, while a.com on 80 is
// refused.
Err CheckClashes(const types::SiteJson& site, bool wildcard, const std::vector<HostPort>& pairs) {
    if (wildcard) {
        auto taken = HasRow(pub::M("site_info").Where("site_id", types::kWildcardSiteId));
        if (!taken.ok()) return taken.err();
        if (*taken) return Err("通配所有域名网站已经添加过");
    }
    for (const auto& [host, port] : pairs) {
        auto taken = HasRow(pub::M("site_check").Where("domain_string = ? AND port = ?", host, port));
        if (!taken.ok()) return taken.err();
        if (*taken) return Err("域名端口【" + host + "】:【" + port + "】已经添加过");
    }
    return {};
}

// SSL ports that are plain ports too, joined by ",".
std::string SharedPorts(const std::vector<std::string>& ssl, const std::vector<std::string>& plain) {
    // Keeps the order of the ssl list: ssl {443, 8443} with plain {80, 8443} gives "8443". An
    // empty result means nothing is shared.
    std::string out;
    for (const auto& p : ssl) {
        if (std::find(plain.begin(), plain.end(), p) == plain.end()) continue;
        if (!out.empty()) out += ",";
        out += p;
    }
    return out;
}

// A site of several host names may listen on several ports only in the forms nginx and the
// engine's host map can tell apart.
Err CheckSeveralNames(const types::SiteJson& site) {
    const auto& s = site.Server;
    if (s.ServerName.size() <= 1) return {};
    // Stricter than CheckClashes: a site of several names needs each of them unused on any port,
    // since the query leaves the port out. A site with one name returned above and may share its
    // host with another site on a different port.
    for (const auto& name : s.ServerName) {
        auto taken = HasRow(pub::M("site_check").Where("domain_string", name));
        if (!taken.ok()) return taken.err();
        if (*taken) return Err("域名【" + name + "】已经添加过");
    }
    if (s.ListenPort.size() + s.ListenSslPort.size() < 2) return {};
    const bool ssl = s.Ssl.IsSsl == 1;
    // Reached with two ports or more in total. With SSL on, plain {80} with ssl {443} passes, and
    // so does no plain port with ssl {443, 8443}; plain {8080} with ssl {443} is refused, because
    // a single plain port must be 80 and the first ssl port 443. With SSL off, plain {80, 81} is
    // refused.
    const bool fits = (ssl && s.ListenPort.size() != 1) ||
                      (ssl && s.ListenPort == std::vector<std::string>{"80"} && !s.ListenSslPort.empty() &&
                       s.ListenSslPort.front() == "443");
    if (!fits) return Err("暂不支持此添加方式！你可以用此域名创建一个新的网站！");
    return {};
}

// Installs the site's certificate pair and fills the record's certificate facts.
Err InstallSiteCert(types::SiteJson& site, pub::FileUndo& undo) {
    auto& ssl = site.Server.Ssl;
    // The pair is checked first because the name it yields picks the store folder and the files to
    // save below. The port check also comes before any file is touched.
    auto name = CheckCertPair(ssl.FullChain, ssl.PrivateKey);
    if (!name.ok()) return name.err();
    const std::string shared = SharedPorts(site.Server.ListenSslPort, site.Server.ListenPort);
    if (!shared.empty()) return Err("http和https不能监听重复端口【" + shared + "】");
    // The old state must be saved before installCert writes, or the caller's Restore would have
    // nothing to go back to. This function does not restore by itself when it fails.
    undo.SaveDir(SslStoreDir(*name));
    undo.SaveDir(SiteCertDir(site.SiteID));
    for (const auto& f : InstalledCertFiles(site.SiteID, *name))
        if (Err e = undo.Save(f)) return e;
    if (Err e = installCert(ssl.PrivateKey, ssl.FullChain, site.SiteID, *name)) return e;
    // The facts are read from the installed files, so this has to follow installCert. They go into
    // the record here because the database row is built from it later.
    const std::string dir = SiteCertDir(site.SiteID);
    const auto facts = GetSslInfo(dir + "/fullchain.pem", dir + "/privkey.pem");
    ssl.SslName = *name;
    ssl.NotAfter = facts.NotAfter;
    ssl.Brand = facts.Brand;
    ssl.Domains = facts.Domains;
    return {};
}

}  // namespace

Err CreateSiteFromRequest(types::SiteJson& site) {
    // A wildcard list skips the domain and port check; its own limit is enforced in CheckClashes.
    const bool wildcard = IsWildcardDomainList(site.DomainList);
    if (!wildcard)
        if (Err e = ReturnDomainPortCheck(site.DomainList, false, false)) return e;
    // Origin addresses go through the same checker as domains, with other flags. An empty list is
    // refused first, with its own text.
    std::vector<std::string> origins;
    for (const auto& s : site.Server.Upstream.Server) origins.push_back(s.Address);
    if (origins.empty()) return Err("源站地址不能为空");
    if (Err e = ReturnDomainPortCheck(origins, true, true)) return e;
    if (Err e = CheckSiteTextValues(site)) return e;
    if (Err e = CheckSwitchValue("status", site.Status)) return e;
    if (Err e = CheckSwitchValue("is_cdn", site.IsCDN)) return e;
    if (Err e = CheckLoadGroup(site)) return e;

    // One timestamp serves both the check rows and the sync task, so they agree however long the
    // work takes.
    const int64_t now = clock::Unix();
    // The record is filled before the clash check because the host and port pairs are taken from
    // the filled record.
    if (Err e = CreateSiteJson(site)) return e;
    const auto pairs = SiteHostPorts(site);
    if (Err e = CheckClashes(site, wildcard, pairs)) return e;

    pub::FileUndo undo;
    if (Err e = RecordSiteChange(undo, site.SiteID)) return e;
    // From here on files may have changed, so each refusal before RunSiteChange has to call
    // Restore itself.
    if (site.Server.Ssl.IsSsl == 1) {
        if (Err e = InstallSiteCert(site, undo)) {
            undo.Restore();
            return e;
        }
    }
    if (Err e = CheckSeveralNames(site)) {
        undo.Restore();
        return e;
    }
    // The stored row carries the certificate facts too, as a deployment's does.
    auto entry = siteJsonToEntry(site);
    if (!entry.ok()) {
        undo.Restore();
        return entry.err();
    }

    const std::string& id = site.SiteID;
    // Rows and the sync task go through tx and file changes through files; returning an error from
    // this function is how any step makes the whole change fail.
    Err e = RunSiteChange(undo, [&](db::MySql& tx, pub::FileUndo& files) -> Err {
        if (auto r = tx.NewQuery().Table("site_info").Insert(StructToMap(*entry)); !r.ok()) return r.err();
        if (Err e = WriteCheckRows(tx, site, now)) return e;
        // Everything the files will change is saved and the record written once, with the row
        // the commit will show, before the first of them changes.
        files.Hold();
        if (Err e = files.SaveDomainEntry(id)) return e;
        if (Err e = files.SaveSiteSettingsEntry(id)) return e;
        if (Err e = SaveSiteTexts(files, id)) return e;
        if (Err e = SealSiteChange(tx, files)) return e;
        // The host map and the settings entry are written at once, so their syncs share one
        // flush of the disk; the nginx text reads the settings entry, so it comes after.
        Err domains;
        // Joins on every way out. If the settings write throws, destroying a running std::thread
        // would end the process. It is declared after domains, so it is destroyed first and the
        // thread cannot write to a dead variable.
        struct Joined {
            std::thread t;
            ~Joined() {
                if (t.joinable()) t.join();
            }
        } beside;
        try {
            beside.t = core::StartThread([&] { domains = pub::WriteDomain(site.Server.ServerName, id); });
        } catch (...) {  // no thread to be had: one after the other
            domains = pub::WriteDomain(site.Server.ServerName, id);
        }
        const Err settings = pub::CreateWafConfigJson(id, site.IsCDN == 1);
        // The join must come before domains is read, since the thread writes it. When both writes
        // fail, the host map's error is the one returned.
        if (beside.t.joinable()) beside.t.join();
        if (domains) return domains;
        if (settings) {
            logging::Debug("生成waf配置文件失败：", settings);
            return settings;
        }
        if (Err e = ParseSiteJson(site)) {
            logging::Debug("生成nginx配置文件失败：", e);
            return e;
        }
        // The task is queued through tx, next to the rows it belongs to, and only on a master. A
        // site without a group gets here too, with group id 0.
        if (cluster_core::ClusterState() == 1) {
            if (Err e = QueueSiteSync(tx, site.LoadGroupId, id, SiteSyncAction::kSend, now)) {
                logging::Debug("添加网站-添加同步任务失败：", e);
                return e;
            }
            logging::Debug("添加" + site.SiteName + "网站--同步任务成功");
        }
        return {};
    });
    // Failures inside the change get this prefix with the site name; refusals from the earlier
    // checks are returned as they are.
    if (e) return Err("新建网站【" + site.SiteName + "】失败： " + e.Error());
    (void)pub::AddTaskOnce(AllowPortBySite, std::chrono::seconds(1));
    return {};
}

ResponsePtr Wafmastersite::CreateSite(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    // Checked on the raw JSON, because after conversion an absent object could not be told from
    // one with default values.
    if (!HasObject(*params, "ssl") || !HasObject(*params, "upstream")) return Fail("参数错误：缺少ssl或upstream");
    types::SiteJson site;
    if (Err e = ParamsToStruct(*params, site)) return Fail(e);
    // Held until the reply is built, so the clash checks and the inserts happen under one hold and
    // two requests cannot both find the same domain free.
    auto lock = LockSiteChanges();
    if (Err e = CreateSiteFromRequest(site)) return Fail(e);
    const std::string text = "新建网站【" + site.SiteName + "】成功";
    (void)pub::WriteOptLog(text, 8, pub::GetUid(r));
    return Success(text);
}

// Works from the stored rows rather than from one site, so it takes no arguments and can be
// repeated. It has no caller to answer: a failed query is logged and the firewall left as it is,
// and an empty port list does nothing.
void AllowPortBySite() {
    std::vector<std::string> ports;
    auto rows = pub::M("site_check").Field({"distinct port"}).Select();
    if (!rows.ok()) {
        logging::Error("取网站信息失败：", rows.err());
        return;
    }
    for (const auto& row : *rows) ports.push_back(pub::InterfaceToString(row["port"]));
    if (ports.empty()) return;
    pub::AllowPortsByProtocol(ports, "", true);
}

// Built on first call, which C++ makes thread-safe, and kept until the program ends, so callers
// may hold the reference. The tables below work the same way.
const std::map<std::string, std::string>& DnsNameChinese() {
    static const std::map<std::string, std::string> m{{"tencent", "腾讯云DNS"}, {"aliyun", "阿里云DNS"}};
    return m;
}

const std::map<std::string, std::string>& AliyunEditionChinese() {
    static const std::map<std::string, std::string> m{{"mianfei", "免费版"},
                                                      {"version_personal", "个人版"},
                                                      {"version_enterprise_basic", "企业标准版"},
                                                      {"version_enterprise_advanced", "企业旗舰版"},
                                                      {"version_cached_basic", "权威代理标准版"}};
    return m;
}

const std::map<std::string, std::string>& LoadMethodChinese() {
    static const std::map<std::string, std::string> m{{"dns", "DNS轮询"}, {"region", "区域分流"}, {"weight", "权重分流"}};
    return m;
}

// Keyed by the integer switch value, so Label, which takes string keys, cannot be used with it.
const std::map<int, std::string>& SwitchChinese() {
    static const std::map<int, std::string> m{{0, "关闭"}, {1, "开启"}};
    return m;
}

// Uses find because a const map has no operator[]. Label(LoadMethodChinese(), "dns") gives
// "DNS轮询".
std::string Label(const std::map<std::string, std::string>& table, const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? std::string() : it->second;
}

void RegisterWafmastersite() {
    // Static because the registry is given its address, which must stay valid after this function
    // returns.
    static Wafmastersite instance;
    core::RegisterModule(&instance, "Wafmastersite",
                         {PL_METHOD(Wafmastersite, CreateSite), PL_METHOD(Wafmastersite, DeploySsl),
                          PL_METHOD(Wafmastersite, DownloadSsl), PL_METHOD(Wafmastersite, GetAllSsl),
                          PL_METHOD(Wafmastersite, DeleteSsl), PL_METHOD(Wafmastersite, GetSslProtocols),
                          PL_METHOD(Wafmastersite, ModifySite), PL_METHOD(Wafmastersite, DeleteSite),
                          PL_METHOD(Wafmastersite, GetSiteList), PL_METHOD(Wafmastersite, ModifyResolver),
                          PL_METHOD(Wafmastersite, GetSiteIdAndName), PL_METHOD(Wafmastersite, GetSiteidAndDomains)});
    // The engine layer's repairs render stored sites again through the record and the renderer.
    pub::SetSiteRerender([](const std::string& site_id) -> Err {
        // The record is read again by id at each call, so a repair renders what is stored then,
        // not a copy taken at registration.
        auto site = GetSiteJson(site_id);
        if (!site.ok()) return site.err();
        return ParseSiteJson(*site);
    });
    // The batch hook has no return value, so its result is dropped and callers cannot learn from
    // it that a site failed.
    pub::SetSitesRerender([](const std::vector<std::string>& site_ids) { (void)RerenderSitesTogether(site_ids); });
    // Folders of the site model; those that hold private keys are the owner's alone.
    for (const char* dir : {"/www/palisor/vhost/", "/www/palisor/vhost/site_json/", "/www/palisor/nginx/conf.d/backup/",
                            "/www/palisor/vhost/history_backups/", "/www/palisor/vhost/history_backups/config/",
                            "/www/palisor/vhost/slice_log_json/", "/www/palisor/vhost/nginx_json",
                            "/www/palisor/nginx/conf.d/stream/"})
        (void)common::MkdirAll(common::HostPath(dir), 0755);
    for (const char* dir : {"/www/palisor/vhost/ssl/", "/www/palisor/nginx/conf.d/cert/", "/www/palisor/nginx/conf.d/zip/"})
        (void)common::MkdirAll(common::HostPath(dir), 0700);
}

}  // namespace pl::modules
