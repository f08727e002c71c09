/*
 * Changes single settings in a site's stored record and brings nginx in line with it. Both public
 * functions hand a small lambda to EditRecord, which does the shared work in a fixed order: check
 * the site, lock, read, change, back up, write, render.
 */
#include "public/site_settings.h"

#include <functional>
#include <initializer_list>
#include <string_view>

#include "core/logging/logging.h"
#include "public/site_internal.h"
#include "public/site_json.h"

namespace pl::pub {
namespace {

// Digits followed by one of the units (or none).
bool DigitsWithUnit(std::string_view v, std::initializer_list<std::string_view> units) {
    // The first matching unit is cut, so "ms" must stand before "s": "10ms" becomes "10", while
    // cutting "s" first would leave "10m" and fail. A unit without digits is not cut and fails the
    // digit test.
    for (std::string_view u : units) {
        if (v.size() > u.size() && v.substr(v.size() - u.size()) == u) {
            v.remove_suffix(u.size());
            break;
        }
    }
    return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
}

bool IsTime(const std::string& v) { return v.empty() || DigitsWithUnit(v, {"ms", "s", "m", "h", "d"}); }
bool IsSize(const std::string& v) { return v.empty() || DigitsWithUnit(v, {"k", "K", "m", "M", "g", "G"}); }

// Locks the site, backs up its record and text, changes the record and renders it.
Err EditRecord(const std::string& site_id, const std::function<void(SiteJson&)>& change, bool plain_errors) {
    if (Err e = CheckRegisteredSite(site_id)) return e;
    auto locks = site_detail::LockSite(site_id);
    if (!locks.ok()) return locks.err();
    // Read only once the lock is held, so the change builds on the latest record.
    auto site = GetSiteJson(site_id);
    if (!site.ok()) return site.err();
    change(*site);
    site_detail::Backups backups;
    // The backup must come before the first write, as both failure paths below depend on it.
    if (Err e = backups.Take({SiteJsonPath(site_id), SiteVhostPath(site_id)})) return e;
    if (Err e = WriteSiteJson(*site)) {
        backups.Restore(true);
        // plain_errors swaps the detailed error for a fixed text.
        return plain_errors ? Err("写入json配置文件失败") : e;
    }
    if (Err e = site_detail::RenderAndReload(site_id, backups, true)) {
        if (!plain_errors) return e;
        logging::Debug("重载nginx失败", e);
        return Err("重载nginx失败");
    }
    return {};
}

}  // namespace

Err ModifyProxyInfo(const std::string& site_id, const ProxyInfo& timeouts, const std::string& max_body_size) {
    // Values are checked before the site is locked or read, so a bad one touches nothing.
    if (!IsTime(timeouts.ProxyConnectTimeout) || !IsTime(timeouts.ProxySendTimeout) ||
        !IsTime(timeouts.ProxyReadTimeout) || !IsSize(max_body_size))
        return Err("参数错误");
    return EditRecord(
        site_id,
        [&](SiteJson& s) {
            s.ProxyTimeout = timeouts;
            s.Client.MaxBodySize = max_body_size;
        },
        true);
}

Err SetListenIpv6(const std::string& site_id, bool on) {
    return EditRecord(site_id, [on](SiteJson& s) { s.Server.ListenIpv6 = on; }, false);
}

}  // namespace pl::pub
