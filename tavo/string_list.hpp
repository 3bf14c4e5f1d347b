#pragma once
// An owned, fixed-length sequence of byte strings held in one contiguous block:
// item i is bytes()[end(i-1), end(i)). One allocation for the whole column instead
// of one per cell. Used for both StringArray (UTF-8 text) and BinaryArray.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

class StringList {
public:
    StringList() = default;

    std::size_t size() const noexcept { return ends_.size(); }
    bool empty() const noexcept { return ends_.empty(); }
    std::string_view operator[](std::size_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }
    std::size_t item_size(std::size_t i) const noexcept {
        return ends_[i] - (i == 0 ? 0 : ends_[i - 1]);
    }
    // All items back to back, with no separators.
    std::string_view bytes() const noexcept { return bytes_; }
    std::size_t total_bytes() const noexcept { return bytes_.size(); }
    // End offset of every item in bytes(), in item order (for bulk passes over
    // the item lengths: item i has ends()[i] - ends()[i - 1] bytes).
    std::span<const std::size_t> ends() const noexcept { return ends_; }

    // Building: reserve, append every item, then freeze (drops spare capacity).
    void reserve(std::size_t items, std::size_t total_bytes) {
        ends_.reserve(items);
        bytes_.reserve(total_bytes);
    }
    void push_back(std::string_view item) {
        bytes_.append(item.data(), item.size());
        ends_.push_back(bytes_.size());
        if (item.size() > max_item_size_) max_item_size_ = item.size();
    }
    // Length of the longest item (0 when empty). Lets the packed writer see at
    // once that every length fits one packed byte, the common case for cells.
    std::size_t max_item_size() const noexcept { return max_item_size_; }
    void freeze() {
        ends_.shrink_to_fit();
        bytes_.shrink_to_fit();
    }

    friend bool operator==(const StringList& a, const StringList& b) = default;

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
    std::size_t max_item_size_ = 0;
};

}  // namespace tavo
