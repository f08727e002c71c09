// The master's side of the rule-set push and of the rule-hit summing.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/common/link_timing.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/cluster_core/modules/synchronous.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/files.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::cluster_core {
namespace {

// Rows per INSERT when the totals are written, which bounds the size of one statement.
constexpr size_t kRuleHitBlock = 2000;

// config.json as the nodes get it: the master's database and route token stay on the master.
std::string WithoutLocalSecrets(const std::string& text) {
    auto v = JsonDecode(text);
    if (!v.ok() || !v->is_object()) return text;
    v->erase("database");
    v->erase("route_token");
    auto out = JsonEncode(*v);
    return out.ok() ? *out : text;
}

// Kinds of the summed counters in the order they are walked ("speed" last).
struct HitKind {
    const char* member;
    // Goes into the row's type column and, with the rule id, forms the key of a total.
    int type;
};
// "speed" (type 10) is absent because its entries are records of counters, not plain numbers;
// CheckSummary and AddReply treat it separately.
constexpr HitKind kHitKinds[] = {{"recaptcha", 1}, {"location", 2},  {"customize", 3}, {"ip_black", 4},
                                 {"ip_white", 5},  {"uri_black", 6}, {"uri_white", 7}, {"ua_black", 8},
                                 {"ua_white", 9},  {"replacement", 11}};

// Counters are unsigned in the table; a negative one counts 0.
int64_t IntOr0(const Json& v) {
    if (v.is_number_integer()) return std::max<int64_t>(0, v.get<int64_t>());
    if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
    // The fraction is cut, so 2.7 counts 2.
    if (v.is_number_float()) return std::max<int64_t>(0, static_cast<int64_t>(v.get<double>()));
    return 0;
}

// One node's reply checked for the shape the sum reads; the decoding error otherwise.
Err CheckSummary(const Json& data) {
    // A null reply passes: it has no counts, and AddReply skips it.
    if (data.is_null()) return {};
    if (!data.is_object()) return Err(std::string("json: cannot unmarshal ") + JsonKindName(data) + " into the summary");
    // A missing or null kind is accepted, but one wrong value rejects the whole reply, so a node's
    // counts are taken in full or not at all.
    for (const auto& k : kHitKinds) {
        auto it = data.find(k.member);
        if (it == data.end() || it->is_null()) continue;
        if (!it->is_object()) return Err(std::string("json: cannot unmarshal ") + JsonKindName(*it) + " into " + k.member);
        for (const auto& [id, n] : it->items())
            if (!n.is_number()) return Err(std::string("json: cannot unmarshal ") + JsonKindName(n) + " into " + k.member + "." + id);
    }
    // Only the entry's being an object is checked; AddReply reads a missing or non-numeric counter
    // inside it as 0.
    if (auto it = data.find("speed"); it != data.end() && !it->is_null()) {
        if (!it->is_object()) return Err(std::string("json: cannot unmarshal ") + JsonKindName(*it) + " into speed");
        for (const auto& [id, rec] : it->items())
            if (!rec.is_object()) return Err(std::string("json: cannot unmarshal ") + JsonKindName(rec) + " into speed." + id);
    }
    return {};
}

// Adds up counters over the nodes. rows_ holds the table rows in order of first appearance and
// pos_ the index of each key's row. Add only appends, so the indexes stay valid; reordering or
// removing rows through Rows() would break later calls of Add.
class RuleHitSum {
public:
    RuleHitSum() { rows_.reserve(256); }
    void Add(int type, const std::string& rule_id, int64_t hit, int64_t e1, int64_t e2, int64_t e3) {
        // The type is in the key because two kinds may share a rule id: id 7 gives "7__4" for
        // ip_black and "7__6" for uri_black.
        const std::string key = rule_id + "__" + std::to_string(type);
        // For a new key, the size before the push is the index its row will get; an existing key
        // keeps its index.
        auto [it, fresh] = pos_.emplace(key, rows_.size());
        if (fresh) {
            Json row = Json::object();
            row["type"] = type;
            row["rule_id"] = rule_id;
            row["hit"] = hit;
            row["ext1"] = e1;
            row["ext2"] = e2;
            row["ext3"] = e3;
            rows_.push_back(std::move(row));
            return;
        }
        Json& row = rows_[it->second];
        for (auto [col, n] : {std::pair<const char*, int64_t>{"hit", hit}, {"ext1", e1}, {"ext2", e2}, {"ext3", e3}})
            row[col] = row[col].get<int64_t>() + n;
    }
    void AddReply(const Json& data) {
        if (!data.is_object()) return;
        for (const auto& k : kHitKinds) {
            auto it = data.find(k.member);
            if (it == data.end() || !it->is_object()) continue;
            for (const auto& [id, n] : it->items()) Add(k.type, id, IntOr0(n), 0, 0, 0);
        }
        if (auto it = data.find("speed"); it != data.end() && it->is_object()) {
            for (const auto& [id, rec] : it->items()) {
                auto f = [&rec](const char* m) { return rec.contains(m) ? IntOr0(rec[m]) : 0; };
                // req goes to ext1, today_hit to ext2 and today_req to ext3; the plain kinds leave
                // these three at 0.
                Add(10, id, f("hit"), f("req"), f("today_hit"), f("today_req"));
            }
        }
    }
    std::vector<Json>& Rows() { return rows_; }

private:
    std::vector<Json> rows_;
    std::map<std::string, size_t> pos_;
};

// Each node's last answer, without its zero counts (they add nothing), kept in
// cluster_node_rule_hit; a text already stored is not written again.
Json WithoutZeros(const Json& data) {
    Json out = Json::object();
    for (const auto& [member, entries] : data.items()) {
        if (!entries.is_object()) continue;
        Json kept = Json::object();
        for (const auto& [id, v] : entries.items()) {
            // A speed record is dropped only when all its counters are 0: one with hit 0 and req 5
            // stays, as req still adds to ext1.
            const bool zero = member == "speed" ? std::all_of(v.begin(), v.end(), [](const Json& n) { return IntOr0(n) == 0; })
                                                : IntOr0(v) == 0;
            if (!zero) kept[id] = v;
        }
        if (!kept.empty()) out[member] = std::move(kept);
    }
    return out;
}

// Guards g_stored, which lives in memory only: after a restart a node's first answer is written
// even if the table already has it.
std::mutex g_stored_mu;
std::map<std::string, size_t> g_stored;  // sid -> hash of the text last stored

void RememberNodeHits(const std::string& sid, const Json& data) {
    auto text = JsonEncode(WithoutZeros(data));
    if (!text.ok()) return;
    const size_t hash = std::hash<std::string>{}(*text);
    {
        // The lock covers just the lookup, so a slow database write does not hold up calls for
        // other nodes.
        std::lock_guard lk(g_stored_mu);
        if (auto it = g_stored.find(sid); it != g_stored.end() && it->second == hash) return;
    }
    Json row = JsonRecord();
    row["sid"] = sid;
    row["hits"] = *text;
    row["update_time"] = clock::Unix();
    // On a duplicate key the existing row takes the new hits and time.
    auto r = pub::M("cluster_node_rule_hit")
                 .Duplicate({{"hits", "values(`hits`)"}, {"update_time", "values(`update_time`)"}})
                 .Insert(row);
    if (!r.ok()) {
        logging::Error("保存被控[", sid, "]规则命中次数失败：", r.err());
        return;
    }
    // The hash is noted only after a successful write; noting it earlier would make the next equal
    // answer skip the retry.
    std::lock_guard lk(g_stored_mu);
    g_stored[sid] = hash;
}

// The stored answers of the enabled nodes that gave none now; rows of removed nodes go.
std::vector<Json> RememberedNodeHits(const std::map<std::string, Json>& fresh) {
    // The subquery is raw text, so the table prefix is added by hand. The result of the delete can
    // be ignored because the inner join below leaves out removed nodes anyway.
    auto stale = pub::M("cluster_node_rule_hit");
    (void)stale.Where("sid NOT IN (SELECT sid FROM `" + stale.PreFix + "cluster_nodes`)").Delete();
    // A disabled node's row stays stored but is not selected, so its hits are not summed while its
    // status is not 1.
    auto rows = pub::M("cluster_node_rule_hit AS h")
                    .Field({"h.sid", "h.hits"})
                    .Join("INNER", "cluster_nodes AS n", "n.sid = h.sid")
                    .Where("n.status = ?", 1)
                    .Select();
    std::vector<Json> out;
    if (!rows.ok()) {
        logging::Error("读取被控规则命中次数失败：", rows.err());
        return out;
    }
    for (const auto& row : *rows) {
        const std::string sid = pub::InterfaceToString(row["sid"]);
        // This node's new answer is summed already; adding the stored one would count it twice.
        if (fresh.count(sid)) continue;
        auto data = JsonDecode(pub::InterfaceToString(row["hits"]));
        // An Err is true when it holds an error, so only text that decodes and has the right shape
        // is used.
        if (data.ok() && !CheckSummary(*data)) out.push_back(std::move(*data));
    }
    return out;
}

}  // namespace

