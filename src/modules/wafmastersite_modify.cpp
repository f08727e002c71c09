// wafmastersite/modify_site: one kind of edit of a stored site, applied to a working copy and
// then, in one transaction, its clash rows, nginx text, row and queue entries; a failed step takes
// the rows and the files back.
#include <algorithm>
#include <chrono>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "modules/certificate_deploy.h"
#include "modules/site_change.h"
#include "modules/site_checks.h"
#include "modules/site_edits.h"
#include "modules/site_nginx.h"
#include "modules/site_record.h"
#include "modules/site_sync.h"
#include "modules/wafmastersite.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db/mysql.h"
#include "public/db/query.h"
#include "public/db_helpers.h"
#include "public/domains.h"
#include "public/file_undo.h"
#include "public/scheduler.h"
#include "types/site.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// Whether params.server[.sub].member is present and not null.
bool Present(const Json& params, std::initializer_list<const char*> path) {
    // The walk ends with false at the first missing key, null or non-object. With
    // {"server":{"ssl":null}}, the path server, ssl is absent, while a 0, false or empty string
    // under the last key still counts as present.
    const Json* at = &params;
    for (const char* key : path) {
        if (!at->is_object()) return false;
        auto it = at->find(key);
        if (it == at->end() || it->is_null()) return false;
        at = &*it;
    }
    return true;
}

// All four kinds go through ModifyUpstream; three of them also need a node in the request, which
// RequiredObjects checks.
bool IsOriginKind(const std::string& k) {
    return k == "modifyUpstream" || k == "addUpstreamNode" || k == "delUpstreamNode" || k == "modifyUpstreamNode";
}

// One modify_site call.
class SiteEdit {
public:
    // Both arguments are kept by reference, so they must outlive the edit; ModifySite holds them
    // on its stack for the whole call.
    SiteEdit(const Json& params, const types::SiteJson& req) : params_(params), req_(req), kind_(req.Types) {}

    // The reply text on success; the refusal otherwise.
    Result<std::string> Run() {
        // Counting first lets a missing site get its own refusal, apart from a failed read.
        auto exists = pub::M("site_info").Where("site_id", req_.SiteID).Count(true);
        if (!exists.ok()) return exists.err();
        if (*exists == 0) return Err("网站【" + req_.SiteID + "】不存在");
        auto stored = GetSiteJson(req_.SiteID);
        if (!stored.ok()) return stored.err();
        now_ = clock::Unix();
        // Stamped before the copy, so work_ carries it; the clash rows and the queue entry take
        // the same now_.
        stored->UpdateTime = now_;
        work_ = *stored;
        // The undo record is made ahead of the edits, because closeCert already works with undo_
        // before the transaction opens.
        if (Err e = RecordSiteChange(undo_, work_.SiteID)) return e;

        if (Err e = RequiredObjects()) return e;
        if (Err e = ChangeBeforeTransaction()) return e;
        // Values a kind does not change pass too; a site stored by an older release with a value
        // nginx cannot take is refused here rather than rendered.
        if (Err e = CheckWorking()) {
            // CloseCert may have used undo_ by now and RunSiteChange has not started, so nothing
            // else on this path would put the files back.
            undo_.Restore();
            return e;
        }
        // Keeps a refusal by the kind itself apart from a failure of the later steps: the first is
        // returned word for word, the second behind the edit-failed prefix. The lambda returns the
        // error in both cases, so RunSiteChange sees the failure.
        Err change_err;
        Err e = RunSiteChange(undo_, [&](db::MySql& tx, pub::FileUndo& files) -> Err {
            if (Err ce = ChangeInTransaction(tx, files)) {
                change_err = ce;
                return ce;
            }
            return Steps(tx, files);
        });
        // Tested before e, which would put the prefix on the same refusal.
        if (change_err) return change_err;
        if (e) return Err("编辑网站【" + work_.SiteName + "】失败： " + e.Error());
        (void)pub::AddTaskOnce(AllowPortBySite, std::chrono::seconds(1));
        // The text is built only now, when work_ holds the results of the transaction as well.
        return LogText() + "成功";
    }

private:
    Err RequiredObjects() const {
        // openCert is not listed, so it reaches OpenCert without this check.
        static const char* const kSslKinds[] = {"closeCert", "modifySsl", "openForceHttps", "closeForceHttps"};
        // Present runs first, so the lookups behind && touch only keys that exist; a lookup in a
        // const object cannot add a missing one.
        if (std::find(std::begin(kSslKinds), std::end(kSslKinds), kind_) != std::end(kSslKinds) &&
            !(Present(params_, {"server", "ssl"}) && params_["server"]["ssl"].is_object()))
            return Err("参数错误：缺少ssl配置");
        // LogText takes front() of this list for addUpstreamNode, so an empty list has to be
        // refused here.
        if ((kind_ == "addUpstreamNode" || kind_ == "delUpstreamNode" || kind_ == "modifyUpstreamNode") &&
            req_.Server.Upstream.Server.empty())
            return Err("参数错误：缺少回源节点");
        return {};
    }

