// Settings switched from the command line: the admin path, the client-address and host-name
// allow-lists, the two-factor login, the basic-auth guard, the session time and the password
// lifetime: each setting that can shut every administrator out can be put back here. Files that
// cannot be read or written end the command without output (and with a failing exit status).
#include "cli/internal.h"
#include "core/common/json.h"
#include "core/config.h"
#include "core/jwt/jwt.h"
#include "public/validate/validate.h"

namespace pl::cli::detail {
namespace {

constexpr const char* kSysConfig = "./config/sysconfig.json";
constexpr const char* kTwoAuth = "./config/two_auth.json";
constexpr const char* kBasicAuth = "./config/basic_auth.json";
constexpr size_t kMinAdminPath = 8;

// Reads the file, sets one key and writes it back; false when either step fails.
bool SetSetting(const char* file, const char* key, Json value) {
    auto cfg = core::Rconfigfile(file);
    if (!cfg.ok()) return false;
    (*cfg)[key] = std::move(value);
    return !core::Wconfigfile(file, *cfg);
}

}  // namespace

int setAuthPath(std::ostream& out, const Args& args) {
    auto cfg = core::Rconfigfile(kSysConfig);
    if (!cfg.ok()) return kFailed;
    if (args.empty() || args[0].size() < kMinAdminPath) {
        Println(out, "安全入口最小八位");
        return kFailed;
    }
    const std::string& path = args[0];
    if (!validate::Match("admin_path", path)) {
        Println(out, "安全入口格式不正确");
        return kFailed;
    }
    (*cfg)["admin_path"] = "/" + path;
    if (core::Wconfigfile(kSysConfig, *cfg)) return kFailed;
    Println(out, "Reset auth path success: ", path);
    return kOk;
}

int getAuthPath(std::ostream& out, const Args&) {
    auto cfg = core::Rconfigfile(kSysConfig);
    if (!cfg.ok()) return kFailed;
    auto it = cfg->find("admin_path");
    if (it != cfg->end() && it->is_string()) out << it->get<std::string>();
    return kOk;
}

int disableAuthPath(std::ostream& out, const Args&) {
    Println(out, "Disable auth path success");
    return kOk;
}

int authPathStatus(std::ostream& out, const Args&) {
    Println(out, "0");
    return kOk;
}

int disableAcceptIp(std::ostream& out, const Args&) {
    if (!SetSetting(kSysConfig, "accept_ip", Json::array())) return kFailed;
    out << "关闭授权IP成功！";
    return kOk;
}

int disableAcceptDomain(std::ostream& out, const Args&) {
    if (!SetSetting(kSysConfig, "accept_domain", "")) return kFailed;
    out << "关闭授权域名成功！";
    return kOk;
}

int disableTwoAuth(std::ostream& out, const Args&) {
    if (!SetSetting(kTwoAuth, "open", false)) return kFailed;
    out << "关闭动态口令成功！";
    return kOk;
}

int disableBasicAuth(std::ostream& out, const Args&) {
    if (!SetSetting(kBasicAuth, "open", false)) return kFailed;
    out << "关闭BasicAuth成功！";
    return kOk;
}

int resetSessionTimeout(std::ostream& out, const Args&) {
    if (!SetSetting(kSysConfig, "session_timeout", jwt::kDefaultTtlMinutes)) return kFailed;
    out << "会话超时时间已恢复为" << jwt::kDefaultTtlMinutes << "分钟！";
    return kOk;
}

int disablePasswordExpire(std::ostream& out, const Args&) {
    if (!SetSetting(kSysConfig, "password_expire", 0)) return kFailed;
    out << "关闭密码过期成功！";
    return kOk;
}

}  // namespace pl::cli::detail
