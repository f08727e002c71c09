#pragma once
// pub's side of common::WriteFilesAtomicWith: the paths resolved as WriteFile resolves them
// (through a symbolic link), an existing file keeping its bits and a new one getting 0644.
#include <string>
#include <vector>

#include "core/common/files_together.h"

namespace pl::pub {

std::vector<Err> WriteFilesWith(std::vector<common::AtomicWrite> writes, bool stop_at_failure);

// The same bytes to each path in order (the copies of one file): one file under every name where
// they can be, a copy each where not. The caller holds the paths' locks.
std::vector<Err> WriteCopiesWith(const std::vector<std::string>& paths, const std::string& bytes, bool stop_at_failure);

}  // namespace pl::pub