    // Looks at the whole working copy, not just the edited part. It runs before the transaction
    // for each kind, and once more after OpenCert has replaced the copy.
    Err CheckWorking() const {
        if (Err e = CheckSiteTextValues(work_)) return e;
        return CheckSiteEditValues(work_);
    }

    // The kinds that need neither the transaction nor its connection.
    Err ChangeBeforeTransaction() {
        // A kind without a branch here passes through unchanged: openCert and modifyLoadBalance do
        // their work in ChangeInTransaction, delDomain in Steps. The alias stays valid when work_
        // is assigned as a whole, since the object itself stays in place.
        auto& ssl = work_.Server.Ssl;
        const auto& rssl = req_.Server.Ssl;
        if (kind_ == "startStopSite") {
            // The table's column takes no negative number: a refusal names it, not the driver.
            if (Err e = CheckSwitchValue("status", req_.Status)) return e;
            work_.Status = req_.Status;
        } else if (kind_ == "closeCert") {
            // Acts only on a switch from 1 to 0, and not when the request also carries
            // ssl_protocols. Otherwise the record keeps its certificate and the later steps still
            // run.
            if (ssl.IsSsl == 1 && rssl.IsSsl == 0 && !Present(params_, {"server", "ssl", "ssl_protocols"})) {
                // The clash rows are rewritten from the record in the transaction.
                work_ = CloseCert(work_, req_, &undo_).first;
            }
        } else if (kind_ == "modifyCommon") {
            work_.Server.ProxyInfo = req_.Server.ProxyInfo;
            work_.Server.Client.MaxBodySize = req_.Server.Client.MaxBodySize;
        } else if (kind_ == "modifySsl") {
            // Both lists must be sent while the certificate is on; a request with just one of them
            // changes neither.
            if (ssl.IsSsl == 1 && Present(params_, {"server", "ssl", "ssl_protocols"}) &&
                Present(params_, {"server", "ssl", "ssl_ciphers"})) {
                auto protocols = rssl.SSLProtocols;
                // Sorted in a copy, as the request is const: TLSv1.3, TLSv1.2 is stored as
                // TLSv1.2, TLSv1.3, so the order sent does not matter. Ciphers keep their order,
                // which expresses preference.
                std::sort(protocols.begin(), protocols.end());
                logging::Debug("modifySiteJson.Server.Ssl.SSLProtocols:", JoinComma(protocols), "8888888888888");
                ssl.SSLProtocols = std::move(protocols);
                ssl.SSLCiphers = rssl.SSLCiphers;
            }
        } else if (kind_ == "openForceHttps") {
            // Only a change from 0 to 1 does anything, so the certificate is not asked for when
            // the switch is already on.
            if (ssl.ForceHttps == 0 && rssl.ForceHttps == 1) {
                if (ssl.IsSsl == 0) return Err("请先开启证书");
                ssl.ForceHttps = 1;
            }
        } else if (kind_ == "closeForceHttps") {
            if (ssl.ForceHttps == 1 && rssl.ForceHttps == 0) ssl.ForceHttps = 0;
        } else if (IsOriginKind(kind_)) {
            logging::Debug("开始回源配置---------");
            // Returns the new record together with a text, which LogText uses when a node is
            // deleted or modified.
            auto r = ModifyUpstream(work_, req_);
            if (!r.ok()) {
                logging::Error("回源配置失败：", r.err());
                return r.err();
            }
            work_ = std::move(r->first);
            origin_text_ = std::move(r->second);
            logging::Debug("结束回源配置---------");
        } else if (kind_ == "modifyUserIncludeText") {
            // An empty text keeps the stored one.
            if (!req_.Server.UserIncludeText.empty()) work_.Server.UserIncludeText = req_.Server.UserIncludeText;
            logging::Debug("modifySiteJson.Server.UserIncludeText:", work_.Server.UserIncludeText);
        } else if (kind_ == "updateDomain") {
            if (Present(params_, {"domain_list"})) {
                auto r = UpdateDomain(work_, req_);
                if (!r.ok()) return r.err();
                work_ = std::move(*r);
                // Must follow the assignment above, which replaces the whole record and would
                // overwrite the name.
                work_.SiteName = req_.SiteName;
            }
        } else if (kind_ == "ipv6") {
            work_.Server.ListenIpv6 = req_.Server.ListenIpv6;
        }
        return {};
    }

