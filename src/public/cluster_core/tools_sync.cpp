// The master's side of the rule-set push and of the rule-hit summing.
#include <algorithm>
#include <map>
#include <set>

#include "core/common/common.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/cluster_core/modules/synchronous.h"
#include "public/cluster_core/tools.h"
#include "public/database.h"
#include "public/files.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::cluster_core {
namespace {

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
    int type;
};
constexpr HitKind kHitKinds[] = {{"recaptcha", 1}, {"location", 2},  {"customize", 3}, {"ip_black", 4},
                                 {"ip_white", 5},  {"uri_black", 6}, {"uri_white", 7}, {"ua_black", 8},
                                 {"ua_white", 9},  {"replacement", 11}};

// Counters are unsigned in the table; a negative one counts 0.
int64_t IntOr0(const Json& v) {
    if (v.is_number_integer()) return std::max<int64_t>(0, v.get<int64_t>());
    if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
    if (v.is_number_float()) return std::max<int64_t>(0, static_cast<int64_t>(v.get<double>()));
    return 0;
}

// One node's reply checked for the shape the sum reads; the decoding error otherwise.
Err CheckSummary(const Json& data) {
    if (data.is_null()) return {};
    if (!data.is_object()) return Err(std::string("json: cannot unmarshal ") + JsonKindName(data) + " into the summary");
    for (const auto& k : kHitKinds) {
        auto it = data.find(k.member);
        if (it == data.end() || it->is_null()) continue;
        if (!it->is_object()) return Err(std::string("json: cannot unmarshal ") + JsonKindName(*it) + " into " + k.member);
        for (const auto& [id, n] : it->items())
            if (!n.is_number()) return Err(std::string("json: cannot unmarshal ") + JsonKindName(n) + " into " + k.member + "." + id);
    }
    if (auto it = data.find("speed"); it != data.end() && !it->is_null()) {
        if (!it->is_object()) return Err(std::string("json: cannot unmarshal ") + JsonKindName(*it) + " into speed");
        for (const auto& [id, rec] : it->items())
            if (!rec.is_object()) return Err(std::string("json: cannot unmarshal ") + JsonKindName(rec) + " into speed." + id);
    }
    return {};
}

class RuleHitSum {
public:
    RuleHitSum() { rows_.reserve(256); }
    void Add(int type, const std::string& rule_id, int64_t hit, int64_t e1, int64_t e2, int64_t e3) {
        const std::string key = rule_id + "__" + std::to_string(type);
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
                Add(10, id, f("hit"), f("req"), f("today_hit"), f("today_req"));
            }
        }
    }
    std::vector<Json>& Rows() { return rows_; }

private:
    std::vector<Json> rows_;
    std::map<std::string, size_t> pos_;
};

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

Err Tools::SyncAllBySidList(const std::vector<std::string>& sids, std::vector<std::string>* refused) const {
    const Json payload = SyncAllPayload();
    std::vector<ClusterMessage> replies;
    auto failed = ClusterUpperSingleton().PushEvents(sids, events::kSynchronousSyncAll, payload,
                                                     [&replies](const ClusterMessage& m) -> Err {
                                                         replies.push_back(m);
                                                         return {};
                                                     });
    // Nodes that answered are logged by their own failure; the lost ones come back as the error.
    for (const auto& m : replies) {
        if (m.Status || failed.Of(m.Sid)) continue;
        logging::Error("同步全部配置文件到被控[", m.Sid, "]失败：", m.ErrMsg);
        if (refused) refused->push_back(m.Sid);
    }
    return failed.Joined();
}

Err Tools::SyncAllRuleHit() const {
    logging::Debug("开始汇总规则命中次数");
    std::vector<ClusterMessage> replies;
    auto failed = ClusterUpperSingleton().PushEvents(GetSidListAll(), events::kSynchronousSummaryHit,
                                                     nullptr, [&replies](const ClusterMessage& m) -> Err {
                                                         replies.push_back(m);
                                                         return {};
                                                     });
    RuleHitSum sum;
    // A partial sum would overwrite the totals with smaller ones: only a complete round counts.
    if (failed.ok()) {
        for (const auto& m : replies) {
            if (!m.Status) {
                logging::Error("同步被控[", m.Sid, "]规则命中次数失败：", m.ErrMsg);
                continue;
            }
            if (Err e = CheckSummary(m.Data)) {
                logging::Error("同步被控[", m.Sid, "]规则命中次数失败：", e);
                continue;
            }
            sum.AddReply(m.Data);
        }
    }
    auto& rows = sum.Rows();
    logging::Debug("更新汇总规则命中次数：", rows.size());
    for (size_t at = 0; at < rows.size(); at += kRuleHitBlock) {
        Json block = Json::array();
        for (size_t i = at; i < rows.size() && i < at + kRuleHitBlock; ++i) block.push_back(rows[i]);
        auto r = pub::M("cluster_rule_hit")
                     .Duplicate({{"hit", "values(`hit`)"},
                                 {"ext1", "values(`ext1`)"},
                                 {"ext2", "values(`ext2`)"},
                                 {"ext3", "values(`ext3`)"}})
                     .InsertAll(block);
        if (!r.ok()) {
            logging::Error("更新规则命中次数失败：", r.err());
            return r.err();
        }
    }
    return {};
}

}  // namespace pl::cluster_core
