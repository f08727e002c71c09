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
// of the caller's own instead (OnUndo), so a concurrent change of another entry is kept.
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/common/error.h"

namespace pl::pub {

class FileUndo {
public:
    FileUndo() = default;
    FileUndo(const FileUndo&) = delete;
    FileUndo& operator=(const FileUndo&) = delete;

    // Remembers the file's bytes and permission bits, or that it is missing; only the first call
    // for a path counts. An existing file that cannot be read is an error (nothing to restore from).
    Err Save(const std::string& path);
    // Remembers whether the folder exists; a folder made afterwards is removed again when empty.
    void SaveDir(const std::string& path);
    // A step of the caller's own, run by Restore.
    void OnUndo(std::function<void()> step);

    // Puts everything back, newest change first: files rewritten whole (or removed) under their
    // engine file locks, steps run, new empty folders removed. Failures are logged; the rest go on.
    // Gives whether there was anything to put back.
    bool Restore();
    // Keeps the changes.
    void Forget();

private:
    struct Item {
        std::string path;
        bool dir = false;
        bool existed = false;
        std::string bytes;
        mode_t mode = 0644;
        std::function<void()> step;
    };
    std::vector<Item> items_;
};

}  // namespace pl::pub