    // The kinds that write rows as they change the record; they run first in the transaction.
    Err ChangeInTransaction(db::MySql& tx, pub::FileUndo& files) {
        if (kind_ == "openCert") {
            // The transaction and the file undo are passed in, so what it writes goes back if a
            // later step fails.
            auto r = OpenCert(work_, req_, &tx, &files);
            if (!r.ok()) {
                logging::Error("开启证书失败：", r.err());
                return r.err();
            }
            work_ = std::move(*r);
            // Tells Steps to rewrite the clash rows.
            opened_ = true;
            // OpenCert returned a new record after the check in Run, so the values are checked
            // again before anything is rendered from them.
            return CheckWorking();
        }
        if (kind_ == "modifyLoadBalance") {
            // The second half of the result is the group's name, kept for LogText.
            auto r = ModifyLoadBalance(tx, work_, req_);
            if (!r.ok()) {
                logging::Error("修改负载均衡分组失败：", r.err());
                return r.err();
            }
            work_ = std::move(r->first);
            group_name_ = std::move(r->second);
        }
        return {};
    }

    // Each step returns its error at once, which makes RunSiteChange undo the ones before it. The
    // order matters: the record must be final before the host map, the nginx text and the row are
    // made from it.
    Err Steps(db::MySql& tx, pub::FileUndo& files) {
        const std::string& id = work_.SiteID;
        // The clash rows follow the ports the vhost listens on after a certificate switch or a
        // domain edit, plain and TLS alike.
        if (opened_ || kind_ == "closeCert" || kind_ == "updateDomain")
            if (Err e = WriteCheckRows(tx, work_, now_)) return e;
        // Comes before FollowHostMap, which compares the map with the host names left in the
        // record.
        if (kind_ == "delDomain" && Present(params_, {"domain_list"})) {
            auto r = DelDomain(tx, work_, req_);
            if (!r.ok()) {
                logging::Error("删除域名失败：", r.err());
                return r.err();
            }
            work_ = std::move(*r);
        }
        if (Err e = FollowHostMap(files)) return e;
        // Has to precede ParseSiteJson, so that the undo holds the texts as they were.
        if (Err e = SaveSiteTexts(files, id)) return e;
        if (Err e = ParseSiteJson(work_)) {
            logging::Error("解析conf配置文件失败：", e);
            return e;
        }
        auto entry = siteJsonToEntry(work_);
        if (!entry.ok()) return entry.err();
        if (auto r = tx.NewQuery().Table("site_info").Where("site_id", id).Update(StructToMap(*entry)); !r.ok()) {
            logging::Error("更新site_info表失败：", r.err());
            return r.err();
        }
        // Queued through the same transaction as the row, so a rollback leaves no sync entry for
        // an edit that was not stored.
        if (cluster_core::ClusterState() == 1) {
            if (Err e = QueueSiteSync(tx, work_.LoadGroupId, id, SiteSyncAction::kSend, now_)) {
                logging::Error("添加同步任务失败：", e);
                return e;
            }
        }
        return {};
    }

