#pragma once
// One block of memory that a chunk's column builders share for their values.
// Each builder on its own would hold a few tens of kilobytes per column, and a
// wide table's builders several megabytes in all, in small pages; one block
// for all of them can be in huge pages (page_block.hpp).

#include <cstddef>

#include "src/memory/page_block.hpp"

namespace tavo::memory {

class BuilderSlab {
public:
    // Offsets of the parts of a block are multiples of this.
    static constexpr std::size_t kAlignment = kPageBlockAlignment;

    explicit BuilderSlab(ScratchPages pages) noexcept : pages_(pages) {}
    BuilderSlab(const BuilderSlab&) = delete;
    BuilderSlab& operator=(const BuilderSlab&) = delete;
    ~BuilderSlab();

    // At least `bytes` bytes, kAlignment-aligned; a larger block replaces the
    // one held when that is too small, so whatever was in it is given up.
    // Throws std::bad_alloc when memory runs out.
    std::byte* room(std::size_t bytes);

    // `bytes` rounded up to a multiple of kAlignment.
    static constexpr std::size_t aligned(std::size_t bytes) noexcept {
        return (bytes + kAlignment - 1) / kAlignment * kAlignment;
    }

private:
    ScratchPages pages_;
    std::byte* data_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace tavo::memory
