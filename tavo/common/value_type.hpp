#pragma once
// The one-byte value type ids of the format, and the encoding ids of value arrays.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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

// The enumerator name of a value type, e.g. "Opaque64A".
std::string_view type_name(ValueType type) noexcept;
// A value type id, or nothing for 0x00, 0x0B and 0x0E and above.
std::optional<ValueType> value_type_of(std::uint8_t id) noexcept;
// Bytes per element of the fixed-width kinds (Bool 1), 0 for String and Binary.
std::size_t element_width(ValueType type) noexcept;

}  // namespace tavo
