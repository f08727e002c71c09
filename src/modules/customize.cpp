/*
 * Keeps the custom rules in two SQLite tables and derives the engine's rule file from them, so the
 * file is output and the tables are the source. The changing handlers shown here check their input
 * first, then hand commitAndSync a function that edits the tables. It takes the rule file's lock,
 * runs the function in a transaction, commits, and rebuilds the file from a fresh read. That lock
 * has to be held before the tables are read, or a rebuild based on older rows could overwrite a
 * newer file. The other handlers list rules with their hit counts, or translate between a
 * condition tree and its text.
 */
#include "modules/customize.h"

#include <algorithm>
#include <map>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/config.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "public/checks.h"
#include "public/convert.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/sync_hooks.h"
#include "public/database.h"
#include "public/html_unescape.h"
#include "public/db_helpers.h"
#include "public/engine_control.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/public.h"
#include "public/site_json.h"
#include "types/condition_expression.h"
#include "types/customize.h"

namespace pl::modules {
namespace {

// Both names are written without the pl_ prefix that the stored tables carry.
constexpr const char* kRulesTable = "customize_rules";
constexpr const char* kLinksTable = "customize_rule_website";
// The columns that loadRules and List read, and therefore what RowToEntry has to work with.
const std::vector<std::string> kRuleColumns = {"id",   "is_global", "status", "priority", "create_time", "execute_phase",
                                               "name", "servers",   "action", "root",     "src"};
// The kind of the custom rules in cluster_rule_hit.
constexpr int64_t kRuleHitType = 3;

// The body of Remove, which takes several rules at once.
struct IdsParams {
    std::vector<int64_t> Ids;
    PL_RECORD(IdsParams, PL_FIELD(Ids, "ids"))
};
struct IdParams {
    int64_t Id = 0;
    PL_RECORD(IdParams, PL_FIELD(Id, "id"))
};
// Shared by ParseExpression and CheckExpression, so the same request body suits both.
struct ExprParams {
    std::string Expr;
    PL_RECORD(ExprParams, PL_FIELD(Expr, "expr"))
};
// Type selects by src: left at 0 it lists src 0 and 1 together, see List.
struct ListParams {
    std::string Keyword;
    int64_t P = 0;
    int64_t PSize = 0;
    int64_t Type = 0;
    PL_RECORD(ListParams, PL_FIELD(Keyword, "keyword"), PL_FIELD(P, "p"), PL_FIELD(PSize, "p_size"),
              PL_FIELD(Type, "type"))
};

// A redirect rule (src 3) carries its target URL as the response body.
bool RedirectTargetOk(const types::Entry& e) {
    // Any other src passes without a look at the action. For src 3 a missing action or reply fails
    // the check before the body is touched.
    return e.Src != 3 || (e.Act && e.Act->Reply && pub::IsUrl(e.Act->Reply->Body));
}

// Works on the caller's connection, so the links belong to the caller's transaction. A global
// rule, or one without sites, succeeds without writing a link.
Err InsertLinks(db::Sqlite& conn, int64_t rule_id, const types::EntryFromDatabase& row) {
    if (row.IsGlobal != 0 || row.Servers.empty()) return {};
    // The row holds its sites as one text; converting back to an Entry gives them as a list.
    auto entry = row.ToEntry();
    if (!entry.ok()) return entry.err();
    Json links = Json::array();
    for (const auto& site : entry->Servers) links.push_back(StructToMap(types::WebsiteRuleLink{rule_id, site}));
    // With IGNORE a pair that is already there is skipped instead of failing the insert: the sites
    // a, b, a leave two links.
    auto n = conn.NewQuery().Table(kLinksTable).InsertAll(links, "IGNORE");
    return n.ok() ? Err() : n.err();
}

// Converts in two steps, JSON to the column struct and that to the Entry, and either may fail.
// Callers treat a failure differently: loadRules drops the row, List fails the whole page.
Result<types::Entry> RowToEntry(const Json& row) {
    types::EntryFromDatabase r;
    if (auto e = FromJson(row, r)) return e;
    return r.ToEntry();
}

// Hit counts the engine wrote: rule id -> count. A missing file counts every rule as 0.
Result<std::map<std::string, int64_t>> ReadHitCounts() {
    std::map<std::string, int64_t> counts;
    auto bytes = pub::ReadFileBytes(pub::Paths().customize_count_rule);
    // Every failed read ends here, not just a missing file. A file that can be read but is not a
    // map of counts is an error instead, and List then fails.
    if (!bytes.ok()) return counts;
    auto j = JsonDecode(*bytes);
    if (!j.ok()) return j.err();
    if (auto e = FromJson(*j, counts)) return e;
    return counts;
}

}  // namespace

// The sites of a rule name files and the engine's map keys later: each one plain name.
Err CheckServers(const types::Entry& rule) {
    // Stops at the first bad site. The sites of a global rule are checked as well, since they are
    // stored with the rule.
    for (const auto& site : rule.Servers)
        if (auto e = pub::CheckStoredSiteId(site)) return e;
    return {};
}

// Update makes the same three checks but tests the redirect target first, so a rule with two
// faults may get a different message there.
Err CheckNewCustomizeRule(const types::Entry& rule) {
    if (auto e = rule.Validate()) return e;
    if (!RedirectTargetOk(rule)) return Err("url不正确");
    return CheckServers(rule);
}

// Needs an open transaction around it: when the links fail, the rule's row is already inserted and
// only the caller's rollback takes it out again.
Result<int64_t> InsertCustomizeRule(db::Sqlite& conn, const types::EntryFromDatabase& row) {
    Json columns = StructToMap(row);
    // The table assigns the id; one that came along in the request must not be stored.
    columns.erase("id");
    auto id = conn.NewQuery().Table(kRulesTable).Insert(columns);
    if (!id.ok()) return id.err();
    if (auto e = InsertLinks(conn, *id, row)) return e;
    return *id;
}

// The file maps each site to the ids of its rules, "allsite" to the ids of the global rules and
// "rules" to the rules by id. With rule 7 global and rule 9 linked to site a it holds a: ["9"],
// allsite: ["7"], rules: {"7": ..., "9": ...}.
Result<std::string> BuildCustomizeFile(const std::vector<types::Entry>& rules,
                                       const std::vector<types::WebsiteRuleLink>& links) {
    // Objects keep their keys sorted: adding them in key order keeps every insertion at the end.
    std::vector<std::pair<std::string, const types::Entry*>> by_key;
    // The pairs point into the caller's vector, so no rule is copied before it is turned into
    // JSON.
    by_key.reserve(rules.size());
    Json all = Json::array();
    for (const auto& rule : rules) {
        by_key.emplace_back(std::to_string(rule.Id), &rule);
        if (rule.IsGlobal == 1) all.push_back(by_key.back().first);
    }
    // Ids are compared as text, the order of the object's keys: 2, 9, 10 become "10", "2", "9".
    // The sort must be stable, because the loop below keeps the last of several equal ids and that
    // has to be the last one passed in.
    std::stable_sort(by_key.begin(), by_key.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json by_id = Json::object();
    // Reserved: growing would copy every rule written so far (the entries' keys are const).
    by_id.get_ref<Json::object_t&>().reserve(by_key.size());
    for (size_t i = 0; i < by_key.size(); ++i) {
        if (i + 1 < by_key.size() && by_key[i + 1].first == by_key[i].first) continue;  // the last one wins
        by_id[by_key[i].first] = ToJson(*by_key[i].second);
    }
    std::map<std::string, Json, std::less<>> sites;
    for (const auto& link : links) {
        // A site list named like the file's own members would replace them.
        if (link.ServerName == "rules" || link.ServerName == "allsite") continue;
        // The site gets its key before the rule is looked up, so a site whose links all lead
        // nowhere still appears, with an empty list.
        Json& list = sites[link.ServerName];
        if (list.is_null()) list = Json::array();
        std::string id = std::to_string(link.RuleId);
        // A link can name a rule that is absent from the list, for example one whose row loadRules
        // could not convert. Dropping it keeps the file from pointing at a rule it does not hold.
        if (by_id.contains(id)) list.push_back(std::move(id));
    }
    // emplace leaves an existing key alone, so these two lines rely on the loop above having
    // skipped both names.
    sites.emplace("allsite", std::move(all));
    sites.emplace("rules", std::move(by_id));
    Json file = Json::object();
    // The map runs in key order, so again each insertion goes to the end. The fixed order also
    // matters to syncIfChanged, which compares whole files byte by byte.
    for (auto& [key, value] : sites) file[key] = std::move(value);
    return JsonEncode(file);
}

Result<std::vector<types::Entry>> Customize::loadRules() const {
    auto rows = pub::S(kRulesTable).Field(kRuleColumns).Select();
    if (!rows.ok()) {
        logging::Info("获取所有自定义规则失败：", rows.err());
        return rows.err();
    }
    std::vector<types::Entry> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto e = RowToEntry(row);
        // Skipping keeps one unreadable row from blocking the rebuild for all the others;
        // BuildCustomizeFile then drops its links too.
        if (e.ok()) out.push_back(std::move(*e));
    }
    return out;
}

// Two separate queries, not one snapshot. Callers hold the rule file's lock, so no change made
// through commitAndSync can fall between them.
Result<std::string> Customize::buildFromTables() const {
    auto rules = loadRules();
    if (!rules.ok()) return rules.err();
    std::vector<types::WebsiteRuleLink> links;
    if (auto e = pub::S(kLinksTable).Field({"rule_id", "server_name"}).SelectAs(links)) return e;
    return BuildCustomizeFile(*rules, links);
}

// The caller must already hold the rule file's lock. An error does not tell whether the file was
// written: a failed notice is returned too, after the write has succeeded.
Err Customize::syncLocked() {
    auto bytes = buildFromTables();
    if (!bytes.ok()) return bytes.err();
    if (auto e = pub::WriteEngineFile(pub::Paths().customize_rule, *bytes)) return e;
    // Sent after the write, so an engine that reloads on the notice finds the new rules.
    auto posted = pub::EngineNotify(pub::kUpdateConfig);
    return posted.ok() ? Err() : posted.err();
}

// The lock covers both the table read and the comparison. Without it a commit in between would
// make the freshly built bytes stale before they are written.
Result<bool> Customize::syncIfChanged() {
    const std::string& path = pub::Paths().customize_rule;
    auto lock = pub::EngineFileLock::Acquire(path);
    if (!lock.ok()) return lock.err();
    auto bytes = buildFromTables();
    if (!bytes.ok()) return bytes.err();
    // A file that cannot be read counts as different, so a missing one is created.
    if (auto now = pub::ReadFileBytes(path); now.ok() && *now == *bytes) return false;
    if (auto e = pub::WriteEngineFile(path, *bytes)) return e;
    // The engine may not be up yet: it reads the file when it starts.
    if (auto posted = pub::EngineNotify(pub::kUpdateConfig); !posted.ok()) logging::Info("通知引擎失败：", posted.err());
    return true;
}

// Unlike syncIfChanged it writes and notifies even when nothing differs, and it reports a failed
// notice as an error.
Err Customize::syncConfigFile() {
    auto lock = pub::EngineFileLock::Acquire(pub::Paths().customize_rule);
    if (!lock.ok()) return lock.err();
    return syncLocked();
}

namespace {

// The rules whose site list names the site: id -> the list without it.
Result<std::vector<std::pair<int64_t, std::string>>> ListsWithout(db::Query q, const std::string& site_id) {
    // The caller's query decides the connection: dropSite passes a separate one for its first look
    // and the transaction's own for the change. Rules with an empty site list are left out at
    // once.
    auto rows = q.Table(kRulesTable).Field({"id", "servers"}).Where("servers <> ?", "").Select();
    if (!rows.ok()) return rows.err();
    std::vector<std::pair<int64_t, std::string>> lists;
    for (const auto& row : *rows) {
        auto sites = common::Split(pub::InterfaceToString(row.value("servers", Json())), ',');
        const auto before = sites.size();
        // Compares whole names, so removing a leaves ab in place. Dropping b from "a,b,c" gives
        // "a,c", and from "b" alone it gives an empty text.
        std::erase(sites, site_id);
        // Same length means the site was not in the list, and the rule needs no update.
        if (sites.size() == before) continue;
        std::string kept;
        for (const auto& s : sites) kept += (kept.empty() ? "" : ",") + s;
        lists.emplace_back(pub::InterfaceToInt(row.value("id", Json())), std::move(kept));
    }
    return lists;
}

}  // namespace

Err Customize::dropSite(const std::string& site_id) {
    // Nothing names the site, not even a rule file left by a failed rebuild: nothing to do.
    auto named = ListsWithout(pub::S(""), site_id);
    if (!named.ok()) return named.err();
    if (named->empty() && !pub::S(kLinksTable).Where("server_name", site_id).Exists()) {
        auto file = pub::ReadInterfaceFileBytes(pub::Paths().customize_rule);
        // A file that cannot be read as an object counts as not naming the site.
        if (!file.ok() || !file->is_object() || !file->contains(site_id)) return {};
    }
    // When only the file names the site, this changes no row and serves just to rebuild the file.
    auto out = commitAndSync([&](db::Sqlite& conn) -> Err {
        auto links = conn.NewQuery().Table(kLinksTable).Where("server_name", site_id).Delete();
        if (!links.ok()) return links.err();
        // Worked out again here, because the first look ran without the lock and the lists may
        // have changed since.
        auto lists = ListsWithout(conn.NewQuery(), site_id);
        if (!lists.ok()) return lists.err();
        for (const auto& [id, kept] : *lists) {
            Json columns = Json::object();
            // Only this column is written. A rule that loses its last site keeps its is_global of
            // 0 and has no links, so the file lists it under "rules" and for no site.
            columns["servers"] = kept;
            if (auto n = conn.NewQuery().Table(kRulesTable).Where("id", id).Update(columns); !n.ok()) return n.err();
        }
        return {};
    });
    return out.stored ? out.stored : out.synced;
}

// The lock lives until the function returns and so spans the transaction and the rebuild. If it
// were released after the commit, two changes could commit in one order and write their files in
// the other, leaving the older state on disk.
Customize::Outcome Customize::commitAndSync(const std::function<Err(db::Sqlite&)>& change) {
    Outcome out;
    auto lock = pub::EngineFileLock::Acquire(pub::Paths().customize_rule);
    if (!lock.ok()) {
        out.stored = lock.err();  // nothing was stored
        return out;
    }
    auto r = pub::SqliteWithClose([&](db::Sqlite& conn) -> Result<Json> {
        if (auto e = conn.Begin()) return e;
        // An error from the change is what the caller gets back; the rollback's own result is
        // ignored.
        if (auto e = change(conn)) {
            (void)conn.Rollback();
            return e;
        }
        if (auto e = conn.Commit()) return e;
        // The wrapper expects a JSON result; there is nothing to hand back, so it is null.
        return Json(nullptr);
    });
    if (!r.ok()) {
        out.stored = r.err();
        return out;
    }
    // Reached only after a commit. From here a failure can no longer undo the change, which is why
    // it is reported apart from stored.
    out.synced = syncLocked();
    return out;
}

Customize::Outcome Customize::storeNew(const types::EntryFromDatabase& row) {
    return commitAndSync([&](db::Sqlite& conn) -> Err {
        auto id = InsertCustomizeRule(conn, row);
        return id.ok() ? Err() : id.err();
    });
}

core::ResponsePtr Customize::Create(core::Request& r) {
    types::Entry entry;
    if (auto e = core::GetParamsFromRequestToStruct(r, entry)) return core::Fail(e);
    if (auto e = CheckNewCustomizeRule(entry)) return core::Fail(e);
    auto row = entry.ToEntryFromDatabase();
    if (!row.ok()) return core::Fail("新建规则失败：" + row.err().Error());
    // Set from the server's clock, replacing whatever the request carried.
    row->CreateTime = clock::Unix();
    auto out = storeNew(*row);
    if (out.stored) return core::Fail("新建规则失败：数据库写入失败 " + out.stored.Error());
    // The rule is already stored when this failure is reported; only the file or the notice is
    // behind.
    if (out.synced) return core::Fail("新建规则失败: 同步配置文件失败 " + out.synced.Error());
    return core::Success("创建成功");
}

core::ResponsePtr Customize::Update(core::Request& r) {
    types::Entry entry;
    if (auto e = core::GetParamsFromRequestToStruct(r, entry)) return core::Fail(e);
    if (entry.Id == 0) return core::Fail("规则ID不能为空");
    // The update below looks at errors and not at how many rows it changed, so an unknown id has
    // to be caught here.
    if (!pub::S(kRulesTable).Where("id", entry.Id).Exists()) return core::Fail("规则不存在");
    if (!RedirectTargetOk(entry)) return core::Fail("url不正确");
    if (auto e = entry.Validate()) return core::Fail(e);
    if (auto e = CheckServers(entry)) return core::Fail(e);
    auto row = entry.ToEntryFromDatabase();
    if (!row.ok()) return core::Fail("编辑规则失败：" + row.err().Error());
    auto out = commitAndSync([&](db::Sqlite& conn) -> Err {
        Json columns = StructToMap(*row);
        // The rule keeps its first creation time, which List sorts by among equal priorities.
        columns.erase("create_time");
        columns.erase("src");  // the origin of a rule never changes
        auto n = conn.NewQuery().Table(kRulesTable).Where("id", row->Id).Update(columns);
        if (!n.ok()) return n.err();
        // Links are replaced as a whole instead of compared. Both steps share the transaction, so
        // the rule is never committed without its links; one turned global ends up with none, as
        // InsertLinks then returns early.
        auto gone = conn.NewQuery().Table(kLinksTable).Where("rule_id", row->Id).Delete();
        if (!gone.ok()) return gone.err();
        return InsertLinks(conn, row->Id, *row);
    });
    if (out.stored) return core::Fail("编辑规则失败：数据库更新失败 " + out.stored.Error());
    if (out.synced) return core::Fail("编辑规则失败: 同步配置文件失败 " + out.synced.Error());
    if (entry.Src == 2) {
        // The engine forgets the CC rule's counters; its answer does not matter.
        (void)pub::EngineNotify(("/reset_customize_cc?rule_id=" + std::to_string(entry.Id)).c_str());
    }
    return core::Success("编辑成功");
}

core::ResponsePtr Customize::Remove(core::Request& r) {
    IdsParams p;
    if (auto e = core::GetParamsFromRequestToStruct(r, p)) return core::Fail(e);
    if (p.Ids.empty()) return core::Fail("规则ID不能为空");
    // One existing id is enough. For ids 4 and 99 with only 4 stored, 4 is deleted and the reply
    // is a success.
    if (!pub::S(kRulesTable).WhereIn("id", ToJson(p.Ids)).Exists()) return core::Fail("规则不存在");
    auto out = commitAndSync([&](db::Sqlite& conn) -> Err {
        auto rules = conn.NewQuery().Table(kRulesTable).WhereIn("id", ToJson(p.Ids)).Delete();
        if (!rules.ok()) return rules.err();
        // Left behind, these links would keep their sites in the rule file with empty lists.
        auto links = conn.NewQuery().Table(kLinksTable).WhereIn("rule_id", ToJson(p.Ids)).Delete();
        return links.ok() ? Err() : links.err();
    });
    if (out.stored) return core::Fail("删除规则失败：从数据库删除数据失败 " + out.stored.Error());
    if (out.synced) return core::Fail("删除规则失败: 同步配置文件失败 " + out.synced.Error());
    return core::Success("删除成功");
}

core::ResponsePtr Customize::ParseExpression(core::Request& r) {
    ExprParams p;
    if (auto e = core::GetParamsFromRequestToStruct(r, p)) return core::Fail(e);
    if (p.Expr.empty()) return core::Fail("表达式不能为空");
    // HTML entities are turned back into characters first, since the parser works on the plain
    // text. CheckExpression does the same, so both read the same condition.
    return core::Success(ToJson(types::ParseExpression(pub::HtmlUnescape(p.Expr))));
}

// The editor's read-back: the condition as the save will see it. The tree ParseExpression
// gives, and each piece of the text with the condition read from it (null where the parser left
// it out) and what the save's check finds wrong with it (null when nothing).
core::ResponsePtr Customize::CheckExpression(core::Request& r) {
    ExprParams p;
    if (auto e = core::GetParamsFromRequestToStruct(r, p)) return core::Fail(e);
    if (p.Expr.empty()) return core::Fail("表达式不能为空");
    const std::string text = pub::HtmlUnescape(p.Expr);
    Json pieces = Json::array();
    for (const auto& piece : types::ExpressionPieces(text)) {
        Json one = JsonRecord();
        one["text"] = piece.text;
        one["group"] = static_cast<int64_t>(piece.group);
        one["option"] = piece.option ? ToJson(*piece.option) : Json(nullptr);
        // Only a piece that was read as a condition can be checked. A null fault therefore means
        // "nothing wrong" only where option is set; with option null, the piece was left out of
        // the tree.
        const auto fault = piece.option ? types::CheckCondition(*piece.option) : std::nullopt;
        one["fault"] = fault ? ToJson(*fault) : Json(nullptr);
        pieces.push_back(std::move(one));
    }
    Json reply = JsonRecord();
    reply["root"] = ToJson(types::ParseExpression(text));
    reply["pieces"] = std::move(pieces);
    return core::Success(reply);
}

// Reads one page of rules, then joins the hit counts to them by rule id. Any failure on the way
// fails the whole reply; no partial list is sent.
core::ResponsePtr Customize::List(core::Request& r) {
    ListParams p;
    if (auto e = core::GetParamsFromRequestToStruct(r, p)) return core::Fail(e);
    auto query = pub::S(kRulesTable);
    query.Field(kRuleColumns).Order("priority", "desc").Order("create_time", "desc");
    // The keyword's own % and _ act as wildcards, as administrators are used to.
    if (!p.Keyword.empty()) query.Where("name like ?", "%" + p.Keyword + "%");
    // Types 0 and 1 give the same list, src 0 and 1 together. From 2 on, the type must match src
    // exactly, so CC rules (2) and redirects (3) have their own lists.
    if (p.Type < 2) query.Where("src < ?", 2);
    else query.Where("src", p.Type);
    Json page_params = Json::object();
    page_params["p"] = p.P;
    page_params["p_size"] = p.PSize;
    auto page = pub::SimplePage(query, page_params);
    if (!page.ok()) return core::Fail("获取列表失败：" + page.err().Error());

    auto counts = ReadHitCounts();
    if (!counts.ok()) return core::Fail("获取列表失败：获取规则命中次数失败 " + counts.err().Error());
    std::vector<types::Entry> entries;
    for (const auto& row : (*page)["list"]) {
        auto e = RowToEntry(row);
        if (!e.ok()) return core::Fail("获取列表失败：" + e.err().Error());
        entries.push_back(std::move(*e));
    }
    std::map<std::string, int64_t> hits;
    // Each rule on the page gets an entry, 0 where the engine counted nothing, before the
    // cluster's figures are laid over it.
    for (const auto& e : entries) {
        auto it = counts->find(std::to_string(e.Id));
        hits[std::to_string(e.Id)] = it == counts->end() ? 0 : it->second;
    }
    // An empty page skips the query, which would otherwise ask for an empty set of ids.
    if (cluster_core::ClusterState() == 1 && !entries.empty()) {
        Json ids = Json::array();
        for (const auto& e : entries) ids.push_back(std::to_string(e.Id));
        auto rows = pub::M("cluster_rule_hit").Field({"rule_id", "hit"}).Where("type", kRuleHitType).WhereIn("rule_id", ids).Select();
        if (!rows.ok()) return core::Fail("获取列表失败：获取规则命中次数失败 " + rows.err().Error());
        // The sum over the nodes replaces the local count where there is one.
        for (const auto& row : *rows) {
            const int64_t hit = pub::InterfaceToInt(row.value("hit", Json()));
            // A 0 leaves the local count standing: with 5 counted locally, a cluster value of 12
            // shows 12 and a value of 0 shows 5.
            if (hit != 0) hits[pub::InterfaceToString(row.value("rule_id", Json()))] = hit;
        }
    }
    Json list = Json::array();
    for (const auto& e : entries) {
        Json shown = ToJson(e);
        shown["hit"] = hits[std::to_string(e.Id)];
        list.push_back(std::move(shown));
    }
    Json reply = Json::object();
    reply["total"] = (*page)["total"];
    reply["list"] = std::move(list);
    return core::Success(reply);
}

// Only the exact value "EN" selects the English help; any other language gets the Chinese one.
core::ResponsePtr Customize::GetConfigHelp(core::Request& r) {
    return core::Language() == "EN" ? getConfigHelpEN(r) : getConfigHelpCN(r);
}

core::ResponsePtr Customize::ToExpression(core::Request& r) {
    IdParams p;
    if (auto e = core::GetParamsFromRequestToStruct(r, p)) return core::Fail(e);
    if (p.Id == 0) return core::Fail("规则ID不能为空");
    // Asked separately so that an unknown id gets its own message instead of a failed lookup's.
    if (!pub::S(kRulesTable).Where("id", p.Id).Exists()) return core::Fail("规则不存在");
    auto row = pub::S(kRulesTable)
                   .Field({"id", "is_global", "status", "priority", "create_time", "execute_phase", "name", "servers",
                           "action", "root"})
                   .Where("id", p.Id)
                   .Find();
    if (!row.ok()) return core::Fail("转换成表达式失败：从数据库中查询失败 " + row.err().Error());
    auto entry = RowToEntry(*row);
    if (!entry.ok()) return core::Fail("转换成表达式失败：转换规则失败 " + entry.err().Error());
    return core::Success(entry->ToExpression());
}

// Created on the first call and kept until the process ends, so the pointer given to
// RegisterModule stays valid.
Customize& CustomizeInstance() {
    static Customize instance;
    return instance;
}

// Only methods listed here are registered as routes. The names given to the sync hooks must match
// the registered ones, and a new action that changes rules has to be added to both lists.
void RegisterCustomize() {
    core::RegisterModule(&CustomizeInstance(), "Customize",
                         {PL_METHOD(Customize, Create), PL_METHOD(Customize, Update), PL_METHOD(Customize, Remove),
                          PL_METHOD(Customize, ParseExpression), PL_METHOD(Customize, CheckExpression),
                          PL_METHOD(Customize, List),
                          PL_METHOD(Customize, GetConfigHelp), PL_METHOD(Customize, ToExpression),
                          PL_METHOD(Customize, Export), PL_METHOD(Customize, Import),
                          PL_METHOD(Customize, ExportExample), PL_METHOD(Customize, CreateWithBlockLog)});
    // Import changes the rule set like the others, so the nodes get it too.
    cluster_core::AddSyncAllHooks("Customize", {"Create", "Update", "Remove", "CreateWithBlockLog", "Import"});
}

}  // namespace pl::modules
