#pragma once
// Whole-file reads and writes. Every file the console writes goes through WriteFileAtomic:
// a temporary file in the same folder, then a rename, so no reader sees half a file.
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "core/common/error.h"

namespace pl::common {

Err WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
// The same with the content written by `fill` into the temporary file's descriptor; `written`,
// when given, gets the temporary file's status once its content is on disk (before the rename).
using FileFill = std::function<Err(int fd)>;
Err WriteFileAtomicWith(const std::string& path, mode_t mode, const FileFill& fill, struct stat* written = nullptr);
// Whether a name is one of WriteFileAtomic's temporaries: ".<name>.tmp-" and six letters or digits.
bool IsWriteTemporary(std::string_view name);
Result<std::string> ReadFile(const std::string& path);
// Creates the directory and its parents (mode for each one created).
Err MkdirAll(const std::string& path, mode_t mode = 0755);
// Opens dir/parts[0]/.../parts[n-1] for reading, following no link below dir: each part one
// plain name, the folders real folders, the last a regular file. Gives the descriptor (the
// caller closes it); a link, folder, device or pipe is an error.
Result<int> OpenRegularBeneath(const std::string& dir, const std::vector<std::string>& parts);
bool PathExists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegularFile(const std::string& path);
// Parent directory of a path ("." for a bare name).
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace pl::common
