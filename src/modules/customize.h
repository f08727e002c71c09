#pragma once
// The handler type Customize under /api/customize/: custom rules stored in SQLite
// (pl_customize_rules and pl_customize_rule_website), the engine's rule file
// rule/customize.json rebuilt from them after every change, the condition language, import and
// export, one-click allow rules from block-log entries and the rule-editor help.
#include <functional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/response.h"

namespace pl::core {
struct Request;
}
namespace pl::db {
class Sqlite;
}
namespace pl::types {
struct Entry;
struct EntryFromDatabase;
struct WebsiteRuleLink;
}  // namespace pl::types

namespace pl::modules {

class Customize {
public:
    core::ResponsePtr Create(core::Request& r);
    core::ResponsePtr Update(core::Request& r);
    core::ResponsePtr Remove(core::Request& r);
    core::ResponsePtr ParseExpression(core::Request& r);
    core::ResponsePtr CheckExpression(core::Request& r);
    core::ResponsePtr List(core::Request& r);
    core::ResponsePtr GetConfigHelp(core::Request& r);
    core::ResponsePtr ToExpression(core::Request& r);
    core::ResponsePtr Export(core::Request& r);
    core::ResponsePtr Import(core::Request& r);
    core::ResponsePtr ExportExample(core::Request& r);
    core::ResponsePtr CreateWithBlockLog(core::Request& r);

    // Every stored rule in table order; rows that do not convert are left out.
    Result<std::vector<types::Entry>> loadRules() const;
    // Rebuilds rule/customize.json from the tables in one atomic write and tells the engine.
    Err syncConfigFile();
    // The same when the file differs from what the tables give (a kill between a commit and
    // its rebuild); gives whether it was written.
    Result<bool> syncIfChanged();
    // Takes a deleted site out of the rules: its link rows and its id in each rule's site list,
    // then rebuilds the rule file. A rule keeps its other sites (never becoming global).
    Err dropSite(const std::string& site_id);

    core::ResponsePtr getConfigHelpCN(core::Request& r);
    core::ResponsePtr getConfigHelpEN(core::Request& r);

private:
    struct Outcome {
        Err stored;  // the transaction failed (rolled back)
        Err synced;  // the rule file or the engine notice failed (the change stays stored)
    };
    // Runs change in one SQLite transaction and rebuilds the rule file, both under the rule
    // file's lock (which also serialises every rebuild), so the file always shows the tables
    // after the last committed change.
    Outcome commitAndSync(const std::function<Err(db::Sqlite&)>& change);
    // commitAndSync of one new rule.
    Outcome storeNew(const types::EntryFromDatabase& row);
    Err syncLocked();
    Result<std::string> buildFromTables() const;
};

// The checks of a rule before it is stored as a new one: the condition tree, and the target URL
// of a redirect rule.
Err CheckNewCustomizeRule(const types::Entry& rule);

// Inserts the row without its id and, for a rule that is not global, one link per site
// (a repeated site is one link); gives the new id.
Result<int64_t> InsertCustomizeRule(db::Sqlite& conn, const types::EntryFromDatabase& row);

// The bytes of rule/customize.json for these rules and link rows.
Result<std::string> BuildCustomizeFile(const std::vector<types::Entry>& rules,
                                       const std::vector<types::WebsiteRuleLink>& links);

// The process's instance (registered by RegisterCustomize).
Customize& CustomizeInstance();

// Registers the routes of Customize and, on a cluster master, the sync hooks of its changing
// actions. Call once at start.
void RegisterCustomize();

}  // namespace pl::modules
