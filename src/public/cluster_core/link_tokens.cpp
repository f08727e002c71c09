#include "public/cluster_core/link_tokens.h"

#include <mutex>
#include <unordered_map>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/random.h"
#include "public/convert.h"
#include "public/database.h"

namespace pl::cluster_core {
namespace {

constexpr const char* kTable = "cluster_link_tokens";
constexpr int kTokenLength = 32;

// Bound tokens seen lately (hash -> sid): most messages need no database look-up.
std::mutex g_mu;
std::unordered_map<std::string, std::string> g_bound;

std::string Remembered(const std::string& hash) {
    std::lock_guard lk(g_mu);
    auto it = g_bound.find(hash);
    return it == g_bound.end() ? std::string() : it->second;
}

void Remember(const std::string& hash, const std::string& sid) {
    std::lock_guard lk(g_mu);
    g_bound[hash] = sid;
}

// The sid the token is bound to; "" when unbound; nullopt-like error when unknown.
Result<std::string> BoundSid(const std::string& hash) {
    auto row = pub::M(kTable).Field({"sid"}).Where("token_hash = ?", hash).Find();
    if (!row) return row.err();
    if (row->is_null()) return Err(std::string(kInvalidSecret));
    const Json& sid = (*row)["sid"];
    return sid.is_string() ? sid.get<std::string>() : std::string();
}

}  // namespace

Result<std::string> IssueNodeToken() {
    auto token = common::RandomStr(kTokenLength);
    if (!token) return token.err();
    Json row = JsonRecord();
    row["token_hash"] = pub::StringSha256(*token);
    row["sid"] = "";
    row["create_time"] = clock::Unix();
    row["bind_time"] = 0;
    if (auto r = pub::M(kTable).Insert(row); !r) return r.err();
    return token;
}

Err CheckNodeToken(const std::string& token, const std::string& sid) {
    if (token.empty() || sid.empty()) return Err(std::string(kInvalidSecret));
    const std::string hash = pub::StringSha256(token);
    const std::string known = Remembered(hash);
    if (!known.empty()) return known == sid ? Err() : Err(std::string(kInvalidSecret));
    auto bound = BoundSid(hash);
    if (!bound) return bound.err();
    if (bound->empty()) {
        // First contact: the first sid wins, also against a second node racing with it.
        auto r = pub::M(kTable)
                     .Where("token_hash = ? AND sid = ?", hash, "")
                     .Update(Json{{"sid", sid}, {"bind_time", clock::Unix()}});
        if (!r) return r.err();
        bound = BoundSid(hash);
        if (!bound) return bound.err();
    }
    if (*bound != sid) return Err(std::string(kInvalidSecret));
    Remember(hash, sid);
    return {};
}

Err RevokeNodeTokens(const std::string& sid) {
    {
        std::lock_guard lk(g_mu);
        std::erase_if(g_bound, [&](const auto& kv) { return kv.second == sid; });
    }
    auto r = pub::M(kTable).Where("sid = ?", sid).Delete();
    return r ? Err() : r.err();
}

}  // namespace pl::cluster_core