Json Tools::SyncAllPayload() const {
    Json payload = JsonRecord();
    for (const auto& m : kSyncAllMembers) {
        auto bytes = pub::ReadFileBytes(common::HostPath(std::string("/www/palisor/nginx/conf.d/waf/") + m.file));
        std::string text = bytes.ok() ? *bytes : std::string();
        if (std::string_view(m.key) == "global_rule" && !text.empty()) text = WithoutLocalSecrets(text);
        payload[m.key] = std::move(text);
    }
    return payload;
}

// Builds the payload once for all nodes, collects the replies and judges them after the push, when
// the push errors can tell a refusal from a lost node. A node is missed if its reply has status
// false, if it is among the failed nodes, or if the push failed as a whole.
Err Tools::SyncAllBySidList(const std::vector<std::string>& sids, std::vector<std::string>* not_taken) const {
    const Json payload = SyncAllPayload();
    std::vector<ClusterMessage> replies;
    auto failed = ClusterUpperSingleton().PushEvents(sids, events::kSynchronousSyncAll, payload,
                                                     [&replies](const ClusterMessage& m) -> Err {
                                                         // The callback only keeps the reply and returns no
                                                         // error, so a refusal does not become a push error.
                                                         replies.push_back(m);
                                                         return {};
                                                     });
    // Nodes that answered are logged by their own failure; the lost ones come back as the error.
    std::set<std::string> missed;
    for (const auto& m : replies) {
        if (m.Status) continue;
        missed.insert(m.Sid);
        // A node with a push error is already covered by the returned error, so its failure
        // message is not logged here.
        if (failed.Of(m.Sid)) continue;
        logging::Error("同步全部配置文件到被控[", m.Sid, "]失败：", m.ErrMsg);
    }
    for (const auto& n : failed.Nodes()) missed.insert(n.sid);
    if (failed.Whole())
        missed.insert(sids.begin(), sids.end());
    // Appends to what the caller's list already holds; the set gives each sid once, in sid order.
    if (not_taken) not_taken->insert(not_taken->end(), missed.begin(), missed.end());
    return failed.Joined();
}

