#pragma once
// A growable array of cell views: the reader appends a record's fields to it
// (the header, records wider than the table, the rows of a table without
// columns).
//
// Unlike std::vector it hands the reader a raw write cursor (end() and limit()),
// so the per-field append in the scanning loop is one store and one compare,
// with the vector's bookkeeping kept in registers; and it never initialises the
// capacity it has not been asked to fill. Views are trivially copyable, so
// growth is one memcpy.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace tavo::csv {

class FieldBuffer {
public:
    FieldBuffer() = default;
    FieldBuffer(const FieldBuffer&) = delete;
    FieldBuffer& operator=(const FieldBuffer&) = delete;
    ~FieldBuffer() { std::free(data_); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return capacity_; }
    const std::string_view* data() const noexcept { return data_; }
    std::string_view* data() noexcept { return data_; }
    const std::string_view* begin() const noexcept { return data_; }
    const std::string_view* end() const noexcept { return data_ + size_; }
    std::string_view operator[](std::size_t i) const noexcept { return data_[i]; }

    void clear() noexcept { size_ = 0; }
    void push_back(std::string_view view) {
        if (size_ == capacity_) grow(1);
        data_[size_++] = view;
    }
    // Shrinks, or grows filling the new entries with `fill`.
    void resize(std::size_t n, std::string_view fill) {
        if (n > capacity_) grow(n - size_);
        for (std::size_t i = size_; i < n; ++i) data_[i] = fill;
        size_ = n;
    }
    void shrink_to(std::size_t n) noexcept {
        if (n < size_) size_ = n;
    }
    void reserve(std::size_t n) {
        if (n > capacity_) grow(n - size_);
    }

    // Raw append, for the reader's inner loop: write at cursor() up to limit(),
    // call grow() when the cursor reaches the limit (after commit()), and commit
    // the final cursor.
    std::string_view* cursor() noexcept { return data_ + size_; }
    std::string_view* limit() noexcept { return data_ + capacity_; }
    void commit(std::string_view* cursor) noexcept { size_ = static_cast<std::size_t>(cursor - data_); }

    // Room for at least `extra` more views beyond size().
    void grow(std::size_t extra) {
        if (extra > kMaxViews - size_) throw std::bad_alloc();
        std::size_t next = capacity_ < 16 ? 16 : capacity_ * 2;
        if (next < size_ + extra) next = size_ + extra;
        if (next > kMaxViews) next = kMaxViews;
        void* grown = std::realloc(static_cast<void*>(data_), next * sizeof(std::string_view));
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<std::string_view*>(grown);
        capacity_ = next;
    }

private:
    static constexpr std::size_t kMaxViews = static_cast<std::size_t>(-1) / (2 * sizeof(std::string_view));

    std::string_view* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tavo::csv
