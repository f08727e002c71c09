#pragma once
// The road of every change of a stored site: one MySQL transaction on a connection of its own,
// and the files written on the way (nginx text, certificates, engine entries) taken back when the
// transaction does not commit, so that disk and database never disagree. A recorded change keeps
// its undo list on disk too, so a kill at any moment is finished or undone at the next start.
//
//   auto lock = LockSiteChanges();
//   Err e = RunSiteChange([&](db::MySql& tx, pub::FileUndo& undo) -> Err {
//       if (auto e = RecordSiteChange(undo, id)) return e;
//       if (auto e = SaveSiteTexts(undo, id)) return e;
//       ... tx.NewQuery()...; ParseSiteJson(site); ...
//       return {};
//   });
#include <functional>
#include <mutex>
#include <string>

#include "core/common/error.h"

namespace pl::db {
class MySql;
}
namespace pl::pub {
class FileUndo;
}

namespace pl::modules {

// Serialises the site changes of this process: clash checks and the rows they guard (site_check)
// then never race each other.
std::unique_lock<std::mutex> LockSiteChanges();

// Records that belong to no one site: the start-up re-render of many sites and the forwarding
// files (store and stream text). No site id takes these names (an id ends in "_<number>" or is
// the catch-all site's); they are never sealed, so a start that finds one undoes it.
inline constexpr const char* kRerenderRecord = "rerender";
inline constexpr const char* kForwardRecord = "forwards";

// Begins a transaction, runs the steps, commits. A step's error rolls back, restores the files
// the undo list holds and, when there were any, has nginx tested and reloaded again (that result
// is ignored); the error is returned. A recorded undo list is sealed with the site's site_info
// row as the transaction leaves it, just before the commit. A commit that fails may have happened
// all the same (the connection dropped on the way): a sealed record is then settled as a start
// settles it, by the row (kept: the change counts as done), or left for the next start or change
// when the row cannot be read. `then` runs after the commit, before the record goes (its work is
// what the record names with FileUndo::Then, which a start finishes after a kill).
using SiteChangeSteps = std::function<Err(db::MySql& tx, pub::FileUndo& undo)>;
Err RunSiteChange(const SiteChangeSteps& steps);
// The same with an undo list that already holds the caller's earlier file changes (certificates
// installed before the transaction); they are taken back with the rest.
Err RunSiteChange(pub::FileUndo& undo, const SiteChangeSteps& steps, const std::function<void()>& then = {});

// Records the undo list of a change of this site (in ./data/site_changes/<site_id>.json) before
// its first file change; the records an earlier kill left are recovered first. Under
// LockSiteChanges, which is why any record found then is a leftover. A record of this site that
// the recovery leaves open refuses the change ("网站【<id>】上次的变更尚未恢复，请检查日志后重试").
Err RecordSiteChange(pub::FileUndo& undo, const std::string& site_id);

// Seals a recorded undo list with the site's site_info row as the transaction holds it now
// (RunSiteChange seals again before the commit, writing only when the row changed since). A
// change that saved every file first (FileUndo::Hold) seals before its first file change, so its
// record is written once.
Err SealSiteChange(db::MySql& tx, pub::FileUndo& undo);

// What a start (or the next change) makes of the records a killed process left: a record whose
// sealed row is what site_info holds (no row, for a deletion) committed and keeps its files, and
// the work it names is done (a deletion's: FinishSiteDeletion); any other is undone. When there
// was any kept or undone, nginx is tested and reloaded once. A record that cannot be decided (the
// database does not answer, the record does not decode) stays for the next try. Gives how many
// records were undone.
int RecoverSiteChanges();

// The work a deletion leaves to the time after its commit (the site's logs, web root and
// certificate folder, its protection rules and custom-rule links; wafmastersite_delete.cpp).
// Every step runs; the failures are joined in the text given back (empty: all done).
std::string FinishSiteDeletion(const std::string& site_id);
inline constexpr const char* kThenDeleteSite = "delete_site";

}  // namespace pl::modules
