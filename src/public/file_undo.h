#pragma once
// Files changed on the way to a database commit, and how to take the changes back when the
// commit does not happen, so that disk and database never disagree:
//
//   pub::FileUndo undo;
//   if (auto e = undo.Save(vhost)) return e;        // before the first change of the file
//   ... write vhost, run the transaction ...
//   if (failed) undo.Restore(); else undo.Forget();
//
// A shared file where only one entry is the caller's (site.json, domains.json) gets an undo step
// of the caller's own instead (OnUndo, or the recorded SaveDomainEntry / SaveSiteSettingsEntry),
// so a concurrent change of another entry is kept.
//
// With Record the list is also kept on disk, written before each change it covers: a process
// killed half way leaves the record, and the next start finishes it (the commit happened: the
// record goes) or undoes it (RestoreRecord). A change that saves everything before its first file
// change writes the record once: Hold, the saves, Seal, then the changes.
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::pub {

class FileUndo {
public:
    FileUndo() = default;
    // A recorded list left neither restored nor kept (a thrown step) is restored.
    ~FileUndo();
    FileUndo(const FileUndo&) = delete;
    FileUndo& operator=(const FileUndo&) = delete;

    // Keeps the list in the record file at `path` (0600: it may hold private keys) from now on,
    // written by the first save or the seal (a record that lists nothing has nothing to undo).
    // The folder is made when missing. An earlier record there is replaced: recover it first.
    Err Record(std::string path);
    // The saves from now on reach the record together at the next Seal, not one write each. No
    // file they cover may change before that Seal.
    void Hold() { held_ = true; }
    bool Recorded() const { return !record_.empty(); }
    bool Sealed() const { return Recorded() && !witness_.empty(); }
    const std::string& RecordPath() const { return record_; }

    // Remembers the file's bytes and permission bits, or that it is missing; only the first call
    // for a path counts. An existing file that cannot be read is an error (nothing to restore from),
    // as is a record that cannot be written.
    Err Save(const std::string& path);
    // Remembers whether the folder exists; a folder made afterwards is removed again when empty.
    // A failed record write is given by the next Save or Seal.
    void SaveDir(const std::string& path);
    // The site's element of domains.json and its member of site.json, as they are now; put back
    // (or removed when there was none) on undo. Recorded like files. A file that cannot be read
    // is an error: the change must not start.
    Err SaveDomainEntry(const std::string& site_id);
    Err SaveSiteSettingsEntry(const std::string& site_id);
    // A step of the caller's own, run by Restore. Never recorded: a recorded list uses the
    // entry savers above.
    void OnUndo(std::function<void()> step);
    // Writes into the record what the commit will show (e.g. the row it writes, or null for
    // the row it deletes), with the saves held: a start that finds this witness in the database
    // keeps the changes. A seal with the witness already written and nothing held writes nothing.
    Err Seal(const Json& witness);
    // Writes the held saves without a witness: a change with no commit of its own (files only)
    // is kept by Forget alone, and a start that finds its record undoes it.
    Err Flush();
    // Names the work that remains once the commit happened (say "delete_site"): it reaches the
    // record with the next write, and a start that keeps the changes does that work before the
    // record goes.
    void Then(std::string step) { then_ = std::move(step); }

    // Lets go of the list and leaves its record on disk, for a start or the next change to
    // decide (a commit whose outcome is unknown).
    void Leave();

    // Puts everything back, newest change first: files rewritten whole (or removed) under their
    // engine file locks, steps run, new empty folders removed. Failures are logged; the rest go on.
    // The record goes last. Gives whether there was anything to put back.
    bool Restore();
    // Keeps the changes; the record goes.
    void Forget();

    // The witness a record was sealed with; null when it never was. An unreadable record is an
    // error.
    static Result<Json> RecordWitness(const std::string& path);
    // What a start needs of a record: whether it was sealed, the witness, the work named by Then.
    struct RecordFacts {
        bool sealed = false;
        Json witness;
        std::string then;
    };
    static Result<RecordFacts> ReadRecordFacts(const std::string& path);
    // Undoes what a record lists and removes it. Gives whether there was anything to put back.
    static Result<bool> RestoreRecord(const std::string& path);

private:
    enum class Kind { kFile, kDir, kStep, kDomainEntry, kSiteSettingsEntry };
    struct Item {
        Kind kind = Kind::kFile;
        std::string path;  // the file or folder; the site id of an entry
        bool existed = false;
        std::string bytes;
        mode_t mode = 0644;
        std::function<void()> step;
        std::vector<std::string> names;  // a domains.json element
        std::string settings;            // a site.json member as JSON text; empty: none
    };
    Err Add(Item item);
    Err WriteRecord();
    void DropRecord();
    static void Undo(const Item& item);

    std::vector<Item> items_;
    std::string record_;
    std::string witness_;  // JSON text; empty until sealed
    std::string then_;
    Err record_err_;
    bool held_ = false;    // saves wait for the seal
    bool written_ = true;  // the record on disk lists every item and the witness
};

}  // namespace pl::pub
