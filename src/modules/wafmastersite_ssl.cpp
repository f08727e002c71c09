// The certificate routes of Wafmastersite: the store's list, deletion and download, the TLS
// protocol names, and deployment of a pair to sites.
#include <optional>

#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/request.h"
#include "modules/certificate_deploy.h"
#include "modules/certificates.h"
#include "modules/wafmastersite.h"
#include "public/convert.h"
#include "public/db_helpers.h"
#include "public/ssl_download.h"
#include "types/site.h"
#include "types/ssl.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// site_ids is optional so that a list that was not given can be told from an empty one: DeploySsl
// refuses the first and passes the second on to DeployToSites.
struct DeployParams {
    std::optional<std::vector<std::string>> site_ids;
    std::string ssl_name;
    std::string full_chain;
    std::string private_key;
    PL_RECORD(DeployParams, PL_FIELD(site_ids, "site_ids"), PL_FIELD(ssl_name, "ssl_name"),
              PL_FIELD(full_chain, "full_chain"), PL_FIELD(private_key, "private_key"))
};

}  // namespace

// Validates the pair and settles the folder name before DeployToSites is called, so a bad request
// is refused before any site is touched.
ResponsePtr Wafmastersite::DeploySsl(core::Request& r) {
    DeployParams in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.full_chain.empty() || in.private_key.empty()) return Fail(kEmptyCertText);
    if (!in.site_ids) return Fail("参数错误");
    // Runs even when the request names a folder, since a failed check of the pair ends the
    // request; the name it returns is the default.
    auto name = CheckCertPair(in.full_chain, in.private_key);
    if (!name.ok()) return Fail(name.err());
    // The folder the front end names; the certificate's own name when it names none.
    if (!in.ssl_name.empty()) {
        // The name is used as a folder, so anything but a single plain path component is refused
        // before it replaces the default.
        if (!common::IsPlainComponent(in.ssl_name)) return Fail("参数错误");
        *name = in.ssl_name;
    }
    DeployRequest req;
    req.site_ids = *in.site_ids;
    req.ssl_name = *name;
    req.full_chain = in.full_chain;
    req.private_key = in.private_key;
    const auto summary = DeployToSites(req);
    // One text serves the operation log and the reply. It is logged for a failed deployment as
    // well, unlike the other routes here, which log only success.
    const std::string text = summary.Text();
    (void)pub::WriteOptLog(text, 8, pub::GetUid(r));
    return summary.Ok() ? Success(text) : Fail(text);
}

// An empty store is answered with null, not with an empty array.
ResponsePtr Wafmastersite::GetAllSsl(core::Request&) {
    auto list = GetAllSslInfo();
    if (list.empty()) return Success(Json(nullptr));
    return Success(ToJson(list));
}

ResponsePtr Wafmastersite::DeleteSsl(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    auto checked = pub::CheckRequiredParams(*params, {"ssl_name"}, "参数错误");
    if (!checked.ok()) return Fail(checked.err());
    // get<std::string>() throws on a value that is not text, so the type is settled first.
    if (!(*params)["ssl_name"].is_string()) return Fail("参数错误");
    const std::string name = common::TrimSpace((*params)["ssl_name"].get<std::string>());
    // Tested again after trimming: a name made only of spaces is empty by now.
    if (name.empty()) return Fail("参数错误");
    if (Err e = DelSslInfo(name)) return Fail(e);
    (void)pub::WriteOptLog("证书夹删除【" + name + "】证书成功", 8, pub::GetUid(r));
    return Success("删除成功");
}

// Takes the name from SiteID, which must be a single plain path component because it selects what
// is read. The helper returns a finished response, which is passed on unchanged instead of being
// wrapped in Success.
ResponsePtr Wafmastersite::DownloadSsl(core::Request& r) {
    types::SiteJson in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.SiteID.empty() || !common::IsPlainComponent(in.SiteID)) return Fail("参数错误");
    auto download = pub::DownloadSsl(in.SiteID);
    if (!download.ok()) return Fail(download.err());
    (void)pub::WriteOptLog(in.SiteID + "网站-下载ssl证书成功", 8, pub::GetUid(r));
    return *download;
}

ResponsePtr Wafmastersite::GetSslProtocols(core::Request&) {
    return Success(Json::array({"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"}));
}

}  // namespace pl::modules
