// Nginx routes that edit one file-held site: proxy settings, user include, origins, domains,
// IPv6 listening and the switch of the origin host-name watch.
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "modules/nginx.h"
#include "modules/nginx_internal.h"
#include "public/database.h"
#include "public/db/query.h"
#include "public/origin_watch.h"
#include "public/site_edit.h"
#include "public/site_json.h"
#include "public/site_settings.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;
using namespace nginx_detail;

// Applies one change or read per request to an existing site, with the work done by pub functions.
// Each handler reads and checks its parameters first, so a refused request changes nothing, and
// turns an error of the pub call into the Fail reply. After a successful edit the handler calls
// TellEngine and RefreshCopies where that route uses them, then writes a log row with OptLog and
// answers Success. A site id has to pass as one plain path component before it reaches a pub
// function. The origin watch is the exception to the delegation: its row in
// site_return_domain_check is written and deleted from here.
struct ProxyIn {
    std::string SiteId, ConnectTimeout, SendTimeout, ReadTimeout, MaxBodySize, BodyBufferSize;
    PL_RECORD(ProxyIn, PL_FIELD(SiteId, "site_id"), PL_FIELD(ConnectTimeout, "proxy_connect_timeout"),
              PL_FIELD(SendTimeout, "proxy_send_timeout"), PL_FIELD(ReadTimeout, "proxy_read_timeout"),
              PL_FIELD(MaxBodySize, "client_max_body_size"), PL_FIELD(BodyBufferSize, "client_body_buffer_size"))
};

// The watch row of a site: status 1 with the answer, or none.
Err StoreWatch(const std::string& site_id, int64_t inspection_time, const std::string& parse_info) {
    // The lookup decides between update and insert, which keeps the table at one row per site
    // however often the watch is switched on.
    auto row = pub::M("site_return_domain_check").Field({"id"}).Where("site_id=?", site_id).Find();
    if (!row.ok()) return row.err();
    Json values = Json::object();
    values["status"] = 1;
    values["inspection_time"] = inspection_time;
    values["parse_info"] = parse_info;
    // Enabling a watch that already exists overwrites its interval and stored answer.
    if (row->is_object()) return pub::M("site_return_domain_check").Where("site_id=?", site_id).Update(values).err();
    // site_id joins the values on the insert path alone: the update already picks its row by it,
    // while a new row needs it to be found by the next lookup.
    values["site_id"] = site_id;
    return pub::M("site_return_domain_check").Insert(values).err();
}

// The origin node a request describes.
pub::OriginNode NodeOf(Params& in) {
    // Reads through the caller's Params, so a missing value or one of the wrong kind marks that
    // reader bad instead of failing here. Callers must check in.bad() after this call and before
    // they use the node.
    pub::OriginNode node;
    node.address = in.Text("source_ip");
    node.max_fails = in.Text("max_fails");
    node.fail_timeout = in.Text("fail_timeout");
    node.weight = in.Text("weight");
    node.status = in.Int("status");
    node.note = in.Text("ps");
    return node;
}

}  // namespace

ResponsePtr Nginx::ModifyProxyinfo(core::Request& r) {
    ProxyIn in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    // This route fills a record instead of using Params::Name, so the plain-component rule is
    // applied by hand before the id reaches SiteName and the edit.
    if (!common::IsPlainComponent(in.SiteId)) return Fail(kParamError);
    // The name serves the log text and the reply. An unreadable record gives "" and does not stop
    // the edit.
    const std::string name = SiteName(in.SiteId);
    pub::ProxyInfo timeouts;
    timeouts.ProxyConnectTimeout = in.ConnectTimeout;
    timeouts.ProxySendTimeout = in.SendTimeout;
    timeouts.ProxyReadTimeout = in.ReadTimeout;
    if (Err e = pub::ModifyProxyInfo(in.SiteId, timeouts, in.MaxBodySize)) return Fail(e);
    // The engine is notified after the edit has succeeded, so a refused edit causes no notice and
    // leaves the last good copies as they were.
    TellEngine();
    RefreshCopies();
    const std::string text = "网站" + name + "修改常用参数配置成功";
    OptLog(r, text);
    return Success(text);
}

ResponsePtr Nginx::UserConfig(core::Request& r) {
    Params in(r, {"site_id", "content"});
    const std::string site_id = in.Name("site_id");
    const std::string content = in.Text("content");
    if (in.bad()) return in.Bad();
    const std::string name = SiteName(site_id);
    if (Err e = pub::ModifyUserConfigInfo(site_id, content)) return Fail(e);
    TellEngine();
    OptLog(r, name + "站点-自定义配置文件修改成功");
    return Success("配置成功");
}

