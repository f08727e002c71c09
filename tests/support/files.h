#pragma once
// Reading, writing and inspecting files in tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/common/common.h"
#include "core/common/fsutil.h"

namespace pl::testing {

// The permission bits, or 0 when the file is missing.
inline mode_t FileMode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline std::string ReadText(const std::string& path) {
    auto r = common::ReadFile(path);
    return r.ok() ? r.value() : std::string("(missing)");
}

// Writes the file whole, making its folder first.
inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ASSERT_FALSE(common::MkdirAll(common::DirName(path)));
    ASSERT_FALSE(common::WriteFileAtomic(path, text, mode));
}

}  // namespace pl::testing
