#pragma once
// The command handlers and the output helpers they share.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pl::cli::detail {

using Args = std::vector<std::string>;
using Handler = int (*)(std::ostream& out, const Args& args);

inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;

inline constexpr const char* kNotSupported = "Command not supported";

// The text and a line end.
inline void Println(std::ostream& out, std::string_view text) { out << text << '\n'; }
// A message with a value: the text, one blank, the value and a line end.
inline void Println(std::ostream& out, std::string_view text, std::string_view value) {
    out << text << ' ' << value << '\n';
}

// The i-th argument, or the empty text when there are fewer.
inline std::string Arg(const Args& args, size_t i) { return i < args.size() ? args[i] : std::string(); }

// Users (pl_users row 1).
int createDefaultUser(std::ostream& out, const Args& args);
int resetPassword(std::ostream& out, const Args& args);
int resetUsername(std::ostream& out, const Args& args);
int getUsername(std::ostream& out, const Args& args);
int defaultUserCreated(std::ostream& out, const Args& args);

// Settings files.
int setAuthPath(std::ostream& out, const Args& args);
int getAuthPath(std::ostream& out, const Args& args);
int disableAuthPath(std::ostream& out, const Args& args);
int authPathStatus(std::ostream& out, const Args& args);
int disableAcceptIp(std::ostream& out, const Args& args);
int disableAcceptDomain(std::ostream& out, const Args& args);
int disableTwoAuth(std::ostream& out, const Args& args);
int disableBasicAuth(std::ostream& out, const Args& args);
int resetSessionTimeout(std::ostream& out, const Args& args);
int disablePasswordExpire(std::ostream& out, const Args& args);

// The engine's allow and deny lists.
int addIpList(std::ostream& out, const Args& args);
int clearList(std::ostream& out, const Args& args);
int getIp(std::ostream& out, const Args& args);
int deleteIp(std::ostream& out, const Args& args);

// The master address of a controlled node.
int ClusterGetUpperIp(std::ostream& out, const Args& args);
int ClusterSetUpperIp(std::ostream& out, const Args& args);

}  // namespace pl::cli::detail
