#pragma once
// A growable array of trivially copyable values that, unlike std::vector, never
// initialises room it hands out: a column's values are written once, by the
// conversion, so zero-filling them first would only double the stores. Growth
// is one realloc; reserved room keeps its pages from chunk to chunk. The room
// may also be lent by its owner (use()): the buffer then writes into it until
// it outgrows it, and never frees it.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

namespace tavo::convert {

template <class T>
class ValueBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    ValueBuffer() = default;
    ValueBuffer(const ValueBuffer&) = delete;
    ValueBuffer& operator=(const ValueBuffer&) = delete;
    ValueBuffer(ValueBuffer&& other) noexcept
        : data_(other.data_), size_(other.size_), capacity_(other.capacity_), lent_(other.lent_) {
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
        other.lent_ = false;
    }
    ValueBuffer& operator=(ValueBuffer&&) = delete;
    ~ValueBuffer() { release(); }

    std::size_t size() const noexcept { return size_; }
    const T* data() const noexcept { return data_; }
    std::span<const T> values() const noexcept { return {data_, size_}; }
    std::vector<T> to_vector() const { return std::vector<T>(data_, data_ + size_); }

    void clear() noexcept { size_ = 0; }
    void reserve(std::size_t n) {
        if (n > capacity_) reallocate(n);
    }
    std::size_t capacity() const noexcept { return capacity_; }
    // Empties the buffer and makes it write into the `capacity` values at
    // `room`, which the caller keeps valid (and does not otherwise use) until
    // the next use() or the buffer's end; its own storage is freed.
    void use(T* room, std::size_t capacity) noexcept {
        release();
        data_ = room;
        size_ = 0;
        capacity_ = capacity;
        lent_ = true;
    }
    // Empties a buffer writing into lent room and lets go of the room; a
    // buffer with storage of its own keeps it.
    void forget_lent() noexcept {
        if (lent_) release();
    }
    T* end() noexcept { return data_ + size_; }
    // Raw appends: write up to capacity() - size() values at end(), then say
    // how many were written.
    void commit(std::size_t n) noexcept { size_ += n; }
    // Appends `n` uninitialised values; returns where they begin. Beyond the
    // reserved room the storage grows geometrically.
    T* extend(std::size_t n) {
        if (n > capacity_ - size_) grow(n);
        T* at = data_ + size_;
        size_ += n;
        return at;
    }

private:
    void grow(std::size_t n) {
        if (n > kMax - size_) throw std::bad_alloc();
        std::size_t next = capacity_ > kMax / 2 ? kMax : capacity_ * 2;
        if (next < size_ + n) next = size_ + n;
        reallocate(next);
    }
    void reallocate(std::size_t n) {
        if (n > kMax) throw std::bad_alloc();
        if (lent_) {
            // Out of lent room: into storage of its own, which it frees.
            void* own = std::malloc(n * sizeof(T));
            if (own == nullptr) throw std::bad_alloc();
            if (size_ != 0) std::memcpy(own, static_cast<const void*>(data_), size_ * sizeof(T));
            data_ = static_cast<T*>(own);
            lent_ = false;
        } else {
            void* grown = std::realloc(static_cast<void*>(data_), n * sizeof(T));
            if (grown == nullptr) throw std::bad_alloc();
            data_ = static_cast<T*>(grown);
        }
        capacity_ = n;
    }
    void release() noexcept {
        if (!lent_) std::free(static_cast<void*>(data_));
        data_ = nullptr;
        size_ = capacity_ = 0;
        lent_ = false;
    }

    static constexpr std::size_t kMax = static_cast<std::size_t>(-1) / (2 * sizeof(T));

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool lent_ = false;
};

}  // namespace tavo::convert
