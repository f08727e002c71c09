#pragma once
// The road of every change of a stored site: one MySQL transaction on a connection of its own,
// and the files written on the way (nginx text, certificates, engine entries) taken back when the
// transaction does not commit, so that disk and database never disagree.
//
//   auto lock = LockSiteChanges();
//   Err e = RunSiteChange([&](db::MySql& tx, pub::FileUndo& undo) -> Err {
//       if (auto e = undo.Save(SiteVhostPath(id))) return e;
//       ... tx.NewQuery()...; ParseSiteJson(site); ...
//       return {};
//   });
#include <functional>
#include <mutex>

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

// Begins a transaction, runs the steps, commits. A step's error, or a failed commit, rolls back,
// restores the files the undo list holds and, when there were any, has nginx tested and
// reloaded again (that result is ignored); the error is returned.
using SiteChangeSteps = std::function<Err(db::MySql& tx, pub::FileUndo& undo)>;
Err RunSiteChange(const SiteChangeSteps& steps);
// The same with an undo list that already holds the caller's earlier file changes (certificates
// installed before the transaction); they are taken back with the rest.
Err RunSiteChange(pub::FileUndo& undo, const SiteChangeSteps& steps);

}  // namespace pl::modules
