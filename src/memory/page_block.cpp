// Page blocks: aligned scratch memory, in huge pages once large.
#include "src/memory/page_block.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "tavo/common/page_advice.hpp"

namespace tavo::memory {

// Rounds a request up to whole alignment units and reports the rounded size through `size`, so
// callers can use the slack.
std::byte* allocate_page_block(std::size_t& size, ScratchPages pages) {
    const bool huge = pages == ScratchPages::Huge && size >= kHugeBlockMinimum;
    const std::size_t alignment = huge ? tavo::kHugePage : kPageBlockAlignment;
    // Keeps the rounding addition below from wrapping around.
    if (size > SIZE_MAX / 2) throw std::bad_alloc();
    // aligned_alloc wants a multiple of the alignment: at 64, 100 bytes become 128, and 0 becomes
    // 64.
    const std::size_t rounded = size == 0 ? alignment : (size + alignment - 1) / alignment * alignment;
    auto* block = static_cast<std::byte*>(std::aligned_alloc(alignment, rounded));
    if (block == nullptr) throw std::bad_alloc();
    if (huge) tavo::advise_huge_pages(block, rounded, tavo::kHugePage);
    size = rounded;
    return block;
}

// Null is accepted and does nothing.
void free_page_block(std::byte* block) noexcept { std::free(block); }

}  // namespace tavo::memory
