#pragma once
// Storage for the few cells whose text is not one contiguous run of the document
// (a doubled quote inside a quoted field, or text after its closing quote).
// Every other cell is a view straight into the document.
//
// Blocks never move once allocated, so a view handed out stays valid until
// reset(). reset() keeps the blocks for reuse: in the steady state the driver
// resets the arena when its row queue is empty and no allocation happens.
// Each new block is at least as large as all before it together, so an arena
// of much unescaped text soon has its blocks in huge pages, where asked for
// (page_block.hpp).
// Every cell has kReadableBefore readable bytes before its start and
// kReadableAfter after it (a block's margins, or its other cells), as a cell
// well inside the document has: code that loads whole vectors around a cell
// need not tell the two apart.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "src/memory/page_block.hpp"

namespace tavo::memory {

class CellArena {
public:
    static constexpr std::size_t kBlockSize = 64 * 1024;
    static constexpr std::size_t kReadableBefore = 16;
    static constexpr std::size_t kReadableAfter = 48;

    explicit CellArena(ScratchPages pages = ScratchPages::Small) noexcept : pages_(pages) {}
    CellArena(const CellArena&) = delete;
    CellArena& operator=(const CellArena&) = delete;

    // Building one cell: begin(), any number of append(), then finish(). Only one
    // cell is under construction at a time.
    void begin() noexcept { start_ = used_; }
    void append(const char* bytes, std::size_t n) {
        if (n == 0) return;
        if (blocks_.empty() || blocks_[current_].size - used_ < n) move_to_block_for(n);
        std::memcpy(blocks_[current_].text() + used_, bytes, n);
        used_ += n;
    }
    // Writing a cell's text in place, for pieces copied a few bytes too many
    // at a time: room(n) returns where the cell's next bytes go, with at least
    // n bytes (`available` of them) free from there (the cell's text so far is
    // moved first if the block it is in has not as many); extend(k) then
    // counts k of them written.
    char* room(std::size_t n, std::size_t& available) {
        if (blocks_.empty() || blocks_[current_].size - used_ < n) move_to_block_for(n);
        available = blocks_[current_].size - used_;
        return blocks_[current_].text() + used_;
    }
    void extend(std::size_t k) noexcept { used_ += k; }
    std::string_view finish() noexcept {
        if (blocks_.empty()) return {};
        // The bytes after the cell are defined when read around it, until the
        // next cell's text replaces them (the block's margin leaves room).
        std::memset(blocks_[current_].text() + used_, 0, kReadableAfter);
        return std::string_view(blocks_[current_].text() + start_, used_ - start_);
    }

    // Forgets every cell; all views handed out become invalid.
    void reset() noexcept {
        current_ = 0;
        used_ = 0;
        start_ = 0;
    }

    // Bytes held by the arena's blocks (for tests and accounting).
    std::size_t capacity() const noexcept {
        std::size_t total = 0;
        for (const Block& b : blocks_) total += b.size;
        return total;
    }

private:
    struct FreeBlock {
        void operator()(char* data) const noexcept { free_page_block(reinterpret_cast<std::byte*>(data)); }
    };
    // `size` bytes for cells from text(), inside the margins.
    struct Block {
        std::unique_ptr<char[], FreeBlock> data;
        std::size_t size = 0;
        char* text() const noexcept { return data.get() + kReadableBefore; }
    };

    // The cell under construction does not fit: carry its partial text into the
    // next block that can hold it plus `n` more bytes (a kept one, or a new one).
    void move_to_block_for(std::size_t n) {
        const std::size_t partial = blocks_.empty() ? 0 : used_ - start_;
        const std::size_t need = partial + n;
        std::size_t next = blocks_.empty() ? 0 : current_ + 1;
        if (next >= blocks_.size() || blocks_[next].size < need) {
            std::size_t size = std::max(kBlockSize, capacity());
            while (size < need * 2) size *= 2;
            // The margins hold no cell. The one before is zeroed, so that a
            // read of it is defined; the one after is written by finish()
            // when a cell ends there (zeroed now, it would commit the
            // block's last page before any cell needs it). A block in huge
            // pages takes all of them (touched, each is committed whole).
            std::size_t bytes = size + kReadableBefore + kReadableAfter;
            char* data = reinterpret_cast<char*>(allocate_page_block(bytes, pages_));
            size = bytes - kReadableBefore - kReadableAfter;
            std::memset(data, 0, kReadableBefore);
            Block block{std::unique_ptr<char[], FreeBlock>(data), size};
            blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(next), std::move(block));
        }
        if (partial != 0) {
            std::memcpy(blocks_[next].text(), blocks_[current_].text() + start_, partial);
        }
        current_ = next;
        start_ = 0;
        used_ = partial;
    }

    ScratchPages pages_;
    std::vector<Block> blocks_;
    std::size_t current_ = 0;
    std::size_t used_ = 0;
    std::size_t start_ = 0;
};

}  // namespace tavo::memory
