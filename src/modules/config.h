#pragma once
// The handler type Config under /api/config/: the panel settings (switches, session lifetime,
// password rules, clock, title and logo, intercept page, language) and how the console itself is
// reached (certificate, port, address and host-name allow-lists, basic authentication, security
// entrance, two-factor login). Settings routes read, change and write a whole JSON file.
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Config {
    core::ResponsePtr GetConfig(core::Request& r);
    core::ResponsePtr Setntp(core::Request& r);
    core::ResponsePtr SetTimeout(core::Request& r);
    core::ResponsePtr SetPwd(core::Request& r);
    core::ResponsePtr SetPwdExpire(core::Request& r);
    core::ResponsePtr SyncDate(core::Request& r);
    core::ResponsePtr SetHelp(core::Request& r);
    core::ResponsePtr SetTitle(core::Request& r);
    core::ResponsePtr Title(core::Request& r);
    core::ResponsePtr SetWarningOpen(core::Request& r);
    core::ResponsePtr SetInterceptPage(core::Request& r);
    core::ResponsePtr SetLanguage(core::Request& r);

    core::ResponsePtr SetCert(core::Request& r);
    core::ResponsePtr GetCert(core::Request& r);
    core::ResponsePtr SetPort(core::Request& r);
    core::ResponsePtr SetIp(core::Request& r);
    core::ResponsePtr SetDomain(core::Request& r);
    core::ResponsePtr SetBasicAuth(core::Request& r);
    core::ResponsePtr SetAdminPath(core::Request& r);
    core::ResponsePtr SetTwoAuth(core::Request& r);
    core::ResponsePtr CheckTwoAuth(core::Request& r);
    core::ResponsePtr GetTwoAuth(core::Request& r);
};

// Registers the 22 routes of Config. Call once at start.
void RegisterConfig();

inline constexpr const char* kDefaultInterceptDescription =
    "抱歉您的请求似乎存在威胁或带有不合法参数，<br />已被管理员设置的拦截规则所阻断，请检查提交内容或联系网站管理员处理";

}  // namespace pl::modules
