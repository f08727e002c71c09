#pragma once
// pub's side of common::WriteFilesAtomicWith: the paths resolved as WriteFile resolves them
// (through a symbolic link), an existing file keeping its bits and a new one getting 0644.
#include <vector>

#include "core/common/files_together.h"

namespace pl::pub {

std::vector<Err> WriteFilesWith(std::vector<common::AtomicWrite> writes, bool stop_at_failure);

}  // namespace pl::pub
