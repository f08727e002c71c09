#pragma once
// The console's settings: JSON configuration files under ./config (read and written whole as
// maps; the parse is kept while a stat shows the file unchanged, at most 300 seconds), state files under ./data and beside the program, and the
// settings derived from them that every request asks for.
#include <memory>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/language/format.h"

namespace pl::core {

// Start-up of the settings: builds the no-login list and fixes the version file by role.
void InitConfig();

// The decoded object of a configuration file; every caller gets a copy of its own.
Result<Json> Rconfigfile(std::string_view path);
// The same object shared read-only: parsed once per read of the file, for readers that only look.
Result<std::shared_ptr<const Json>> ConfigShared(std::string_view path);
// Replaces the file with the map: 4-space indent, keys in byte order, no final newline; 0600
// under ./config, else 0644 (or the stricter mode the file has).
Err Wconfigfile(std::string_view path, const Json& map);

// The longest password lifetime the settings may hold (5 years): days × 86400 stays far inside
// 64 bits.
inline constexpr int64_t kMaxPasswordExpireDays = 1825;
// "password_expire" of a settings map in whole days; 0 (passwords never expire) when absent, not
// a number, below 1 or above kMaxPasswordExpireDays (a value stored before it was refused).
int64_t PasswordExpireDays(const Json& settings);

// "admin_path" of ./config/sysconfig.json without surrounding white space, or empty.
std::string AdminPath();
// Whether ./data/.debug / ./data/.demo existed when first asked (fixed for the process).
bool IsDebug();
bool IsDemo();
// "language" of ./config/sysconfig.json trimmed and upper-cased; "CN" when unset; empty when
// the file cannot be read.
std::string Language();

// The message text of a key in the panel language. An unknown language or key is a panic
// ("Invalid language [..]", "Invalid language trans-key [..]").
const std::string& LanText(std::string_view key);
template <class... A>
std::string Lan(std::string_view key, const A&... values) {
    return language::Format(LanText(key), values...);
}

// Whether the API path needs no login token.
bool IgnoredApi(std::string_view path);

// The console's HTTPS port from ./data/.server-port (8381 on a cluster master, else 8379, written
// when the file is missing or empty). Never fails.
std::string GetServerPort();
// The same with a fixed default, whatever the role (the install-report tool).
std::string GetServerPort(const std::string& default_port);
// The version text from ./.ver (./.ver.upper on a master, ./.ver.lower on a node); "1.0" default.
std::string GetServerVersion();

}  // namespace pl::core
