#pragma once
// A read-only view of one column of a block of rows: cell r at base[r * stride].
// The row queue and the chunk writer hold their rows column by column (stride
// 1), and inference and column building walk one column without gathering the
// cells first.

#include <cstddef>
#include <string_view>

namespace tavo::text {

class CellColumn {
public:
    constexpr CellColumn() = default;
    constexpr CellColumn(const std::string_view* base, std::size_t stride, std::size_t count) noexcept
        : base_(base), stride_(stride), count_(count) {}
    // A contiguous run of cells (stride 1).
    constexpr CellColumn(const std::string_view* cells, std::size_t count) noexcept
        : base_(cells), stride_(1), count_(count) {}

    constexpr const std::string_view* base() const noexcept { return base_; }
    constexpr std::size_t stride() const noexcept { return stride_; }
    constexpr std::size_t size() const noexcept { return count_; }
    constexpr bool empty() const noexcept { return count_ == 0; }
    constexpr std::string_view operator[](std::size_t row) const noexcept {
        return base_[row * stride_];
    }

private:
    const std::string_view* base_ = nullptr;
    std::size_t stride_ = 1;
    std::size_t count_ = 0;
};

}  // namespace tavo::text
