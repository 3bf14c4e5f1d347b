#pragma once
// Blocks of scratch memory for a conversion, in huge pages once they are large
// where the memory is allocated afresh for each conversion: a block of small
// pages costs a fault per 4 KiB page the first time each is written, again in
// every conversion (the allocator hands freed memory back to the system
// between them), and on a virtual machine a fault costs more than filling the
// page. Memory a long-lived owner keeps and reuses (a file converter's worker)
// pays those faults once, and in huge pages would only commit more of it.

#include <cstddef>
#include <cstdint>

namespace tavo::memory {

enum class ScratchPages : std::uint8_t {
    Small,  // kept and reused: as the allocator gives it
    Huge,   // allocated for one conversion: large blocks in huge pages
};

// With ScratchPages::Huge, blocks of at least this many bytes are whole huge
// pages: allocated on a huge-page boundary, their size rounded up to whole
// huge pages (at most one more than asked for), with huge-page advice.
// Smaller ones are not worth one.
inline constexpr std::size_t kHugeBlockMinimum = std::size_t{256} << 10;

// Every block is aligned to at least this.
inline constexpr std::size_t kPageBlockAlignment = 64;

// A block of at least `size` bytes (kPageBlockAlignment-aligned), `size` set
// to the bytes it has; freed by free_page_block. Throws std::bad_alloc when
// memory runs out.
std::byte* allocate_page_block(std::size_t& size, ScratchPages pages);
void free_page_block(std::byte* block) noexcept;

}  // namespace tavo::memory
