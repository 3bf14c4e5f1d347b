#pragma once
// A buffer of raw bytes, 64-byte aligned and left uninitialised: the decoder
// writes every byte it hands out, so zero-filling (std::vector) would only touch
// each page twice. Either owned (large ones get huge-page advice), or carved from
// a BufferArena, whose blocks the decoded slice keeps alive.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "tavo/reader/buffer_arena.hpp"
#include "tavo/common/page_advice.hpp"

namespace tavo {

class AlignedBuffer {
public:
    static constexpr std::size_t kAlignment = 64;

    AlignedBuffer() = default;
    // Throws std::bad_alloc when memory runs out, like the standard containers.
    explicit AlignedBuffer(std::size_t size) : size_(size) {
        const std::size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
        data_ = static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, rounded == 0 ? kAlignment : rounded));
        if (data_ == nullptr) throw std::bad_alloc();
        advise_huge_pages(data_, rounded);
        owns_ = true;
    }
    // From `arena` when there is one, else owned as above.
    AlignedBuffer(std::size_t size, BufferArena* arena) {
        if (arena == nullptr) {
            *this = AlignedBuffer(size);
        } else {
            data_ = arena->allocate(size);
            size_ = size;
        }
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    AlignedBuffer(AlignedBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          owns_(std::exchange(other.owns_, false)) {}
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
        if (this != &other) {
            if (owns_) std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            owns_ = std::exchange(other.owns_, false);
        }
        return *this;
    }
    ~AlignedBuffer() {
        if (owns_) std::free(data_);
    }

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return data_ == nullptr; }
    // Forgets the bytes past `size` (they stay allocated).
    void shrink(std::size_t size) noexcept { if (size < size_) size_ = size; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool owns_ = false;
};

}  // namespace tavo
