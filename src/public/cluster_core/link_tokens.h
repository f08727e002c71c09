#pragma once
// The master's per-node secrets. Each install command carries a fresh random token; the node
// sends it as the secret of every message. The master keeps only the token's hash and binds it
// to the sid that first uses it; afterwards a message is taken only when its sid and token
// belong together.
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace pl::cluster_core {

inline constexpr std::string_view kInvalidSecret = "Invalid Secret";

// A new token (32 characters), stored unbound.
Result<std::string> IssueNodeToken();
// Empty when the token belongs to the sid (binding an unbound token to it); kInvalidSecret
// when it is unknown or bound to another sid; a database error otherwise.
Err CheckNodeToken(const std::string& token, const std::string& sid);
// Forgets every token bound to the sid (a node removed from the cluster).
Err RevokeNodeTokens(const std::string& sid);

}  // namespace pl::cluster_core
