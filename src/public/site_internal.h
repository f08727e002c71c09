#pragma once
// Shared by the file-held site model's sources only (not a public header).
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "public/engine_files.h"
#include "public/file_undo.h"

namespace pl::pub::site_detail {

// The model's diagnostics on standard output.
inline void Print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Held by the changes that test host names and ports against the other sites and then claim
// them (creation, deletion, domain additions, switching TLS on), so two of them never both pass
// the clash test. Taken before any file lock.
std::mutex& SiteSetMutex();

// The locks of a site's own files (record, vhost text, user include) for one whole edit, so two
// edits of one site never interleave. Taken before the locks of shared files (registries).
Result<EngineFileLocks> LockSite(const std::string& site_id);

// The backups of one edit: ".bak" copies in the backup folder as the model keeps them (and
// RestoreSite reads), plus the bytes of each file as it was, which Restore puts back. Restoring
// from the bytes, not from the folder, never moves in an older copy that shares a base name.
class Backups {
public:
    Err Take(const std::vector<std::string>& paths);
    // Only remembers the bytes (a file whose ".bak" name another file of the edit uses).
    Err Remember(const std::vector<std::string>& paths);
    // Remembers whether the folder exists; one the edit makes is removed again when empty.
    void SaveDir(const std::string& path) { undo_.SaveDir(path); }
    // A step of the caller's own for Restore (an entry of a shared file put back alone).
    void OnRestore(std::function<void()> step) { undo_.OnUndo(std::move(step)); }
    // Puts the files back; with drop_copies the ".bak" copies are deleted too.
    void Restore(bool drop_copies);

private:
    FileUndo undo_;
    std::vector<std::string> paths_;
};

// A step that puts the site's element of both domains.json copies back as it is now (or removes
// it when it has none), leaving the other sites' elements as they are then. A domains.json that
// cannot be read now is an error: nothing says whether the site has an element.
Result<std::function<void()>> DomainElementRestorer(const std::string& site_id);

// Renders the site's text again and has nginx test and reload it. A failure (nginx's report for
// a refused text) puts the backups back first, so a refused text never stays on disk.
Err RenderAndReload(const std::string& site_id, Backups& backups, bool drop_copies);

}  // namespace pl::pub::site_detail