void OwedPushes::Owe(const std::string& sid) {
    std::lock_guard lk(mu_);
    // A new Debt has not_before 0 and no failures, so the node is due at once and its next failure
    // pauses 3 s again.
    owed_[sid] = Debt{};
}

void OwedPushes::Done(const std::string& sid, bool taken, int64_t now) {
    std::lock_guard lk(mu_);
    if (taken) {
        owed_.erase(sid);
        return;
    }
    Debt& d = owed_[sid];
    // The cap of 5 keeps the shift at 4 or less, so the pause stops growing at 3 << 4 = 48 s.
    d.failures = std::min(d.failures + 1, 5);
    // A third failure in a row at now = 100 pauses 3 << 2 = 12 s, so the node is due from 112.
    d.not_before = now + (int64_t{3} << (d.failures - 1));
}

// Reading does not settle a debt: a due node is returned again until Done, KeepOnly or Clear
// changes its entry.
std::vector<std::string> OwedPushes::Due(int64_t now) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [sid, d] : owed_)
        if (d.not_before <= now) out.push_back(sid);
    return out;
}

bool OwedPushes::Empty() const {
    std::lock_guard lk(mu_);
    return owed_.empty();
}

void OwedPushes::KeepOnly(const std::vector<std::string>& sids) {
    // An empty list forgets all debts. A dropped node also loses its failure count.
    const std::set<std::string> kept(sids.begin(), sids.end());
    std::lock_guard lk(mu_);
    std::erase_if(owed_, [&](const auto& kv) { return !kept.count(kv.first); });
}

void OwedPushes::Clear() {
    std::lock_guard lk(mu_);
    owed_.clear();
}

OwedPushes& OwedFullPushes() {
    static OwedPushes owed;
    return owed;
}

