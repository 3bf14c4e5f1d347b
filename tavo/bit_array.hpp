#pragma once
// The packed form of a sequence of booleans: boolean i lives in byte i / 8 at
// bit 7 - i % 8 (the first of each group of eight is the most significant bit);
// the unused low bits of the last byte are zero.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavo {

struct BitArray {
    std::vector<std::uint8_t> bytes;  // (bit_count + 7) / 8 bytes
    std::size_t bit_count = 0;

    friend bool operator==(const BitArray&, const BitArray&) = default;
};

}  // namespace tavo
