#pragma once
// ZIP archives (Deflate) of files and folders, and their safe extraction.
#include <string>
#include <vector>

#include "core/common/error.h"

namespace pl::compress {

// Writes the archive (replacing an existing one; new archives 0644). A file source becomes one
// entry with its bare name; a folder source becomes the tree below it, names relative to the
// folder, sub-folders as entries ending in "/". No link is followed: a source that is a link is
// an error, a link inside a folder is left out. On an error the archive is not written.
Err Zip(const std::string& archive, const std::vector<std::string>& sources);

// Extracts every entry below `target` (created when missing; folders 0755, files 0644, each
// file written whole). An entry whose name is absolute or would leave the target, or whose way
// passes through a symbolic link, stops the extraction with an error naming it; entries
// extracted before stay.
Err Unzip(const std::string& archive, const std::string& target);

}  // namespace pl::compress
