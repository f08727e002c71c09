#pragma once
// The master's per-node secrets. Each install command carries a fresh random token; the node
// sends it as the secret of every message. The master keeps only the token's hash and binds it
// to the sid that first uses it; afterwards a message is taken only when its sid and token
// belong together.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace pl::db {
class MySql;
}

namespace pl::cluster_core {

inline constexpr std::string_view kInvalidSecret = "Invalid Secret";

// Seconds an issued token may wait for its node's first message (the setting
// PALISOR_INSTALL_TOKEN_SECONDS, default 24 h); a bound token does not expire.
int64_t InstallTokenLifetime();

// A new token (32 characters), stored unbound. Expired unbound tokens are dropped on the way.
Result<std::string> IssueNodeToken();
// Empty when the token belongs to the sid (binding an unbound token to it); kInvalidSecret
// when it is unknown, bound to another sid, or unbound and older than its lifetime; a
// database error otherwise.
Err CheckNodeToken(const std::string& token, const std::string& sid);
// Revoking the tokens of removed nodes: their rows go inside the removal's transaction, then,
// once it is committed, the process forgets the bindings it remembered. A check that read a
// row before the commit does not remember it afterwards.
Err DeleteNodeTokensIn(db::MySql& tx, const std::vector<std::string>& sids);
void ForgetNodeTokens(const std::vector<std::string>& sids);

}  // namespace pl::cluster_core
