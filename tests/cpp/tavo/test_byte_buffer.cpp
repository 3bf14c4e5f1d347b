// ByteBuffer over caller-provided storage: bytes survive growth, a storage that
// runs out of memory surfaces as std::bad_alloc with the buffer left empty, and
// the block is released exactly once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tavo/writer/buffer_storage.hpp"
#include "tavo/writer/byte_buffer.hpp"

namespace {

// Backs the buffer with a single realloc block and refuses any capacity above limit_. It keeps its
// own copy of the block pointer, so each resize can check that the buffer hands back the pointer
// it was last given.
class CountingStorage final : public tavo::BufferStorage {
public:
    explicit CountingStorage(std::size_t limit) : limit_(limit) {}
    ~CountingStorage() override { std::free(block_); }

    std::uint8_t* resize(std::uint8_t* data, std::size_t size, std::size_t capacity) noexcept override {
        EXPECT_EQ(data, block_);
        EXPECT_LE(size, capacity);
        ++resizes;
        // A refused resize frees the old block as well, so the caller is left with nothing to keep
        // or release. Clearing block_ stops the destructor from freeing it a second time.
        if (capacity > limit_) {
            std::free(block_);
            block_ = nullptr;
            return nullptr;
        }
        block_ = static_cast<std::uint8_t*>(std::realloc(block_, capacity));
        return block_;
    }
    void release(std::uint8_t* data) noexcept override {
        // After a refused resize there is no block to compare with, so the pointer goes unchecked,
        // but the call still counts.
        if (block_ != nullptr) {
            EXPECT_EQ(data, block_);
        }
        ++releases;
        std::free(block_);
        block_ = nullptr;
    }

    int resizes = 0;
    int releases = 0;

private:
    std::size_t limit_;
    std::uint8_t* block_ = nullptr;
};

TEST(ByteBuffer, StorageKeepsBytesAcrossGrowth) {
    CountingStorage storage(1 << 20);
    {
        tavo::ByteBuffer buffer(storage);
        std::string expected;
        for (int i = 0; i < 5000; ++i) {
            const char byte = static_cast<char>(i * 7);
            buffer.push_back(static_cast<std::uint8_t>(byte));
            expected.push_back(byte);
        }
        buffer.append("tail", 4);
        expected += "tail";
        ASSERT_EQ(buffer.size(), expected.size());
        EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), expected.size()), 0);
        EXPECT_GT(storage.resizes, 1);

        // Both buffers end at the closing brace while the storage lives on, so one release in
        // total shows that the moved-from buffer gives nothing back.
        tavo::ByteBuffer moved(std::move(buffer));
        EXPECT_EQ(moved.size(), expected.size());
        EXPECT_EQ(buffer.size(), 0u);
    }
    EXPECT_EQ(storage.releases, 1);
}

TEST(ByteBuffer, StorageOutOfMemoryThrowsAndEmptiesTheBuffer) {
    CountingStorage storage(100);
    tavo::ByteBuffer buffer(storage);
    buffer.append("abc", 3);
    // The three bytes fit under the limit of 100, while 1000 does not.
    EXPECT_THROW(buffer.grow(1000), std::bad_alloc);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
}

}  // namespace
