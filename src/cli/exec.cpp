/*
 * Runs one maintenance command per call: the first argument, in lower case, is looked up in a
 * fixed table, and the remaining arguments go to the handler found. The handler writes to the
 * given stream and its return value becomes the exit status. An absent or unknown name, like an
 * exception thrown by a handler, ends in kFailed with a line of text.
 */
#include "cli/exec.h"

#include <exception>
#include <iostream>
#include <map>

#include "cli/internal.h"
#include "core/common/panic.h"
#include "core/logging/logging.h"

namespace pl::cli {
namespace {

using detail::Handler;

// Built once, on the first call. Exec lowers the typed name before the lookup, so a key with a
// capital letter could never be found.
const std::map<std::string, Handler, std::less<>>& Commands() {
    static const std::map<std::string, Handler, std::less<>> table = {
        {"create_default_user", detail::createDefaultUser},
        {"reset_password", detail::resetPassword},
        {"reset_username", detail::resetUsername},
        {"get_username", detail::getUsername},
        {"default_user_created", detail::defaultUserCreated},
        {"set_auth_path", detail::setAuthPath},
        {"get_auth_path", detail::getAuthPath},
        {"disable_auth_path", detail::disableAuthPath},
        {"auth_path_status", detail::authPathStatus},
        {"disable_accept_ip", detail::disableAcceptIp},
        {"disable_accept_domain", detail::disableAcceptDomain},
        {"disable_two_auth", detail::disableTwoAuth},
        {"disable_basic_auth", detail::disableBasicAuth},
        {"reset_session_timeout", detail::resetSessionTimeout},
        {"disable_password_expire", detail::disablePasswordExpire},
        {"add_ip_list", detail::addIpList},
        {"clear_list", detail::clearList},
        {"get_ip", detail::getIp},
        {"delete_ip", detail::deleteIp},
        {"cluster_get_upper_ip", detail::ClusterGetUpperIp},
        {"cluster_set_upper_ip", detail::ClusterSetUpperIp},
    };
    return table;
}

// Changes ASCII letters alone, whatever the locale; other bytes, such as those of UTF-8 text,
// stay. "Get_IP" becomes "get_ip".
std::string Lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

int Exec(const std::vector<std::string>& args, std::ostream& out) {
    if (args.empty()) {
        detail::Println(out, detail::kNotSupported);
        return detail::kFailed;
    }
    const auto& table = Commands();
    auto it = table.find(Lower(args.front()));
    if (it == table.end()) {
        detail::Println(out, detail::kNotSupported);
        return detail::kFailed;
    }
    // args is not empty here, so begin() + 1 is valid; a command given alone gets an empty list.
    const detail::Args rest(args.begin() + 1, args.end());
    int status = detail::kFailed;
    try {
        status = it->second(out, rest);
    } catch (const std::exception& e) {
        // A fault below (a missing database configuration, the node agent failing to start)
        // ends the command with its text instead of a crash.
        logging::Error("命令执行失败", CurrentPanicTrace());
        detail::Println(out, e.what());
        status = detail::kFailed;
    } catch (...) {
        // Reached by a thrown value that is not a std::exception and so has no text to print.
        logging::Error("命令执行失败", CurrentPanicTrace());
        detail::Println(out, "unknown error");
        status = detail::kFailed;
    }
    // Handlers end their lines with '\n' or with nothing, neither of which flushes, so buffered
    // text is pushed out before the status is returned.
    out.flush();
    return status;
}

int Exec(const std::vector<std::string>& args) { return Exec(args, std::cout); }

}  // namespace pl::cli
