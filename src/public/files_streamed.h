#pragma once
// Whole-file writes of a content made piece by piece (a list of a million entries), the engine's
// under its per-file lock.
#include <functional>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace pl::pub {

using Produce = std::function<Err(const std::function<Err(std::string_view)>&)>;
// WriteFile (mode kept, links written through) for such a content.
Err WriteFileStreamed(const std::string& path, const Produce& produce);
// WriteEngineFile for such a content.
Err WriteEngineFileStreamed(const std::string& path, const Produce& produce);

}  // namespace pl::pub
