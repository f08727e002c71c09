#include "core/common/memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// The programs are linked with tcmalloc: the test runs on it, so what it shows holds for them.
TEST(Memory, TheProgramsAllocateThroughTcmalloc) { EXPECT_TRUE(pl::common::OnTcmalloc()); }

// The large blocks of a big job go back to the system as they are freed, without being asked.
TEST(Memory, FreedLargeBlocksGoBackAtOnce) {
    constexpr size_t kBlocks = 200, kSize = 512 * 1024;  // about 100 MB
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
        blocks.emplace_back(new char[kSize]);
        for (size_t j = 0; j < kSize; j += 4096) blocks.back()[j] = 1;
    }
    const int64_t held = pl::common::ResidentBytes();
    blocks.clear();
    const int64_t after = pl::common::ResidentBytes();
    EXPECT_LT(after, held - 80 * 1024 * 1024) << "held " << held << " after " << after;
}

// Small blocks freed below a block still in use stay with the allocator until they are given back.
TEST(Memory, FreedBlocksBelowALiveOneAreGivenBack) {
    constexpr size_t kBlocks = 200000, kSize = 512;  // about 100 MB
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(kBlocks);
    for (size_t i = 0; i < kBlocks; ++i) {
        blocks.emplace_back(new char[kSize]);
        for (size_t j = 0; j < kSize; j += 64) blocks.back()[j] = 1;
    }
    auto keeper = std::make_unique<char[]>(kSize);
    keeper[0] = 1;
    const int64_t held = pl::common::ResidentBytes();
    ASSERT_GT(held, 0);
    blocks.clear();
    blocks.shrink_to_fit();

    pl::common::GiveMemoryBack();
    const int64_t after = pl::common::ResidentBytes();
    EXPECT_LT(after, held - 50 * 1024 * 1024) << "held " << held << " after " << after;
}

}  // namespace
