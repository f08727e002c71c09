// Edits of a file-held site record as a whole: host names, name, TLS switched on, CDN flag,
// forced HTTPS, and the return of a record from its backup copy.
#include <cstdio>
#include <filesystem>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "public/checks.h"
#include "public/engine_control.h"
#include "public/nginx_set_aside.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/site_create.h"
#include "public/site_edit.h"
#include "public/site_internal.h"
#include "public/site_nginx.h"
#include "public/site_ssl.h"
#include "public/waf_config.h"

namespace pl::pub {
namespace {

using site_detail::Print;

std::string FirstWord(const std::vector<std::string>& listen) { return ListenPort(listen); }

}  // namespace

// Checks the input, changes the record in memory, writes the pair if there is one, then the record
// and the nginx text. The flag is true just for failures from the record's write onwards; earlier
// ones return false.
std::pair<bool, Err> ModifySiteJson(const std::string& site_id, const SiteEdit& edit) {
    if (Err e = CheckRegisteredSite(site_id)) return {false, e};
    // Names, origins and the method reach the nginx text as they are.
    for (const auto* list : {&edit.names, &edit.origins})
        for (const auto& v : *list)
            if (!IsNginxValue(v)) return {false, Err("参数错误")};
    if (!IsNginxValue(edit.polling_algorithm)) return {false, Err("参数错误")};
    // Each name becomes a server_name as it is: one host name, checked as creation and
    // add_domain check them (a trailing backslash would swallow the next directive). The
    // catch-all site keeps its "_".
    for (const auto& name : edit.names)
        if (!IsHostName(name) && !(site_id == kWildcardSiteId && name == "_"))
            return {false, Err("防护域名【" + name + "】不正确，请填写域名或IP地址，例如：www.example.com")};

    std::lock_guard set_guard(site_detail::SiteSetMutex());
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return {false, locks.err()};
    auto site = GetSiteJson(site_id);
    if (!site.ok()) return {false, site.err()};
    auto& srv = site->Server;

    // A pair sent without the tls flag is ignored: it is neither checked nor stored.
    const bool have_pair = !edit.fullchain.empty() && !edit.privkey.empty();
    // Switching TLS on without a pair would answer success and change nothing.
    if (edit.tls && !site->IsSsl && !have_pair) return {false, Err("证书内容不能为空")};
    if (edit.tls && have_pair && !CheckSslInfo(edit.fullchain, edit.privkey, true).second)
        return {false, Err("启用失败，检测到错误的证书或密钥格式，请检查！")};

    std::string tls_port = "443";
    // Switching TLS on claims port 443 for the names. If another site has it, the first listen
    // port other than 80 and 443 is used: with "80" and "8443", tls_port becomes "8443" and a
    // listen entry "8443 ssl http2" is added later.
    if (edit.tls && !site->IsSsl) {
        if (auto [clash, free] = CheckDomain(edit.names, "443"); !free) {
            auto it = std::find_if(srv.Listen.begin(), srv.Listen.end(), [](const auto& l) {
                const std::string w = FirstWord(l);
                return w != "443" && w != "80";
            });
            if (it == srv.Listen.end())
                return {false, Err(" 此域名已经在配置文件中监听443端口并且未指定其他端口，无法开启证书！</br>" + clash)};
            tls_port = FirstWord(*it);
            // The plain entry is taken out because the same port comes back with the ssl option;
            // otherwise it would be listed twice.
            srv.Listen.erase(it);
        }
    }
    site->SiteName = edit.site_name;
    // This edit can only switch TLS on. With edit.tls false the record keeps the IsSsl it had.
    if (edit.tls) site->IsSsl = true;
    site->IsCdn = edit.cdn;

    site_detail::Backups backups;
    // The record gets a ".bak" copy, which RestoreSite reads; the vhost text is only remembered as
    // bytes for an immediate undo.
    if (Err e = backups.Take({SiteJsonPath(site_id)})) return {false, e};
    if (Err e = backups.Remember({SiteVhostPath(site_id)})) return {false, e};
    if (edit.tls && have_pair) {
        // The folders the pair goes into, so a refused edit leaves none behind.
        const auto files = CertFiles(site_id, edit.cert_host);
        for (const auto& f : files) backups.SaveDir(std::filesystem::path(f).parent_path().string());
        if (Err e = backups.Remember(files)) return {false, e};
        // The pair is written before the record, so a failure here still returns false: the record
        // on disk has not changed.
        if (Err e = AddCert(edit.privkey, edit.fullchain, site_id, edit.cert_host)) {
            backups.Restore(false);
            return {false, e};
        }
        // A site that already has an ssl entry keeps it with its port, and tls_port goes unused;
        // this is the case when only the pair is renewed.
        const bool has_tls = std::any_of(srv.Listen.begin(), srv.Listen.end(), [](const auto& l) {
            return !l.empty() && l.front().find("ssl") != std::string::npos;
        });
        if (!has_tls) srv.Listen.push_back({tls_port + " ssl http2"});
        *site = AddSslJson(site_id, kDefaultSslCiphers, DefaultSslProtocols(), std::move(*site));
    }
    if (!edit.tls && srv.ListenTag.empty()) srv.Listen.push_back({"80"});
    srv.ServerName = edit.names;
    srv.Upstream.PollingAlgorithm = edit.polling_algorithm;
    srv.Upstream.Server = edit.origins;

    // Encoded once before the write, so that a record that can't be encoded returns false instead
    // of true. Restore(false) keeps the ".bak" copy.
    if (auto text = EncodeSiteJson(*site); !text.ok()) {
        backups.Restore(false);
        return {false, text.err()};
    }
    if (Err e = WriteSiteJson(*site)) {
        backups.Restore(false);
        return {true, e};
    }
    if (Err e = site_detail::RenderAndReload(site_id, backups, false)) return {true, e};
    return {false, Err()};
}

// Changes the record alone; nginx text is neither rendered nor reloaded. Decoding and encoding
// come before the backup, so their failures leave no copy behind.
Err ModifySiteName(const std::string& site_id, const std::string& name) {
    if (Err e = CheckRegisteredSite(site_id)) return e;
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return locks.err();
    const std::string path = SiteJsonPath(site_id);
    auto data = ReadFileBytes(path);
    if (!data.ok()) {
        Print("读取配置文件失败3");
        return data.err();
    }
    auto decoded = JsonDecode(*data);
    if (!decoded.ok()) return decoded.err();
    SiteJson site;
    if (Err e = FromJson(*decoded, site)) return e;
    site.SiteName = name;
    auto text = EncodeSiteJson(site);
    if (!text.ok()) return text.err();
    if (Err e = BackupFile({path}, "", "")) return e;
    // The error is held rather than returned at once, so that the backup copy is removed on both
    // paths, after RestoreFile has used it.
    Err result;
    if (WriteEngineFile(path, *text)) {
        RestoreFile({path});
        result = Err("写入json配置文件失败");
    }
    RemoveBackupFile({path});
    return result;
}

Err SetCdn(const std::string& site_id, bool cdn) {
    if (Err e = CheckSiteIdText(site_id)) return e;
    const auto [mirror, engine] = SiteConfigFiles();
    // Both copies are locked together and stay locked over backup, update and restore, so no other
    // writer gets in between.
    auto locks = EngineFileLocks::Acquire({mirror, engine});
    if (!locks.ok()) return locks.err();
    if (Err e = BackupFile({engine}, "", "")) return e;
    // Both copies: a flag set in the engine copy alone would be undone by the next write of
    // both from the mirror.
    Err e = UpdateSiteConfig([&](Json& all) -> Err {
        if (!all.is_object()) return Err("site.json: the per-site settings are not a JSON object");
        auto it = all.find(site_id);
        // A site without an entry is no error: nothing is added for it and the call succeeds.
        if (it != all.end() && it->is_object()) (*it)["cdn"] = cdn;
        return {};
    });
    if (e) RestoreFile({engine});
    return e;
}

// Moves the backup copy over the record, then renders, since the nginx text is derived from the
// record. A failed render or reload is returned, but the record stays restored.
Err RestoreSite(const std::string& site_id) {
    if (Err e = CheckSiteIdText(site_id)) return e;
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return locks.err();
    const std::string path = SiteJsonPath(site_id);
    const std::string copy = BackupCopyPath(path);
    // Deletes the copy on every return from here on, failures included, so a copy serves one
    // attempt. Declared after the locks, it is destroyed before them and so works while the site
    // is still locked.
    struct RemoveCopy {
        std::string path;
        ~RemoveCopy() { RemoveFile({path}); }
    } remove_copy{copy};
    if (!common::PathExists(copy)) return Err("站点恢复失败");
    {
        auto lock = EngineFileLock::Acquire(copy);
        if (!lock.ok()) return lock.err();
        // rename replaces the record in one step, so a reader sees the old or the new one, never
        // half of it. Both paths must be on the same file system.
        if (std::rename(copy.c_str(), path.c_str()) != 0) {
            Err e = Err::FromErrno("rename " + copy);
            logging::Debug("恢复" + site_id + "配置文件失败：", e);
            return e;
        }
    }
    if (!common::PathExists(path)) return Err("站点恢复失败");
    Err e = RenderSiteConf(site_id);
    if (!e) e = ReloadNginxSettingAside(SiteVhostPath(site_id));
    if (e) logging::Debug("重载nginx失败：", e);
    return e;
}

// Works on the decoded map instead of a SiteJson: one key is set and the others are written back
// as they were read.
Err SetForceHttps(const std::string& site_id, bool on) {
    if (Err e = CheckRegisteredSite(site_id)) return e;
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return locks.err();
    const std::string path = SiteJsonPath(site_id);
    if (!common::PathExists(path)) return Err("配置文件不存在");
    auto record = ReadMapStringInterfaceFile(path);
    if (!record.ok()) return record.err();
    (*record)["force_https"] = on;
    site_detail::Backups backups;
    if (Err e = backups.Take({path, SiteVhostPath(site_id)})) return e;
    if (Err e = WriteMapStringInterfaceFile(path, *record)) return e;
    // On failure the record and the vhost text are already back when this returns, so only the
    // message is left to print.
    if (Err e = site_detail::RenderAndReload(site_id, backups, true)) {
        Print("重载nginx失败999");
        return e;
    }
    return {};
}

}  // namespace pl::pub
