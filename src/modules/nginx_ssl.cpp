// Nginx routes of the certificates and TLS settings of file-held sites.
#include <filesystem>
#include <system_error>

#include "core/common/common.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "modules/nginx.h"
#include "modules/nginx_internal.h"
#include "public/site_edit.h"
#include "public/site_ssl.h"
#include "public/ssl_download.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;
using namespace nginx_detail;

// Puts certificates on sites, removes them and sets TLS options through pub calls, and offers
// fixed lists of protocol and cipher choices to the settings page. Routes that change which
// certificate is in use tell the engine and refresh the last good copies before they log.
// DeployCert and InstallCert also put a site back from its backup when an edit fails after
// touching files. The choice lists are function-local statics, built on first use and handed out
// by reference.
const std::vector<std::string>& ProtocolChoices() {
    static const std::vector<std::string> v{"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"};
    return v;
}

// Entries are in OpenSSL cipher-list notation, where "!MD5" excludes suites instead of adding
// them.
const std::vector<std::string>& CipherChoices() {
    static const std::vector<std::string> v{
        "EECDH+AESGC",     "EECDH+AES256+SHA384", "EECDH+AES256+SHA", "EECDH+AES128+SHA256", "EECDH+AES128+SHA",
        "AES256+SHA256",   "AES256+SHA",          "AES128+SHA",       "DES-CBC3-SHA",        "EECDH+CHACHA20",
        "EECDH+CHACHA20-draft", "EECDH+AES128",   "RSA+AES128",       "EECDH+AES256",        "RSA+AES256",
        "EECDH+3DES",      "RSA+3DES",            "!MD5"};
    return v;
}

// Puts the separator before each part but the first: {"a", "b"} with "," gives "a,b", a single
// part stands alone and an empty list gives "".
std::string Joined(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

}  // namespace

ResponsePtr Nginx::DeployCert(core::Request& r) {
    Params in(r, {"site_id", "ssl_name"});
    const std::string site_id = in.Name("site_id");
    // Read with Name because a stored certificate is a folder of that name.
    const std::string ssl_name = in.Name("ssl_name");
    if (in.bad()) return in.Bad();
    const std::string name = SiteName(site_id);
    auto [restore, err] = pub::DeployCert(site_id, ssl_name);
    // If the deployment failed after changing files, the site goes back to its backup and the
    // engine is not notified.
    if (err) return FailRestoring(site_id, restore, err, "回源配置失败，恢复站点配置失败");
    TellEngine();
    RefreshCopies();
    OptLog(r, "证书夹部署" + ssl_name + "证书到" + name + "站点成功");
    return Success("部署成功");
}

// Installs one certificate and key on several sites. A failed site is noted and the loop goes on,
// so the reply can report a mix of results.
ResponsePtr Nginx::InstallCert(core::Request& r) {
    Params in(r, {"privkey", "fullchain", "site_id"});
    const std::string fullchain = in.Text("fullchain");
    const std::string privkey = in.Text("privkey");
    const std::vector<std::string> ids = in.List("site_id");
    if (in.bad()) return in.Bad();
    std::vector<std::string> done, failed;
    for (const auto& site_id : ids) {
        if (privkey.empty() || fullchain.empty() || site_id.empty() || !common::IsPlainComponent(site_id))
            return Fail(kParamError);
        const std::string name = SiteName(site_id);
        auto [restore, err] = pub::InstallCert(privkey, fullchain, site_id);
        if (err) {
            failed.push_back(name);
            // Restores directly instead of through FailRestoring, which builds a reply, because
            // the remaining sites still have to be handled.
            if (restore) {
                (void)pub::RestoreSite(site_id);
                logging::Debug(name + "站点SSL证书安装失败！");
            }
        } else {
            done.push_back(name);
        }
    }
    // One notice covers the whole batch, sent after the last site has been installed or put back.
    TellEngine();
    RefreshCopies();
    const std::string failed_part = failed.empty() ? "" : "安装ssl证书到" + Joined(failed, ",") + "站点失败";
    const std::string done_part = done.empty() ? "" : "安装ssl证书到" + Joined(done, ",") + "站点成功";
    // With a and b done and c failed, the text reads "安装ssl证书到a,b站点成功</br>安装ssl证书到c站点失败". With no
    // site done, the failure part stands alone.
    const std::string text = done_part.empty() ? failed_part : done_part + "</br>" + failed_part;
    OptLog(r, "编辑网站-" + text);
    // A partial result counts as success; the reply is Fail just when no site took the
    // certificate.
    return done.empty() ? Fail(text) : Success(text);
}

