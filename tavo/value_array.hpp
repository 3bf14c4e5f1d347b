#pragma once
// Values in one of the format's three array encodings.

#include <cstdint>
#include <variant>
#include <vector>

#include "tavo/bit_array.hpp"
#include "tavo/object.hpp"

namespace tavo {

// The elements of `values`, in order: one for a scalar, the sequence for an array.
struct PlainArray {
    Object values;
};

// Run-length byte r at index i stands for r + 1 copies of element i of `values`.
// Nothing checks that the two sequences have the same length.
struct RunLengthArray {
    Object values;
    std::vector<std::uint8_t> run_lengths;
};

// Alternative index + 1 is the ArrayEncoding id: Plain 1, RunLength 2, BitArray 3.
using ValueArray = std::variant<PlainArray, RunLengthArray, BitArray>;

}  // namespace tavo
