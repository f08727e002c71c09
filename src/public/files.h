#pragma once
// Whole-file reads and writes, appended log lines and reading a file backwards.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace pl::pub {

// Text of the error ReadFileBytes gives for a path that cannot be examined.
inline constexpr const char* kFileNotExist = "file does not exist";
bool IsNotExist(const Err& err);

// The whole file. A path that cannot be examined (absent, or a folder on the way without search
// permission) gives kFileNotExist; an opening or reading error (a directory, no read permission)
// is given as it is.
Result<std::string> ReadFileBytes(const std::string& path);

// Replaces the file whole (temporary file + rename). A new file gets 0644; an existing one keeps
// its permission bits. A symbolic link is written through, not replaced.
Err WriteFile(const std::string& path, std::string_view text);
// The same with the content written by `fill` into the temporary file (common::WriteFileAtomicWith).
Err WriteFileWith(const std::string& path, const std::function<Err(int fd)>& fill, struct stat* written = nullptr);

// Appends a line feed and the text (created 0644 when missing). With stamp, a text that holds
// something besides line feeds is written as GetNowTimeStr(), three blanks, then the text.
Err AppendFile(const std::string& path, std::string_view text, bool stamp);

// Calls fn(line, n) for the lines from the last to the first (n from 1) until fn gives false.
// Only "\n" separates lines; the text after the last line feed counts as the last line.
// Only a regular file is read; a link in its place is not followed.
using ReverseLineFn = std::function<bool(std::string_view line, int n)>;
Err ReadEachReverse(const std::string& path, const ReverseLineFn& fn);

// The last n lines (at least one) joined by "\n" in file order.
Result<std::string> Tail(const std::string& path, int n);

// Cuts a log that another process keeps appending to down to its last n lines (a final line
// feed ends the last line; text after it counts as a line), in place: a writer that holds the
// file open goes on writing into it. Whole blocks go from the head, which loses no append; the
// file keeps some older lines besides (at most 4 blocks; the last of them may end in blanks),
// and one with less than a block to drop is left for later. On a file system that
// cannot drop blocks the kept part moves to the start, then everything appended meanwhile; only
// a line appended between the last look at the size and the cut can then be lost. The file
// then has the mode given. True when the file was cut; a file of n lines or fewer is left
// alone. A file that shrinks meanwhile is left alone with an error.
Result<bool> TrimToLastLines(const std::string& path, int n, unsigned mode = 0644);

namespace testing {
// Runs fn right before TrimToLastLines cuts the file, standing for a writer's append at that
// moment; an empty function removes it.
void SetBeforeTrimCut(std::function<void()> fn);
}  // namespace testing

}  // namespace pl::pub