ResponsePtr Nginx::RemoveSiteSsl(core::Request& r) {
    std::string site_id;
    if (auto refused = OneSite(r, site_id)) return refused;
    // Fetched for the log row; if it comes back "", the removal still goes ahead.
    const std::string name = SiteName(site_id);
    if (Err e = pub::RemoveSiteSslInfo(site_id)) return Fail(e);
    TellEngine();
    RefreshCopies();
    OptLog(r, "关闭" + name + "站点证书成功");
    return Success("关闭成功");
}

ResponsePtr Nginx::DeleteSsl(core::Request& r) {
    Params in(r, {"ssl_name"});
    // Name holds the value to one path component, which matters because the removal below is
    // recursive.
    const std::string ssl_name = in.Name("ssl_name");
    if (in.bad()) return in.Bad();
    std::error_code ec;
    // This overload reports through ec instead of throwing. A folder that does not exist is no
    // error for remove_all, so deleting the same certificate twice succeeds.
    std::filesystem::remove_all(common::HostPath("/www/palisor/vhost/ssl/" + ssl_name), ec);
    if (ec) return Fail(ec.message());
    TellEngine();
    RefreshCopies();
    OptLog(r, "证书夹删除" + ssl_name + "证书成功");
    return Success("删除成功");
}

ResponsePtr Nginx::DownloadSsl(core::Request& r) {
    std::string site_id;
    if (auto refused = OneSite(r, site_id)) return refused;
    const std::string name = SiteName(site_id);
    auto file = pub::DownloadSsl(site_id);
    if (!file.ok()) return Fail(file.err());
    // Logged once the download is ready, so a failed one leaves no row. The returned value is
    // already a complete response.
    OptLog(r, name + "网站-下载ssl证书成功");
    return *file;
}

ResponsePtr Nginx::SetForceHttps(core::Request& r) {
    Params in(r, {"site_id", "force_https"});
    const std::string site_id = in.Name("site_id");
    const bool on = in.Flag("force_https");
    if (in.bad()) return in.Bad();
    const std::string name = SiteName(site_id);
    // Switching on and off share this call; the flag also picks the word for the log row.
    if (Err e = pub::SetForceHttps(site_id, on)) return Fail(e);
    OptLog(r, name + "网站-" + (on ? "开启" : "关闭") + "强制https成功");
    return Success("设置成功");
}

ResponsePtr Nginx::GetSslInfo(core::Request& r) {
    std::string site_id;
    if (auto refused = OneSite(r, site_id)) return refused;
    return Success(ToJson(pub::GetSslInfoBySiteId(site_id)));
}

// Sends the full choices beside the site's current values, so one reply is enough to draw the form
// with its selection.
ResponsePtr Nginx::GetSslProtocolsAndCiphers(core::Request& r) {
    std::string site_id;
    if (auto refused = OneSite(r, site_id)) return refused;
    Json out = JsonRecord();
    out["ssl_protocols"] = ProtocolChoices();
    out["ssl_ciphers"] = CipherChoices();
    out["current_ssl_protocols"] = pub::GetCurrentSslProtocols(site_id);
    out["current_ssl_ciphers"] = pub::GetCurrentSslCiphers(site_id);
    return Success(out);
}

// Both values are required and go down in one call, so changing one means sending the other along.
// Protocols come as a list, ciphers as one text.
ResponsePtr Nginx::SetSslProtocolsOrCiphers(core::Request& r) {
    Params in(r, {"site_id", "ssl_protocols", "ssl_ciphers"});
    const std::string site_id = in.Name("site_id");
    const std::vector<std::string> protocols = in.List("ssl_protocols");
    const std::string ciphers = in.Text("ssl_ciphers");
    if (in.bad()) return in.Bad();
    // The call takes ciphers before protocols, the reverse of the order in which they are read.
    if (Err e = pub::SetSslSecureConfig(site_id, ciphers, protocols)) return Fail(e);
    // Protocols {"TLSv1.2", "TLSv1.3"} appear in the log as "TLSv1.2,TLSv1.3".
    OptLog(r, "设置" + site_id + "网站ssl加密套件为" + ciphers + ";安全协议为" + Joined(protocols, ","));
    return Success("设置成功");
}

}  // namespace pl::modules
