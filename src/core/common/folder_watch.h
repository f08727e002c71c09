#pragma once
// Whether anything in a folder may have changed, without a look at the file system each time:
// the kernel reports every change of the folder's entries (created, removed, renamed in or out,
// written, attributes changed) as it is made, so a reader that asks after another process has
// replaced a file sees the change. Readers that look at a file per request compare the count.
#include <cstdint>
#include <optional>
#include <string>

namespace pl::common {

// A count that moves whenever an entry of the folder changed since it was last read (or the
// watcher lost track of some folder). nullopt when the folder cannot be watched (missing, no
// watch left): the caller looks at the file itself then.
std::optional<uint64_t> FolderChangeCount(const std::string& dir);

// While one is open on a thread (a request's step), each folder is looked at once: later asks
// for it get the count of the first, so one request sees one state of its settings. The kernel's
// reports are read once per scope too: a folder first asked for later in it gets the state of
// that read.
class FolderLookScope {
public:
    FolderLookScope();
    ~FolderLookScope();
    FolderLookScope(const FolderLookScope&) = delete;
    FolderLookScope& operator=(const FolderLookScope&) = delete;
};

}  // namespace pl::common
