#pragma once
// What the protection editors keep for one site, removed when the site is deleted.
#include <string>

#include "core/common/error.h"

namespace pl::pub {

// Removes the site's regional rules (rule/province.json, then rule/city.json), its overseas
// marker rows (SQLite pl_region_free) and its verification rules of rule/cc.json: a rule for
// this site alone goes, a rule for several sites only loses this site (it never becomes a rule
// for every site). Every step runs; the first failure is given back. The caller tells the
// engine afterwards (EngineNotify(kUpdateRule)).
Err DelSiteProtectionRules(const std::string& site_id);

}  // namespace pl::pub