    // The engine's host map (domains.json, both copies) names the hosts the record names, in the
    // same change: a domain edit that left it behind would map hosts to the wrong site or none.
    Err FollowHostMap(pub::FileUndo& files) {
        const std::string& id = work_.SiteID;
        auto entry = pub::FindDomainEntry(id);
        if (!entry.ok()) return entry.err();
        // Edits that leave the host names alone end here without touching the file.
        if (*entry && **entry == work_.Server.ServerName) return {};
        // The old entry is saved before it is overwritten.
        if (Err e = files.SaveDomainEntry(id)) return e;
        if (Err e = pub::WriteDomain(work_.Server.ServerName, id)) {
            logging::Error("写入domains.json失败：", e);
            return e;
        }
        return {};
    }

    // Mixes the edited record with the request, so it is meant for use after the change. A kind
    // with no branch gives an empty text.
    std::string LogText() const {
        const std::string site = "网站【" + work_.SiteName + "】";
        const auto& s = work_.Server;
        if (kind_ == "startStopSite") return site + (req_.Status == 1 ? "开启" : req_.Status == 0 ? "关闭" : "");
        if (kind_ == "openCert") return site + "开启证书";
        if (kind_ == "closeCert") return site + "关闭证书";
        if (kind_ == "modifyCommon") return site + "修改常用参数配置";
        if (kind_ == "modifySsl")
            return site + "修改ssl安全配置加密套件为【" + JoinComma(s.Ssl.SSLCiphers) + "】安全协议为【" + JoinComma(s.Ssl.SSLProtocols) + "】";
        if (kind_ == "openForceHttps") return site + "开启强制https";
        if (kind_ == "closeForceHttps") return site + "关闭强制https";
        if (kind_ == "modifyUpstream")
            return site + "回源配置负载方式为【" + s.Upstream.PollingAlgorithm + "】 发送域名为【" + s.Upstream.Host +
                   "源站协议为【" + s.Upstream.SourceProtocol + "】";
        if (kind_ == "addUpstreamNode") return site + "添加回源节点【" + req_.Server.Upstream.Server.front().Address + "】";
        if (kind_ == "delUpstreamNode" || kind_ == "modifyUpstreamNode") return site + "回源配置" + origin_text_;
        if (kind_ == "modifyUserIncludeText") return site + "修改自定义配置";
        if (kind_ == "updateDomain")
            return site + "更新域名管理信息【防护域名：" + JoinComma(req_.DomainList) + ";HTTP端口:" + JoinComma(req_.Server.ListenPort) +
                   ";HTTPS端口:" + JoinComma(req_.Server.ListenSslPort) + ";网站域名：" + req_.SiteName + "】";
        if (kind_ == "delDomain") return site + "删除域名【" + JoinComma(req_.DomainList) + "】";
        if (kind_ == "ipv6") return site + (s.ListenIpv6 == 1 ? "开启监听ipv6" : "关闭监听ipv6");
        if (kind_ == "modifyLoadBalance")
            return site + "修改负载均衡分组为【" + std::to_string(work_.LoadGroupId) + "--" + group_name_ + "】";
        return {};
    }

    // The raw parameters are kept beside the parsed request to tell whether a member was sent.
    const Json& params_;
    const types::SiteJson& req_;
    const std::string kind_;
    // The edits build up here; the stored row changes only at the update in Steps.
    types::SiteJson work_;
    int64_t now_ = 0;
    pub::FileUndo undo_;
    std::string origin_text_, group_name_;
    bool opened_ = false;
};

}  // namespace

ResponsePtr Wafmastersite::ModifySite(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    types::SiteJson req;
    if (Err e = ParamsToStruct(*params, req)) return Fail(e);
    // Taken before Run reads the record and held until the reply, so two edits cannot start from
    // the same stored copy and lose one of the changes.
    auto lock = LockSiteChanges();
    SiteEdit edit(*params, req);
    auto text = edit.Run();
    if (!text.ok()) return Fail(text.err());
    (void)pub::WriteOptLog(*text, 8, pub::GetUid(r));
    return Success("设置成功！");
}

}  // namespace pl::modules
