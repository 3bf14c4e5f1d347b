#pragma once
// The memory the decoder writes its output buffers into: large blocks mapped
// for the purpose, with huge-page advice, handed out front to back.
//
// A decoded slice needs many small buffers (a column's booleans, validity bits,
// offsets and string bytes), all written once into memory the process has never
// touched. From separate allocations each 4 KiB page costs a fault of its own;
// carved from one block that the system backs with 2 MiB pages, a slice costs a
// few faults in all. Consecutive slices share the tail of a block; every slice
// keeps the blocks it was given memory from (DecodedSlice::memory), and a block
// is returned to the system when the last slice using it goes. Memory is
// committed only as written, at most one huge page past the last byte written.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavo {

class ArenaBlock;

class BufferArena {
public:
    // Buffers start at this alignment (Arrow's recommendation, and a cache line).
    static constexpr std::size_t kAlignment = 64;
    // The usual size of a block; a larger request gets a block of its own.
    static constexpr std::size_t kBlockSize = std::size_t{8} << 20;

    BufferArena() = default;
    // Blocks of `block_size` bytes (a multiple of 2 MiB keeps them in huge
    // pages), with huge-page advice only when `huge_pages`.
    explicit BufferArena(std::size_t block_size, bool huge_pages = true) noexcept
        : block_size_(block_size), huge_pages_(huge_pages) {}
    BufferArena(const BufferArena&) = delete;
    BufferArena& operator=(const BufferArena&) = delete;
    BufferArena(BufferArena&&) noexcept = default;
    BufferArena& operator=(BufferArena&&) noexcept = default;
    ~BufferArena();

    // `size` bytes (uninitialised), aligned to kAlignment. Throws std::bad_alloc
    // when no memory can be mapped.
    std::uint8_t* allocate(std::size_t size);
    // Gives back the end of the latest allocation: it keeps its first `size`
    // bytes. Does nothing for any other pointer.
    void shrink_last(std::uint8_t* data, std::size_t size) noexcept;
    // The blocks given out from since the last call: whoever holds them keeps
    // every buffer allocated meanwhile alive.
    std::vector<std::shared_ptr<const ArenaBlock>> take_used();

private:
    std::size_t block_size_ = kBlockSize;
    bool huge_pages_ = true;
    std::shared_ptr<ArenaBlock> current_;
    std::size_t used_ = 0;              // bytes of current_ handed out
    std::uint8_t* last_ = nullptr;      // the latest allocation in current_
    bool current_listed_ = false;       // current_ is in used_blocks_
    std::vector<std::shared_ptr<const ArenaBlock>> used_blocks_;
};

}  // namespace tavo
