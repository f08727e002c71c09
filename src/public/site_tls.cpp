// HTTPS on and off for a file-held site, and its TLS protocols and ciphers.
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "public/checks.h"
#include "public/engine_control.h"
#include "public/files.h"
#include "public/site_edit.h"
#include "public/site_internal.h"
#include "public/site_ssl.h"
#include "types/paths.h"

namespace pl::pub {
namespace {

using site_detail::Print;

// Shown when the record holds no value of its own. These are for display only and differ from the
// defaults AddSslJson stores: this list is comma-separated and also names TLSv1.
constexpr const char* kDisplayProtocols = "TLSv1, TLSv1.1, TLSv1.2, TLSv1.3";
constexpr const char* kDisplayCiphers =
    "EECDH+AESGC:EECDH+AES256+SHA384:EECDH+AES256+SHA:EECDH+AES128+SHA256:EECDH+AES128+SHA:AES256+SHA256:"
    "AES256+SHA:AES128+SHA:DES-CBC3-SHA:EECDH+CHACHA20:EECDH+CHACHA20-draft:EECDH+AES128:RSA+AES128:EECDH+AES256:"
    "RSA+AES256:EECDH+3DES:RSA+3DES:!MD5";

}  // namespace

std::pair<bool, Err> DeployCert(const std::string& site_id, const std::string& ssl_name) {
    // The name is joined to the store path, so it must be a single folder name that cannot lead
    // elsewhere.
    if (!common::IsPlainComponent(ssl_name)) return {false, Err("参数错误")};
    const std::string dir = types::VhostSslDir() + ssl_name;
    // Checked from the folder down, so the error names the first path that is absent.
    for (const auto& p : {dir, dir + "/fullchain.pem", dir + "/privkey.pem"})
        if (!common::PathExists(p)) return {false, Err(p + "不存在")};
    auto chain = ReadFileBytes(dir + "/fullchain.pem");
    if (!chain.ok()) return {false, chain.err()};
    auto key = ReadFileBytes(dir + "/privkey.pem");
    if (!key.ok()) return {false, key.err()};
    // From here a stored pair takes the same way as a pasted one, including the test of the pair.
    return InstallCert(*key, *chain, site_id);
}

std::pair<bool, Err> InstallCert(const std::string& key, const std::string& chain, const std::string& site_id) {
    // Up to the call of ModifySiteJson nothing has been written, so each earlier return carries
    // false.
    if (Err e = CheckRegisteredSite(site_id)) return {false, e};
    const auto [name, pass] = CheckSslInfo(chain, key, true);
    if (!pass) return {false, Err("启用失败，检测到错误的证书或密钥格式，请检查！")};
    auto site = GetSiteJson(site_id);
    if (!site.ok()) return {false, site.err()};
    // The edit describes the site as a whole, so names, origins, CDN flag and balancing are copied
    // from the current record; only the TLS fields bring new values.
    SiteEdit edit;
    edit.names = site->Server.ServerName;
    edit.origins = site->Server.Upstream.Server;
    edit.tls = true;
    edit.site_name = site->SiteName;
    edit.fullchain = chain;
    edit.privkey = key;
    edit.cdn = site->IsCdn;
    edit.polling_algorithm = site->Server.Upstream.PollingAlgorithm;
    // The first DNS name without its wildcard, or empty when the certificate has none.
    edit.cert_host = name;
    // The flag in the result comes from ModifySiteJson and is passed on unchanged.
    auto r = ModifySiteJson(site_id, edit);
    if (r.second) Print("修改网站json配置文件失败");
    return r;
}

Err RemoveSiteSslInfo(const std::string& site_id) {
    if (Err e = CheckRegisteredSite(site_id)) return e;
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return locks.err();
    site_detail::Backups backups;
    // Taken under the lock and before any change, so it holds the state to go back to.
    if (Err e = backups.Take({SiteJsonPath(site_id), SiteVhostPath(site_id)})) return e;
    auto site = GetSiteJson(site_id);
    if (!site.ok()) return site.err();
    site->IsSsl = false;
    // Cleared together with IsSsl, since a redirect to HTTPS would lead to a port that no longer
    // speaks TLS.
    site->ForceHttps = false;
    auto& listen = site->Server.Listen;
    auto is_tls = [](const std::vector<std::string>& l) { return !l.empty() && l.front().find("ssl") != std::string::npos; };
    // A lone TLS entry is rewritten, not removed, so the site keeps a port. If ListenPort gives
    // "443" or nothing, it becomes "80"; another port such as "8443" stays and serves plain HTTP.
    if (listen.size() == 1 && is_tls(listen.front())) {
        std::string port = ListenPort(listen.front());
        if (port.empty() || port == "443") port = "80";
        listen = {{port}};
    } else if (listen.size() > 1) {
        // With several entries the TLS ones are dropped: {"80"} and {"443", "ssl"} would both stay
        // if "ssl" were not in the first element, as only that one is looked at; {"443 ssl"} goes.
        std::erase_if(listen, is_tls);
    }
    // Encoding is tried before the write so that its own error reaches the caller; the write below
    // reports only a fixed text.
    if (auto text = EncodeSiteJson(*site); !text.ok()) {
        backups.Restore(true);
        return text.err();
    }
    if (WriteSiteJson(*site)) return Err("写入json配置文件失败");
    return site_detail::RenderAndReload(site_id, backups, true);
}

std::string GetCurrentSslCiphers(const std::string& site_id) {
    auto site = GetSiteJson(site_id);
    if (!site.ok() || site->Server.Ssl.SslCiphers.empty()) return kDisplayCiphers;
    // Only the first element is shown; AddSslJson stores the whole list as one.
    return site->Server.Ssl.SslCiphers.front();
}

std::string GetCurrentSslProtocols(const std::string& site_id) {
    auto site = GetSiteJson(site_id);
    if (!site.ok() || site->Server.Ssl.SslProtocols.empty()) return kDisplayProtocols;
    return site->Server.Ssl.SslProtocols.front();
}

Err SetSslSecureConfig(const std::string& site_id, const std::string& ciphers, const std::vector<std::string>& protocols) {
    if (site_id.empty()) return Err("网站ID不能为空");
    if (ciphers.empty() || protocols.empty()) return Err("sslCiphers或sslProtocols不能为空");
    if (Err e = CheckRegisteredSite(site_id)) return e;
    // Both reach the nginx text as they are.
    if (!IsNginxValue(ciphers)) return Err("参数错误");
    for (const auto& p : protocols)
        if (p.empty() || !IsNginxValue(p)) return Err("参数错误");
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return locks.err();
    // Read under the lock. AddSslJson then sets the whole TLS part anew, so certificate paths,
    // session settings and header return to its fixed values along with the new ciphers and
    // protocols.
    auto site = GetSiteJson(site_id);
    if (!site.ok()) return site.err();
    *site = AddSslJson(site_id, ciphers, protocols, std::move(*site));
    // A record that cannot be encoded is turned away before the backup and before either file is
    // touched.
    if (auto text = EncodeSiteJson(*site); !text.ok()) {
        Print("Error: " + text.err().Error());
        return text.err();
    }
    site_detail::Backups backups;
    if (Err e = backups.Take({SiteJsonPath(site_id), SiteVhostPath(site_id)})) return e;
    if (Err e = WriteSiteJson(*site)) {
        Print("Error: " + e.Error());
        return e;
    }
    if (Err e = site_detail::RenderAndReload(site_id, backups, true)) {
        (void)ReloadNginx();  // nginx runs what was put back
        return e;
    }
    return {};
}

}  // namespace pl::pub
