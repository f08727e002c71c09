#pragma once
// CSV files for exports: comma separated, LF line ends, no byte-order mark; a field is quoted
// when it holds a comma, a double quote or a line break or begins with white space (inner
// quotes doubled). Rows go through a buffer, so memory does not grow with the row count.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace pl::pub {

// Opens a new file for writing with the mode: never an existing file and never through a
// symbolic link (the call fails instead). Gives the descriptor.
Result<int> CreateExclusive(const std::string& path, mode_t mode);

// The field as written into a line.
std::string CsvField(std::string_view field);

class CsvWriter {
public:
    // Takes over the descriptor; the destructor closes it (Close reports the error).
    explicit CsvWriter(int fd);
    ~CsvWriter();
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    Err Write(const std::vector<std::string>& fields);
    Err Flush();
    // Flushes and closes; the first error of the writer is kept and returned.
    Err Close();

private:
    int fd_;
    std::string buf_;
    Err err_;
};

}  // namespace pl::pub
