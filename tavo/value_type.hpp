#pragma once
// The one-byte value type ids of the format, and the encoding ids of value arrays.

#include <cstdint>

namespace tavo {

// Ids run 0x01..0x0A, then 0x0C, 0x0D: there is no type 0x0B, and 0x00 is no type.
enum class ValueType : std::uint8_t {
    Bool = 0x01,
    Int = 0x02,
    Long = 0x03,
    Float = 0x04,
    Double = 0x05,
    Opaque64A = 0x06,
    Opaque64B = 0x07,
    Opaque64C = 0x08,
    Opaque64D = 0x09,
    String = 0x0A,
    Binary = 0x0C,
    Opaque128 = 0x0D,
};

// Written as one byte ahead of every value array.
enum class ArrayEncoding : std::uint8_t {
    Plain = 1,
    RunLength = 2,
    BitArray = 3,
};

constexpr std::uint8_t to_byte(ValueType type) noexcept { return static_cast<std::uint8_t>(type); }
constexpr std::uint8_t to_byte(ArrayEncoding encoding) noexcept {
    return static_cast<std::uint8_t>(encoding);
}

}  // namespace tavo