// Has no failure path of its own after the id check: whatever text GetUserConfigInfo returns goes
// out as Success.
ResponsePtr Nginx::GetUserConfig(core::Request& r) {
    std::string site_id;
    if (auto refused = OneSite(r, site_id)) return refused;
    return Success(pub::GetUserConfigInfo(site_id));
}

// Sets how the site spreads requests over its origins and which host name it sends them. Both
// values are stored in one edit, so the caller sends the pair each time.
ResponsePtr Nginx::ReturnSource(core::Request& r) {
    Params in(r, {"site_id", "polling_algorithm", "host"});
    const std::string site_id = in.Name("site_id");
    const std::string method = in.Text("polling_algorithm");
    const std::string host = in.Text("host");
    if (in.bad()) {
        logging::Debug("回源配置失败，参数错误1");
        return in.Bad();
    }
    // Being required does not rule out an empty text, so an empty method is refused here. An empty
    // host is let through and handed on as it is.
    if (method.empty()) {
        logging::Debug("回源配置失败，参数错误2");
        return Fail(kParamError);
    }
    const std::string name = SiteName(site_id);
    // restore tells how far a failed edit got: false leaves the files alone and just reports err,
    // true has FailRestoring put the backup back before it replies.
    auto [restore, err] = pub::SetReturnSource(site_id, method, host);
    if (err) return FailRestoring(site_id, restore, err, "回源配置失败，恢复u站点配置失败");
    TellEngine();
    OptLog(r, name + "网站-回源配置成功");
    return Success("配置成功");
}

ResponsePtr Nginx::AddDomain(core::Request& r) {
    Params in(r, {"site_id", "domain"});
    const std::string site_id = in.Name("site_id");
    const std::vector<std::string> domains = in.List("domain");
    if (in.bad()) return in.Bad();
    // The wildcard site answers for all host names, so it takes no single ones. The check comes
    // before the edit and sends the user to a new site instead.
    if (site_id == pub::kWildcardSiteId) return Fail("通配所有域名站点不支持添加域名，如需添加域名请新建站点");
    // The whole list goes down in one call, and one error ends the request before the engine
    // notice, the copies and the log row.
    if (Err e = pub::AddDomain(domains, site_id)) return Fail(e);
    const std::string name = SiteName(site_id);
    TellEngine();
    RefreshCopies();
    OptLog(r, name + "网站-添加域名成功");
    return Success("配置成功");
}

ResponsePtr Nginx::DelDomain(core::Request& r) {
    Params in(r, {"site_id", "domain"});
    const std::string site_id = in.Name("site_id");
    const std::vector<std::string> domains = in.List("domain");
    if (in.bad()) return in.Bad();
    const std::string name = SiteName(site_id);
    // Same rule as in AddDomain, but the message points to deleting the whole site, the way to
    // stop the wildcard match.
    if (site_id == pub::kWildcardSiteId) return Fail("通配所有域名站点不支持删除域名，如需删除域名请删除此站点");
    if (Err e = pub::DelDomain(domains, site_id)) return Fail(e);
    TellEngine();
    RefreshCopies();
    OptLog(r, name + "网站-删除域名成功");
    return Success("配置成功");
}

ResponsePtr Nginx::GetDomain(core::Request& r) {
    std::string site_id;
    if (auto refused = OneSite(r, site_id)) return refused;
    return Success(pub::GetDomainInfo(site_id));
}

