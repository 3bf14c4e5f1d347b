// The reader's output arena: alignment, no overlap, giving back the end of the
// latest buffer, large buffers in blocks of their own, and buffers that live as
// long as the blocks taken from the arena (not the arena itself).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tavo/reader/buffer_arena.hpp"

namespace {

using tavo::BufferArena;

TEST(BufferArena, BuffersAreAlignedApartAndOutliveTheArena) {
    std::vector<std::shared_ptr<const tavo::ArenaBlock>> blocks;
    std::vector<std::pair<std::uint8_t*, std::size_t>> buffers;
    {
        BufferArena arena;
        // More than a block's worth, so that several blocks are used, and one
        // buffer larger than a block.
        for (std::size_t i = 0; i < 400; ++i) {
            const std::size_t size = i == 200 ? BufferArena::kBlockSize + 1 : (i * 7919) % 60000;
            std::uint8_t* p = arena.allocate(size);
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % BufferArena::kAlignment, 0u);
            std::memset(p, static_cast<int>(i), size);
            buffers.emplace_back(p, size);
        }
        blocks = arena.take_used();
        EXPECT_TRUE(arena.take_used().empty());
    }
    EXPECT_GE(blocks.size(), 3u);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const auto [p, size] = buffers[i];
        for (std::size_t k = 0; k < size; k += 4093) ASSERT_EQ(p[k], static_cast<std::uint8_t>(i)) << i;
        if (size != 0) {
            ASSERT_EQ(p[size - 1], static_cast<std::uint8_t>(i)) << i;
        }
    }
}

TEST(BufferArena, ShrinkingTheLatestBufferGivesItsEndToTheNext) {
    BufferArena arena;
    std::uint8_t* a = arena.allocate(1000);
    std::uint8_t* b = arena.allocate(1000);
    arena.shrink_last(a, 10);  // not the latest: no effect
    std::uint8_t* c = arena.allocate(1);
    EXPECT_GE(c, b + 1000);
    std::uint8_t* d = arena.allocate(5000);
    arena.shrink_last(d, 100);
    std::uint8_t* e = arena.allocate(1);
    EXPECT_GE(e, d + 100);
    EXPECT_LT(e, d + 5000);
    d[99] = 1;  // the kept part stays usable
    e[0] = 2;
    EXPECT_EQ(d[99], 1);
}

}  // namespace