// Reads the enrolled nodes, sends the pin to those present, and lists the ones whose success reply
// did not arrive. Confirmation is the only thing recorded, so offline, refusing and silent nodes
// are all found by their absence from that set.
Result<std::vector<std::string>> Tools::CarryNextPin(const std::string& pin) const {
    struct Enrolled {
        std::string sid;
        std::string remark;
        PL_RECORD(Enrolled, PL_FIELD(sid, "sid"), PL_FIELD(remark, "remark"))
    };
    std::vector<Enrolled> nodes;
    std::vector<std::string> unconfirmed;
    if (Err e = pub::M("cluster_nodes").Field({"sid", "remark"}).Where("itself = ?", 0).Order("id", "asc").SelectAs(nodes))
        return e;
    std::vector<std::string> online;
    for (const auto& n : nodes)
        if (ClusterUpperSingleton().LowerExists(n.sid)) online.push_back(n.sid);
    std::set<std::string> confirmed;
    if (!online.empty()) {
        Json data = JsonRecord();
        data["cert_sha256"] = pin;
        // The shorter time wins: a push deadline of 60 s is cut to 15 s, one of 5 s stays.
        const auto limit = std::min<std::chrono::milliseconds>(Timing().push_deadline, std::chrono::seconds(15));
        (void)ClusterUpperSingleton().PushEvents(online, events::kSystemSetMasterPin, data,
                                                 [&](const ClusterMessage& m) -> Err {
                                                     if (m.Status) confirmed.insert(m.Sid);
                                                     else logging::Error("节点[", m.Sid, "]未确认新证书：", m.ErrMsg);
                                                     return {};
                                                 },
                                                 Context::WithTimeout(limit));
    }
    // Walks all enrolled nodes, not just the online ones, so the result is in id order.
    for (const auto& n : nodes)
        if (!confirmed.count(n.sid)) unconfirmed.push_back(n.remark + "(" + n.sid + ")");
    return unconfirmed;
}

// Collects the nodes' answers, stores them, adds the stored answers of the nodes that gave none,
// and writes the totals in blocks.
Err Tools::SyncAllRuleHit() const {
    logging::Debug("开始汇总规则命中次数");
    std::map<std::string, Json> fresh;
    (void)ClusterUpperSingleton().PushEvents(GetSidListAll(), events::kSynchronousSummaryHit, nullptr,
                                             [&fresh](const ClusterMessage& m) -> Err {
                                                 // A failed or malformed answer is logged and kept
                                                 // out of fresh, so that node's stored answer is
                                                 // summed instead.
                                                 if (!m.Status) {
                                                     logging::Error("同步被控[", m.Sid, "]规则命中次数失败：", m.ErrMsg);
                                                 } else if (Err e = CheckSummary(m.Data)) {
                                                     logging::Error("同步被控[", m.Sid, "]规则命中次数失败：", e);
                                                 } else {
                                                     fresh[m.Sid] = m.Data;
                                                 }
                                                 return {};
                                             });
    // Stored for later runs in which the node stays silent; this run sums the answers from memory.
    for (const auto& [sid, data] : fresh) RememberNodeHits(sid, data);
    // A node that did not answer now (offline, lost, failed) counts with its last known hits,
    // so a total never falls because a node was silent.
    RuleHitSum sum;
    for (const auto& [sid, data] : fresh) sum.AddReply(data);
    for (const auto& data : RememberedNodeHits(fresh)) sum.AddReply(data);
    auto& rows = sum.Rows();
    logging::Debug("更新汇总规则命中次数：", rows.size());
    // 4500 rows go out as blocks of 2000, 2000 and 500; with no rows nothing is written.
    for (size_t at = 0; at < rows.size(); at += kRuleHitBlock) {
        Json block = Json::array();
        for (size_t i = at; i < rows.size() && i < at + kRuleHitBlock; ++i) block.push_back(rows[i]);
        // The totals replace the stored numbers instead of adding to them, so a second run with
        // the same answers leaves the same values.
        auto r = pub::M("cluster_rule_hit")
                     .Duplicate({{"hit", "values(`hit`)"},
                                 {"ext1", "values(`ext1`)"},
                                 {"ext2", "values(`ext2`)"},
                                 {"ext3", "values(`ext3`)"}})
                     .InsertAll(block);
        // The first failed block ends the run; the blocks before it have been sent already, and
        // the next run sends its totals from the start.
        if (!r.ok()) {
            logging::Error("更新规则命中次数失败：", r.err());
            return r.err();
        }
    }
    return {};
}

}  // namespace pl::cluster_core