// Switches the watch on the origin host names of one site. Switching on resolves the names at once
// and stores that answer with the interval; switching off removes the row.
ResponsePtr Nginx::ModifyResolver(core::Request& r) {
    Params in(r, {"site_id", "status", "inspection_time"});
    const std::string site_id = in.Name("site_id");
    const int64_t status = in.Int("status");
    const int64_t inspection_time = in.Int("inspection_time");
    if (in.bad()) return in.Bad();
    // Just 1 means on. Another number, such as 0 or 2, takes the else branch and ends the watch.
    if (status == 1) {
        auto hosts = pub::GetSiteReturnDomain(site_id);
        if (!hosts.ok()) return Fail(hosts.err());
        auto answer = pub::GetDomainParse(*hosts);
        if (!answer.ok()) return Fail(answer.err());
        auto text = pub::EncodeHostAnswer(*answer);
        if (!text.ok()) return Fail(text.err());
        // An empty answer means that the site has no origin given by host name, so there is
        // nothing to watch. The refusal comes before StoreWatch, and a row from an earlier enable
        // stays as it was.
        if (answer->empty()) return Fail("此站点无回源域名，无法开启自动巡检回源域名解析变化");
        if (Err e = StoreWatch(site_id, inspection_time, *text)) return Fail(e);
    } else {
        // Off is stored as the absence of a row, not as status 0; StoreWatch writes no other
        // status than 1.
        auto gone = pub::M("site_return_domain_check").Where("site_id=?", site_id).Delete();
        if (!gone.ok()) return Fail(gone.err());
    }
    // Unlike SiteName, which falls back to "", this read reports a failure, and that error becomes
    // the reply.
    auto site = pub::GetSiteJson(site_id);
    if (!site.ok()) return Fail(site.err());
    OptLog(r, site->SiteName + "网站-回源域名地址巡检成功");
    return Success("配置成功");
}

ResponsePtr Nginx::GetReturnSource(core::Request& r) {
    std::string site_id;
    if (auto refused = OneSite(r, site_id)) return refused;
    auto view = pub::GetReturnSourceInfo(site_id);
    if (!view.ok()) return Fail(view.err());
    return Success(ToJson(*view));
}

ResponsePtr Nginx::AddReturnSourceIp(core::Request& r) {
    Params in(r, {"site_id", "source_ip", "polling_algorithm", "host", "max_fails", "fail_timeout", "weight", "status",
                  "ps"});
    const std::string site_id = in.Name("site_id");
    const std::string method = in.Text("polling_algorithm");
    const std::string host = in.Text("host");
    const pub::OriginNode node = NodeOf(in);
    // Checked after NodeOf because its six reads can turn the reader bad as well.
    if (in.bad()) return in.Bad();
    if (Err e = pub::AddReturnSourceIp(site_id, method, node, host).second) return Fail(e);
    OptLog(r, "添加" + site_id + "网站回源节点" + node.address + "成功");
    return Success("添加成功");
}

ResponsePtr Nginx::ModifyReturnSourceIp(core::Request& r) {
    Params in(r, {"site_id", "source_id", "source_ip", "polling_algorithm", "host", "max_fails", "fail_timeout",
                  "weight", "status", "old_status", "ps"});
    const std::string site_id = in.Name("site_id");
    const std::string node_id = in.Text("source_id");
    const pub::OriginNode node = NodeOf(in);
    // The previous status travels beside the new one in node.status, so the edit receives both
    // sides of a switch.
    const int64_t old_status = in.Int("old_status");
    (void)in.Text("polling_algorithm");
    (void)in.Text("host");
    // The two discarded reads keep the kind check for polling_algorithm and host: a list in either
    // one still refuses the request, although the edit does not take their values.
    if (in.bad()) return in.Bad();
    if (Err e = pub::ModifyReturnSourceIp(site_id, node_id, node, old_status)) return Fail(e);
    OptLog(r, "编辑" + site_id + "网站回源节点" + node.address + "成功");
    return Success("编辑成功");
}

// source_id alone picks the node to remove. source_ip is required too, but it just names the node
// in the log row.
ResponsePtr Nginx::DelReturnSourceIp(core::Request& r) {
    Params in(r, {"site_id", "source_id", "source_ip"});
    const std::string site_id = in.Name("site_id");
    const std::string node_id = in.Text("source_id");
    const std::string address = in.Text("source_ip");
    if (in.bad()) return in.Bad();
    if (Err e = pub::DelReturnSourceIp(site_id, node_id)) return Fail(e);
    OptLog(r, "删除" + site_id + "网站回源节点" + address + "成功");
    return Success("删除成功");
}

// The flag is used twice: as the new listening state and, as 开启 or 关闭, in the log text.
ResponsePtr Nginx::SetListenIpvSixBySite(core::Request& r) {
    Params in(r, {"listen_ipv6", "site_id"});
    const bool on = in.Flag("listen_ipv6");
    const std::string site_id = in.Name("site_id");
    if (in.bad()) return in.Bad();
    if (Err e = pub::SetListenIpv6(site_id, on)) return Fail(e);
    OptLog(r, "网站" + site_id + "设置监听IPv6监听状态为" + (on ? "开启" : "关闭"));
    return Success("设置监听IPv6成功");
}

}  // namespace pl::modules
