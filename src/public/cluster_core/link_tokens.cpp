#include "public/cluster_core/link_tokens.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/random.h"
#include "core/common/text.h"
#include "core/settings.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db/mysql.h"
#include "public/db/query.h"

namespace pl::cluster_core {
namespace {

constexpr const char* kTable = "cluster_link_tokens";
constexpr int kTokenLength = 32;

// Bound tokens seen lately (hash -> sid): most messages need no database look-up. The
// generation moves with every revocation; a look-up begun before one is not remembered.
std::mutex g_mu;
std::unordered_map<std::string, std::string> g_bound;
uint64_t g_generation = 0;

std::string Remembered(const std::string& hash, uint64_t& generation) {
    std::lock_guard lk(g_mu);
    generation = g_generation;
    auto it = g_bound.find(hash);
    return it == g_bound.end() ? std::string() : it->second;
}

void Remember(const std::string& hash, const std::string& sid, uint64_t generation) {
    std::lock_guard lk(g_mu);
    if (generation == g_generation) g_bound[hash] = sid;
}

// Unbound tokens made before this second have expired.
int64_t ExpiredBefore() { return clock::Unix() - InstallTokenLifetime(); }

// The sid the token is bound to; "" when unbound and still valid; kInvalidSecret when unknown
// or expired.
Result<std::string> BoundSid(const std::string& hash) {
    auto row = pub::M(kTable).Field({"sid", "create_time"}).Where("token_hash = ?", hash).Find();
    if (!row) return row.err();
    if (row->is_null()) return Err(std::string(kInvalidSecret));
    const Json& sid = (*row)["sid"];
    const std::string bound = sid.is_string() ? sid.get<std::string>() : std::string();
    if (bound.empty() && pub::InterfaceToInt64((*row)["create_time"]) < ExpiredBefore()) {
        (void)pub::M(kTable).Where("token_hash = ? AND sid = ?", hash, "").Delete();
        return Err(std::string(kInvalidSecret));
    }
    return bound;
}

}  // namespace

int64_t InstallTokenLifetime() {
    constexpr int64_t kDay = 24 * 3600;
    const std::string text = settings::Get("PALISOR_INSTALL_TOKEN_SECONDS", "");
    int64_t v = 0;
    return common::ParseInt64(common::TrimSpaceView(text), v) && v > 0 ? v : kDay;
}

Result<std::string> IssueNodeToken() {
    // Tokens of install commands that were never run go as new ones are made.
    if (auto r = pub::M(kTable).Where("sid = ? AND create_time < ?", "", ExpiredBefore()).Delete(); !r)
        return r.err();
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
    uint64_t generation = 0;
    const std::string known = Remembered(hash, generation);
    if (!known.empty()) return known == sid ? Err() : Err(std::string(kInvalidSecret));
    auto bound = BoundSid(hash);
    if (!bound) return bound.err();
    if (bound->empty()) {
        // First contact: the first sid wins, also against a second node racing with it.
        auto r = pub::M(kTable)
                     .Where("token_hash = ? AND sid = ? AND create_time >= ?", hash, "", ExpiredBefore())
                     .Update(Json{{"sid", sid}, {"bind_time", clock::Unix()}});
        if (!r) return r.err();
        bound = BoundSid(hash);
        if (!bound) return bound.err();
    }
    if (*bound != sid) return Err(std::string(kInvalidSecret));
    Remember(hash, sid, generation);
    return {};
}

Err DeleteNodeTokensIn(db::MySql& tx, const std::vector<std::string>& sids) {
    if (sids.empty()) return {};
    auto r = tx.NewQuery().Table(kTable).WhereIn("sid", sids).Delete();
    return r ? Err() : r.err();
}

void ForgetNodeTokens(const std::vector<std::string>& sids) {
    std::lock_guard lk(g_mu);
    ++g_generation;
    std::erase_if(g_bound, [&](const auto& kv) { return std::find(sids.begin(), sids.end(), kv.second) != sids.end(); });
}

}  // namespace pl::cluster_core
