#pragma once
// An owned, fixed-length sequence of booleans, one byte each (0 false, 1 true).

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tavo/bit_array.hpp"

namespace tavo {

class BoolArray {
public:
    BoolArray() = default;
    // Takes the flags as they are; every byte must be 0 or 1.
    explicit BoolArray(std::vector<std::uint8_t> values) : values_(std::move(values)) {}

    std::size_t size() const noexcept { return values_.size(); }
    bool empty() const noexcept { return values_.empty(); }
    bool operator[](std::size_t i) const noexcept { return values_[i] != 0; }
    const std::uint8_t* data() const noexcept { return values_.data(); }
    const std::vector<std::uint8_t>& bytes() const noexcept { return values_; }

    // Packs eight booleans per byte, first boolean in the most significant bit.
    BitArray encode_to_bit_array() const;
    // The same packing for flags held elsewhere (any non-zero byte is true).
    static BitArray encode_to_bit_array(std::span<const std::uint8_t> flags);

    friend bool operator==(const BoolArray&, const BoolArray&) = default;

private:
    std::vector<std::uint8_t> values_;
};

}  // namespace tavo
