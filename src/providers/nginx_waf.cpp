/*
 * Adds missing keys to the engine's global and site configuration files, moves shipped
 * replacements for the site template and nginx.conf into place, and asks for sites to be rendered
 * again. RegisterNginxWafProviders files the steps; those that change configuration end by
 * notifying the engine, and two of them then refresh the last good copies. The two render steps
 * merely set flags under g_rerender_mu. StartRequestedRerender looks at those flags later and
 * starts the task that takes them, so it has to run after the steps.
 */
#include "providers/nginx_waf.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/memory.h"
#include "core/logging/logging.h"
#include "core/tasks.h"
#include "providers/main.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/engine_control.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/site_render.h"
#include "public/waf_config.h"

namespace pl::providers {
namespace {

// Ordinary(2, "x") gives {"mode": 2, "ps": "x"}, the entry the steps store where a rule is
// missing.
Json Ordinary(int mode, const char* ps) {
    Json j = Json::object();
    j["mode"] = mode;
    j["ps"] = ps;
    return j;
}

// Both results are dropped: the files are already written by then, so a failed notification does
// not fail the step.
void NotifyEngine() {
    (void)pub::EngineNotify(pub::kUpdateConfig);
    (void)pub::EngineNotify(pub::kUpdateRule);
}

// The engine copies of domains.json, site.json and config.json become the last good copies.
void SaveLastGood() {
    (void)pub::BackupFile({pub::DomainsFiles().second, pub::SiteConfigFiles().second, pub::GlobalConfigFiles().second},
                          pub::LastGoodConfigDir(), "src");
}

// Guards the function held by AcmeInstaller(); taken to copy or replace it, not while it runs.
std::mutex g_acme_mu;

// What the start-up steps asked to render again.
std::mutex g_rerender_mu;
// Set by the two render steps and cleared by RerenderRequestedSites, under g_rerender_mu.
bool g_want_stored = false, g_want_cdn = false;
// A function-local static is built on first use, so it is ready whichever source file's statics
// are initialised first. Callers hold g_acme_mu while they use the reference.
std::function<Err()>& AcmeInstaller() {
    static std::function<Err()> fn;
    return fn;
}

// Marks "is_cc_url" in the object's "cc" when that is an object without it; true when changed.
bool MarkCcUrl(Json& holder) {
    if (!holder.is_object()) return false;
    auto cc = holder.find("cc");
    // A key that is already there is kept whatever its value, even false, so repeated starts
    // change nothing more.
    if (cc == holder.end() || !cc->is_object() || cc->contains("is_cc_url")) return false;
    (*cc)["is_cc_url"] = true;
    return true;
}

// On a first start the upgrade steps run before the schema is made: no site table means no site
// to render yet, not a failure. When the question itself fails the step runs and reports.
bool SiteTableExists() {
    try {
        db::Query q = pub::M("site_info");
        auto rows = q.RawQuery(
            "SELECT 1 AS found FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?",
            q.TableName);
        // A failed query counts as "exists"; a query that succeeds with no rows is what answers
        // false.
        return !rows.ok() || !rows->empty();
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

// Global configuration first, then the sites. A failure in either update, or in listing the sites,
// returns before the engine is notified.
void nginxWafProvider::addRceRule() const {
    if (pub::UpdateGlobalConfig([](Json& cfg) -> Err {
            if (!cfg.is_object()) return Err("not an object");
            if (!cfg.contains("rce")) cfg["rce"] = Ordinary(2, "命令执行拦截");
            return {};
        }))
        return;
    auto ids = pub::GetSiteId();
    if (!ids.ok()) {
        std::fputs(("Error : " + ids.err().Error() + "\n").c_str(), stdout);
        return;
    }
    if (pub::UpdateSiteConfig([&](Json& sites) -> Err {
            if (!sites.is_object()) return Err("not an object");
            for (const auto& [id, _] : ids->items()) {
                auto it = sites.find(id);
                // find rather than operator[]: a listed id without an entry must not gain an empty
                // one. An existing "rce" keeps its own mode.
                if (it != sites.end() && it->is_object() && !it->contains("rce")) (*it)["rce"] = Ordinary(2, "命令执行拦截");
            }
            return {};
        }))
        return;
    NotifyEngine();
}

// The site file and the global file are handled in separate blocks, so a failure in the first does
// not skip the second. The end of each block drops its locks before the engine is notified and the
// copies are saved, which happens even when nothing changed.
void nginxWafProvider::addIsCcUrl() const {
    const auto site = pub::SiteConfigFiles();
    {
        // Taken before the read, so that no other holder of these locks can write between the read
        // and the write below and have its change lost.
        auto locks = pub::EngineFileLocks::Acquire({site.first, site.second});
        auto sites = pub::ReadMapStringInterfaceFile(site.second);
        if (!locks.ok() || !sites.ok()) {
            logging::Info("设置CC防御is_cc_url参数失败：", locks.ok() ? sites.err() : locks.err());
        } else {
            bool changed = false;
            // MarkCcUrl has to stand left of ||. With the operands swapped, three unmarked sites
            // would end with the first one marked and the other two skipped by short-circuiting.
            for (auto& [id, entry] : sites->items()) changed = MarkCcUrl(entry) || changed;
            if (changed) {
                if (Err e = pub::WriteSiteConfig(*sites)) logging::Error("设置站点CC防御is_cc_url参数失败：", e);
                else logging::Debug("设置站点CC防御is_cc_url参数成功");
            }
        }
    }
    const auto global = pub::GlobalConfigFiles();
    {
        auto locks = pub::EngineFileLocks::Acquire({global.first, global.second});
        auto cfg = pub::ReadMapStringInterfaceFile(global.second);
        if (!locks.ok() || !cfg.ok()) {
            logging::Info("设置CC防御is_cc_url参数失败：", locks.ok() ? cfg.err() : locks.err());
        } else if (MarkCcUrl(*cfg)) {
            if (Err e = pub::WriteGlobalConfig(*cfg)) logging::Error("设置全局CC防御失败：", e);
            else logging::Debug("设置全局CC防御is_cc_url参数成功");
        }
    }
    NotifyEngine();
    SaveLastGood();
}

void nginxWafProvider::setHeaderLenContentType() const {
    if (pub::UpdateGlobalConfig([](Json& cfg) -> Err {
            if (!cfg.is_object()) return Err("not an object");
            // Set again on every run, but just inside an existing "header_len" object; "password"
            // below is added when missing and otherwise left alone.
            if (auto h = cfg.find("header_len"); h != cfg.end() && h->is_object()) (*h)["content-type"] = 512;
            if (!cfg.contains("password")) cfg["password"] = Ordinary(1, "实时检测弱密码登录并拦截");
            return {};
        }))
        return;
    NotifyEngine();
}

// Records the wish and touches no file; which sites have the CDN flag is decided when
// RerenderRequestedSites runs.
void nginxWafProvider::cdnSiteConfig() const {
    std::lock_guard g(g_rerender_mu);
    g_want_cdn = true;
}

void nginxWafProvider::WithImageRepairSiteConfig() const {
    std::lock_guard g(g_rerender_mu);
    g_want_stored = true;
}

void nginxWafProvider::addConfigRouteToken() const {
    // Drawn before the locks are taken, and thrown away when the file already holds a usable
    // token.
    const std::string candidate = pub::RandomStr(32);
    const auto files = pub::GlobalConfigFiles();
    auto locks = pub::EngineFileLocks::Acquire({files.first, files.second});
    if (!locks.ok()) {
        logging::Info("设置route_token参数失败：", locks.err());
        return;
    }
    auto cfg = pub::ReadMapStringInterfaceFile(files.second);
    if (!cfg.ok()) {
        logging::Info("设置route_token参数失败：", cfg.err());
        return;
    }
    auto it = cfg->find("route_token");
    // A missing, non-string or empty token is replaced. A non-empty string stays, so the token
    // does not change from one start to the next.
    if (it == cfg->end() || !it->is_string() || it->get<std::string>().empty()) (*cfg)["route_token"] = candidate;
    if (Err e = pub::WriteGlobalConfig(*cfg)) {
        logging::Error("设置route_token参数失败：", e);
        return;
    }
    // Replaces the held locks with an empty object, releasing them before the engine is notified
    // and the last good copies are made.
    locks = pub::EngineFileLocks();
    logging::Debug("设置route_token参数成功");
    NotifyEngine();
    SaveLastGood();
}

// The presence of waf_site_new.json is the request: its bytes replace the site template and the
// file is then removed, so the next start returns at once.
void nginxWafProvider::SetLastestRule() const {
    const std::string fresh = common::AbsPath("./config/waf_site_new.json");
    if (!common::PathExists(fresh)) return;
    auto data = pub::ReadFileBytes(fresh);
    if (!data.ok()) return;
    // On a failed write the new file is left where it is, and the next start tries again.
    if (pub::WriteFile(pub::SiteTemplateFile(), *data)) return;
    std::remove(fresh.c_str());
}

void nginxWafProvider::installAcme() const {
    std::function<Err()> fn;
    {
        std::lock_guard g(g_acme_mu);
        // Copied under the lock and called after it is released, so a slow installer does not
        // block SetAcmeInstaller.
        fn = AcmeInstaller();
    }
    if (!fn) return;
    if (Err e = fn()) logging::Error("安装acme失败:", e);
}

// Applies where ClusterState() is not 0 and both files exist. The second rename consumes
// nginx_conf.new, so a later start finds nothing to do.
void nginxWafProvider::nginxConfCover() const {
    if (cluster_core::ClusterState() == 0) return;
    const std::string conf = common::HostPath("/www/palisor/nginx/conf/nginx.conf");
    const std::string fresh = common::HostPath("/www/palisor/nginx/conf/nginx_conf.new");
    if (!common::PathExists(fresh) || !common::PathExists(conf)) return;
    // rename replaces an earlier .bak, so one previous configuration is kept.
    if (std::rename(conf.c_str(), (conf + ".bak").c_str()) != 0) {
        logging::Error("备份nginx.conf失败:", Err::FromErrno("rename " + conf));
        return;
    }
    if (std::rename(fresh.c_str(), conf.c_str()) != 0) {
        logging::Error("覆盖nginx.conf失败:", Err::FromErrno("rename " + fresh));
        // Never leave nginx without its main configuration.
        (void)std::rename((conf + ".bak").c_str(), conf.c_str());
        return;
    }
    if (Err e = pub::ReloadNginx()) logging::Error("重启nginx失败:", e);
}

void RerenderRequestedSites() {
    bool stored = false, cdn = false;
    {
        std::lock_guard g(g_rerender_mu);
        // Swapping with false reads and clears the flag in one locked step; a request made while
        // the sites render stays set for the next call.
        std::swap(stored, g_want_stored);
        std::swap(cdn, g_want_cdn);
    }
    if (!stored && !cdn) return;
    // Merges both sources: stored sites a and b with CDN sites b and c give a, b, c, with b
    // rendered once.
    std::set<std::string> ids;
    if (stored && SiteTableExists()) {
        auto held = pub::GetSiteIdByDatabase();
        if (held.ok()) ids.insert(held->begin(), held->end());
        else logging::Error("Error :", held.err());
    }
    if (cdn) {
        auto registered = pub::GetSiteId();
        if (registered.ok()) {
            for (const auto& [id, _] : registered->items())
                if (pub::GetCdnRule(id)) ids.insert(id);
        } else {
            logging::Error("Error :", registered.err());
        }
    }
    if (!ids.empty()) {
        // An exception is logged here instead of leaving the task, and the memory is still given
        // back below.
        try {
            if (Err e = pub::RerenderSites({ids.begin(), ids.end()})) logging::Error("Error :", e);
        } catch (const std::exception& ex) {
            logging::Error("Error :", ex.what());
        }
    }
    common::GiveMemoryBack();
}

void StartRequestedRerender() {
    {
        std::lock_guard g(g_rerender_mu);
        // Looks without clearing; the started task takes the flags itself.
        if (!g_want_stored && !g_want_cdn) return;
    }
    core::RecoveryGo(RerenderRequestedSites);
}

void SetAcmeInstaller(std::function<Err()> fn) {
    std::lock_guard g(g_acme_mu);
    AcmeInstaller() = std::move(fn);
}

void RegisterNginxWafProviders() {
    // Static because the registered lambdas capture nothing and use it after this function has
    // returned.
    static const nginxWafProvider p;
    registerProviderAlways([] { p.addRceRule(); });
    registerProviderAlways([] { p.addIsCcUrl(); });
    registerProviderAlways([] { p.setHeaderLenContentType(); });
    registerProviderAlways([] { p.cdnSiteConfig(); });
    registerProviderAlways([] { p.WithImageRepairSiteConfig(); });
    registerProviderAlways([] { p.addConfigRouteToken(); });
    registerProviderAlways([] { p.SetLastestRule(); });
    registerProviderAlways([] { p.installAcme(); });
    registerProviderAlways([] { p.nginxConfCover(); });
}

}  // namespace pl::providers
