#pragma once
// Whole-file writes of several files that land together (the copies of one file): every temporary
// file is filled and its flush to disk started first, then all are synced at once (one commit of
// the filesystem for all, not one each) and renamed in the given order, so the disk writes overlap
// while each file is still on disk before its rename.
// A copy whose bytes and bits are those of an earlier write of the call (same_as) is not written
// again: the earlier temporary file gets a second name beside it, so both names are one file on
// disk until either is replaced (every writer replaces by rename; none writes in place). Where
// linking fails (another filesystem) it is written with its own fill.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/fsutil.h"

namespace pl::common {

struct AtomicWrite {
    std::string path;
    mode_t mode = 0644;
    FileFill fill;
    struct stat* written = nullptr;  // as WriteFileAtomicWith gives it
    int same_as = -1;  // index of an earlier write with the same bytes; -1: none
    Err refused;  // failed before it began (its lock, its path): given as its result in its turn
};

// One result per write, in order; with stop_at_failure the results end at the first failure and
// the later files are left as they were.
std::vector<Err> WriteFilesAtomicWith(const std::vector<AtomicWrite>& writes, bool stop_at_failure);

// All of data to the descriptor ("write <path>: ..." on failure).
Err WriteAll(int fd, std::string_view data, const std::string& path);

}  // namespace pl::common
