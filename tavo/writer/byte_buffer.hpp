#pragma once
// A growable, contiguous, append-only byte buffer. Unlike std::vector<uint8_t>
// it never zero-fills what it is about to overwrite: grow() hands out
// uninitialised room that the caller fills at once, so bulk copies of
// fixed-width columns cost one memcpy. Its memory comes from malloc, or from a
// BufferStorage that outlives the buffer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "tavo/writer/buffer_storage.hpp"
#include "tavo/common/page_advice.hpp"

namespace tavo {

class ByteBuffer {
public:
    ByteBuffer() = default;
    // Keeps its bytes in `storage`, which must outlive the buffer.
    explicit ByteBuffer(BufferStorage& storage) noexcept : storage_(&storage) {}
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept
        : storage_(std::exchange(other.storage_, nullptr)),
          data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        if (this != &other) {
            release();
            storage_ = std::exchange(other.storage_, nullptr);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~ByteBuffer() { release(); }

    const std::uint8_t* data() const noexcept { return data_; }
    std::uint8_t* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept { size_ = 0; }

    // Makes room for at least `extra` more bytes. Throws std::bad_alloc when
    // memory runs out (the module boundary turns that into MemoryError).
    void reserve_extra(std::size_t extra) {
        if (capacity_ - size_ >= extra) return;
        grow_capacity(extra);
    }
    // Appends `n` uninitialised bytes and returns where they start.
    std::uint8_t* grow(std::size_t n) {
        reserve_extra(n);
        std::uint8_t* at = data_ + size_;
        size_ += n;
        return at;
    }
    void push_back(std::uint8_t byte) {
        if (size_ == capacity_) grow_capacity(1);
        data_[size_++] = byte;
    }
    void append(const void* bytes, std::size_t n) {
        if (n == 0) return;
        std::memcpy(grow(n), bytes, n);
    }

private:
    void grow_capacity(std::size_t extra) {
        if (extra > SIZE_MAX - size_) throw std::bad_alloc();
        std::size_t wanted = size_ + extra;
        std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
        std::size_t next = wanted > doubled ? wanted : doubled;
        if (next < 64) next = 64;
        std::uint8_t* grown = storage_ != nullptr
                                  ? storage_->resize(data_, size_, next)
                                  : static_cast<std::uint8_t*>(std::realloc(data_, next));
        if (grown == nullptr) {
            // realloc keeps the old block; a storage has already let it go.
            if (storage_ != nullptr) data_ = nullptr, size_ = 0, capacity_ = 0;
            throw std::bad_alloc();
        }
        data_ = grown;
        capacity_ = next;
        if (next >= kHugePageAdviceMinimum) advise_huge_pages(grown, next);
    }

    void release() noexcept {
        if (storage_ != nullptr) {
            storage_->release(data_);
        } else {
            std::free(data_);
        }
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

    BufferStorage* storage_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tavo
